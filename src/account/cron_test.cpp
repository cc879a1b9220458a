// The managed crontab block, the schedule grammar and the next starts; the
// real crontab command in the private node of account_testing.hpp.
#include "account/cron.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "account/account_testing.hpp"
#include "opreg/failure.hpp"
#include "sys/run.hpp"

namespace kelvra::account {
namespace {

CronJob job(std::string schedule, std::string command, std::string mail) {
  CronJob j{.Schedule = std::move(schedule), .Kind = "command", .Command = std::move(command), .Mail = std::move(mail),
            .Enabled = true, .Managed = true};
  j.ID = cronJobID(j.Schedule, j.Kind, cronPayload(j));
  return j;
}

TEST(CronBlock, TheEntryForErrorsMail) {
  EXPECT_EQ(kCronMarker.size(), 57u);
  cronFile f = parseCrontab("MAILTO=me\n0 1 * * * /bin/hand");
  f.Jobs.push_back(job("*/5 * * * *", "date +%F", "errors"));
  std::string text = renderCrontab(f, "alice");
  const std::string want_tail =
      "MAILTO=\"alice\"\n*/5 * * * * __out=$(date +\\%F 2>&1); __rc=$?; [ $__rc -eq 0 ] || { printf '\\%s\\n' "
      "\"$__out\"; exit $__rc; }\n";
  EXPECT_EQ(text.substr(text.size() - want_tail.size()), want_tail);
  EXPECT_EQ(text.substr(0, text.find("#kelvra:v1")),
            "MAILTO=me\n0 1 * * * /bin/hand\n\n" + std::string(kCronMarker) +
                "\n# Edit these in the panel. Lines above this marker are left alone.\n"
                "PATH=/usr/local/bin:/usr/bin:/bin\nTMPDIR=/home/alice/tmp\n\n");

  // Read back: the same job; a hand edit of its entry is undone; a hand
  // line inside the block moves above the marker.
  std::string edited = text + "30 2 * * * /bin/mine\n";
  size_t entry = edited.find("*/5 * * * * __out");
  edited.replace(entry, 4, "*/9");
  cronFile back = parseCrontab(edited);
  ASSERT_EQ(back.Jobs.size(), 1u);
  EXPECT_EQ(back.Jobs[0].ID, f.Jobs[0].ID);
  EXPECT_TRUE(back.Jobs[0].Enabled);
  EXPECT_EQ(back.Jobs[0].Schedule, "*/5 * * * *");
  ASSERT_EQ(back.Foreign.size(), 2u);
  EXPECT_EQ(back.Foreign[1].Line, "30 2 * * * /bin/mine");
  std::string again = renderCrontab(back, "alice");
  EXPECT_EQ(again.substr(0, again.find(kCronMarker)), "MAILTO=me\n0 1 * * * /bin/hand\n\n30 2 * * * /bin/mine\n\n");
  EXPECT_EQ(again.substr(again.find("#kelvra:v1")), text.substr(text.find("#kelvra:v1")));

  // Disabled: no MAILTO line, the entry behind the off prefix.
  back.Jobs[0].Enabled = false;
  std::string off = renderCrontab(back, "alice");
  EXPECT_EQ(off.find("MAILTO=\"alice\""), std::string::npos);
  EXPECT_NE(off.find("\n#kelvra-off */5 * * * * __out"), std::string::npos);
  EXPECT_FALSE(parseCrontab(off).Jobs[0].Enabled);
  // The last job gone: no block at all, hand lines byte for byte.
  back.Jobs.clear();
  EXPECT_EQ(renderCrontab(back, "alice"), "MAILTO=me\n0 1 * * * /bin/hand\n\n30 2 * * * /bin/mine\n");
  EXPECT_EQ(renderCrontab(parseCrontab("\n\nA=1\r\nx"), "u"), "A=1\nx\n");
}

TEST(CronBlock, InjectionIsWrittenBackSafely) {
  CronJob j = job("0 * * * *", "echo ok", "always");
  j.MailTo = "a\"b c\nd";
  j.Description = std::string("line\r\nbreak ") + std::string(250, 'x');
  cronFile f;
  f.Jobs.push_back(j);
  std::string text = renderCrontab(f, "bob");
  EXPECT_NE(text.find("MAILTO=\"a\\\"b c\\nd\"\n"), std::string::npos) << text;
  std::string comment = "# " + cronCommentText(j.Description) + "\n";
  EXPECT_EQ(cronCommentText(j.Description).size(), 200u);
  EXPECT_EQ(cronCommentText(j.Description).substr(0, 11), "line  break");
  EXPECT_NE(text.find(comment), std::string::npos);
  cronFile back = parseCrontab(text);
  ASSERT_EQ(back.Jobs.size(), 1u);
  EXPECT_EQ(back.Jobs[0].Description, cronCommentText(j.Description));
  EXPECT_EQ(back.Jobs[0].MailTo, j.MailTo);
  CronJob url{.Kind = "url", .URL = "https://x.test/a b'c"};
  EXPECT_EQ(cronPayload(url), "curl -fsS --max-time 300 'https://x.test/a b'\\''c'");
  EXPECT_EQ(escapeCronPercent("a%b\\%c\\%%"), "a\\%b\\%c\\%\\%");
  // Meta JSON escapes as the Go writer does.
  CronJob html = job("@daily", "a<b>&c\u2028", "off");
  auto decoded = parseCronMeta("#kelvra:v1 " + encodeCronMeta(html));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Command, html.Command);
}

TEST(CronSchedules, GrammarTable) {
  struct Case {
    std::string expr, err;
  } cases[] = {
      {"", "the schedule is empty"},
      {"@REBOOT", ""},
      {"@every", "\"@every\" is not a schedule cron understands"},
      {"* * * *", "a schedule has five fields (minute hour day-of-month month day-of-week), this has 4"},
      {"*/0 * * * *", "minute: \"0\" is not a step"},
      {"61 * * * *", "minute: \"61\" is outside 0-59"},
      {"1,,2 * * * *", "minute: empty value in \"1,,2\""},
      {"x * * * *", "minute: \"x\" is not a number"},
      {"0 0 * mon jan", ""},
      {"5-1 * * * *", "minute: \"5-1\" is outside 0-59"},
      {"+5/+15 * * * *", ""},
      {"0 0 * *\n* /tmp/x", "a schedule is one line: it may not hold a line break or a control character"},
      {"0 0\r* * *", "a schedule is one line: it may not hold a line break or a control character"},
      {"@daily\n", ""},
      {"0\t0 * * *", ""},
  };
  for (const Case& c : cases) {
    auto s = parseSchedule(c.expr);
    EXPECT_EQ(s ? "" : s.error().Message(), c.err) << c.expr;
  }
  auto s = parseSchedule("0 0 * mon jan");
  EXPECT_EQ(s->sets[3], std::set<int>{1});
  EXPECT_EQ(s->sets[4], std::set<int>{1});
  EXPECT_EQ(parseSchedule("* * * * 7")->sets[4], std::set<int>{0});
  EXPECT_EQ(parseSchedule("5/15 * * * *")->sets[0], (std::set<int>{5, 20, 35, 50}));
  EXPECT_EQ(parseSchedule("5/1 * * * *")->sets[0], std::set<int>{5});
  EXPECT_EQ(minGap(*parseSchedule("*/7 * * * *")), 4);
  EXPECT_EQ(minGap(*parseSchedule("*/15 * * * *")), 15);
  EXPECT_EQ(minGap(*parseSchedule("0 3 * * *")), 0);
  CronJob j = job("*/7 * * * *", "x", "off");
  EXPECT_EQ(j.Warnings, std::vector<std::string>{});
  annotateSchedule(j);
  EXPECT_EQ(j.EveryMinutes, 4);
  EXPECT_EQ(j.Warnings.size(), 1u);
  CronJob never = job("0 0 31 2 *", "x", "off");
  annotateSchedule(never);
  EXPECT_TRUE(never.NextRuns.empty());
}

// The naive reference: every minute of the window, in local time.
std::vector<std::time_t> minuteWalk(std::time_t now, int count, const CronSchedule& s) {
  std::vector<std::time_t> out;
  std::tm lim{};
  ::localtime_r(&now, &lim);
  lim.tm_year += 1;
  lim.tm_isdst = -1;
  std::time_t limit = std::mktime(&lim);
  for (std::time_t t = now - now % 60 + 60; t < limit && int(out.size()) < count; t += 60) {
    std::tm local{};
    ::localtime_r(&t, &local);
    if (cronMatches(local, s)) out.push_back(t);
  }
  return out;
}

TEST(CronSchedules, NextRunsEqualTheMinuteWalkAcrossDaylightSaving) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  setenv("TZ", "Europe/Amsterdam", 1);
  ::tzset();
  // 2026-03-28 12:00 UTC and 2026-10-24 12:00 UTC: the weekends of the changes.
  for (std::time_t now : {std::time_t(1774699200), std::time_t(1792843200)}) {
    for (const char* expr : {"30 2 * * *", "*/20 1-3 * * *", "0 0 31 2 *", "15 * 29 * 0", "0 3 * * sun"}) {
      auto s = parseSchedule(expr);
      ASSERT_TRUE(s);
      EXPECT_EQ(nextRuns(now, 8, *s), minuteWalk(now, 8, *s)) << expr << " from " << now;
    }
  }
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  ::tzset();
}

