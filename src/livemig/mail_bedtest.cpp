// The mail pass between the linked beds. The source runs Dovecot 2.3 on
// 192.0.2.1 (143 plain and STARTTLS, 993 TLS) with a certificate of a test
// CA for imap.source.test, over maildirs the test lays down with known
// sizes and flags: ten@ holds 10 messages, 2 unread, in INBOX and
// Work/Sub below a \Noselect Work; empty@ holds none; pc%u@ holds one (its
// login holds a "%", which the source allows); lt@'s password begins
// with "<", ten@'s holds quotes, a backslash and a "#", and empty@'s holds
// "%u" and "%%", which Dovecot 2.3 takes literally in imapc_password. The node trusts
// the CA, runs its own Dovecot on a configuration of this test (a static
// userdb over /srv/lmdest) and keeps the mailboxes' rows in a fresh mail
// database on the bed's MariaDB, owned by account bob.
//
// imapsync is not in Debian: a recording stand-in first on PATH takes its
// place. It copies nothing and proves nothing about copying; it records its
// arguments, the password files' modes and contents and the master login's
// row while it runs, then behaves as told (succeed, fail, stop at a
// ceiling, hang, or change the destination with doveadm).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "livemig/mail.hpp"
#include "livemig/record_testing.hpp"
#include "livemig/source_bed_testing.hpp"
#include "livemig/vault.hpp"
#include "mail/mailbox_ops_bed_testing.hpp"
#include "mail/tools.hpp"
#include "mailbox/maildb.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {
namespace {

const std::string kTenPass = "p\"w\\x #;{}";
const std::string kLtPass = "<lt-secret";

std::string message(const std::string& id, size_t size) {
  std::string head = "From: a@source.test\r\nTo: ten@source.test\r\nMessage-Id: <" + id +
                     "@source.test>\r\nSubject: message " + id + "\r\n\r\n";
  return head + std::string(size - head.size() - 2, 'x') + "\r\n";
}

struct Msg {
  std::string folder;  // maildir++ directory below Maildir ("" for INBOX)
  size_t size;
  std::string flags;
};
// 10 messages, 2 unread; the one of 3001 bytes is the one the stand-in
// changes.
const std::vector<Msg> kTen = {{"", 600, ""},         {"", 1400, "S"},       {"", 2048, "S"},
                               {"", 3001, "S"},       {"", 700, "RS"},       {"", 800, "S"},
                               {".Work.Sub", 500, "S"}, {".Work.Sub", 900, ""}, {".Work.Sub", 1000, "S"},
                               {".Work.Sub", 1100, "FS"}};
int64_t tenBytes() {
  int64_t n = 0;
  for (const Msg& m : kTen) n += static_cast<int64_t>(m.size);
  return n;
}

}  // namespace

