#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/paths.hpp"
#include "mail/dkim.hpp"
#include "mail/mail_role.hpp"
#include "mail/webmail_forward.hpp"
#include "sys/reload_pending.hpp"
#include "sys/rspamd.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

// ---- installing the role ------------------------------------------------------------

class RoleInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stand-ins record each call; `systemctl show` reports every unit as
    // disabled, `apt-cache` knows no Valkey (as on Debian 12).
    for (const char* tool : {"apt-get", "chown"}) tools.Add(tool, std::string("echo \"") + tool + " $*\" >> \"$LOG\"");
    tools.Add("debconf-set-selections", "echo \"debconf-set-selections\" >> \"$LOG\"; cat >> \"$LOG\"");
    tools.Add("apt-cache", "exit 100");
    // The show verb answers without being logged, so looking at unit states leaves no trace in
    // Calls(). The other verbs are logged and do nothing.
    tools.Add("systemctl",
              "case \"$1\" in show) for u in \"$@\"; do case $u in -*|show) ;; *) printf 'Id=%s\\nUnitFileState=disabled\\n"
              "ActiveState=inactive\\n\\n' \"$u\";; esac; done;; *) echo \"systemctl $*\" >> \"$LOG\";; esac");
    node.Hostname = "mail.example.test";
    // The db role has to be there, as installRoleMail refuses to start without it.
    node.Roles = {"web", "db"};
  }
  // Splits the log into lines. A final newline adds no empty entry, and a last line without one is
  // still kept: find gives npos, substr then runs to the end, and pos jumps to the size to end the
  // loop.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::string all = tools.Calls();
    size_t pos = 0;
    while (pos < all.size()) {
      size_t nl = all.find('\n', pos);
      out.push_back(all.substr(pos, nl - pos));
      pos = nl == std::string::npos ? all.size() : nl + 1;
    }
    return out;
  }
  testing::ScopedRoot root;
  sys::StandIns tools;
  state::NodeState node;
  std::vector<std::string> logs;
  opreg::Ctx ctx{.Log = [this](const std::string& l) { logs.push_back(l); }};
};

const std::string kApt =
    "apt-get -o DPkg::Lock::Timeout=600 install -y -qq postfix postfix-mysql dovecot-core dovecot-imapd "
    "dovecot-pop3d dovecot-lmtpd dovecot-mysql dovecot-sieve dovecot-managesieved rspamd redis-server postsrsd mlmmj";

