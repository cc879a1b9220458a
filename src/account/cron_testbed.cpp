// Test-bed hook: KELVCTL_TESTBED_CRON_LIMIT (a duration such as "2s") shortens
// the time limit of a run now, so tests in the daemon test bed see a time-out
// without waiting half a minute. The shipped program has no such setting.
#include <cstdlib>

#include "account/cron_ops.hpp"
#include "base/duration.hpp"
#include "opreg/testbed.hpp"

namespace kelvra::account {
namespace {

void shortenCronLimit() {
  const char* limit = std::getenv("KELVCTL_TESTBED_CRON_LIMIT");
  if (!limit || !*limit) return;
  if (auto d = base::ParseDuration(limit)) cronRunLimit() = *d;
}

const opreg::TestbedRegistration reg("cron", shortenCronLimit);

}  // namespace
}  // namespace kelvra::account
