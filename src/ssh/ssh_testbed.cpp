// The test-bed binary, with KELVCTL_TESTBED_CLI set, takes confirmation
// windows from five seconds: the bed tests see an unconfirmed SSH change put
// back by its timer without waiting out the node's one-minute minimum. It
// adds no operation.
#include <cstdlib>

#include "opreg/testbed.hpp"
#include "ssh/sshd_port.hpp"

namespace kelvra::ssh {
namespace {

void shortWindows() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  SetShortestWindowForTesting(base::Duration(5 * base::Duration::Second));
}

const opreg::TestbedRegistration reg("ssh", shortWindows);

}  // namespace
}  // namespace kelvra::ssh
