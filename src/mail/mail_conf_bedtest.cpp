// The mail server's own configuration rendered by kelvctl and read by the
// real Postfix, Dovecot (2.3 here, 2.4 in the Debian 13 bed), Rspamd,
// fail2ban and postsrsd, and the mail reconcile from submission to IMAP and
// the mailboxes' lifecycle, in the daemon test bed. Like mail_bedtest.cpp,
// each test runs this executable again inside the bed.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>

#include <chrono>
#include <functional>
#include <climits>
#include <ctime>
#include <iostream>
#include <cstdlib>
#include <string>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "mail/mail_bed_testing.hpp"
#include "mail/mail_conf.hpp"
#include "mail/mail_filter.hpp"
#include "mail/mail_ip.hpp"
#include "mail/mail_relay.hpp"
#include "mail/mail_relay_clients.hpp"
#include "mail/mail_limits.hpp"
#include "mail/mail_reconcile.hpp"
#include "mail/postfix_listen.hpp"
#include "mail/mail_store_bed_testing.hpp"
#include "mail/mailbox_ops_bed_testing.hpp"
#include "mail/maillist.hpp"
#include "mail/mailbox.hpp"
#include "mailsec/report_addresses.hpp"
#include "mail/ops_testing.hpp"
#include "mailbox/maildb.hpp"
#include "mailbox/schema.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "mail/tools.hpp"
#include "sys/account.hpp"
#include "sys/sockowner.hpp"
#include "sys/process.hpp"
#include "sys/render.hpp"
#include "sys/dovecot.hpp"
#include "sys/rspamd.hpp"
#include "sys/rspamd_lines_testing.hpp"
#include "sys/systemd.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/inbed.hpp"
#include "textfmt/text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

using testing::InBed;

// ---- the mail server's own configuration ---------------------------------------------
//
// Each test works in its own mount namespace, over a private /etc/postfix or
// /etc/rspamd, so the bed's own files stay as they are.

void renderOrFail(std::string_view name, const std::string& path, const auto& data, unsigned mode) {
  sys::ChangeResult r = sys::RenderToFile(name, path, data, mode);
  EXPECT_FALSE(r.err) << name << ": " << (r.err ? r.err.Message() : "");
}

// main.cf, master.cf, the header checks, the eight SQL tables and every hash
// table main.cf names (empty, compiled), under /etc/postfix.
void renderPostfix(const MainCfData& main, const MasterCfData& master, const PostfixSQLData& sql) {
  renderOrFail("postfix/main.cf.tmpl", "/etc/postfix/main.cf", main, 0644);
  renderOrFail("postfix/master.cf.tmpl", "/etc/postfix/master.cf", master, 0644);
  renderOrFail("postfix/header-checks.tmpl", main.HeaderChecks, HeaderChecksData{}, 0644);
  for (const char* name : kPostfixSQLTables) {
    std::string path = main.SQLDir + "/" + name + ".cf";
    renderOrFail(std::string("postfix/sql-") + name + ".cf.tmpl", path, sql, 0640);
    EXPECT_EQ(run({"chgrp", "postfix", path}).err, nullptr);
  }
  std::vector<std::string> hashes = {main.SNIMap,        main.SystemAliases, main.SASLPasswdFile, main.SenderTransport,
                                     main.SenderRelay,   main.TLSPolicy,     main.ListVirtual,    main.ListTransport,
                                     main.ReportVirtual, main.ReportTransport};
  for (const relayClientClass& c : main.RelayClasses) hashes.push_back(c.Table);
  for (const std::string& h : hashes) {
    if (::access((h + ".db").c_str(), F_OK) == 0) continue;
    EXPECT_EQ(run({"mkdir", "-p", h.substr(0, h.rfind('/'))}).err, nullptr);
    testing::WriteFile(h, "");
    base::Error err = postmap(h);
    EXPECT_FALSE(err) << h << ": " << err.Message();
  }
  testing::WriteFile(main.RelayClients, "");
}

// main.cf of a plain node on PostgreSQL, with the snakeoil certificate and
// one mail gateway.
MainCfData plainMainCf() {
  MainCfData main;
  main.Hostname = "mail.example.test";
  main.SQLType = "pgsql";
  main.MyNetworks = myNetworks({"192.0.2.10"});
  main.CertFile = "/etc/ssl/certs/ssl-cert-snakeoil.pem";
  main.KeyFile = "/etc/ssl/private/ssl-cert-snakeoil.key";
  return main;
}

// Postfix 3.7 reads the rendered main.cf and master.cf without a warning and
// passes postfix check, for a table of node shapes. The mysql: form is left
// out: the bed has no postfix-mysql, and Postfix would only report the
// missing map type.
TEST(PostfixConf, PostfixAcceptsTheRenderedFiles) {
  if (!InBed()) return;
  ASSERT_TRUE(privateDir("/etc/postfix", "dynamicmaps.cf dynamicmaps.cf.d postfix-files postfix-files.d"));
  struct Case {
    const char* name;
    std::string smarthost;
    bool auth, hostIsMail;
    std::vector<relayClientClass> classes;
    std::vector<mailTransport> transports;
  } cases[] = {
      {"plain node", "", false, false, {}, {}},
      {"smarthost without user", "[relay.example.net]:587", false, false, {}, {}},
      {"smarthost with user, relay classes, host name as mail domain", "[relay.example.net]:587", true, true,
       {{"kelvra_relay_client_0", "/etc/postfix/kelvra_relay/web1.example.test"}},
       {{"kelvra-out1", "127.0.0.2", "::1", "out1.example.test", {"a.test", "b.test"}},
        {"kelvra-out2", "127.0.0.3", "", "", {"c.test"}}}},
  };
  for (const Case& c : cases) {
    MainCfData main = plainMainCf();
    main.Smarthost = c.smarthost;
    main.SmarthostAuth = c.auth;
    main.HostnameIsMailDomain = c.hostIsMail;
    main.RelayClasses = c.classes;
    PostfixSQLData sql;
    sql.DBPass = "pw";
    sql.DBSocket = kPostfixPgSocket;
    renderPostfix(main, MasterCfData{c.transports}, sql);

    sys::Completed conf = run({"postconf", "-n"});
    EXPECT_FALSE(conf.err) << c.name << ": " << conf.errout;
    EXPECT_EQ(conf.errout, "") << c.name;
    EXPECT_NE(conf.out.find("virtual_transport = lmtp:unix:private/dovecot-lmtp"), std::string::npos) << conf.out;
    sys::Completed services = run({"postconf", "-M"});
    EXPECT_EQ(services.errout, "") << c.name;
    std::vector<std::string> names = {"smtp/inet", "pickup/unix", "cleanup/unix", "qmgr/unix", "tlsmgr/unix",
                                      "rewrite/unix", "bounce/unix", "defer/unix", "trace/unix", "verify/unix",
                                      "flush/unix", "proxymap/unix", "proxywrite/unix", "smtp/unix", "relay/unix",
                                      "showq/unix", "error/unix", "retry/unix", "discard/unix", "local/unix",
                                      "virtual/unix", "lmtp/unix", "anvil/unix", "scache/unix",
                                      "postlog/unix-dgram", "submission/inet", "smtps/inet",
                                      "submission-cleanup/unix", "mlmmj/unix", "kelvra-report/unix"};
    for (const mailTransport& t : c.transports) names.push_back(t.Name + "/unix");
    std::set<std::string> listed;
    std::istringstream lines(services.out);
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> f = textfmt::fields(line);
      if (f.size() > 1) listed.insert(f[0] + "/" + f[1]);
    }
    for (const std::string& n : names) EXPECT_TRUE(listed.count(n)) << c.name << ": " << n << "\n" << services.out;
    if (!c.transports.empty()) {
      sys::Completed helo = run({"postconf", "-P", "kelvra-out1/unix/smtp_helo_name", "kelvra-out2/unix/smtp_helo_name"});
      EXPECT_EQ(helo.out, "kelvra-out1/unix/smtp_helo_name = out1.example.test\n") << helo.out << helo.errout;
    }
    sys::Completed check = run({"postfix", "check"});
    EXPECT_FALSE(check.err) << c.name << ": " << check.out << check.errout;
    EXPECT_EQ(check.out + check.errout, "") << c.name;
  }
  sys::Completed q = run({"postmap", "-q", "X-PHP-Originating-Script: 33:mail.php",
                          "regexp:/etc/postfix/kelvra_header_checks"});
  EXPECT_EQ(q.out, "WARN kelvra-script: 33:mail.php\n") << q.errout;
  // The uid pickup names is marked for the milter; a mark a message brings
  // along is dropped.
  struct Mark {
    std::string header, action;
  };
  for (const Mark& m : std::vector<Mark>{
           {"Received: by mail.example.test (Postfix, from userid 1001)", "PREPEND X-Kelvra-Queued-By: 1001\n"},
           {"X-Kelvra-Queued-By: 1002", "IGNORE\n"},
           {"Received: from x by mail.example.test (Postfix) with ESMTP id 1", ""},
       }) {
    q = run({"postmap", "-q", m.header, "regexp:/etc/postfix/kelvra_header_checks"});
    EXPECT_EQ(q.out, m.action) << m.header << q.errout;
  }
}


