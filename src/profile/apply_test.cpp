/*
 * Runs real plans and applies in a temporary root, with recorders in place of the steps that would
 * touch packages, services or the firewall. The recorders append to one list, so a test can
 * compare the exact order of calls, while the node record, PHP policy and drop-ins are read back
 * from disk. Two switches make a role install or the serving probe fail. The tests cover a full
 * change of profile, a repeat of it, a failure midway and a provider that does not come up.
 */
#include "profile/apply.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "profile/dropin_store.hpp"
#include "state/php_policy.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::profile {
namespace {

// Recorders for the role installs, the web server's packages and probe, the
// firewall and the reconcile (each has its own suite). A role install adds
// the role and saves the node record, as the real one does.
std::vector<std::string> calls;
// The role whose install should fail; empty lets them all succeed. It sits at file level, like the
// call list, because the seams are plain function pointers and their lambdas can't capture the
// fixture.
std::string failRole;
bool serving = true;

class ProfileApply : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the recorders go in, so that TearDown can restore the table other tests in the
    // process share.
    saved = applySeams();
    calls.clear();
    failRole.clear();
    serving = true;
    applySeams() = ApplySeams{
        .ensureWebserverPackages =
            [](opreg::Ctx&, const state::NodeState&, std::string_view provider) {
              calls.push_back("packages " + std::string(provider));
              return base::Error();
            },
        .addRole =
            [](opreg::Ctx&, state::NodeState& node, const std::string& role, const lifecycle::roleOptions&) {
              calls.push_back("role " + role);
              if (role == failRole) return base::Errorf("role %s: apt-get: exit status 100", role);
              // A role is added and saved at once, so roles installed before a failure are already
              // on disk. The git tool is there to show that the profile's own tool list later
              // replaces it.
              node.Roles.push_back(role);
              node.AddTool("git");
              auto r = node.Save();
              return r ? base::Error() : r.error();
            },
        .applyFirewall =
            [](opreg::Ctx&, const state::NodeState&) {
              calls.push_back("firewall");
              return base::Error();
            },
        .reconcile =
            [](opreg::Ctx&, state::NodeState&) {
              calls.push_back("reconcile");
              return base::Error();
            },
        .webserverServing =
            [](const state::NodeState& node) {
              calls.push_back("serving " + node.Webserver);
              return serving ? base::Error() : base::New("nginx.service is not active");
            },
        .cleanupWebserverProvider =
            [](opreg::Ctx&, const state::NodeState&, bool keep) {
              calls.push_back(std::string("cleanup keep=") + (keep ? "yes" : "no"));
              return base::Error();
            },
    };
    // Gives the root a fixed 4 GiB of memory.
    testing::WriteFile(paths::At("/proc/meminfo"), "MemTotal:        4194304 kB\n");
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
  }
  void TearDown() override { applySeams() = saved; }

  // A failed load is reported but doesn't stop the test; the caller goes on with an empty profile.
  NodeProfile load(const std::string& name) {
    auto p = loadProfileFor(name);
    EXPECT_TRUE(p) << p.error().Message();
    return p ? *p : NodeProfile{};
  }
  // Plans and applies `p` on `node`.
  base::Error apply(state::NodeState& node, const NodeProfile& p) {
    auto plan = planProfile(node, p);
    if (!plan) return plan.error();
    EXPECT_TRUE(plan->Blocking.empty());
    return applyProfile(ctx, node, p, *plan);
  }
  state::NodeState onDisk() {
    auto n = state::LoadNode();
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : state::NodeState{};
  }

  testing::ScopedRoot root;
  ApplySeams saved;
  opreg::Ctx ctx;
  std::vector<std::string> logs, warnings;
};

