/*
 * Exercises server imports from the parameter refusals down to the printed result. Run creation,
 * selection and mode choice are called directly, with backups and run records kept under a scoped
 * root. The runner is driven through passOver, which pairs a listing that fetches nothing with a
 * replaced pipeline, so the tests decide how an account ends. The lock tests instead run complete
 * dry-run imports on a second thread, paused by heldImport at the moment an account's copy has
 * arrived. Log, warning and fetch callbacks may come from the import's threads, so what they share
 * with a test is guarded by a mutex or atomics.
 */
#include "imports/bulk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "foreign/fixture_testing.hpp"
#include "imports/failure_testing.hpp"
#include "imports/node_testing.hpp"
#include "imports/run_views.hpp"
#include "imports/runner.hpp"
#include "nodelock/lock.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::imports {
namespace {


// A source of this test alone: lists what it is given, probes every account
// but "broken", and fetches nothing real (the pipeline is the test's).
class listedSource : public archiveSource {
 public:
  // The mode handed to the base is "dir", matching the runs that passOver builds.
  explicit listedSource(std::vector<importSourceAccount> accounts)
      : archiveSource("dir", false), accounts_(std::move(accounts)) {}
  base::Result<std::vector<ImportCheck>> Check(const opreg::Ctx*, const importSourceAccount& a) const override {
    if (a.User == "broken") return base::Fail(base::New("ssh: connection refused\nsecond line"));
    return std::vector<ImportCheck>{{.Resource = "backup", .Name = a.User, .Status = a.User == "warny" ? "WARN" : "OK"}};
  }
  std::string Describe() const override { return "the test's listing"; }
  // Produces a label and a made-up size but no file. That is enough because the pipelines used
  // with it do not open their input.
  base::Result<importFetch> Fetch(const opreg::Ctx*, const importSourceAccount& a, const std::string&) const override {
    return importFetch{.Label = a.User, .Source = "listed:" + a.User, .Bytes = 10};
  }
  base::Result<std::vector<importSourceAccount>> List(const opreg::Ctx*) const override { return accounts_; }

