// Choosing the copy a clone-based update is tried on, and what a trial's
// outcome means for production.
#include "wpupdate/cloneupdate.hpp"

#include <gtest/gtest.h>

#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"
#include "wpupdate/clones.hpp"

namespace kelvra::wpupdate {
namespace {

// The steps share one store under the test root and depend on their order: no clones at first,
// then three, then one fewer.
TEST(WPCloneForUpdate, AskedOnlyOrRefused) {
  testing::ScopedRoot root;
  const wp::WPRecord shop{.ID = "shop.test", .Domain = "shop.test", .Account = "bob"};
  auto none = wpCloneForUpdate(shop, "");
  ASSERT_FALSE(none);
  // rfind with position 0 returning 0 is a prefix test, so the wording after the first suggested
  // command is not pinned here.
  EXPECT_EQ(wp::failure(none.error()).rfind("conflict/mode: a clone-based update needs a copy to try it on, and "
                                            "shop.test has none. Make one first:\n  kelvctl wp clone shop.test --to "
                                            "staging.shop.test\n",
                                            0),
            0u)
      << wp::failure(none.error());
  // Distinct creation times make the listing order predictable. The third clone belongs to another
  // site, which is why the refusal below counts 2 copies and not 3, and it names b (20) before a
  // (10).
  for (auto [target, source, at] : {std::tuple{"a.shop.test", "shop.test", 10}, std::tuple{"b.shop.test", "shop.test", 20},
                                    std::tuple{"c.blog.test", "blog.test", 30}}) {
    WPClone c{.Source = source, .Target = target, .Account = "bob", .CreatedAt = base::Time::Unix(at)};
    ASSERT_FALSE(SaveWPClone(c));
  }
  EXPECT_EQ(wp::failure(wpCloneForUpdate(shop, "").error()),
            "invalid_parameter/clone: shop.test has 2 copies (b.shop.test, a.shop.test); name the one to try the "
            "update on with --clone");
  // Blanks and capitals in the request are dropped before the lookup.
  EXPECT_EQ(wpCloneForUpdate(shop, "  A.Shop.test ")->Target, "a.shop.test");
  EXPECT_EQ(wp::failure(wpCloneForUpdate(shop, "c.blog.test").error()),
            "invalid_parameter/clone: c.blog.test is a copy of blog.test, not of shop.test");
  EXPECT_EQ(wp::failure(wpCloneForUpdate(shop, "x.test").error()), "not_found/clone: x.test is not a recorded clone");
  // With b gone a single copy of shop.test remains, so leaving the name out works again.
  ASSERT_TRUE(*RemoveWPClone("b.shop.test"));
  EXPECT_EQ(wpCloneForUpdate(shop, "")->Target, "a.shop.test");
}

TEST(WPSplitSiteID, DomainAndPath) {
  using Split = std::pair<std::string, std::string>;
  EXPECT_EQ(wpSplitSiteID("staging.shop.test"), Split("staging.shop.test", ""));
  // Only the first slash splits; later ones stay in the path.
  EXPECT_EQ(wpSplitSiteID("shop.test/blog/x"), Split("shop.test", "blog/x"));
}

TEST(WPJudgeTrial, GreenNothingAndBroken) {
  WPRun trial{.Verdict = "green"};
  // The middle component stayed at 2.0 and is not marked changed, so two of the three reach
  // production.
  trial.Targets = {{.Type = "plugin", .Slug = "seo", .From = "1.0", .To = "1.1", .Changed = true},
                   {.Type = "plugin", .Slug = "cache", .From = "2.0", .To = "2.0"},
                   {.Type = "theme", .Slug = "astra", .From = "3.0", .To = "3.1", .Why = "all", .Changed = true}};
  wpTrialJudgement green = wpJudgeTrial(trial, "shop.test", "staging.shop.test", "https://staging.shop.test");
  EXPECT_EQ(green.verdict, "green");
  ASSERT_EQ(green.targets.size(), 2u);
  EXPECT_EQ(green.targets[0].Slug, "seo");
  EXPECT_EQ(green.targets[0].To, "1.1");
  // The production target starts afresh: the copy's old version and its changed flag must not
  // travel with it.
  EXPECT_EQ(green.targets[0].From, "");
  EXPECT_FALSE(green.targets[0].Changed);
  // The reason recorded in the trial ("all") is replaced by one naming the copy.
  EXPECT_EQ(green.targets[1].Why, "green on staging.shop.test");

  // The verdict is still "green" with both flags cleared, which reaches the branch for a trial
  // that changed nothing.
  trial.Targets[0].Changed = trial.Targets[2].Changed = false;
  EXPECT_EQ(wpJudgeTrial(trial, "shop.test", "s", "u").line,
            "the trial changed nothing, so there is nothing to apply to shop.test");
  EXPECT_EQ(wpJudgeTrial(WPRun{.Verdict = "nothing-to-do"}, "shop.test", "s", "u").line,
            "the copy had nothing to update, so neither has shop.test");

  // "red" is not matched by name in wpJudgeTrial and takes the blocked path. The passing "boot"
  // check must not show up among the reasons.
  WPRun red{.Verdict = "red"};
  red.Checks = {{"boot", "pass", "", 1}, {"http", "fail", "503", 2}, {"dom", "fail", "no body", 3}};
  wpTrialJudgement broken = wpJudgeTrial(red, "shop.test", "staging.shop.test", "https://staging.shop.test");
  EXPECT_EQ(broken.verdict, "blocked");
  EXPECT_EQ(broken.line, "shop.test was not touched: the same update broke the copy at https://staging.shop.test "
                         "(http: 503, dom: no body). The copy is still broken on purpose — look at it, then decide.");
  // Without any checks the message falls back to the update itself as the reason.
  EXPECT_NE(wpJudgeTrial(WPRun{.Verdict = "blocked"}, "p", "s", "u").line.find("(the update itself failed)"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvra::wpupdate
