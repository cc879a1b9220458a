#include "ssl/issue.hpp"

#include "base/fmt.hpp"

namespace kelvra::ssl {

base::Error sslIssueOpts(opreg::Ctx&, state::NodeState&, state::Domain& site, bool, bool) {
  return base::Errorf("certificate issuance for %s is not available in this build of kelvctl", site.Name);
}

}  // namespace kelvra::ssl