TEST_F(RoleInstall, StepsInOrder) {
  // Starts as true so that the false passed to the install has something to clear.
  node.Mail.ClamAV = true;
  base::Error err = installRoleMail(ctx, node, false);
  ASSERT_FALSE(err) << err.Message();
  // The order matters. The debconf answers must be in place before apt-get configures Postfix, and
  // the group _rspamd exists only once the rspamd package is installed, so the chown comes after
  // it.
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "debconf-set-selections",
                         "postfix postfix/main_mailer_type select Internet Site",
                         "postfix postfix/mailname string mail.example.test",
                         kApt,
                         "chown root:_rspamd " + paths::At("/etc/kelvra/dkim"),
                         "systemctl enable redis-server rspamd postsrsd dovecot postfix",
                     }));
  EXPECT_EQ(logs, (std::vector<std::string>{"role mail: installing Postfix, Dovecot, Rspamd and Valkey"}));
  EXPECT_FALSE(node.Mail.ClamAV);
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/mailname")), "mail.example.test\n");
  std::string secret = testing::ReadFile(paths::At("/etc/postsrsd.secret"));
  ASSERT_EQ(secret.size(), 25u);
  struct stat st {};
  ASSERT_EQ(::stat(paths::At("/etc/postsrsd.secret").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Group access on the DKIM directory goes with the chown to root:_rspamd above: the spam filter
  // can enter it while other users cannot.
  ASSERT_EQ(::stat(paths::At("/etc/kelvra/dkim").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  ASSERT_EQ(::stat(paths::Secrets().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Again, with ClamAV: the secret stays; ClamAV after the mail packages and
  // its units after the five.
  ::unlink(tools.Log().c_str());
  // The log was removed just before, so the calls counted below belong to this second run alone.
  ASSERT_FALSE(installRoleMail(ctx, node, true));
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/postsrsd.secret")), secret);
  EXPECT_TRUE(node.Mail.ClamAV);
  auto calls = Calls();
  // Three debconf lines, two apt-get calls, one chown and two systemctl calls make eight; index 5,
  // not compared here, is the chown.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls[3], kApt);
  EXPECT_EQ(calls[4], "apt-get -o DPkg::Lock::Timeout=600 install -y -qq clamav-daemon clamav-freshclam");
  EXPECT_EQ(calls[6], "systemctl enable redis-server rspamd postsrsd dovecot postfix");
  EXPECT_EQ(calls[7], "systemctl enable clamav-freshclam clamav-daemon");

  // An empty secret is replaced.
  testing::WriteFile(paths::At("/etc/postsrsd.secret"), "");
  ASSERT_FALSE(installRoleMail(ctx, node, false));
  std::string fresh = testing::ReadFile(paths::At("/etc/postsrsd.secret"));
  EXPECT_EQ(fresh.size(), 25u);
  EXPECT_NE(fresh, secret);
}

// The role check comes before any step, so a refusal leaves no program run and no log line.
TEST_F(RoleInstall, NeedsTheDBRole) {
  node.Roles = {"web"};
  base::Error err = installRoleMail(ctx, node, true);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "the mail role needs a local MariaDB — add the db role first (kelvctl role add db)");
  EXPECT_EQ(tools.Calls(), "");
  EXPECT_TRUE(logs.empty());
}

TEST_F(RoleInstall, AFailingStepEndsIt) {
  tools.Add("apt-get", "echo 'E: Unable to locate package' >&2; exit 100");
  base::Error err = installRoleMail(ctx, node, false);
  ASSERT_TRUE(err);
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/postsrsd.secret")), "");
  EXPECT_EQ(tools.Calls().find("systemctl"), std::string::npos);
}

// ---- DKIM records -----------------------------------------------------------------

TEST(DKIM, RecordValue) {
  // The value is the text between pairs of double quotes, joined without a separator. What lies
  // outside the quotes is dropped, the trailing comment included, and so is a last quote that is
  // never closed ("tail).
  struct Case {
    std::string record, value;
  } cases[] = {
      {"kelvra._domainkey IN TXT ( \"v=DKIM1; k=rsa; \"\n\t\"p=MIIBIj\" \"ANBg\" ) ; selector=kelvra",
       "v=DKIM1; k=rsa; p=MIIBIjANBg"},
      {"no quotes at all", ""},
      {"", ""},
      {"x \"a\\\"b\" \"tail", "a\\ "},  // the escape is not undone: "a\" and " " are the pieces
      {"\"one\"", "one"},
  };
  for (const Case& c : cases) EXPECT_EQ(dkimRecordValue(c.record), c.value) << c.record;
}

// A missing file and a record without any quoted text give two different errors, so the caller can
// tell "enable mail first" from a damaged record.
TEST(DKIM, MissingAndUnparsable) {
  testing::ScopedRoot root;
  auto none = dkimPublic("example.test");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(),
            "no DKIM key for example.test — enable mail for it first (kelvctl mail enable example.test)");
  testing::WriteFile(paths::At("/etc/kelvra/dkim/example.test/kelvra.txt"), "kelvra._domainkey IN TXT ( v=DKIM1 )\n");
  auto bad = dkimPublic("example.test");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "could not parse the DKIM record for example.test");
  testing::WriteFile(paths::At("/etc/kelvra/dkim/example.test/kelvra.txt"), "\n  k IN TXT \"v=DKIM1; p=AB\"  \n\n");
  EXPECT_EQ(*dkimRecord("example.test"), "k IN TXT \"v=DKIM1; p=AB\"");
  auto ok = dkimPublic("example.test");
  ASSERT_TRUE(ok);
  // The name is built from the selector and the domain, not read from the record, whose own owner
  // name here is just "k".
  EXPECT_EQ(ok->name, "kelvra._domainkey.example.test");
  EXPECT_EQ(ok->value, "v=DKIM1; p=AB");
  // The domain becomes a directory name below /etc/kelvra/dkim. An empty name, "." and ".." would
  // point at that directory or its parent, and a slash would reach another level, so these are
  // refused.
  for (const char* bad : {"", ".", "..", "a/b"}) {
    base::Error err = dkimEnsure(bad);
    EXPECT_TRUE(err) << bad;
  }
}

// ---- the spam filter's settle and its wait -------------------------------------------

// A clock that moves only when the wait sleeps, and a probe that answers
// from a script.
class Settle : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = sys::rspamdHooks();
    // Replaces the whole set of hooks. The ones not named here, such as workers, take their
    // default value, and a test that needs them sets them itself.
    sys::rspamdHooks() = {
        .systemctl =
            [this](const sys::Args& a) {
              // Only the verb and the unit are kept, for example "start rspamd".
              calls.push_back(a[0] + " " + a[1]);
              return systemctlErr;
            },
        .probe =
            [this]() -> base::Error {
              size_t i = probes++;
              // Probe number i takes entry i of the script. Past the end the last entry repeats,
              // so {false} means "never answers"; an empty script answers every time.
              bool ok = i < script.size() ? script[i] : script.empty() ? true : script.back();
              return ok ? base::Error{} : base::Errorf("dial tcp 127.0.0.1:11332: connect: connection refused");
            },
        .now = [this] { return start + elapsed; },
        .sleep = [this](std::chrono::steady_clock::duration d) { elapsed += d; },
    };
  }
  void TearDown() override { sys::rspamdHooks() = saved; }

  testing::ScopedRoot root;
  sys::RspamdHooks saved;
  std::vector<std::string> calls;
  std::vector<bool> script;
  size_t probes = 0;
  base::Error systemctlErr;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration elapsed{};
};

