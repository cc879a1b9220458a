// The safe-update records in a temporary root (policy in force, slugs and
// ids, run files kept per site, the written form), and the restore point
// operations' refusals and texts, which need no WP-CLI.
#include "wpupdate/snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"
#include "wpupdate/point_ops.hpp"
#include "wpupdate/points.hpp"

namespace kelvra::wpupdate {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;
using wp::failure;

// Covers the three sources of a verb: no record at all, a record without a policy, and a stored
// policy that leaves some verbs empty.
TEST(WPRecords, PolicyInForceAndPluginVerbs) {
  WPPolicy none = EffectivePolicy(nullptr);
  EXPECT_EQ(none.Core + " " + none.Plugins + " " + none.Themes, "minor security security");
  wp::WPRecord bare{.ID = "a.example"};
  EXPECT_EQ(EffectivePolicy(&bare).Core, "minor");
  // Themes is left empty on purpose, as is the override for hello, so that both fallbacks are
  // exercised: the first to the platform default, the second to this policy's own plugins verb.
  wp::WPRecord own{.ID = "a.example",
                   .Policy = WPPolicy{.Core = "all", .Plugins = "none", .PerPlugin = {{"akismet", "all"}, {"hello", ""}},
                                      .Unsafe = true, .UpdatedBy = "cli"}};
  WPPolicy p = EffectivePolicy(&own);
  // Only the empty verb is filled in: Core and Plugins keep their stored values and Themes becomes
  // security.
  EXPECT_EQ(p.Core + " " + p.Plugins + " " + p.Themes, "all none security");
  EXPECT_TRUE(p.Unsafe);
  EXPECT_EQ(p.UpdatedBy, "cli");
  EXPECT_EQ(PluginVerb(p, "  AkisMet "), "all");
  EXPECT_EQ(PluginVerb(p, "hello"), "none");  // an empty override falls back
  EXPECT_EQ(PluginVerb(p, "other"), "none");
}

TEST(WPRecords, SlugsAndSafeIDs) {
  EXPECT_EQ(WPSiteSlug("ABC.def/Ghi"), "abc.def_ghi");
  // Nothing but separators leaves no usable name, so a fixed one stands in and the slug is never
  // empty.
  EXPECT_EQ(WPSiteSlug("/_/_"), "site");
  // Long names are cut to 64 characters, which leaves room for the time and random part within the
  // 128 an id may have.
  EXPECT_EQ(WPSiteSlug(std::string(100, 'a')).size(), 64u);
  // Each entry breaks one rule: empty, leading dot, double dot, slash, one character over the
  // limit, a space, a letter outside ASCII. The 128 character id below passes, which fixes the
  // limit exactly.
  for (std::string bad : {std::string(), std::string(".x"), std::string("a..b"), std::string("a/b"), std::string(129, 'a'),
                          std::string("a b"), std::string("é")})
    EXPECT_FALSE(wpSafeID(bad)) << bad;
  EXPECT_TRUE(wpSafeID(std::string(128, 'a')));
  EXPECT_TRUE(wpSafeID("run-abc.def_ghi-20250301T101500Z-abc123"));
  auto id = wpSnapshotID("ABC.def/Ghi");
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("abc.def_ghi-")) << *id;
  // The random part differs on each call, so the length is compared instead: 11 for the slug, 16
  // for the time, 6 for the random part and 2 dashes make 35.
  EXPECT_EQ(id->size(), std::string("abc.def_ghi-20250301T101500Z-abc123").size());
  EXPECT_TRUE(wpSafeID(*id));
}