// The source's Dovecot and its CA on the node, once per source bed (outside
// the node).
// Also the probes' bed tests use it.
void prepareSourceMail() {
  if (std::getenv("KELVRA_IN_BED")) return;
  testing::Bed& b = SourceBed();
  if (b.Sh("test -e /run/lm-mail-ready").status != 0) {
    b.WriteFile("/etc/lmdovecot/users", "ten@source.test:{PLAIN}" + kTenPass +
                                            "::::::\nempty@source.test:{PLAIN}em%upty%%pw::::::\n"
                                            "lt@source.test:{PLAIN}" + kLtPass + "::::::\n"
                                            "pc%u@source.test:{PLAIN}pc-secret::::::\n");
    b.WriteFile("/etc/dovecot/dovecot.conf", R"(protocols = imap
listen = 192.0.2.1
ssl = yes
ssl_cert = </etc/lmdovecot/server.pem
ssl_key = </etc/lmdovecot/server.key
disable_plaintext_auth = no
auth_mechanisms = plain login
auth_username_chars =
mail_location = maildir:/srv/lmsrc/%u/Maildir
)" + std::string(testing::kBedDovecotQuickRefusals) + R"(namespace inbox {
  inbox = yes
  separator = /
}
passdb {
  driver = passwd-file
  args = /etc/lmdovecot/users
}
userdb {
  driver = static
  args = uid=lmsrc gid=lmsrc home=/srv/lmsrc/%u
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
)");
    std::string script = R"(set -e
getent passwd lmsrc >/dev/null || useradd -r -M -d /srv/lmsrc -s /usr/sbin/nologin lmsrc
cd /etc/lmdovecot
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 30 -subj "/CN=Live migration test CA" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr -subj "/CN=imap.source.test" 2>/dev/null
printf 'subjectAltName=DNS:imap.source.test\n' > ext.cnf
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 30 -extfile ext.cnf 2>/dev/null
rm -rf /srv/lmsrc
for u in ten@source.test empty@source.test lt@source.test pc%u@source.test; do
  mkdir -p /srv/lmsrc/$u/Maildir/cur /srv/lmsrc/$u/Maildir/new /srv/lmsrc/$u/Maildir/tmp
done
m=/srv/lmsrc/ten@source.test/Maildir
mkdir -p $m/.Work.Sub/cur $m/.Work.Sub/new $m/.Work.Sub/tmp
touch $m/.Work.Sub/maildirfolder
)";
    for (size_t i = 0; i < kTen.size(); i++) {
      const Msg& m = kTen[i];
      const std::string dir = "$m/" + (m.folder.empty() ? "" : m.folder + "/") + "cur/";
      script += "printf '%s' '" + message("t" + std::to_string(i), m.size) + "' > \"" + dir +
                std::to_string(1700000000 + i) + ".M" + std::to_string(i) + "P1.src:2," + m.flags + "\"\n";
    }
    script += "printf '%s' '" + message("lt", 900) +
              "' > /srv/lmsrc/lt@source.test/Maildir/cur/1700000100.M1P1.src:2,S\n";
    script += "printf '%s' '" + message("pc", 700) +
              "' > /srv/lmsrc/pc%u@source.test/Maildir/cur/1700000200.M1P1.src:2,S\n";
    script += R"(chown -R lmsrc:lmsrc /srv/lmsrc
doveconf -n >/dev/null
systemctl restart dovecot
for i in $(seq 100); do
  n=$(ss -ltn | grep -cE '192\.0\.2\.1:(143|993) ') || true
  [ "$n" -ge 2 ] && touch /run/lm-mail-ready && exit 0; sleep 0.1
done
exit 1
)";
    testing::BedResult r = b.Sh(script);
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("dovecot");
  }
  // The node trusts the test CA and knows the source's name. The node's
  // store is rebuilt (a second or more of update-ca-certificates) only when
  // it does not hold this source's CA yet.
  testing::Bed& node = testing::Bed::Shared();
  const std::string crt = "/usr/local/share/ca-certificates/lm-test-ca.crt";
  const std::string ca = b.ReadFile("/etc/lmdovecot/ca.pem");
  if (node.ReadFile(crt) != ca || node.Sh("test -e /etc/ssl/certs/lm-test-ca.pem").status != 0) {
    node.WriteFile(crt, ca);
    node.Sh("update-ca-certificates >/dev/null 2>&1");
  }
  testing::BedResult t =
      node.Sh("grep -q ' imap.source.test$' /etc/hosts || echo '192.0.2.1 imap.source.test' >> /etc/hosts");
  ASSERT_EQ(t.status, 0) << t.out << t.err;
}

namespace {

constexpr const char* kNodeDovecotMark = "# live-migration mail pass test\n";

// Inside the node: its Dovecot on this test's configuration (restarted when
// another test of the bed put its own in place), a fresh mail database with
// the mailboxes, account bob, a migration of bob and the stand-in imapsync.
struct MailNode {
  kelvra::testing::ScopedRoot root;
  std::string id, bin, oldPath, standinLog;
  state::Account account;

