// The pure parts of a push: which tables it overwrites, its plan and hints
// as text, and the drift report.
#include "wpupdate/push.hpp"

#include <gtest/gtest.h>

#include "wp/failure_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "wpupdate/clones.hpp"
#include "wpupdate/golden_testing.hpp"

namespace kelvra::wpupdate {
namespace {

using Strings = std::vector<std::string>;

// DBName and SiteURL are fixed to the copy's values, so a test that prints production's must
// overwrite both afterwards.
wpSiteFacts facts(std::string dir, std::string prefix, Strings tables) {
  return {.Dir = std::move(dir), .DBName = "bob_wp2", .Prefix = std::move(prefix), .SiteURL = "https://staging.shop.test",
          .Tables = std::move(tables)};
}
// Already in sorted order, which lets the "all" case compare the sorted push list with this one
// directly.
const Strings kTables = {"wp_options", "wp_postmeta", "wp_posts", "wp_usermeta", "wp_users", "wp_yoast"};

// Runs each form of the value against the same six tables. A case with an empty code expects
// success; otherwise the code and the whole message are compared.
TEST(WPSelectPushTables, TheChoices) {
  const wpSiteFacts copy = facts("/c", "wp_", kTables), prod = facts("/p", "wp_", kTables);
  struct Case {
    std::string value;
    Strings push, keep;
    std::string code, message;
  } cases[] = {
      {"  NONE ", {}, {}, "", ""},
      {"all", kTables, {}, "", ""},
      {"settings", {"wp_options", "wp_yoast"}, {"wp_postmeta", "wp_posts", "wp_usermeta", "wp_users"}, "", ""},
      {"options, wp_options,,yoast", {"wp_options", "wp_yoast"}, {"wp_postmeta", "wp_posts", "wp_usermeta", "wp_users"},
       "", ""},
      {"comments", {}, {}, "invalid_parameter",
       "the copy's database has no table \"comments\". `kelvctl wp push staging.shop.test --dry-run on` lists what "
       "there is; a name may be given with or without the \"wp_\" prefix."},
      {" , ", {}, {}, "invalid_parameter", "no table matched \",\""},
      {"WP_Options, Yoast", {"wp_options", "wp_yoast"}, {"wp_postmeta", "wp_posts", "wp_usermeta", "wp_users"}, "",
       ""},
  };
  // The list case names one table twice, once without its prefix, and has an empty entry between
  // two commas; neither may add or refuse anything. The " , " case has only empty entries and ends
  // in the "no table matched" error, which quotes the trimmed value.
  for (const Case& c : cases) {
    auto got = wpSelectPushTables(c.value, copy, prod, "staging.shop.test");
    if (c.code.empty()) {
      ASSERT_TRUE(got) << c.value << ": " << got.error().Message();
      EXPECT_EQ(got->push, c.push) << c.value;
      EXPECT_EQ(got->keep, c.value == "  NONE " ? Strings{} : c.keep) << c.value;
    } else {
      ASSERT_FALSE(got) << c.value;
      EXPECT_EQ(wp::failure(got.error()), c.code + "/tables: " + c.message) << c.value;
    }
  }
}

// A name typed in other letter case finds its table; a table whose name has
// capitals of its own is still taken as it is.
TEST(WPSelectPushTables, NamesAreMatchedWhateverTheirLetterCase) {
  // wp_x and wp_X differ only in letter case, which makes any third spelling ambiguous, while
  // wp_Legacy has a single match.
  const Strings tables = {"wp_Legacy", "wp_options", "wp_posts", "wp_x", "wp_X"};
  const wpSiteFacts copy = facts("/c", "wp_", tables), prod = facts("/p", "wp_", tables);
  // "LEGACY" has neither the prefix nor the right case: it is compared as "legacy" and
  // "wp_legacy", and the second equals the lowered wp_Legacy.
  auto folded = wpSelectPushTables("LEGACY,OPTIONS", copy, prod, "s");
  ASSERT_TRUE(folded) << folded.error().Message();
  EXPECT_EQ(folded->push, (Strings{"wp_Legacy", "wp_options"}));
  // An exact name wins before letter case is ignored, so the twin wp_x does not matter.
  auto exact = wpSelectPushTables("wp_X", copy, prod, "s");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->push, Strings{"wp_X"});
  // Names are taken in order and the first bad one ends the call: the unknown WP_x2 is reported,
  // not the ambiguous Wp_X after it.
  auto both = wpSelectPushTables("WP_x2,Wp_X", copy, prod, "s");
  ASSERT_FALSE(both);
  EXPECT_EQ(wp::failure(both.error()),
            "invalid_parameter/tables: the copy's database has no table \"WP_x2\". `kelvctl wp push s --dry-run on` "
            "lists what there is; a name may be given with or without the \"wp_\" prefix.");
  // Neither table is spelled Wp_X, so the search without letter case finds two and refuses to
  // choose.
  auto twice = wpSelectPushTables("Wp_X", copy, prod, "s");
  ASSERT_FALSE(twice);
  EXPECT_EQ(wp::failure(twice.error()),
            "invalid_parameter/tables: \"Wp_X\" names more than one table of the copy's database when letter case is "
            "ignored; give the table's name exactly");
}

TEST(WPSelectPushTables, PrefixesAndDatabasesThatCannotBePushed) {
  const wpSiteFacts copy = facts("/c", "wp_", kTables);
  // The tables are the same on both sides and only production's prefix setting differs, so the
  // refusal comes from the prefixes alone.
  auto other = wpSelectPushTables("all", copy, facts("/p", "shop_", kTables), "s");
  ASSERT_FALSE(other);
  EXPECT_NE(other.error().Message().find("different table prefixes (\"wp_\" on the copy, \"shop_\" on production)"),
            std::string::npos);
  EXPECT_TRUE(wpSelectPushTables("none", copy, facts("/p", "shop_", kTables), "s")) << "files only still works";
  auto empty = wpSelectPushTables("all", facts("/c", "wp_", {}), copy, "s");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "the copy's database bob_wp2 has no tables to push");
  // No table here is one of the four content tables, so the preset would select both, 2 of 2,
  // which is what it refuses.
  auto notWP = wpSelectPushTables("settings", facts("/c", "wp_", {"wp_options", "other"}), copy, "s");
  ASSERT_FALSE(notWP);
  EXPECT_EQ(notWP.error().Message(), "the settings preset excludes wp_posts and friends, and the copy's database has "
                                     "none of them — is bob_wp2 really a WordPress database?");
}

