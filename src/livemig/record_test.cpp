// The live migration record: its file byte for byte, ids refused before any
// file is touched, step numbering and repair, the phase, and saves from two
// processes at once.
#include "livemig/record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>

#include "base/json.hpp"
#include "livemig/record_testing.hpp"
#include "state/errors.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {
namespace {

namespace fs = std::filesystem;

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 literal.
base::Time at(const char* text) { return *base::ParseRFC3339(text); }

// Builds a record in memory only. UpdatedAt stays empty and no directory exists until Save runs,
// which several tests rely on.
LiveMigration fresh(std::string id = "lm-1772366400-0a1b2c") {
  return LiveMigration{.ID = std::move(id), .Account = "web1", .CreatedAt = "2026-03-01T12:00:00Z"};
}

// Load, Save, Remove and the lock each have to check the id before they build a path from it. An
// id such as "lm-1/../../x" would otherwise lead out of the migrations directory.
TEST(LiveMigrationRecord, BadIdsAreRefusedBeforeAnyFileIsTouched) {
  kelvra::testing::ScopedRoot root;
  struct Case {
    std::string id, message;
  } cases[] = {
      {"", "run id must not be empty"},
      {"..", R"(".." is not a valid run id)"},
      {".", R"("." is not a valid run id)"},
      {"lm-1/../../x", R"("lm-1/../../x" is not a valid run id)"},
      {"a\\b", R"("a\\b" is not a valid run id)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto loaded = LoadLiveMigration(c.id);
    ASSERT_FALSE(loaded);
    // The message quotes the id in escaped form: the three characters a, backslash, b come back
    // with the backslash doubled.
    EXPECT_EQ(loaded.error().Message(), c.message);
    LiveMigration m = fresh(c.id);
    auto saved = m.Save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().Message(), c.message);
    // A refused Save must leave the record in memory as it was, so the time stamp may not be set
    // before the id has passed.
    EXPECT_TRUE(m.UpdatedAt.empty());
    auto removed = RemoveLiveMigration(c.id);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().Message(), c.message);
    auto locked = withLiveLock(c.id, [] { return base::Result<void>(); });
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().Message(), c.message);
  }
  // Checked once after all the cases: neither a refused save nor a refused lock may have created
  // even the parent directory.
  EXPECT_FALSE(fs::exists(root.path() + "/var/lib/kelvra"));
}

// Keeps two failures apart: a directory without run.json counts as ErrNotFound, while a file that
// doesn't parse is an error of its own that names the migration.
TEST(LiveMigrationRecord, MissingRecordIsNotFoundAndListingSkipsBrokenOnes) {
  kelvra::testing::ScopedRoot root;
  fs::create_directories(LiveMigrationDir("lm-1-empty"));
  // JSON cut off in the middle, so the file exists but can't be parsed.
  kelvra::testing::WriteFile(LiveMigrationDir("lm-2-broken") + "/run.json", "{\"id\": ");
  auto loaded = LoadLiveMigration("lm-1-empty");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(base::Is(loaded.error(), state::ErrNotFound));
  EXPECT_EQ(loaded.error().Message(), R"(live migration "lm-1-empty" does not exist)");
  auto broken = LoadLiveMigration("lm-2-broken");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(base::Is(broken.error(), state::ErrNotFound));
  EXPECT_TRUE(broken.error().Message().starts_with("live migration lm-2-broken: ")) << broken.error().Message();

  LiveMigration older = fresh("lm-10-aaaaaa"), newer = fresh("lm-20-bbbbbb");
  older.CreatedAt = "2026-03-01T12:00:00Z";
  newer.CreatedAt = "2026-03-02T08:00:00Z";
  ASSERT_TRUE(older.Save());
  ASSERT_TRUE(newer.Save());
  // A plain file among the migration directories has to be passed over as well.
  kelvra::testing::WriteFile(LiveMigrationsDir() + "/stray-file", "x");
  auto all = ListLiveMigrations();
  ASSERT_TRUE(all) << all.error().Message();
  // Five entries lie in the directory: the empty one, the broken one, the stray file and the two
  // saved records. Only the last two are listed, and the others don't make the listing fail.
  ASSERT_EQ(all->size(), 2u);
  // The later CreatedAt comes first: 2 March before 1 March, although the older record was saved
  // first.
  EXPECT_EQ((*all)[0].ID, "lm-20-bbbbbb");
  EXPECT_EQ((*all)[1].ID, "lm-10-aaaaaa");

  auto removed = RemoveLiveMigration("lm-20-bbbbbb");
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(fs::exists(LiveMigrationDir("lm-20-bbbbbb")));
  // A second removal reports ErrNotFound instead of succeeding quietly, so a caller can tell that
  // nothing was there.
  auto again = RemoveLiveMigration("lm-20-bbbbbb");
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), state::ErrNotFound));
  EXPECT_EQ(again.error().Message(), R"(live migration "lm-20-bbbbbb" does not exist)");
  // Taking the lock must not bring a removed migration back: it fails with ErrNotFound, and the
  // last check shows that no directory was made for a lock file.
  auto locked = withLiveLock("lm-20-bbbbbb", [] { return base::Result<void>(); });
  ASSERT_FALSE(locked);
  EXPECT_TRUE(base::Is(locked.error(), state::ErrNotFound));
  EXPECT_FALSE(fs::exists(LiveMigrationDir("lm-20-bbbbbb")));
}