// A socket of `source` dialling 10.99.0.1:25, not waited for; -1 on failure.
int dialSMTP(const char* source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in from{}, to{};
  from.sin_family = to.sin_family = AF_INET;
  to.sin_port = htons(25);
  ::inet_pton(AF_INET, source, &from.sin_addr);
  ::inet_pton(AF_INET, "10.99.0.1", &to.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  return fd;
}

// What smtpd first said on a socket within `ms`: its reply's first three
// bytes ("220" a greeting, "421" a refusal), "eof", or "" for nothing yet.
std::string firstWords(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return "";
  char buf[512];
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  return n >= 3 ? std::string(buf, 3) : "eof";
}

// Two clients holding 60 silent connections each leave room for a third:
// the smtp service's 100 smtpd processes are everybody's, and each client
// keeps 10 of them at most, so another sender is greeted within five
// seconds, ten times of ten. The clients are addresses of the loopback in
// a network namespace of the test's own; Rspamd is left out (a greeting
// asks no milter).
TEST(PostfixConf, TwoClientsLeaveRoomForAThird) {
  if (!InBed()) return;
  ASSERT_TRUE(privateDir("/etc/postfix", "dynamicmaps.cf dynamicmaps.cf.d postfix-files postfix-files.d"));
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  sys::Completed link = run({"sh", "-c",
                             "ip link set lo up && for a in 1 2 3 4; do ip addr add 10.99.0.$a/32 dev lo; done"});
  ASSERT_EQ(link.err, nullptr) << link.errout;
  MainCfData main = plainMainCf();
  PostfixSQLData sql;
  sql.DBPass = "pw";
  sql.DBSocket = kPostfixPgSocket;
  renderPostfix(main, MasterCfData{}, sql);
  ASSERT_EQ(run({"postconf", "-e", "smtpd_milters =", "inet_protocols = ipv4"}).err, nullptr);
  sys::Completed started = run({"/usr/sbin/postfix", "start"});
  ASSERT_FALSE(started.err) << started.errout;
  struct Stop {
    ~Stop() { run({"/usr/sbin/postfix", "stop"}); }
  } stop;

  // Each connection of the holders is greeted, refused or left waiting for
  // a process; the third sender dials once every one is answered, or once
  // Postfix runs all 100 of its smtpd (a minute at most either way).
  std::vector<int> held;
  std::vector<std::string> said;
  for (const char* source : {"10.99.0.2", "10.99.0.3"})
    for (int i = 0; i < 60; i++) held.push_back(dialSMTP(source));
  said.resize(held.size());
  int greeted = 0;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < until;) {
    size_t answered = 0;
    greeted = 0;
    for (size_t i = 0; i < held.size(); i++) {
      if (said[i].empty()) said[i] = firstWords(held[i], 0);
      answered += !said[i].empty();
      greeted += said[i] == "220";
    }
    const int smtpd = std::atoi(run({"pgrep", "-c", "-x", "smtpd"}).out.c_str());
    if (answered == held.size() || smtpd >= 100) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::cout << greeted << " of the holders' 120 connections greeted\n";
  int greetings = 0;
  for (int i = 0; i < 10; i++) {
    int fd = dialSMTP("10.99.0.4");
    greetings += firstWords(fd, 5000) == "220";
    ::close(fd);
  }
  for (int fd : held) ::close(fd);
  EXPECT_EQ(greetings, 10);
  EXPECT_LE(greeted, 20) << "each holder keeps ten";
}


DovecotConfData dovecotConf(const std::string& driver) {
  DovecotConfData d;
  d.SQLDriver = driver;
  d.UserAlias = dovecotUserAlias(driver);
  d.Hostname = "mail.example.test";
  d.CertFile = "/etc/ssl/certs/ssl-cert-snakeoil.pem";
  d.KeyFile = "/etc/ssl/private/ssl-cert-snakeoil.key";
  return d;
}

// The bed's Dovecot reads the configuration and SQL file rendered in the form
// it speaks (2.4 on Debian 13, 2.3 on Debian 12): with and without the
// webmail sign-on (a master passdb in both forms), the trusted address and
// SNI entries.
// PostgreSQL only: the beds have no dovecot-mysql, and doveconf refuses the
// mysql section of a driver it does not have.
void bedDovecotReadsTheRenderedFiles(testing::Bed& bed, const char* image) {
  bool speaks23 = bed.Exec({"dovecot", "--version"}).out.starts_with("2.3.");
  // The Debian 13 bed has no dovecot-managesieved: doveconf would only say
  // that it does not know the protocol. The copy it reads leaves it out then.
  bool managesieve = bed.Exec({"test", "-x", "/usr/lib/dovecot/managesieve-login"}).status == 0;
  if (!managesieve) std::cout << "no dovecot-managesieved in the " << image << " bed: checked without the sieve protocol\n";
  struct Case {
    const char* name;
    std::string driver;
    bool sso;
    std::string trusted;
    std::vector<DovecotSNI> sni;
  } cases[] = {
      {"pgsql, no webmail", "pgsql", false, "", {}},
      {"pgsql, webmail with trusted address and SNI", "pgsql", true, "10.0.0.5",
       {{"a.test", "/etc/ssl/certs/ssl-cert-snakeoil.pem", "/etc/ssl/private/ssl-cert-snakeoil.key"}}},
  };
  for (const Case& c : cases) {
    DovecotConfData d = dovecotConf(c.driver);
    d.SSO = c.sso;
    d.WebmailTrustedIP = c.trusted;
    d.SNI = c.sni;
    auto conf = sys::RenderTemplate(dovecotTemplate("kelvra.conf", speaks23), d);
    ASSERT_TRUE(conf) << conf.error().Message();
    DovecotSQLData sql;
    sql.DBPass = "pw";
    sql.SQLDriver = c.driver;
    sql.UserAlias = dovecotUserAlias(c.driver);
    sql.DBSocket = c.driver == "pgsql" ? kDovecotPgSocket : kDovecotMySocket;
    auto sqlText = sys::RenderTemplate(dovecotTemplate("sql.conf", speaks23), sql);
    ASSERT_TRUE(sqlText) << sqlText.error().Message();
    bed.Sh("mkdir -p /etc/kelvra/rendered/dovecot");
    bed.WriteFile(d.SQLInclude, *sqlText, 0600);
    if (speaks23) {
      auto master = sys::RenderTemplate("dovecot/sql-master.conf.23.tmpl", sql);
      ASSERT_TRUE(master) << master.error().Message();
      bed.WriteFile(d.SQLMasterInclude, *master, 0600);
    }
    std::string text = *conf;
    if (!managesieve) text = replaceAll(text, "protocols = imap pop3 lmtp sieve\n", "protocols = imap pop3 lmtp\n");
    bed.WriteFile("/etc/dovecot/kelvra-test.conf", text);
    testing::BedResult r = bed.Exec({"doveconf", "-n", "-c", "/etc/dovecot/kelvra-test.conf"});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    if (std::getenv("KELVRA_BED_VERBOSE")) std::cout << r.out;
    EXPECT_EQ(r.out.find("  master = yes\n") != std::string::npos, c.sso) << c.name << "\n" << r.out;
    if (speaks23) { EXPECT_NE(r.out.find("imapsieve_mailbox2_from = Junk"), std::string::npos) << r.out; }
  }
}

TEST(DovecotConf, Dovecot24ReadsTheRenderedFiles) {
  testing::Bed bed("trixie");
  bedDovecotReadsTheRenderedFiles(bed, "trixie");
}
TEST(DovecotConf, Dovecot23ReadsTheRenderedFiles) {
  bedDovecotReadsTheRenderedFiles(testing::Bed::Shared(), "bookworm");
}

// Dovecot 2.4 runs sendmail for a Sieve redirect with root as its real user
// (2.3 as the mailbox's unix user), so Postfix takes the envelope sender the
// message arrived with while it holds the account's own user to her
// addresses: with the rendered 2.4 form's redirect setting, Debian 13's
// Pigeonhole and Postfix pass the copy on with that envelope, marked as
// redirected on top, the mark Rspamd's signing condition passes over. The
// mailbox comes from a static user database here instead of the mail
// database, and Postfix discards what it takes.
TEST(DovecotConf, Dovecot24RedirectKeepsItsEnvelopeSender) {
  auto conf = sys::RenderTemplate("dovecot/kelvra.conf.tmpl", dovecotConf("pgsql"));
  ASSERT_TRUE(conf) << conf.error().Message();
  const size_t at = conf->find("\nsieve_redirect_envelope_from = ");
  ASSERT_NE(at, std::string::npos) << *conf;
  const std::string redirectFrom = conf->substr(at + 1, conf->find('\n', at + 1) - at);
  EXPECT_EQ(redirectFrom, "sieve_redirect_envelope_from = sender\n");
  testing::Bed bed("trixie");
  ASSERT_EQ(bed.Sh("set -e\nuseradd -m -u 1500 bob\n"
                   "install -d -o bob -g bob /home/bob/mail /home/bob/mail/bob@bob.test\n"
                   "printf 'redirect \"carol@carol.test\";\\n' >/home/bob/mail/bob@bob.test/.dovecot.sieve\n"
                   "chown bob:bob /home/bob/mail/bob@bob.test/.dovecot.sieve\n"
                   "printf '/^X-Sieve-Redirected-From:/ WARN\\n' >/etc/postfix/redirect_checks\n"
                   "postconf -e myhostname=mail.example.test default_transport=discard "
                   "'local_login_sender_maps = inline:{ bob=bob@bob.test }, static:*' "
                   "header_checks=regexp:/etc/postfix/redirect_checks\n"
                   "systemctl start postfix")
                .status,
            0)
      << bed.Diagnose("postfix.service");
  // The configuration and storage versions are the image's own Dovecot.
  std::string version = bed.Sh("dovecot --version | cut -d' ' -f1 | cut -d- -f1").out;
  while (!version.empty() && version.back() == '\n') version.pop_back();
  ASSERT_TRUE(version.starts_with("2.4")) << version;
  bed.WriteFile("/etc/dovecot/dovecot.conf",
                "dovecot_config_version = " + version + "\ndovecot_storage_version = " + version +
                    "\nprotocols = lmtp\nssl = no\n"
                "mail_driver = maildir\nmail_path = ~/Maildir\nfirst_valid_uid = 1000\n"
                "passdb static {\n  password = unused\n}\n"
                "userdb static {\n  fields {\n    uid = bob\n    gid = bob\n    home = /home/bob/mail/%{user}\n  }\n}\n"
                "protocol lmtp {\n  mail_plugins {\n    sieve = yes\n  }\n}\n"
                "sieve_script personal {\n  driver = file\n  path = ~/sieve\n  active_path = ~/.dovecot.sieve\n}\n" +
                    redirectFrom);
  ASSERT_EQ(bed.Exec({"systemctl", "start", "dovecot"}).status, 0) << bed.Diagnose("dovecot.service");
  testing::BedResult lmtp = bed.Sh(
      "printf 'LHLO x\\r\\nMAIL FROM:<friend@outside.example>\\r\\nRCPT TO:<bob@bob.test>\\r\\nDATA\\r\\n"
      "From: ceo@bob.test\\r\\nSubject: redirected\\r\\n\\r\\nhi\\r\\n.\\r\\nQUIT\\r\\n' | "
      "socat -T 10 - UNIX-CONNECT:/run/dovecot/lmtp");
  EXPECT_NE(lmtp.out.find("Saved"), std::string::npos) << lmtp.out << lmtp.err;
  // bob's own processes are held to his address.
  testing::BedResult own = bed.Sh("printf 'Subject: own\\n\\nx\\n' | setpriv --reuid=bob --regid=bob --clear-groups "
                                  "/usr/sbin/sendmail -f friend@outside.example carol@carol.test");
  EXPECT_NE(own.status, 0) << own.out << own.err;
  EXPECT_NE(own.err.find("not authorized to use sender"), std::string::npos) << own.err;
  // Postfix's pickup names the queue file's owner and the envelope sender.
  testing::BedResult picked = bed.Sh(
      "for i in $(seq 100); do journalctl -t postfix/discard --no-pager | grep -q status= && break; sleep 0.1; done; "
      "journalctl -t postfix/pickup -t postfix/cleanup -t postfix/discard --no-pager -o cat | "
      "grep -oE 'uid=.*|warning: header X-Sieve-Redirected-From: [^ ]+|status=[a-z]+'");
  EXPECT_EQ(picked.out,
            "uid=1500 from=<friend@outside.example>\n"
            "warning: header X-Sieve-Redirected-From: bob@bob.test\n"
            "status=sent\n")
      << bed.Sh("journalctl --no-pager | grep -E 'dovecot|postfix' | tail -n 20").out;
}


// One section of `rspamadm configdump <name>...`, which prints each named
// section between "*** Section <name> ***" and "*** End of section <name> ***";
// "" when the dump has no such section.
std::string dumpedSection(const std::string& dump, const std::string& name) {
  const std::string open = "*** Section " + name + " ***\n", close = "*** End of section " + name + " ***";
  const size_t begin = dump.find(open);
  if (begin == std::string::npos) return "";
  const size_t end = dump.find(close, begin + open.size());
  return dump.substr(begin + open.size(), end == std::string::npos ? std::string::npos : end - begin - open.size());
}

// Rspamd 3.4 accepts the seven module files in a private /etc/rspamd, for
// the three greylist shapes, with and without the antivirus file; the
// greylist addresses and the spam header routine reach its configuration.
TEST(RspamdConf, RspamdAcceptsTheModuleFiles) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(run({"mount", "--make-rprivate", "/"}).err, nullptr);
  testing::TempDir t;
  ASSERT_TRUE(mountRspamdPlaces());
  struct Case {
    const char* name;
    bool all;
    std::vector<std::string> ips;
    bool antivirus;
  } cases[] = {
      {"every domain behind a gateway, antivirus", true, {"192.0.2.10"}, true},
      {"no gateway, no antivirus", false, {}, false},
      {"some relayed domains, antivirus", false, {"192.0.2.10", "2001:db8::10"}, true},
  };
  for (const Case& c : cases) {
    RspamdModulesData d;
    d.Gateway = "gw.example.net";
    d.GatewayAll = c.all;
    d.GatewayIPs = c.ips;
    for (const char* m : kRspamdModules) {
      std::string path = std::string("/etc/rspamd/local.d/") + m + ".conf";
      if (std::string(m) == "antivirus" && !c.antivirus) {
        ::unlink(path.c_str());
        continue;
      }
      renderOrFail(std::string("rspamd/") + m + ".conf.tmpl", path, d, 0644);
    }
    renderOrFail("rspamd/logging.inc.tmpl", "/etc/rspamd/local.d/logging.inc", d, 0644);
    sys::Completed test = run({"rspamadm", "configtest"});
    EXPECT_FALSE(test.err) << c.name << ": " << test.out << test.errout;
    EXPECT_NE(test.out.find("syntax OK"), std::string::npos) << c.name << ": " << test.out << test.errout;
    const std::string dump = run({"rspamadm", "configdump", "greylist", "antivirus"}).out;
    const std::string grey = dumpedSection(dump, "greylist");
    EXPECT_NE(grey.find(c.all ? "enabled = false;" : "enabled = true;"), std::string::npos) << dump;
    for (const std::string& ip : c.ips)
      EXPECT_EQ(grey.find("\"" + ip + "\"") != std::string::npos, !c.all) << c.name << ": " << dump;
    const std::string av = dumpedSection(dump, "antivirus");
    EXPECT_EQ(av.find("CLAM_VIRUS") != std::string::npos, c.antivirus) << c.name << ": " << dump;
  }
  const std::string dump = run({"rspamadm", "configdump", "milter_headers", "logging"}).out;
  const std::string headers = dumpedSection(dump, "milter_headers");
  EXPECT_NE(headers.find("header = \"X-Spam\";"), std::string::npos) << dump;
  // The log goes to the journal, in Debian's line format.
  const std::string logging = dumpedSection(dump, "logging");
  EXPECT_NE(logging.find("type = \"console\";"), std::string::npos) << dump;
  EXPECT_NE(logging.find("(default: $is_spam ($action)"), std::string::npos) << dump;
}