 private:
  std::vector<importSourceAccount> accounts_;
};

// Writes a finished run to disk and returns it. The id is fixed, so a second call under the same
// root writes the same record again with its own platform and mode. A scoped root must be in place
// before the call.
MigrationRun savedRun(std::string platform, std::string mode) {
  // The recorded Parallel of 3 differs from the default of 2 for new runs, which lets the resume
  // test tell a kept value from a default.
  MigrationRun r{.ID = "m-1700000000-0a1b2c", .Source = "root@old.example", .Mode = std::move(mode),
                 .State = "done", .Platform = std::move(platform), .Parallel = 3, .CreatedAt = "2026-12-16T17:00:00Z"};
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns one.
  EXPECT_TRUE(r.Save());
  return r;
}

// Compares refusals as one string holding code, field and message, so a change in wording shows up
// as well as a change in kind. An error without a code of its own appears as "error: ...".
TEST(BulkImportRefusals, TheFailureTable) {
  testing::ScopedRoot root;
  // Saved without a platform, which is read as directadmin; the mismatch below depends on that.
  savedRun("", "native");
  opreg::Ctx ctx;
  // The message has to name the command that can resume the run, so the operator need not know
  // which panel an id belongs to.
  const std::string mismatch =
      "platform_mismatch/resume: run m-1700000000-0a1b2c is a directadmin migration; resume it with `kelvctl import "
      "directadmin-server --resume m-1700000000-0a1b2c`";
  // The order of the rows matters. Initialisers in braces run from first to last, and the last
  // three rows call savedRun, which writes the same id with other platforms. The rows that resume
  // the run must come before them, or "other platform" would meet a cpanel record and find no
  // mismatch.
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"cpanel presync", testing::failureCode(importCPanelServer(ctx, {.Source = "/srv/x", .Presync = true}).error()),
       "no_presync/presync: a cPanel source has no delta to pre-sync: the whole account arrives as one archive at "
       "the moment it is made. Use --mode assemble for a presync, which reads the source's files directly over rsync"},
      {"plesk presync", testing::failureCode(importPleskServer(ctx, {.Source = "/srv/x", .Presync = true}).error()),
       "no_presync/presync: a Plesk source has no delta to pre-sync: the whole account arrives as one archive at "
       "the moment it is made. Use --mode assemble for a presync, which reads the source's files directly over rsync"},
      {"plesk reseller", testing::failureCode(importPleskServer(ctx, {.Source = "/srv/x", .Reseller = " r1 "}).error()),
       "invalid_parameter/reseller: --reseller is not available for Plesk: the owner hierarchy is read from each "
       "backup, not from the listing"},
      {"no source da", testing::failureCode(loadOrCreateRun(ctx, {.Platform = "directadmin"}).error()),
       "missing/source: name the directadmin server to migrate from, or --resume a run"},
      {"no source cpanel", testing::failureCode(loadOrCreateRun(ctx, {.Platform = "cpanel"}).error()),
       "missing/source: name the cpanel server to migrate from, or --resume a run"},
      {"no source plesk", testing::failureCode(loadOrCreateRun(ctx, {.Platform = "plesk"}).error()),
       "missing/source: name the plesk server to migrate from, or --resume a run"},
      {"other source",
       testing::failureCode(loadOrCreateRun(ctx, {.Platform = "directadmin", .Source = "root@new.example",
                                    .Resume = "m-1700000000-0a1b2c"})
                  .error()),
       "source_mismatch/source: run m-1700000000-0a1b2c was started against root@old.example, not root@new.example"},
      {"other platform", testing::failureCode(loadOrCreateRun(ctx, {.Platform = "cpanel", .Resume = "m-1700000000-0a1b2c"}).error()),
       mismatch},
      {"no such run", testing::failureCode(loadOrCreateRun(ctx, {.Platform = "cpanel", .Resume = "m-1-000000"}).error()),
       "error: migration run \"m-1-000000\" does not exist"},
      {"bad run id", testing::failureCode(loadOrCreateRun(ctx, {.Platform = "cpanel", .Resume = "../m"}).error()),
       "error: \"../m\" is not a valid run id"},
      {"da mode", testing::failureCode(sourceFor(savedRun("", "pkgacct"), {}).error()),
       "invalid/mode: unknown source mode \"pkgacct\""},
      {"cpanel mode", testing::failureCode(sourceFor(savedRun("cpanel", "native"), {}).error()),
       "invalid/mode: \"native\" is not a cPanel source mode; the three are pkgacct, user and dir"},
      {"plesk mode", testing::failureCode(sourceFor(savedRun("plesk", "assemble"), {}).error()),
       "invalid/mode: \"assemble\" is not a Plesk source mode; the two are native and dir"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Resuming takes the mode from the record and Parallel from the call if one is given there.
TEST(BulkImportRuns, ResumeKeepsTheRecordAndCapsParallel) {
  testing::ScopedRoot root;
  savedRun("cpanel", "pkgacct");
  opreg::Ctx ctx;
  // Zero and negative numbers keep the recorded 3, 5 replaces it, and 40 is cut to kMaxParallel,
  // 16.
  struct Case {
    int64_t given, want;
  } cases[] = {{0, 3}, {-1, 3}, {5, 5}, {40, 16}};
  for (const Case& c : cases) {
    // Mode "dir" is passed to disagree with the recorded "pkgacct" on purpose. Source is left
    // empty, which a resume allows.
    auto got = loadOrCreateRun(ctx, {.Platform = "cpanel", .Mode = "dir", .Parallel = c.given,
                                     .Resume = "m-1700000000-0a1b2c"});
    ASSERT_TRUE(got) << got.error().Message();
    // The second half of the pair tells a resumed run from a new one.
    EXPECT_TRUE(got->second);
    EXPECT_EQ(got->first.Parallel, c.want) << c.given;
    EXPECT_EQ(got->first.Mode, "pkgacct") << "the recorded mode stays";
  }
}

// Creates runs from a real directory and checks the saved record, not just the returned one.
TEST(BulkImportRuns, ANewRunListsSelectsAndSaves) {
  testing::ScopedRoot root;
  const std::string dir = paths::At("/srv/backups");
  // The content is no archive. Creator and user are taken from the file name, so
  // user.admin.bob.tar.gz lists bob, created by admin, without being opened.
  testing::WriteFile(dir + "/user.admin.bob.tar.gz", "x");
  testing::WriteFile(dir + "/user.res1.carol.tar.gz", "x");
  testing::WriteFile(dir + "/user.admin.dave.tar.gz", "x");
  opreg::Ctx ctx;
  // For a new run 0 becomes 2, 40 is capped at 16 and 4 stays.
  struct Case {
    int64_t parallel, want;
  } cases[] = {{0, 2}, {40, 16}, {4, 4}};
  for (const Case& c : cases) {
    // No mode is given, so the path decides on "dir". The exclusion is in capitals while the file
    // says dave, to show that case does not count.
    auto got = loadOrCreateRun(ctx, {.Platform = "directadmin", .Source = dir, .Exclude = "DAVE",
                                     .Parallel = c.parallel});
    ASSERT_TRUE(got) << got.error().Message();
    const MigrationRun& run = got->first;
    EXPECT_FALSE(got->second);
    EXPECT_EQ(run.Parallel, c.want);
    EXPECT_EQ(run.Mode, "dir");
    EXPECT_EQ(run.State, "running");
    // Read back from disk, since a resume has nothing but the saved record to go by.
    auto saved = LoadMigrationRun(run.ID);
    ASSERT_TRUE(saved);
    std::vector<std::string> rows;
    for (const auto& a : saved->Accounts) rows.push_back(a.User + "/" + a.Creator + "/" + a.State + "/" + a.Reason);
    // An excluded account stays in the record as skipped with its reason, so the report can
    // account for it; the others wait as pending with no reason yet.
    EXPECT_EQ(rows, (std::vector<std::string>{"bob/admin/pending/", "carol/res1/pending/",
                                              "dave/admin/skipped/excluded with --exclude"}));
    // Clears the way for the last check of this test, which expects no run on disk at all.
    ASSERT_TRUE(RemoveMigrationRun(run.ID));
  }
  // A source that cannot list leaves nothing on disk.
  auto failed = loadOrCreateRun(ctx, {.Platform = "directadmin", .Source = paths::At("/srv/none")});
  // Listing comes before saving. If the record were written first, a mistyped directory would
  // leave an empty run behind.
  EXPECT_FALSE(failed);
  auto runs = ListMigrationRuns();
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
}

TEST(BulkImportModes, ResolveMode) {
  // A source counts as a path for "/srv/b" and "./exports" alike. For cPanel the login decides:
  // root or no login can use pkgacct, while bob@old has an account's rights alone and gets "user".
  // The last row shows that an explicit mode wins over that guess.
  struct Case {
    std::string platform, source, mode, want;
  } cases[] = {
      {"directadmin", "root@old", "", "native"},   {"directadmin", "root@old", "auto", "native"},
      {"directadmin", "root@old", "assemble", "assemble"}, {"directadmin", "/srv/b", "auto", "dir"},
      {"plesk", "./exports", "auto", "dir"},        {"plesk", "root@old", "auto", "native"},
      {"cpanel", "old.example", "auto", "pkgacct"}, {"cpanel", "root@old", "auto", "pkgacct"},
      {"cpanel", "bob@old", "auto", "user"},        {"cpanel", "/srv/cp", "auto", "dir"},
      {"cpanel", "bob@old", "pkgacct", "pkgacct"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolveMode({.Platform = c.platform, .Source = c.source, .Mode = c.mode}), c.want)
        << c.platform << " " << c.source << " " << c.mode;
}

// A listing with the panel's own admin first, then ten users. Tests of the selection rely on this
// order, as both result lists keep it.
std::vector<importSourceAccount> tenAndAnAdmin() {
  std::vector<importSourceAccount> out{{.User = "admin", .Creator = "root", .UserType = "admin"}};
  // Even users belong to "Res1" and odd ones to "res1", so a filter that ignored case would return
  // ten accounts where five are expected.
  for (int i = 0; i < 10; ++i)
    out.push_back({.User = "User" + std::to_string(i), .Creator = i % 2 ? "res1" : "Res1", .UserType = "user"});
  return out;
}

// Flattens a selection into lines so that a failed comparison prints readably: selected names
// first, then skipped accounts with their reason and, in brackets, the message key and its first
// argument if there is one.
std::vector<std::string> selection(const accountSelection& s) {
  std::vector<std::string> out;
  for (const auto& a : s.selected) out.push_back(a.User);
  for (const auto& k : s.skipped)
    out.push_back(k.account.User + ": " + k.why + " [" + k.msg.Key + (k.msg.Args.empty() ? "" : " " + k.msg.Args.begin()->second) + "]");
  return out;
}

TEST(BulkImportSelection, IncludeExcludeResellerAdminAndLimit) {
  // The line expected for the admin account. It comes ahead of the other skipped ones because
  // admin is first in the listing.
  const std::string admin =
      "admin: the source panel's own admin account; Kelvra's admin is not a hosting account [import.reason.sourceAdmin]";
  // In the first case neither admin nor User1 uses up the limit of 3, so User3 is still taken and
  // User4 is the first beyond it. In the second, blanks and empty list items are dropped and
  // User5, both named and excluded, ends as skipped, while accounts not named do not appear. In
  // the reseller cases admin is missing altogether, since its creator is root.
  struct Case {
    std::string name;
    fleetParams p;
    std::vector<std::string> want;
  } cases[] = {
      {"limit over ten",
       {.Exclude = "user1", .Limit = 3},
       {"User0", "User2", "User3", admin, "User1: excluded with --exclude [import.reason.excluded]",
        "User4: beyond --limit 3 [import.reason.beyondLimit 3]", "User5: beyond --limit 3 [import.reason.beyondLimit 3]",
        "User6: beyond --limit 3 [import.reason.beyondLimit 3]", "User7: beyond --limit 3 [import.reason.beyondLimit 3]",
        "User8: beyond --limit 3 [import.reason.beyondLimit 3]", "User9: beyond --limit 3 [import.reason.beyondLimit 3]"}},
      {"accounts any case", {.Accounts = " user2 ,USER5,,", .Exclude = "User5"},
       {"User2", "User5: excluded with --exclude [import.reason.excluded]"}},
      {"reseller exact", {.Reseller = "res1"}, {"User1", "User3", "User5", "User7", "User9"}},
      {"blank lists", {.Accounts = "  ", .Exclude = " ", .Reseller = "Res1", .Limit = 2},
       {"User0", "User2", "User4: beyond --limit 2 [import.reason.beyondLimit 2]",
        "User6: beyond --limit 2 [import.reason.beyondLimit 2]", "User8: beyond --limit 2 [import.reason.beyondLimit 2]"}},
  };
  for (const Case& c : cases) EXPECT_EQ(selection(selectAccounts(tenAndAnAdmin(), c.p)), c.want) << c.name;
  // Blank text must give no set and not an empty one. An empty set of accounts would select
  // nobody, whereas no set means no filter.
  EXPECT_FALSE(commaSet(" \t"));
  EXPECT_EQ(*commaSet("A, b ,,c"), (std::set<std::string>{"a", "b", "c"}));
}

// Guards what a run remembers for its resume.
TEST(BulkImportOptions, OnlyWhatWasGiven) {
  // Platform and source have fields of their own in the run record, so they do not count as
  // options.
  EXPECT_TRUE(optionsOf({.Platform = "directadmin", .Source = "root@old"}).empty());
  // Gives the options with values different from their defaults, since a default would be left out
  // of the map.
  const fleetParams p{.Accounts = "Bob, carol", .Exclude = "dave", .Reseller = "res1", .SSHPort = 2222,
                      .WorkDir = "/home/admin/w",
                      .Common = {.Owner = "res2", .PHPDefault = "82", .PHPFallback = true, .KeepIP = true,
                                 .NoMail = true, .NoDB = true, .NoDNS = true}};
  // The account list comes back exactly as typed, capitals and space included; splitting it is
  // left to commaSet. Numbers and flags become text.
  EXPECT_EQ(optionsOf(p), (std::map<std::string, std::string>{
                              {"accounts", "Bob, carol"}, {"exclude", "dave"}, {"keep_ip", "true"},
                              {"no_db", "true"}, {"no_dns", "true"}, {"no_mail", "true"}, {"owner", "res2"},
                              {"php_default", "82"}, {"php_fallback", "true"}, {"port", "2222"},
                              {"reseller", "res1"}, {"work_dir", "/home/admin/w"}}));
}

// Checks how an import's result is boiled down to one line, its messages and a status.
TEST(BulkRunReasons, FiveWarningsKeepThreeAndSayMore) {
  ImportResult r{.OK = true};
  r.Warnings = {"w1", "w2", "w3", "w4", "w5"};
  // Messages are looked up by the warning's own text. Only w2 has one, so w1 and w3 have to be
  // wrapped in the general import.reason.quoted.
  r.warningMsgs["w2"] = opreg::New("import.mapping.thing", "w2");
  auto [line, msgs] = reasonsOf(&r);
  EXPECT_EQ(line, "w1; w2; w3 (and 2 more — see the report)");
  // Three warnings kept and one message for the rest: five minus three gives the count of 2.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[0].Key, "import.reason.quoted");
  EXPECT_EQ(msgs[0].Args.at("text"), "w1");
  EXPECT_EQ(msgs[1].Key, "import.mapping.thing");
  EXPECT_EQ(msgs[3].Key, "import.reason.more");
  EXPECT_EQ(msgs[3].Args.at("count"), "2");
  // OK was set, but warnings lower the status to WARN.
  EXPECT_EQ(statusOf(&r), "WARN");

  // OK is left false here. Skipped items come before failed checks in the line, and a check is
  // written as resource, name and detail.
  ImportResult skipped{.Checks = {{.Resource = "site", .Name = "a.example", .Status = "FAIL", .Detail = "HTTP 500"}},
                       .Skipped = {"b.example: no PHP"}};
  // Reuses the two names bound above; std::tie assigns to them instead of declaring new ones.
  std::tie(line, msgs) = reasonsOf(&skipped);
  EXPECT_EQ(line, "b.example: no PHP; site a.example: HTTP 500");
  EXPECT_EQ(msgs.size(), 2u);
  EXPECT_EQ(statusOf(&skipped), "FAIL");
  // No result at all is a valid input and gives an empty reason with status OK.
  EXPECT_EQ(reasonsOf(nullptr).first, "");
  EXPECT_EQ(statusOf(nullptr), "OK");
  // A check that warns is enough for WARN even with OK set and no warnings listed.
  ImportResult warnCheck{.Checks = {{.Resource = "dns", .Name = "a.example", .Status = "WARN"}}, .OK = true};
  EXPECT_EQ(statusOf(&warnCheck), "WARN");
}

// An account's name becomes part of paths for its staging and its report, so it must be a single
// plain path element.
TEST(BulkRunAccountNames, OnlyOnePlainPathElement) {
  // Covers the empty name, the two dot names, both kinds of slash and two control characters, line
  // feed and 0x7f. Each would change the path or garble a log line.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "../x", "a/b", "a\\b", "a\nb", "a\x7f"})
    EXPECT_EQ(testing::failureCode(usableAccountName(bad)),
              "error: " + base::Sprintf("%q is not usable as an account name on this node", bad))
        << bad;
  // Leading dots are fine as long as the whole name is not "." or "..", and bytes outside ASCII
  // are accepted.
  for (const char* good : {"bob", "bob.example", "..x", "Ünïcode"}) EXPECT_FALSE(usableAccountName(good)) << good;
}

// A pass over the test's listing with the pipeline replaced: what each
// account ends as, and the owner each import was given.
struct passed {
  // The run record after the pass, with the states, reasons and attempts the runner has written
  // into it.
  MigrationRun run;
  ImportRunResult out;
  // Filled by the default pipeline alone; a test that passes its own pipeline finds this map
  // empty.
  std::map<std::string, std::string> owners;
  std::vector<std::string> logs, warns;
};

// Runs one pass of the runner over the given accounts and collects what came of it. Needs a scoped
// root, since the node record, the run record and the reports are written to disk. options stands
// for what an earlier call stored in the run, p for the present call.
passed passOver(std::vector<MigrationAccount> accounts, fleetParams p, importPipeline pipeline = nullptr,
                std::map<std::string, std::string> options = {}) {
  passed got;
  got.run = {.ID = "m-1700000000-00aa11", .Source = "/srv/b", .Mode = "dir", .State = "running",
             .Options = std::move(options), .Parallel = 0, .CreatedAt = "2026-12-16T17:00:00Z",
             .Accounts = std::move(accounts)};
  // Accounts may be imported at the same time, so the callbacks and the default pipeline share
  // this lock for what they append.
  std::mutex mu;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) {
    std::lock_guard lock(mu);
    got.logs.push_back(l);
  };
  ctx.Warn = [&](const std::string& l) {
    std::lock_guard lock(mu);
    got.warns.push_back(l);
  };
  // Each account's import loads the node record.
  EXPECT_TRUE(state::NodeState{}.Save());
  // The listing may be empty: the runner works from the accounts in the run record and asks the
  // source for their copies.
  listedSource src({});
  if (!pipeline)
    pipeline = [&](opreg::Ctx&, state::NodeState&, std::string_view, std::string_view user, const importInput&,
                   const commonImportParams& c) -> base::Result<ImportResult> {
      std::lock_guard lock(mu);
      got.owners[std::string(user)] = c.Owner;
      return ImportResult{.Account = std::string(user), .Counts = {{"domains", 1}}, .OK = true};
    };
  runner r(ctx, src, got.run, p, pipeline);
  // Expects no error from the pass even where accounts fail. Their failures belong in the rows; an
  // error here would mean that the run itself could not go on.
  EXPECT_FALSE(r.pass(false, got.out));
  return got;
}

// Checks where an imported account's owner comes from: the call, then the run's options, then a
// creator that is a reseller on this node, then admin.
TEST(BulkRunner, OwnerLadderAndItsNote) {
  testing::ScopedRoot root;
  // Makes res1 exist on this node as a reseller. No other account is created, so res9 is unknown
  // here.
  testing::WriteFile(paths::At("/etc/kelvra/accounts/res1.yaml"), "username: res1\ntype: reseller\n");
  // One account per rung: a known reseller, no creator, the creator admin, an unknown reseller,
  // and a creator whose name would lead to res1's file if it were joined to a path unchecked.
  const std::vector<MigrationAccount> accounts{{.User = "a1", .Creator = "res1", .State = "pending"},
                                               {.User = "a2", .State = "pending"},
                                               {.User = "a3", .Creator = "admin", .State = "pending"},
                                               {.User = "a4", .Creator = "res9", .State = "pending"},
                                               {.User = "a5", .Creator = "../res1", .State = "pending"}};
  passed got = passOver(accounts, {});
  EXPECT_EQ(got.owners, (std::map<std::string, std::string>{
                            {"a1", "res1"}, {"a2", "admin"}, {"a3", "admin"}, {"a4", "admin"}, {"a5", "admin"}}));
  std::sort(got.out.Notes.begin(), got.out.Notes.end());  // the accounts' order is not fixed
  // Notes appear for a4 and a5, whose creator could not be kept. a2 and a3 lose nothing by going
  // to admin and get none.
  EXPECT_EQ(got.out.Notes,
            (std::vector<std::string>{
                "a4 was created by the reseller res9 on the source, which does not exist here; it is owned by admin. "
                "Create the reseller first and re-run to keep the hierarchy",
                "a5 was created by the reseller ../res1 on the source, which does not exist here; it is owned by "
                "admin. Create the reseller first and re-run to keep the hierarchy"}));
  // The call's owner, then the run's, win over the creators.
  EXPECT_EQ(passOver(accounts, {}, nullptr, {{"owner", "res2"}}).owners.at("a1"), "res2");
  // The recorded option is res2, yet res3 from the call is used. Neither exists on this node, so
  // at this stage an explicit owner is passed on as given and not swapped for admin.
  EXPECT_EQ(passOver(accounts, {.Common = {.Owner = "res3"}}, nullptr, {{"owner", "res2"}}).owners.at("a4"), "res3");
}

// Puts the ways an account can end side by side in one pass, to show that a bad one does not stop
// the others.
TEST(BulkRunner, HostileNamesAndInternalFaultsFailOnlyTheirAccount) {
  testing::ScopedRoot root;
  const auto pipeline = [](opreg::Ctx&, state::NodeState&, std::string_view, std::string_view user,
                           const importInput& in, const commonImportParams&) -> base::Result<ImportResult> {
    // An exception must be caught by the runner for its account; one that escaped from a worker
    // thread would end the whole process.
    if (user == "boom") throw std::runtime_error("bad index 7");
    // The second line is there to show that the reason keeps just the first.
    if (user == "nope") return base::Fail(base::New("the backup is damaged\nmore"));
    // The copy must be staged in the directory the run reserves for this account.
    EXPECT_EQ(in.Stage, MigrationPayloadDir("m-1700000000-00aa11", user));
    // "red" comes back without an error but not OK, which is an import that finished badly and not
    // one that failed to run.
    return ImportResult{.Account = std::string(user), .OK = user != "red"};
  };
  // "fine" has failed once before and must be tried again; "old" is done and "left" is skipped, so
  // neither may reach the pipeline.
  passed got = passOver({{.User = "../x", .State = "pending"},
                         {.User = "boom", .State = "pending"},
                         {.User = "fine", .State = "failed", .Attempts = 1},
                         {.User = "nope", .State = "pending"},
                         {.User = "red", .State = "pending"},
                         {.User = "old", .State = "done", .Status = "OK"},
                         {.User = "left", .State = "skipped", .Reason = "excluded with --exclude"}},
                        {}, pipeline);
  std::vector<std::string> rows;
  for (const auto& a : got.run.Accounts)
    rows.push_back(a.User + "|" + a.State + "|" + a.Status + "|" + a.Reason + "|" + std::to_string(a.Attempts));
  // The last column counts attempts: "fine" goes from 1 to 2, while "old" and "left" stay at 0
  // because they were passed over. "red" is done with FAIL. Rows keep the order of the record
  // whatever order the accounts finished in.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "../x|failed|FAIL|\"../x\" is not usable as an account name on this node|1",
                      "boom|failed|FAIL|internal error: bad index 7|1",
                      "fine|done|OK||2",
                      "nope|failed|FAIL|the backup is damaged|1",
                      "red|done|FAIL||1",
                      "old|done|OK||0",
                      "left|skipped||excluded with --exclude|0"}));
  EXPECT_EQ(got.run.Accounts[1].ReasonMsgs.at(0).Key, "import.reason.internalError");
  // The argument carries the bare exception text; the words "internal error" belong to the message
  // key.
  EXPECT_EQ(got.run.Accounts[1].ReasonMsgs.at(0).Args.at("error"), "bad index 7");
  EXPECT_EQ(got.run.Accounts[0].ReasonMsgs.at(0).Key, "import.reason.quoted");
  // Joining ../x to a directory directly below the run's own would end up at this path, so its
  // absence shows that the name was refused before any directory was made.
  EXPECT_FALSE(std::filesystem::exists(MigrationRunDir(got.run.ID) + "/x")) << "no path made of ../x";
  EXPECT_FALSE(std::filesystem::exists(MigrationPayloadDir(got.run.ID, "fine"))) << "staging removed after import";
  EXPECT_TRUE(std::filesystem::exists(MigrationPayloadDir(got.run.ID, "nope"))) << "a failed import keeps its staging";
  EXPECT_TRUE(std::filesystem::exists(MigrationReportDir(got.run.ID) + "/fine.json"));
  EXPECT_EQ(got.run.State, "failed");
  EXPECT_EQ(got.out.State, "failed");
  EXPECT_FALSE(got.out.OK);
  // The four failures are ../x, boom, nope and red; fine and old count as ok and left as skipped,
  // which adds up to 7. Accounts finished in an earlier pass are part of the tally.
  EXPECT_EQ(got.out.Counts, (std::map<std::string, int64_t>{{"accounts", 7}, {"fail", 4}, {"ok", 2}, {"skipped", 1}}));
  std::sort(got.warns.begin(), got.warns.end());  // the accounts' order is not fixed
  EXPECT_EQ(got.warns, (std::vector<std::string>{"warning: ../x failed: \"../x\" is not usable as an account name on this node",
                                                 "warning: nope failed: the backup is damaged"}));
  // Loads the record again to see that the new state of "fine" was saved, as a resume would
  // otherwise import it twice.
  auto saved = LoadMigrationRun(got.run.ID);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Accounts[2].State, "done");
}