TEST(WPRecords, RunsKeptPerSiteAndTheirForm) {
  testing::ScopedRoot root;
  // The start time rises by one second with i, as does the padded number in the ID, so newest
  // first has one possible order.
  auto run = [](const std::string& site, int i) {
    return WPRun{.ID = base::Sprintf("run-%s-%03d", site, i),
                 .Site = site,
                 .Mode = "in-place",
                 .StartedAt = base::Time::Unix(1700000000 + i).UTC(),
                 .Verdict = "green"};
  };
  // Numbers 000 to 020 are 21 runs, one more than kRunsKept, so the last save has to drop 000.
  for (int i = 0; i < 21; i++) ASSERT_FALSE(SaveWPRun(run("a.example", i)));
  for (int i = 0; i < 30; i++) {
    // Written directly, as a node with runs from before would hold them.
    testing::WriteFile(paths::At("/var/lib/kelvra/wp/runs/" + run("b.example", i).ID + ".json"),
                       base::ToJSON(run("b.example", i)));
  }
  // Three entries the listing must pass over: a directory with a .json name, a readable a.example
  // record under another extension, and a .json file cut short. If notes.txt were counted, the
  // sizes expected for a.example below would not hold.
  fs::create_directories(paths::At("/var/lib/kelvra/wp/runs/stray.json"));
  testing::WriteFile(paths::At("/var/lib/kelvra/wp/runs/notes.txt"), base::ToJSON(run("a.example", 99)));
  testing::WriteFile(paths::At("/var/lib/kelvra/wp/runs/broken.json"), "{");
  EXPECT_EQ(ListWPRuns("a.example", 0)->size(), 20u);  // the 21st save pruned one
  // With 001 to 020 on disk, saving 021 makes 21 again and drops 001, leaving 002 to 021.
  ASSERT_FALSE(SaveWPRun(run("a.example", 21)));
  auto a = ListWPRuns("a.example", 0);
  ASSERT_EQ(a->size(), 20u);
  EXPECT_EQ(a->front().ID, "run-a.example-021");
  EXPECT_EQ(a->back().ID, "run-a.example-002");  // 000 and 001 are gone
  EXPECT_FALSE(fs::exists(paths::At("/var/lib/kelvra/wp/runs/run-a.example-001.json")));
  // Well over the limit and still whole, as saving a run of a.example prunes that site's runs
  // only.
  EXPECT_EQ(ListWPRuns("b.example", 0)->size(), 30u);
  EXPECT_EQ(ListWPRuns("", 5)->size(), 5u);
  EXPECT_EQ(ListWPRuns("A.example", 0)->size(), 0u);  // sites compared exactly
  // Masked to the permission bits, so that only those are compared.
  EXPECT_EQ(fs::status(paths::At("/var/lib/kelvra/wp/runs")).permissions() & fs::perms::all, fs::perms(0750));
  EXPECT_EQ(fs::status(paths::At("/var/lib/kelvra/wp/runs/run-a.example-021.json")).permissions() & fs::perms::all,
            fs::perms(0640));

  // Pins the written form byte by byte: unset times and false verdict fields appear, empty
  // optional fields do not, and angle brackets and the ampersand are escaped.
  WPRun unset{.ID = "run-x", .Site = "x.example", .Log = {"<b> & </b>"}};
  ASSERT_FALSE(SaveWPRun(unset));
  EXPECT_EQ(testing::ReadFile(paths::At("/var/lib/kelvra/wp/runs/run-x.json")),
            "{\n"
            "  \"id\": \"run-x\",\n"
            "  \"site\": \"x.example\",\n"
            "  \"account\": \"\",\n"
            "  \"mode\": \"\",\n"
            "  \"started_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"finished_at\": \"0001-01-01T00:00:00Z\",\n"
            "  \"verdict\": \"\",\n"
            "  \"rolled_back\": false,\n"
            "  \"log\": [\n"
            "    \"\\u003cb\\u003e \\u0026 \\u003c/b\\u003e\"\n"
            "  ]\n"
            "}\n");
  // An error is true when set, so this expects a refusal: the id would otherwise climb out of the
  // runs directory.
  EXPECT_TRUE(SaveWPRun({.ID = "../x"}));
  EXPECT_TRUE(WPCheck{.Status = "fail"}.Failed());
  EXPECT_FALSE(WPCheck{.Status = "warn"}.Failed());
}

// bob's a.example and carol's b.example are managed; a.example has a
// restore point on disk.
class WPPointOps : public ::testing::Test {
 protected:
  // Runs before each test, after the members are constructed, so root_ already redirects every
  // path written here into the temporary root.
  void SetUp() override {
    for (const char* name : {"bob", "carol"}) {
      state::Account a;
      a.Username = name;
      ASSERT_TRUE(a.Save());
    }
    // Save above is true on success, while a base::Error is true on failure, hence the opposite
    // assertions.
    ASSERT_FALSE(wp::wpRegistryUpdate([](wp::WPRegistry& reg) -> base::Error {
      reg.Sites["a.example"] = {.ID = "a.example", .Domain = "a.example", .Account = "bob"};
      reg.Sites["b.example"] = {.ID = "b.example", .Domain = "b.example", .Account = "carol"};
      return {};
    }));
    // SaveWPSnapshot creates only the file, so the directory has to exist first.
    const std::string dir = paths::At("/var/lib/kelvra/wp/snapshots/" + kPoint);
    fs::create_directories(dir);
    // CreatedAt and Bytes show up again in the listing test, as "just now" and as 2048 / 1024 =
    // 2.0 KiB.
    ASSERT_FALSE(SaveWPSnapshot({.ID = kPoint,
                                 .Site = "a.example",
                                 .Account = "bob",
                                 .CreatedAt = base::Time::Now().UTC(),
                                 .Reason = "manual",
                                 .Root = dir,
                                 .Database = "database.sql.gz",
                                 .Bytes = 2048}));
    // This actor sees the sites of both accounts, where "user:bob" is confined to bob's.
    admin_.Actor = "cli";
  }
  const std::string kPoint = "a.example-20250301T101500Z-abc123";
  testing::ScopedRoot root_;
  opreg::Ctx admin_;
};