// On a node that has had no migration the parent directory is absent. That is an empty list, not
// an error.
TEST(LiveMigrationRecord, ListingWithoutDirectoryIsEmpty) {
  kelvra::testing::ScopedRoot root;
  auto all = ListLiveMigrations();
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_TRUE(all->empty());
}

// Save writes the new stamp into the object it is called on as well as into the file, so the
// caller's copy and the disk agree without a reload.
TEST(LiveMigrationRecord, SaveSetsUpdatedAtInMemoryAndOnDiskWithModes) {
  kelvra::testing::ScopedRoot root;
  LiveMigration m = fresh();
  ASSERT_TRUE(m.Save());
  ASSERT_FALSE(m.UpdatedAt.empty());
  auto back = LoadLiveMigration(m.ID);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->UpdatedAt, m.UpdatedAt);
  EXPECT_TRUE(base::ParseRFC3339(m.UpdatedAt));
  struct stat st {};
  ASSERT_EQ(::stat((LiveMigrationDir(m.ID) + "/run.json").c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so the
  // comparison is exact. The record is for its owner alone, and so are both directories above it.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(LiveMigrationDir(m.ID).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(LiveMigrationsDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Nothing but the record stays behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(LiveMigrationDir(m.ID))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"run.json"});
}

// Parsing the stored file and writing it again must give the same bytes. A key that is renamed,
// reordered, dropped or unknown to the parser therefore shows up as a difference.
TEST(LiveMigrationRecord, GoldenFileHoldsEverySectionAndReadsBackByteForByte) {
  const std::string golden =
      kelvra::testing::ReadFile(std::string(KELVRA_SOURCE_DIR) + "/src/livemig/testdata/run.json");
  ASSERT_FALSE(golden.empty());
  LiveMigration m;
  auto r = base::UnmarshalJSON(golden, m);
  ASSERT_TRUE(r) << r.error().Message();
  // The serialiser ends at the closing brace, so the newline that ends the file is added here.
  EXPECT_EQ(base::ToJSON(m, {.indent = 2}) + "\n", golden);
  // Every section was read, not skipped.
  ASSERT_TRUE(m.Discovery && m.Plan && m.DryRun && m.Checklist && m.Cutover);
  EXPECT_EQ(m.Discovery->Databases.at(0).Engines.at(0), "InnoDB×12");
  EXPECT_TRUE(m.Plan->Files.at(0).Perms);
  // The value is 5 × 2^30, more than 32 bits can hold, so a narrower count type would fail here.
  EXPECT_EQ(m.Steps.at(0).Counts.at("bytes_on_disk"), 5368709120);
  EXPECT_DOUBLE_EQ(m.Steps.at(0).Seconds, 12.345);
  EXPECT_EQ(m.Phase(), "done");

  // The least record leaves every optional key out.
  LiveMigration least = fresh();
  least.StartStep("files", "/home/old/public_html", "initial", "auto");
  // The start time comes from the clock and is spliced into the expected text. There is no
  // updated_at because Save never ran, and an unfinished step writes no finish time, seconds,
  // reason or counts.
  EXPECT_EQ(base::ToJSON(least, {.indent = 2}), R"({
  "id": "lm-1772366400-0a1b2c",
  "account": "web1",
  "created_at": "2026-03-01T12:00:00Z",
  "steps": [
    {
      "seq": 1,
      "service": "files",
      "name": "/home/old/public_html",
      "pass": "initial",
      "tool": "auto",
      "state": "running",
      "started_at": ")" + least.Steps[0].StartedAt + R"(",
      "log": "logs/0001-files.log"
    }
  ]
})");
}