  MailNode() {
    ::chmod(root.path().c_str(), 0755);
    const std::string conf = std::string(kNodeDovecotMark) + R"(protocols = imap
listen = 127.0.0.1
ssl = yes
ssl_cert = </etc/ssl/certs/ssl-cert-snakeoil.pem
ssl_key = </etc/ssl/private/ssl-cert-snakeoil.key
ssl_client_ca_dir = /etc/ssl/certs
mail_location = maildir:/srv/lmdest/%u/Maildir
namespace inbox {
  inbox = yes
  separator = /
}
auth_master_user_separator = *
passdb {
  driver = static
  master = yes
  args = nopassword=y
}
passdb {
  driver = static
  args = nopassword=y
}
userdb {
  driver = static
  args = uid=lmdest gid=lmdest home=/srv/lmdest/%u
}
)";
    auto now = base::ReadFile("/etc/dovecot/dovecot.conf");
    if (!now || *now != conf) {
      kelvra::testing::WriteFile("/etc/dovecot/dovecot.conf", conf);
      // The IMAP client's test sets its own up again when it runs next.
      nodeSh("rm -f /run/livemig-imap-ready; getent passwd lmdest >/dev/null || useradd -r -M -d /srv/lmdest -s "
             "/usr/sbin/nologin lmdest; mkdir -p /srv/lmdest; chown lmdest:lmdest /srv/lmdest; systemctl restart "
             "dovecot");
    }
    nodeSh("rm -rf /srv/lmdest/*");
    mail::freshMariaDBMail();
    auto ids = mail::mailAccountInBed("bob", account);
    EXPECT_TRUE(ids) << ids.error().Message();
    // The mailboxes in one statement (one client run rather than five).
    std::string rows;
    for (const auto& [local, owner] : {std::pair{"ann", "bob"}, {"emp", "bob"}, {"lbx", "bob"}, {"ltd", "bob"},
                                       {"eve", "carol"}})
      rows += std::string(rows.empty() ? "" : ",") + mailboxRow(local, owner);
    mail::sqlExec("INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, active) "
                  "VALUES " + rows + ";");
    auto m = CreateLiveMigration("bob");
    EXPECT_TRUE(m);
    id = m->ID;
    // The stand-in imapsync.
    bin = root.path() + "/bin";
    standinLog = root.path() + "/imapsync.log";
    kelvra::testing::WriteFile(bin + "/imapsync", R"SH(#!/bin/sh
log=)SH" + standinLog + R"SH(
for a in "$@"; do printf '%s\n' "$a"; done > $log.args
prev=""
for a in "$@"; do
  case "$prev" in --passfile1) p1=$a;; --passfile2) p2=$a;; --user2) u2=$a;; esac
  prev=$a
done
m=${u2#*\*}
{
  echo "p1 $(stat -c %a "$p1") $(cat "$p1")"
  echo "p2 $(stat -c %a "$p2") $(wc -c < "$p2")"
  echo "row $(mysql -N -B kelvra_mail -e "SELECT COUNT(*) FROM sso_master_users WHERE master_user='$m'")"
} > $log
case "$LM_IMAPSYNC" in
  fail) echo "Host1 failure: Error login on [192.0.2.1]"; exit 16;;
  ceiling) echo "Exiting because of --exitwhenover 2400000000"; exit 11;;
  hang) sleep 60;;
  shape) sh -c "$LM_SHAPE";;
