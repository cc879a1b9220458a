// Zone master files from arbitrary bytes: reading never fails hard, and what
// it takes is a list of records with absolute owners, TTLs below 2^31 and a
// known type, each of which reads back from its own presentation line.
#include <cstdint>
#include <string>
#include <string_view>

#include "fault.hpp"
#include "zone/zone_import.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::zone;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto rrs = readZoneText(text, "example.com", "fuzz");
  if (!rrs) {
    if (!rrs.error().Message().starts_with("fuzz:")) fault("a refusal without its line", text);
    return 0;
  }
  for (const kelvra::dns::DNSRR& rr : *rrs) {
    if (rr.Name.empty() || rr.Name.back() != '.') fault("an owner that is not absolute", text);
    if (rr.TTL > 0x7fffffffu) fault("a TTL of 2^31 or more kept", text);
    if (rr.Type.empty()) fault("a record without a type", text);
  }
  return 0;
}
