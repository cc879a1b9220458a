#include "logtail/journal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::logtail {
namespace {

// Fixture entries in the journal's export format, made into a journal file
// by systemd-journal-remote and read by the real journalctl with
// --directory added through the Runner seam.
class RealJournal : public ::testing::Test {
 protected:
  // 7 + 6000 + 4 = 6011 bytes, well past the 4096 at which journalctl leaves a field out of its
  // JSON unless --all is given.
  static inline const std::string kLong = "stack: " + std::string(6000, 'x') + " end";
  // The export format has two forms: KEY=value on one line, or the key alone, a 64-bit length and
  // the raw value. The length lets the second form carry any byte.
  static void field(std::string& out, const std::string& key, const std::string& value, bool binary = false) {
    if (!binary) {
      out += key + "=" + value + "\n";
      return;
    }
    out += key + "\n";
    uint64_t n = value.size();
    // Lowest byte first, as the format demands: the 10-byte "bad \xff byte" gets 0a and then seven
    // zero bytes.
    for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out += value + "\n";
  }
  // Times are in microseconds. With binaryMessage only MESSAGE takes the length-prefixed form; the
  // other fields stay text.
  static void entry(std::string& out, int64_t us, std::initializer_list<std::pair<std::string, std::string>> fields,
                    bool binaryMessage = false) {
    field(out, "__REALTIME_TIMESTAMP", std::to_string(us));
    field(out, "__MONOTONIC_TIMESTAMP", std::to_string(us));
    field(out, "_BOOT_ID", "0123456789abcdef0123456789abcdef");
    for (const auto& [k, v] : fields) field(out, k, v, binaryMessage && k == "MESSAGE");
    // The blank line ends the entry; without it the next entry's fields would run into this one.
    out += "\n";
  }
  void SetUp() override {
    std::string exp;
    // 2025-12-16 10:13:20 UTC. The entries follow one second apart, so a test can cut between them
    // by whole seconds.
    const int64_t t0 = 1765880000000000;
    entry(exp, t0, {{"MESSAGE", "nginx started"}, {"PRIORITY", "6"}, {"_SYSTEMD_UNIT", "nginx.service"}, {"_PID", "42"}});
    entry(exp, t0 + 1000000, {{"MESSAGE", "upstream timed out"}, {"PRIORITY", "3"}, {"_SYSTEMD_UNIT", "nginx.service"}});
    // The byte ff is never valid UTF-8, so journalctl prints this message as an array of numbers,
    // not as a string.
    entry(exp, t0 + 2000000, {{"MESSAGE", "bad \xff byte"}, {"PRIORITY", "9"}, {"SYSLOG_IDENTIFIER", "CRON"}}, true);
    entry(exp, t0 + 3000000, {{"MESSAGE", "session opened"}, {"PRIORITY", "x"}, {"SYSLOG_IDENTIFIER", "CRON"}});
    entry(exp, t0 + 4000000, {{"MESSAGE", "hi"}, {"SYSLOG_IDENTIFIER", "dovecot"}, {"_SYSTEMD_UNIT", "dovecot.service"}});
    // Over journalctl's 4096-byte field limit for JSON output.
    entry(exp, t0 + 5000000, {{"MESSAGE", kLong}, {"_SYSTEMD_UNIT", "long.service"}});
    sys::Command cmd{.program = "/lib/systemd/systemd-journal-remote", .args = {"-o", dir_.path() + "/fx.journal", "-"}};
    // The "-" argument makes the tool read the entries from its standard input.
    cmd.input = exp;
    cmd.err = sys::Stream::Capture;
    sys::Completed r = sys::Execute(cmd);
    ASSERT_FALSE(r.err) << r.err.Message() << r.errout;
    // The directory is captured by value, and the arguments are copied because they arrive const.
    // The option may come last: journalctl takes options after match terms too.
    j_.Runner = [dir = dir_.path()](const base::Context& ctx, const std::vector<std::string>& args) {
      auto a = args;
      a.push_back("--directory=" + dir);
      return startJournalctl(ctx, a);
    };
  }
  static std::vector<std::string> texts(const std::vector<LogEntry>& es) {
    std::vector<std::string> out;
    for (const LogEntry& e : es) out.push_back(e.Level + " " + e.Text);
    return out;
  }
  testing::TempDir dir_;
  Journal j_;
};

TEST_F(RealJournal, TailReadsRecordsThroughJournalctl) {
  j_.Units = {"nginx"};
  auto got = j_.Tail(base::Context::Background(), {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(texts(*got), (std::vector<std::string>{"info nginx started", "error upstream timed out"}));
  EXPECT_EQ((*got)[0].At.RFC3339Nano(), "2025-12-16T10:13:20Z");
  EXPECT_EQ((*got)[0].Fields, (std::map<std::string, std::string>{{"unit", "nginx.service"}, {"pid", "42"}}));
  // Priority 3 passes; "nginx started" has 6, which is less severe, and drops out.
  got = j_.Tail(base::Context::Background(), {.Level = "error"});
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"error upstream timed out"}));