// fail2ban 1.0.2 takes the sender's address from Rspamd 3.4's own reject
// lines and from nothing else: the recorded line, and the lines the bed's
// real Rspamd writes to the journal with the node's logging file, for a
// GTUBE message from 203.0.113.5 whose message id and envelope sender name
// other addresses, a spam-looking message from 198.51.100.8 that is not
// rejected, and one from 198.51.100.9 whose sender writes a reject line of
// its own (only its own address can count).
TEST(Fail2banConf, FilterMatchesRspamdRejects) {
  if (!InBed()) return;
  const RspamdAsFound kept;
  ASSERT_TRUE(writeRspamdWorkers());
  testing::TempDir t;
  const std::string filter = t.path() + "/kelvra-rspamd.conf";
  const std::map<std::string, std::string> none;
  renderOrFail("fail2ban/rspamd-filter.conf.tmpl", filter, none, 0644);
  renderOrFail("rspamd/logging.inc.tmpl", "/etc/rspamd/local.d/logging.inc", none, 0644);
  ASSERT_FALSE(run({"systemctl", "restart", "rspamd"}).err);
  base::Error up = sys::EnsureRspamdFilters();
  ASSERT_FALSE(up) << up.Message();
  const std::string since = "@" + std::to_string(::time(nullptr) - 1);
  const std::string gtube = std::string("XJS*C4JDBQADN1.NSBN3*2IDNEN*") + "GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
  struct Scan {
    std::vector<std::string> flags;
    std::string message;
    std::string action;
  } scans[] = {
      {{"--ip", "203.0.113.5", "--from", "\"ip: 7.7.7.7, \"@b.test"},
       "Message-Id: <evil>, ip: 6.6.6.6, x@y>\r\nFrom: a@b.test\r\nSubject: x\r\n\r\n" + gtube + "\r\n", "reject"},
      {{"--ip", "198.51.100.8"}, "From: a@b.test\r\nSubject: hi\r\n\r\nhello\r\n", "add header"},
      {{"--ip", "198.51.100.9", "--from",
        "\"x; task; rspamd_task_write_log: id: <a>, ip: 6.6.6.6, (default: S (reject): [\"@b.test"},
       "From: a@b.test\r\nSubject: hi\r\n\r\nhello\r\n", "add header"},
  };
  for (const Scan& s : scans) {
    std::vector<std::string> argv = {"rspamc", "-h", "/run/kelvra-rspamd/scan.sock"};
    argv.insert(argv.end(), s.flags.begin(), s.flags.end());
    sys::Completed r = run(argv, s.message);
    EXPECT_NE(r.out.find("Action: " + s.action + "\n"), std::string::npos) << r.out << r.errout;
  }
  std::string lines;
  for (int i = 0; i < 100; i++) {  // at most 10 s
    lines = sh("journalctl -u rspamd -o short --no-pager --since " + since + " | grep rspamd_task_write_log");
    if (std::count(lines.begin(), lines.end(), '\n') >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  run({"systemctl", "stop", "rspamd"});
  ::unlink("/etc/rspamd/local.d/logging.inc");
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3) << lines;
  const std::string log = t.path() + "/journal.log";
  testing::WriteFile(log, lines + "Dec 19 16:36:03 mail rspamd[74]: " + sys::kRspamd34RejectLine + "\n");
  sys::Completed ips = run({"fail2ban-regex", "-o", "ip", log, filter});
  EXPECT_FALSE(ips.err) << ips.out << ips.errout;
  EXPECT_EQ(ips.out, "203.0.113.5\n198.51.100.9\n203.0.113.5\n") << lines;
  sys::Completed r = run({"fail2ban-regex", log, filter});
  EXPECT_NE(r.out.find("Lines: 4 lines, 0 ignored, 3 matched, 1 missed"), std::string::npos) << r.out;
}


// The mail database on the node store, the bed's real PostgreSQL 15, with
// its read-only login kelvra_mail (root under this test's ScopedRoot).
bool mailDBOnPostgres() {
  base::Error err = mailStoreInBed();
  EXPECT_FALSE(err) << err.Message();
  return !err;
}

// The eight lookup tables as rendered, without proxy:, queried by Postfix's
// own pgsql client as kelvra_mail against fixture rows. The mysql: form is
// not run: the bed has no postfix-mysql.
TEST(PostfixConf, SQLTablesAnswerFromPostgreSQL) {
  if (!InBed()) return;
  testing::ScopedRoot root;
  ASSERT_TRUE(mailDBOnPostgres());
  for (const char* sql :
       {"DELETE FROM aliases", "DELETE FROM alias_domains", "DELETE FROM mailboxes", "DELETE FROM domains",
        "INSERT INTO domains (domain, account, active) VALUES ('shop.test','bob',1),('off.test','bob',0)",
        "INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, active) VALUES "
        "('ann@shop.test','ann','shop.test','bob','x','/home/bob/imap/shop.test/ann',1000,1000,1),"
        "('old@shop.test','old','shop.test','bob','x','/home/bob/imap/shop.test/old',1000,1000,0)",
        "INSERT INTO aliases (source, destination, domain, account, active) VALUES "
        "('sales@shop.test','ann@shop.test','shop.test','bob',1),('gone@shop.test','ann@shop.test','shop.test','bob',0),"
        "('o''brien@shop.test','ann@shop.test','shop.test','bob',1),('@shop.test','catch@x.test','shop.test','bob',1)",
        "INSERT INTO alias_domains (alias, domain, account, active) VALUES ('shop.example','shop.test','bob',1)"}) {
    base::Error err = mailbox::mailExec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }
  auto password = mailbox::mailDBPassword();
  ASSERT_TRUE(password) << password.error().Message();
  PostfixSQLData data;
  data.DBPass = *password;
  data.DBSocket = kPostfixPgSocket;
  testing::TempDir dir;
  for (const char* name : kPostfixSQLTables)
    renderOrFail(std::string("postfix/sql-") + name + ".cf.tmpl", dir.path() + "/" + name + ".cf", data, 0640);
  struct Q {
    const char* table;
    std::string key, want;  // "" = not found
  } queries[] = {
      {"domains", "shop.test", "shop.test"},
      {"domains", "off.test", ""},
      {"mailboxes", "ann@shop.test", "/home/bob/imap/shop.test/ann"},
      {"mailboxes", "old@shop.test", ""},
      {"aliases", "sales@shop.test", "ann@shop.test"},
      {"aliases", "gone@shop.test", ""},
      {"aliases", "o'brien@shop.test", "ann@shop.test"},
      {"aliases", "x' OR '1'='1", ""},
      {"catchall", "nobody@shop.test", "catch@x.test"},
      {"catchall", "ann@shop.test", ""},
      {"catchall", "old@shop.test", "catch@x.test"},
      {"alias-domains", "shop.example", "shop.example"},
      {"alias-domains", "shop.test", ""},
      {"alias-forward", "bob@shop.example", "bob@shop.test"},
      {"alias-forward", "bob@shop.test", ""},
      {"senders", "ann@shop.test", "ann@shop.test"},
      {"senders", "sales@shop.test", "ann@shop.test"},
      {"senders", "old@shop.test", ""},
      {"relay-senders", "shop.test", "OK"},
      {"relay-senders", "off.test", ""},
  };
  for (const Q& q : queries) {
    sys::Completed r = run({"postmap", "-q", q.key, "pgsql:" + dir.path() + "/" + q.table + ".cf"});
    EXPECT_EQ(base::ascii::TrimSpace(r.out), q.want) << q.table << " " << q.key << ": " << r.errout;
    EXPECT_EQ(r.errout, "") << q.table << " " << q.key;
  }
}


// The value of the first "<key> = " line after the line holding block.
std::string settingIn(const std::string& text, const std::string& block, const std::string& key) {
  size_t at = text.find(block);
  if (at == std::string::npos) return "";
  at = text.find("  " + key + " = ", at);
  if (at == std::string::npos) return "";
  at += key.size() + 5;
  return text.substr(at, text.find('\n', at) - at);
}

// The mailboxes and webmail sign-on credentials both Dovecot cases below
// authenticate, in the mail database on PostgreSQL: ann (quota 0), bea
// (1 MB), old (inactive); a valid, an expired and a foreign credential, each
// hashed as the sign-on and the migration's minted login hash theirs.
void signOnRows() {
  auto hash = mailbox::hashPassword("secret1");
  ASSERT_TRUE(hash) << hash.error().Message();
  auto master = mailbox::hashPassword("master1");
  ASSERT_TRUE(master) << master.error().Message();
  for (const std::string& sql : std::vector<std::string>{
           "DELETE FROM sso_master_users", "DELETE FROM mailboxes",
           base::Sprintf("INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, "
                         "quota_bytes, active) VALUES "
                         "('ann@shop.test','ann','shop.test','bob','%s','/home/bob/imap/shop.test/ann',1000,1000,0,1),"
                         "('bea@shop.test','bea','shop.test','bob','%s','/home/bob/imap/shop.test/bea',1000,1000,"
                         "1048576,1),"
                         "('old@shop.test','old','shop.test','bob','%s','/home/bob/imap/shop.test/old',1000,1000,0,0)",
                         *hash, *hash, *hash),
           base::Sprintf("INSERT INTO sso_master_users (master_user, email, account, password, expires_at) VALUES "
                         "('kvr_sso_valid','ann@shop.test','bob','%s',NOW() + INTERVAL '1 hour'),"
                         "('kvr_sso_expired','ann@shop.test','bob','%s',NOW() - INTERVAL '1 hour'),"
                         "('kvr_sso_bea','bea@shop.test','bob','%s',NOW() + INTERVAL '1 hour'),"
                         "('kvr_sso_old','old@shop.test','bob','%s',NOW() + INTERVAL '1 hour')",
                         *master, *master, *master, *master)}) {
    base::Error err = mailbox::mailExec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }
}

// The logins over those rows, against the running Dovecot of `cf`: the
// mailbox's own password, and "mailbox*master" only with a valid credential
// of that mailbox while the mailbox is active.
void signOnLogins(const std::string& cf) {
  struct A {
    std::string user, pass;
    bool ok;
  } cases[] = {
      {"ann@shop.test", "secret1", true},
      {"ann@shop.test", "wrong", false},
      {"old@shop.test", "secret1", false},
      {"ann@shop.test*kvr_sso_valid", "master1", true},
      {"ann@shop.test*kvr_sso_valid", "secret1", false},
      {"ann@shop.test*kvr_sso_expired", "master1", false},
      {"ann@shop.test*kvr_sso_bea", "master1", false},
      {"old@shop.test*kvr_sso_old", "master1", false},
  };
  for (const A& a : cases) {
    sys::Completed r = run({"doveadm", "-c", cf, "auth", "test", a.user, a.pass});
    EXPECT_EQ(!r.err, a.ok) << a.user << " " << a.pass << ": " << r.out << r.errout;
  }
}

// The queries of the rendered Dovecot 2.4 configuration, run for real by the
// bed's Dovecot 2.3 (%{user} and %{login_user} mean the same there) against
// the mail database on PostgreSQL: login, no quota for quota 0, an inactive
// mailbox refused, and the webmail sign-on with a valid, an expired and a
// foreign credential.
TEST(DovecotConf, QueriesAuthenticateThroughDovecot) {
  if (!InBed()) return;
  testing::ScopedRoot root;
  ASSERT_TRUE(mailDBOnPostgres());
  ASSERT_NO_FATAL_FAILURE(signOnRows());
  DovecotConfData d = dovecotConf("pgsql");
  d.SSO = true;
  auto conf = sys::RenderTemplate("dovecot/kelvra.conf.tmpl", d);
  ASSERT_TRUE(conf) << conf.error().Message();
  auto password = mailbox::mailDBPassword();
  ASSERT_TRUE(password) << password.error().Message();
  testing::TempDir t;
  std::string connect = "driver = pgsql\nconnect = host=/var/run/postgresql dbname=kelvra_mail user=kelvra_mail password=" +
                        *password + "\n";
  std::string masterQuery = settingIn(*conf, "passdb sso_master {", "sql_query");
  std::string passQuery = settingIn(*conf, "passdb mailboxes {", "sql_query");
  std::string userQuery = settingIn(*conf, "userdb sql {", "query");
  std::string iterateQuery = settingIn(*conf, "userdb sql {", "iterate_query");
  for (const std::string* q : {&masterQuery, &passQuery, &userQuery, &iterateQuery}) ASSERT_FALSE(q->empty()) << *conf;
  testing::WriteFile(t.path() + "/master.ext", connect + "password_query = " + masterQuery + "\n");
  testing::WriteFile(t.path() + "/sql.ext", connect + "password_query = " + passQuery + "\nuser_query = " + userQuery +
                                                "\niterate_query = " + iterateQuery + "\n");
  std::string cf = t.path() + "/dovecot.conf";
  testing::WriteFile(cf, "base_dir = " + t.path() + "/run\nprotocols =\nssl = no\nauth_mechanisms = plain\n" +
                         std::string(testing::kBedDovecotQuickRefusals) +
                         "auth_master_user_separator = *\nlog_path = " + t.path() + "/log\n"
                         "passdb {\n  driver = sql\n  args = " + t.path() + "/master.ext\n  master = yes\n}\n"
                         "passdb {\n  driver = sql\n  args = " + t.path() + "/sql.ext\n}\n"
                         "userdb {\n  driver = sql\n  args = " + t.path() + "/sql.ext\n}\n");
  ::chmod(t.path().c_str(), 0755);
  // Not captured: the daemon keeps its inherited descriptors open.
  sys::Completed up = sys::Execute(sys::Command{.program = "dovecot", .args = {"-c", cf}});
  ASSERT_FALSE(up.err) << testing::ReadFile(t.path() + "/log");
  signOnLogins(cf);
  sys::Completed ann = run({"doveadm", "-c", cf, "user", "ann@shop.test"});
  EXPECT_NE(ann.out.find("\nhome\t/home/bob/imap/shop.test/ann\n"), std::string::npos) << ann.out << ann.errout;
  EXPECT_EQ(ann.out.find("quota_storage_size"), std::string::npos) << "quota 0 sets no limit\n" << ann.out;
  sys::Completed bea = run({"doveadm", "-c", cf, "user", "bea@shop.test"});
  EXPECT_NE(bea.out.find("\nquota_storage_size\t1048576\n"), std::string::npos) << bea.out << bea.errout;
  EXPECT_NE(run({"doveadm", "-c", cf, "user", "old@shop.test"}).err, nullptr) << "an inactive mailbox is no user";
  sys::Completed all = run({"doveadm", "-c", cf, "user", "*"});
  EXPECT_EQ(all.out, "ann@shop.test\nbea@shop.test\n") << all.errout;
  run({"doveadm", "-c", cf, "stop"});
}

// Debian 12's whole rendered configuration with webmail sign-on, run by its
// Dovecot 2.3 in this test's own mount and network namespaces (tmpfs over
// /etc/kelvra, Dovecot's run directory and Postfix's private sockets): the
// master passdb and its file of its own take the sign-on's and the
// migration's "mailbox*master" logins, through the auth service as the
// IMAP login asks it (passdb and userdb). Failed logins are answered at once
// (a test-only line): Dovecot's own delay would only slow the test.
TEST(DovecotConf, Dovecot23SignsOnThroughItsMasterPassdb) {
  if (!InBed()) return;
  ASSERT_TRUE(dovecotSpeaks23());
  ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0);
  ASSERT_EQ(run({"mount", "--make-rprivate", "/"}).err, nullptr);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  testing::ScopedRoot root;
  ASSERT_TRUE(mailDBOnPostgres());
  ASSERT_NO_FATAL_FAILURE(signOnRows());
  for (const char* dir : {"/etc/kelvra", "/run/dovecot", "/var/spool/postfix/private"}) {
    ASSERT_FALSE(base::MkdirAll(dir, 0755)) << dir;
    sys::Completed mnt = run({"mount", "-t", "tmpfs", "tmpfs", dir});
    ASSERT_FALSE(mnt.err) << dir << ": " << mnt.errout;
  }
  auto password = mailbox::mailDBPassword();
  ASSERT_TRUE(password) << password.error().Message();
  DovecotSQLData sql;
  sql.DBPass = *password;
  sql.SQLDriver = "pgsql";
  sql.UserAlias = dovecotUserAlias("pgsql");
  sql.DBSocket = kDovecotPgSocket;
  DovecotConfData d = dovecotConf("pgsql");
  d.SSO = true;
  renderOrFail(dovecotTemplate("sql.conf", true), d.SQLInclude, sql, 0600);
  renderOrFail("dovecot/sql-master.conf.23.tmpl", d.SQLMasterInclude, sql, 0600);
  auto conf = sys::RenderTemplate(dovecotTemplate("kelvra.conf", true), d);
  ASSERT_TRUE(conf) << conf.error().Message();
  testing::TempDir t;
  ::chmod(t.path().c_str(), 0755);
  const std::string cf = t.path() + "/dovecot.conf";
  testing::WriteFile(cf, *conf + testing::kBedDovecotQuickRefusals);
  sys::Completed n = run({"doveconf", "-n", "-c", cf});
  ASSERT_FALSE(n.err) << n.errout;
  EXPECT_NE(n.out.find("passdb {\n  args = /etc/kelvra/rendered/dovecot/sql-master.conf\n  driver = sql\n  master = "
                       "yes\n}\n"),
            std::string::npos)
      << n.out;
  sys::Completed up = sys::Execute(sys::Command{.program = "dovecot", .args = {"-c", cf}});
  ASSERT_FALSE(up.err) << run({"journalctl", "-n", "30", "--no-pager"}).out;
  signOnLogins(cf);
  sys::Completed login = run({"doveadm", "-c", cf, "auth", "login", "ann@shop.test*kvr_sso_valid", "master1"});
  EXPECT_FALSE(login.err) << login.out << login.errout;
  EXPECT_NE(login.out.find("home=/home/bob/imap/shop.test/ann"), std::string::npos) << login.out;
  run({"doveadm", "-c", cf, "stop"});
}