// The next number is the greatest one plus one, not the number of steps plus one: after 1, 5, 3
// comes 6, where counting would give 4. The log name pads the number to four digits and simply
// grows beyond that, so 9999 is followed by 10000.
TEST(LiveMigrationRecord, StepsAreNumberedAboveTheGreatest) {
  struct Case {
    std::vector<int64_t> existing;
    int64_t want;
    std::string log;
  } cases[] = {
      {{}, 1, "logs/0001-mail.log"},
      {{1, 5, 3}, 6, "logs/0006-mail.log"},
      {{9999}, 10000, "logs/10000-mail.log"},
  };
  for (const auto& c : cases) {
    LiveMigration m = fresh();
    for (int64_t seq : c.existing) m.Steps.push_back(LiveStep{.Seq = seq, .Service = "files", .State = "done"});
    LiveStep& s = m.StartStep("mail", "all mailboxes", "initial", "auto");
    EXPECT_EQ(s.Seq, c.want);
    EXPECT_EQ(s.Log, c.log);
    EXPECT_EQ(s.State, "running");
    EXPECT_TRUE(s.Counts.empty());
    EXPECT_TRUE(base::ParseRFC3339(s.StartedAt));
    // Comparing addresses shows that both lookups return the stored step itself, not a copy, so a
    // change made through the pointer changes the record.
    EXPECT_EQ(m.LastStep("mail"), &m.Steps.back());
    EXPECT_EQ(m.Step(c.want), &m.Steps.back());
  }
  LiveMigration m = fresh();
  m.StartStep("db", "shop", "initial", "mysqldump");
  m.StartStep("files", "/www", "initial", "rsync");
  m.StartStep("db", "blog", "delta", "mysqldump");
  ASSERT_NE(m.LastStep("db"), nullptr);
  // Steps 1 and 3 are both for "db"; the later one wins, whatever its name or pass.
  EXPECT_EQ(m.LastStep("db")->Name, "blog");
  // Service names are matched with their case, and a lookup that finds nothing gives a null
  // pointer that callers have to test.
  EXPECT_EQ(m.LastStep("DB"), nullptr);
  EXPECT_EQ(m.LastStep("dns"), nullptr);
  EXPECT_EQ(m.Step(7), nullptr);
}

TEST(LiveMigrationRecord, FinishRoundsTheRunTimeToTheMillisecond) {
  // Starting three seconds in the past gives a run time without sleeping. The bounds of 2 and 5
  // below leave room for the precision of the stamp and for a slow machine.
  LiveStep s{.Seq = 1, .State = "running", .StartedAt = liveStamp(base::Time::Now().Add(base::Duration(-3 * base::Duration::Second)))};
  s.Finish("failed", "one or more items failed");
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Reason, "one or more items failed");
  EXPECT_TRUE(base::ParseRFC3339(s.FinishedAt));
  EXPECT_GE(s.Seconds, 2.0);
  EXPECT_LT(s.Seconds, 5.0);
  // A value with at most three decimals is whole once multiplied by 1000, so rounding it changes
  // nothing.
  EXPECT_DOUBLE_EQ(s.Seconds * 1000, std::round(s.Seconds * 1000));

  // A start time that can't be parsed gives no run time. Finish then keeps the Seconds already
  // there, but still sets the state and the finish time.
  LiveStep bad{.Seq = 2, .State = "running", .StartedAt = "yesterday", .Seconds = 7.5};
  bad.Finish("done", "");
  EXPECT_EQ(bad.State, "done");
  EXPECT_DOUBLE_EQ(bad.Seconds, 7.5);
  EXPECT_FALSE(bad.FinishedAt.empty());
}