  // The unit and the identifier as alternatives; a byte-array message and
  // priorities out of range or not numbers read as info.
  j_.Units = {"dovecot"};
  // With both lists set the selection becomes match terms joined by "+", so an entry needs to fit
  // only one of them.
  j_.Identifiers = {"CRON"};
  got = j_.Tail(base::Context::Background(), {});
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"info bad \uFFFD byte", "info session opened", "info hi"}));
  got = j_.Tail(base::Context::Background(), {.Lines = 1, .Grep = "SESSION"});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());  // the newest record is read, then filtered
  j_.Contains = {"opened", "hi"};
  // This is t0 plus 3 seconds, exactly the time of "session opened", which shows that the lower
  // bound is inclusive.
  got = j_.Tail(base::Context::Background(), {.Since = base::Time::Unix(1765880003)});
  ASSERT_TRUE(got);
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"info session opened", "info hi"}));
}

TEST_F(RealJournal, AFieldOverFourKiBIsReadWhole) {
  j_.Units = {"long"};
  auto got = j_.Tail(base::Context::Background(), {});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Text, kLong);
}

TEST_F(RealJournal, FollowEndsWithTheContextAndStartFailuresAreNamed) {
  j_.Units = {"nginx"};
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Follow holds the test's own thread until the context ends, so the cancel has to come from
  // another one.
  std::thread stopper([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c();
  });
  int calls = 0;
  const auto start = std::chrono::steady_clock::now();
  base::Error err = j_.Follow(ctx, {}, [&](const LogEntry&) {
    calls++;
    return base::Error{};
  });
  // Destroying a thread that was not joined would terminate the whole test program.
  stopper.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(calls, 0);  // nothing before the call is replayed
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

  Journal missing;
  const std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
  // No Runner is set on this Journal, so the default start looks for journalctl on this PATH. The
  // old value is put back before the assertions, since a fatal one returns at once and would leave
  // later tests without their programs.
  setenv("PATH", dir_.path().c_str(), 1);  // no journalctl there
  auto got = missing.Tail(base::Context::Background(), {});
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message().rfind("journalctl: ", 0), 0u) << got.error().Message();
}

TEST(Journal, Arguments) {
  // The zone is an hour ahead of UTC, so the wall clock reads 11:13:20; the 10:13:20 expected
  // below proves the conversion.
  const base::Time since = base::Time::Unix(1765880000).In(3600, "CET");
  struct Case {
    std::vector<std::string> units, identifiers;
    bool follow;
    Query q;
    // The arguments joined by single blanks. An ending of "M=1" also tells the loop to set Match.
    std::string want;
  } cases[] = {
      {{"nginx"}, {}, false, {.Level = "error"}, "-o json --no-pager --all -u nginx -p 3 -n 300"},
      {{}, {}, false, {.Lines = 9000}, "-o json --no-pager --all -n 5000"},
      {{"nginx"}, {}, true, {.Lines = 20, .Level = "loud"}, "-o json --no-pager --all -u nginx -p 6 -f -n 0"},
      {{"php*-fpm", "dovecot"}, {}, false, {.Lines = 7}, "-o json --no-pager --all -u php*-fpm -u dovecot -n 7"},
      {{"php*-fpm", "dovecot"}, {"CRON"}, false, {},
       "-o json --no-pager --all _SYSTEMD_UNIT=dovecot.service + UNIT=dovecot.service + SYSLOG_IDENTIFIER=CRON -n 300"},
      {{"php8.2-fpm.service"}, {"x"}, false, {},
       "-o json --no-pager --all _SYSTEMD_UNIT=php8.2-fpm.service + UNIT=php8.2-fpm.service + SYSLOG_IDENTIFIER=x -n 300"},
      {{}, {"CRON"}, false, {.Since = since, .Until = since},
       "-o json --no-pager --all -t CRON --since 2025-12-16 10:13:20 --utc --until 2025-12-16 10:13:20 --utc -n 300 M=1"},
  };
  for (const Case& c : cases) {
    Journal j;
    j.Units = c.units;
    j.Identifiers = c.identifiers;
    if (c.want.ends_with("M=1")) j.Match = {"M=1"};
    std::string got;
    for (const std::string& a : j.args(c.follow, c.q)) got += (got.empty() ? "" : " ") + a;
    EXPECT_EQ(got, c.want);
  }
  // A unit gives two terms: _SYSTEMD_UNIT for what its processes logged, UNIT for what systemd
  // logged about it.
  EXPECT_EQ(journalTerms({"cron"}, {"CRON"}),
            (std::vector<std::string>{"_SYSTEMD_UNIT=cron.service", "+", "UNIT=cron.service", "+", "SYSLOG_IDENTIFIER=CRON"}));
}

