/*
 * Checks DriftBetween through the printed form of its entries, so that kind, item, direction, text
 * and order are asserted together. The first test proves that a node equal to the shared preset
 * has no drift, then runs cases that each edit a copy of that node and compare it with one of
 * three presets. The second builds a small profile by hand for the edge cases of drop-ins and the
 * PHP policy. Files written under a test's ScopedRoot are seen by the later comparisons in the
 * same test.
 */
#include "profile/drift.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "base/paths.hpp"
#include "profile/dropin_store.hpp"
#include "profile/dropin_targets.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::profile {
namespace {

std::vector<std::string> lines(const std::vector<ProfileDrift>& drift) {
  std::vector<std::string> out;
  for (const ProfileDrift& d : drift) out.push_back(d.String());
  return out;
}

// ASSERT_TRUE leaves only this helper, not the test that called it, which then goes on without the
// stored file.
void storeDropin(const std::string& target, const std::string& text) {
  auto t = LookupDropinTarget(target);
  ASSERT_TRUE(t);
  testing::WriteFile(paths::At(DropinFile(*t)), text);
}

TEST(ProfileDrift, AgainstThePresets) {
  testing::ScopedRoot root;
  auto resolved = [](const std::string& name) { return *Resolve(*LoadNodeProfile(name), 4096); };
  const NodeProfile shared = resolved("shared");
  const NodeProfile wordpress = resolved("wordpress");
  const NodeProfile db = resolved("db-dedicated");

  // A node that is exactly its profile has no drift.
  state::NodeState same;
  same.Roles = shared.Roles;
  same.Tools = shared.Tools;
  same.Webserver = "nginx_apache";
  // These files stay for the cases below. That is why a case against another preset lists
  // drop-ins: a target that shared does not bring is missing, one it brings with other text is
  // changed.
  for (const auto& [t, text] : shared.Dropins) storeDropin(t, text);
  EXPECT_TRUE(DriftBetween(same, shared).empty()) << ::testing::PrintToString(lines(DriftBetween(same, shared)));

  // `node` edits a copy of `same`; `want` is the complete list in order, so an entry too many
  // fails a case as well as one too few.
  struct Case {
    std::string name;
    std::function<void(state::NodeState&)> node;
    const NodeProfile* profile;
    std::vector<std::string> want;
  } cases[] = {
      {"roles, extra before missing",
       [](state::NodeState& n) { n.Roles = {"web", "db", "ftp", "backup"}; },
       &shared,
       {"role backup added — this node serves it, the profile does not name it",
        "role dns missing — the profile names it, this node does not serve it",
        "role mail missing — the profile names it, this node does not serve it"}},
      {"tools", [](state::NodeState& n) { n.Tools = {"composer", "git", "imapsync", "valkey", "wp-cli", "zz"}; },
       &shared, {"tool zz added — installed here, not part of the profile"}},
      {"web server on nginx, no lscache entry",
       [&](state::NodeState& n) {
         // Roles, tools and WordPress defaults come from the preset so that they add no entries.
         // This test writes no policy file, so the 20000 in the expected text is what the loader
         // gives without one.
         n.Roles = wordpress.Roles;
         n.Tools = wordpress.Tools;
         n.Webserver = "nginx";
         n.WordPress = *wordpress.WordPress;
       },
       &wordpress,
       {"webserver nginx changed — the profile asks for litespeed",
        "dropin mariadb missing — the profile brings a drop-in this node does not have",
        "dropin valkey missing — the profile brings a drop-in this node does not have",
        "php-policy max_input_vars changed — the policy allows 20000, the profile asks for 30000"}},
      {"litespeed with its cache off, other WordPress defaults",
       [&](state::NodeState& n) {
         n.Roles = wordpress.Roles;
         n.Tools = wordpress.Tools;
         n.Webserver = "litespeed";
         n.WordPress = {.ObjectCache = "redis", .Plugins = {"redis-cache", "litespeed-cache"}};
       },
       &wordpress,
       {"lscache lscache changed — the profile asks for LSCache on",
        "dropin mariadb missing — the profile brings a drop-in this node does not have",
        "dropin valkey missing — the profile brings a drop-in this node does not have",
        "php-policy max_input_vars changed — the policy allows 20000, the profile asks for 30000",
        "wordpress defaults changed — the WordPress defaults on this node are not the profile's"}},
      {"database limits and placement",
       [](state::NodeState& n) {
         // Starts from an empty state, without the web server and tools of shared. Its limits are
         // unset, which prints as unlimited and differs from the 40 connections the preset asks
         // for.
         n = state::NodeState{};
         n.Roles = {"db"};
         n.SetRolePlaceable("db", false);
       },
       &db,
       {"placement db changed — the profile offers this role to customers",
        "dropin mariadb missing — the profile brings a drop-in this node does not have",
        "dropin sysctl changed — the drop-in on this node is not the profile's",
        "db-limits defaults changed — this node hands out max-conn unlimited, max-qph unlimited, the profile asks "
        "for max-conn 40, max-qph unlimited"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so the edits of one do not reach the next.
    state::NodeState n = same;
    c.node(n);
    EXPECT_EQ(lines(DriftBetween(n, *c.profile)), c.want);
  }

  // The message of an entry carries its key and arguments.
  state::NodeState nginx;
  nginx.Roles = wordpress.Roles;
  nginx.Tools = wordpress.Tools;
  nginx.Webserver = "nginx";
  nginx.WordPress = *wordpress.WordPress;
  // The web server comes first because roles and tools match the profile. With no drift at all,
  // at(0) would throw.
  const ProfileDrift web = DriftBetween(nginx, wordpress).at(0);
  EXPECT_EQ(web.DetailMsg->Key, "profile.drift.webserver");
  EXPECT_EQ(web.DetailMsg->Args.at("webserver"), "litespeed");
  EXPECT_EQ(web.Detail, web.DetailMsg->Text);
}

TEST(ProfileDrift, DropinsAndPHPPolicy) {
  testing::ScopedRoot root;
  // The role matches the node's, so only drop-ins and policy can differ. The unknown
  // no-such-target must leave no entry. max_input_vars has equal ceilings and is listed for its
  // scope alone, pool against request.
  NodeProfile p{.Name = "p", .Roles = {"web"},
                .Dropins = {{"sysctl", "vm.swappiness = 10\n"}, {"nginx", "gzip on;\n"}, {"no-such-target", "x\n"}},
                .PHPPolicy = {{"max_input_vars", {.Scope = "pool", .Max = "20000"}},
                              {"memory_limit", {.Scope = "request", .Max = "1G"}},
                              {"zz_not_in_policy", {.Scope = "request"}}}};
  state::NodeState n;
  n.Roles = {"web"};
  testing::WriteFile(paths::At("/etc/kelvra/php-policy.yaml"),
                     "directives:\n  max_input_vars:\n    scope: request\n    max: \"20000\"\n"
                     "  memory_limit:\n    scope: request\n    max: 512M\n");
  storeDropin("sysctl", "vm.swappiness = 10");  // only the last newline differs
  // Blank lines only: reported as missing, not as changed.
  storeDropin("nginx", "\n\n  \n");
  EXPECT_EQ(lines(DriftBetween(n, p)),
            (std::vector<std::string>{
                "dropin nginx missing — the profile brings a drop-in this node does not have",
                "dropin sysctl changed — the drop-in on this node is not the profile's",
                "php-policy max_input_vars changed — the policy allows 20000, the profile asks for 20000",
                "php-policy memory_limit changed — the policy allows 512M, the profile asks for 1G",
                "php-policy zz_not_in_policy missing — the profile sets this ceiling, the policy does not have the "
                "directive"}));
  // An unreadable policy adds nothing for it.
  testing::WriteFile(paths::At("/etc/kelvra/php-policy.yaml"), "directives: [\n");
  // Drop-in entries may still be there; only those of the policy kind must be gone.
  auto quiet = DriftBetween(n, p);
  for (const ProfileDrift& d : quiet) EXPECT_NE(d.Kind, "php-policy") << d.String();
  EXPECT_EQ(dbLimitText({.MaxUserConnections = 5, .MaxQueriesPerHour = -1}), "max-conn 5, max-qph unlimited");
}

}  // namespace
}  // namespace kelvra::profile