esac
exit 0
)SH");
    ::chmod((bin + "/imapsync").c_str(), 0755);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  ~MailNode() {
    ::setenv("PATH", oldPath.c_str(), 1);
    ::unsetenv("LM_IMAPSYNC");
    ::unsetenv("LM_SHAPE");
  }
  static std::string mailboxRow(const std::string& local, const std::string& owner) {
    return base::Sprintf("('%s@shop.test','%s','shop.test','%s','x','/srv/lmdest/%s',1,1,1)", local, local, owner,
                         local);
  }
  void seal(const std::vector<liveIMAPCredential>& imap) {
    liveCredentials c;
    c.IMAP = imap;
    EXPECT_TRUE(sealCredentials(id, c));
  }
  std::pair<LiveStepResult, base::Error> run(const std::string& mailbox, const std::string& tool,
                                             const std::string& mode = "backup", const std::string& pass = "initial",
                                             bool dryRun = false, int64_t seconds = 120) {
    return runStep(nullptr, id, "mail", "mail", pass, tool,
                   [&](stepLog& log, LiveMigration& m, const state::Account& a, liveCredentials& c,
                       LiveStepResult& r) {
                     return syncMail(log, m, a, c, r, mailbox, pass, tool, mode, "",
                                     base::Duration(seconds * base::Duration::Second), dryRun);
                   });
  }
  std::string stateFiles() { return nodeSh("ls -A " + LiveMigrationStateDir(id) + " 2>/dev/null || true"); }
  std::string ssoRows() { return mail::sqlQuery("SELECT COUNT(*) FROM sso_master_users;"); }
};

liveIMAPCredential ten(std::string host, std::string security, std::string dest = "ann@shop.test") {
  return {.Host = std::move(host), .User = "ten@source.test", .Pass = kTenPass, .Security = std::move(security),
          .Dest = std::move(dest)};
}

std::string logOf(const std::string& id, const LiveStepResult& r) {
  auto t = base::ReadFile(LiveMigrationDir(id) + "/" + r.Log);
  return t ? *t : "";
}

TEST(LiveMailBed, DoveadmOverEverySecurityMode) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceMail());
  if (!OnLinkedNode()) return;
  MailNode n;
  struct Case {
    std::string host, security, mode;
  } cases[] = {
      {"imap.source.test", "ssl", "backup"},
      {"imap.source.test", "starttls", "backup"},
      {"192.0.2.1", "plain", "backup"},
      {"192.0.2.1", "ssl-noverify", "backup"},  // the certificate does not name the address
      {"imap.source.test", "", "sync"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.security + " " + c.mode);
    nodeSh("rm -rf /srv/lmdest/ann@shop.test");
    n.seal({ten(c.host, c.security)});
    auto [r, err] = n.run("ANN@shop.test", "doveadm", c.mode);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r.Tool, "doveadm");
    ASSERT_EQ(r.Items.size(), 1u);
    const LiveItem& it = r.Items[0];
    EXPECT_EQ(it.Name, "ann@shop.test");  // the vault's spelling
    EXPECT_EQ(it.Status, "OK") << it.Detail << "\n" << logOf(n.id, r);
    EXPECT_EQ(it.Detail, "10 message(s), 2 unread — counts and flags match");
    EXPECT_EQ(it.Counts.at("source_messages"), 10);
    EXPECT_EQ(it.Counts.at("source_unseen"), 2);
    EXPECT_EQ(it.Counts.at("source_bytes"), tenBytes());
    EXPECT_EQ(it.Counts.at("messages"), 10);
    EXPECT_EQ(r.Counts["messages"], 10);
    EXPECT_NE(logOf(n.id, r).find("ann@shop.test: the source holds 10 message(s) in 2 folder(s)"), std::string::npos);
    EXPECT_EQ(logOf(n.id, r).find(kTenPass), std::string::npos);
    EXPECT_EQ(n.stateFiles(), "");  // the imapc file is gone
  }
  // A certificate that does not name the host is refused where it is checked.
  nodeSh("rm -rf /srv/lmdest/ann@shop.test");
  n.seal({ten("192.0.2.1", "ssl")});
  auto [bad, e2] = n.run("", "doveadm");
  ASSERT_FALSE(e2);
  EXPECT_EQ(bad.Items[0].Status, "FAIL");
  EXPECT_EQ(n.stateFiles(), "");
}

