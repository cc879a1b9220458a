// Test-bed hook: KELVCTL_TESTBED_LIMIT_DIVISOR (a whole number such as "4")
// divides the connection limits of the daemons this program serves (the
// request head's, the body's pace, the write limit, the TLS handshake's; see
// SetLimitDivisorForTesting), so tests of what those limits end wait a
// fraction of them. The shipped program has no such setting.
#include <cstdlib>

#include "http/server.hpp"
#include "opreg/testbed.hpp"

namespace kelvra::http {
namespace {

void divideLimits() {
  const char* divisor = std::getenv("KELVCTL_TESTBED_LIMIT_DIVISOR");
  if (!divisor || !*divisor) return;
  if (int n = std::atoi(divisor); n > 1) SetLimitDivisorForTesting(n);
}

const opreg::TestbedRegistration reg("limits", divideLimits);

}  // namespace
}  // namespace kelvra::http