// The failure helper renders an error as code/field: message, so each expectation pins the code,
// the field blamed and the wording together.
TEST_F(WPPointOps, RefusalsAndTexts) {
  EXPECT_EQ(failure(wpSnapshotCreate(admin_, {.Site = "a.example", .Database = "off", .Files = "off"}).error()),
            "invalid_parameter/files: a restore point with neither files nor a database would restore nothing");
  // A site of blanks counts as missing, not as an unknown site.
  EXPECT_EQ(failure(wpSnapshotCreate(admin_, {.Site = "  "}).error()), "parameter_required/site: site is required");
  EXPECT_EQ(failure(wpSnapshotCreate(admin_, {.Site = "b.example", .Account = "bob"}).error()),
            "not_found/site: b.example does not belong to account bob");
  // The account comes from the actor here, not from the request, and the refusal is the same as
  // for an admin who names bob.
  opreg::Ctx bob{.Actor = "user:bob"};
  EXPECT_EQ(failure(wpSnapshotCreate(bob, {.Site = "b.example"}).error()),
            "not_found/site: b.example does not belong to account bob");

  // Restore and remove must refuse the same malformed ids with the same words, before looking for
  // any record.
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string(".a"), std::string("a..b"),
                          std::string("a/b")}) {
    EXPECT_EQ(failure(wpSnapshotRestore(admin_, {.Snapshot = bad}).error()),
              base::Sprintf("invalid_parameter/snapshot: %q is not a restore point id", bad));
    EXPECT_EQ(failure(wpSnapshotRemove(admin_, {.Snapshot = bad}).error()),
              base::Sprintf("invalid_parameter/snapshot: %q is not a restore point id", bad));
  }
  // A well-formed id without a record gets a different answer from a malformed one: not_found in
  // place of invalid_parameter.
  EXPECT_EQ(failure(wpSnapshotRestore(admin_, {.Snapshot = "nope"}).error()),
            "not_found/snapshot: there is no restore point nope; `kelvctl wp snapshots` lists them");
  // The site asked for is lowered before it is compared and shown, so B.example comes back as
  // b.example.
  EXPECT_EQ(failure(wpSnapshotRestore(admin_, {.Snapshot = kPoint, .Site = "B.example"}).error()),
            "not_found/snapshot: there is no restore point " + kPoint + " on b.example");
  // Outside the account asked for, without a site filter: as if missing.
  EXPECT_EQ(failure(wpSnapshotRestore(admin_, {.Snapshot = kPoint, .Account = "carol"}).error()),
            "not_found/snapshot: there is no restore point " + kPoint + "; `kelvctl wp snapshots` lists them");
  // None of the refused calls above may have touched the record.
  EXPECT_TRUE(fs::exists(paths::At("/var/lib/kelvra/wp/snapshots/" + kPoint + "/snapshot.json")));

  // Removing what is not there succeeds with Removed false, so a repeated removal is harmless. The
  // blanks around the id are trimmed first.
  auto gone = wpSnapshotRemove(admin_, {.Snapshot = " missing-id "});
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->Removed);
  EXPECT_EQ(gone->Text(), "[kelvra] there is no restore point missing-id");
  auto removed = wpSnapshotRemove(admin_, {.Snapshot = kPoint});
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Text(), "[kelvra] restore point " + kPoint + " removed");
  // The whole directory has to go, not just snapshot.json.
  EXPECT_FALSE(fs::exists(paths::At("/var/lib/kelvra/wp/snapshots/" + kPoint)));

  // The four combinations of the two flags, each with its own wording in the brackets.
  EXPECT_EQ((WPRestoreResult{.Snapshot = "s", .Site = "a", .Files = true, .Database = true}.Text()),
            "[kelvra] s restored on a (files and database)");
  EXPECT_EQ((WPRestoreResult{.Snapshot = "s", .Site = "a", .Files = true}.Text()), "[kelvra] s restored on a (files)");
  EXPECT_EQ((WPRestoreResult{.Snapshot = "s", .Site = "a", .Database = true}.Text()), "[kelvra] s restored on a (database)");
  EXPECT_EQ((WPRestoreResult{.Snapshot = "s", .Site = "a"}.Text()),
            "[kelvra] s restored on a (nothing: no files, database off)");
}