TEST(LiveMailBed, EveryMailboxGetsItsRow) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceMail());
  if (!OnLinkedNode()) return;
  MailNode n;
  n.seal({ten("imap.source.test", "ssl"),
          {.Host = "imap.source.test", .User = "empty@source.test", .Pass = "em%upty%%pw", .Dest = "emp@shop.test"},
          ten("imap.source.test", "ssl", "eve@shop.test"),
          ten("imap.source.test", "ssl", "nobody@shop.test"),
          {.Host = "imap.source.test", .User = "ten@source.test", .Pass = "pw\n!include /etc/shadow",
           .Dest = "lbx@shop.test"},
          {.Host = "imap.source.test", .User = "lt@source.test", .Pass = kLtPass, .Dest = "ltd@shop.test"}});
  // A dry run reaches the source only.
  auto [dry, e0] = n.run("", "doveadm", "backup", "initial", true);
  ASSERT_FALSE(e0) << e0.Message();
  EXPECT_EQ(dry.Items[0].Detail, "would copy 10 message(s), " + textfmt::humanBytes(tenBytes()));
  EXPECT_EQ(dry.Items[0].Counts.count("messages"), 0u);
  EXPECT_EQ(dry.Counts.count("messages"), 0u);
  EXPECT_EQ(n.stateFiles(), "");
  EXPECT_EQ(nodeSh("ls /srv/lmdest"), "");
  EXPECT_EQ(n.ssoRows(), "0");

  auto [r, err] = n.run("", "doveadm");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.State, "failed");
  ASSERT_EQ(r.Items.size(), 6u);
  std::vector<std::pair<std::string, std::string>> want = {
      {"OK", "10 message(s), 2 unread — counts and flags match"},
      {"WARN",
       "the source mailbox is empty, so this pass proves nothing — check the source credentials point at the right "
       "account"},
      {"FAIL", "mailbox eve@shop.test belongs to carol, not to the account this migration targets"},
      {"FAIL", "mailbox nobody@shop.test does not exist on this node; create it first with `kelvctl mailbox add "
               "nobody@shop.test`"},
      {"FAIL", "the source login for lbx@shop.test holds a line break; it cannot be written into Dovecot's "
               "configuration"},
      {"OK", "1 message(s), 0 unread — counts and flags match"},
  };
  for (size_t i = 0; i < want.size(); i++) {
    EXPECT_EQ(r.Items[i].Status, want[i].first) << r.Items[i].Name << ": " << r.Items[i].Detail;
    EXPECT_EQ(r.Items[i].Detail, want[i].second) << r.Items[i].Name;
  }
  EXPECT_EQ(r.Counts["messages"], 11);
  EXPECT_EQ(n.stateFiles(), "");
  EXPECT_EQ(nodeSh("ls /srv/lmdest"), "ann@shop.test\nemp@shop.test\nltd@shop.test\n");
}

// A "%" in the source login reaches the source's real Dovecot as it is: the
// node's Dovecot 2.3 expands imapc_user, so the pass writes it "%%" (the
// source allows any character in a login; Debian's default refuses "%").
TEST(LiveMailBed, APercentSignInTheSourceLogin) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceMail());
  if (!OnLinkedNode()) return;
  MailNode n;
  ASSERT_TRUE(mail::dovecotSpeaks23());
  nodeSh("rm -rf /srv/lmdest/ann@shop.test");
  n.seal({{.Host = "imap.source.test", .User = "pc%u@source.test", .Pass = "pc-secret", .Dest = "ann@shop.test"}});
  auto [r, err] = n.run("", "doveadm");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Status, "OK") << r.Items[0].Detail << "\n" << logOf(n.id, r);
  EXPECT_EQ(r.Items[0].Detail, "1 message(s), 0 unread — counts and flags match");
}

