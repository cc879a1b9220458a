/*
 * Checks the stored record of a migration run: a MigrationRun is saved, its run.json is compared
 * or searched as text, and the run is then read back, listed, tallied or removed. The tests that
 * touch the disk create a testing::ScopedRoot before their first Save or listing. Records are
 * built by hand with fixed ids and times; NewMigrationID and utcNow have no fixed result, so those
 * are checked by form.
 */
#include "imports/run.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.hpp"
#include "state/errors.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::imports {
namespace {

// Bob has his details filled in and carol just a name and a state, so one saved file shows both
// how values are written and which keys are left out when empty.
MigrationRun twoAccounts() {
  MigrationRun r{.ID = "m-1700000000-0a1b2c",
                 .Source = "root@old.example",
                 .Mode = "native",
                 .State = "running",
                 .Options = {{"port", "2222"}, {"owner", "admin"}},
                 .Parallel = 2,
                 .CreatedAt = "2026-12-16T17:00:00Z",
                 .StartedAt = "2026-12-16T17:00:01Z"};
  r.Accounts = {
      {.User = "bob",
       .Creator = "admin",
       .Domain = "bob.example",
       .State = "done",
       .Status = "WARN",
       .Reason = "1 warning",
       .ReasonMsgs = {opreg::New("import.reason.warnings", "1 warning")},
       .Counts = {{"domains", 1}},
       .Attempts = 1,
       .Bytes = 4096,
       .StartedAt = "2026-12-16T17:00:02Z",
       .FinishedAt = "2026-12-16T17:00:04Z",
       .Seconds = 1.5,
       .Report = "/var/lib/kelvra/migrations/m-1700000000-0a1b2c/reports/bob.json"},
      {.User = "carol", .State = "pending"},
  };
  return r;
}

TEST(MigrationRunRecord, GoldenFile) {
  testing::ScopedRoot root;
  const MigrationRun r = twoAccounts();
  ASSERT_TRUE(r.Save());
  const std::string dir = MigrationRunDir(r.ID);
  // The comparison is exact, so key order, two-space indent and the final newline are part of the
  // format. Options were given as port then owner but come out sorted by key. The run has no
  // Platform or FinishedAt and so no such keys, and carol shrinks to two keys.
  EXPECT_EQ(testing::ReadFile(dir + "/run.json"),
            R"({
  "id": "m-1700000000-0a1b2c",
  "source": "root@old.example",
  "mode": "native",
  "state": "running",
  "options": {
    "owner": "admin",
    "port": "2222"
  },
  "parallel": 2,
  "created_at": "2026-12-16T17:00:00Z",
  "started_at": "2026-12-16T17:00:01Z",
  "accounts": [
    {
      "user": "bob",
      "creator": "admin",
      "domain": "bob.example",
      "state": "done",
      "status": "WARN",
      "reason": "1 warning",
      "reason_msgs": [
        {
          "key": "import.reason.warnings",
          "text": "1 warning"
        }
      ],
      "counts": {
        "domains": 1
      },
      "attempts": 1,
      "bytes": 4096,
      "started_at": "2026-12-16T17:00:02Z",
      "finished_at": "2026-12-16T17:00:04Z",
      "seconds": 1.5,
      "report": "/var/lib/kelvra/migrations/m-1700000000-0a1b2c/reports/bob.json"
    },
    {
      "user": "carol",
      "state": "pending"
    }
  ]
}
)");
  struct stat st{};
  ASSERT_EQ(::stat((dir + "/run.json").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permissions: read and write for
  // the owner on the record, full access for the owner alone on its directory.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Saving again replaces an existing record and must leave no temporary file beside it.
  ASSERT_TRUE(r.Save());
  EXPECT_FALSE(std::filesystem::exists(dir + "/run.json.tmp"));

  auto back = LoadMigrationRun(r.ID);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Accounts.size(), 2u);
  EXPECT_EQ(back->Accounts[0].Seconds, 1.5);
  EXPECT_EQ(back->PlatformOr(), "directadmin");
  EXPECT_EQ(back->Account("bob")->Domain, "bob.example");
  // Names match whole, so a prefix of bob finds nothing and gives a null pointer.
  EXPECT_EQ(back->Account("bo"), nullptr);
  auto rest = back->Remaining();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]->User, "carol");
}

TEST(MigrationRunRecord, AnEmptyRunHasNullAccounts) {
  testing::ScopedRoot root;
  MigrationRun r{.ID = "m-1-000000", .Platform = "plesk", .CreatedAt = "2026-12-16T17:00:00Z"};
  ASSERT_TRUE(r.Save());
  const std::string text = testing::ReadFile(MigrationRunDir(r.ID) + "/run.json");
  // Including the closing brace in the search pins accounts as the last key, written as null and
  // not as an empty list.
  EXPECT_NE(text.find("\"accounts\": null\n}"), std::string::npos) << text;
  // Counters at zero are absent from the tally, apart from accounts; importRunShow and
  // runner::pass rely on this when they test whether fail or pending is present.
  EXPECT_EQ(r.Tally(), (std::map<std::string, int64_t>{{"accounts", 0}}));
  auto back = LoadMigrationRun(r.ID);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Accounts.empty());
  EXPECT_EQ(back->PlatformOr(), "plesk");
}

