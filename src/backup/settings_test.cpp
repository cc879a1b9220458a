/*
 * Pins the schedule, retention, repository and wording helpers of the backup code with tables of
 * inputs and expected texts. Loops feed each row to one or more functions, so a single retention
 * row checks Validate, ForgetArgs and ForgetWithinArgs side by side. The inputs are structs built
 * in place, and a few single checks after the tables cover defaults and smaller helpers.
 */
#include "backup/settings.hpp"

#include <gtest/gtest.h>

#include "backup/repository.hpp"
#include "backup/status.hpp"
#include "textfmt/text.hpp"

namespace kelvra::backup {
namespace {

using Strings = std::vector<std::string>;

TEST(BackupSchedule, ClockTimesBecomeDailyExpressionsAndTheRestPassesThrough) {
  // Near misses matter as much as hits: "4:05" lacks a digit, "24:00" and "23:60" are one past
  // their limits, and all three come back unchanged rather than as errors.
  struct {
    std::string value, fallback, want;
  } cases[] = {
      {"   ", "01:00", "*-*-* 01:00:00"},
      {"04:05", "01:00", "*-*-* 04:05:00"},
      {" Mon..Fri 03:00 ", "01:00", "Mon..Fri 03:00"},
      {"4:05", "01:00", "4:05"},
      {"24:00", "01:00", "24:00"},
      {"23:60", "01:00", "23:60"},
      {"", " Sun 04:00 ", "Sun 04:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(calendarOr(c.value, c.fallback), c.want) << c.value;
  // A default-built config has no schedules stored, so the next four checks pin the fallbacks: two
  // clock times that expand and two weekly expressions that do not.
  state::BackupConfig b;
  EXPECT_EQ(NodeSchedule(b), "*-*-* 01:00:00");
  EXPECT_EQ(AccountSchedule(b), "*-*-* 02:30:00");
  EXPECT_EQ(PruneSchedule(b), "Sun 04:00");
  EXPECT_EQ(RestoreTestSchedule(b), "Sun 05:00");
  EXPECT_EQ(parseTwoDigits("07").value(), 7);
  EXPECT_EQ(parseTwoDigits("7").error().Message(), "not two digits: \"7\"");
  EXPECT_EQ(parseTwoDigits("+7").error().Message(), "not two digits: \"+7\"");
}

TEST(BackupRetention, ValidationAndForgetArguments) {
  const std::string nothing = "daily, weekly and monthly are all set to keep none";
  // Counts stand in the order daily, weekly, monthly, last. Only the first row goes through Keep;
  // the others reach the functions with their raw numbers, so 3651 is reported by Validate yet
  // still becomes 3651 * 7 = 25557 days in the window arguments.
  struct {
    state::BackupRetention r;
    std::string field, message;  // of Validate; message a prefix
    Strings forget;              // empty: refused
    Strings within;              // empty: refused
  } cases[] = {
      {Keep({0, 0, 0, 0}), "", "", {"--keep-daily", "7", "--keep-weekly", "4", "--keep-monthly", "6"},
       {"--keep-within-daily", "7d", "--keep-within-weekly", "28d", "--keep-within-monthly", "6m"}},
      {{-1, -1, -1, 0}, "keep_daily", nothing, {}, {}},
      {{-1, -1, -1, 5}, "", "", {"--keep-last", "5"}, {}},
      {{3, -1, 2, 9}, "", "", {"--keep-last", "9", "--keep-daily", "3", "--keep-monthly", "2"},
       {"--keep-within-daily", "3d", "--keep-within-monthly", "2m", "--keep-last", "9"}},
      {{7, 3651, 6, 0}, "keep_weekly",
       "keep_weekly is between -1 (keep none of this bucket) and 3650, and 3651 is neither",
       {"--keep-daily", "7", "--keep-weekly", "3651", "--keep-monthly", "6"},
       {"--keep-within-daily", "7d", "--keep-within-weekly", "25557d", "--keep-within-monthly", "6m"}},
      {{7, -2, 6, 0}, "keep_weekly", "keep_weekly is between -1 (keep none of this bucket) and 3650, and -2 is neither",
       {"--keep-daily", "7", "--keep-monthly", "6"}, {"--keep-within-daily", "7d", "--keep-within-monthly", "6m"}},
  };
  for (const auto& c : cases) {
    auto [field, message] = Validate(c.r);
    EXPECT_EQ(field, c.field);
    // Every string starts with the empty prefix, so the second condition is needed to catch a
    // message where none is expected.
    EXPECT_TRUE(message.starts_with(c.message) && (c.message.empty() == message.empty())) << message;
    auto forget = ForgetArgs(c.r);
    if (c.forget.empty()) {
      // ASSERT ends the test here on a mismatch, because the next line asks for an error that a
      // successful result does not have.
      ASSERT_FALSE(forget);
      EXPECT_TRUE(forget.error().Message().starts_with("this retention policy keeps nothing at all"));
    } else {
      EXPECT_EQ(forget.value_or(Strings{"refused"}), c.forget);
    }
    auto within = ForgetWithinArgs(c.r);
    // The {-1, -1, -1, 5} row lands here although its forget arguments were accepted: keep_last
    // alone gives no time window.
    if (c.within.empty()) {
      ASSERT_FALSE(within);
      EXPECT_TRUE(within.error().Message().starts_with("an append-only repository is pruned by time windows"));
    } else {
      EXPECT_EQ(within.value_or(Strings{"refused"}), c.within);
    }
  }
}

TEST(BackupRepository, EveryTargetKindAndItsRefusals) {
  // The rows pin how each kind cleans its input: s3 loses outer blanks and slashes, sftp drops the
  // trailing slash but refuses a leading blank, and rest adds https when no scheme is given. Plain
  // http passes for rest and is refused for rest-append-only.
  struct {
    state::BackupConfig b;
    std::string want;  // the repository string, or "! " and the message
  } cases[] = {
      {{.Target = "s3", .Endpoint = " s3.example.com/ ", .Repo = "  /bucket/nodes/web1/ "},
       "s3:s3.example.com/bucket/nodes/web1"},
      {{.Target = "s3", .Repo = "b"}, "! backup.endpoint is empty (the S3 endpoint, e.g. s3.amazonaws.com)"},
      {{.Target = "s3", .Endpoint = "s3", .Repo = " / "},
       "! backup.repo is empty (the bucket, optionally with a path: bucket/nodes/web1)"},
      {{.Target = "sftp", .Endpoint = "u@h", .Repo = "/srv/r/"}, "sftp:u@h:/srv/r"},
      {{.Target = "sftp", .Endpoint = "u@h", .Repo = "srv/r"},
       "! backup.repo must be an absolute path on the sftp target (got \"srv/r\")"},
      {{.Target = "sftp", .Endpoint = "u@h", .Repo = " /srv/r"},
       "! backup.repo must be an absolute path on the sftp target (got \" /srv/r\")"},
      {{.Target = "rest", .Endpoint = "backup.example.com:8000", .Repo = "node1"},
       "rest:https://backup.example.com:8000/node1/"},
      {{.Target = "rest", .Endpoint = "backup.example.com:8000/"}, "rest:https://backup.example.com:8000/"},
      {{.Target = "rest", .Endpoint = "http://10.0.0.1:8000", .Repo = "n"}, "rest:http://10.0.0.1:8000/n/"},
      {{.Target = "rest-append-only", .Endpoint = "http://10.0.0.1:8000", .Repo = "n"},
       "! a rest-append-only endpoint is https: the login is HTTP basic auth (got \"http://10.0.0.1:8000\")"},
      {{.Target = "rest", .Endpoint = "ftp://h", .Repo = "n"}, "! a rest endpoint is an http(s) URL, got \"ftp://h\""},
      {{.Target = "S3", .Endpoint = "h", .Repo = "b"},
       "! unknown backup target \"S3\" (valid: s3, sftp, rest, rest-append-only)"},
  };
  for (const auto& c : cases) {
    auto repo = Repository(c.b);
    // Success and refusal are folded into one string, so a row that fails where it should succeed
    // prints the message it got.
    EXPECT_EQ(repo ? *repo : "! " + repo.error().Message(), c.want);
  }
  EXPECT_EQ(RESTBase({.Target = "rest", .Endpoint = "h:8000", .Repo = "a/b/"}).value(), "https://h:8000/a/b");
  EXPECT_EQ(RESTBase({.Target = "s3", .Endpoint = "h", .Repo = "b"}).error().Message(),
            "this node's backup target is \"s3\", not a REST target");
  // The host is what follows the last "@", trimmed; without an "@" the whole text is the host.
  EXPECT_EQ(SFTPHost("a@b@ store.example "), "store.example");
  EXPECT_EQ(SFTPHost("store.example"), "store.example");

  state::BackupConfig appendOnly{.Target = "rest-append-only"};
  EXPECT_TRUE(IsREST(appendOnly) && SupportsAppendOnly(appendOnly) && RequiresAppendOnly(appendOnly) &&
              PrunesOnTarget(appendOnly));
  state::BackupConfig rest{.Target = "rest", .Repo = "r"};
  EXPECT_TRUE(IsREST(rest) && Configured(rest) && !PrunesOnTarget(rest) && AccountsEnabled(rest));
  // RestoreTest is unset until here and would count as on; Configured is false below because the
  // sftp value has no repo.
  rest.RestoreTest = false;
  EXPECT_FALSE(RestoreTestEnabled(rest) || Configured({.Target = "sftp"}) || IsREST({.Target = "sftp"}));
}

TEST(BackupWords, RetentionAgesRunsAndLocks) {
  EXPECT_EQ(retentionText({7, 4, 6, 0}), "7 daily, 4 weekly, 6 monthly");
  EXPECT_EQ(retentionText({-1, 4, 6, 3}), "no daily, 4 weekly, 6 monthly, 3 most recent");
  EXPECT_EQ(retentionText({0, 0, 0, 0}), "0 daily, 0 weekly, 0 monthly");
  const base::Duration s(base::Duration::Second), m(base::Duration::Minute), h(base::Duration::Hour);
  // The rows sit on the borders: a negative age counts as just now, 59 min 59 s is cut down to 59
  // minutes, and 48 hours is the first age given in days.
  struct {
    base::Duration d;
    std::string want;
  } ages[] = {{s * -5, "just now"},           {s * 59, "just now"},         {m, "1 minutes ago"},
              {m * 59 + s * 59, "59 minutes ago"}, {h * 47 + m * 59, "47 hours ago"}, {h * 48, "2 days ago"}};
  for (const auto& a : ages) EXPECT_EQ(backupAge(a.d), a.want);
  // With both set, the account count is shown instead of the snapshot ID.
  EXPECT_EQ(backupRunExtra({.SnapshotID = "4f2a9c1e", .Accounts = 3}), " (3 accounts)");
  EXPECT_EQ(backupRunExtra({.SnapshotID = "4f2a9c1e"}), " (4f2a9c1e)");
  EXPECT_EQ(backupRunExtra({}), "");
  // A run that warned or could not take something is never plain ok.
  struct {
    BackupRunStatus run;
    std::string want;
  } outcomes[] = {
      {{.SnapshotID = "4f2a9c1e"}, "ok (4f2a9c1e)"},
      {{.SnapshotID = "4f2a9c1e", .Warnings = 1}, "ok, 1 warning (4f2a9c1e)"},
      {{.Accounts = 3, .Warnings = 2}, "ok, 2 warnings (3 accounts)"},
      {{.SnapshotID = "4f2a9c1e", .Warnings = 2, .Partial = {"ali_shop (account ali)", "the mysql schema"}},
       "partial, 2 warnings (4f2a9c1e): not taken: ali_shop (account ali), the mysql schema"},
      {{.SnapshotID = "4f2a9c1e", .Error = "restic backup: exit status 1", .Warnings = 2, .Partial = {"x"}},
       "FAILED: restic backup: exit status 1"},
  };
  // An error outranks everything else: the last row's warnings, partial list and snapshot ID do
  // not appear. A partial list in turn replaces "ok".
  for (const auto& o : outcomes) EXPECT_EQ(backupRunOutcome(o.run), o.want);
  for (const char* locked : {"Fatal: unable to create lock in backend: repository is already locked by PID 7",
                             "restic forget: exit status 11\n"})
    EXPECT_TRUE(ResticLockedMessage(locked)) << locked;
  // The wording matches but the capitals do not, which pins the search as case-sensitive.
  EXPECT_FALSE(ResticLockedMessage("Fatal: Repository is already LOCKED"));
}

}  // namespace
}  // namespace kelvra::backup
