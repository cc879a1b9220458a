// The cron takeover's rules without WordPress: the cadence, what counts as
// a change, the due rule at an injected clock, the unit files against
// golden files, the run's rows for sites that are not due, without the
// takeover or gone from the node, and the texts. Setting it on a real site
// and the units under systemd are in the bed.
#include "wp/cron.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "opreg/version.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"

namespace kelvra::wp {
namespace {

// The injected clock of the run and due tests, so an age such as 269 s is exact whatever the real
// time.
const base::Time kNow = base::Time::Unix(1'760'000'000);

TEST(WPCron, Cadence) {
  struct Case {
    int64_t in, want;  // want 0: refused
  } cases[] = {{0, 5}, {5, 5}, {17, 17}, {1440, 1440}, {4, 0}, {1441, 0}, {-1, 0}};
  for (const Case& c : cases) {
    auto m = wpCronMinutes(c.in);
    if (c.want) {
      ASSERT_TRUE(m) << c.in;
      EXPECT_EQ(*m, c.want);
    } else {
      ASSERT_FALSE(m) << c.in;
      EXPECT_EQ(failure(m.error()),
                "invalid_parameter/minutes: the system checks every 5 minutes, so a site's cadence is between 5 and "
                "1440 minutes");
    }
  }
  // "off" is held to the same range, before the site is looked at.
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  // 3 is below the minimum of 5, and the refusal names minutes although nowhere.test was never
  // registered, which pins that the cadence is checked before the site is opened.
  auto off = wpCronSetOp(ctx, {.Site = "nowhere.test", .State = "off", .Minutes = 3});
  ASSERT_FALSE(off);
  // 26 characters cover the code, the slash, the field and the colon (17 + 1 + 7 + 1); the message
  // is compared in full above.
  EXPECT_EQ(failure(off.error()).substr(0, 26), "invalid_parameter/minutes:");
  auto empty = wpCronSetOp(ctx, {.Site = " ", .State = "on"});
  ASSERT_FALSE(empty);
  EXPECT_EQ(failure(empty.error()), "parameter_required/site: site is required");
}

TEST(WPCron, WhatCountsAsAChange) {
  const WPCron five{.System = true, .Minutes = 5, .SetAt = kNow};
  WPCron renewed = five;
  // Only SetAt differs from `five`, by an hour, so a switch-on repeated at the same cadence must
  // count as no change.
  renewed.SetAt = kNow.Add(base::Duration(base::Duration::Hour));
  WPCron ten = five;
  ten.Minutes = 10;
  EXPECT_TRUE(wpCronChanged(std::nullopt, five));
  EXPECT_TRUE(wpCronChanged(five, std::nullopt));
  EXPECT_FALSE(wpCronChanged(std::nullopt, std::nullopt));
  EXPECT_FALSE(wpCronChanged(five, renewed));
  EXPECT_TRUE(wpCronChanged(five, ten));
}

// The cases sit on both sides of the limit, the cadence less 30 s. For 5 minutes that is 270 s, so
// 4m30s is due and 4m29s is not; for 60 minutes it is 3570 s, or 59m30s. A zero time stands for
// never run, and a last run one minute ahead of the clock gives -60 s, which is not due.
TEST(WPCron, DueRule) {
  auto ago = [](int64_t seconds) { return kNow.Add(base::Duration(-seconds * base::Duration::Second)); };
  struct Case {
    int64_t minutes;
    base::Time last;
    bool due;
  } cases[] = {
      {5, base::Time(), true},   {5, ago(4 * 60 + 30), true}, {5, ago(4 * 60 + 29), false},
      {5, ago(3600), true},      {60, ago(59 * 60 + 29), false}, {60, ago(59 * 60 + 30), true},
      {5, kNow.Add(base::Duration(base::Duration::Minute)), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wpCronDue({.System = true, .Minutes = c.minutes, .LastRun = c.last}, kNow), c.due)
        << c.minutes << " " << c.last.RFC3339();
}

TEST(WPCron, UnitFilesAsGolden) {
  for (auto [name, text] : {std::pair{"kelvra-wp-cron.service", wpCronServiceUnit()},
                            std::pair{"kelvra-wp-cron.timer", wpCronTimerUnit()}}) {
    std::string want = testing::ReadFile(std::string(KELVRA_SOURCE_DIR) + "/src/wp/testdata/" + name);
    // The golden files hold a six-character {docs} placeholder where the unit has the address.
    // Without it find gives npos and replace throws, so each golden file needs one; only the first
    // is filled in.
    want.replace(want.find("{docs}"), 6, opreg::DocsURL());
    EXPECT_EQ(text, want) << name;
  }
}

// bad.test has the takeover but its domain is gone, late.test ran 4m29s ago,
// plain.test has none; nothing ran, so the registry is not written.
TEST(WPCron, RunRowsWithoutWordPress) {
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  WPRegistry reg;
  // LastRun stays zero, so the site counts as due and the run gets as far as opening it, which is
  // what fails.
  reg.Sites["bad.test"] = {.ID = "bad.test", .Domain = "bad.test", .Cron = WPCron{.System = true, .Minutes = 5}};
  // 269 s is one second short of the 270 s that a 5-minute site waits.
  reg.Sites["late.test"] = {.ID = "late.test", .Domain = "late.test",
                            .Cron = WPCron{.System = true, .Minutes = 5,
                                           .LastRun = kNow.Add(base::Duration(-269 * base::Duration::Second))}};
  reg.Sites["plain.test"] = {.ID = "plain.test", .Domain = "plain.test"};
  ASSERT_FALSE(reg.Save());
  const std::string file = paths::At("/var/lib/kelvra/wp/registry.json");
  const std::string before = testing::ReadFile(file);

  auto all = wpCronRunAt(ctx, {}, kNow);
  ASSERT_TRUE(all) << all.error().Message();
  // plain.test gets no row here, as the call names no site; named further down, it gets one saying
  // why it was skipped.
  ASSERT_EQ(all->Sites.size(), 2u);
  EXPECT_EQ(all->Sites[0].Site, "bad.test");
  EXPECT_EQ(all->Sites[0].Error, "bad.test: the domain is not on this node any more");
  EXPECT_EQ(all->Sites[1].Skipped, "not due (every 5 minutes)");
  EXPECT_EQ(all->Ran, 0);
  EXPECT_EQ(all->Text(),
            "WORDPRESS CRON RUN — 0 of 2 site(s)\n"
            "  bad.test                               failed: bad.test: the domain is not on this node any more\n"
            "  late.test                              not due (every 5 minutes)");
  // --force tries the site that is not due.
  auto forced = wpCronRunAt(ctx, {.Site = "late.test", .Force = true}, kNow);
  ASSERT_TRUE(forced);
  // The failure comes from opening the site, which proves that Force got past the cadence check.
  EXPECT_EQ(forced->Sites.at(0).Error, "late.test: the domain is not on this node any more");
  // The mixed-case name still finds plain.test, so the lookup ignores case.
  auto named = wpCronRunAt(ctx, {.Site = "Plain.Test"}, kNow);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->Sites.size(), 1u);
  EXPECT_EQ(named->Sites[0].Skipped, "the takeover is not switched on for this site");
  // Byte for byte the same after three runs: without a successful run no LastRun is written.
  EXPECT_EQ(testing::ReadFile(file), before);

  WPRegistry none;
  none.Sites["plain.test"] = reg.Sites["plain.test"];
  ASSERT_FALSE(none.Save());
  auto nothing = wpCronRunAt(ctx, {}, kNow);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->Sites.empty());
  EXPECT_EQ(nothing->Text(), "[kelvra] no site has the wp-cron takeover switched on");
}

TEST(WPCron, StatusOfASiteThatLeftTheNode) {
  testing::ScopedRoot root;
  opreg::Ctx ctx;
  WPRegistry reg;
  // The last run uses the real clock because wpCronStatusOp takes no `now`; the "just now" below
  // depends on it.
  reg.Sites["gone.test"] = {.ID = "gone.test", .Domain = "gone.test",
                            .Cron = WPCron{.System = true, .Minutes = 15, .LastRun = base::Time::Now().UTC()}};
  ASSERT_FALSE(reg.Save());
  auto rows = wpCronStatusOp(ctx, {});
  ASSERT_TRUE(rows) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const WPCronRow& r = rows->front();
  // Both flags are true: System comes from the registry, while the configuration could not be read
  // and Visitor keeps its starting value.
  EXPECT_TRUE(r.Visitor);
  EXPECT_TRUE(r.System);
  EXPECT_EQ(r.LastRun, "just now");
  EXPECT_EQ(rows->Text(),
            "WORDPRESS CRON\n"
            "  gone.test                              system/15m + visitor due:?    just now\n"
            "      gone.test: the domain is not on this node any more");
  EXPECT_EQ(WPCronStatus{}.Text(), "[kelvra] no managed WordPress sites");
}

TEST(WPCron, Texts) {
  WPCronStatus rows;
  rows.push_back({.Site = "a.test", .Visitor = true, .Due = "3"});
  rows.push_back({.Site = "b.test", .System = true, .Minutes = 5, .Due = "0"});
  // The trailing blanks are part of the text: "3" is padded to four characters, then come a
  // separating blank and an empty LastRun, and only newlines are trimmed from the end.
  EXPECT_EQ(rows.Text(),
            "WORDPRESS CRON\n"
            "  a.test                                 visitor        due:3    \n"
            "  b.test                                 system/5m      due:0    ");
  EXPECT_EQ((WPCronSetResult{.Site = "a.test", .System = true, .Minutes = 30}).Text(),
            "[kelvra] a.test: the system runs the due events every 30 minutes, and WordPress no longer does it on "
            "page loads");
  EXPECT_EQ((WPCronSetResult{.Site = "a.test"}).Text(), "[kelvra] a.test runs its own schedule again on page loads");
  WPCronRunResult run{.Sites = {{.Site = "a.test", .Ran = true, .Events = "no events were due"}}, .Ran = 1};
  EXPECT_EQ(run.Text(),
            "WORDPRESS CRON RUN — 1 of 1 site(s)\n"
            "  a.test                                 ran no events were due");
}

}  // namespace
}  // namespace kelvra::wp