// One good answer is not enough. The first probe succeeds, the wait sleeps 250 ms, and the second
// success ends it: two probes and a single pause. Without a change the unit is only started; with
// one it is reloaded, and the pending marker is gone afterwards.
TEST_F(Settle, TwoAnswersInARow) {
  ASSERT_FALSE(sys::settle(false));
  EXPECT_EQ(calls, (std::vector<std::string>{"start rspamd"}));
  EXPECT_EQ(probes, 2u);
  EXPECT_EQ(elapsed, std::chrono::milliseconds(250));
  ASSERT_FALSE(sys::settle(true));
  EXPECT_EQ(calls.back(), "reload-or-restart rspamd");
  EXPECT_FALSE(sys::reloadPending("rspamd"));
}

// A reload leaves the old workers beside the new until they end, and a
// message handed to an old proxy then is dropped: the run waits for them (at
// most 20 s, then the probes decide as before), and a pid reused by a new
// worker is not an old one.
TEST_F(Settle, AReloadWaitsForTheWorkersFromBeforeIt) {
  struct Case {
    std::string what;
    // Each text is a pid and a second number that tells two workers with the same pid apart, so
    // "10 7" is not the old "10 5". In the first case workers 10 and 11 are the old ones; the
    // second and third looks still find one of them and are each followed by 100 ms of sleep, and
    // the fourth finds none, which makes 200 ms.
    std::vector<std::vector<std::string>> seen;  // the first before the reload
    std::chrono::milliseconds waited;            // before the two probes
  };
  const std::vector<Case> cases = {
      {"gone after two looks", {{"10 5", "11 5"}, {"10 5", "11 5", "20 9"}, {"11 5", "20 9"}, {"20 9"}}, std::chrono::milliseconds(200)},
      {"a pid reused by a new worker", {{"10 5"}, {"10 7"}}, std::chrono::milliseconds(0)},
      {"no workers before", {{}}, std::chrono::milliseconds(0)},
      {"never gone", {{"10 5"}, {"10 5"}}, std::chrono::milliseconds(20000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    size_t looks = 0;
    // Returns the next look and then keeps repeating the last one, so "never gone" shows the old
    // worker until the 20 s are used up. Even then the reload succeeds, because the probes answer.
    sys::rspamdHooks().workers = [&] { return c.seen[std::min(looks++, c.seen.size() - 1)]; };
    elapsed = {};
    probes = 0;
    calls.clear();
    ASSERT_FALSE(sys::ReloadRspamd());
    EXPECT_EQ(calls, (std::vector<std::string>{"reload-or-restart rspamd"}));
    EXPECT_EQ(probes, 2u);
    EXPECT_EQ(elapsed, c.waited + std::chrono::milliseconds(250));
  }
}

TEST_F(Settle, AlternatingAnswersRunOut) {
  // Good answers fall on the even entries, so two never come in a row. With 200 entries the script
  // outlasts the 81 probes.
  for (int i = 0; i < 200; i++) script.push_back(i % 2 == 0);
  base::Error err = sys::EnsureRspamdFilters();
  ASSERT_TRUE(err);
  // The last probe, entry 80, does answer. The failure quoted in the message is therefore from the
  // probe before it, which shows that the last error is kept for the report.
  EXPECT_EQ(err.Message(),
            "rspamd's milter on /run/kelvra-rspamd/milter.sock is not answering after the reload: dial tcp "
            "127.0.0.1:11332: connect: connection refused -- Postfix defers every message while that is true (milter_default_action "
            "= tempfail), so this reconcile is not green");
  EXPECT_EQ(probes, 81u) << "one probe every 250 ms for 20 s, and the one at the deadline";
  EXPECT_EQ(elapsed, std::chrono::seconds(20));
}

TEST_F(Settle, AnsweredOnceThenStopped) {
  // Once good, then never good again but no failure either cannot happen with
  // a real probe; a script of one answer and then silence stands for it.
  script = {true};
  size_t n = 0;
  // Takes the place of the scripted probe: the first call succeeds and later ones fail, so the
  // single success must not count and the message must carry the latest failure.
  sys::rspamdHooks().probe = [&]() -> base::Error {
    probes++;
    if (n++ == 0) return {};
    return base::Errorf("EOF");
  };
  base::Error err = sys::EnsureRspamdFilters();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("after the reload: EOF -- "), std::string::npos) << err.Message();
}

TEST_F(Settle, AFailedReloadIsRetriedNextRun) {
  script = {false};
  base::Error err = sys::settle(true);
  ASSERT_TRUE(err);
  // The marker is what tells the next run that the configuration on disk may not have been taken
  // up yet. If a failed wait cleared it, settle(false) would only start the unit and the change
  // would stay unloaded.
  EXPECT_TRUE(sys::reloadPending("rspamd")) << "the marker outlives the failed run";
  // The next run finds nothing changed, yet reloads because of the marker.
  script = {true};
  probes = 0;
  calls.clear();
  ASSERT_FALSE(sys::settle(false));
  EXPECT_EQ(calls, (std::vector<std::string>{"reload-or-restart rspamd"}));
  EXPECT_FALSE(sys::reloadPending("rspamd"));
  // A failing systemctl is returned as it is, without a wait.
  systemctlErr = base::Errorf("systemctl start rspamd: exit status 1");
  probes = 0;
  // The marker was cleared by the run before, so this is a plain start again; its error comes back
  // unwrapped.
  EXPECT_EQ(sys::settle(false).Message(), "systemctl start rspamd: exit status 1");
  EXPECT_EQ(probes, 0u);
}

// ---- the probe against stub milters on this test's own loopback ----------------------

// This executable runs in a network namespace of its own with only `lo` up.
class OwnNetwork : public ::testing::Environment {
 public:
  // Runs before the first test. unshare moves only the calling thread, but threads and child
  // processes started later inherit its namespace, so the Stub threads, ip and nft work in the
  // same one. A new namespace has its loopback down, which is why it is brought up here.
  void SetUp() override {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare(CLONE_NEWNET) needs root";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
  }
};
// The initialiser registers the environment before main runs the tests. GoogleTest takes ownership
// of the object, so it must not be deleted here.
const auto* kNet = ::testing::AddGlobalTestEnvironment(new OwnNetwork);

// Accepts one connection at a time and answers each with `reply` (then
// closes), or stays silent when `silent` is set.
class Stub {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. The
  // thread starts last, when the socket already listens, so a probe may connect as soon as the
  // constructor returns.
  Stub(std::string reply, bool silent = false) : reply_(std::move(reply)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::listen(fd_, 8);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order is needed: shutdown wakes the thread from a blocked accept4, which then fails and
  // ends Serve. The descriptor is closed after the join, so that its number cannot be reused while
  // the thread still holds it.
  ~Stub() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  // Read it after the probe has returned: Serve stores the request before it sends the reply.
  std::string received() const { return got_; }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[64];
      std::string got;
      // The buffer is smaller than an HTTP request, so the pieces are gathered until the request
      // is complete or the other side closes.
      while (!RequestDone(got)) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      got_ = got;
      // In the answering branch, shutting down the write side gives the prober an end of file
      // right after the reply, which the truncated cases depend on. The recv after it waits for
      // the prober, so the connection is not closed under it.
      if (silent_) {
        ::recv(c, buf, sizeof buf, 0);  // until the prober gives up
      } else {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::shutdown(c, SHUT_WR);
        ::recv(c, buf, sizeof buf, 0);
      }
      ::close(c);
    }
  }
  // An HTTP request once its head and body are in; a milter's option
  // negotiation at 17 bytes.
  static bool RequestDone(const std::string& got) {
    // 17 bytes are the 4-byte length, the command letter and 12 bytes of data.
    if (!got.starts_with("POST ")) return got.size() >= 17;
    size_t head = got.find("\r\n\r\n");
    if (head == std::string::npos) return false;
    size_t cl = got.find("Content-Length: ");
    // 16 is the length of "Content-Length: ". Without that header the body counts as 0 bytes and
    // the request ends at the blank line, the 4 bytes added below.
    size_t body = cl == std::string::npos ? 0 : std::strtoul(got.c_str() + cl + 16, nullptr, 10);
    return got.size() >= head + 4 + body;
  }
  std::string reply_;
  bool silent_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::string got_;
  std::thread thread_;
};