// A step counts as stale once its age reaches the limit, with the limit itself included. A start
// time that is empty or unreadable gives no age, so such a step stays running. The state is
// compared with its case, which leaves "Running" alone.
TEST(LiveMigrationRecord, ReconcileMarksOnlyStaleRunningSteps) {
  const base::Time now = at("2026-03-01T20:00:00Z");
  const base::Duration six(6 * base::Duration::Hour);
  struct Case {
    std::string state, started, want_state;
    bool marked;
  } cases[] = {
      {"running", "2026-03-01T13:00:00Z", "partial", true},   // 7 h
      {"running", "2026-03-01T14:00:00Z", "partial", true},   // exactly 6 h
      {"running", "2026-03-01T15:00:00Z", "running", false},  // 5 h
      {"running", "", "running", false},
      {"running", "13:00 yesterday", "running", false},
      {"done", "2026-03-01T01:00:00Z", "done", false},
      {"failed", "2026-03-01T01:00:00Z", "failed", false},
      {"Running", "2026-03-01T01:00:00Z", "Running", false},
  };
  LiveMigration m = fresh();
  int64_t seq = 0;
  for (const auto& c : cases) m.Steps.push_back(LiveStep{.Seq = ++seq, .State = c.state, .StartedAt = c.started});
  // The current time is an argument, so the ages are fixed: 20:00 less 14:00 is exactly six hours
  // and is marked. The result is the number of steps changed, here the first two.
  EXPECT_EQ(m.ReconcileSteps(now, six), 2);
  for (size_t i = 0; i < std::size(cases); i++) {
    SCOPED_TRACE(i);
    const LiveStep& s = m.Steps[i];
    EXPECT_EQ(s.State, cases[i].want_state);
    if (cases[i].marked) {
      EXPECT_EQ(s.Reason, "interrupted — no progress since " + cases[i].started + "; run the pass again to resume");
      // The finish time is the time passed in, not a fresh reading of the clock.
      EXPECT_EQ(s.FinishedAt, "2026-03-01T20:00:00Z");
    } else {
      EXPECT_TRUE(s.Reason.empty());
      EXPECT_TRUE(s.FinishedAt.empty());
    }
  }
  // The marked steps are now "partial" and no longer match, so a second call changes nothing.
  EXPECT_EQ(m.ReconcileSteps(now, six), 0);
}

