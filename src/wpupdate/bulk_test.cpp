// wp.bulk over a registry of records with the actions' handlers replaced by
// fakes, where the rows' outcome rules are the point: what each handler's
// answer makes of a row, the narrowing, the limit, the refusals and the
// texts. The real handlers on real sites are in the bed.
#include "wpupdate/bulk.hpp"

#include <gtest/gtest.h>

#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"

namespace kelvra::wpupdate {
namespace {

using Strings = std::vector<std::string>;

// ASSERT_FALSE returns from this helper only, so a failed update marks the test as failed but does
// not stop the caller. Both callers create a ScopedRoot first, which keeps the registry under the
// test's own root.
void attachBob(const Strings& ids) {
  ASSERT_FALSE(wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
    for (const std::string& id : ids) reg.Attach({.ID = id, .Domain = id, .Account = "bob"}, base::Time::Unix(1));
    return {};
  }));
}

// Handlers that fail loudly when called; a test puts in the one it needs.
struct Fakes {
  Strings called;
  wpBulkHandlers h;
  // The lambdas capture this, so a Fakes must stay where it was built: handlers in a copy would
  // still record into the original's list.
  Fakes() {
    h.update = [this](opreg::Ctx&, const WPSafeUpdateParams& p) -> base::Result<WPRunResult> {
      called.push_back("update " + p.Site);
      return base::Fail(base::New("unexpected"));
    };
    h.secure = [this](opreg::Ctx&, const wp::WPHardenApplyParams& p) -> base::Result<wp::WPHardenResult> {
      called.push_back("secure " + p.Site);
      return base::Fail(base::New("unexpected"));
    };
    h.policy = [this](opreg::Ctx&, const WPPolicySetParams& p) -> base::Result<WPPolicyRow> {
      called.push_back("policy " + p.Site);
      return base::Fail(base::New("unexpected"));
    };
    h.cron = [this](opreg::Ctx&, const wp::WPCronSetParams& p) -> base::Result<wp::WPCronSetResult> {
      called.push_back("cron " + p.Site);
      return base::Fail(base::New("unexpected"));
    };
  }
};

// A record passed straight to wpBulkOne, so the tests of single rows need no registry.
const wp::WPRecord kSite{.ID = "shop.test", .Domain = "shop.test", .Account = "bob"};

// Folds status, changed flag and detail into one string, with "+" for a changed row: "ok+: seo
// 1.0→1.1".
std::string rowOf(const WPBulkRow& r) { return r.Status + (r.Changed ? "+" : "") + ": " + r.Detail; }

TEST(WPBulkOne, WhatAnUpdateMakesOfTheRow) {
  const WPRunTarget seo{.Type = "plugin", .Slug = "seo", .From = "1.0", .To = "1.1", .Changed = true};
  // The cases pin the order of the outcome tests. The first is red and also rolled back, and must
  // show the rollback detail rather than the verdict. The fourth has no targets and is skipped,
  // although "nothing-to-do" is not green. The last has the same verdict with a target, and is
  // planned because the dry run is looked at first.
  struct Case {
    WPRun run;
    std::string dryRun, want;
  } cases[] = {
      {{.ID = "r1", .Targets = {seo}, .Verdict = "red", .RolledBack = true, .RollbackDetail = "restored files"}, "off",
       "failed: the update was rolled back: restored files"},
      {{.ID = "r1", .Targets = {seo}, .Verdict = "green"}, "off", "ok+: seo 1.0→1.1"},
      {{.ID = "r1", .Targets = {seo}, .Verdict = "blocked"}, "off", "failed: verdict blocked"},
      {{.ID = "r1", .Verdict = "nothing-to-do"}, "off", "skipped: nothing to update"},
      {{.ID = "r1", .Targets = {seo}, .Verdict = "nothing-to-do", .DryRun = true}, "on", "planned: seo 1.0→1.1"},
  };
  for (const Case& c : cases) {
    Fakes f;
    WPSafeUpdateParams seen;
    // Replaces the failing fake and keeps the parameters, so one call checks both the row and what
    // the handler was asked.
    f.h.update = [&](opreg::Ctx&, const WPSafeUpdateParams& p) -> base::Result<WPRunResult> {
      seen = p;
      return WPRunResult{c.run};
    };
    opreg::Ctx ctx;
    WPBulkRow row = wpBulkOne(ctx, {.Action = "update", .Mode = "clone", .DryRun = c.dryRun}, kSite, f.h);
    EXPECT_EQ(rowOf(row), c.want);
    // Holds for every case, so failed and skipped rows must carry the run id too.
    EXPECT_EQ(row.Run, "r1");
    // Joined into one string to compare all fields at once. Policy and Type are not set by the
    // bulk code, so "off" and the empty end after it are their defaults.
    EXPECT_EQ(seen.Site + " " + seen.All + " " + seen.Mode + " " + seen.Refresh + " " + seen.Snapshot + " " +
                  seen.DBRollback + " " + seen.DryRun + " " + seen.Policy + " " + seen.Type,
              "shop.test on clone on on auto " + c.dryRun + " off ");
  }
  Fakes f;
  // The error message has two lines, and only the first may reach the row's detail; its code and
  // field are left out as well.
  f.h.update = [](opreg::Ctx&, const WPSafeUpdateParams&) -> base::Result<WPRunResult> {
    return base::Fail(opreg::Fail("conflict", "mode", "a clone-based update needs a copy to try it on\nand more"));
  };
  opreg::Ctx ctx;
  EXPECT_EQ(rowOf(wpBulkOne(ctx, {.Action = "update"}, kSite, f.h)),
            "failed: a clone-based update needs a copy to try it on");
}