// The comparison rows against a destination the stand-in changes after a
// real copy: 10/3, 9 and 12 against the source's 10/2.
TEST(LiveMailBed, ComparisonRows) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceMail());
  if (!OnLinkedNode()) return;
  MailNode n;
  n.seal({ten("imap.source.test", "ssl")});
  const std::string one = "mailbox INBOX LARGER 3000 SMALLER 3002";
  struct Case {
    std::string shape, status, detail;
  } cases[] = {
      {"doveadm flags remove -u ann@shop.test '\\Seen' " + one, "WARN",
       "10 message(s) arrived, but 3 unread here against 2 on the source; a --pass final run re-converges the flags"},
      {"doveadm expunge -u ann@shop.test " + one, "FAIL", "9 of 10 message(s) arrived"},
      {"for i in 1 2; do printf 'Subject: extra\\r\\n\\r\\nx\\r\\n' | doveadm save -u ann@shop.test -m INBOX; done",
       "WARN", "12 message(s) here against 10 on the source — mail that was already in this mailbox, or a duplicate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    nodeSh("rm -rf /srv/lmdest/ann@shop.test");
    auto [copy, e1] = n.run("", "doveadm");
    ASSERT_FALSE(e1);
    ASSERT_EQ(copy.Items[0].Status, "OK") << copy.Items[0].Detail;
    ::setenv("LM_IMAPSYNC", "shape", 1);
    ::setenv("LM_SHAPE", c.shape.c_str(), 1);
    auto [r, err] = n.run("", "imapsync");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(r.Items[0].Status, c.status);
    EXPECT_EQ(r.Items[0].Detail, c.detail);
  }
}

TEST(LiveMailBed, ImapsyncStandInArgumentsSecretsAndCleanUp) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceMail());
  if (!OnLinkedNode()) return;
  MailNode n;
  liveIMAPCredential c = ten("imap.source.test", "ssl");
  c.Port = 993;
  c.Provider = "Gmail ";
  n.seal({c});
  nodeSh("rm -rf /srv/lmdest/ann@shop.test");
  ::setenv("LM_IMAPSYNC", "ok", 1);
  auto [r, err] = n.run("", "imapsync", "backup", "final");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(r.Tool, "imapsync");
  // It copied nothing: the destination is counted and found short.
  EXPECT_EQ(r.Items[0].Detail, "0 of 10 message(s) arrived");
  const std::string dir = LiveMigrationStateDir(n.id);
  auto args = splitLines(kelvra::testing::MustRead(n.standinLog + ".args"));
  ASSERT_GE(args.size(), 12u);
  const std::string login = args[11];
  EXPECT_TRUE(login.starts_with("ann@shop.test*kvr_sso_")) << login;
  liveMailJob job{.Cred = c, .Pass = "final"};
  EXPECT_EQ(args, imapsyncArgs(job, throttleFor("", "Gmail "), dir + "/.src-ann@shop.test.pass",
                               dir + "/.dst-ann@shop.test.pass", login, dir));
  EXPECT_NE(std::find(args.begin(), args.end(), "--resyncflags"), args.end());
  EXPECT_EQ(kelvra::testing::MustRead(n.standinLog), "p1 600 " + kTenPass + "\np2 600 25\nrow 1\n");
  EXPECT_NE(logOf(n.id, r).find("ann@shop.test: throttle profile gmail — Gmail allows 2500 MB down"), std::string::npos);
  EXPECT_EQ(logOf(n.id, r).find(kTenPass), std::string::npos);

  struct Case {
    std::string behaviour;
    int64_t seconds;
    std::string status, detail;
  } cases[] = {
      {"fail", 120, "FAIL", "imapsync for ann@shop.test failed: Host1 failure: Error login on [192.0.2.1]"},
      {"ceiling", 120, "FAIL", "0 of 10 message(s) arrived"},  // a success, then counted
      {"hang", 2, "FAIL", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.behaviour);
    ::setenv("LM_IMAPSYNC", k.behaviour.c_str(), 1);
    auto [x, e] = n.run("", "imapsync", "backup", "delta", false, k.seconds);
    ASSERT_FALSE(e) << e.Message();
    EXPECT_EQ(x.Items[0].Status, k.status);
    if (!k.detail.empty()) { EXPECT_EQ(x.Items[0].Detail, k.detail); }
    if (k.behaviour == "ceiling") {
      EXPECT_NE(logOf(n.id, x).find("warning: ann@shop.test stopped at this provider's daily transfer ceiling; run "
                                    "the delta again tomorrow to continue"),
                std::string::npos);
    }
    if (k.behaviour == "hang") {
      EXPECT_TRUE(x.Items[0].Detail.starts_with("imapsync for ann@shop.test failed")) << x.Items[0].Detail;
    }
    EXPECT_NE(base::ReadFile(n.standinLog)->find("row 1\n"), std::string::npos);
    EXPECT_EQ(n.stateFiles(), "");
    EXPECT_EQ(n.ssoRows(), "0");
  }
  EXPECT_EQ(n.stateFiles(), "");
  EXPECT_EQ(n.ssoRows(), "0");
}