// Phase is worked out from the documents present, the furthest one first: finalised, confirmed,
// checklist, approved plan, dry run, discovery. A later document decides even when earlier ones
// are missing, so a lone checklist gives "verify" or "ready".
TEST(LiveMigrationRecord, PhaseFollowsTheDocumentsInOrder) {
  struct Case {
    const char* name;
    std::function<void(LiveMigration&)> set;
    std::string phase;
  } cases[] = {
      {"nothing", [](LiveMigration&) {}, "connect"},
      {"plan alone", [](LiveMigration& m) { m.Plan = LivePlan{.At = "x"}; }, "connect"},
      {"discovery", [](LiveMigration& m) { m.Discovery = LiveDiscovery{.At = "x", .Method = "ssh"}; }, "discover"},
      {"unapproved plan, no dry run",
       [](LiveMigration& m) {
         m.Discovery = LiveDiscovery{.At = "x"};
         // A plan without approval adds nothing: with no dry run beside it the phase stays at what
         // discovery gives.
         m.Plan = LivePlan{.At = "x"};
       },
       "discover"},
      {"dry run", [](LiveMigration& m) { m.DryRun = LiveDryRun{.At = "x"}; }, "plan"},
      {"approved plan",
       [](LiveMigration& m) {
         m.DryRun = LiveDryRun{.At = "x"};
         // With the same dry run present, the approval time alone moves the phase from "plan" to
         // "sync".
         m.Plan = LivePlan{.At = "x", .ApprovedAt = "y"};
       },
       "sync"},
      {"failing checklist", [](LiveMigration& m) { m.Checklist = LiveChecklist{.At = "x"}; }, "verify"},
      {"green checklist", [](LiveMigration& m) { m.Checklist = LiveChecklist{.At = "x", .OK = true}; }, "ready"},
      {"ready cutover only",
       [](LiveMigration& m) {
         m.Checklist = LiveChecklist{.At = "x", .OK = true};
         // ReadyAt is only a note that the migration could be cut over; the phase moves on with
         // ConfirmedAt.
         m.Cutover = LiveCutover{.ReadyAt = "x"};
       },
       "ready"},
      {"confirmed with failing checklist",
       [](LiveMigration& m) {
         m.Checklist = LiveChecklist{.At = "x"};
         m.Cutover = LiveCutover{.ConfirmedAt = "y"};
       },
       "cutover"},
      {"finalised",
       [](LiveMigration& m) {
         m.Checklist = LiveChecklist{.At = "x"};
         m.Plan = LivePlan{.At = "x"};
         // FinalisedAt decides alone, even with an empty ConfirmedAt, an unapproved plan and a
         // failing checklist.
         m.Cutover = LiveCutover{.ConfirmedAt = "", .FinalisedAt = "z"};
       },
       "done"},
  };
  for (const auto& c : cases) {
    LiveMigration m = fresh();
    c.set(m);
    EXPECT_EQ(m.Phase(), c.phase) << c.name;
  }
}

// Readiness is stricter than the phase: Phase says "ready" for a green checklist alone, while
// ReadyForCutover also needs an approved plan. Each condition is added in turn, and then one is
// taken away again.
TEST(LiveMigrationRecord, ReadinessNeedsGreenChecksAndApproval) {
  LiveMigration m = fresh();
  EXPECT_FALSE(m.ReadyForCutover());
  m.Checklist = LiveChecklist{.At = "x", .OK = true};
  EXPECT_FALSE(m.ReadyForCutover());
  m.Plan = LivePlan{.At = "x"};
  EXPECT_FALSE(m.ReadyForCutover());
  m.Plan->ApprovedAt = "2026-03-01T12:00:00Z";
  EXPECT_TRUE(m.ReadyForCutover());
  m.Checklist->OK = false;
  EXPECT_FALSE(m.ReadyForCutover());

  LiveMigration r = fresh();
  r.NoteReady("lower the TTL to 300");
  ASSERT_TRUE(r.Cutover);
  ASSERT_FALSE(r.Cutover->ReadyAt.empty());
  // An old, known time replaces the stamp, because two calls within one second could otherwise
  // give equal stamps and hide a second write.
  r.Cutover->ReadyAt = "2026-03-01T09:00:00Z";
  // Calling it again keeps the first ReadyAt but replaces the advice.
  r.NoteReady("the TTL is low already");
  EXPECT_EQ(r.Cutover->ReadyAt, "2026-03-01T09:00:00Z");
  EXPECT_EQ(r.Cutover->TTLAdvice, "the TTL is low already");
}