// Writes the length as four bytes, highest first: 13 becomes 00 00 00 0D. It is passed apart from
// the body so that a test can announce more than it sends, as packet(100, "Oshort") does.
std::string packet(uint32_t len, const std::string& body) {
  std::string s;
  for (int shift : {24, 16, 8, 0}) s += static_cast<char>((len >> shift) & 0xFF);
  return s + body;
}

TEST(MilterProbe, Replies) {
  // Lengths from 1 to 65536 are taken. 65537 is refused on the number alone, as only one byte of
  // that body is sent. A connection closed before any byte gives "EOF"; one closed partway through
  // the length or the body gives "unexpected EOF".
  struct Case {
    std::string reply;
    std::string err;  // empty: answered
  } cases[] = {
      {packet(13, "O" + std::string(12, '\0')), ""},
      {packet(65536, "O" + std::string(65535, 'x')), ""},
      {packet(0, ""), "the milter answered with a 0-byte packet, which is not a reply"},
      {packet(65537, "O"), "the milter answered with a 65537-byte packet, which is not a reply"},
      {packet(1, "X"), "the milter answered 'X', not an option negotiation"},
      {packet(1, std::string(1, '\0')), "the milter answered '\\x00', not an option negotiation"},
      {packet(100, "Oshort"), "truncated reply to the option negotiation: unexpected EOF"},
      {"", "no reply to the option negotiation: EOF"},
      {std::string("\0\0", 2), "no reply to the option negotiation: unexpected EOF"},
  };
  for (const Case& c : cases) {
    Stub stub(c.reply);
    base::Error err = sys::milterAnswersAt("127.0.0.1", stub.port());
    if (c.err.empty())
      EXPECT_FALSE(err) << err.Message();
    else
      EXPECT_EQ(err ? err.Message() : "", c.err);
  }
  Stub seen(packet(1, "O"));
  ASSERT_FALSE(sys::milterAnswersAt("127.0.0.1", seen.port()));
  // The length 13 (written \r), the letter O and three four-byte numbers: 6, 0x1ff and 0x1fffff.
  // The explicit size 17 is needed because the text holds zero bytes.
  EXPECT_EQ(seen.received(), std::string("\0\0\0\rO\0\0\0\x06\0\0\x01\xff\0\x1f\xff\xff", 17));
}

