/*
 * Runs the three operations against uploads staged by the real staging code and runs saved by the
 * real run code, then compares JSON, texts, messages and failure codes. Tests that touch the store
 * declare their ScopedRoot before staging or saving anything; the Text test builds its result by
 * hand and needs none. Listing and report reading get a null context because they do not use it,
 * while removal gets one whose Log collects the lines.
 */
#include "imports/upload_ops.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "base/json.hpp"
#include "imports/run.hpp"
#include "opreg/failure.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::imports {
namespace {

using kelvra::testing::failureOf;

// A body that holds its own copy of the data, handed out as asked.
UploadBody heldBody(std::string data) {
  // The position is shared on the heap because std::function copies its target: each copy of the
  // body then goes on from the same place.
  auto pos = std::make_shared<size_t>(0);
  auto held = std::make_shared<std::string>(std::move(data));
  return [held, pos](char* buf, size_t n) -> base::Result<size_t> {
    // Once the data is used up this is 0, the end mark staging waits for. For "x" the first call
    // gives 1 byte and the next gives 0.
    const size_t take = std::min(n, held->size() - *pos);
    std::memcpy(buf, held->data() + *pos, take);
    *pos += take;
    return take;
  };
}

TEST(ImportUploadsOp, ListsCompleteUploadsNewestFirst) {
  testing::ScopedRoot root;
  auto empty = importUploads(nullptr);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->Uploads.empty());
  // An empty list has to appear as [], not as null or a missing field.
  EXPECT_EQ(base::ToJSON(*empty), R"({"uploads":[],"dir":"/var/lib/kelvra/migrations/uploads"})");
  EXPECT_EQ(empty->Text(), "no migration backups staged on this node\n");

  auto a = StageMigrationUpload("a.tar", "panel", heldBody(std::string(2048, 'a')));
  ASSERT_TRUE(a);
  // One still being staged: a directory without its record.
  std::filesystem::create_directories(MigrationUploadDir("u-9999999999-00000000"));
  // The bare directory's id sorts first, so the operation has to go on past a record that fails to
  // load to reach the real upload.
  auto listed = importUploads(nullptr);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->Uploads.size(), 1u);
  EXPECT_EQ(listed->Uploads[0].ID, a->ID);
}

TEST(ImportUploadsOp, Text) {
  ImportUploadsResult r{.Dir = "/var/lib/kelvra/migrations/uploads"};
  // The names sit on both sides of the clip limit: 40 characters stay whole, 41 become 39 and an
  // ellipsis, which is 40 again. 1536 bytes show as 1.5 KiB.
  r.Uploads = {{.ID = "u-1765900000-0a1b2c3d", .Name = std::string(40, 'x'), .Size = 1536,
                .CreatedAt = "2026-12-16T17:00:00Z"},
               {.ID = "u-1765800000-ffffffff", .Name = std::string(41, 'y'), .Size = 12,
                .CreatedAt = "2026-12-15T17:00:00Z"}};
  EXPECT_EQ(r.Text(),
            "ID                       NAME                                           SIZE  UPLOADED\n"
            "u-1765900000-0a1b2c3d    " + std::string(40, 'x') + "    1.5 KiB  2026-12-16T17:00:00Z\n"
            "u-1765800000-ffffffff    " + std::string(39, 'y') + "…       12 B  2026-12-15T17:00:00Z\n"
            "\nstaged in /var/lib/kelvra/migrations/uploads, encrypted with /etc/kelvra/secrets/migration-upload.key\n");
}