// Without a master passdb in Dovecot's configuration (the node's forms have
// one only with webmail sign-on) imapsync is refused before anything is
// minted, with the way that works.
TEST(LiveMailBed, ImapsyncNeedsAMasterPassdb) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceMail());
  if (!OnLinkedNode()) return;
  MailNode n;
  n.seal({ten("imap.source.test", "ssl")});
  nodeSh("sed -i '/^auth_master_user_separator/d; /master = yes/d' /etc/dovecot/dovecot.conf");
  ::setenv("LM_IMAPSYNC", "ok", 1);
  auto [r, err] = n.run("", "imapsync");
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(r.Items.size(), 1u);
  EXPECT_EQ(r.Items[0].Status, "FAIL");
  EXPECT_EQ(r.Items[0].Detail,
            "imapsync cannot log in to ann@shop.test here: it needs a one-time master login, and this node's Dovecot "
            "configuration has no master passdb (the node writes one only with webmail sign-on). "
            "Run the pass with --tool doveadm, which copies from the source over imapc into the mailbox directly");
  EXPECT_FALSE(base::ReadFile(n.standinLog + ".args")) << "imapsync did not run";
  EXPECT_EQ(n.ssoRows(), "0");
}

// The 2.3 form as this node's Dovecot reads it: every value arrives
// unchanged and nothing else is set.
TEST(LiveMailBed, ImapcConf23ReadByDoveconf) {
  if (!kelvra::testing::InBed()) return;
  ASSERT_TRUE(mail::dovecotSpeaks23());
  liveIMAPCredential c{.Host = "imap.source.test", .User = "u\"s\\er", .Pass = kLtPass + " \"#x\\", .Dest = "a@b.test"};
  auto conf = imapcConf(c, true);
  ASSERT_TRUE(conf);
  kelvra::testing::TempDir t;
  kelvra::testing::WriteFile(t.path() + "/imapc.conf", *conf);
  std::string got;
  for (const char* key : {"imapc_password", "imapc_user", "imapc_host", "imapc_ssl_verify"}) {
    sys::Completed r = kelvra::testing::ShellInBed("doveconf -P -c " + t.path() + "/imapc.conf -h " + key);
    ASSERT_FALSE(r.err) << r.out << r.errout;
    got += r.out;
  }
  EXPECT_EQ(got, c.Pass + "\n" + c.User + "\n" + c.Host + "\nyes\n");
}

// The 2.4 form as Debian 13's Dovecot reads it.
TEST(LiveMailBed, ImapcConf24ReadByDoveconfOnTrixie) {
  if (std::getenv("KELVRA_IN_BED")) return;
  testing::Bed trixie("trixie");
  liveIMAPCredential c{.Host = "imap.source.test", .User = "u\"s\\er", .Pass = kLtPass + " \"#x\\",
                       .Security = "ssl-noverify", .Dest = "a@b.test"};
  auto conf = imapcConf(c, false);
  ASSERT_TRUE(conf);
  trixie.WriteFile("/tmp/imapc.conf", *conf);
  // 2.4 prints the values grouped, re-quoted where they need it.
  testing::BedResult r = trixie.Exec({"doveconf", "-P", "-n", "-c", "/tmp/imapc.conf"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("imapc {\n  host = imap.source.test\n  password = \"<lt-secret \\\"#x\\\\\"\n  port = 993\n"
                       "  ssl = imaps\n  user = u\"s\\er\n}\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("ssl_client {\n  require_valid_cert = no\n}"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace kelvra::livemig
