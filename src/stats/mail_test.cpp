// The mail pass against the real journalctl: fixture entries become a real
// journal file (systemd-journal-remote), which a journalctl on the front of
// PATH reads with --directory, so the offset form of the installed version
// reaches the reader as it is.
#include "stats/mail.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/fmt.hpp"
#include "stats/mailparse.hpp"
#include "stats/mailtrack.hpp"
#include "sys/process.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::stats {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// The unit is what journalctl's -u arguments select by; the identifier is the program name shown
// in the line.
struct entry {
  const char* unit;
  const char* ident;
  std::string message;
};

bool isLocal(std::string_view d) { return d == "example.com" || d == "shop.test"; }

// A journal directory the stand-in journalctl reads.
class Journal {
 public:
  Journal() {
    bin_.Add("journalctl", "echo \"$*\" >> \"$LOG\"\n[ -f '" + dir_.path() +
                               "/fail' ] && exit 1\nexec /usr/bin/journalctl --directory='" + dir_.path() + "' \"$@\"");
  }
  // Appends entries a minute apart, ending `ago` seconds before now.
  void Add(const std::vector<entry>& es, int64_t ago = 3600) {
    std::string text;
    const int64_t end = base::Time::Now().UnixNano() / 1000 - ago * 1000000;
    for (size_t i = 0; i < es.size(); i++) {
      // Nine entries with ago at 3600 run from 68 to 60 minutes before now, one a minute, in the
      // order given.
      const int64_t usec = end - int64_t(es.size() - 1 - i) * 60000000;
      // Goes on counting across calls of Add, so later entries keep rising monotonic times and
      // process ids of their own.
      ++mono_;
      text += base::Sprintf(
          "__REALTIME_TIMESTAMP=%d\n__MONOTONIC_TIMESTAMP=%d\n_BOOT_ID=0123456789abcdef0123456789abcdef\n"
          "_HOSTNAME=mx\n_SYSTEMD_UNIT=%s\nSYSLOG_IDENTIFIER=%s\n_PID=%d\nMESSAGE=%s\n\n",
          usec, mono_ * 1000, es[i].unit, es[i].ident, 100 + mono_, es[i].message);
    }
    sys::Command cmd{.program = "/lib/systemd/systemd-journal-remote",
                     .args = {"-o", dir_.path() + "/fixture.journal", "-"}, .input = text};
    // A failed assertion leaves only Add; the test that called it runs on with an incomplete
    // journal.
    ASSERT_FALSE(sys::Execute(cmd).err) << "systemd-journal-remote (scripts/install-deps.sh) must be installed";
  }
  void Fail(bool on) {
    if (on)
      WriteFile(dir_.path() + "/fail", "");
    else
      fs::remove(dir_.path() + "/fail");
  }
  std::string Calls() const { return bin_.Calls(); }

 private:
  kelvra::testing::TempDir dir_;
  sys::StandIns bin_;
  int64_t mono_ = 0;
};

// Gives three events: sent for example.com, received and spam for shop.test. The refused recipient
// becomes a limit hit and no event, and 4B5C6D7E8F stays queued because no delivery line follows.
const std::vector<entry> kMail = {
    {"postfix@-.service", "postfix/submission/smtpd",
     "3F2A1B0C9D: client=laptop[203.0.113.5], sasl_method=PLAIN, sasl_username=alice@example.com"},
    {"postfix@-.service", "postfix/qmgr", "3F2A1B0C9D: from=<alice@example.com>, size=1234, nrcpt=2 (queue active)"},
    {"postfix@-.service", "postfix/smtp",
     "3F2A1B0C9D: to=<bob@remote.org>, relay=mx.remote.org[198.51.100.7]:25, delay=1, dsn=2.0.0, status=sent (250 ok)"},
    {"postfix@-.service", "postfix/lmtp",
     "3F2A1B0C9D: to=<carol@shop.test>, relay=mx[private/dovecot-lmtp], delay=0.2, dsn=2.0.0, status=sent (250 ok)"},
    {"postfix@-.service", "postfix/smtpd",
     "NOQUEUE: milter-reject: RCPT from localhost[127.0.0.1]: 451 4.7.1 Kelvra: hourly sending limit reached, please "
     "try again later; from=<shop@shop.test> to=<x@remote.org> proto=ESMTP"},
    {"postfix@-.service", "postfix/qmgr", "4B5C6D7E8F: from=<shop@shop.test>, size=10, nrcpt=1 (queue active)"},
    {"rspamd.service", "rspamd", "<a1>; task; action: add header, rcpt: <carol@shop.test>"},
    {"dovecot.service", "dovecot", "lmtp(carol@shop.test): saved mail to INBOX"},
    {"cron.service", "CRON", "3F2A1B0C9D: to=<bob@example.com>, status=sent"},  // not a mail unit
};