TEST(WPBulkOne, SecurePolicyCronAndAnUnknownAction) {
  opreg::Ctx ctx;
  Fakes f;
  wp::WPHardenApplyParams asked;
  wp::WPHardenResult answer;
  // Captures answer by reference, so the checks below change the list of measures without
  // installing a new handler.
  f.h.secure = [&](opreg::Ctx&, const wp::WPHardenApplyParams& p) -> base::Result<wp::WPHardenResult> {
    asked = p;
    return answer;
  };
  // Measure a is both in place and changed, b is only in place and c is skipped, which makes 2, 1
  // and 1.
  answer.Changes = {{.ID = "a", .Applied = true, .Changed = true}, {.ID = "b", .Applied = true},
                    {.ID = "c", .Skipped = "needs --yes"}};
  EXPECT_EQ(rowOf(wpBulkOne(ctx, {.Action = "secure", .Set = "recommended"}, kSite, f.h)),
            "ok+: 2 measure(s) in place, 1 changed, 1 skipped");
  // The set name is passed on as given, and a bulk run does not send the confirmation that c is
  // waiting for.
  EXPECT_EQ(asked.Set + (asked.Yes ? " yes" : " no") + (asked.DryRun ? " dry" : " wet"), "recommended no wet");
  // Two measures are skipped, but only a has the reason "dry run", so one would change; c would
  // still be held back in a real run.
  answer.Changes = {{.ID = "a", .Skipped = "dry run"}, {.ID = "b", .Applied = true}, {.ID = "c", .Skipped = "needs --yes"}};
  EXPECT_EQ(rowOf(wpBulkOne(ctx, {.Action = "secure", .DryRun = "on"}, kSite, f.h)), "planned: 1 measure(s) would change");
  EXPECT_TRUE(asked.DryRun);
  // One measure changed and two failed. The row is failed yet keeps its changed mark, counts both
  // failures and quotes only the first, x.
  answer.Changes = {{.ID = "a", .Applied = true, .Changed = true}, {.ID = "x", .Error = "not writable"},
                    {.ID = "y", .Error = "also"}};
  EXPECT_EQ(rowOf(wpBulkOne(ctx, {.Action = "secure"}, kSite, f.h)), "failed+: 2 measure(s) failed — x: not writable");

  WPPolicySetParams policy;
  f.h.policy = [&](opreg::Ctx&, const WPPolicySetParams& p) -> base::Result<WPPolicyRow> {
    policy = p;
    // The answer differs from the request, which names plugins only. That shows the row's text
    // comes from the returned policy.
    return WPPolicyRow{.Site = p.Site, .Policy = {.Core = "minor", .Plugins = "all", .Themes = "security"}};
  };
  EXPECT_EQ(rowOf(wpBulkOne(ctx, {.Action = "policy", .Plugins = "all"}, kSite, f.h)),
            "ok+: core minor, plugins all, themes security");
  // The empty places between the bars are Core and Themes, passed on unset instead of being filled
  // in by the bulk code.
  EXPECT_EQ(policy.Site + "|" + policy.Core + "|" + policy.Plugins + "|" + policy.Themes + "|" + policy.Safe, "shop.test||all||on");

  wp::WPCronSetParams cron;
  f.h.cron = [&](opreg::Ctx&, const wp::WPCronSetParams& p) -> base::Result<wp::WPCronSetResult> {
    cron = p;
    return wp::WPCronSetResult{.Site = p.Site, .System = p.State == "on", .Minutes = 10, .Changed = true};
  };
  EXPECT_EQ(rowOf(wpBulkOne(ctx, {.Action = "cron", .Minutes = 10}, kSite, f.h)),
            "ok+: the system runs the due events every 10 minutes");
  // No State was given, so the "on" seen here is the default of the bulk parameters. The empty
  // brackets show that the account is not passed to the handler.
  EXPECT_EQ(cron.Site + " " + cron.State + " " + std::to_string(cron.Minutes) + " [" + cron.Account + "]",
            "shop.test on 10 []");
  EXPECT_EQ(rowOf(wpBulkOne(ctx, {.Action = "cron", .State = "off"}, kSite, f.h)),
            "ok+: WordPress runs its own schedule again");

  // Dry runs of policy and cron ask nobody.
  Fakes quiet;
  // A fresh Fakes is used because the handlers in f have been replaced; any call made from here on
  // would be recorded in quiet.
  EXPECT_EQ(rowOf(wpBulkOne(ctx, {.Action = "policy", .Core = "none", .Themes = "all", .DryRun = "on"}, kSite, quiet.h)),
            "planned: would set core none, themes all");
  EXPECT_EQ(rowOf(wpBulkOne(ctx, {.Action = "cron", .State = "off", .DryRun = "on"}, kSite, quiet.h)),
            "planned: WordPress would run its own schedule again");
  EXPECT_EQ(rowOf(wpBulkOne(ctx, {.Action = "cron", .DryRun = "on"}, kSite, quiet.h)),
            "planned: the system would run this site's due events");
  EXPECT_EQ(rowOf(wpBulkOne(ctx, {.Action = "prune"}, kSite, quiet.h)), "failed: unknown action prune");
  // Also covers the unknown action, which must fail without trying any handler.
  EXPECT_TRUE(quiet.called.empty());
}