// Renders whole results through Text() without running a push, so a changed word in the plan, the
// hints or the layout shows up as a difference from a golden file.
TEST(WPPushText, PlansAndHintsAgainstTheGoldenFiles) {
  const wpSiteFacts copy = facts("/home/bob/domains/staging.shop.test/public_html", "wp_", kTables);
  wpSiteFacts prod = facts("/home/bob/domains/shop.test/public_html", "wp_", kTables);
  prod.DBName = "bob_wp";
  prod.SiteURL = "https://shop.test";
  const WPClone clone{.Source = "shop.test", .Target = "staging.shop.test"};
  // Builds by hand the result that wpPushOp would have assembled, so a field that starts to affect
  // the text has to be set here too.
  auto render = [&](const WPPushParams& p, const Strings& drift, bool woo, bool dry) {
    wpPushTableChoice t = *wpSelectPushTables(p.Tables, copy, prod, clone.Target);
    WPPushResult r{.Source = clone.Target, .Target = clone.Source, .DryRun = dry, .Files = p.Files != "off",
                   .FileCount = dry ? 0 : 7, .Uploads = p.Uploads == "on", .Tables = t.push, .Skipped = t.keep,
                   .Drift = drift, .DriftReason = "clone"};
    // Repeats the rule of wpPushOp: a drifted table blocks only if it is also being pushed.
    for (const std::string& d : drift)
      if (std::find(t.push.begin(), t.push.end(), d) != t.push.end()) r.DriftBlocking.push_back(d);
    // Set only for a real push, as wpPushOp returns from a dry run before it has a restore point
    // or a status.
    if (!dry) {
      r.Snapshot = "shop.test-20261217T090000Z-abcdef";
      r.Status = 200;
      r.Forced = !r.DriftBlocking.empty();
    }
    r.Plan = wpPushPlan(clone, t, p, copy, prod);
    r.Hints = wpPushHints(t, p, r.Drift, r.DriftBlocking, woo);
    return r.Text();
  };
  golden("push-files.txt", render({.Site = "staging.shop.test", .Delete = "on"}, {"wp_options"}, false, false));
  // A dry run without files, with WooCommerce active: the text must have the plan and the shop
  // warning but no outcome lines.
  golden("push-settings.txt",
         render({.Site = "staging.shop.test", .Files = "off", .Tables = "settings"}, {}, true, true));
  // wp_yoast_extra is not among the copy's tables, so even "all" does not push it. It is listed as
  // drift without the mark, and wp_posts is the one marked as blocking.
  golden("push-forced.txt", render({.Site = "staging.shop.test", .Uploads = "on", .Tables = "all", .Force = "on"},
                                   {"wp_posts", "wp_yoast_extra"}, true, false));
}