class MailPass : public ::testing::Test {
 protected:
  std::pair<ScanResult, base::Error> collect() const { return c_.CollectMail(isLocal); }
  std::string file(const std::string& rel) const { return ReadFile(c_.root() + "/" + rel); }
  // The store's files of a pass, without the moments of the collector's clock.
  static std::map<std::string, std::string> files(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), root);
      // The lock and the cursor file are kept out of the comparison between two stores.
      if (rel == ".lock" || rel == "mail/cursor.json") continue;
      mailDayFile d;
      trackDayFile t;
      std::string body = ReadFile(e.path());
      // "mail/" is five characters long, so a slash found from there on means a day file in a
      // domain's directory; mail/totals.json has none and is compared as it stands.
      if (rel.starts_with("mail/") && rel.find('/', 5) != std::string::npos && base::UnmarshalJSON(body, d)) {
        // Two collectors run at different moments, so this field would differ even when the counts
        // agree.
        d.UpdatedAt = {};
        body = base::ToJSON(d);
      } else if (rel.starts_with("mailtrack/") && base::UnmarshalJSON(body, t)) {
        t.UpdatedAt = {};
        body = base::ToJSON(t);
      }
      out[rel] = body;
    }
    return out;
  }

  // Stands before c_ because members are built in this order and c_ takes its path from root_.
  kelvra::testing::ScopedRoot root_;
  Collector c_{.Root = root_.path() + "/stats"};
  Journal j_;
};

TEST_F(MailPass, FoldsTheJournalAndFollowsTheCursor) {
  j_.Add(kMail);
  auto [res, err] = collect();
  ASSERT_FALSE(err) << err.Message();
  // The version is asked for before the read, and with no cursor stored yet the read starts two
  // days back.
  EXPECT_EQ(j_.Calls(),
            "--version\n-u postfix@* -u postfix -u dovecot -u rspamd -o short-iso --no-pager --show-cursor "
            "--since=-2 days\n");
  EXPECT_EQ(res.Lines, 8);  // the cron line is not read
  EXPECT_EQ(res.Messages, 3);
  EXPECT_EQ(res.Tracked, 2);

  MailTotals totals = c_.loadMailTotals();
  EXPECT_EQ(totals["example.com"].Sent, 1);
  EXPECT_EQ(totals["shop.test"].Received, 1);
  mailCursor cur;
  ASSERT_TRUE(*readJSON(c_.root() + "/mail/cursor.json", cur));
  EXPECT_TRUE(cur.Cursor.starts_with("s=")) << cur.Cursor;
  EXPECT_FALSE(cur.LastAt.IsZero());

  auto buckets = c_.MailBuckets(Query{.Resolution = "day"});
  ASSERT_TRUE(buckets);
  MailBucket shop;  // the entries may straddle a UTC midnight
  for (const MailBucket& b : buckets->Buckets) {
    if (b.Domain != "shop.test") continue;
    shop.Received += b.Received;
    shop.Spam += b.Spam;
    shop.BytesIn += b.BytesIn;
  }
  EXPECT_EQ(shop.Received, 1);
  EXPECT_EQ(shop.Spam, 1);
  // The delivery line carries no size; 1234 comes from the earlier qmgr line with the same queue
  // id.
  EXPECT_EQ(shop.BytesIn, 1234);

  // What the other subsystems' readers read.
  std::vector<LimitHit> hits;
  ASSERT_TRUE(*readJSON(c_.root() + "/" + std::string(kLimitHitsFile), hits));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].Sender, "shop@shop.test");
  std::vector<SenderProfile> senders;
  ASSERT_TRUE(*readJSON(c_.root() + "/" + std::string(kSendersFile), senders));
  ASSERT_EQ(senders.size(), 2u);
  EXPECT_EQ(senders[0].AuthUsers, std::vector<std::string>{"alice@example.com"});
  // The id is given in lower case while the log has it in upper case, so the lookup must not
  // depend on case.
  auto tracked = c_.TrackedMessages(TrackQuery{.ID = "3f2a1b0c9d"});
  ASSERT_TRUE(tracked);
  ASSERT_EQ(tracked->Messages.size(), 2u);  // out for example.com, in for shop.test
  QueueTable queue;
  ASSERT_TRUE(*readJSON(c_.root() + "/mail/queue.json", queue));
  // Nothing has delivered this message yet, so its size must outlast the pass in queue.json for
  // the third pass below.
  EXPECT_EQ(queue.at("4B5C6D7E8F").Size, 10);

  // No new lines: the cursor stays, nothing counts again.
  const std::string before = file("mail/totals.json");
  auto [again, err2] = collect();
  ASSERT_FALSE(err2) << err2.Message();
  EXPECT_EQ(again.Messages, 0);
  mailCursor same;
  ASSERT_TRUE(*readJSON(c_.root() + "/mail/cursor.json", same));
  EXPECT_EQ(same.Cursor, cur.Cursor);
  EXPECT_EQ(file("mail/totals.json"), before);
  // Proves that the second pass resumed from the cursor, where the unchanged totals alone could
  // not tell how it read.
  EXPECT_NE(j_.Calls().find("--after-cursor=" + cur.Cursor + "\n"), std::string::npos) << j_.Calls();

  // New lines: only they count; the restored queue gives the sender and size.
  j_.Add({{"postfix@-.service", "postfix/smtp",
           "4B5C6D7E8F: to=<z@remote.org>, relay=r, delay=1, dsn=2.0.0, status=sent (250 ok)"}},
         60);
  // The new entry is dated one minute ago and the first ones at least an hour, so it lies behind
  // the stored cursor.
  auto [third, err3] = collect();
  ASSERT_FALSE(err3) << err3.Message();
  EXPECT_EQ(third.Lines, 1);
  EXPECT_EQ(third.Messages, 1);
  totals = c_.loadMailTotals();
  // The delivery line names no sender; shop.test can only come from the queue saved by the first
  // pass.
  EXPECT_EQ(totals["shop.test"].Sent, 1);
  EXPECT_EQ(totals["example.com"].Sent, 1);
}