TEST(MilterProbe, SilentAndRefused) {
  Stub silent("", true);
  auto t0 = std::chrono::steady_clock::now();
  base::Error err = sys::milterAnswersAt("127.0.0.1", silent.port());
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("no reply to the option negotiation: ")) << err.Message();
  // The stub never replies, so the probe has to give up by itself. The two bounds put its limit at
  // about three seconds, with room for a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(5));
  err = sys::rspamdMilterAnswers();  // nothing listens on the milter's socket here
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "dial unix /run/kelvra-rspamd/milter.sock: connect: no such file or directory");
}

// With length false the Content-Length header is left out, and the body then ends where the
// connection does.
std::string httpAnswer(const std::string& status, const std::string& body, bool length = true) {
  return "HTTP/1.1 " + status + "\r\nServer: rspamd/3.4\r\n" +
         (length ? "Content-Length: " + std::to_string(body.size()) + "\r\n" : "") + "\r\n" + body;
}

// The scanner's answers: any action counts, anything else is no scan.
TEST(ScannerProbe, Answers) {
  const std::string scanned = R"({"is_skipped":false,"score":7.4,"required_score":15.0,"action":"add header"})";
  // The status line is judged before the body, so the 503 is reported as such. The answer cut at
  // 90 bytes has a 59-byte head and so holds 31 of its 76 body bytes. An action that is empty or a
  // number counts as none, and a body of exactly 1 MiB is already too large.
  struct Case {
    std::string reply;
    std::string err;  // empty: answered
  } cases[] = {
      {httpAnswer("200 OK", scanned), ""},
      {httpAnswer("200 OK", R"({"action":"no action"})", false), ""},
      {httpAnswer("200 OK", R"({"action":"soft reject","messages":{}})"), ""},
      {"", "no answer to the scan: EOF"},
      {"HTTP/1.1 200 OK\r\nContent-Le", "no answer to the scan: unexpected EOF"},
      {httpAnswer("200 OK", scanned).substr(0, 90), "no answer to the scan: unexpected EOF"},
      {httpAnswer("503 Service Unavailable", "{}"), "the scan was answered with \"HTTP/1.1 503 Service Unavailable\""},
      {"SMTP 200 OK\r\n\r\n", "the scan was answered with \"SMTP 200 OK\""},
      {"HTTP/1.1 200 OK\r\nContent-Length: -4\r\n\r\n", "the answer to the scan has a bad length \"-4\""},
      {httpAnswer("200 OK", R"({"error":"cannot parse input"})"),
       "the answer to the scan names no action: \"{\\\"error\\\":\\\"cannot parse input\\\"}\""},
      {httpAnswer("200 OK", R"({"action":""})"),
       "the answer to the scan names no action: \"{\\\"action\\\":\\\"\\\"}\""},
      {httpAnswer("200 OK", R"({"action":7})"), "the answer to the scan names no action: \"{\\\"action\\\":7}\""},
      {httpAnswer("200 OK", "pong"), "the answer to the scan names no action: \"pong\""},
      {httpAnswer("200 OK", std::string(1 << 20, ' ')), "the answer to the scan is larger than 1 MiB"},
  };
  // The failure labels show only the first 60 characters of a reply, since the last one is over a
  // mebibyte long.
  for (const Case& c : cases) {
    Stub stub(c.reply);
    base::Error err = sys::scannerAnswersAt("127.0.0.1", stub.port());
    if (c.err.empty())
      EXPECT_FALSE(err) << c.reply.substr(0, 60) << ": " << err.Message();
    else
      EXPECT_EQ(err ? err.Message() : "", c.err) << c.reply.substr(0, 60);
  }
  // The request: a small message from the node itself, neither logged nor
  // learnt by Rspamd.
  Stub seen(httpAnswer("200 OK", scanned));
  ASSERT_FALSE(sys::scannerAnswersAt("127.0.0.1", seen.port()));
  const std::string got = seen.received();
  EXPECT_TRUE(got.starts_with("POST /checkv2 HTTP/1.0\r\n")) << got;
  EXPECT_NE(got.find("\r\nIP: 127.0.0.1\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("\r\nFlags: no_log,no_stat\r\n"), std::string::npos) << got;
  // The first blank line ends the HTTP head; the second belongs to the posted mail message,
  // between its Subject and its text.
  EXPECT_TRUE(got.ends_with("\r\n\r\nSubject: kelvctl readiness scan\r\n\r\nThe spam filter is asked whether it "
                            "scans.\r\n"))
      << got;
  // Nothing listens here on the milter's or the scanner's socket.
  EXPECT_EQ(sys::rspamdScannerAnswers().Message(),
            "the scanner behind it on /run/kelvra-rspamd/scan.sock did not scan a test message: dial unix "
            "/run/kelvra-rspamd/scan.sock: connect: no such file or directory");
  // Both sockets are missing here, so getting the milter's error shows that the milter is asked
  // before the scanner.
  EXPECT_EQ(sys::rspamdAnswers().Message(),
            "dial unix /run/kelvra-rspamd/milter.sock: connect: no such file or directory");
}

// ---- the webmail's door, judged from real nftables rules in this namespace ----------

int sh(const std::string& script) { return std::system(script.c_str()); }

// The same text is loaded into the kernel and written to nftables.conf. The chain's policy is
// accept, so what happens to a packet depends on the rules passed in.
std::string ruleset(const std::string& rules) {
  return "table inet filter {\n  chain output {\n    type filter hook output priority 0; policy accept;\n" + rules +
         "  }\n}\n";
}

TEST(WebmailDoor, WhenThereIsOne) {
  state::NodeState node;
  auto saved = doorHooks();
  std::optional<int64_t> uid = 33;
  // Captures uid by reference, so resetting it further down makes the lookup find no user without
  // installing a new hook.
  doorHooks().webappsUIDLookup = [&] { return uid; };
  EXPECT_FALSE(webmailDoorFor(nullptr));
  EXPECT_FALSE(webmailDoorFor(&node)) << "no webmail chosen";
  node.Webapps.Webmail = "roundcube";
  auto door = webmailDoorFor(&node);
  ASSERT_TRUE(door) << "an empty provider is nftables";
  EXPECT_EQ(door->Address, "127.0.0.143");
  // Uid 0 is put in front of the looked-up uid, so root keeps its way through the door.
  EXPECT_EQ(door->UIDs, (std::vector<int64_t>{0, 33}));
  EXPECT_EQ(door->Comment, "webmail's private door to Dovecot — see docs/mail.md");
  node.Firewall.Provider = "cpguard";
  EXPECT_FALSE(webmailDoorFor(&node));
  node.Firewall.Provider = "";
  uid.reset();
  EXPECT_FALSE(webmailDoorFor(&node));
  doorHooks() = saved;
}

// Starts from a node that has the door, then breaks one condition at a time and restores it before
// the next: the postsrsd version, the node itself, the firewall provider, the role and the Postfix
// uid.
TEST(SRSDoor, OnlyForPostsrsd1OnAMailNode) {
  auto saved = doorHooks();
  std::optional<int64_t> uid = 107;
  doorHooks().postfixUIDLookup = [&] { return uid; };
  state::NodeState node;
  node.Roles = {"mail"};
  auto door = srsDoorFor(&node, true);
  ASSERT_TRUE(door);
  EXPECT_EQ(door->Address, "127.0.0.26");
  EXPECT_EQ(door->UIDs, (std::vector<int64_t>{0, 107}));
  EXPECT_FALSE(srsDoorFor(&node, false)) << "postsrsd 2 answers on a socket";
  EXPECT_FALSE(srsDoorFor(nullptr, true));
  node.Firewall.Provider = "cpguard";
  EXPECT_FALSE(srsDoorFor(&node, true));
  node.Firewall.Provider = "";
  node.Roles = {"web"};
  EXPECT_FALSE(srsDoorFor(&node, true));
  node.Roles = {"mail"};
  uid.reset();
  EXPECT_FALSE(srsDoorFor(&node, true));
  doorHooks() = saved;
}

TEST(WebmailDoor, SameUIDs) {
  // The uids are compared as a set, so order and spacing do not matter, while an extra, a
  // different or a repeated uid does: { 0, 0 } is not { 0, 33 }. A single uid without braces and a
  // user name such as root do not match either.
  struct Case {
    std::string line;
    bool same;
  } cases[] = {
      {"ip daddr 127.0.0.143 meta skuid { 0, 33 } accept", true},
      {"ip daddr 127.0.0.143 meta skuid {33,0} accept", true},
      {"ip daddr 127.0.0.143 meta skuid {  0 ,   33  } accept", true},
      {"ip daddr 127.0.0.143 meta skuid { 0, 33, 34 } accept", false},
      {"ip daddr 127.0.0.143 meta skuid { 0, 34 } accept", false},
      {"ip daddr 127.0.0.143 meta skuid { 0, 0 } accept", false},
      {"ip daddr 127.0.0.143 meta skuid 0 accept", false},
      {"ip daddr 127.0.0.143 meta skuid { root, 33 } accept", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameUIDs(c.line, {0, 33}), c.same) << c.line;
}

// The door counts only when both the running rules and the file hold it: the kernel decides now,
// the file after the next load. If either falls short, the firewall is applied once and both are
// judged again. In "kernel only, apply writes the file" the empty file forces that one apply,
// after which the address is returned.
TEST(WebmailDoor, InForceFromTheRealRuleset) {
  testing::ScopedRoot root;
  auto saved = doorHooks();
  doorHooks().webappsUIDLookup = [] { return std::optional<int64_t>(33); };
  const std::string good = "    ip daddr 127.0.0.143 meta skuid { 0, 33 } accept\n    ip daddr 127.0.0.143 reject\n";
  struct Case {
    std::string name, kernel, file;
    bool applyFixes;     // the firewall's apply writes and loads the right rules
    std::string want;    // webmailForwardIP
    int applies;         // how often the firewall was applied
  } cases[] = {
      {"in force", good, good, false, "127.0.0.143", 0},
      {"wrong uid set, apply does not mend it", "    ip daddr 127.0.0.143 meta skuid { 0, 34 } accept\n"
       "    ip daddr 127.0.0.143 reject\n", good, false, "", 1},
      {"wrong uid set, apply mends it", "    ip daddr 127.0.0.143 meta skuid { 0, 34 } accept\n"
       "    ip daddr 127.0.0.143 reject\n", good, true, "127.0.0.143", 1},
      {"reject missing", "    ip daddr 127.0.0.143 meta skuid { 0, 33 } accept\n", good, false, "", 1},
      {"kernel only", good, "", false, "", 1},
      {"kernel only, apply writes the file", good, "", true, "127.0.0.143", 1},
      {"extra spaces in the file", good, "ip   daddr 127.0.0.143 meta skuid {0,33} accept\n", false, "", 1},
  };
  state::NodeState node;
  node.Webapps.Webmail = "snappymail";
  for (const Case& c : cases) {
    // nft -f adds to what is already loaded, so rules left by the case before would mix with this
    // one.
    ASSERT_EQ(sh("nft flush ruleset"), 0);
    testing::WriteFile(root.path() + "/rules.nft", ruleset(c.kernel));
    ASSERT_EQ(sh("nft -f " + root.path() + "/rules.nft"), 0) << c.name;
    testing::WriteFile(paths::At("/etc/nftables.conf"), ruleset(c.file));
    int applies = 0;
    // Reports success whether or not it mended anything, so an unmended door can be noticed only
    // by looking at the rules again.
    doorHooks().applyFirewall = [&](const opreg::Ctx*, const state::NodeState&) -> base::Result<void> {
      applies++;
      if (c.applyFixes) {
        testing::WriteFile(root.path() + "/rules.nft", ruleset(good));
        sh("nft flush ruleset && nft -f " + root.path() + "/rules.nft");
        testing::WriteFile(paths::At("/etc/nftables.conf"), ruleset(good));
      }
      return {};
    };
    // The process remembers that it has applied the firewall. Without clearing that, the cases
    // after the first apply would expect one and see none.
    resetDoorOnce();
    EXPECT_EQ(webmailForwardIP(nullptr, node), c.want) << c.name;
    EXPECT_EQ(applies, c.applies) << c.name;
    // A second question in the same process only looks.
    EXPECT_EQ(webmailForwardIP(nullptr, node), c.want) << c.name;
    EXPECT_EQ(applies, c.applies) << c.name << ": the firewall is applied at most once per process";
  }
  // The kernel prints the uids as numbers.
  ASSERT_EQ(sh("nft flush ruleset"), 0);
  testing::WriteFile(root.path() + "/rules.nft", ruleset(good));
  ASSERT_EQ(sh("nft -f " + root.path() + "/rules.nft"), 0);
  EXPECT_TRUE(doorInKernel(*webmailDoorFor(&node)));
  doorHooks() = saved;
  // The namespace is shared by the whole program, so the rules are removed for whatever test runs
  // next.
  sh("nft flush ruleset");
}

}  // namespace
}  // namespace kelvra::mail