TEST(WPRequireClone, UnknownAndOtherAccounts) {
  testing::ScopedRoot root;
  WPClone c{.Source = "shop.test", .Target = "staging.shop.test", .Account = "bob"};
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the record was
  // saved.
  ASSERT_FALSE(SaveWPClone(c));
  // Spaces and capitals in the site name must not hide the record.
  EXPECT_TRUE(wpRequireClone(" Staging.Shop.test ", "bob"));
  auto other = wpRequireClone("staging.shop.test", "ann");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().Message(), "staging.shop.test does not belong to account ann");
  // shop.test is the source of a recorded clone but the target of none, and only targets are
  // looked up.
  auto none = wpRequireClone("shop.test", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(wp::failure(none.error()).rfind("not_found/site: shop.test is not recorded as a clone of anything.", 0), 0u);
}

// Only a clone record exists and no site behind it, so each expected message shows that the check
// came before any attempt to open one.
TEST(WPPushOp, RefusalsBeforeAnySiteIsOpened) {
  testing::ScopedRoot root;
  WPClone c{.Source = "shop.test", .Target = "staging.shop.test", .Account = "bob"};
  ASSERT_FALSE(SaveWPClone(c));
  opreg::Ctx ctx;
  // An empty choice of tables is no table either: such a push would only
  // have taken a new baseline over production's drift.
  for (const char* tables : {" None ", ""}) {
    auto nothing = wpPushOp(ctx, {.Site = "staging.shop.test", .Files = "off", .Tables = tables});
    ASSERT_FALSE(nothing) << "[" << tables << "]";
    EXPECT_EQ(wp::failure(nothing.error()), "invalid_parameter/files: a push with neither files nor tables would do "
                                            "nothing; choose --files on, --tables settings, or both");
  }
  // The capital in "Blog.test" is gone from the expected message because the key is normalised
  // before it is compared and printed.
  auto elsewhere = wpPushOp(ctx, {.Site = "staging.shop.test", .To = "Blog.test"});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(wp::failure(elsewhere.error()).rfind("invalid_parameter/to: staging.shop.test is a clone of shop.test, "
                                                 "not of blog.test.",
                                                 0),
            0u);
  auto drift = wpDriftOp(ctx, {.Site = "staging.shop.test"});
  ASSERT_FALSE(drift) << "no baseline, nothing to compare against";
  EXPECT_EQ(wp::failure(drift.error()),
            "conflict/site: staging.shop.test has no drift baseline, so there is nothing to compare against. Clone it "
            "again to take one: kelvctl wp clone shop.test --to staging.shop.test --replace on");
  // The same record has no baseline either, so this also fixes the order: the account is checked
  // before the baseline.
  EXPECT_EQ(wp::failure(wpDriftOp(ctx, {.Site = "staging.shop.test", .Account = "ann"}).error()),
            "not_found/site: staging.shop.test does not belong to account ann");
}

TEST(WPDriftText, ChangedAndUnchanged) {
  // Since is left unset, so the age in the second line is not fixed; the check below stops just
  // before it.
  WPDrift d{.Source = "shop.test", .Target = "staging.shop.test", .Reason = "push", .Unchanged = 9};
  EXPECT_EQ(d.Text().substr(d.Text().find('\n') + 1).rfind("  measured against the push of ", 0), 0u);
  // ends_with also proves that no newline follows the last line.
  EXPECT_TRUE(d.Text().ends_with("\n  nothing on shop.test has changed since; all 9 table(s) match")) << d.Text();
  // The same object now takes the other branch, where Unchanged stands for the remaining tables
  // instead of all of them.
  d.Changed = {"wp_options", "wp_posts"};
  EXPECT_TRUE(d.Text().ends_with("\n  2 table(s) changed on shop.test since then:\n    wp_options\n    wp_posts\n"
                                 "  9 table(s) unchanged"))
      << d.Text();
}

}  // namespace
}  // namespace kelvra::wpupdate