TEST_F(MailPass, FailedPassesCountNothingTwice) {
  j_.Add(kMail);
  // A reader that fails writes nothing.
  j_.Fail(true);
  auto [r1, e1] = collect();
  EXPECT_EQ(e1.Message(), "journalctl: exit status 1");
  j_.Fail(false);
  // The journal is read to its end before anything is staged, so a failing reader does not even
  // create the directory.
  EXPECT_FALSE(fs::exists(c_.root() + "/mail"));

  // A failure after the day files are staged (the totals path is a
  // directory) leaves the store as it was.
  fs::create_directories(c_.root() + "/mail/totals.json");
  auto [r2, e2] = collect();
  ASSERT_TRUE(e2);
  EXPECT_NE(e2.Message().find("totals.json"), std::string::npos) << e2.Message();
  // The day files are staged before the totals, so their absence shows that the failed pass put
  // none of its files in place.
  EXPECT_FALSE(fs::exists(c_.root() + "/mail/example.com"));
  EXPECT_FALSE(fs::exists(c_.root() + "/mail/cursor.json"));
  fs::remove(c_.root() + "/mail/totals.json");

  // A crash mid-pass: a staged pass left behind is dropped by the next one.
  WriteFile(c_.root() + "/.mail-pass/mail/totals.json", R"({"example.com":{"sent":7}})");
  auto [r3, e3] = collect();
  ASSERT_FALSE(e3) << e3.Message();
  EXPECT_EQ(r3.Messages, 3);

  // The store equals that of one clean pass over the same journal.
  Collector clean{.Root = root_.path() + "/clean"};
  auto [r4, e4] = clean.CollectMail(isLocal);
  ASSERT_FALSE(e4) << e4.Message();
  // A count doubled by one of the failed passes, or an entry lost to them, would make the two maps
  // differ.
  EXPECT_EQ(files(c_.root()), files(clean.root()));
}

TEST_F(MailPass, OverlongLineStopsTheReader) {
  // The message alone is over the limit of 1048576 bytes, whatever the prefix adds. The second
  // entry is of normal length and must leave no trace either.
  j_.Add({{"postfix@-.service", "postfix/smtp", "3F2A1B0C9D: " + std::string((1 << 20) + 10, 'x')},
          {"postfix@-.service", "postfix/qmgr", "3F2A1B0C9E: from=<a@example.com>, size=1"}});
  auto [res, err] = collect();
  // The reader kills journalctl at this point, yet the error must name the line length and not the
  // child's exit.
  EXPECT_EQ(err.Message(), "bufio.Scanner: token too long");
  EXPECT_FALSE(fs::exists(c_.root() + "/mail"));
}