// The real crontab command in the private node.
class Crontab : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::InPrivateNode()) GTEST_SKIP() << testing::SkipReason();
    if (!cronAvailable()) GTEST_SKIP() << "crontab is not installed";
    removeUser();
    base::Error err = sys::RunQ("useradd", {"-m", "crona"});
    ASSERT_EQ(err, nullptr) << err.Message();
  }
  void TearDown() override {
    if (testing::InPrivateNode() && cronAvailable()) removeUser();
  }
  // userdel leaves the user's crontab in the spool, where a new user of the
  // same name would find it: it goes first.
  static void removeUser() {
    (void)sys::RunQ("crontab", {"-u", "crona", "-r"});
    (void)sys::RunQ("userdel", {"-r", "crona"});
  }
};

TEST_F(Crontab, RoundTripARefusedCrontabAndALongLine) {
  EXPECT_EQ(*readCrontab("crona"), "");
  state::Account a;
  a.Username = "crona";
  testing::Collected c;
  cronFile f = parseCrontab("# mine\n0 1 * * * /bin/true\n");
  f.Jobs.push_back(job("@hourly", "echo 100%", "always"));
  const std::string text = renderCrontab(f, "crona");
  ASSERT_EQ(writeCrontab(c.ctx, a, text), nullptr);
  auto read = readCrontab("crona");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, text);
  EXPECT_EQ(parseCrontab(*read).Jobs[0].ID, f.Jobs[0].ID);
  EXPECT_EQ(sys::Output("stat", {"-c", "%a %U", "/home/crona/tmp"}).text, "700 crona");

  base::Error err = writeCrontab(c.ctx, a, "this is not a crontab line\n");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err.Message().rfind("installing the crontab of crona: ", 0), 0u) << err.Message();
  EXPECT_EQ(*readCrontab("crona"), text) << "the old crontab stays in force";

  std::string huge = text + "# " + std::string(2 << 20, 'x') + "\n";
  EXPECT_EQ(crontabTooLong(huge), "a line is longer than 1 MiB");
  EXPECT_EQ(crontabTooLong(text), "");
  EXPECT_EQ(accountTmpDir("nosuchuserhere"), "/home/nosuchuserhere/tmp");
  EXPECT_EQ(ensureAccountTmp("nosuchuserhere"), nullptr);
}

// A crontab the account made larger than the bound is refused whole, and
// one at the bound is read.
TEST_F(Crontab, AnOversizedCrontabIsRefusedWhole) {
  std::string big;
  while (big.size() + 64 <= kCrontabMaxBytes) big += "# " + std::string(61, 'x') + "\n";
  auto put = sys::RunInput(big, "crontab", {"-u", "crona", "-"});
  ASSERT_TRUE(put) << put.error().Message();
  auto fits = readCrontab("crona");
  ASSERT_TRUE(fits) << fits.error().Message();
  EXPECT_EQ(fits->size(), big.size());
  big += std::string(64, '#') + "\n";
  put = sys::RunInput(big + "0 1 * * * /bin/true\n", "crontab", {"-u", "crona", "-"});
  ASSERT_TRUE(put) << put.error().Message();
  auto over = readCrontab("crona");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "reading the crontab of crona: it holds more than 262144 bytes; shorten it with crontab -e");
  const opreg::Failure* f = base::As<opreg::Failure>(over.error());
  ASSERT_NE(f, nullptr) << "refused with a code of its own, not as an internal error";
  EXPECT_EQ(f->Code, "file_too_large");
}

}  // namespace
}  // namespace kelvra::account
