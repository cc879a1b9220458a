#include "wp/vuln.hpp"

#include "opreg/failure.hpp"

namespace kelvra::wp {

base::Result<WPVulnReport> wpVulnList(opreg::Ctx&, std::string_view, std::string_view, std::string_view, bool) {
  return base::Fail(opreg::Fail("feed_missing", "",
                                "this node has no vulnerability feed yet \u2014 run `kelvctl wp vuln sync`. Reporting "
                                "no findings without one would be indistinguishable from a clean fleet."));
}

}  // namespace kelvra::wp