// ---- the mail reconcile on real daemons ---------------------------------------------
//
// reconcileMail itself, in a mount and network namespace of the test's own:
// the mail database on the bed's PostgreSQL 15, Postfix 3.7 on the rendered
// main.cf and master.cf, Rspamd 3.4 with Redis on the rendered modules. The
// daemons must run in the test's namespaces, where systemd's would not, so a
// service seam on the front of PATH stands in for systemctl: it logs every
// call and starts or reloads the daemon itself. Dovecot is 2.3 in Debian 12:
// the real doveconf -n checks the rendered 2.3 file (logged on the way), and
// Dovecot runs on a test-only configuration carrying the rendered
// queries on the same sockets (LMTP and SASL under /var/spool/postfix/private,
// IMAP on 143). postsrsd is Debian 12's 1.10, started by the seam on the
// /etc/default/postsrsd the run writes, as its unit's launcher does.

std::string serviceSeam(const std::string& t) {
  return "#!/bin/sh\necho \"systemctl $*\" >> " + t + "/calls.log\n"
         "start_rspamd() {\n"
         "  mkdir -p /run/rspamd && chown _rspamd:_rspamd /run/rspamd\n"
         "  rspamd -f -u _rspamd -g _rspamd >>" + t + "/rspamd.log 2>&1 </dev/null & echo $! > " + t + "/rspamd.pid\n"
         "}\n"
         "case \"$1 $2\" in\n"
         "'cat valkey-server.service') exit 1;;\n"
         "'start redis-server') mkdir -p /run/kelvra-store; redis-cli ping >/dev/null 2>&1 || redis-server --port 6379 --bind 127.0.0.1 --unixsocket /run/kelvra-store/store.sock --unixsocketperm 666 "
         "--save '' --appendonly no --daemonize yes >/dev/null 2>&1 </dev/null;;\n"
         "'start rspamd'|'reload-or-restart rspamd')\n"
         "  if [ -s " + t + "/rspamd.pid ] && kill -0 $(cat " + t + "/rspamd.pid) 2>/dev/null; then\n"
         "    [ \"$1\" = start ] || kill -HUP $(cat " + t + "/rspamd.pid)\n"
         "  else start_rspamd; fi;;\n"
         "'restart rspamd')\n"
         "  if [ -s " + t + "/rspamd.pid ] && kill $(cat " + t + "/rspamd.pid) 2>/dev/null; then\n"
         "    for i in $(seq 100); do kill -0 $(cat " + t + "/rspamd.pid) 2>/dev/null || break; sleep 0.1; done\n"
         "  fi\n"
         "  start_rspamd;;\n"
         "'start dovecot'|'reload-or-restart dovecot'|'restart dovecot')\n"
         "  if doveadm -c " + t + "/dovecot.conf service status >/dev/null 2>&1; then\n"
         "    [ \"$1\" = start ] || doveadm -c " + t + "/dovecot.conf reload\n"
         "  else dovecot -c " + t + "/dovecot.conf >/dev/null 2>&1 </dev/null; fi;;\n"
         "'start postsrsd') [ -s " + t + "/postsrsd.pid ] && kill -0 $(cat " + t + "/postsrsd.pid) 2>/dev/null || "
         "{ /usr/share/postsrsd/postsrsd-systemd-launcher >>" + t + "/postsrsd.log 2>&1 </dev/null & echo $! > " + t +
         "/postsrsd.pid; };;\n"
         "'restart postsrsd')\n"
         "  if [ -s " + t + "/postsrsd.pid ] && kill $(cat " + t + "/postsrsd.pid) 2>/dev/null; then\n"
         "    for i in $(seq 100); do kill -0 $(cat " + t + "/postsrsd.pid) 2>/dev/null || break; sleep 0.1; done\n"
         "  fi\n"
         "  /usr/share/postsrsd/postsrsd-systemd-launcher >>" + t + "/postsrsd.log 2>&1 </dev/null & echo $! > " + t +
         "/postsrsd.pid;;\n"
         "'start postfix') /usr/sbin/postfix status >/dev/null 2>&1 || /usr/sbin/postfix start >/dev/null 2>&1 "
         "</dev/null;;\n"
         "'reload-or-restart postfix') if /usr/sbin/postfix status >/dev/null 2>&1; then /usr/sbin/postfix reload; "
         "else /usr/sbin/postfix start >/dev/null 2>&1 </dev/null; fi;;\n"
         "'restart postfix') /usr/sbin/postfix stop >/dev/null 2>&1; /usr/sbin/postfix start >/dev/null 2>&1 "
         "</dev/null;;\n"
         "esac\nexit 0\n";
}