TEST(Journal, MessagesAndOverlongLines) {
  EXPECT_EQ(decodeJournalMessage(R"("plain")"), "plain");
  EXPECT_EQ(decodeJournalMessage("[104,105]"), "hi");
  // 192 (c0) cannot occur in UTF-8, so that one byte becomes U+FFFD and its neighbours stay.
  EXPECT_EQ(decodeJournalMessage("[104,192,105]"), "h\uFFFDi");
  EXPECT_EQ(decodeJournalMessage("null"), "");
  EXPECT_EQ(decodeJournalMessage(""), "");
  EXPECT_EQ(decodeJournalMessage("[300]"), "");
  EXPECT_EQ(decodeJournalMessage("17"), "");

  // journalctl prints a field this long only with --all; a stand-in for it
  // feeds the line, which ends the read with the too-long error.
  Journal j;
  j.Runner = [](const base::Context&, const std::vector<std::string>&) -> base::Result<JournalRun> {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Fail(base::New("pipe"));
    // The line is far larger than a pipe's buffer, so a write on the test's thread would block
    // before Tail could read. The thread sits in a shared_ptr because std::function needs a
    // copyable callable.
    auto writer = std::make_shared<std::thread>([fd = p[1]] {
      const std::string lines = "-- Boot x --\n\n{\"MESSAGE\":\"ok\"}\r\nnot json\n{\"MESSAGE\":\"" +
                                std::string(kJournalLineMax, 'm') + "\"}\n";
      // A write to a pipe may take only part of the data, so the loop goes on from what was
      // accepted.
      size_t off = 0;
      while (off < lines.size()) {
        ssize_t n = ::write(fd, lines.data() + off, lines.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(fd);
    });
    return JournalRun{p[0], [writer] {
                        writer->join();
                        return base::Error{};
                      }};
  };
  auto got = j.Tail(base::Context::Background(), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrTooLong())) << got.error().Message();
  std::vector<std::string> seen;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Covers a "--" line, a CRLF ending, a blank line, a byte array, broken JSON and a last line
  // without a newline.
  const std::string small = "-- notes --\n{\"MESSAGE\":\"a\",\"PRIORITY\":\"2\"}\r\n\n{\"MESSAGE\":[98]}\n{bad\n{\"MESSAGE\":\"c\"}";
  // This fits the pipe's buffer, so no writer thread is needed. The write end must be closed
  // before the scan, or the reader would wait for more instead of seeing the end.
  ASSERT_EQ(::write(fds[1], small.data(), small.size()), static_cast<ssize_t>(small.size()));
  ::close(fds[1]);
  EXPECT_FALSE(scanJSONL(fds[0], [&](const journalRecord& r) {
    seen.push_back(decodeJournalMessage(r.Message) + r.Priority);
    return base::Error{};
  }));
  ::close(fds[0]);
  // Each text is the message followed by the raw priority, which is empty for the last two
  // records.
  EXPECT_EQ(seen, (std::vector<std::string>{"a2", "b", "c"}));
}

}  // namespace
}  // namespace kelvra::logtail
