// The portable rewrite and the restricted load's sanitiser on arbitrary
// dumps, line by line and with the first half of every line passed as an
// unread piece: never a crash, and a line that holds none of the words a
// rule looks for passes byte for byte.
#include <cstdint>
#include <string>
#include <string_view>

#include "archive/safeguards.hpp"
#include "db/export.hpp"
#include "db/portable.hpp"
#include "fault.hpp"

namespace {

bool holdsARuleWord(std::string_view line) {
  using kelvra::db::indexFold;
  return indexFold(line, "DEFINER") >= 0 || indexFold(line, "_uca1400_") >= 0 || indexFold(line, "sql_mode") >= 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvra;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  db::portableRewriter whole(db::importRules()), halves(db::exportRules());
  archive::dumpSanitiser sanitiser;
  std::string scratch;
  for (std::string_view rest = text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    const size_t n = nl == std::string_view::npos ? rest.size() : nl + 1;
    const std::string_view line = rest.substr(0, n);
    rest.remove_prefix(n);
    const std::string out(whole.Line(line, scratch));
    if (!holdsARuleWord(line) && out != line) fault("a line without a rule's word was rewritten", text);
    halves.Pass(line.substr(0, n / 2));
    (void)halves.Line(line.substr(n / 2), scratch);
    (void)sanitiser.Line(line.substr(0, nl == std::string_view::npos ? n : n - 1));
  }
  return 0;
}
