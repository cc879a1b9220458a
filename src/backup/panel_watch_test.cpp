// The panel watch: its settings' rules, the look at the panel against
// loopback HTTPS servers of a test CA, the state over an outage through a
// clock seam, and the alert mail sent to a real SMTP server on loopback
// (aiosmtpd, with STARTTLS, implicit TLS and an authenticator), the message
// received compared byte for byte.
#include "backup/panel_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "backup/restic_testing.hpp"
#include "backup/role.hpp"
#include "backup/target.hpp"
#include "base/paths.hpp"
#include "smtp/client.hpp"
#include "testsupport/https_files.hpp"
#include "testsupport/testsupport.hpp"

// The process environment, handed to posix_spawn so that the Python child inherits this test's
// variables.
extern char** environ;

namespace kelvra::backup {
namespace {

using testing::codeOf;

// aiosmtpd on 127.0.0.1 in one of three modes: "plain" (no STARTTLS),
// "starttls" and "tls" (TLS from the first byte), with a login that accepts
// user/secret only. Each message lands in a file: the envelope as lines,
// then the data as the server received it.
constexpr const char* kRelayScript = R"(
import sys, ssl, time
from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
mode, port, cert, key, out = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
class Handler:
    async def handle_DATA(self, server, session, envelope):
        with open(out, 'ab') as f:
            f.write(('MAIL FROM:%s %s\n' % (envelope.mail_from, ' '.join(envelope.mail_options))).encode())
            for r in envelope.rcpt_tos:
                f.write(('RCPT TO:%s\n' % r).encode())
            f.write(b'DATA\n' + envelope.original_content + b'END\n')
        return '250 OK'
    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address.startswith('refused'):
            return '550 5.1.1 no such user here'
        envelope.rcpt_tos.append(address)
        return '250 OK'
def auth(server, session, envelope, mechanism, data):
    return AuthResult(success=(data.login == b'user' and data.password == b'secret'), handled=False)
ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
ctx.load_cert_chain(cert, key)
kw = dict(hostname='127.0.0.1', port=port, authenticator=auth, auth_require_tls=False, decode_data=False)
if mode == 'starttls':
    kw['tls_context'] = ctx
if mode == 'tls':
    kw['server_hostname'] = '127.0.0.1'
    c = Controller(Handler(), ssl_context=ctx, **kw)
else:
    c = Controller(Handler(), **kw)
c.start()
print('ready', flush=True)
while True:
    time.sleep(3600)
)";

// Runs the script above as a child process for the length of one scope. The destructor's body runs
// before the members are destroyed, so the child has ended before dir_ and its files go.
class Relay {
 public:
  // Returns once the server accepts connections, or throws. The script gets its mode, port,
  // certificate, key and output file as arguments, in the order it unpacks them.
  Relay(const std::string& mode, const testing::TestTLS& tls) : port_(testing::freePort()) {
    kelvra::testing::WriteFile(dir_.path() + "/relay.py", kRelayScript);
    out_ = dir_.path() + "/received";
    const std::string log = dir_.path() + "/log";
    std::vector<std::string> argv{"/usr/bin/python3", dir_.path() + "/relay.py", mode, std::to_string(port_), tls.cert,
                                  tls.key, out_};
    // The pointers lead into argv's strings, so argv must stay unchanged until the spawn. The
    // closing null pointer marks the end of the list.
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both output streams go to one log: stdout for the "ready" line, stderr for a Python
    // traceback. The open has to come first, since the second action copies descriptor 1.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargv.data(), environ) != 0)
      throw std::runtime_error("cannot start aiosmtpd");
    posix_spawn_file_actions_destroy(&fa);
    // Up to 400 waits of 25 ms, about 10 s. The script prints "ready" after its controller has
    // started, so a test does not connect too early.
    for (int i = 0; i < 400 && kelvra::testing::ReadFile(log).find("ready") == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    // Looks once more after the last wait. The log goes into the exception, so a missing Python
    // module shows up in the test's output.
    if (kelvra::testing::ReadFile(log).find("ready") == std::string::npos)
      throw std::runtime_error("aiosmtpd did not come up: " + kelvra::testing::ReadFile(log));
  }
  // The script sleeps in an endless loop, so it has to be ended by a signal; waitpid then reaps it
  // and leaves no zombie behind.
  ~Relay() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  // Empty until a message is accepted, because the script opens the file in its DATA handler. It
  // appends, so further messages to one relay would pile up here.
  std::string received() const { return kelvra::testing::ReadFile(out_); }

 private:
  kelvra::testing::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
  std::string out_;
};

// The relay's certificate is trusted through the test CA for the test's length.
struct TrustTestCA {
  // The trust file is a process-wide setting. The destructor resets it even when an ASSERT leaves
  // the test early, and also resets the resolver, which one of the tests replaces.
  explicit TrustTestCA(const std::string& ca) { smtp::SetTrustFileForTesting(ca); }
  ~TrustTestCA() {
    smtp::SetTrustFileForTesting("");
    smtp::SetResolverForTesting(nullptr);
  }
};

// The Date header's line of a received message, and the message without it.
std::string withoutDate(const std::string& msg, std::string& date) {
  // Takes the first "Date: " and cuts up to and including its CRLF; the 6 is the length of "Date:
  // ". If there is none, the message comes back whole and date is left untouched.
  const size_t at = msg.find("Date: ");
  if (at == std::string::npos) return msg;
  const size_t end = msg.find("\r\n", at);
  date = msg.substr(at + 6, end - at - 6);
  return msg.substr(0, at) + msg.substr(end + 2);
}

TEST(PanelWatchMail, ThroughARealRelayInEachSecurityMode) {
  kelvra::testing::ScopedRoot root;
  testing::TestTLS tls;
  TrustTestCA trust(tls.ca);
  // The blanks and the newline are there on purpose: the relay accepts exactly "secret", so the
  // login works only if sendAlertMail trims the file.
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/secrets/relay.pw"), "  secret\n");
  for (const char* mode : {"starttls", "tls", "plain"}) {
    Relay relay(std::string(mode) == "plain" ? "plain" : mode, tls);
    // The relay's "plain" mode matches the setting "none". The login is allowed without encryption
    // there because the relay is reached at a loopback address; the next test covers a name that
    // is not.
    state::Mail m{.To = {"ops@example.com", "oncall@example.org"},
                  .From = "watch@example.net",
                  .RelayHost = "127.0.0.1",
                  .RelayPort = relay.port(),
                  .RelaySecurity = std::string(mode) == "plain" ? "none" : mode,
                  .RelayUser = "user",
                  .RelayPasswordFile = "/etc/kelvra/secrets/relay.pw"};
    // The day the mail is dated: the day before it is sent, or after (at midnight).
    const std::string dayBefore = base::Time::Now().Format("Mon, ");
    // The body mixes a bare LF, a CRLF and a line that begins with a dot, which SMTP has to escape
    // on the wire. The subject carries a letter outside ASCII.
    base::Error err = sendAlertMail("[Kelvra b1] ALERT — é", "line one\nline two\r\n.dot\n", m);
    ASSERT_FALSE(err) << mode << ": " << err.Message();
    const std::string dayAfter = base::Time::Now().Format("Mon, ");
    std::string date;
    const std::string got = withoutDate(relay.received(), date);
    // The whole envelope and message are compared, so a header that is added, dropped or moved
    // fails here. The subject arrives as raw UTF-8, the line endings are all CRLF, and ".dot" has
    // its single dot.
    EXPECT_EQ(got,
              "MAIL FROM:watch@example.net BODY=8BITMIME SMTPUTF8\n"
              "RCPT TO:ops@example.com\n"
              "RCPT TO:oncall@example.org\n"
              "DATA\n"
              "From: watch@example.net\r\n"
              "To: ops@example.com, oncall@example.org\r\n"
              "Subject: [Kelvra b1] ALERT — é\r\n"
              "Auto-Submitted: auto-generated\r\n"
              "MIME-Version: 1.0\r\n"
              "Content-Type: text/plain; charset=utf-8\r\n"
              "\r\n"
              "line one\r\nline two\r\n.dot\r\n"
              "END\n")
        << mode;
    // "Mon, 02 Jan 2006 15:04:05 -0700" has 31 characters, and the sign of the zone is the one at
    // index 26. A one-digit day or a named zone would break this.
    EXPECT_EQ(date.size(), 31u) << date;
    EXPECT_TRUE(date.starts_with(dayBefore) || date.starts_with(dayAfter)) << date;
    EXPECT_TRUE(date[26] == '+' || date[26] == '-') << date;
  }
}

TEST(PanelWatchMail, RefusalsOfTheRelayAndOfTheClient) {
  kelvra::testing::ScopedRoot root;
  testing::TestTLS tls;
  TrustTestCA trust(tls.ca);
  // The file is readable but holds the wrong password, so the failure below comes from the relay
  // and not from reading the file.
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/secrets/relay.pw"), "wrong\n");
  Relay plain("plain", tls);
  // RelaySecurity is left empty on purpose, to reach the default.
  state::Mail m{.To = {"ops@example.com"}, .RelayHost = "127.0.0.1", .RelayPort = plain.port()};
  // The default security is STARTTLS, which this relay does not offer.
  EXPECT_EQ(sendAlertMail("s", "b", m).Message(),
            base::Sprintf("127.0.0.1:%d does not offer STARTTLS (relay_security none is for a relay on a private "
                          "network)",
                          plain.port()));
  // With encryption switched off, the exchange gets as far as the login.
  m.RelaySecurity = "none";
  m.RelayUser = "user";
  m.RelayPasswordFile = "/etc/kelvra/secrets/relay.pw";
  // 535 is SMTP's reply for failed authentication. The relay's own text follows it, so just the
  // code is compared.
  EXPECT_TRUE(sendAlertMail("s", "b", m).Message().starts_with("535 ")) << sendAlertMail("s", "b", m).Message();
  // This file does not exist. The error arises before the relay is contacted, as the password is
  // read first.
  m.RelayPasswordFile = "/etc/kelvra/secrets/none.pw";
  EXPECT_TRUE(sendAlertMail("s", "b", m).Message().starts_with("the relay password file cannot be read: "));
  // A relay reached by a name that is not loopback gets no password in the clear.
  smtp::SetResolverForTesting([](const std::string&) -> base::Result<std::vector<std::string>> {
    // The name leads to the same local relay, so the refusal below depends on the name used and
    // not on where the connection ends.
    return std::vector<std::string>{"127.0.0.1"};
  });
  m.RelayHost = "relay.example.test";
  m.RelayPasswordFile = "/etc/kelvra/secrets/relay.pw";
  EXPECT_EQ(sendAlertMail("s", "b", m).Message(), "unencrypted connection");
  // Without a user the login is skipped, and the exchange reaches the recipients even unencrypted.
  m.RelayUser.clear();
  // The relay takes the first address and refuses the second. One refused recipient fails the
  // whole mail.
  m.To = {"ops@example.com", "refused@example.com"};
  EXPECT_EQ(sendAlertMail("s", "b", m).Message(), "550 5.1.1 no such user here");
  // Settings left entirely empty fail validation, whose first complaint is the missing recipient.
  EXPECT_EQ(sendAlertMail("s", "b", {}).Message(), "mail_to: an alert needs at least one recipient");
  // Covers the attempts so far, including the last one, where one recipient had been accepted: the
  // client stopped before DATA.
  EXPECT_EQ(plain.received(), "") << "nothing was accepted";

  // A certificate the trust store does not vouch for stops the mail.
  smtp::SetTrustFileForTesting("");
  // The certificate is the same as in the test above; what differs is that the test CA is no
  // longer trusted. The starttls mode is needed to get as far as a handshake.
  Relay starttls("starttls", tls);
  state::Mail s{.To = {"ops@example.com"}, .RelayHost = "127.0.0.1", .RelayPort = starttls.port()};
  EXPECT_TRUE(sendAlertMail("s", "b", s).Message().starts_with("tls: failed to verify certificate")) << sendAlertMail("s", "b", s).Message();
}

TEST(PanelWatchMail, TheMessageText) {
  // The zone is not UTC, to show that the header keeps the time's own offset: 05:06:07 +0100 and
  // not 04:06:07 +0000.
  const base::Time date = *base::ParseRFC3339("2026-03-04T05:06:07+01:00");
  // Each header value carries a different break: CRLF becomes two blanks, a lone LF or CR one. The
  // text after it stays in the same header instead of becoming a Bcc or X line. The body ends
  // without a break and must not gain one.
  EXPECT_EQ(buildAlertMessage("a@b.test\r\nBcc: x@y.test", {"c@d.test", "e@f.test\nX: y"}, "sub\rject", "one\r\ntwo\nthree",
                              date),
            "From: a@b.test  Bcc: x@y.test\r\n"
            "To: c@d.test, e@f.test X: y\r\n"
            "Subject: sub ject\r\n"
            "Date: Wed, 04 Mar 2026 05:06:07 +0100\r\n"
            "Auto-Submitted: auto-generated\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "\r\n"
            "one\r\ntwo\r\nthree");
  // An IPv6 address needs the brackets, or its colons could not be told from the one before the
  // port.
  EXPECT_EQ(smtp::RelayAddress("::1", 25), "[::1]:25");
  EXPECT_EQ(smtp::RelayAddress("relay.example.com", 465), "relay.example.com:465");
}

TEST(PanelWatchProbe, AgainstLoopbackHTTPSServers) {
  kelvra::testing::ScopedRoot root;
  kelvra::testing::HttpsFiles panel;
  // The two extra slashes have to be dropped before the health path is added; the recorded request
  // below shows whether they were.
  state::PanelWatch w{.URL = panel.base() + "//", .CACert = panel.caFile()};
  // probePanel opens the bundle through paths::At, that is below the scoped root, so the server's
  // CA file is copied there under the same path.
  kelvra::testing::WriteFile(paths::At(panel.caFile()), kelvra::testing::ReadFile(panel.caFile()));
  // The first two cases separate name from value: "Status" is accepted, "OK" is not. A body of
  // bare ok is not JSON. The last body is valid and says ok, but its padding of 70000 characters
  // exceeds the 65536 byte limit, so what arrives cannot be parsed.
  const std::vector<std::pair<kelvra::testing::HttpsFiles::Answer, std::pair<bool, std::string>>> cases = {
      {{.body = R"({"Status":"ok","version":"1"})"}, {true, "/api/v1/health says ok"}},
      {{.body = R"({"status":"OK"})"},
       {false, "/api/v1/health answered 200 without the panel's status (is the panel process running?)"}},
      {{.body = "ok"}, {false, "/api/v1/health answered 200 without the panel's status (is the panel process running?)"}},
      {{.body = "", .status = "301 Moved Permanently"}, {false, "/api/v1/health answered 301"}},
      {{.body = "{}", .status = "503 Service Unavailable"}, {false, "/api/v1/health answered 503"}},
      {{.body = R"({"status":"ok","pad":")" + std::string(70000, 'x') + R"("})"},
       {false, "/api/v1/health answered 200 without the panel's status (is the panel process running?)"}},
  };
  for (const auto& [answer, want] : cases) {
    // Replaces the answer at the same path, so one server covers the whole table.
    panel.Put("/api/v1/health", answer);
    PanelLook look = probePanel(w);
    EXPECT_EQ(look.healthy, want.first) << answer.status << " " << answer.body.substr(0, 40);
    EXPECT_EQ(look.detail, want.second);
  }
  // One slash before "api", although the URL ended in two.
  EXPECT_EQ(panel.Requests().back(), "GET /api/v1/health");
  // Another CA's panel, and a bundle without a certificate.
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/empty.pem"), "not a certificate\n");
  // The file exists and is readable, so this is the case where no certificate is found in it.
  w.CACert = "/etc/kelvra/empty.pem";
  EXPECT_EQ(probePanel(w).detail, "the CA bundle /etc/kelvra/empty.pem cannot be read");
  // This bundle does hold a certificate and passes the check before the call, but it did not sign
  // the server's. The failure then comes from the TLS handshake, so its wording is not compared.
  testing::TestTLS other;
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/other.pem"), kelvra::testing::ReadFile(other.ca));
  w.CACert = "/etc/kelvra/other.pem";
  EXPECT_FALSE(probePanel(w).healthy);
}

TEST(PanelWatchProbe, AStalledServerIsBounded) {
  kelvra::testing::ScopedRoot root;
  kelvra::testing::HttpsFiles panel;
  kelvra::testing::WriteFile(paths::At(panel.caFile()), kelvra::testing::ReadFile(panel.caFile()));
  // The content is a healthy one, so the delay alone can make this look fail.
  panel.Put("/api/v1/health", kelvra::testing::HttpsFiles::Answer{.body = R"({"status":"ok"})", .delay_ms = 60000});
  SetPanelProbeLimitForTesting(std::chrono::seconds(2));
  const auto start = std::chrono::steady_clock::now();
  PanelLook look = probePanel({.URL = panel.base(), .CACert = panel.caFile()});
  const auto took = std::chrono::steady_clock::now() - start;
  // Reset before the expectations, since the limit is process-wide and would shorten the looks of
  // later tests.
  SetPanelProbeLimitForTesting(std::chrono::milliseconds(0));
  EXPECT_FALSE(look.healthy);
  // The server would wait a minute: the probe's limit (15 s; 2 s here) ends
  // it (the bound leaves room for a loaded machine).
  EXPECT_LT(took, std::chrono::seconds(17));
  // The lower bound shows that the look really waited for its 2 s and did not fail at once for
  // another reason, such as the certificate. The 100 ms are slack for timer differences.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
}

// A ten-minute outage, one look a minute.
TEST(PanelWatchSteps, OneDownMailPerOutageAndOneUpMail) {
  // After is left empty, so AfterDuration gives its default of 10 minutes.
  state::PanelWatch w{.URL = "https://panel.example.com", .Mail = {.To = {"ops@example.com"}}};
  state::PanelWatchState st;
  const base::Time t0 = *base::ParseRFC3339("2026-05-01T10:00:00Z");
  const std::string host = hostnameOr("the backup server");
  // A healthy look with no alert outstanding owes no mail, but it sets LastOK, which the down mail
  // quotes later.
  PanelStep s = panelWatchStep(st, t0, {true, "/api/v1/health says ok"}, w);
  EXPECT_FALSE(s.mail);
  EXPECT_EQ(st.LastOK, "2026-05-01T10:00:00Z");
  std::vector<std::string> kinds;
  // The extra 400 ms put each look off the full second, while DownSince is stored in whole seconds
  // as 10:01:00. At minute 10 the outage is 9m0.4s long and no mail is due; at minute 11 it is
  // 10m0.4s, which is due and is shown as 10m0s.
  for (int minute = 1; minute <= 14; minute++) {
    s = panelWatchStep(st, t0.Add(base::Duration(minute * base::Duration::Minute + 400 * base::Duration::Millisecond)),
                       {false, "connection refused"}, w);
    if (s.mail) {
      kinds.push_back(s.mail->kind + "@" + std::to_string(minute));
      if (kinds.size() == 1) {
        EXPECT_EQ(s.result.DownFor, "10m0s");
        EXPECT_EQ(s.mail->subject, "[Kelvra " + host + "] ALERT — the panel has not answered for 10m0s");
        EXPECT_EQ(s.mail->body,
                  "The panel https://panel.example.com has not answered since 2026-05-01T10:01:00Z (10m0s).\n\n"
                  "Last answer: 2026-05-01T10:00:00Z\nLast error:  connection refused\n\n"
                  "This mail comes from the dead-man on the backup server " + host +
                      ", because the panel cannot report its own outage. The next mail says when it answers again.\n"
                      "Runbook: docs/dr-runbook.md\n");
        // panelWatchStep leaves Alerted alone, so the test plays the caller's part. Without this
        // line minutes 12, 13 and 14 would each owe another down mail.
        st.Alerted = st.LastCheck;  // the relay accepted it
      }
    }
  }
  // The start is minute 1, the first failed look, so ten minutes are reached at 11 and not at 10.
  EXPECT_EQ(kinds, (std::vector<std::string>{"down@11"}));
  s = panelWatchStep(st, t0.Add(base::Duration(15 * base::Duration::Minute)), {true, "ok"}, w);
  ASSERT_TRUE(s.mail);
  EXPECT_EQ(s.mail->kind, "up");
  EXPECT_EQ(s.mail->subject, "[Kelvra " + host + "] RESOLVED — the panel answers again");
  EXPECT_EQ(s.mail->body, "The panel https://panel.example.com answers again (checked 2026-05-01T10:15:00Z from " +
                              host + ").\nThe outage was reported at 2026-05-01T10:11:00Z; it began at "
                                     "2026-05-01T10:01:00Z.\n");
  // A healthy look ends the outage in the state whatever becomes of the mail; Alerted is left for
  // the caller to clear.
  EXPECT_EQ(st.DownSince, "");
  EXPECT_EQ(st.LastError, "");

  // Recovered before the alert: no mail at all.
  state::PanelWatchState quick;
  // The outage lasts 5 of the 10 minutes, so Alerted stays empty and the healthy look has nothing
  // to take back.
  EXPECT_FALSE(panelWatchStep(quick, t0, {false, "x"}, w).mail);
  EXPECT_FALSE(panelWatchStep(quick, t0.Add(base::Duration(5 * base::Duration::Minute)), {true, "ok"}, w).mail);
  EXPECT_EQ(quick.DownSince, "");
  // A stored start that is no time counts from this look.
  state::PanelWatchState bad{.DownSince = "yesterday"};
  // "yesterday" does not parse, so the start is replaced by the time of this look and the length
  // is zero.
  s = panelWatchStep(bad, t0, {false, "x"}, w);
  EXPECT_EQ(bad.DownSince, "2026-05-01T10:00:00Z");
  EXPECT_EQ(s.result.DownFor, "0s");
}

class PanelWatchOps : public ::testing::Test {
 protected:
  kelvra::testing::ScopedRoot root_;
  opreg::Ctx ctx_{.Actor = "cli"};
  std::vector<std::pair<std::string, std::string>> sent_;
  // An empty error means the relay accepts; setting it makes the following sends fail.
  base::Error refuse_;
  base::Time now_ = *base::ParseRFC3339("2026-05-01T10:00:00Z");
  bool healthy_ = false;
  // The functions hold this and read the members when called, so a change to healthy_, refuse_ or
  // now_ takes effect at the next operation. They must not outlive the fixture.
  PanelWatchSeams seams() {
    return {.probe = [this](const state::PanelWatch&) { return PanelLook{healthy_, healthy_ ? "ok" : "down"}; },
            .send =
                [this](std::string_view subject, std::string_view body, const state::Mail&) {
                  // Returns before recording, so sent_ counts accepted mails and not attempts.
                  if (refuse_) return refuse_;
                  sent_.emplace_back(subject, body);
                  return base::Error();
                },
            .now = [this] { return now_; }};
  }
};

TEST_F(PanelWatchOps, TheSettingsRules) {
  // Nothing is stored yet, so a duration alone cannot make a watch: the URL is missing even after
  // merging.
  EXPECT_EQ(codeOf(panelWatchConfigureWith(ctx_, {.After = "15m"}, seams()).error()),
            "parameter_required/url: name the panel: kelvctl backup target watch --url https://panel.example.com");
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/ca.pem"), "x");
  // In the mail cases each row adds the field that the row before it lacked, because validation
  // stops at its first complaint: recipients, then sender, relay host and port.
  struct Case {
    PanelWatchParams p;
    std::string want;
  } cases[] = {
      {{.URL = "http://panel.example.com"}, "invalid_parameter/url: the panel is watched over https, got \"http://panel.example.com\""},
      {{.URL = "HTTPS://panel.example.com"}, "invalid_parameter/url: the panel is watched over https, got \"HTTPS://panel.example.com\""},
      {{.URL = "https://panel example.com"}, "invalid_parameter/url: the panel is watched over https, got \"https://panel example.com\""},
      {{.URL = "https://p.example.com", .After = "59s"}, "invalid_parameter/after: after is a duration between 1m and 24h (10m, 30m), got \"59s\""},
      {{.URL = "https://p.example.com", .After = "24h1m"}, "invalid_parameter/after: after is a duration between 1m and 24h (10m, 30m), got \"24h1m\""},
      {{.URL = "https://p.example.com", .After = "ten"}, "invalid_parameter/after: after is a duration between 1m and 24h (10m, 30m), got \"ten\""},
      {{.URL = "https://p.example.com", .CACert = "/etc/kelvra/none.pem"},
       "invalid_parameter/ca_cert: cannot read /etc/kelvra/none.pem: stat /etc/kelvra/none.pem: no such file or directory"},
      {{.URL = "https://p.example.com", .RelayPasswordFile = "/etc/kelvra/secrets"},
       "invalid_parameter/relay_password_file: the relay password file lives under /etc/kelvra/secrets/, got \"/etc/kelvra/secrets\""},
      {{.URL = "https://p.example.com", .RelayPasswordFile = "/etc/kelvra/secrets/../node.yaml"},
       "invalid_parameter/relay_password_file: the relay password file lives under /etc/kelvra/secrets/, got \"/etc/kelvra/secrets/../node.yaml\""},
      {{.URL = "https://p.example.com"}, "invalid_parameter/mail_to: an alert needs at least one recipient"},
      {{.URL = "https://p.example.com", .MailTo = "ops@example.com, nope"}, "invalid_parameter/mail_to: \"nope\" is not a mail address"},
      {{.URL = "https://p.example.com", .MailTo = "ops@example.com", .MailFrom = "x"}, "invalid_parameter/mail_from: \"x\" is not a mail address"},
      {{.URL = "https://p.example.com", .MailTo = "ops@example.com"}, "invalid_parameter/relay_host: an alert needs a relay to send through"},
      {{.URL = "https://p.example.com", .MailTo = "ops@example.com", .RelayHost = "a/b"}, "invalid_parameter/relay_host: \"a/b\" is not a host name"},
      {{.URL = "https://p.example.com", .MailTo = "ops@example.com", .RelayHost = "r", .RelayPort = 70000}, "invalid_parameter/relay_port: 70000 is not a port"},
  };
  // The rows do not affect each other: each is refused before the save, so the next one starts
  // again from an empty record.
  for (const Case& c : cases) {
    auto r = panelWatchConfigureWith(ctx_, c.p, seams());
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(codeOf(r.error()), c.want);
  }
  EXPECT_EQ(kelvra::testing::ReadFile(paths::At(kTargetConfigFile)), "") << "a refusal saves nothing";
}

TEST_F(PanelWatchOps, CheckSendsTheDownMailOnceRetriesARefusedOneAndRecovers) {
  state::BackupTargetConfig c;
  // Saved directly instead of through the watch operation, so that the test starts with a known
  // record and covers the check alone.
  c.PanelWatch = {.URL = "https://panel.example.com", .After = "10m0s",
                  .Mail = {.To = {"ops@example.com"}, .RelayHost = "relay.example.com"}};
  ASSERT_FALSE(SaveBackupTarget(c));
  // Sets the clock to that many minutes after 10:00 and runs one check. State passes between the
  // calls through the saved file, as it does between real runs.
  auto look = [&](int minute) {
    now_ = *base::ParseRFC3339("2026-05-01T10:00:00Z");
    now_ = now_.Add(base::Duration(minute * base::Duration::Minute));
    return panelWatchCheckWith(ctx_, seams());
  };
  auto r = look(0);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->DownFor, "0s");
  EXPECT_EQ(r->Text(), "panel https://panel.example.com does NOT answer (down) for 0s");
  // Two lines on purpose: the stored error and the returned one keep just the first.
  refuse_ = base::Errorf("550 5.7.1 relay refused\nmore");
  // The outage is exactly 10 minutes old, which already counts as due.
  r = look(10);
  ASSERT_FALSE(r);
  EXPECT_EQ(codeOf(r.error()), "mail_failed/relay_host: the alert mail was not accepted: 550 5.7.1 relay refused");
  // Read back from the file to show that a check ending in an error has still saved its state: the
  // mail error is recorded, and Alerted stays empty so that the mail is retried.
  auto st = LoadBackupTargetState();
  EXPECT_EQ(st->PanelWatch.MailError, "550 5.7.1 relay refused");
  EXPECT_EQ(st->PanelWatch.Alerted, "");
  refuse_ = {};
  r = look(11);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->MailSent, "down");
  // The time of the accepted mail, 10:11, and not of the refused attempt at 10:10.
  EXPECT_EQ(r->State.Alerted, "2026-05-01T10:11:00Z");
  EXPECT_EQ(r->State.MailError, "");
  ASSERT_TRUE(look(12));
  EXPECT_EQ(sent_.size(), 1u) << "one down mail per outage";
  healthy_ = true;
  // The first healthy look after an alert owes the recovery mail, and its acceptance clears
  // Alerted.
  r = look(13);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->MailSent, "up");
  EXPECT_EQ(r->Text(), "panel https://panel.example.com answers\nmail sent: the panel is back");
  EXPECT_EQ(r->State.Alerted, "");
  EXPECT_EQ(sent_.size(), 2u);
  // The panel is still healthy, but with Alerted cleared there is nothing left to report.
  ASSERT_TRUE(look(14));
  EXPECT_EQ(sent_.size(), 2u);

  // An empty section is what switching off stores. The check then refuses before it loads the
  // state or looks at the panel.
  c.PanelWatch = {};
  ASSERT_FALSE(SaveBackupTarget(c));
  EXPECT_EQ(codeOf(look(15).error()),
            "not_configured/url: the panel is not watched from here (kelvctl backup target watch --url …)");
}

TEST(PanelWatchRecord, AfterAndItsNormalForm) {
  // An empty, unreadable, negative or zero value falls back to 10 minutes, so a record edited by
  // hand still gives a usable limit. Blanks around a valid value are ignored.
  for (auto [after, want] : {std::pair{"", "10m0s"}, {"bogus", "10m0s"}, {"-5m", "10m0s"}, {"0s", "10m0s"},
                             {" 30m ", "30m0s"}, {"2h", "2h0m0s"}})
    EXPECT_EQ(state::PanelWatch{.After = after}.AfterDuration().String(), want) << after;
  // A URL of blanks counts as none, so it does not switch the watch on.
  EXPECT_FALSE(state::PanelWatch{.URL = "  "}.Enabled());
  EXPECT_TRUE(state::PanelWatch{.URL = "https://x"}.Enabled());
}

}  // namespace
}  // namespace kelvra::backup
