// Setting, resetting and listing sites' auto-update policies on a registry
// of records alone (no site opens, so WordPress's own auto-updates are not
// touched here; the bed does that), and wp.policy.apply's choice of which
// sites run. The runs themselves are in the bed.
#include "wpupdate/policy.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"

namespace kelvra::wpupdate {
namespace {

// Puts all ids into the registry in one update, each id serving as domain and URL host too. With
// no policy argument the records carry none, which is the state the listing reports as Default.
void attachSites(const std::vector<std::string>& ids, const std::optional<WPPolicy>& policy = std::nullopt) {
  ASSERT_FALSE(wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
    for (const std::string& id : ids) {
      auto [rec, fresh] = reg.Attach({.ID = id, .Domain = id, .Account = "bob", .URL = "http://" + id}, base::Time::Unix(1));
      // Assigned even when it is nullopt, so attaching an id again without a policy would clear
      // the one it had.
      rec->Policy = policy;
    }
    return {};
  }));
}

// Loads the registry anew at each call, so a check sees what was stored and not what the operation
// returned. A registry that does not load, an unknown id and a record without a policy all give
// nullopt; callers that dereference the result rely on a policy being there.
std::optional<WPPolicy> stored(const std::string& id) {
  auto reg = wp::LoadWPRegistry();
  if (!reg || !reg->Get(id)) return std::nullopt;
  return reg->Get(id)->Policy;
}

TEST(WPPolicySet, SettingClearingAndResetting) {
  testing::ScopedRoot root;
  attachSites({"shop.test"});
  opreg::Ctx ctx{.Actor = "admin:ann"};

  // Empty parameters name no site and so list them all. The record holds no policy, yet the row
  // shows the verbs in effect, marked Default.
  auto listed = wpPolicyListOp(ctx, {});
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->front().Default);
  EXPECT_EQ(listed->front().Policy.Core + " " + listed->front().Policy.Plugins + " " + listed->front().Policy.Themes,
            "minor security security");

  // One call sets a core verb and a plugin override together. The site is found despite its
  // capital, and the slug is trimmed and lower-cased before it becomes the map key.
  auto set = wpPolicySetOp(ctx, {.Site = "Shop.test", .Core = "all", .Plugin = "  WooCommerce ", .Verb = "none"});
  ASSERT_TRUE(set) << set.error().Message();
  EXPECT_FALSE(set->Default);
  EXPECT_EQ(set->Policy.PerPlugin, (std::map<std::string, std::string>{{"woocommerce", "none"}}));
  EXPECT_EQ(set->Policy.UpdatedBy, "admin:ann");
  // A second override, so that the checks below can tell "both kept" from "one replaced"; its time
  // is the baseline for the renewal check.
  ASSERT_TRUE(wpPolicySetOp(ctx, {.Site = "shop.test", .Plugin = "seo", .Verb = "all"}));
  const base::Time first = stored("shop.test")->UpdatedAt;

  // Refusals store nothing.
  struct Refusal {
    WPPolicySetParams p;
    // The form wp::failure gives an error: code, slash, field, colon, message.
    std::string failure;
  } refusals[] = {
      {{.Site = "shop.test", .Plugin = "seo"},
       "invalid_parameter/plugin: --plugin and --verb go together: name the slug and what should happen to it"},
      {{.Site = "shop.test", .Verb = "all"},
       "invalid_parameter/plugin: --plugin and --verb go together: name the slug and what should happen to it"},
      {{.Site = "shop.test", .Plugin = "my.plugin", .Verb = "all"},
       "invalid_parameter/plugin: \"my.plugin\" is not a plugin slug"},
      {{.Site = "shop.test", .Plugin = "my_plugin", .Verb = "all"},
       "invalid_parameter/plugin: \"my_plugin\" is not a plugin slug"},
      {{.Site = "shop.test", .Core = "none", .Reset = true},
       "invalid_parameter/reset: --reset forgets the whole policy; naming a verb in the same call says two different "
       "things"},
      {{.Site = "  "}, "parameter_required/site: site is required"},
      {{.Site = "blog.test", .Core = "all"},
       "not_found/site: blog.test is not a managed WordPress site; `kelvctl wp sites` lists them and `kelvctl wp scan` "
       "finds new ones"},
  };
  for (const Refusal& r : refusals) {
    auto got = wpPolicySetOp(ctx, r.p);
    ASSERT_FALSE(got) << r.failure;
    EXPECT_EQ(wp::failure(got.error()), r.failure);
  }
  // Still woocommerce and seo: the two bad slugs were not added, and the refused reset dropped
  // nothing.
  EXPECT_EQ(stored("shop.test")->PerPlugin.size(), 2u);

  // --themes alone keeps the rest and renews the time; clear removes one
  // override only.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto themes = wpPolicySetOp(ctx, {.Site = "shop.test", .Themes = "none"});
  ASSERT_TRUE(themes);
  EXPECT_EQ(themes->Policy.Core + " " + themes->Policy.Plugins + " " + themes->Policy.Themes, "all security none");
  EXPECT_EQ(themes->Policy.PerPlugin.size(), 2u);
  // The comparison is strict, so two writes within one clock tick would fail it; the sleep keeps
  // them apart.
  EXPECT_GT(stored("shop.test")->UpdatedAt.UnixNano(), first.UnixNano());
  // Clearing normalises the slug as setting does, otherwise "WooCommerce" would miss the stored
  // key "woocommerce". Safe "off" is stored as its opposite, Unsafe = true.
  auto cleared = wpPolicySetOp(ctx, {.Site = "shop.test", .Plugin = "WooCommerce", .Verb = "clear", .Safe = "off"});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->Policy.PerPlugin, (std::map<std::string, std::string>{{"seo", "all"}}));
  EXPECT_TRUE(cleared->Policy.Unsafe);

  // The SAFE column turns the Unsafe flag round again, and each override gets a line of its own
  // below its site.
  EXPECT_EQ(wpPolicyListOp(ctx, {.Site = "shop.test"})->Text(),
            "AUTO-UPDATE POLICY\n"
            "  SITE                           CORE     PLUGINS    THEMES     SAFE     SOURCE\n"
            "  shop.test                      all      security   none       NO       set\n"
            "      plugin seo                      all");

  // A reset removes the stored policy instead of writing the default verbs into it: the returned
  // row shows the defaults while the record holds nothing.
  auto reset = wpPolicySetOp(ctx, {.Site = "shop.test", .Reset = true});
  ASSERT_TRUE(reset);
  EXPECT_TRUE(reset->Default);
  EXPECT_EQ(reset->Policy.Core + " " + reset->Policy.Plugins + " " + reset->Policy.Themes, "minor security security");
  EXPECT_FALSE(stored("shop.test").has_value());
}