TEST(MailJournal, OffsetAdapter) {
  // The first two get their colon; the other three must come back unchanged, among them an offset
  // that already has one and a line that has no time at all.
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"2026-03-10T12:05:00+0000 mx postfix/smtp[1]: x", "2026-03-10T12:05:00+00:00 mx postfix/smtp[1]: x"},
      {"2026-03-10T12:05:00-0230 mx a: b", "2026-03-10T12:05:00-02:30 mx a: b"},
      {"2026-03-10T12:05:00+00:00 mx a: b", "2026-03-10T12:05:00+00:00 mx a: b"},
      {"2026-03-10T12:05:00Z mx a: b", "2026-03-10T12:05:00Z mx a: b"},
      {"-- No entries --", "-- No entries --"},
  };
  for (const auto& c : cases) {
    std::string line = c.in;
    colonOffset(line);
    EXPECT_EQ(line, c.want);
  }
  EXPECT_EQ(journalArgs("s=1;i=2").back(), "--after-cursor=s=1;i=2");
}

TEST(MailBuckets, WindowEmptyAndTruncation) {
  kelvra::testing::ScopedRoot root;
  // The clock is fixed, so UpdatedAt does not depend on when the test runs.
  Collector c{.Root = root.path() + "/stats", .Now = [] { return *base::ParseRFC3339("2026-08-07T12:00:00Z"); }};
  std::map<std::string, mailDayFile> days;
  auto add = [&](const char* at, const char* domain, const char* kind, int64_t bytes) {
    c.applyMailEvent(days, {*base::ParseRFC3339(at), domain, kind, bytes});
  };
  add("2026-08-06T23:59:59+02:00", "a.test", "sent", 100);  // 21:59 UTC
  add("2026-08-07T00:00:01Z", "a.test", "spam", 0);
  add("2026-08-07T10:00:00Z", "a.test", "received", 7);
  // An unknown kind counts nothing, and it falls into hour 10, which the received message has
  // already opened.
  add("2026-08-07T10:30:00Z", "a.test", "odd", 0);
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days.at("a.test|2026-08-06").Hours.count("21"), 1u);
  for (const auto& [k, f] : days) ASSERT_FALSE(writeJSONAtomic(c.mailDayPath(f.Domain, f.Day), f));
  // Only byte sums: no day bucket, no hour bucket.
  mailDayFile bytesOnly{.Domain = "b.test", .Day = "2026-08-07", .Hours = {{"3", {.BytesIn = 5}}},
                        .Total = mailHourJSON{.BytesIn = 5}};
  // Written directly and not through applyMailEvent, which would raise a counter along with the
  // bytes.
  ASSERT_FALSE(writeJSONAtomic(c.mailDayPath("b.test", "2026-08-07"), bytesOnly));

  auto day = c.MailBuckets(Query{.Since = *base::ParseRFC3339("2026-08-06T09:00:00Z"), .Resolution = "day"});
  ASSERT_TRUE(day);
  ASSERT_EQ(day->Buckets.size(), 1u);  // 2026-08-06 starts before Since
  EXPECT_EQ(day->Buckets[0].Spam, 1);
  EXPECT_EQ(day->Buckets[0].Received, 1);
  auto hour = c.MailBuckets(Query{.Since = *base::ParseRFC3339("2026-08-06T09:00:00Z"), .Resolution = "hour"});
  ASSERT_TRUE(hour);
  // Hour 21 of the first day and hours 0 and 10 of the second. The first day's hour is inside the
  // window although the day itself, starting at midnight, was not.
  ASSERT_EQ(hour->Buckets.size(), 3u);
  EXPECT_EQ(hour->Buckets[0].BytesOut, 100);
  EXPECT_EQ(hour->Buckets[0].Start.RFC3339(), "2026-08-06T21:00:00Z");
  // A domain without files gives an empty result, not an error.
  EXPECT_TRUE(c.MailBuckets(Query{.Domains = {"none.test"}})->Buckets.empty());

  // 5001 buckets without a limit give 5000 and the truncated mark.
  for (int d = 0; d < 209; d++) {
    mailDayFile f{.Domain = "many.test", .Day = dayText(base::Time::Unix(1780000000 + int64_t(d) * 86400))};
    // 208 full days give 208 * 24 = 4992 hours and the last day adds 9, which makes 5001, one more
    // than the limit.
    for (int h = 0; h < 24 && d * 24 + h < 5001; h++) f.Hours[std::to_string(h)].add("sent", 1);
    ASSERT_FALSE(writeJSONAtomic(c.mailDayPath("many.test", f.Day), f));
  }
  // No resolution is given, which reads the hours; these files have no total, so a query by day
  // would find nothing in them.
  auto many = c.MailBuckets(Query{.Domains = {"many.test"}});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->Buckets.size(), 5000u);
  EXPECT_TRUE(many->Truncated);
}

}  // namespace
}  // namespace kelvra::stats