// A server import held once an account's copy is on this node (the fetched
// hook), while its test looks at the node around it.
class heldImport {
 public:
  // Sets up logging and the hook before starting the thread, so the import cannot pass the point
  // of interest unseen. The hook is shared by the whole process, so one heldImport may exist at a
  // time.
  explicit heldImport(std::function<base::Result<ImportRunResult>(opreg::Ctx&)> call) {
    ctx_.Log = [this](const std::string& l) {
      std::lock_guard lock(mu_);
      logs_.push_back(l);
    };
    accountFetchedHook() = [this](const std::string&) {
      // The hook runs once per account, and setting a promise a second time throws; the exchange
      // lets the first account through alone.
      if (!fetchedOnce_.exchange(true)) fetched_.set_value();
      // Bounded, so that a test which stops early or forgets to release does not hang for good.
      // Any test that relies on the pause has to do its checks within these 20 seconds.
      go_.wait_for(std::chrono::seconds(20));
    };
    thread_ = std::thread([this, call = std::move(call)] {
      got_ = call(ctx_);
      // Set after got_ is written, so ended() does not report an end before the result is there.
      ended_ = true;
    });
  }
  // A failed ASSERT leaves the test early. Joining here keeps the thread from outliving the test's
  // locals, which the call captures by reference, and destroying a thread that is still joinable
  // would end the process.
  ~heldImport() { end(); }