TEST(ImportUploadRemoveOp, RemovesOnceAndLogs) {
  testing::ScopedRoot root;
  auto a = StageMigrationUpload("a.tar", "panel", heldBody("x"));
  ASSERT_TRUE(a);
  std::vector<std::string> log;
  opreg::Ctx ctx;
  ctx.Log = [&log](const std::string& line) { log.emplace_back(line); };
  auto r = importUploadRemove(&ctx, {.Upload = a->ID});
  ASSERT_TRUE(r);
  EXPECT_EQ(base::ToJSON(*r), R"({"upload":")" + a->ID + R"(","removed":true})");
  EXPECT_EQ(r->Text(), "[kelvra] staged backup " + a->ID + " removed\n");
  EXPECT_EQ(log, std::vector<std::string>{"staged backup " + a->ID + " removed"});
  // Removal is not idempotent: the second call fails instead of reporting success again.
  auto again = importUploadRemove(&ctx, {.Upload = a->ID});
  ASSERT_FALSE(again);
  EXPECT_EQ(failureOf(again.error())->Code, "not_found");
  EXPECT_EQ(again.error().Message(), "no staged backup " + a->ID + " on this node");
  // An id that would step out of the uploads directory never reaches it.
  const MigrationRun keep{.ID = "keep", .CreatedAt = "x"};
  ASSERT_TRUE(keep.Save());
  // This id passes the "u-" prefix check and is refused for its slashes. Joined to the uploads
  // directory it would reduce to "keep" one level above it.
  auto out = importUploadRemove(&ctx, {.Upload = "u-/../../keep"});
  ASSERT_FALSE(out);
  EXPECT_EQ(failureOf(out.error())->Code, "invalid_parameter");
  EXPECT_TRUE(std::filesystem::exists(MigrationRunDir("keep") + "/run.json"));
}

TEST(ImportRunReportOp, ReadsTheRecordedReport) {
  testing::ScopedRoot root;
  MigrationRun run{.ID = "m-1-aaaaaa", .CreatedAt = "2026-12-16T17:00:00Z"};
  const std::string report = MigrationReportDir(run.ID) + "/bob.json";
  // Each account stands for one outcome: bob's report is written below, carol records none, dave's
  // path is never written, and erin's file holds broken JSON.
  run.Accounts = {{.User = "bob", .State = "done", .Status = "OK", .Report = report},
                  {.User = "carol", .State = "pending"},
                  {.User = "dave", .State = "done", .Report = MigrationReportDir(run.ID) + "/dave.json"},
                  {.User = "erin", .State = "done", .Report = MigrationReportDir(run.ID) + "/erin.json"}};
  ASSERT_TRUE(run.Save());
  ImportResult r{.Source = "root@old", .Format = "directadmin", .Account = "bob", .Counts = {{"domains", 1}}, .OK = true};
  std::filesystem::create_directories(MigrationReportDir(run.ID));
  // writeReport returns an error value, so false means it succeeded.
  ASSERT_FALSE(writeReport(report, r));
  testing::WriteFile(MigrationReportDir(run.ID) + "/erin.json", "[1,");

  auto got = importRunReport(nullptr, {.Run = run.ID, .Account = "bob"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(base::ToJSON(*got), base::ToJSON(r));

  // An empty code means the error carries no opreg failure, as with the errors that come from
  // loading the run.
  struct Case {
    std::string run, account, err, code;
  };
  const Case cases[] = {
      {"m-9-999999", "bob", "migration run \"m-9-999999\" does not exist", ""},
      {"../x", "bob", "\"../x\" is not a valid run id", ""},
      {run.ID, "bo", "run m-1-aaaaaa has no account bo", "not_found"},
      {run.ID, "carol", "carol has no verification report in run m-1-aaaaaa yet (state: pending)", "not_found"},
      {run.ID, "dave", "the verification report of dave in run m-1-aaaaaa is gone from disk", "not_found"},
  };
  for (const Case& c : cases) {
    auto f = importRunReport(nullptr, {.Run = c.run, .Account = c.account});
    ASSERT_FALSE(f) << c.account;
    EXPECT_EQ(f.error().Message(), c.err);
    const auto* fail = failureOf(f.error());
    EXPECT_EQ(fail ? fail->Code : "", c.code) << c.account;
    if (fail) { EXPECT_EQ(fail->Field, "account"); }
  }
  auto bad = importRunReport(nullptr, {.Run = run.ID, .Account = "erin"});
  ASSERT_FALSE(bad);
  // Just the prefix is compared; the rest is the JSON parser's own wording.
  EXPECT_EQ(bad.error().Message().rfind("report of erin in run m-1-aaaaaa: ", 0), 0u) << bad.error().Message();
}

}  // namespace
}  // namespace kelvra::imports