TEST(WPBulkPlanText, SixTargets) {
  // The core target has the slug "wordpress" but must be printed as "core", so the name has to
  // come from the type.
  std::vector<WPRunTarget> t = {{.Type = "core", .Slug = "wordpress", .From = "6.1", .To = "6.2"}};
  for (const char* s : {"a", "b", "c", "d", "e"}) t.push_back({.Type = "plugin", .Slug = s, .From = "1", .To = "2"});
  // Of six targets four are named, which leaves 6 - 4 = 2 for the tail.
  EXPECT_EQ(wpBulkPlanText(t), "core 6.1→6.2, a 1→2, b 1→2, c 1→2 and 2 more");
  // Exactly four is the boundary: all are named and no "and 0 more" may follow.
  t.resize(4);
  EXPECT_EQ(wpBulkPlanText(t), "core 6.1→6.2, a 1→2, b 1→2, c 1→2");
  EXPECT_EQ(wpBulkPlanText({}), "nothing to update");
}

TEST(WPBulkRun, SelectionNarrowingLimitAndRefusals) {
  testing::ScopedRoot root;
  Fakes f;
  opreg::Ctx ctx;
  // Both refusals come before the registry is read: it does not decode.
  testing::WriteFile(root.path() + "/var/lib/kelvra/wp/registry.json", "{not json");
  // These make 0, 2 and 2 choices. The context names no account user, so in the third case the
  // account counts beside the site.
  for (const WPBulkParams& p : {WPBulkParams{.Action = "cron"}, WPBulkParams{.Action = "cron", .Site = "a.test", .All = "on"},
                                WPBulkParams{.Action = "cron", .Site = "a.test", .Account = "bob"}}) {
    auto got = wpBulkRun(ctx, p, f.h);
    ASSERT_FALSE(got);
    // rfind with position 0 gives 0 only when the text starts with the expected words, so whatever
    // follows them is not compared.
    EXPECT_EQ(wp::failure(got.error()).rfind("invalid_parameter/site: name exactly one of --site <id>, --account "
                                             "<user> or --all: a bulk run over every site on the node is something "
                                             "to type, not something to default to",
                                             0),
              0u);
  }
  // --all is one valid choice, so the run gets past the selection check and is refused for the
  // missing verbs.
  auto noVerb = wpBulkRun(ctx, {.Action = "policy", .All = "on"}, f.h);
  ASSERT_FALSE(noVerb);
  EXPECT_EQ(wp::failure(noVerb.error()),
            "invalid_parameter/core: a policy run needs at least one of --core, --plugins or --themes");
  EXPECT_TRUE(f.called.empty());

  ::unlink((root.path() + "/var/lib/kelvra/wp/registry.json").c_str());
  attachBob({"a.test", "b.test", "c.test", "d.test", "e.test"});
  // Only b.test fails, which shows that the run goes on after a failing site and that the failure
  // uses up one of the limit's places.
  f.h.cron = [&](opreg::Ctx&, const wp::WPCronSetParams& p) -> base::Result<wp::WPCronSetResult> {
    f.called.push_back(p.Site);
    if (p.Site == "b.test") return base::Fail(opreg::Fail("not_found", "site", "b.test is gone"));
    return wp::WPCronSetResult{.Site = p.Site, .System = true, .Minutes = 5};
  };
  Strings progress, warnings;
  // Records each progress report as "done/total unit" so that the whole sequence can be compared
  // below.
  ctx.Count = [&](int64_t done, int64_t total, const std::string& unit) {
    progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + unit);
  };
  ctx.Warn = [&](const std::string& line) { warnings.push_back(line); };
  auto limited = wpBulkRun(ctx, {.Action = "cron", .All = "on", .Limit = 2}, f.h);
  ASSERT_TRUE(limited);
  // With a limit of 2 the handler sees a.test and b.test; the other three never reach it.
  EXPECT_EQ(f.called, (Strings{"a.test", "b.test"}));
  EXPECT_EQ(limited->OK, 1);
  EXPECT_EQ(limited->Failed, 1);
  EXPECT_EQ(limited->Skipped, 3);
  ASSERT_EQ(limited->Sites.size(), 5u);
  // Sites past the limit still get rows, so five sites give 1 + 1 + 3 = 5 rows, and such a row
  // keeps the account of its record.
  EXPECT_EQ(limited->Sites[4].Detail, "--limit 2 was reached");
  EXPECT_EQ(limited->Sites[4].Account, "bob");
  // Only the failed site warns; the three skipped by the limit do not.
  EXPECT_EQ(warnings, Strings{"warning: b.test: b.test is gone"});
  // Progress starts at 0 and also counts the skipped sites, so it ends at 5/5 although only two
  // were tried.
  EXPECT_EQ(progress, (Strings{"0/5 sites", "1/5 sites", "2/5 sites", "3/5 sites", "4/5 sites", "5/5 sites"}));
  EXPECT_EQ(limited->Text(),
            "WORDPRESS BULK CRON — 5 site(s)\n"
            "   ok  a.test                                 the system runs the due events every 5 minutes\n"
            "  FAIL b.test                                 b.test is gone\n"
            "  skip c.test                                 --limit 2 was reached\n"
            "  skip d.test                                 --limit 2 was reached\n"
            "  skip e.test                                 --limit 2 was reached\n"
            "\n  ok: 1   skipped: 3   failed: 1");

  // The same Fakes is used again, so the names from the limited run have to go before the check
  // that a dry run calls nothing.
  f.called.clear();
  // The list is untidy on purpose: a leading blank, a capital letter, an empty entry and an
  // unknown id. It must come down to c.test and nowhere.test.
  auto narrowed = wpBulkRun(ctx, {.Action = "cron", .All = "on", .Sites = " C.test, ,nowhere.test", .DryRun = "on"}, f.h);
  ASSERT_TRUE(narrowed);
  ASSERT_EQ(narrowed->Sites.size(), 2u);
  EXPECT_EQ(narrowed->Sites[0].Site + " " + rowOf(narrowed->Sites[0]),
            "nowhere.test skipped: not a managed site of this selection");
  // No record was found for this id, so there is no account to show.
  EXPECT_EQ(narrowed->Sites[0].Account, "");
  EXPECT_EQ(narrowed->Sites[1].Site, "c.test");
  EXPECT_EQ(narrowed->Planned, 1);
  EXPECT_EQ(narrowed->Skipped, 1);
  EXPECT_TRUE(f.called.empty());
  EXPECT_TRUE(narrowed->Text().starts_with("WORDPRESS BULK CRON (dry run) — 2 site(s)\n")) << narrowed->Text();
  // The planned total appears at the end here, while the text of the limited run, which planned
  // nothing, leaves it out.
  EXPECT_TRUE(narrowed->Text().ends_with("\n  ok: 0   skipped: 1   failed: 0   planned: 1")) << narrowed->Text();

  // An unknown --site fails the whole run, whereas an unknown name in --sites only becomes a
  // skipped row.
  auto scoped = wpBulkRun(ctx, {.Action = "cron", .Site = "nowhere.test"}, f.h);
  ASSERT_FALSE(scoped);
  EXPECT_EQ(wp::failure(scoped.error()).rfind("not_found/site: nowhere.test is not a managed WordPress site", 0), 0u);
}

