// The verdicts of the verification rows and their text.
#include "livemig/verify.hpp"

#include <gtest/gtest.h>

#include "base/fmt.hpp"

namespace kelvra::livemig {
namespace {

using imports::ImportCheck;

// The digests are short labels, not real hashes; the cases only need two of them to be equal or
// different.
fetchResult page(int status, int64_t bytes, std::string digest) {
  return {.status = status, .bytes = bytes, .digest = std::move(digest)};
}

// The difference is measured against the source's size, and the limit itself still warns: 1000 B
// against 1100 B or 900 B is exactly 10 % and gives WARN, while 1101 B or 899 B is 10.1 % and
// gives FAIL. A different status fails even with equal bodies, and two empty bodies fail although
// they match.
TEST(VerifyHTTP, SizesWithinTenPerCentWarnAndBeyondFail) {
  struct Case {
    std::string name;
    fetchResult source, here;
    std::string status, detail;
  } cases[] = {
      {"same body", page(200, 1000, "aa"), page(200, 1000, "aa"), "OK",
       "both answer 200 with byte-identical content (1000 B)"},
      {"both redirect alike", page(301, 162, "bb"), page(301, 162, "bb"), "OK",
       "both answer 301 with byte-identical content (162 B)"},
      {"+10.0 %", page(200, 1000, "aa"), page(200, 1100, "cc"), "WARN",
       "both answer 200 but the bodies differ: 1000 B there, 1.1 KiB here (+10.0%) — a page with a session id or a "
       "timestamp differs on every request, a page this far apart does not"},
      {"-10.0 %", page(200, 1000, "aa"), page(200, 900, "cc"), "WARN", ""},
      {"+10.1 %", page(200, 1000, "aa"), page(200, 1101, "cc"), "FAIL", ""},
      {"-10.1 %", page(200, 1000, "aa"), page(200, 899, "cc"), "FAIL", ""},
      {"other status", page(200, 1000, "aa"), page(404, 1000, "aa"), "FAIL", "the source answers 200, this node answers 404"},
      {"empty source body", page(200, 0, "e3"), page(200, 0, "e3"), "FAIL",
       "the source answered 200 with an empty body, which no comparison can be made against"},
      {"source silent", fetchResult{.err = "Couldn't connect to server"}, page(200, 10, "aa"), "FAIL",
       "the source did not answer (Couldn't connect to server), so there is nothing to compare"},
      {"here silent", page(200, 10, "aa"), fetchResult{.err = "Timeout was reached"}, "FAIL",
       "this node did not answer: Timeout was reached"},
  };
  for (const Case& c : cases) {
    ImportCheck row = httpVerdict("a.test/", c.source, c.here);
    EXPECT_EQ(row.Resource, "http") << c.name;
    EXPECT_EQ(row.Status, c.status) << c.name;
    // An empty `detail` in the table leaves the wording unchecked, so those cases pin only the
    // resource and the status.
    if (!c.detail.empty()) { EXPECT_EQ(row.Detail, c.detail) << c.name; }
  }
  EXPECT_EQ(verifyHTTP("a.test", "", 0, "127.0.0.1", "/", false).Detail,
            "no source address to compare against — pass --source-ip");
}

// The first output line is the file count, the second the bytes. The count decides: fewer files
// here fail, more only warn, and zero on the source fails even beside 4096 bytes, which an empty
// directory can take up by itself. A missing second line makes the output unusable, yet a second
// line that is not a number still passes when the counts agree.
TEST(VerifyFiles, CountsAgainstTheSource) {
  struct Case {
    std::string output;
    TreeCounts here;
    std::string status, detail;
  } cases[] = {
      {"10\n20480\n", {10, 20480}, "OK", "10 file(s), 20.0 KiB"},
      {"10\n20480\n", {12, 30000}, "WARN",
       "12 file(s) here against 10 on the source — files created here since the last pass, or excluded ones"},
      {"10\n20480\n", {9, 1024}, "FAIL", "9 of 10 file(s) are here (1.0 KiB of 20.0 KiB)"},
      {"0\n4096\n", {0, 0}, "FAIL",
       "the source reported no files at all, so there is nothing to compare — refusing to call that a match"},
      {"10\n", {10, 1}, "FAIL", "the source did not report a usable count"},
      {"10\nnot a number\n", {10, 5}, "OK", "10 file(s), 5 B"},
  };
  for (const Case& c : cases) {
    ImportCheck row = filesVerdict("/srv/a → /home/web1/a", c.output, c.here);
    EXPECT_EQ(row.Status, c.status) << c.output;
    EXPECT_EQ(row.Detail, c.detail) << c.output;
  }
  // The quote in the path is closed, escaped and reopened so that the path stays one shell word.
  // find prints one dot per file and wc counts the dots, so a file name holding a line feed still
  // counts once.
  EXPECT_EQ(remoteTreeCountCommand("/srv/it's", false),
            R"(find '/srv/it'\''s' -type f -printf '.' | wc -c; du -sb '/srv/it'\''s' | cut -f1)");
  // sudo goes before the two commands that read the tree, not before wc and cut, which only read a
  // pipe; -n makes it fail instead of asking for a password.
  EXPECT_EQ(remoteTreeCountCommand("/srv", true),
            "sudo -n find '/srv' -type f -printf '.' | wc -c; sudo -n du -sb '/srv' | cut -f1");
  // Empty credentials hold no login to count with; the row expected then is a warning, not a
  // failure.
  EXPECT_EQ(verifyFiles(liveCredentials{}, "/srv", "/home/web1/a").Status, "WARN");
}

TEST(VerifyMailbox, UnreadCountsWarnAndAnEmptySourceFails) {
  bool asked = false;
  // `asked` is captured by reference so that the test sees the call, and `t` by copy because the
  // returned closure outlives this parameter.
  auto local = [&](mailTotals t) {
    return [&asked, t]() -> base::Result<mailTotals> {
      asked = true;
      return t;
    };
  };
  ImportCheck row = mailVerdict("u → a@x.test", mailTotals{.messages = 10, .unseen = 2, .bytes = 2048},
                                local({.messages = 10, .unseen = 3}));
  EXPECT_EQ(row.Status, "WARN");
  EXPECT_EQ(row.Detail,
            "10 message(s) here, but 3 unread against 2 on the source — run a final pass to re-converge the flags");
  row = mailVerdict("m", mailTotals{.messages = 10, .unseen = 2, .bytes = 2048}, local({.messages = 10, .unseen = 2}));
  EXPECT_EQ(row.Detail, "10 message(s), 2 unread, 2.0 KiB on the source");
  row = mailVerdict("m", mailTotals{.messages = 10}, local({.messages = 9}));
  EXPECT_EQ(row.Detail, "9 of 10 message(s) are here");
  // The calls above have set the flag, so it is cleared before the case that must leave it false:
  // an empty source means the local mailbox is not read.
  asked = false;
  row = mailVerdict("m", mailTotals{}, local({}));
  EXPECT_EQ(row.Status, "FAIL");
  EXPECT_FALSE(asked);
  row = mailVerdict("m", base::Fail(base::New("LOGIN failed\nmore")), local({}));
  EXPECT_EQ(row.Detail, "the source mailbox could not be read: LOGIN failed");
}

TEST(VerifyDatabase, NoSourceTablesFailsEvenAgainstAnEmptyDatabase) {
  auto here = [](countMap m) { return [m]() -> base::Result<countMap> { return m; }; };
  liveCredentials creds;
  creds.MySQL = liveMySQLCredential{.Host = "h", .User = "u", .Password = "sekrit-pw"};
  // Both sides are empty and therefore equal, and the row must still fail.
  EXPECT_EQ(databaseVerdict("a → b", countMap{}, here({}), &creds).Detail,
            "the source reported no tables at all, so there is nothing to compare — refusing to call that a match");
  EXPECT_EQ(databaseVerdict("a → b", countMap{{"t1", 3}, {"t2", 4}}, here({{"t1", 3}, {"t2", 4}}), &creds).Detail,
            "2 table(s), 7 row(s), counts equal");
  ImportCheck differ = databaseVerdict("a → b", countMap{{"t1", 3}}, here({{"t1", 2}}), &creds);
  EXPECT_EQ(differ.Status, "FAIL");
  EXPECT_EQ(differ.Detail, "row counts differ: t1 3≠2");
  // The error text repeats the password held in `creds`, which must come out masked, since rows
  // are also written to the step's log.
  EXPECT_EQ(databaseVerdict("a → b", base::Fail(base::New("denied for sekrit-pw")), here({}), &creds).Detail,
            "the source database could not be counted: denied for ***");
}

TEST(LiveVerifyResultText, ColumnsAndLongNames) {
  const std::string fifty(50, 'n');
  LiveVerifyResult r{.ID = "lm-1-abcdef",
                     .Account = "web1",
                     .Checks = {{"http", "a.test/", "OK", "fine"}, {"files", fifty, "FAIL", ""}},
                     .OK = false};
  // The 50-byte name is cut to 45 bytes and an ellipsis, so FAIL still lines up with OK above it.
  // An empty detail leaves no trailing blanks.
  EXPECT_EQ(r.Text(), base::Sprintf("[kelvra] verification of lm-1-abcdef (web1)\n"
                                    "  RESOURCE   NAME                                           RESULT\n"
                                    "  http       a.test/                                        OK   fine\n"
                                    "  files      %s… FAIL\n"
                                    "\n  not ready — see the FAIL lines above\n",
                                    fifty.substr(0, 45)));
  r.Checks.pop_back();
  r.OK = true;
  EXPECT_TRUE(r.Text().ends_with("\n  every check passed\n"));
}

}  // namespace
}  // namespace kelvra::livemig
