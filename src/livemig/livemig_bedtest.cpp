// The IMAP client against the bed's real Dovecot, under the bed's systemd:
// every security mode (the snakeoil certificate trusted through the system
// roots' hashed directory, its name kelvra-bed pointed at loopback in /etc/hosts, and a second name that the
// certificate does not hold), a refused login, and LIST, STATUS and FETCH
// against a maildir whose messages the test lays down with known flags and
// sizes. Each case runs inside the bed; Dovecot is set up once per bed.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/ascii.hpp"
#include "livemig/imap.hpp"
#include "testsupport/inbed.hpp"

namespace kelvra::livemig {
namespace {

using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;

const base::Duration kTimeout(20 * base::Duration::Second);
const std::string kUser = "info@example.test";
const std::string kPass = R"(s3cr"et\pw)";  // sent escaped inside quotes

// The messages of the INBOX: (flags in the file name, size in bytes).
std::string message(int i, size_t size) {
  // The head is 67 bytes long for a one-digit i, so a size of 600 leaves a body of 600 - 67 - 2 =
  // 531 bytes. The size must be at least the head plus 2, or the unsigned subtraction wraps round.
  // The text goes into a single-quoted shell word in setUp, so it must hold no single quote.
  std::string head = "From: a@example.test\r\nTo: info@example.test\r\nSubject: message " + std::to_string(i) +
                     "\r\n\r\n";
  std::string body(size - head.size() - 2, 'x');
  return head + body + "\r\n";
}
// Sizes are distinct so that a message can be told by its size alone. In a maildir name S means
// seen and R replied, so just the first message is unseen; the counts and flags expected in
// FoldersCountsFlagsAndSizes follow from this table.
const std::vector<std::pair<std::string, size_t>> kInbox = {{"", 600}, {"S", 1400}, {"RS", 2048}};

// Fatal assertions leave only this function, so the tests call it through ASSERT_NO_FATAL_FAILURE
// to stop as well.
void setUp() {
  // The marker is touched by the script's last command, and set -e ends the script at a failing
  // step, so a set-up that broke off halfway is run again by the next test.
  if (!ShellInBed("test -e /run/livemig-imap-ready").err) return;
  // The script can be run twice: accounts and host lines are added only when absent, and the mail
  // tree is removed and rebuilt. The folder .Archive.2019 is made without a .Archive beside it,
  // which the LIST test relies on.
  std::string script = R"(set -e
getent passwd lmvmail >/dev/null || useradd -r -M -d /srv/livemig -s /usr/sbin/nologin lmvmail
grep -q ' kelvra-bed$' /etc/hosts || echo '127.0.0.1 kelvra-bed' >> /etc/hosts
grep -q ' imap-other.test$' /etc/hosts || echo '127.0.0.1 imap-other.test' >> /etc/hosts
# Trusted the way the system roots are looked up: by subject hash.
ln -sfn ssl-cert-snakeoil.pem "/etc/ssl/certs/$(openssl x509 -hash -noout -in /etc/ssl/certs/ssl-cert-snakeoil.pem).0"
m=/srv/livemig/mail/info@example.test/Maildir
rm -rf /srv/livemig; mkdir -p "$m/cur" "$m/new" "$m/tmp" "$m/.Old Mail/cur" "$m/.Old Mail/new" "$m/.Old Mail/tmp"
mkdir -p "$m/.Archive.2019/cur" "$m/.Archive.2019/new" "$m/.Archive.2019/tmp"
touch "$m/.Old Mail/maildirfolder" "$m/.Archive.2019/maildirfolder"
printf 'Old Mail\nArchive/2019\n' > "$m/subscriptions"
cat > /etc/dovecot/livemig.passwd <<'EOF'
info@example.test:{PLAIN}s3cr"et\pw::::::
EOF
cat > /etc/dovecot/dovecot.conf <<'EOF'
protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = </etc/ssl/certs/ssl-cert-snakeoil.pem
ssl_key = </etc/ssl/private/ssl-cert-snakeoil.key
ssl_min_protocol = TLSv1.2
disable_plaintext_auth = no
auth_mechanisms = plain login
mail_location = maildir:/srv/livemig/mail/%u/Maildir
)" + std::string(testing::kBedDovecotQuickRefusals) + R"(namespace inbox {
  inbox = yes
  separator = /
}
passdb {
  driver = passwd-file
  args = /etc/dovecot/livemig.passwd
}
userdb {
  driver = static
  args = uid=lmvmail gid=lmvmail home=/srv/livemig/mail/%u
}
service imap-login {
  inet_listener imap {
    port = 143
  }
  inet_listener imaps {
    port = 993
    ssl = yes
  }
}
EOF
)";
  // The script text is still open here and m is set in it, so the messages land in the same INBOX.
  for (size_t i = 0; i < kInbox.size(); i++) {
    const auto& [flags, size] = kInbox[i];
    // The third entry gives the file name 1700000002.M2P1.bed:2,RS, where the letters after "2,"
    // are the flags. printf '%s' writes the CR LF line ends as they are, so the file has exactly
    // the size in the table.
    script += "printf '%s' '" + message(static_cast<int>(i), size) + "' > \"$m/cur/" + std::to_string(1700000000 + i) +
              ".M" + std::to_string(i) + "P1.bed:2," + flags + "\"\n";
  }
  // The owner is changed after the last message is written, as Dovecot opens the mail as lmvmail.
  // The loop then waits for both ports, up to 100 tries with 0.1 seconds between them, so no test
  // dials before the server listens.
  script += R"(chown -R lmvmail:lmvmail /srv/livemig
doveconf -n >/dev/null
systemctl restart dovecot
bash -c 'for i in $(seq 1 100); do
  (exec 3<>/dev/tcp/127.0.0.1/993 && exec 4<>/dev/tcp/127.0.0.1/143) 2>/dev/null && exit 0; sleep 0.1
done; echo "dovecot does not listen on 993 and 143"; exit 1'
touch /run/livemig-imap-ready
)";
  sys::Completed r = ShellInBed(script);
  ASSERT_FALSE(r.err) << r.err.Message() << "\n" << r.out << r.errout
                      << ShellInBed("journalctl -u dovecot --no-pager | tail -20").out;
}

