// Test-bed operations: addRole for the node record on disk, so tests in the
// daemon test bed install a role through the real role installs against
// real apt, dpkg and systemd; and a change that only holds the node write
// lock until it is told to let go, so a test sees the lock from outside.
// Registered only with KELVCTL_TESTBED_CLI set, like the other command-line
// test operations.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/paths.hpp"
#include "lifecycle/setup.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "state/node.hpp"

namespace kelvra::lifecycle {

namespace {

struct RoleAddParams {
  std::string Role;
};
KV_RECORD(RoleAddParams, KV_FIELD(Role, R"(json:"role" cli:"role" doc:"The role to add")"));

struct RoleAddResult {
  std::string Result;
};
KV_RECORD(RoleAddResult, KV_FIELD(Result, R"(json:"result")"));

base::Result<RoleAddResult> roleAdd(opreg::Ctx& c, const RoleAddParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (base::Error err = addRole(c, *node, p.Role, {})) return base::Fail(err);
  return RoleAddResult{"added"};
}

struct LockHoldParams {
  int64_t Seconds = 0;
};
KV_RECORD(LockHoldParams, KV_FIELD(Seconds, R"(json:"seconds" cli:"seconds" doc:"The longest it holds the lock")"));

// Holds until /run/kelvra/testbed-lock-release appears, which it removes.
base::Result<RoleAddResult> lockHold(opreg::Ctx&, const LockHoldParams& p) {
  const std::string release = paths::At("/run/kelvra/testbed-lock-release");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(p.Seconds);
  while (::access(release.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ::unlink(release.c_str());
  return RoleAddResult{"released"};
}

void registerLifecycleTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<RoleAddParams, RoleAddResult>(
      {.Name = "testbed.role.add", .Summary = "Install a role on the node and record it", .Method = "POST",
       .Path = "/v1/testbed/role/add", .CLI = "testbed role-add", .Mutates = true},
      roleAdd);
  opreg::Register<LockHoldParams, RoleAddResult>(
      {.Name = "testbed.lock.hold", .Summary = "Hold the node write lock until released", .Method = "POST",
       .Path = "/v1/testbed/lock/hold", .CLI = "testbed lock-hold", .Mutates = true},
      lockHold);
}

const opreg::TestbedRegistration reg("lifecycle", registerLifecycleTestOps);

}  // namespace

}  // namespace kelvra::lifecycle
