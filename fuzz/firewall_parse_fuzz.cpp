// The firewall's parsers on arbitrary input: the live-set listing of nft, an
// address or range, a lifetime. Never a crash; every entry read back has time
// left; the lines that put entries back hold no character nft cannot quote;
// a canonical address parses to itself; a lifetime prints and parses back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fault.hpp"
#include "firewall/model.hpp"
#include "firewall/nft.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra::firewall;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto temp = ParseTempDump(text)) {
    for (const auto& t : *temp)
      if (t.Seconds <= 0) fault("an entry without time left", text);
    std::string lines = RestoreNFT(*temp);
    for (std::string_view rest = lines; !rest.empty();) {
      size_t nl = rest.find('\n');
      if (nl == std::string_view::npos) fault("a restore line without its line feed", text);
      std::string_view line = rest.substr(0, nl);
      rest.remove_prefix(nl + 1);
      if (size_t c = line.find(" comment \""); c != std::string_view::npos) {
        std::string_view body = line.substr(c + 10, line.size() - c - 10 - 3);
        if (body.find_first_of("\"\\\n") != std::string_view::npos || body.size() > 128)
          fault("a comment nft cannot read back", text);
      }
    }
  }

  if (auto a = ParseAddress(text)) {
    auto again = ParseAddress(a->Text);
    if (!again || again->Text != a->Text || again->V6 != a->V6) fault("a canonical address that does not parse to itself", text);
  }

  if (auto d = ParseDuration(text); d && *d > 0) {
    auto back = ParseDuration(Duration(*d));
    if (!back || *back != *d) fault("a lifetime that does not print and parse back", text);
  }
  return 0;
}
