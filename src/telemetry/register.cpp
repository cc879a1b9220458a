#include "telemetry/register.hpp"

#include "account/removal.hpp"
#include "telemetry/usage.hpp"

namespace kelvra::telemetry {

namespace {

base::Error forgetUsage(std::string_view account) { return Sweeper{}.Forget(account); }

}  // namespace

void registerAccountHooks() { account::removalSteps().UsageCache = &forgetUsage; }

}  // namespace kelvra::telemetry
