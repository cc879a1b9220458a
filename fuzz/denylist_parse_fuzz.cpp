// Serial and denylist lists on arbitrary input: never a crash, a normalised
// serial is a fixed point, and a rendered list reads back as the same serials.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "state/security_ledger.hpp"
#include "state/serial.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::state;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string one = NormaliseSerial(text);
  if (one.empty() || NormaliseSerial(one) != one) std::abort();

  std::vector<std::string> serials = ParseDenylist(text);
  for (auto& s : serials)
    if (NormaliseSerial(s) != s) std::abort();
  std::string rendered = RenderDenylist(serials);
  std::vector<std::string> back = ParseDenylist(rendered);
  std::vector<std::string> want;
  for (auto& s : serials)
    if (s != "0") want.push_back(s);
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  std::vector<std::string> got = back;
  std::sort(got.begin(), got.end());
  if (got != want) std::abort();
  if (RenderDenylist(back) != rendered) std::abort();
  return 0;
}