// At 12:00:00 exactly the credentials still hold; one second later they have expired. An expiry
// time that is empty or can't be parsed doesn't expire them, even years later.
TEST(LiveMigrationRecord, CredentialsExpireStrictlyAfterTheirTime) {
  struct Case {
    std::string expires;
    const char* now;
    bool expired;
  } cases[] = {
      {"2026-03-15T12:00:00Z", "2026-03-15T12:00:00Z", false},
      {"2026-03-15T12:00:00Z", "2026-03-15T12:00:01Z", true},
      {"2026-03-15T12:00:00Z", "2026-03-15T11:59:59Z", false},
      {"", "2030-01-01T00:00:00Z", false},
      {"soon", "2030-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    LiveMigration m = fresh();
    m.ExpiresAt = c.expires;
    EXPECT_EQ(m.CredentialsExpired(at(c.now)), c.expired) << c.expires << " at " << c.now;
  }
}

TEST(LiveMigrationRecord, ServicesAndEmptyPlans) {
  LiveMigration m = fresh();
  // Five calls leave four names: the list is kept sorted and "ssh" is added once.
  for (const char* s : {"mysql", "ssh", "imap", "ssh", "ftp"}) m.NoteService(s);
  EXPECT_EQ(m.Services, (std::vector<std::string>{"ftp", "imap", "mysql", "ssh"}));
  EXPECT_TRUE(m.HasService("imap"));
  EXPECT_FALSE(m.HasService("IMAP"));

  EXPECT_TRUE(Empty(std::nullopt));
  // Host names for the HTTP checks are not work to carry out, so a plan that holds nothing else is
  // empty. One zone or one mailbox is enough to change that.
  EXPECT_TRUE(Empty(LivePlan{.At = "x", .HTTP = {"example.com", "www.example.com"}}));
  EXPECT_FALSE(Empty(LivePlan{.At = "x", .Zones = {LivePlanZone{.Zone = "example.com"}}}));
  EXPECT_FALSE(Empty(LivePlan{.At = "x", .Mail = {LivePlanMail{.Dest = "a@example.com"}}}));
}

TEST(LiveMigrationRecord, NewMigrationNeverTakesOverAnExistingDirectory) {
  kelvra::testing::ScopedRoot root;
  LiveMigration other = fresh("lm-1772366400-aaaaaa");
  other.Account = "web2";
  ASSERT_TRUE(other.Save());
  const std::string before = kelvra::testing::ReadFile(LiveMigrationDir(other.ID) + "/run.json");
  // The first two draws name a directory that exists and the third is free, so exactly three are
  // used. A fourth draw would throw from at().
  std::vector<std::string> ids = {"lm-1772366400-aaaaaa", "lm-1772366400-aaaaaa", "lm-1772366400-bbbbbb"};
  size_t drawn = 0;
  auto m = createLiveMigration("web1", [&]() -> base::Result<std::string> { return ids.at(drawn++); });
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(drawn, 3u);
  EXPECT_EQ(m->ID, "lm-1772366400-bbbbbb");
  // Comparing the bytes shows that the other account's record was not rewritten on the way.
  EXPECT_EQ(kelvra::testing::ReadFile(LiveMigrationDir(other.ID) + "/run.json"), before);
  // The new record is on disk when the call returns; the caller needn't save it first.
  auto loaded = LoadLiveMigration(m->ID);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->Account, "web1");

  auto real = CreateLiveMigration("web3");
  ASSERT_TRUE(real) << real.error().Message();
  EXPECT_TRUE(real->ID.starts_with("lm-"));
  // Beyond "lm-" and the digits of the Unix time come a dash and six characters. With a ten-digit
  // time that is 3 + 10 + 7 = 20. Only the number of digits is compared, so the clock may tick in
  // between.
  EXPECT_EQ(real->ID.size(), std::string("lm-") .size() + std::to_string(base::Time::Now().Unix()).size() + 7);
}