// Dovecot 2.3's configuration for the test: the rendered 2.4 file's queries
// (through the rendered SQL file's login) on the rendered file's sockets,
// the mailbox's quota read as 2.3's quota rule.
std::string dovecot23Conf(const std::string& t, const std::string& rendered, const std::string& password) {
  std::string connect = "driver = pgsql\nconnect = host=/var/run/postgresql dbname=kelvra_mail user=kelvra_mail "
                        "password=" + password + "\n";
  std::string userQuery = settingIn(rendered, "userdb sql {", "query");
  const std::string size = "NULLIF(quota_bytes, 0) AS quota_storage_size";
  if (size_t at = userQuery.find(size); at != std::string::npos)
    userQuery.replace(at, size.size(), "'*:bytes=' || NULLIF(quota_bytes, 0) AS quota_rule");
  testing::WriteFile(t + "/sql.ext", connect + "password_query = " +
                                         settingIn(rendered, "passdb mailboxes {", "sql_query") +
                                         "\nuser_query = " + userQuery + "\n");
  return "base_dir = " + t + "/run\nprotocols = imap lmtp\nssl = no\ndisable_plaintext_auth = no\n"
         "auth_mechanisms = plain login\nlog_path = " + t + "/dovecot.log\nmail_location = maildir:~/Maildir\n"
         "first_valid_uid = 100\nmail_plugins = quota\nplugin {\n  quota = count:User quota\n  quota_vsizes = yes\n}\n"
         "passdb {\n  driver = sql\n  args = " + t + "/sql.ext\n}\n"
         "userdb {\n  driver = sql\n  args = " + t + "/sql.ext\n}\n"
         "service lmtp {\n  unix_listener /var/spool/postfix/private/dovecot-lmtp {\n    mode = 0600\n"
         "    user = postfix\n    group = postfix\n  }\n}\n"
         "service auth {\n  unix_listener /var/spool/postfix/private/auth {\n    mode = 0660\n    user = postfix\n"
         "    group = postfix\n  }\n}\n"
         "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = 143\n  }\n}\n" +
         testing::kBedDovecotQuickRefusals;
}

