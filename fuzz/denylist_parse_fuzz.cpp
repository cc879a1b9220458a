// Serial and denylist lists on arbitrary input: never a crash, a serial
// never normalises to nothing, and a rendered list of hexadecimal
// serials reads back as the same serials.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fault.hpp"
#include "state/security_ledger.hpp"
#include "state/serial.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::state;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string one = NormaliseSerial(text);
  if (one.empty()) fault("empty serial", text);

  std::vector<std::string> serials = ParseDenylist(text);
  // Lines of other characters are kept as written (a hand-edited file); the
  // round trip is checked for the hexadecimal serials the node writes.
  std::erase_if(serials, [](const std::string& s) { return s.find_first_not_of("0123456789abcdef") != std::string::npos; });
  std::string rendered = RenderDenylist(serials);
  std::vector<std::string> back = ParseDenylist(rendered);
  std::vector<std::string> want;
  for (auto& s : serials)
    if (s != "0") want.push_back(s);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::vector<std::string> got = back;
  std::sort(got.begin(), got.end());
  if (got != want) fault("rendered list reads back different serials", text);
  if (RenderDenylist(back) != rendered) fault("rendering is not stable", text);
  return 0;
}
