// kelvctl-manual DATE: writes the manual page kelvctl(8) to standard output,
// from the same registrations as the program. A build tool: it reads and
// writes no file of the node.
#include <cstdio>

#include "app/manual.hpp"
#include "app/registration.hpp"
#include "opreg/registry.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kelvctl-manual DATE\n", stderr);
    return 2;
  }
  kelvra::app::RegisterAll();
  if (auto e = kelvra::opreg::Validate()) {
    std::fputs("kelvctl-manual: operation registry is invalid\n", stderr);
    return 3;
  }
  const std::string page = kelvra::app::ManualPage(argv[1]);
  return std::fwrite(page.data(), 1, page.size(), stdout) == page.size() ? 0 : 1;
}