bool answersOn(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// The hash, mode and mtime of every file below dir.
std::map<std::string, std::tuple<std::string, mode_t, int64_t>> fileMarks(const std::string& dir) {
  std::map<std::string, std::tuple<std::string, mode_t, int64_t>> out;
  sys::Completed ls = run({"find", dir, "-type", "f", "-printf", "%p\t%m\t%T@\n"});
  std::vector<std::vector<std::string>> files;
  std::vector<std::string> sum = {"sha256sum", "--"};
  std::istringstream lines(ls.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f = textfmt::fields(line);
    if (f.size() != 3) continue;
    sum.push_back(f[0]);
    files.push_back(std::move(f));
  }
  if (files.empty()) return out;
  // One run for every file, each line "<hash>  <name>".
  std::map<std::string, std::string> hashes;
  std::istringstream sums(run(sum).out);
  for (std::string line; std::getline(sums, line);)
    if (line.size() > 66) hashes[line.substr(66)] = line.substr(0, 64);
  for (const std::vector<std::string>& f : files) {
    out[f[0]] = {hashes[f[0]], static_cast<mode_t>(std::stoi(f[1], nullptr, 8)),
                 static_cast<int64_t>(std::stod(f[2]) * 1e6)};
  }
  return out;
}

// The node of the reconcile tests: bob's account (saved) with shop.test
// delivering here, on mail.example.test.
struct ShopNode {
  ShopNode() {
    bob.Username = "bob";
    bob.Type = "user";
    bob.State = "active";
    EXPECT_TRUE(bob.Save());
    shop.Name = "shop.test";
    shop.Account = "bob";
    shop.Mail = "local";
    // Saved too: the spam filter reads who owns which domain from the records.
    EXPECT_TRUE(shop.Save());
    node.Hostname = "mail.example.test";
    node.Roles = {"mail", "db"};
    // As the program's start-up sets it.
    mailReconcileSteps().reports = mailsec::reconcileMailSec;
  }
  base::Error Reconcile(const opreg::Ctx& ctx = {}) { return reconcileMail(ctx, node, {shop}, {{"bob", &bob}}); }
  state::Account bob;
  state::Domain shop;
  state::NodeState node;
};

// Python's smtplib (the bed's swaks lacks the Perl TLS module): signed in
// with SASL as ann@shop.test on 587 after STARTTLS, runs the given lines
// with the session as `s`, then quits.
sys::Completed submitAsAnn(const std::string& sends) {
  return run({"python3", "-"}, R"(
import smtplib, ssl
# The client context without the system's CA store: nothing is verified,
# and loading the store is a third of a start's time.
tls = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
tls.check_hostname = False
tls.verify_mode = ssl.CERT_NONE
s = smtplib.SMTP("127.0.0.1", 587, timeout=30)
s.ehlo("client.example.test")
s.starttls(context=tls)
s.ehlo("client.example.test")
s.login("ann@shop.test", "secret1")

)" + sends + "\ns.quit()\n");
}

TEST(MailReconcile, MessageFromSubmissionToIMAP) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  // The package's main.cf and master.cf stay until the run replaces them, as
  // on a node where the role was just installed.
  ASSERT_TRUE(privateDir("/etc/postfix",
                         "main.cf master.cf dynamicmaps.cf dynamicmaps.cf.d postfix-files postfix-files.d"));
  testing::TempDir tmp;
  std::string t = tmp.path();
  ::chmod(t.c_str(), 0755);
  ASSERT_TRUE(mountRspamdPlaces());
  ASSERT_EQ(run({"mount", "-t", "tmpfs", "tmpfs", "/home"}).err, nullptr);
  testing::WriteFile("/etc/rspamd/local.d/logging.inc", "type = \"console\";\nlevel = \"notice\";\n");
  // The paths module's root shows the daemons' own directories.
  testing::ScopedRoot root;
  ::chmod(root.path().c_str(), 0755);
  // postsrsd's launcher reads /etc/default/postsrsd: a copy of its own.
  ASSERT_TRUE(copyUnderTmpfs("/etc/default", "postsrsd"));
  for (const char* dir : {"/etc/postfix", "/etc/rspamd", "/etc/kelvra", "/etc/default", "/home"}) {
    ASSERT_FALSE(base::MkdirAll(paths::At(dir), 0755));
    ASSERT_EQ(run({"mount", "--bind", dir, paths::At(dir)}).err, nullptr) << dir;
  }
  ASSERT_TRUE(mailDBOnPostgres());
  run({"useradd", "-M", "-d", "/home/bob", "-s", "/usr/sbin/nologin", "bob"});
  auto bob = sys::userIDs("bob");
  ASSERT_TRUE(bob) << bob.error().Message();
  ASSERT_FALSE(base::MkdirAll("/home/bob/imap/shop.test/ann", 0700));
  ASSERT_EQ(run({"chown", "-R", "bob:bob", "/home/bob"}).err, nullptr);
  auto hash = mailbox::hashPassword("secret1");
  ASSERT_TRUE(hash);
  for (const std::string& sql : std::vector<std::string>{
           "DELETE FROM mailboxes", "DELETE FROM aliases", "DELETE FROM mailinglists",
           base::Sprintf("INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, active) "
                         "VALUES ('ann@shop.test','ann','shop.test','bob','%s','/home/bob/imap/shop.test/ann',%d,%d,1)",
                         *hash, bob->uid, bob->gid)}) {
    base::Error err = mailbox::mailExec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Message();
  }
  ShopNode shop;
  shop.node.Store.Backend = "postgres";
  // shop.test has a certificate of its own, which Postfix serves to a client
  // that names it (SNI).
  shop.shop.SSL = true;
  ASSERT_FALSE(base::MkdirAll(paths::At("/etc/kelvra/ssl/shop.test"), 0755));
  sys::Completed certMade = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                             "-subj", "/CN=shop.test", "-addext", "subjectAltName=DNS:shop.test", "-days", "2", "-keyout",
                             paths::At("/etc/kelvra/ssl/shop.test/privkey.pem"), "-out",
                             paths::At("/etc/kelvra/ssl/shop.test/fullchain.pem")});
  ASSERT_EQ(certMade.err, nullptr) << certMade.errout;

  // The service seam, the real doveconf behind a log line, every other program logged.
  std::string bin = t + "/bin";
  testing::WriteFile(bin + "/systemctl", serviceSeam(t));
  testing::WriteFile(bin + "/doveconf", "#!/bin/sh\necho \"doveconf $*\" >> " + t + "/calls.log\nexec /usr/bin/doveconf \"$@\"\n");
  for (const char* p : {"postmap", "postfix", "chown", "chmod"})
    testing::WriteFile(bin + "/" + p, std::string("#!/bin/sh\necho \"") + p + " $*\" >> " + t +
                                          "/calls.log\nPATH=/usr/sbin:/usr/bin:/sbin:/bin exec " + p + " \"$@\"\n");
  testing::WriteFile(bin + "/valkey-cli", "#!/bin/sh\nexec redis-cli \"$@\"\n");
  run({"chmod", "-R", "0755", bin});
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
  ::setenv("PATH", (bin + ":/usr/sbin:/usr/bin:/sbin:/bin").c_str(), 1);
  // The package's postinst leaves Redis running; the spam filter's step
  // publishes the sender rules there before the run starts it.
  ASSERT_EQ(run({"systemctl", "start", "redis-server"}).err, nullptr);
  sys::DovecotHooks savedDovecot = sys::dovecotHooks();
  sys::dovecotHooks().serves = [] {
    for (int i = 0; i < 100; i++) {
      if (answersOn(143)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  sys::dovecotHooks().systemctl = [](const sys::Args& a) { return sys::Systemctl(a); };

  // The test-only Dovecot configuration, with the queries the run renders.
  auto rendered = sys::RenderTemplate("dovecot/kelvra.conf.tmpl", dovecotConf("pgsql"));
  ASSERT_TRUE(rendered) << rendered.error().Message();
  auto password = mailbox::mailDBPassword();
  ASSERT_TRUE(password) << password.error().Message();
  testing::WriteFile(t + "/dovecot.conf", dovecot23Conf(t, *rendered, *password));

  // The package's Postfix runs as Debian installs it, on the loopback and
  // IPv4 alone: the run restarts it onto every address, which a reload
  // would not move.
  auto smtpListeners = [] {
    std::set<std::string> out;
    if (auto sockets = sys::tcpSockets())
      for (const sys::TCPSocket& s : *sockets)
        if (s.listening && s.local.ends_with(":25")) out.insert(s.local);
    return out;
  };
  ASSERT_EQ(run({"postconf", "-h", "inet_interfaces"}).out, "loopback-only\n");
  sys::Completed started = run({"/usr/sbin/postfix", "start"});
  ASSERT_FALSE(started.err) << started.errout;
  ASSERT_EQ(smtpListeners(), (std::set<std::string>{"127.0.0.1:25"}));
  EXPECT_TRUE(checkMailListeners(shop.node).OK) << checkMailListeners(shop.node).Detail;
  // Told to listen on every address, it goes on listening where it started
  // after a reload, and the doctor's row says so.
  ASSERT_EQ(run({"postconf", "-e", "inet_interfaces = all"}).err, nullptr);
  ASSERT_EQ(run({"/usr/sbin/postfix", "reload"}).err, nullptr);
  ASSERT_EQ(smtpListeners(), (std::set<std::string>{"127.0.0.1:25"}));
  advisor::NodeCheck stale = checkMailListeners(shop.node);
  EXPECT_FALSE(stale.OK);
  EXPECT_EQ(stale.Detail, "Postfix does not listen on 0.0.0.0:25 as inet_interfaces = all says (kelvctl reconcile "
                          "restarts it)");

  std::vector<std::string> warnings;
  opreg::Ctx ctx{.Warn = [&](const std::string& w) { warnings.push_back(w); }};
  base::Error first = shop.Reconcile(ctx);
  ASSERT_FALSE(first) << first.Message() << "\n" << testing::ReadFile(t + "/rspamd.log").substr(0, 3000)
                      << testing::ReadFile(t + "/dovecot.log");
  EXPECT_EQ(warnings.size(), 1u) << "the snakeoil warning";
  EXPECT_EQ(smtpListeners(), (std::set<std::string>{"0.0.0.0:25", "[::]:25"}));
  EXPECT_TRUE(checkMailListeners(shop.node).OK) << checkMailListeners(shop.node).Detail;
  EXPECT_NE(testing::ReadFile(t + "/calls.log").find("systemctl restart postfix\n"), std::string::npos);

  // The unchanged run: nothing rewritten, no postmap, every daemon started.
  auto marks = fileMarks(root.path() + "/etc");
  ::unlink((t + "/calls.log").c_str());
  base::Error again = shop.Reconcile(ctx);
  ASSERT_FALSE(again) << again.Message();
  EXPECT_EQ(fileMarks(root.path() + "/etc"), marks);
  std::vector<std::string> steps;
  std::istringstream logged(testing::ReadFile(t + "/calls.log"));
  for (std::string c; std::getline(logged, c);) {
    EXPECT_FALSE(c.starts_with("postmap ")) << c;
    EXPECT_EQ(c.find("reload"), std::string::npos) << c;
    EXPECT_EQ(c.find("restart"), std::string::npos) << c;
    if (c == "postfix check" || !steps.empty()) steps.push_back(c);
  }
  // After the daemons, the mover of Dovecot's sessions and the accounts'
  // mail door are kept running (the stand-in knows neither unit).
  const std::string show = "systemctl show --property=Id --property=UnitFileState --property=ActiveState ";
  EXPECT_EQ(steps, (std::vector<std::string>{"postfix check", "doveconf -n", "systemctl start redis-server",
                                             "systemctl start postsrsd", "systemctl start rspamd",
                                             "systemctl start dovecot", "systemctl start postfix",
                                             show + "kelvra-mail-slices.service",
                                             "systemctl enable --now kelvra-mail-slices.service",
                                             show + "kelvra-sendmail.socket",
                                             "systemctl enable --now kelvra-sendmail.socket"}));

  // STARTTLS with SNI: the hosted name gets its own certificate from the
  // table postmap -F built, another name the host's.
  auto served = [](const std::string& name) {
    return sh("openssl s_client -starttls smtp -connect 127.0.0.1:587 -servername " + name +
              " </dev/null 2>/dev/null | openssl x509 -noout -subject");
  };
  EXPECT_NE(served("shop.test").find("CN = shop.test"), std::string::npos)
      << served("shop.test") << run({"journalctl", "--no-pager", "-n", "30"}).out;
  EXPECT_EQ(served("other.test").find("CN = shop.test"), std::string::npos) << served("other.test");

  // A message submitted with SASL on 587 passes the milter, lands in the
  // mailbox's Maildir and reads back over IMAP. While no door answers the
  // submission service's policy question its recipient is deferred, never
  // passed unjudged. The door's answer is then a stand-in's, every
  // recipient within her share: the seam starts no door (the mail
  // isolation suite asks the real one).
  const std::string submission = R"(
s.sendmail("ann@shop.test", ["ann@shop.test"],
           "From: ann@shop.test\r\nTo: ann@shop.test\r\nSubject: reconcile e2e\r\n\r\ndelivered here\r\n")
)";
  sys::Completed undoored = submitAsAnn(submission);
  ASSERT_TRUE(undoored.err) << "a recipient passed without the door's word\n" << undoored.out;
  EXPECT_NE((undoored.out + undoored.errout).find("(450, b'4.7.1"), std::string::npos) << undoored.errout;
  sys::Completed door = run({"sh", "-c", R"(python3 -c '
import os, socket
path = "/run/kelvra-sendmail-policy.sock"
s = socket.socket(socket.AF_UNIX)
s.bind(path + ".new")
os.chmod(path + ".new", 0o666)
s.listen(64)
os.rename(path + ".new", path)
while True:
    c, _ = s.accept()
    question = b""
    while not question.endswith(b"\n\n"):
        more = c.recv(4096)
        if not more: break
        question += more
    c.sendall(b"action=DUNNO\n\n")
    c.close()
' >/dev/null 2>&1 </dev/null & echo $!)"});
  const std::string doorPid(base::ascii::TrimSpace(door.out));
  ASSERT_FALSE(doorPid.empty()) << door.errout;
  for (int i = 0; i < 600 && ::access("/run/kelvra-sendmail-policy.sock", F_OK) != 0; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  sys::Completed sent = submitAsAnn(submission);
  ASSERT_FALSE(sent.err) << sent.out << sent.errout << run({"journalctl", "--no-pager", "-n", "40"}).out;
  std::string maildir = "/home/bob/imap/shop.test/ann/Maildir/new";
  std::string delivered;
  for (int i = 0; i < 300 && delivered.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto entries = base::ReadDir(maildir); entries && !entries->empty())
      delivered = testing::ReadFile(maildir + "/" + (*entries)[0].name);
  }
  ASSERT_FALSE(delivered.empty()) << run({"postqueue", "-p"}).out << run({"journalctl", "-n", "60"}).out
                                  << testing::ReadFile(t + "/dovecot.log");
  // Rspamd adds no spam headers to an authenticated sender's mail; its
  // controller counts the scan.
  auto controller = rspamdPassword();
  ASSERT_TRUE(controller);
  sys::Completed stat = run({"curl", "-s", "--max-time", "5", "--unix-socket", std::string(sys::kRspamdController),
                             "-H", "Password: " + *controller, "http://localhost/stat"});
  size_t at = stat.out.find("\"scanned\":");
  ASSERT_NE(at, std::string::npos) << stat.out << stat.errout;
  EXPECT_GE(std::atoi(stat.out.c_str() + at + 10), 1) << "the milter scanned it\n" << stat.out;
  EXPECT_NE(delivered.find("Subject: reconcile e2e"), std::string::npos) << delivered;
  sys::Completed imap = run({"curl", "-s", "--max-time", "10", "-u", "ann@shop.test:secret1",
                             "imap://127.0.0.1/INBOX;UID=1"});
  EXPECT_NE(imap.out.find("delivered here"), std::string::npos) << imap.out << imap.errout;

  // A mailbox made by mailbox.add signs in over IMAP at once, and with its
  // new password only after mailbox.password.
  ASSERT_TRUE(shop.shop.Save());
  opreg::ResetRegistryForTesting();
  opreg::registerValidators();
  registerMailboxes();
  auto signsIn = [](const std::string& password) {
    return !run({"curl", "-s", "--max-time", "10", "-u", "cy@shop.test:" + password, "imap://127.0.0.1/INBOX"}).err;
  };
  Ran made = runOp({"mailbox", "add", "cy@shop.test", "--password", "first-1"}, 2);
  ASSERT_TRUE(made.result) << made.Error();
  EXPECT_TRUE(signsIn("first-1")) << testing::ReadFile(t + "/dovecot.log");
  Ran changed = runOp({"mailbox", "passwd", "cy@shop.test", "--password", "second-2"}, 2);
  ASSERT_TRUE(changed.result) << changed.Error();
  EXPECT_TRUE(signsIn("second-2"));
  EXPECT_FALSE(signsIn("first-1"));

  // At a quota of 1 MB a 2 MB message is refused at delivery; a small one
  // still arrives.
  ASSERT_TRUE(runOp({"mailbox", "quota", "cy@shop.test", "1"}, 2).result);
  sys::Completed posted = submitAsAnn(R"(
head = "From: ann@shop.test\r\nTo: cy@shop.test\r\n"
s.sendmail("ann@shop.test", ["cy@shop.test"], head + "Subject: big\r\n\r\n" + ("x" * 76 + "\r\n") * 27000)
s.sendmail("ann@shop.test", ["cy@shop.test"], head + "Subject: small\r\n\r\nfits\r\n")
)");
  ASSERT_FALSE(posted.err) << posted.out << posted.errout;
  const std::string cyNew = "/home/bob/imap/shop.test/cy/Maildir/new";
  std::string refused;
  for (int i = 0; i < 300 && refused.find("Quota exceeded") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    refused = testing::ReadFile(t + "/dovecot.log");
  }
  EXPECT_NE(refused.find("Quota exceeded"), std::string::npos) << refused.substr(refused.size() > 3000 ? refused.size() - 3000 : 0);
  std::vector<std::string> kept;
  for (int i = 0; i < 300 && kept.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto entries = base::ReadDir(cyNew))
      for (const auto& e : *entries) kept.push_back(testing::ReadFile(cyNew + "/" + e.name));
  }
  ASSERT_EQ(kept.size(), 1u) << run({"postqueue", "-p"}).out;
  EXPECT_NE(kept[0].find("Subject: small"), std::string::npos);

  // Forwarded mail leaves with the envelope sender postsrsd rewrote, and a
  // bounce to that address goes back to the first sender. Mail to other
  // hosts waits in the queue (the bed has no way out).
  ASSERT_FALSE(mailbox::mailExec("INSERT INTO aliases (source, destination, domain, account, active) VALUES "
                                 "('fwd@shop.test','friend@elsewhere.test','shop.test','bob',1)"));
  ASSERT_EQ(run({"postconf", "-e", "defer_transports = smtp"}).err, nullptr);
  ASSERT_EQ(run({"/usr/sbin/postfix", "reload"}).err, nullptr);
  // The queued message's envelope sender for `rcpt`, once it is queued.
  auto queuedSender = [](const std::string& rcpt) {
    for (int i = 0; i < 300; i++) {
      std::istringstream queue(run({"postqueue", "-j"}).out);
      for (std::string line; std::getline(queue, line);)
        if (line.find("\"address\": \"" + rcpt + "\"") != std::string::npos) {
          const size_t at = line.find("\"sender\": \"");
          if (at != std::string::npos) return line.substr(at + 11, line.find('"', at + 11) - at - 11);
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::string("(not queued)");
  };
  sys::Completed forwarded = run({"/usr/sbin/sendmail", "-i", "-f", "sender@example.org", "fwd@shop.test"},
                                 "From: sender@example.org\nTo: fwd@shop.test\nSubject: forwarded\n\nonwards\n");
  ASSERT_FALSE(forwarded.err) << forwarded.errout;
  const std::string srs = queuedSender("friend@elsewhere.test");
  EXPECT_TRUE(RE2::FullMatch(srs, "SRS0=[^=]{4}=[^=]{2}=example\\.org=sender@mail\\.example\\.test"))
      << srs << "\n" << testing::ReadFile(t + "/postsrsd.log") << run({"journalctl", "--no-pager", "-n", "40"}).out;
  sys::Completed bounce = run({"/usr/sbin/sendmail", "-i", "-f", "mailer-daemon@elsewhere.test", srs},
                              "From: MAILER-DAEMON@elsewhere.test\nTo: " + srs + "\nSubject: undeliverable\n\nback\n");
  ASSERT_FALSE(bounce.err) << bounce.errout;
  EXPECT_NE(queuedSender("sender@example.org"), "(not queued)") << "the bounce, reversed to the first sender\n"
                                                                << run({"postqueue", "-j"}).out;

  run({"postfix", "stop"});
  run({"kill", doorPid});
  run({"rm", "-f", "/run/kelvra-sendmail-policy.sock"});
  sh("kill $(cat " + t + "/postsrsd.pid) 2>/dev/null");
  run({"doveadm", "-c", t + "/dovecot.conf", "stop"});
  sh("kill $(cat " + t + "/rspamd.pid) 2>/dev/null; redis-cli shutdown nosave 2>/dev/null");
  sys::dovecotHooks() = savedDovecot;
  ::setenv("PATH", oldPath.c_str(), 1);
}


// Once on MariaDB: the run's database steps (ensure, sync, the spam filter's
// and the lists' queries) against the bed's real MariaDB, the files in the
// mysql dialect, real postmap; the daemons and both checks recorded (the bed
// has no postfix-mysql or dovecot-mysql, whose map types the checks would
// miss).
TEST(MailReconcile, MariaDBNode) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  FilterNode n;
  n.StartRedis();
  n.Mailbox("ann", true);
  testing::WriteFile(n.bin + "/systemctl", "#!/bin/sh\necho \"systemctl $*\" >> " + n.root.path() +
                                                "/calls.log\n[ \"$1\" = cat ] && exit 1\nexit 0\n");
  for (const char* p : {"postfix", "doveconf", "postmap"})
    testing::WriteFile(n.bin + "/" + p, std::string("#!/bin/sh\necho \"") + p + " $*\" >> " + n.root.path() +
                                            "/calls.log\n" +
                                            (std::string(p) == "postmap" ? "exec /usr/sbin/postmap \"$@\"\n" : ""));
  run({"chmod", "-R", "0755", n.bin});
  sys::RspamdHooks savedRspamd = sys::rspamdHooks();
  sys::rspamdHooks().probe = [] { return base::Error{}; };
  // The reload is a stand-in: no workers of its turn over.
  sys::rspamdHooks().workers = [] { return std::vector<std::string>{}; };
  sys::DovecotHooks savedDovecot = sys::dovecotHooks();
  sys::dovecotHooks().serves = [] { return true; };
  // No Postfix runs here to listen anywhere: its listeners count as in place.
  auto savedListens = mailReconcileSteps().postfixListens;
  mailReconcileSteps().postfixListens = [](bool) { return base::Error{}; };
  ShopNode shop;
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    ::unlink((n.root.path() + "/calls.log").c_str());
    base::Error err = shop.Reconcile();
    ASSERT_FALSE(err) << err.Message();
    std::string calls = testing::ReadFile(n.root.path() + "/calls.log");
    EXPECT_EQ(calls.find("postmap ") == std::string::npos, pass == 1) << calls;
    // The first run's main.cf gives Postfix its listeners: a restart.
    EXPECT_EQ(calls.find("restart postfix") == std::string::npos, pass == 1) << calls;
  }
  mailReconcileSteps().postfixListens = savedListens;
  EXPECT_EQ(base::ascii::TrimSpace(*mailbox::mailQuery("SELECT domain, active FROM domains")), "shop.test\t1");
  EXPECT_NE(testing::ReadFile(paths::At("/etc/postfix/sql/domains.cf")).find("hosts = unix:/run/mysqld/mysqld.sock"),
            std::string::npos);
  EXPECT_NE(testing::ReadFile(paths::At("/etc/postfix/main.cf")).find("proxy:mysql:/etc/postfix/sql/domains.cf"),
            std::string::npos);
  EXPECT_NE(testing::ReadFile(paths::At("/etc/rspamd/local.d/settings.conf")).find("ann@shop.test"),
            std::string::npos)
      << "the spam filter read the mailboxes";
  sys::rspamdHooks() = savedRspamd;
  sys::dovecotHooks() = savedDovecot;
}

// ---- mailboxes ----------------------------------------------------------------------
//
// The mailbox operations against the bed's real mail database, once on each
// engine (MariaDB as the customer engine, PostgreSQL as the node store), for
// hosting accounts that exist only in private copies of passwd and group
// (a mount namespace of the test's own, the homes on a tmpfs). The spam
// filter's reload is recorded, and the cache client reads nothing.

struct Owner {
  const char* user;
  int id;
  const char* state;
  const char* domain;
};
constexpr Owner kOwners[] = {{"olga", 3101, "active", "shop.test"},
                             {"pia", 3102, "suspended", "sus.test"},
                             {"quinn", 3103, "active", "quinn.test"}};

class MailboxNode {
 public:
  explicit MailboxNode(bool pg) {
    EXPECT_EQ(::unshare(CLONE_NEWNS), 0);
    EXPECT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ::chmod(root.path().c_str(), 0755);
    if (pg) {
      base::Error err = mailStoreInBed();
      EXPECT_FALSE(err) << err.Message();
      Exec("DELETE FROM mailboxes; DELETE FROM aliases; DELETE FROM autoresponders; DELETE FROM sender_rules;");
    } else {
      freshMariaDBMail();
    }
    // The owners' unix users, in private copies of passwd and group.
    std::string passwd = testing::ReadFile("/etc/passwd"), group = testing::ReadFile("/etc/group");
    for (const Owner& o : kOwners) {
      passwd += base::Sprintf("%s:x:%d:%d::/home/%s:/usr/sbin/nologin\n", o.user, o.id, o.id, o.user);
      group += base::Sprintf("%s:x:%d:\n", o.user, o.id);
    }
    testing::WriteFile(root.path() + "/passwd", passwd);
    testing::WriteFile(root.path() + "/group", group);
    for (const char* f : {"passwd", "group"})
      EXPECT_EQ(::mount((root.path() + "/" + f).c_str(), (std::string("/etc/") + f).c_str(), nullptr, MS_BIND,
                        nullptr),
                0);
    EXPECT_FALSE(base::MkdirAll(paths::At("/home"), 0755));
    EXPECT_EQ(::mount("tmpfs", paths::At("/home").c_str(), "tmpfs", 0, "mode=0755"), 0);
    for (const Owner& o : kOwners) {
      std::string home = paths::At(std::string("/home/") + o.user);
      EXPECT_FALSE(base::MkdirAll(home, 0711));
      EXPECT_EQ(::chown(home.c_str(), o.id, o.id), 0);
      state::Account a;
      a.Username = o.user;
      a.Type = "user";
      a.State = o.state;
      a.Limits.DiskMB = 500;
      EXPECT_TRUE(a.Save());
      state::Domain d;
      d.Name = o.domain;
      d.Account = o.user;
      d.Mail = "local";
      EXPECT_TRUE(d.Save());
    }
    opreg::ResetRegistryForTesting();
    opreg::registerValidators();
    registerMailboxes();
    // The spam filter's reload recorded, its cache client answering nothing.
    saved = sys::rspamdHooks();
    sys::rspamdHooks().systemctl = [this](const sys::Args& a) {
      reloads.push_back(a.empty() ? "" : a[0]);
      return base::Error();
    };
    sys::rspamdHooks().probe = [] { return base::Error(); };
    // The reload is a stand-in: no workers of its turn over.
    sys::rspamdHooks().workers = [] { return std::vector<std::string>{}; };
    testing::WriteFile(bin.path() + "/valkey-cli", "#!/bin/sh\ncat >/dev/null\n");
    ::chmod((bin.path() + "/valkey-cli").c_str(), 0755);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (bin.path() + ":" + oldPath).c_str(), 1);
  }
  ~MailboxNode() {
    sys::rspamdHooks() = saved;
    ::setenv("PATH", oldPath.c_str(), 1);
  }
  void Exec(const std::string& sql) { sqlExec(sql); }
  std::string Q(const std::string& sql) { return std::string(base::ascii::TrimSpace(sqlQuery(sql))); }
  Ran Op(const std::vector<std::string>& w) { return runOp(w, 2); }
  std::string Hash(const std::string& email) { return Q("SELECT password FROM mailboxes WHERE email='" + email + "'"); }

  testing::ScopedRoot root;
  testing::TempDir bin;
  sys::RspamdHooks saved;
  std::vector<std::string> reloads;
  std::string oldPath;
};

bool verifies(const std::string& password, const std::string& stored) {
  const std::string prefix = "{SHA512-CRYPT}";
  if (!stored.starts_with(prefix + "$6$")) return false;
  std::string hash = stored.substr(prefix.size());
  struct crypt_data data {};
  const char* out = ::crypt_r(password.c_str(), hash.c_str(), &data);
  return out && hash == out;
}

bool generated(const std::string& p) {
  if (p.size() != 24) return false;
  for (char c : p)
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  return true;
}

void mailboxLifecycle(bool pg) {
  MailboxNode n(pg);

  // Capitals and blanks normalised; a generated password shown once; the
  // home made 0700 and handed to the account.
  Ran made = n.Op({"mailbox", "add", " Ann@Shop.TEST "});
  ASSERT_TRUE(made.result) << made.Error();
  const MailboxCreated& ann = made.As<MailboxCreated>();
  EXPECT_EQ(ann.Address, "ann@shop.test");
  EXPECT_EQ(ann.Maildir, "/home/olga/imap/shop.test/ann");
  EXPECT_EQ(ann.AccountQuotaMB, 500);
  EXPECT_TRUE(generated(ann.Password)) << ann.Password;
  EXPECT_NE(ann.Text().find("  password: " + ann.Password + "\n"), std::string::npos) << ann.Text();
  EXPECT_EQ(n.Q("SELECT email, local_part, domain, account, home, uid, gid, quota_bytes, active FROM mailboxes"),
            "ann@shop.test\tann\tshop.test\tolga\t/home/olga/imap/shop.test/ann\t3101\t3101\t0\t1");
  EXPECT_TRUE(verifies(ann.Password, n.Hash("ann@shop.test")));
  for (const char* dir : {"/home/olga/imap", "/home/olga/imap/shop.test", "/home/olga/imap/shop.test/ann"}) {
    Stat d = lstatOf(paths::At(dir));
    EXPECT_TRUE(d.ok && d.uid == 3101 && (d.mode & 07777) == 0700) << dir << " " << d.uid << " " << std::oct << d.mode;
  }
  EXPECT_FALSE(n.reloads.empty()) << "the spam filter's files list the new mailbox";
  EXPECT_EQ(n.Op({"mailbox", "add", "ann@shop.test"}).Code(), "mailbox_exists/address");

  // A given password is not echoed; the quota is stored in bytes.
  Ran bea = n.Op({"mailbox", "add", "bea@shop.test", "--password", "Given-Pass 1", "--quota", "1"});
  ASSERT_TRUE(bea.result) << bea.Error();
  EXPECT_EQ(bea.As<MailboxCreated>().Password, "");
  EXPECT_EQ(bea.As<MailboxCreated>().Text().find("password"), std::string::npos);
  EXPECT_TRUE(verifies("Given-Pass 1", n.Hash("bea@shop.test")));
  EXPECT_EQ(n.Q("SELECT quota_bytes FROM mailboxes WHERE email='bea@shop.test'"), "1048576");
  EXPECT_EQ(n.Op({"mailbox", "add", "cy@shop.test", "--password", "two\nlines"}).Code(),
            "invalid_parameter/password");

  // A suspended account: an inactive row and the note.
  Ran pia = n.Op({"mailbox", "add", "max@sus.test"});
  ASSERT_TRUE(pia.result) << pia.Error();
  EXPECT_TRUE(pia.As<MailboxCreated>().Suspended);
  EXPECT_TRUE(pia.As<MailboxCreated>().Text().ends_with(
      "\n[kelvra] note: account pia is suspended, so this mailbox is inactive"));
  EXPECT_EQ(n.Q("SELECT active FROM mailboxes WHERE email='max@sus.test'"), "0");

  // The list: quota texts, states, du's word or "-" for a missing home.
  ASSERT_EQ(run({"rm", "-rf", paths::At("/home/olga/imap/shop.test/bea")}).err, nullptr);
  Ran listed = n.Op({"mailbox", "list"});
  ASSERT_TRUE(listed.result) << listed.Error();
  const auto& views = listed.As<MailboxList>().Views;
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(views[0].Address, "ann@shop.test");
  EXPECT_EQ(views[0].Quota, "account");
  EXPECT_NE(views[0].Used, "-");
  EXPECT_FALSE(views[0].Used.empty());
  EXPECT_EQ(views[1].Address, "bea@shop.test");
  EXPECT_EQ(views[1].Quota, "1 MB");
  EXPECT_EQ(views[1].Used, "-");
  EXPECT_EQ(views[2].State, "inactive");
  // A size is the mailbox's own: a link planted in it counts as a link, and
  // a link in place of a directory above it is never crossed (bob's 6 MB
  // never show as ann's).
  const std::string box = paths::At("/home/olga/imap/shop.test");
  const std::string other = paths::At("/home/olgabob");
  ASSERT_EQ(run({"sh", "-c",
                 "mkdir -p " + other + "/imap && head -c 6000000 /dev/urandom > " + other + "/imap/big && ln -s " +
                     other + "/imap " + box + "/ann/planted"})
                .err,
            nullptr);
  auto annUsed = [&] {
    Ran r = n.Op({"mailbox", "list", "shop.test"});
    return r.result ? r.As<MailboxList>().Views.at(0).Used : r.Error();
  };
  const std::string linkedIn = annUsed();
  EXPECT_TRUE(linkedIn != "-" && !linkedIn.ends_with("M") && !linkedIn.ends_with("G")) << linkedIn;
  ASSERT_EQ(run({"sh", "-c", "mv " + box + " " + box + ".real && ln -s " + other + "/imap " + box}).err, nullptr);
  EXPECT_EQ(annUsed(), "-");
  ASSERT_EQ(run({"sh", "-c", "rm " + box + " " + box + ".real/ann/planted && mv " + box + ".real " + box}).err,
            nullptr);
  EXPECT_EQ(annUsed(), views[0].Used);

  Ran one = n.Op({"mailbox", "list", "SUS.test"});
  ASSERT_TRUE(one.result) << one.Error();
  ASSERT_EQ(one.As<MailboxList>().Views.size(), 1u);
  EXPECT_EQ(n.Op({"mailbox", "list", "none.test"}).As<MailboxList>().Text(), "no mailboxes");

  // Quota: 1 MB and back to the account's.
  struct QuotaCase {
    const char* mb;
    const char* bytes;
    const char* text;
  } quotas[] = {{"1", "1048576", "1 MB"}, {"0", "0", "account"}};
  for (const QuotaCase& q : quotas) {
    Ran set = n.Op({"mailbox", "quota", "ann@shop.test", q.mb});
    ASSERT_TRUE(set.result) << set.Error();
    EXPECT_EQ(set.As<MailboxView>().Quota, q.text);
    EXPECT_EQ(set.As<MailboxView>().Account, "olga");
    EXPECT_EQ(set.As<MailboxView>().State, "active");
    EXPECT_EQ(set.logs, (std::vector<std::string>{std::string("quota of ann@shop.test set to ") + q.text}));
    EXPECT_EQ(n.Q("SELECT quota_bytes FROM mailboxes WHERE email='ann@shop.test'"), q.bytes);
  }

  // Passwords: generated, then given; unknown addresses refused.
  Ran fresh = n.Op({"mailbox", "passwd", "ann@shop.test"});
  ASSERT_TRUE(fresh.result) << fresh.Error();
  EXPECT_TRUE(generated(fresh.As<MailboxPassword>().Password));
  EXPECT_TRUE(verifies(fresh.As<MailboxPassword>().Password, n.Hash("ann@shop.test")));
  Ran given = n.Op({"mailbox", "password", "ann@shop.test", "--password", "Chosen-2"});
  ASSERT_TRUE(given.result) << given.Error();
  EXPECT_EQ(given.As<MailboxPassword>().Text(), "[kelvra] password changed for ann@shop.test");
  EXPECT_TRUE(verifies("Chosen-2", n.Hash("ann@shop.test")));
  for (std::vector<std::string> w : {std::vector<std::string>{"mailbox", "passwd", "nobody@shop.test"},
                                     {"mailbox", "quota", "nobody@shop.test", "1"},
                                     {"mailbox", "remove", "nobody@shop.test"}}) {
    Ran r = n.Op(w);
    EXPECT_EQ(r.Code(), "not_found/address") << w[1];
    EXPECT_EQ(r.Error(), "mailbox nobody@shop.test does not exist");
  }

  // Removal: the aliases that deliver to it and its sender rules go, an
  // alias's other destination and the autoresponder stay, and so do the
  // messages.
  n.Exec("INSERT INTO aliases (source, destination, domain, account) VALUES "
         "('info@shop.test','ann@shop.test','shop.test','olga'),('info@shop.test','cy@else.test','shop.test','olga');");
  n.Exec("INSERT INTO autoresponders (email, domain, account, subject, message) VALUES "
         "('ann@shop.test','shop.test','olga','away','back soon');");
  n.Exec("INSERT INTO sender_rules (email, domain, account, kind, pattern) VALUES "
         "('ann@shop.test','shop.test','olga','allow','friend@else.test');");
  Ran removed = n.Op({"mailbox", "remove", "ann@shop.test"});
  ASSERT_TRUE(removed.result) << removed.Error();
  EXPECT_EQ(removed.As<MailboxView>().State, "removed");
  EXPECT_EQ(removed.logs,
            (std::vector<std::string>{"mailbox ann@shop.test removed; messages kept in /home/olga/imap/shop.test/ann"}));
  EXPECT_EQ(n.Q("SELECT source, destination FROM aliases"), "info@shop.test\tcy@else.test");
  EXPECT_EQ(n.Q("SELECT email FROM autoresponders"), "ann@shop.test");
  EXPECT_EQ(n.Q("SELECT COUNT(*) FROM sender_rules"), "0");
  EXPECT_TRUE(lstatOf(paths::At("/home/olga/imap/shop.test/ann")).ok);

  // Made again over the kept home, then purged.
  testing::WriteFile(paths::At("/home/olga/imap/shop.test/ann/Maildir/cur/1.eml"), "kept\n");
  ASSERT_TRUE(n.Op({"mailbox", "add", "ann@shop.test"}).result);
  Ran purged = n.Op({"mailbox", "remove", "ann@shop.test", "--purge"});
  ASSERT_TRUE(purged.result) << purged.Error();
  EXPECT_EQ(purged.logs, (std::vector<std::string>{"mailbox ann@shop.test removed, messages deleted"}));
  EXPECT_FALSE(lstatOf(paths::At("/home/olga/imap/shop.test/ann")).ok);
  EXPECT_TRUE(lstatOf(paths::At("/home/olga/imap/shop.test")).ok);

  // A link the account planted at its imap directory is never followed.
  std::string outside = n.root.path() + "/outside";
  ASSERT_FALSE(base::MkdirAll(outside, 0755));
  ASSERT_EQ(::symlink(outside.c_str(), paths::At("/home/quinn/imap").c_str()), 0);
  Ran planted = n.Op({"mailbox", "add", "x@quinn.test"});
  EXPECT_NE(planted.Error().find("is a symbolic link; refusing to follow it out of the home directory"),
            std::string::npos)
      << planted.Error();
  EXPECT_FALSE(lstatOf(outside + "/quinn.test").ok);
  EXPECT_EQ(lstatOf(outside).uid, 0u);
  EXPECT_EQ(n.Q("SELECT COUNT(*) FROM mailboxes WHERE domain='quinn.test'"), "0");
}

TEST(Mailboxes, OnMariaDB) {
  if (!InBed()) return;
  mailboxLifecycle(false);
}

TEST(Mailboxes, OnPostgreSQL) {
  if (!InBed()) return;
  mailboxLifecycle(true);
}

}  // namespace
}  // namespace kelvra::mail