  // May be called once per object, because a promise hands out its future a single time. False
  // after ten seconds usually means the import ended before it had a copy; end() then tells why.
  bool fetched() { return fetched_.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready; }
  bool ended() const { return ended_; }
  void release() {
    // Both the test and end() call release, and the promise can be set once, hence the exchange.
    if (!released_.exchange(true)) goSet_.set_value();
  }
  // Lets the import go on and waits for its end.
  base::Result<ImportRunResult>& end() {
    release();
    // After the join the result can be read without a lock. The check makes a second end(), such
    // as the one from the destructor, harmless.
    if (thread_.joinable()) thread_.join();
    // Cleared after the join, when no import thread can still be calling it. The hook refers to
    // this object and must not outlast it.
    accountFetchedHook() = nullptr;
    // A reference to a member, valid as long as this object lives.
    return got_;
  }
  // Whether a line with this start was logged within five seconds.
  bool logged(std::string_view start) {
    // Fifty rounds with a pause of 100 ms make the five seconds.
    for (int i = 0; i < 50; ++i) {
      {
        // Held for the search alone and given up before the sleep; otherwise the import could not
        // add the very line being waited for.
        std::lock_guard lock(mu_);
        for (const std::string& l : logs_)
          if (l.starts_with(start)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  opreg::Ctx ctx_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::promise<void> fetched_, goSet_;
  // Must be declared after goSet_, since members are initialised in order of declaration. It is
  // shared because several accounts may wait on it.
  std::shared_future<void> go_ = goSet_.get_future().share();
  std::atomic<bool> fetchedOnce_{false}, released_{false}, ended_{false};
  // Stands in until the call returns, and makes it plain if a test reads the result of an import
  // that did not run.
  base::Result<ImportRunResult> got_ = base::Fail(base::New("the import never ran"));
  // Declared last, so it is destroyed before the members its function uses.
  std::thread thread_;
};

// Reduces a result to text so that successes and refusals fit into one table of strings.
std::string said(const auto& result) { return result ? std::string("ran") : testing::failureCode(result.error()); }

// One account of each panel planned from a directory: while its copy is
// held, an administrator takes the node write lock at once; the account's
// planning then waits for her and runs once she lets the node go.
TEST(BulkImportLocks, AnAccountsCopyLeavesTheNodeWriteLockFree) {
  using namespace foreign::testing;
  // The smallest export that names a domain and its system user. The account in the run is known
  // by the domain, a.example, not by ayla.
  const std::string manifest =
      "<migration-dump><domain name=\"a.example\"><phosting><preferences><sysuser name=\"ayla\"/></preferences>"
      "</phosting></domain></migration-dump>";
  struct Case {
    std::string platform, file;
    std::vector<Member> members;
    std::string account;
    // Wraps the panel's own entry point, as the three take different parameter types. DryRun is
    // set, so the pipeline plans the account without creating it.
    std::function<base::Result<ImportRunResult>(opreg::Ctx&, const std::string&)> call;
  } cases[] = {
      {"directadmin", "user.admin.ann.tar", daLayout("ann", "ann.example"), "ann",
       [](opreg::Ctx& c, const std::string& d) {
         return importDirectAdminServer(c, {.Source = d, .Mode = "dir", .DryRun = true});
       }},
      {"cpanel", "cpmove-cal.tar", cpLayout("cal", "cal.example"), "cal",
       [](opreg::Ctx& c, const std::string& d) {
         return importCPanelServer(c, {.Source = d, .Mode = "dir", .DryRun = true});
       }},
      {"plesk", "backup_a.example_2601010000.tar", pleskLayout(manifest, {}), "a.example",
       [](opreg::Ctx& c, const std::string& d) {
         return importPleskServer(c, {.Source = d, .Mode = "dir", .DryRun = true});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.platform);
    // A fresh root per panel, so the run records and the node of one case cannot affect the next.
    testing::ScopedRoot root;
    opreg::registerValidators();
    testing::installPHP();
    testing::savedNode();
    const std::string dir = root.path() + "/backups";
    testing::WriteFile(dir + "/" + c.file, tarOf(c.members));
    heldImport held([&](opreg::Ctx& ctx) { return c.call(ctx, dir); });
    // The message is evaluated on failure alone, so end() does not cut the pause short when things
    // go well.
    ASSERT_TRUE(held.fetched()) << said(held.end());
    bool waited = false;
    // The callback fires when the lock is not free at once. The wait is limited to a second, so a
    // fetch that held the lock would fail the test quickly.
    auto admin = nodelock::AcquireWait(paths::Tasks(), base::Duration::Seconds(1), [&] { waited = true; });
    ASSERT_TRUE(admin) << admin.error().Message();
    EXPECT_FALSE(waited) << "the fetch held the node write lock";
    (*admin)->Describe({.Op = "node.service.act", .Actor = "cli"});
    // Let go only now that the administrator has the lock. Released earlier, the planning could
    // take it first and there would be nothing to wait for.
    held.release();
    EXPECT_TRUE(held.logged("waiting for the node: node.service.act")) << "the planning waits for the administrator";
    // With the lock still held by the administrator the import cannot have finished, which shows
    // that the wait is real and not just a log line.
    EXPECT_FALSE(held.ended());
    (*admin)->Release();
    auto& got = held.end();
    ASSERT_TRUE(got) << got.error().Message();
    // A dry run ends as "planned" although its account is "done": the account's planning is
    // complete, but nothing was migrated.
    EXPECT_EQ(got->State, "planned");
    EXPECT_TRUE(got->OK);
    ASSERT_TRUE(got->Accounts);
    ASSERT_EQ(got->Accounts->size(), 1u);
    EXPECT_EQ(got->Accounts->at(0).User, c.account);
    EXPECT_EQ(got->Accounts->at(0).State, "done");
    // Planning must not have created the account on this node.
    EXPECT_FALSE(std::filesystem::exists(paths::At("/etc/kelvra/accounts/" + c.account + ".yaml")));
  }
}

// The node held by an administrator from before the run: each account's
// planning waits for her, and the next account is read and mapped
// meanwhile, the turn of the one waiting given up.
TEST(BulkImportLocks, WhileOneAccountWaitsForTheNodeTheNextIsRead) {
  testing::ScopedRoot root;
  opreg::registerValidators();
  testing::installPHP();
  testing::savedNode();
  const std::string dir = root.path() + "/backups";
  for (const char* user : {"ann", "bob"})
    testing::WriteFile(dir + "/user.admin." + user + ".tar",
                       foreign::testing::tarOf(foreign::testing::daLayout(user, std::string(user) + ".example")));
  // Taken before the import starts, so the first account is sure to find the node busy.
  auto admin = nodelock::AcquireWait(paths::Tasks(), base::Duration::Seconds(1));
  ASSERT_TRUE(admin) << admin.error().Message();
  (*admin)->Describe({.Op = "node.service.act", .Actor = "cli"});
  // Two accounts in flight are needed; with one, the second would not start while the first waits.
  heldImport held([&](opreg::Ctx& ctx) {
    return importDirectAdminServer(ctx, {.Source = dir, .Mode = "dir", .Parallel = 2, .DryRun = true});
  });
  // The pause at the fetch is not wanted here, as the administrator's lock does the holding, so it
  // is lifted right away.
  held.release();
  EXPECT_TRUE(held.logged("reading user.admin.ann.tar"));
  EXPECT_TRUE(held.logged("reading user.admin.bob.tar")) << "the second account waits behind the first";
  // Both archives have been read, yet neither account can complete its planning until the node is
  // free.
  EXPECT_FALSE(held.ended());
  (*admin)->Release();
  auto& got = held.end();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->OK);
  EXPECT_EQ(got->Counts, (std::map<std::string, int64_t>{{"accounts", 2}, {"ok", 2}}));
}

// While one server import runs, none other starts, nor a check, nor its
// own resume, and no run is removed; once it has ended, its run goes.
TEST(BulkImportLocks, OneServerImportAtATime) {
  // The import below is paused with the runner lock held, and the other calls are made from the
  // test's own thread meanwhile.
  testing::ScopedRoot root;
  opreg::registerValidators();
  testing::installPHP();
  testing::savedNode();
  const std::string dir = root.path() + "/backups";
  testing::WriteFile(dir + "/user.admin.ann.tar",
                     foreign::testing::tarOf(foreign::testing::daLayout("ann", "ann.example")));
  heldImport held([&](opreg::Ctx& ctx) {
    return importDirectAdminServer(ctx, {.Source = dir, .Mode = "dir", .DryRun = true});
  });
  ASSERT_TRUE(held.fetched()) << said(held.end());
  auto runs = ListMigrationRuns();
  // The record exists while the run is still going, which is what makes its id available to the
  // resume and the removal below.
  ASSERT_TRUE(runs && runs->size() == 1u);
  const std::string id = runs->front().ID;
  // The slash with nothing after it means that the conflict is not tied to a parameter.
  const std::string busy =
      "conflict/: another server import is running on this node; this one did not start. Try again when it has "
      "finished";
  opreg::Ctx ctx;
  // The calls are made as the table is built, so they must come before held.end(). The check is
  // refused although it would change nothing, and the removal has a text of its own that says what
  // to do.
  struct Case {
    std::string name, got, want;
  } cases[] = {
      {"another server's", said(importCPanelServer(ctx, {.Source = dir, .Mode = "dir", .DryRun = true})), busy},
      {"a check", said(importPleskServer(ctx, {.Source = dir, .Mode = "dir", .Check = true})), busy},
      {"its resume", said(importDirectAdminServer(ctx, {.Resume = id})), busy},
      {"its removal", said(importRunRemove(&ctx, {.Run = id})),
       "conflict/: a server import is running on this node; remove the run once it has finished"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  auto& got = held.end();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->RunID, id);
  auto again = ListMigrationRuns();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 1u) << "the refused calls made no run";
  // The same call that was refused above, now that the run has ended and the lock is free.
  auto removed = importRunRemove(&ctx, {.Run = id});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(removed->Removed);
}

// A failed run made to stretch the layout: a name too long for its column, a count of a kind that
// the detail does not show, a duration over a minute, and both notes and warnings.
ImportRunResult viewed() {
  return {.RunID = "m-1700000000-0a1b2c", .Platform = "cpanel", .Source = "root@old.example", .Mode = "pkgacct",
          .State = "failed", .Seconds = 75,
          .Accounts = std::vector<ImportRunAccount>{
              {.User = "averyveryverylongname", .Domain = "a.example", .State = "done", .Status = "OK",
               .Counts = {{"domains", 2}, {"mailboxes", 1}, {"other", 9}}},
              {.User = "bob", .Domain = "bob.example", .State = "failed", .Status = "FAIL",
               .Reason = "the backup is damaged"}},
          .Counts = {{"accounts", 2}, {"fail", 1}, {"ok", 1}},
          .Notes = {"n1"},
          .Warnings = {"w1", "w2"}};
}

TEST(BulkRunViews, RunText) {
  const ImportRunResult r = viewed();
  // The 21 letters of the long name are cut to 17 and an ellipsis, filling a column of 18. Padding
  // goes by characters and not bytes, or the ellipsis would shift the rest of the line. The 75
  // seconds become 1m15s, and "other" 9 is left out of the detail.
  EXPECT_EQ(r.Text(),
            "[kelvra] migrated 2 account(s) from root@old.example\n"
            "  run m-1700000000-0a1b2c, cpanel, mode pkgacct, 1m15s\n"
            "\n"
            "  ACCOUNT            DOMAIN                       STATE            DETAIL\n"
            "  averyveryverylong… a.example                    done       OK    2 domains, 1 mailboxes\n"
            "  bob                bob.example                  failed     FAIL  the backup is damaged\n"
            "\n"
            "  accounts 2, fail 1, ok 1\n"
            "\n"
            "  note: n1\n"
            "\n"
            "  WARNING: w1\n"
            "  WARNING: w2\n"
            "\n"
            "  1 account(s) need attention — see the FAIL and WARN lines above.\n"
            "  Fix what they name and run: kelvctl import cpanel-server --resume m-1700000000-0a1b2c\n");
  EXPECT_EQ(r.ExitCode(), 1);

  // A check that has no platform and no duration: the platform is shown as directadmin and the
  // time is dropped from the line. Its probe rows are indented below the account, and the closing
  // says that nothing was changed.
  ImportRunResult check{.RunID = "m-1-000001", .Source = "/srv/b", .Mode = "dir", .State = "planned", .Check = true,
                        .Accounts = std::vector<ImportRunAccount>{
                            {.User = "bob", .State = "pending", .Status = "WARN",
                             .Checks = {{.Resource = "backup", .Name = "bob.tar", .Status = "WARN", .Detail = "old"}}}},
                        .OK = true};
  EXPECT_EQ(check.Text(),
            "[kelvra] probed 1 account(s) from /srv/b\n"
            "  run m-1-000001, directadmin, mode dir\n"
            "\n"
            "  ACCOUNT            DOMAIN                       STATE            DETAIL\n"
            "  bob                                             pending    WARN  \n"
            "      backup     bob.tar                                        WARN old\n"
            "\n"
            "  nothing was changed\n");
  // A warning on a probed account leaves the exit status at 0, because OK is set.
  EXPECT_EQ(check.ExitCode(), 0);
}

TEST(BulkRunViews, Closings) {
  // The closing depends on OK first. Without it the number needing attention is fail plus warn, so
  // 1 and 2 give 3, while two pending accounts give 0 and still lead to the resume command. With
  // OK the warnings choose between one, several and none. A blank platform resumes as directadmin.
  struct Case {
    std::string platform;
    bool ok;
    std::map<std::string, int64_t> counts;
    std::string want;
  } cases[] = {
      {"", true, {{"accounts", 1}, {"ok", 1}}, "\n  every account is green\n"},
      {"", true, {{"warn", 1}},
       "\n  no account failed; 1 needs an operator to decide something — see the WARN lines above.\n"},
      {"", true, {{"warn", 2}},
       "\n  no account failed; 2 need an operator to decide something — see the WARN lines above.\n"},
      {"plesk", false, {{"pending", 2}},
       "\n  0 account(s) need attention — see the FAIL and WARN lines above.\n"
       "  Fix what they name and run: kelvctl import plesk-server --resume m-1\n"},
      {" ", false, {{"fail", 1}, {"warn", 2}},
       "\n  3 account(s) need attention — see the FAIL and WARN lines above.\n"
       "  Fix what they name and run: kelvctl import directadmin-server --resume m-1\n"},
  };
  for (const Case& c : cases) {
    const ImportRunResult r{.RunID = "m-1", .Platform = c.platform, .Counts = c.counts, .OK = c.ok};
    const std::string text = r.Text();
    // Compares the end of the text alone, as the header and the table are covered above.
    EXPECT_TRUE(text.ends_with(c.want)) << text;
  }
  // The opening verb follows the kind of run. Accounts is unset in both results, which must print
  // as 0 and not fail.
  EXPECT_TRUE((ImportRunResult{.DryRun = true}).Text().starts_with("[kelvra] would migrate 0 account(s) from"));
  EXPECT_TRUE((ImportRunResult{.Presync = true}).Text().starts_with("[kelvra] pre-synced 0 account(s) from"));
}

// The list of runs and the two line builders that the views share.
TEST(BulkRunViews, RunListAndLines) {
  EXPECT_EQ(ImportRunsResult{}.Text(), "no migration runs on this node\n");
  // The total is stored under "accounts" but printed as "total".
  const std::map<std::string, int64_t> tally{{"accounts", 3}, {"ok", 2}, {"skipped", 1}};
  EXPECT_EQ(tallyLine(tally), "3 total, 2 ok, 1 skipped");
  // A tally without any key still says "0 total", whereas a line of counts with nothing in it
  // stays empty.
  EXPECT_EQ(tallyLine({}), "0 total");
  EXPECT_EQ(countsLine({}), "");
  const ImportRunsResult runs{.Runs = std::vector<ImportRunSummary>{
                                  {.RunID = "m-1700000000-0a1b2c", .Source = "/srv/a-very-long-directory-name/x",
                                   .Mode = "dir", .State = "done", .Counts = tally}}};
  // The source is cut to 25 characters and an ellipsis to fit a column of 26, so the columns after
  // it stay in line.
  EXPECT_EQ(runs.Text(),
            "RUN                    SOURCE                     MODE      STATE     ACCOUNTS\n"
            "m-1700000000-0a1b2c    /srv/a-very-long-director… dir       done      3 total, 2 ok, 1 skipped\n");
}

}  // namespace
}  // namespace kelvra::imports