TEST_F(ProfileApply, StepsInOrderAndTheNodeRecordAfterwards) {
  NodeProfile p = load("mail-dedicated");
  // The loaded copy is extended with a PHP ceiling and database limits so that those optional
  // steps run as well.
  p.PHPPolicy["max_input_vars"] = state::PHPDirective{.Scope = "request", .Max = "30000"};
  p.DBLimits = state::DBLimits{40, 0};
  state::NodeState node;
  node.Hostname = "m1.example";
  node.Webserver = "apache";
  node.Roles = {"dns"};
  node.Profile = "dns-edge";
  // An Error is true when it holds a failure, so ASSERT_FALSE means the apply succeeded.
  ASSERT_FALSE(apply(node, p));
  // The node starts with apache and dns alone. Packages for nginx come before the three missing
  // roles, and cleanup runs last, after the probe, without keeping the old packages.
  EXPECT_EQ(calls, (std::vector<std::string>{"packages nginx", "role db", "role mail", "role web", "firewall",
                                             "reconcile", "serving nginx", "cleanup keep=no"}));
  state::NodeState n = onDisk();
  EXPECT_EQ(n.Profile, "mail-dedicated");
  EXPECT_EQ(n.Webserver, "nginx");
  EXPECT_EQ(n.Roles, (std::vector<std::string>{"db", "mail", "web"}));
  EXPECT_EQ(n.Tools, std::vector<std::string>{"imapsync"});  // the role's git is not the profile's
  // Three roles but two entries: mail stays placeable and so has none.
  ASSERT_EQ(n.Placement.size(), 2u);
  EXPECT_EQ(n.Placement.at("db").Placeable, std::optional<bool>(false));
  EXPECT_EQ(n.Placement.at("web").Placeable, std::optional<bool>(false));
  EXPECT_EQ(n.Database.Limits.MaxUserConnections, 40);
  EXPECT_EQ(n.Database.Limits.MaxQueriesPerHour, 0);
  auto policy = state::LoadPHPPolicy();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->Directives.at("max_input_vars").Max, "30000");
  EXPECT_EQ(*LoadDropin(*LookupDropinTarget("sysctl")), p.Dropins.at("sysctl"));
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "profile mail-dedicated: the sysctl drop-in is this profile's; the previous version is kept "
                      "(kelvctl dropin history sysctl)"),
            logs.end());
  EXPECT_NE(std::find(logs.begin(), logs.end(),
                      "profile mail-dedicated: this node no longer serves dns — the packages stay installed"),
            logs.end());

  // The same profile again: nothing to install, nothing stored or logged, still the firewall and the reconcile.
  calls.clear();
  logs.clear();
  // Starts from the saved record rather than the one in memory, so the second plan depends on what
  // the first apply really stored. The provider no longer differs, which drops the packages, probe
  // and cleanup calls.
  state::NodeState again = onDisk();
  ASSERT_FALSE(apply(again, p));
  EXPECT_EQ(calls, (std::vector<std::string>{"firewall", "reconcile"}));
  EXPECT_TRUE(logs.empty()) << logs[0];

  // Then shared: the internal placement entries go, and the map with them.
  calls.clear();
  ASSERT_FALSE(apply(again, load("shared")));
  EXPECT_TRUE(onDisk().Placement.empty());
}

// db installs, then mail fails, so web is never tried.
TEST_F(ProfileApply, ASecondRoleFailingLeavesTheFirstAndNothingElse) {
  NodeProfile p = load("mail-dedicated");
  p.PHPPolicy["max_input_vars"] = state::PHPDirective{.Scope = "request", .Max = "30000"};
  state::NodeState node;
  node.Webserver = "nginx";
  node.Profile = "dns-edge";
  failRole = "mail";
  base::Error err = apply(node, p);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "role mail: apt-get: exit status 100");
  EXPECT_EQ(calls, (std::vector<std::string>{"role db", "role mail"}));
  // The record on disk comes from the db install alone. It still says dns-edge because the
  // profile's name is set after the role loop.
  state::NodeState n = onDisk();
  EXPECT_EQ(n.Roles, std::vector<std::string>{"db"});
  EXPECT_EQ(n.Profile, "dns-edge");
  // The policy file and the drop-in belong to later steps, so neither may exist after the failure.
  EXPECT_EQ(::access(paths::At(std::string(state::kPHPPolicyFile)).c_str(), F_OK), -1);
  EXPECT_EQ(*LoadDropin(*LookupDropinTarget("sysctl")), "");
}

TEST_F(ProfileApply, ANewProviderThatDoesNotServeKeepsTheOldOne) {
  state::NodeState node;
  node.Webserver = "apache";
  // The profile's roles are already present, which leaves the provider as the main change.
  node.Roles = {"db", "mail", "web"};
  serving = false;
  // The apply counts as successful although the probe fails. The probe being the last call shows
  // that cleanup was skipped.
  ASSERT_FALSE(apply(node, load("mail-dedicated")));
  EXPECT_EQ(calls.back(), "serving nginx");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0],
            "the new provider is not serving yet (nginx.service is not active) — the previous provider's packages and "
            "configuration were left in place; run `kelvctl webserver set nginx` once it does");
  // The new provider stays recorded, since the record was saved before the probe ran.
  EXPECT_EQ(onDisk().Webserver, "nginx");
}

}  // namespace
}  // namespace kelvra::profile
