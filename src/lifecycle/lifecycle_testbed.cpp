// Test-bed operation: addRole for the node record on disk, so tests in the
// daemon test bed install a role through the real role installs against
// real apt, dpkg and systemd. Registered only with KELVCTL_TESTBED_CLI set,
// like the other command-line test operations.
#include <cstdlib>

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

void registerLifecycleTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<RoleAddParams, RoleAddResult>(
      {.Name = "testbed.role.add", .Summary = "Install a role on the node and record it", .Method = "POST",
       .Path = "/v1/testbed/role/add", .CLI = "testbed role-add", .Mutates = true},
      roleAdd);
}

const opreg::TestbedRegistration reg("lifecycle", registerLifecycleTestOps);

}  // namespace

}  // namespace kelvra::lifecycle