TEST(WPPolicySet, AStoredCoreVerbThatIsNoneOfThree) {
  testing::ScopedRoot root;
  // The bad verb goes straight into the record, past the checks of wpPolicySetOp. The call below
  // names only themes and is still refused over core, so the merged policy is what gets checked,
  // before it is stored.
  attachSites({"shop.test"}, WPPolicy{.Core = "weekly"});
  opreg::Ctx ctx;
  auto got = wpPolicySetOp(ctx, {.Site = "shop.test", .Themes = "all"});
  ASSERT_FALSE(got);
  EXPECT_EQ(wp::failure(got.error()), "invalid_parameter/core: \"weekly\" is not a core policy");
  EXPECT_EQ(stored("shop.test")->Themes, "");
}

TEST(WPPolicyApply, WhichSitesRun) {
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  auto unnamed = wpPolicyApplyOp(ctx, {});
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(wp::failure(unnamed.error()),
            "invalid_parameter/site: name --site, --account or --all: a bulk update has to say what it covers");

  // Five sites whose domains are not on this node: the first two cannot be
  // opened, the rest are never reached.
  attachSites({"a.test", "b.test", "c.test", "d.test", "e.test"});
  // The override is "none" as well, so no verb is left that could take an update.
  attachSites({"idle.test"}, WPPolicy{.Core = "none", .Plugins = "none", .Themes = "none", .PerPlugin = {{"seo", "none"}}});
  // The limit counts sites tried, not runs completed: a.test and b.test fail to open and still use
  // up both places. That is why idle.test, last in order, is skipped for the limit here and not
  // for its idle policy.
  auto limited = wpPolicyApplyOp(ctx, {.All = "on", .Limit = 2});
  ASSERT_TRUE(limited) << limited.error().Message();
  EXPECT_TRUE(limited->Runs.empty());
  ASSERT_EQ(limited->Skipped.size(), 6u);
  EXPECT_NE(limited->Skipped["a.test"].find("a.test"), std::string::npos) << limited->Skipped["a.test"];
  EXPECT_NE(limited->Skipped["b.test"], "not reached: --limit 2");
  for (const char* id : {"c.test", "d.test", "e.test", "idle.test"})
    EXPECT_EQ(limited->Skipped[id], "not reached: --limit 2") << id;

  auto idle = wpPolicyApplyOp(ctx, {.Site = "idle.test"});
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Skipped["idle.test"], "its policy updates nothing") << "skipped without being opened";
  // The first line counts runs only, so a skipped site leaves it at 0.
  EXPECT_EQ(idle->Text(),
            "[kelvra] auto-update policy applied to 0 site(s)\n"
            "  idle.test                      skipped: its policy updates nothing\n"
            "  0 component(s) updated, 0 site(s) rolled back");
}

TEST(WPPolicyApply, TheSummary) {
  WPPolicyApplyResult r{.Updated = 2, .Failed = 1};
  r.Runs.push_back({.Site = "a.test", .Verdict = "green"});
  // The row counts targets with Changed set, not all targets: two here, one of them changed, gives
  // "1 updated".
  r.Runs.back().Targets = {{.Type = "plugin", .Slug = "seo", .Changed = true}, {.Type = "plugin", .Slug = "x"}};
  // A rolled-back site keeps its count of updated targets; the rollback is added behind it with
  // its detail.
  r.Runs.push_back({.Site = "b.test", .Verdict = "red", .RolledBack = true, .RollbackDetail = "restored files"});
  r.Runs.back().Targets = {{.Type = "plugin", .Slug = "bad", .Changed = true}};
  // Given with z.test first, printed with c.test first: skipped sites come out in order of domain,
  // after the runs.
  r.Skipped = {{"z.test", "not reached: --limit 2"}, {"c.test", "feed missing"}};
  EXPECT_EQ(r.Text(),
            "[kelvra] auto-update policy applied to 2 site(s)\n"
            "  a.test                         green          1 updated\n"
            "  b.test                         red            1 updated  ROLLED BACK: restored files\n"
            "  c.test                         skipped: feed missing\n"
            "  z.test                         skipped: not reached: --limit 2\n"
            "  2 component(s) updated, 1 site(s) rolled back");
  EXPECT_EQ(WPPolicyList{}.Text(), "AUTO-UPDATE POLICY\n  (no managed sites)");
}

}  // namespace
}  // namespace kelvra::wpupdate