// Port 0 leaves the choice of port to the client, which is how the tests check its defaults.
liveIMAPCredential cred(std::string host, std::string security, int64_t port = 0) {
  return {.Host = std::move(host), .Port = port, .User = kUser, .Pass = kPass, .Security = std::move(security)};
}

// Covers the accepted spellings, upper case included, both with the port left at 0 and with it
// given. The ssl-noverify case uses the name that the certificate lacks, so it passes only if
// verification is really off.
TEST(LiveIMAPBed, EverySecurityModeLogsIn) {
  if (!InBed()) return;
  ASSERT_NO_FATAL_FAILURE(setUp());
  struct Case {
    std::string host, security;
    int64_t port;
  } cases[] = {
      {"kelvra-bed", "", 0},          {"kelvra-bed", "ssl", 0},      {"kelvra-bed", "tls", 993},
      {"kelvra-bed", "imaps", 0},     {"kelvra-bed", "starttls", 0}, {"kelvra-bed", "STARTTLS", 143},
      {"127.0.0.1", "plain", 0},      {"127.0.0.1", "none", 143},    {"imap-other.test", "ssl-noverify", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.security + " " + c.host);
    auto cl = dialIMAP(cred(c.host, c.security, c.port), kTimeout);
    ASSERT_TRUE(cl) << cl.error().Message();
    // LOGIN is the first command, or the second after STARTTLS.
    EXPECT_EQ((*cl)->seq(), base::ascii::EqualFold(c.security, "starttls") ? 2 : 1);
    // A LIST after the login shows that the session takes further commands in this mode, not just
    // that the login was accepted.
    auto list = (*cl)->List();
    ASSERT_TRUE(list) << list.error().Message();
    EXPECT_FALSE(list->empty());
    (*cl)->Close();
  }
}