// Two processes save one migration 1,000 times each; a reader in between
// always finds a whole record of one of them, and no temporary file stays.
TEST(LiveMigrationRecord, ConcurrentSavesNeverMixAndLockedChangesAllSurvive) {
  kelvra::testing::ScopedRoot root;
  LiveMigration base = fresh();
  // The record has to exist before the writers start, or the first read below could find no file.
  ASSERT_TRUE(base.Save());
  const std::string path = LiveMigrationDir(base.ID) + "/run.json";

  auto spawn = [&](const std::function<bool(int)>& body, int who) {
    pid_t pid = ::fork();
    // The child leaves through _exit, so it doesn't return into the test body. The destructor of
    // the scoped root and the exit handlers run in the parent only.
    if (pid == 0) ::_exit(body(who) ? 0 : 1);
    return pid;
  };
  auto reap = [](pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit code, so both tests are needed to call it a success.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };

  // Writes whole records without a lock and without reading first. One writer may replace the
  // other's record, but a file must not hold parts of both.
  auto blind = [&](int who) {
    const std::string svc = who == 0 ? "files" : "db";
    for (int i = 0; i < 1000; i++) {
      LiveMigration m = fresh();
      m.Label = svc;
      // Each save has one to seven steps, so the length of the file keeps changing: i = 13 gives
      // 13 % 7 = 6 and therefore seven steps, all named "files-13" or "db-13".
      for (int k = 0; k <= i % 7; k++) m.StartStep(svc, svc + "-" + std::to_string(i), "initial", "auto");
      if (!m.Save()) return false;
    }
    return true;
  };
  // A child can be reaped only once, so its status is kept here for later polls and for the check
  // after the loop.
  std::map<pid_t, int> ended;
  auto finished = [&](pid_t p) {
    int status = 0;
    if (!ended.count(p) && ::waitpid(p, &status, WNOHANG) == p) ended[p] = status;
    return ended.count(p) > 0;
  };
  pid_t a = spawn(blind, 0), b = spawn(blind, 1);
  int reads = 0;
  for (bool last = false; !last;) {
    // The single & evaluates both sides, so both children are polled in every round.
    last = finished(a) & finished(b);  // one more read after both ended
    std::string text = kelvra::testing::ReadFile(path);
    LiveMigration seen;
    ASSERT_TRUE(base::UnmarshalJSON(text, seen)) << text;
    // The record saved at the start has no steps and skips this loop. Later ones must agree on
    // service and name throughout, since each was written by one process in one save.
    for (const LiveStep& s : seen.Steps) {
      ASSERT_EQ(s.Service, seen.Label) << text;
      ASSERT_EQ(s.Name, seen.Steps[0].Name) << text;
    }
    // Writing the parsed record again must give the bytes just read, so nothing may be left over
    // from a longer file.
    ASSERT_EQ(text, base::ToJSON(seen, {.indent = 2}) + "\n");
    reads++;
  }
  for (pid_t p : {a, b}) EXPECT_TRUE(WIFEXITED(ended[p]) && WEXITSTATUS(ended[p]) == 0) << "a writer failed";
  EXPECT_GT(reads, 0);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(LiveMigrationDir(base.ID))) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"run.json"});

  // Here each change is load, add a step, save, all under one lock. With the load outside it, two
  // processes could start from the same record and the later save would drop the other's step.
  auto locked = [&](int who) {
    for (int i = 0; i < 200; i++) {
      auto r = withLiveLock(base.ID, [&]() -> base::Result<void> {
        auto m = LoadLiveMigration(base.ID);
        // A failed load travels out as the result of withLiveLock, so the child exits with 1.
        if (!m) return base::Fail(m.error());
        m->StartStep(who == 0 ? "files" : "db", std::to_string(i), "delta", "auto").Finish("done", "");
        return m->Save();
      });
      if (!r) return false;
    }
    return true;
  };
  // The record in memory has no steps. Saving it replaces what the last unlocked writer left, so
  // the count below starts from zero.
  ASSERT_TRUE(base.Save());
  a = spawn(locked, 0);
  b = spawn(locked, 1);
  // EXPECT lets the test go on, so the second child is reaped even when the first one failed.
  EXPECT_TRUE(reap(a));
  EXPECT_TRUE(reap(b));
  auto final = LoadLiveMigration(base.ID);
  ASSERT_TRUE(final) << final.error().Message();
  // Two processes with 200 rounds each give 400 steps; one lost change would make it fewer.
  ASSERT_EQ(final->Steps.size(), 400u);
  int files = 0;
  for (size_t i = 0; i < final->Steps.size(); i++) {
    // Numbers without gaps or repeats show that each process saw the other's last step before it
    // chose its own.
    EXPECT_EQ(final->Steps[i].Seq, int64_t(i + 1));
    files += final->Steps[i].Service == "files";
  }
  // With 400 steps in all, 200 for files leaves 200 for the other process.
  EXPECT_EQ(files, 200);
}

}  // namespace
}  // namespace kelvra::livemig