// Over the account socket the account is always filled in: an account
// user's run covers its own sites, all of them or the one it names, and
// never another account's.
TEST(WPBulkRun, AnAccountUsersRunCoversItsOwnSites) {
  testing::ScopedRoot root;
  Fakes f;
  attachBob({"a.test", "b.test"});
  // attachBob only writes bob's records, so the site of the other account is attached directly.
  ASSERT_FALSE(wp::wpRegistryUpdate([&](wp::WPRegistry& reg) -> base::Error {
    reg.Attach({.ID = "carol.test", .Domain = "carol.test", .Account = "carol"}, base::Time::Unix(1));
    return {};
  }));
  f.h.cron = [&](opreg::Ctx&, const wp::WPCronSetParams& p) -> base::Result<wp::WPCronSetResult> {
    f.called.push_back(p.Site);
    return wp::WPCronSetResult{.Site = p.Site, .System = true, .Minutes = 5};
  };
  // The "user:" actor together with a filled-in account is what makes wpBulkRun treat the run as
  // scoped.
  opreg::Ctx bob{.Actor = "user:bob"};
  struct Case {
    WPBulkParams p;
    // Doubles as the expected order of calls and the expected OK count; it stays empty for a
    // refused run.
    Strings ran;
    std::string refusal;  // the failure's start, "" when it runs
  } cases[] = {
      {{.Action = "cron", .Account = "bob", .All = "on"}, {"a.test", "b.test"}, ""},
      {{.Action = "cron", .Account = "bob"}, {"a.test", "b.test"}, ""},
      {{.Action = "cron", .Site = "B.test", .Account = "bob"}, {"b.test"}, ""},
      {{.Action = "cron", .Site = "carol.test", .Account = "bob"}, {}, "not_found/site: "},
      {{.Action = "cron", .Site = "a.test", .Account = "bob", .All = "on"},
       {},
       "invalid_parameter/site: name exactly one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.p.Site + "|" + c.p.All);
    f.called.clear();
    auto got = wpBulkRun(bob, c.p, f.h);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << wp::failure(got.error());
      EXPECT_EQ(got->OK, static_cast<int64_t>(c.ran.size()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(wp::failure(got.error()).rfind(c.refusal, 0), 0u) << wp::failure(got.error());
    }
    // Checked for refusals too: there ran is empty, so no handler may have been called before the
    // run was turned down.
    EXPECT_EQ(f.called, c.ran);
  }
  // The node's own command line still names exactly one.
  opreg::Ctx cli{.Actor = "cli"};
  // The same site and account are accepted for bob above. This actor is no account user, so the
  // account counts and the two together are one choice too many.
  EXPECT_FALSE(wpBulkRun(cli, {.Action = "cron", .Site = "a.test", .Account = "bob"}, f.h));
}

}  // namespace
}  // namespace kelvra::wpupdate