TEST(LiveIMAPBed, UnverifiedServersAndWrongPasswordsAreRefused) {
  if (!InBed()) return;
  ASSERT_NO_FATAL_FAILURE(setUp());
  // The certificate names kelvra-bed only.
  for (const char* mode : {"ssl", "starttls"}) {
    // No port is passed, so the port in the expected message also checks the default: 993 for ssl
    // and 143 for starttls.
    auto cl = dialIMAP(cred("imap-other.test", mode), kTimeout);
    ASSERT_FALSE(cl) << mode;
    const std::string port = std::string(mode) == "ssl" ? "993" : "143";
    // With starttls the handshake comes after a plain-text exchange, and its failure carries an
    // extra "TLS handshake: ". Only the start is compared, which leaves the reason given after it
    // open.
    const std::string prefix = std::string(mode) == "ssl" ? "imap imap-other.test:993: tls: failed to verify certificate: "
                                                          : "imap imap-other.test:143: TLS handshake: tls: failed to verify certificate: ";
    EXPECT_TRUE(cl.error().Message().starts_with(prefix)) << cl.error().Message();
  }
  liveIMAPCredential wrong = cred("127.0.0.1", "plain");
  // The connection is plain here, so the refusal can only come from the login itself and not from
  // the certificate.
  wrong.Pass = "not the password";
  auto cl = dialIMAP(wrong, kTimeout);
  ASSERT_FALSE(cl);
  EXPECT_TRUE(cl.error().Message().starts_with("imap 127.0.0.1:143: login as info@example.test failed: NO "))
      << cl.error().Message();
  // The error names the login and the server's answer, but must not repeat the password that was
  // tried.
  EXPECT_EQ(cl.error().Message().find("not the password"), std::string::npos);
}

TEST(LiveIMAPBed, FoldersCountsFlagsAndSizes) {
  if (!InBed()) return;
  ASSERT_NO_FATAL_FAILURE(setUp());
  auto cl = dialIMAP(cred("kelvra-bed", "ssl"), kTimeout);
  ASSERT_TRUE(cl) << cl.error().Message();
  // A reference into the client that cl owns, so cl must outlive its uses below.
  imapClient& c = **cl;

  auto list = c.List();
  ASSERT_TRUE(list) << list.error().Message();
  std::set<std::string> names;
  for (const imapMailbox& m : *list) {
    names.insert(m.Name);
    EXPECT_EQ(m.Delimiter, "/") << m.Name;
    // Archive exists only as the parent of Archive/2019, so the server lists it as a name that
    // cannot be selected.
    const bool noselect = std::find(m.Attributes.begin(), m.Attributes.end(), "\\Noselect") != m.Attributes.end();
    EXPECT_EQ(noselect, m.Name == "Archive") << m.Name;
  }
  // On disk the levels are joined by dots, but the names come back with the separator set in the
  // configuration: .Archive.2019 is listed as Archive/2019.
  EXPECT_EQ(names, (std::set<std::string>{"INBOX", "Old Mail", "Archive", "Archive/2019"}));

  auto st = c.Status("INBOX");
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(st->Messages, 3);
  EXPECT_EQ(st->Unseen, 1);
  EXPECT_NE(st->UIDValidity, 0u);
  auto old = c.Status("Old Mail");
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_EQ(old->Messages, 0);

  auto msgs = c.Fetch("INBOX");
  ASSERT_TRUE(msgs) << msgs.error().Message();
  // Sets make the comparison independent of the order in which the messages arrive. The sizes
  // differ, so no two messages fall together.
  std::set<std::pair<int64_t, std::string>> got, want;
  for (const imapMessage& m : *msgs) {
    std::vector<std::string> flags;
    // The server sets \Recent by session and not by file name, so it is left out of the
    // comparison.
    for (const std::string& f : m.Flags)
      if (f != "\\Recent") flags.push_back(f);
    // The order of flags in an answer carries no meaning, so they are sorted before being joined.
    std::sort(flags.begin(), flags.end());
    std::string joined;
    for (const std::string& f : flags) joined += f + " ";
    got.insert({m.Size, joined});
    EXPECT_GE(m.Seq, 1);
  }
  want = {{600, ""}, {1400, "\\Seen "}, {2048, "\\Answered \\Seen "}};
  EXPECT_EQ(got, want);

  // An empty folder is selected but not fetched: one command only.
  const int before = c.seq();
  auto none = c.Fetch("Old Mail");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(c.seq(), before + 1);

  // A refused command must come back as an error that starts with the server's NO and leave the
  // connection open for the next one.
  auto missing = c.Status("No Such Folder");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("NO ")) << missing.error().Message();
  auto after = c.Status("INBOX");
  EXPECT_TRUE(after) << "the client stays usable after a refused command";
  c.Close();
}

}  // namespace
}  // namespace kelvra::livemig