// Done accounts are split by status, an empty one counting as ok: 2 ok, 1 warn, and 1 fail that
// joins the failed account to make 2. Presynced counts by state although its status is OK.
// Pending, running and the unknown state odd make 3 pending, so the groups add up to 10.
TEST(MigrationRunRecord, Tally) {
  MigrationRun r;
  const std::pair<const char*, const char*> accounts[] = {
      {"done", "OK"},     {"done", ""},       {"done", "WARN"}, {"done", "FAIL"}, {"failed", "FAIL"},
      {"skipped", ""},    {"presynced", "OK"}, {"pending", ""}, {"running", ""},  {"odd", "OK"},
  };
  for (auto [state, status] : accounts) r.Accounts.push_back({.User = "u", .State = state, .Status = status});
  EXPECT_EQ(r.Tally(), (std::map<std::string, int64_t>{{"accounts", 10},
                                                       {"ok", 2},
                                                       {"warn", 1},
                                                       {"fail", 2},
                                                       {"skipped", 1},
                                                       {"presynced", 1},
                                                       {"pending", 3}}));
}

TEST(MigrationRunRecord, ListSkipsWhatIsNotARun) {
  testing::ScopedRoot root;
  // Before anything is saved the listing is an empty success, not an error.
  auto none = ListMigrationRuns();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  MigrationRun old{.ID = "m-1-aaaaaa", .CreatedAt = "2026-12-15T00:00:00Z"};
  MigrationRun young{.ID = "m-2-bbbbbb", .CreatedAt = "2026-12-16T00:00:00Z"};
  ASSERT_TRUE(old.Save());
  ASSERT_TRUE(young.Save());
  // MkdirAll returns an error value that is true on failure, so ASSERT_FALSE means it worked, the
  // reverse of the Result returned by Save.
  ASSERT_FALSE(base::MkdirAll(MigrationsDir() + "/uploads/u-1-00000000", 0700));
  ASSERT_FALSE(base::MkdirAll(MigrationsDir() + "/empty", 0700));
  testing::WriteFile(MigrationsDir() + "/damaged/run.json", "{not json");
  testing::WriteFile(MigrationsDir() + "/file", "x");
  auto runs = ListMigrationRuns();
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ((*runs)[0].ID, young.ID);
  EXPECT_EQ((*runs)[1].ID, old.ID);

  // Listing passes over the damaged record, while loading it by id reports it with the id in
  // front.
  auto damaged = LoadMigrationRun("damaged");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().Message().rfind("migration run damaged: ", 0), 0u) << damaged.error().Message();
}

TEST(MigrationRunRecord, LoadAndRemoveRefusals) {
  testing::ScopedRoot root;
  MigrationRun r{.ID = "m-1-aaaaaa", .CreatedAt = "2026-12-15T00:00:00Z"};
  ASSERT_TRUE(r.Save());
  ASSERT_FALSE(base::MkdirAll(MigrationsDir() + "/uploads/u-1-00000000", 0700));
  testing::WriteFile(MigrationsDir() + "/uploads/u-1-00000000/blob", "sealed");
  ASSERT_FALSE(base::MkdirAll(MigrationsDir() + "/empty", 0700));
  // A link named like a run, to a directory that holds a record.
  std::filesystem::create_directory_symlink(MigrationRunDir(r.ID), MigrationsDir() + "/link");

  struct Case {
    std::string id, err;
    bool notFound;
  };
  // Ids that can't be a single directory name are refused as invalid, without ErrNotFound. Usable
  // names with no run behind them, the symlink included, give ErrNotFound.
  const Case cases[] = {
      {"", "run id must not be empty", false},
      {"..", "\"..\" is not a valid run id", false},
      {"a/b", "\"a/b\" is not a valid run id", false},
      {"m-9-999999", "migration run \"m-9-999999\" does not exist", true},
      {"uploads", "migration run \"uploads\" does not exist", true},
      {"empty", "migration run \"empty\" does not exist", true},
      {"link", "migration run \"link\" does not exist", true},
  };
  for (const Case& c : cases) {
    auto removed = RemoveMigrationRun(c.id);
    ASSERT_FALSE(removed) << c.id;
    EXPECT_EQ(removed.error().Message(), c.err);
    EXPECT_EQ(base::Is(removed.error(), state::ErrNotFound), c.notFound) << c.id;
  }
  EXPECT_TRUE(std::filesystem::exists(MigrationsDir() + "/uploads/u-1-00000000/blob"));
  EXPECT_TRUE(std::filesystem::exists(MigrationsDir() + "/empty"));
  auto missing = LoadMigrationRun("m-9-999999");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), state::ErrNotFound));

  ASSERT_FALSE(base::MkdirAll(MigrationPayloadDir(r.ID, "bob"), 0700));
  testing::WriteFile(MigrationReportDir(r.ID) + "/bob.json", "{}");
  ASSERT_TRUE(RemoveMigrationRun(r.ID));
  EXPECT_FALSE(std::filesystem::exists(MigrationRunDir(r.ID)));
}

TEST(MigrationRunIDs, Form) {
  auto id = NewMigrationID();
  ASSERT_TRUE(id);
  ASSERT_EQ(id->rfind("m-", 0), 0u);
  // For m-1700000000-0a1b2c the last dash is at index 12 of 19 characters, which leaves 19 - 12 -
  // 1 = 6 hex digits.
  const size_t dash = id->rfind('-');
  EXPECT_EQ(id->size() - dash - 1, 6u);
  EXPECT_EQ(id->substr(dash + 1).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(utcNow().size(), std::string("2026-12-16T17:00:00Z").size());
}

}  // namespace
}  // namespace kelvra::imports