// SetUp already stored a point for bob's site; adding one for carol's gives each account exactly
// one, so a leak between scopes shows in the counts.
TEST_F(WPPointOps, ListingInTheCallersScope) {
  const std::string other = "b.example-20250301T101500Z-xyz789";
  const std::string dir = paths::At("/var/lib/kelvra/wp/snapshots/" + other);
  fs::create_directories(dir);
  ASSERT_FALSE(SaveWPSnapshot({.ID = other, .Site = "b.example", .Account = "carol", .Reason = "safe-update", .Root = dir}));
  EXPECT_EQ(fs::status(dir + "/snapshot.json").permissions() & fs::perms::all, fs::perms(0640));
  auto all = wpSnapshotList(admin_, {});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
  // The filter is trimmed and lowered here, while ListWPSnapshots underneath compares sites
  // exactly.
  EXPECT_EQ(wpSnapshotList(admin_, {.Site = " A.EXAMPLE "})->size(), 1u);
  opreg::Ctx bob{.Actor = "user:bob"};
  auto own = wpSnapshotList(bob, {});
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 1u);
  EXPECT_EQ(own->front().ID, kPoint);
  // Another account's site merely filters everything out, but naming another account outright is
  // refused.
  EXPECT_TRUE(wpSnapshotList(bob, {.Site = "b.example"})->empty());
  EXPECT_EQ(failure(wpSnapshotList(bob, {.Account = "carol"}).error()),
            "not_found/account: there is no WordPress site here that belongs to carol");
  EXPECT_EQ(WPSnapshotList{}.Text(), "RESTORE POINTS\n  (none)");
  WPSnapshotList one;
  one.push_back(own->front());
  // Pins the column padding too, so a change of width has to be made here as well.
  EXPECT_EQ(one.Text(), "RESTORE POINTS\n  " + kPoint + "            a.example              manual             db 2.0 KiB   just now");
}

// A take that is refused must leave no trace, neither a record nor an empty directory.
TEST_F(WPPointOps, ComponentTakeWithoutPathsLeavesNothing) {
  wp::WPRecord rec = *wp::LoadWPRegistry()->Get("a.example");
  wp::wpSite site{.rec = &rec, .ctx = &admin_};
  auto snap = wpTakeSnapshot(admin_, site, "manual", "component", {}, false, "");
  ASSERT_FALSE(snap);
  EXPECT_EQ(failure(snap.error()), "invalid_parameter/paths: a component snapshot needs at least one path");
  EXPECT_EQ(ListWPSnapshots("a.example")->size(), 1u);
  // Directories are counted as well, because the listing skips one without a readable
  // snapshot.json and would not reveal a leftover. The one expected is from SetUp.
  size_t dirs = 0;
  for (auto& e : fs::directory_iterator(paths::At("/var/lib/kelvra/wp/snapshots"))) dirs += e.is_directory();
  EXPECT_EQ(dirs, 1u);
  // An empty table list is an error rather than a dump of everything or of nothing.
  EXPECT_EQ(failure(wpDumpTables(admin_, site, paths::At("/tmp/x.sql.gz"), {})),
            "invalid_parameter/tables: no tables to export");

  EXPECT_EQ(wpScopeOf("core", {}).excluded, wpScopeOf("full", {}).excluded);
  EXPECT_EQ(wpScopeOf("full", {}).excluded.front(), "wp-content/uploads");
  // Uploads are absent from this list, so this scope copies them, unlike full and core, and leaves
  // out just the caches, upgrade leftovers and backups.
  EXPECT_EQ(wpScopeOf("everything", {}).excluded,
            (Strings{"wp-content/cache", "wp-content/upgrade", "wp-content/upgrade-temp-backup", "wp-content/backups"}));
  // The paths passed in are dropped for none, whereas component hands them on unchanged.
  EXPECT_TRUE(wpScopeOf("none", {"x"}).paths.empty());
  EXPECT_EQ(wpScopeOf("component", {"wp-content/plugins/a"}).paths, (Strings{"wp-content/plugins/a"}));
}

TEST(WPExport, ArgumentsByEngine) {
  // The temporary root starts without /etc/kelvra/node.yaml, which the first expectation relies
  // on.
  testing::ScopedRoot root;
  const Strings base = {"db", "export", "-", "--single-transaction", "--skip-lock-tables", "--quick",
                        "--default-character-set=utf8mb4"};
  EXPECT_EQ(wpExportArgs({}), base);  // no node.yaml: no --no-tablespaces
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n.example\ndatabase:\n  engine: mysql\n");
  // Order matters in this comparison: the engine's flag comes after the fixed arguments, and the
  // caller's own come last.
  Strings mysql = base;
  mysql.push_back("--no-tablespaces");
  mysql.push_back("--tables=wp_options,wp_users");
  EXPECT_EQ(wpExportArgs({"--tables=wp_options,wp_users"}), mysql);
  // Rewriting the file changes the next answer, so the engine is read afresh and not remembered
  // from the earlier call.
  testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: n.example\ndatabase:\n  engine: mariadb\n");
  EXPECT_EQ(wpExportArgs({}), base);
}

}  // namespace
}  // namespace kelvra::wpupdate
