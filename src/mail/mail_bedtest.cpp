// DKIM keys made by the real rspamadm and the milter probe against a real
// Rspamd, in the daemon test bed. Each test runs this executable again
// inside the bed (its build directory is bound there at the same path), so
// the code under test calls the bed's own programs directly.
#include <arpa/inet.h>
#include <crypt.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>

#include <chrono>
#include <functional>
#include <climits>
#include <iostream>
#include <cstdlib>
#include <string>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include "account/encoding.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "cli/params.hpp"
#include "dbserver/nodestore.hpp"
#include "lifecycle/reconcile.hpp"
#include "mail/dkim.hpp"
#include "mail/mail_bed_testing.hpp"
#include "mail/mail_filter.hpp"
#include "mail/mail_ip.hpp"
#include "mail/mail_relay.hpp"
#include "mail/mail_relay_clients.hpp"
#include "mail/mail_limits.hpp"
#include "mail/mail_reconcile.hpp"
#include "mail/mail_store_bed_testing.hpp"
#include "mail/mailbox_ops_bed_testing.hpp"
#include "mail/maillist.hpp"
#include "mail/maillist_render.hpp"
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
#include "sys/process.hpp"
#include "sys/render.hpp"
#include "sys/rspamd.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/foreign_listener.hpp"
#include "testsupport/inbed.hpp"
#include "textfmt/text.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

using testing::InBed;

TEST(DKIMKeys, MadeOnceByRspamadm) {
  if (!InBed()) return;
  testing::ScopedRoot root;
  std::string dir = paths::At("/etc/kelvra/dkim/example.test");
  base::Error err = dkimEnsure("example.test");
  ASSERT_FALSE(err) << err.Message();
  std::string key = dir + "/kelvra.key", txt = dir + "/kelvra.txt";
  sys::Completed text = run({"openssl", "pkey", "-in", key, "-text", "-noout"});
  ASSERT_FALSE(text.err) << text.errout;
  EXPECT_NE(text.out.find("Private-Key: (2048 bit"), std::string::npos) << text.out.substr(0, 80);
  sys::Completed pub = run({"openssl", "pkey", "-in", key, "-pubout"});
  ASSERT_FALSE(pub.err) << pub.errout;
  std::string b64;
  for (char c : pub.out)
    if (c != '\n') b64 += c;
  b64 = b64.substr(std::string("-----BEGIN PUBLIC KEY-----").size());
  b64 = b64.substr(0, b64.size() - std::string("-----END PUBLIC KEY-----").size());
  auto p = dkimPublic("example.test");
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->name, "kelvra._domainkey.example.test");
  EXPECT_EQ(p->value, "v=DKIM1; k=rsa; p=" + b64);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  struct stat dst {};
  ASSERT_EQ(::stat(dir.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0750u);
  sys::Completed grp = run({"getent", "group", "_rspamd"});
  ASSERT_FALSE(grp.err);
  // "_rspamd:x:<gid>:"
  std::string line(base::ascii::TrimSpace(grp.out));
  size_t g = line.find(':', line.find(':') + 1);
  EXPECT_EQ(line.substr(g + 1, line.find(':', g + 1) - g - 1), std::to_string(st.st_gid)) << line;
  EXPECT_EQ(st.st_uid, 0u);

  // Again: nothing new is made.
  std::string keyBefore = testing::ReadFile(key);
  ASSERT_FALSE(dkimEnsure("example.test"));
  EXPECT_EQ(testing::ReadFile(key), keyBefore);
  // One file gone: a new pair.
  ::unlink(txt.c_str());
  err = dkimEnsure("example.test");
  ASSERT_FALSE(err) << err.Message();
  EXPECT_NE(testing::ReadFile(key), keyBefore);
  auto again = dkimPublic("example.test");
  ASSERT_TRUE(again);
  EXPECT_NE(again->value, p->value);
}

TEST(MilterProbe, RealRspamd) {
  if (!InBed()) return;
  const RspamdAsFound kept;
  ASSERT_TRUE(writeRspamdWorkers());
  for (const char* unit : {"redis-server", "rspamd"}) {
    sys::Completed up = run({"systemctl", "start", unit});
    ASSERT_FALSE(up.err) << unit << ": " << up.errout;
  }
  base::Error err = sys::EnsureRspamdFilters();
  EXPECT_FALSE(err) << err.Message();
  err = sys::settle(true);
  EXPECT_FALSE(err) << err.Message();
}

// Rspamd's files for the node's rule module and its buckets as `node` sets
// them (in the test's own copy of /etc/rspamd and tmpfs over /etc/kelvra):
// the store on 127.0.0.1:6379, the log on standard output, GTUBE left to
// the module, bob's mailboxes on shop.test.
void writeRuleModuleFiles(const state::NodeState& node) {
  MailLimitOverrides none;
  KelvraMailLuaData data = kelvraMailLuaData(none);
  auto lua = sys::RenderTemplate("rspamd/kelvra_mail.lua.tmpl", data);
  ASSERT_TRUE(lua) << lua.error().Message();
  auto rl = sys::RenderTemplate("rspamd/ratelimit.conf.tmpl", ratelimitData(node, none));
  ASSERT_TRUE(rl) << rl.error().Message();
  struct File {
    std::string path, text;
  } files[] = {
      {"/etc/rspamd/lua/kelvra_mail.lua", *lua},
      {"/etc/rspamd/local.d/ratelimit.conf", *rl},
      {"/etc/rspamd/rspamd.conf.local", "lua = \"/etc/rspamd/lua/kelvra_mail.lua\";\n"},
      {"/etc/rspamd/local.d/redis.conf", "servers = \"127.0.0.1:6379\";\n"},
      {"/etc/rspamd/local.d/options.inc", "gtube_patterns = \"disabled\";\n"},
      {"/etc/rspamd/local.d/logging.inc", "type = \"console\";\nlevel = \"info\";\n"},
      {"/etc/kelvra/rendered/mail/accounts.map", "ann@shop.test bob\n@shop.test bob\n"},
      {"/etc/kelvra/rendered/mail/filter.tables", filterTablesText({{"shop.test", "bob"}}, {"bob"}, {})},
  };
  for (const File& f : files) testing::WriteFile(f.path, f.text);
}

// What Postfix meets right after the wait: a milter whose scanner is not up
// answers the handshake yet tempfails every message (451 4.7.1), and the
// wait sees it; with the scanner up, a message sent the moment the wait ends
// is taken. The probe's scans count against no sending limit and leave no
// task line. Real Postfix, Rspamd and Redis in this test's own mount and
// network namespaces, Rspamd on the node's rendered rule module and buckets.
sys::Completed smtpSend() {
  return run({"python3", "-"}, R"(
import smtplib
s = smtplib.SMTP("127.0.0.1", 25, timeout=60)
try:
    s.sendmail("someone@localhost", ["root@localhost"],
               "From: someone@localhost\r\nTo: root@localhost\r\nSubject: right after\r\n\r\nhello\r\n")
    print("accepted")
except smtplib.SMTPResponseException as e:
    print(e.smtp_code, e.smtp_error.decode())
s.quit()
)");
}

TEST(MilterProbe, ScannerBehindTheMilter) {
  if (!InBed()) return;
  ASSERT_TRUE(privateDir("/etc/postfix",
                         "main.cf master.cf dynamicmaps.cf dynamicmaps.cf.d postfix-files postfix-files.d sasl"));
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  testing::TempDir tmp;
  std::string t = tmp.path();
  ASSERT_TRUE(mountRspamdPlaces());
  state::NodeState node;
  node.Mail.Limits.Node = 1;
  ASSERT_NO_FATAL_FAILURE(writeRuleModuleFiles(node));
  const std::string noScanner = "/etc/rspamd/override.d/worker-normal.inc";
  testing::WriteFile(noScanner, "enabled = false;\n");
  // The package's smtpd is chrooted, where the milter's socket is not; the
  // node's is not.
  ASSERT_EQ(run({"postconf", "-e", "smtpd_milters = unix:/run/kelvra-rspamd/milter.sock",
                 "milter_default_action = tempfail"})
                .err,
            nullptr);
  ASSERT_EQ(run({"postconf", "-F", "smtp/inet/chroot = n"}).err, nullptr);
  sh(storeRedisCommand(">" + t + "/redis.log 2>&1 &"));
  sh("mkdir -p /run/rspamd && chown _rspamd:_rspamd /run/rspamd");
  auto startRspamd = [&] {
    return std::string(base::ascii::TrimSpace(
        sh("rspamd -f -u _rspamd -g _rspamd >>" + t + "/rspamd.log 2>&1 </dev/null & echo $!")));
  };
  auto stopRspamd = [&](const std::string& pid) {
    run({"kill", pid});
    for (int i = 0; i < 100 && !run({"kill", "-0", pid}).err; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  ASSERT_FALSE(run({"postfix", "start"}).err);

  // Without its scanner, the milter still answers the handshake.
  sh("rm -f /run/kelvra-rspamd/*.sock");
  std::string pid = startRspamd();
  base::Error handshake = base::Errorf("not tried");
  for (int i = 0; i < 300 && handshake; i++) {  // at most 30 s
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    handshake = sys::rspamdMilterAnswers();
  }
  ASSERT_FALSE(handshake) << handshake.Message() << testing::ReadFile(t + "/rspamd.log");
  EXPECT_EQ(base::ascii::TrimSpace(smtpSend().out), "451 4.7.1 Service unavailable - try again later");
  // The wait with its own probe, on a clock that moves only when it sleeps.
  sys::RspamdHooks saved = sys::rspamdHooks();
  auto start = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration slept{};
  sys::rspamdHooks().now = [&] { return start + slept; };
  sys::rspamdHooks().sleep = [&](std::chrono::steady_clock::duration d) { slept += d; };
  base::Error probe = sys::EnsureRspamdFilters();
  sys::rspamdHooks() = saved;
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe.Message(),
            "rspamd's milter on /run/kelvra-rspamd/milter.sock is not answering after the reload: the scanner "
            "behind it on /run/kelvra-rspamd/scan.sock did not scan a test message: dial unix "
            "/run/kelvra-rspamd/scan.sock: connect: no such file or directory -- Postfix defers every message while "
            "that is true (milter_default_action = tempfail), so this reconcile is not green");
  stopRspamd(pid);

  // With it: the wait, and at once a message.
  ASSERT_TRUE(writeRspamdWorkers());
  pid = startRspamd();
  base::Error ready = sys::EnsureRspamdFilters();
  ASSERT_FALSE(ready) << ready.Message() << testing::ReadFile(t + "/rspamd.log");
  EXPECT_EQ(base::ascii::TrimSpace(smtpSend().out), "accepted") << testing::ReadFile(t + "/rspamd.log");
  // After a reload (SIGHUP, as systemd's ExecReload sends) the same.
  run({"kill", "-HUP", pid});
  ready = sys::EnsureRspamdFilters();
  ASSERT_FALSE(ready) << ready.Message();
  EXPECT_EQ(base::ascii::TrimSpace(smtpSend().out), "accepted") << testing::ReadFile(t + "/rspamd.log");

  // The probe's scans: no task line, and the node's bucket of one message an
  // hour still holds its one.
  auto taskLines = [&] {
    std::string log = testing::ReadFile(t + "/rspamd.log");
    size_t n = 0;
    for (size_t at = log.find("rspamd_task_write_log"); at != std::string::npos;
         at = log.find("rspamd_task_write_log", at + 1))
      n++;
    return n;
  };
  size_t before = taskLines();
  for (int i = 0; i < 3; i++) {
    base::Error err = sys::rspamdScannerAnswers();
    EXPECT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(taskLines(), before);
  auto sendAsAnn = [&] {
    return run({"curl", "-sS", "--max-time", "10", "--unix-socket", "/run/kelvra-rspamd/scan.sock", "http://localhost/checkv2", "-H", "User: ann@shop.test", "-H",
                "From: ann@shop.test", "-H", "Rcpt: z@other.test", "-H", "IP: 198.51.100.7", "--data-binary", "@-"},
               "From: ann@shop.test\r\nTo: z@other.test\r\nSubject: hi\r\n\r\nhi\r\n")
        .out;
  };
  std::string first = sendAsAnn();
  EXPECT_EQ(first.find("soft reject"), std::string::npos) << first.substr(0, 300);
  std::string second = sendAsAnn();
  EXPECT_NE(second.find("Kelvra: hourly sending limit reached"), std::string::npos) << second.substr(0, 300);

  run({"postfix", "stop"});
  stopRspamd(pid);
  run({"redis-cli", "shutdown", "nosave"});
}

// The routing tables compiled by Postfix's own postmap and read back.
TEST(RoutingTables, PostfixReadsThem) {
  if (!InBed()) return;
  testing::TempDir dir;
  state::NodeState n;
  n.Hostname = "mail.example.test";
  n.Mail.Gateways = {{"g1", "G", "pmg", {{"gw1.example.net", 0, {"192.0.2.10"}}}}};
  n.Mail.GatewayOutbound = "g1";
  state::Domain d;
  d.Name = "a.test";
  d.Mail = "local";
  d.Gateway.Outbound = "g1";
  mailTransport t{"kelvra-out1", "192.0.2.5", "", "", {"a.test"}};
  struct Table {
    std::string file, text, key, value;
  } tables[] = {
      {"kelvra_sender_transport", senderTransportTable({t}), "@a.test", "kelvra-out1:"},
      {"kelvra_sender_relay", senderRelayTable(outboundRelays(n, {d})), "@a.test", "[gw1.example.net]:26"},
      {"kelvra_tls_policy", tlsPolicyTable(gatewayNexthops(n, {d})), "[gw1.example.net]:26", "encrypt"},
      {"kelvra_tls_policy", tlsPolicyTable(gatewayNexthops(n, {d})), "gw1.example.net", "encrypt"},
  };
  for (const Table& tb : tables) {
    std::string path = dir.path() + "/" + tb.file;
    testing::WriteFile(path, tb.text);
    base::Error err = postmap(path);
    ASSERT_FALSE(err) << err.Message();
    sys::Completed q = run({"postmap", "-q", tb.key, "hash:" + path});
    EXPECT_FALSE(q.err) << tb.file << " " << tb.key << ": " << q.errout;
    EXPECT_EQ(base::ascii::TrimSpace(q.out), tb.value) << tb.file;
  }
  testing::WriteFile(dir.path() + "/main.cf",
                     "compatibility_level = 3.6\nmynetworks = " + myNetworks({"192.0.2.10", "2001:db8::10"}) + "\n");
  testing::WriteFile(dir.path() + "/master.cf", testing::ReadFile("/etc/postfix/master.cf"));
  sys::Completed conf = run({"postconf", "-c", dir.path(), "-n"});
  EXPECT_FALSE(conf.err) << conf.errout;
  EXPECT_EQ(conf.errout, "") << "no warning";
  EXPECT_NE(conf.out.find("mynetworks = 192.0.2.10/32 [2001:db8::10]/128"), std::string::npos) << conf.out;
}

// The null client's main.cf, with and without a relayhost, as Postfix sees
// it: postconf without a word on standard error, postfix check passing.
TEST(NullClient, PostfixAcceptsMainCf) {
  if (!InBed()) return;
  for (const char* via : {"[mx.example.test]:25", ""}) {
    testing::ScopedRoot root;
    // Postfix is installed in the bed; systemctl is this test's own no-op.
    testing::WriteFile(paths::At("/usr/sbin/postfix"), "");
    testing::WriteFile(paths::At("/usr/share/postfix/master.cf.dist"), testing::ReadFile("/usr/share/postfix/master.cf.dist"));
    testing::TempDir bin;
    testing::WriteFile(bin.path() + "/systemctl", "#!/bin/sh\nexit 0\n");
    ::chmod((bin.path() + "/systemctl").c_str(), 0755);
    std::string path = std::getenv("PATH");
    setenv("PATH", (bin.path() + ":" + path).c_str(), 1);
    state::NodeState n;
    n.Hostname = "web1.example.test";
    n.Roles = {"web"};
    n.Mail.RelayVia = via;
    opreg::Ctx ctx;
    base::Error err = reconcileNullClient(ctx, n);
    setenv("PATH", path.c_str(), 1);
    ASSERT_FALSE(err) << err.Message();
    std::string dir = paths::At("/etc/postfix");
    sys::Completed conf = run({"postconf", "-c", dir, "-n"});
    EXPECT_FALSE(conf.err) << conf.errout;
    EXPECT_EQ(conf.errout, "") << via;
    EXPECT_NE(conf.out.find("inet_interfaces = loopback-only"), std::string::npos) << conf.out;
    sys::Completed check = run({"postfix", "-c", dir, "check"});
    EXPECT_FALSE(check.err) << via << ": " << check.out << check.errout;
    std::cout << "postfix check (" << (*via ? via : "no relayhost") << "): " << check.out << check.errout << "\n";
  }
}

// The relay-client tables as Postfix reads them.
TEST(RelayClients, PostfixReadsTheTables) {
  if (!InBed()) return;
  testing::ScopedRoot root;
  state::NodeState n;
  n.Mail.RelayClients = {{"web1.example.test", {"192.0.2.7", "2001:db8::7"}, {"a.test"}},
                         {"web2.example.test", {"192.0.2.8"}, {}}};
  auto changed = writeRelayClientMaps(n);
  ASSERT_TRUE(changed) << changed.error().Message();
  std::string cidr = "cidr:" + paths::At("/etc/postfix/kelvra_relay_clients.cidr");
  struct Q {
    std::string key, table, want;
  } queries[] = {
      {"192.0.2.7", cidr, "kelvra_relay_client_0"},
      {"2001:db8::7", cidr, "kelvra_relay_client_0"},
      {"192.0.2.8", cidr, "kelvra_relay_client_1"},
      {"web1.example.test", "hash:" + paths::At("/etc/postfix/kelvra_relay/web1.example.test"), "OK"},
      {"a.test", "hash:" + paths::At("/etc/postfix/kelvra_relay/web1.example.test"), "kelvra_relay_hosted"},
      {"web2.example.test", "hash:" + paths::At("/etc/postfix/kelvra_relay/web2.example.test"), "OK"},
  };
  for (const Q& q : queries) {
    sys::Completed r = run({"postmap", "-q", q.key, q.table});
    EXPECT_FALSE(r.err) << q.key << ": " << r.errout;
    EXPECT_EQ(base::ascii::TrimSpace(r.out), q.want) << q.key;
  }
  EXPECT_NE(run({"postmap", "-q", "192.0.2.9", cidr}).err, nullptr) << "an unlisted address finds nothing";
}

// ---- mailing lists ------------------------------------------------------------------
//
// The list operations inside the bed: the mail database in the bed's real
// MariaDB (wiped and ensured for each test), the spool under the test's own
// root, mlmmj's real tools and Postfix's postmap. The node-wide reconcile
// runs with only its mail step doing anything: a recorder that renders the
// lists.

int g_listReconciles = 0;

base::Error recordingMailStep(lifecycle::ReconcileInput& in) {
  g_listReconciles++;
  auto changed = reconcileMailLists(in.ctx);
  return changed ? base::Error{} : changed.error();
}

class ListNode {
 public:
  ListNode() {
    // mlmmj's tools, run as root, go on as the owner of the list directory:
    // it must reach the spool below this test's root.
    ::chmod(root.path().c_str(), 0755);
    EXPECT_FALSE(base::MkdirAll(paths::At("/var/spool"), 0755));
    for (const char* unit : {"mariadb.service"}) {
      sys::Completed up = run({"systemctl", "start", unit});
      EXPECT_FALSE(up.err) << unit << ": " << up.errout;
    }
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: mail.example.test\nroles: [mail, db]\n");
    // mlmmj is installed in the bed: the first list finds its receiver and
    // the English texts.
    testing::WriteFile(paths::At("/usr/bin/mlmmj-receive"), "");
    EXPECT_FALSE(base::MkdirAll(paths::At("/usr/share/mlmmj"), 0755));
    EXPECT_FALSE(run({"cp", "-a", "/usr/share/mlmmj/text.skel", paths::At("/usr/share/mlmmj/")}).err);
    run({"mysql", "--protocol=socket", "-e", "DROP DATABASE IF EXISTS kelvra_mail"});
    base::Error err = mailbox::mailDBEnsure();
    EXPECT_FALSE(err) << err.Message();
    opreg::ResetRegistryForTesting();
    opreg::registerValidators();
    registerMailLists();
    lifecycle::SetStep(lifecycle::Step::Mail, recordingMailStep);
    testing::FillReconcileSteps();
    g_listReconciles = 0;
    Exec("INSERT INTO domains (domain, account) VALUES ('shop.test','bob'),('other.test','eve');");
    // An inactive mailbox sorts before the first active one.
    for (auto [email, active] : {std::pair{"aaron@shop.test", 0}, {"mia@shop.test", 1}, {"zed@shop.test", 1}}) {
      std::string e(email);
      Exec(base::Sprintf("INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, active) "
                         "VALUES ('%s','%s','shop.test','bob','x','/home/bob/mail',1000,1000,%d);",
                         e, e.substr(0, e.find('@')), active));
    }
    for (auto [name, type, owner] : {std::tuple{"bob", "user", ""}, {"eve", "user", ""}}) {
      state::Account a;
      a.Username = name;
      a.Type = type;
      a.Owner = owner;
      a.State = "active";
      EXPECT_TRUE(a.Save());
    }
  }
  void Exec(const std::string& sql) { sqlExec(sql); }
  std::string Q(const std::string& sql) { return sqlQuery(sql); }
  Ran Op(const std::vector<std::string>& w, const std::string& actor = "cli") { return runOp(w, 2, actor); }
  std::string Control(const std::string& list, const std::string& file) {
    return testing::ReadFile(mlmmjSpool() + "/" + list + "/control/" + file);
  }
  bool Has(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
  }
  testing::ScopedRoot root;
};

TEST(MailingLists, CreateChangeAndRemove) {
  if (!InBed()) return;
  ListNode n;
  // No owner anywhere: refused before anything is written.
  Ran none = n.Op({"maillist", "add", "news@other.test"});
  EXPECT_EQ(none.Code(), "parameter_required/moderators") << none.Error();
  EXPECT_EQ(none.Error(),
            "a mailing list needs an owner address for administrative mail: create a mailbox on other.test first, "
            "or pass --moderators");
  EXPECT_EQ(n.Q("SELECT COUNT(*) FROM mailinglists"), "0");
  EXPECT_EQ(g_listReconciles, 0);
  EXPECT_FALSE(n.Has(mlmmjSpool()));
  struct Refusal {
    std::vector<std::string> words;
    std::string code, message;
  } refusals[] = {
      {{"maillist", "add", "news@nowhere.test"}, "not_found/address",
       "nowhere.test does not deliver mail here — enable it with: kelvctl mail enable nowhere.test"},
      {{"maillist", "add", "mia@shop.test"}, "conflict/address",
       "mia@shop.test is already a mailbox — a list needs an address of its own"},
      {{"maillist", "add", "x@shop.test", "--moderators", "ok@shop.test,bad"}, "error/",
       "invalid e-mail address \"bad\" (expected user@domain)"},
  };
  for (const Refusal& r : refusals) {
    Ran got = n.Op(r.words);
    EXPECT_EQ(got.Code(), r.code) << r.words[2];
    EXPECT_EQ(got.Error(), r.message) << r.words[2];
  }

  // Mixed case, the default owner past the inactive mailbox, a blank prefix.
  Ran add = n.Op({"maillist", "add", "News@Shop.Test", "--prefix", "   ", "--description", "Shop news"});
  ASSERT_EQ(add.Error(), "");
  const auto& v = add.As<MailListView>();
  EXPECT_EQ(v.Address, "news@shop.test");
  EXPECT_EQ(v.Account, "bob");
  EXPECT_EQ(v.Moderators, (std::vector<std::string>{"mia@shop.test"}));
  EXPECT_EQ(v.Prefix, "[news]");
  EXPECT_EQ(v.Policy, "members_moderated");
  EXPECT_EQ(v.DigestIntervalHours, 24);
  EXPECT_EQ(v.State, "active");
  EXPECT_EQ(v.Directory, mlmmjSpool() + "/shop.test--news");
  EXPECT_EQ(add.logs, (std::vector<std::string>{
                          "mailing list news@shop.test created",
                          "  posting: members post directly; other senders wait for a moderator",
                          "  members subscribe themselves by mailing news+subscribe@shop.test"}));
  EXPECT_EQ(g_listReconciles, 1);
  EXPECT_EQ(n.Q("SELECT address, local_part, domain, moderators, digest, digest_interval, active FROM mailinglists"),
            "news@shop.test\tnews\tshop.test\tmia@shop.test\t0\t86400\t1");
  EXPECT_EQ(n.Control("shop.test--news", "listaddress"), "news@shop.test\n");
  EXPECT_EQ(n.Control("shop.test--news", "owner"), "mia@shop.test\n");
  EXPECT_NE(run({"ls", mlmmjSpool() + "/shop.test--news/text"}).out, "") << "the English texts are copied";
  EXPECT_EQ(run({"stat", "-c", "%U:%G %a", mlmmjSpool(), mlmmjSpool() + "/shop.test--news/control/owner"}).out,
            "mlmmj:mlmmj 750\nmlmmj:mlmmj 640\n");
  EXPECT_EQ(n.Op({"maillist", "add", "news@shop.test"}).Error(), "mailing list news@shop.test already exists");

  // Digest intervals, moderators and the prefix.
  struct Change {
    std::vector<std::string> flags;
    std::string code, column, stored;
  } changes[] = {
      {{"--digest-interval", "720"}, "", "digest_interval", "2592000"},
      {{"--digest-interval", "721"}, "invalid_parameter/digest_interval_hours", "digest_interval", "2592000"},
      {{"--digest-interval", "-5"}, "parameter_required/policy", "digest_interval", "2592000"},
      {{"--moderators", " Zed@shop.test , ann@Other.Test,"}, "", "moderators", "ann@other.test,zed@shop.test"},
      {{"--moderators", " , ,"}, "", "moderators", ""},
      {{"--moderators", "-"}, "", "moderators", "mia@shop.test"},
      {{"--prefix", "-"}, "", "prefix", ""},
      {{"--digest", "on", "--policy", "open"}, "", "digest", "1"},
  };
  for (const Change& c : changes) {
    std::vector<std::string> w = {"maillist", "set", "news@shop.test"};
    w.insert(w.end(), c.flags.begin(), c.flags.end());
    Ran set = n.Op(w);
    EXPECT_EQ(set.Code(), c.code) << c.flags[0] << " " << c.flags[1] << ": " << set.Error();
    EXPECT_EQ(n.Q("SELECT " + c.column + " FROM mailinglists"), c.stored) << c.flags[1];
  }
  EXPECT_EQ(n.Op({"maillist", "set", "news@shop.test", "--digest-interval", "-5"}).Error(),
            "name something to change (--policy, --description, --prefix, --moderators, --digest, --digest-interval)");
  Ran shown = n.Op({"maillist", "show", "NEWS@shop.test"});
  ASSERT_EQ(shown.Error(), "");
  EXPECT_EQ(shown.As<MailListView>().Prefix, "");
  EXPECT_EQ(n.Control("shop.test--news", "digestinterval"), "2592000\n");
  EXPECT_FALSE(n.Has(mlmmjSpool() + "/shop.test--news/control/prefix"));
  EXPECT_FALSE(n.Has(mlmmjSpool() + "/shop.test--news/control/subonlypost"));

  // Stored intervals as the view reads them.
  n.Exec("UPDATE mailinglists SET digest_interval=0 WHERE address='news@shop.test';");
  EXPECT_EQ(n.Op({"maillist", "show", "news@shop.test"}).As<MailListView>().DigestIntervalHours, 0);

  // Scope: an account user sees its own lists only; an administrator all.
  ASSERT_EQ(n.Op({"maillist", "add", "staff@other.test", "--moderators", "boss@other.test"}).Error(), "");
  Ran mine = n.Op({"maillist", "list"}, "user:bob");
  ASSERT_EQ(mine.Error(), "");
  ASSERT_EQ(mine.As<MailListList>().Views.size(), 1u);
  EXPECT_EQ(mine.As<MailListList>().Views[0].Address, "news@shop.test");
  EXPECT_EQ(n.Op({"maillist", "show", "staff@other.test"}, "user:bob").Error(), "no mailing list staff@other.test");
  EXPECT_EQ(n.Op({"maillist", "list"}).As<MailListList>().Views.size(), 2u);
  Ran filtered = n.Op({"maillist", "list", "--domain", "Other.TEST"});
  ASSERT_EQ(filtered.Error(), "");
  ASSERT_EQ(filtered.As<MailListList>().Views.size(), 1u);
  EXPECT_EQ(n.Op({"maillist", "list", "--account", "eve"}).As<MailListList>().Views[0].Address, "staff@other.test");

  // Removing keeps the directory and its members; a new list of the address
  // finds them again. Purging deletes the directory.
  testing::WriteFile(mlmmjSpool() + "/shop.test--news/subscribers.d/a", "ann@x.test\n");
  Ran rm = n.Op({"maillist", "remove", "news@shop.test"});
  ASSERT_EQ(rm.Error(), "");
  EXPECT_EQ(rm.As<MailListResult>().Text(),
            "news@shop.test: removed (the members and the archive are kept in " + mlmmjSpool() + "/shop.test--news)");
  EXPECT_EQ(n.Op({"maillist", "show", "news@shop.test"}).Code(), "not_found/address");
  Ran again = n.Op({"maillist", "add", "news@shop.test"});
  ASSERT_EQ(again.Error(), "");
  EXPECT_EQ(again.As<MailListView>().Members, 1);
  Ran purge = n.Op({"maillist", "remove", "news@shop.test", "--purge"});
  ASSERT_EQ(purge.Error(), "");
  EXPECT_EQ(purge.As<MailListResult>().Detail, "members, archive and queued posts deleted");
  EXPECT_FALSE(n.Has(mlmmjSpool() + "/shop.test--news"));
}

// Two reconciles in a row, an inactive list, and both tables as Postfix's
// postmap compiles and answers them.
TEST(MailingLists, TablesThroughPostmap) {
  if (!InBed()) return;
  ListNode n;
  opreg::Ctx ctx;
  // No lists: header-only tables, nothing under the spool.
  auto first = reconcileMailLists(ctx);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(*first);
  EXPECT_FALSE(n.Has(mlmmjSpool()));
  ASSERT_EQ(n.Op({"maillist", "add", "news@shop.test", "--moderators", "zed@shop.test,mia@shop.test"}).Error(), "");
  ASSERT_EQ(n.Op({"maillist", "add", "old@shop.test"}).Error(), "");
  std::string virt = paths::At("/etc/postfix/kelvra_mlmmj_virtual");
  std::string transport = paths::At("/etc/postfix/kelvra_mlmmj_transport");
  struct Query {
    std::string key, table, want;
  } queries[] = {
      {"news@shop.test", virt, "shop.test--news@localhost.mlmmj"},
      {"news+owner@shop.test", virt, "mia@shop.test, zed@shop.test"},
      {"shop.test--news@localhost.mlmmj", transport, "mlmmj:shop.test--news"},
      {"old@shop.test", virt, "shop.test--old@localhost.mlmmj"},
  };
  for (const Query& q : queries) {
    sys::Completed r = run({"postmap", "-q", q.key, "hash:" + q.table});
    EXPECT_FALSE(r.err) << q.key << ": " << r.errout;
    EXPECT_EQ(base::ascii::TrimSpace(r.out), q.want) << q.key;
  }
  // Unchanged: no change reported, no table rewritten.
  struct stat before {};
  ASSERT_EQ(::stat((virt + ".db").c_str(), &before), 0);
  auto again = reconcileMailLists(ctx);
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(*again);
  struct stat after {};
  ASSERT_EQ(::stat((virt + ".db").c_str(), &after), 0);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);
  // A hand-made noget goes; an inactive list leaves both tables and keeps
  // its control files.
  testing::WriteFile(mlmmjSpool() + "/shop.test--news/control/noget", "");
  n.Exec("UPDATE mailinglists SET active=0 WHERE address='old@shop.test';");
  auto third = reconcileMailLists(ctx);
  ASSERT_TRUE(third) << third.error().Message();
  EXPECT_TRUE(*third);
  EXPECT_FALSE(n.Has(mlmmjSpool() + "/shop.test--news/control/noget"));
  EXPECT_TRUE(run({"postmap", "-q", "old@shop.test", "hash:" + virt}).err) << "inactive lists are not published";
  EXPECT_TRUE(run({"postmap", "-q", "shop.test--old@localhost.mlmmj", "hash:" + transport}).err);
  EXPECT_EQ(n.Control("shop.test--old", "listaddress"), "old@shop.test\n");
  EXPECT_EQ(n.Op({"maillist", "show", "old@shop.test"}).As<MailListView>().State, "inactive (account suspended)");
}

// The list's directory is mlmmj's: a link it put at a control file or in
// place of one of the list's directories leaves root's files as they were,
// the link is named, and the other lists are reconciled all the same.
TEST(MailingLists, WhatMlmmjLinkedChangesNothingOfRoots) {
  if (!InBed()) return;
  ListNode n;
  opreg::Ctx ctx;
  std::vector<std::string> warned;
  ctx.Warn = [&](const std::string& w) { warned.push_back(w); };
  ASSERT_EQ(n.Op({"maillist", "add", "news@shop.test"}).Error(), "");
  ASSERT_EQ(n.Op({"maillist", "add", "old@shop.test"}).Error(), "");
  const std::string canary = paths::At("/root-canary"), news = mlmmjSpool() + "/shop.test--news";
  testing::WriteFile(canary + "/file", "root's\n");
  ASSERT_EQ(::chmod((canary + "/file").c_str(), 0600), 0);
  auto asMlmmj = [](const std::string& script) {
    return run({"setpriv", "--reuid=mlmmj", "--regid=mlmmj", "--clear-groups", "sh", "-ec", script});
  };
  auto canaryIs = [&] { return run({"sh", "-c", "stat -c '%U %a' " + canary + "/file; cat " + canary + "/file; ls " +
                                                    canary}).out; };
  const std::string untouched = "root 600\nroot's\nfile\n";

  ASSERT_FALSE(asMlmmj("cd " + news + "/control; rm listaddress owner; ln -s " + canary + "/file listaddress; ln -s " +
                       canary + "/file owner").err);
  auto fixed = reconcileMailLists(ctx);
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(canaryIs(), untouched);
  EXPECT_EQ(run({"stat", "-c", "%U %F", news + "/control/listaddress"}).out, "mlmmj regular file\n");
  EXPECT_EQ(n.Control("shop.test--news", "listaddress"), "news@shop.test\n");

  ASSERT_FALSE(asMlmmj("cd " + news + "; rm -rf bounce; ln -s " + canary + " bounce").err);
  testing::WriteFile(paths::At("/etc/postfix/kelvra_mlmmj_virtual"), "stale\n");
  auto passed = reconcileMailLists(ctx);
  ASSERT_TRUE(passed) << passed.error().Message();
  EXPECT_EQ(canaryIs(), untouched);
  EXPECT_EQ(warned, (std::vector<std::string>{"[kelvra] warning: mailing list news@shop.test: " + news +
                                              "/bounce: is a symbolic link; refusing to follow it"}));
  EXPECT_NE(testing::ReadFile(paths::At("/etc/postfix/kelvra_mlmmj_virtual")).find("old@shop.test"), std::string::npos)
      << "the tables are written all the same";
}

// Members through mlmmj-sub and mlmmj-unsub, as the operations run them
// (as root, on a directory owned by mlmmj), read back from mlmmj's files.
TEST(MailingLists, MembersThroughMlmmj) {
  if (!InBed()) return;
  ListNode n;
  ASSERT_EQ(n.Op({"maillist", "add", "news@shop.test"}).Error(), "");
  for (const char* who : {"Ann@X.test", "bob@x.test"}) {
    Ran sub = n.Op({"maillist", "subscribe", "news@shop.test", who});
    ASSERT_EQ(sub.Error(), "") << who;
  }
  Ran dig = n.Op({"maillist", "subscribe", "news@shop.test", "dora@x.test", "--digest"});
  ASSERT_EQ(dig.Error(), "");
  EXPECT_EQ(dig.As<MailListResult>().Text(), "news@shop.test: subscribed (dora@x.test)");
  EXPECT_EQ(dig.logs, (std::vector<std::string>{"dora@x.test subscribed to news@shop.test"}));
  Ran members = n.Op({"maillist", "members", "news@shop.test"});
  ASSERT_EQ(members.Error(), "");
  EXPECT_EQ(members.As<MailListMembers>().Text(), "ann@x.test\nbob@x.test\ndora@x.test (digest)");
  std::cout << "owners of what mlmmj-sub wrote: "
            << run({"sh", "-c", "stat -c '%n %U:%G %a' " + mlmmjSpool() + "/shop.test--news/subscribers.d/* " +
                                    mlmmjSpool() + "/shop.test--news/digesters.d/*"})
                   .out;
  EXPECT_EQ(n.Op({"maillist", "subscribe", "news@shop.test", "not an address"}).Error(),
            "invalid e-mail address \"not an address\" (expected user@domain)");
  // Unsubscribing a digest member goes through the second run.
  Ran unsub = n.Op({"maillist", "unsubscribe", "news@shop.test", "DORA@x.test"});
  ASSERT_EQ(unsub.Error(), "");
  EXPECT_EQ(unsub.As<MailListResult>().Text(), "news@shop.test: unsubscribed (dora@x.test)");
  EXPECT_TRUE(mlmmjMembers(mlmmjSpool() + "/shop.test--news", true).empty());
  ASSERT_EQ(n.Op({"maillist", "unsubscribe", "news@shop.test", "bob@x.test"}).Error(), "");
  EXPECT_EQ(mlmmjMembers(mlmmjSpool() + "/shop.test--news", false), (std::vector<std::string>{"ann@x.test"}));
  // The next reconcile hands everything back to mlmmj.
  opreg::Ctx ctx;
  ASSERT_TRUE(reconcileMailLists(ctx));
  EXPECT_EQ(run({"sh", "-c", "find " + mlmmjSpool() + "/shop.test--news ! -user mlmmj | wc -l"}).out, "0\n");

  // The limit: 4999 members and no digest member take one more; 4999 and
  // one digest member take none.
  std::string many;
  for (int i = 0; i < 4998; i++) many += "m" + std::to_string(i) + "@x.test\n";
  testing::WriteFile(mlmmjSpool() + "/shop.test--news/subscribers.d/bulk", many);
  ASSERT_EQ(mlmmjMembers(mlmmjSpool() + "/shop.test--news", false).size(), 4999u);
  ASSERT_EQ(n.Op({"maillist", "subscribe", "news@shop.test", "last@x.test"}).Error(), "");
  ASSERT_EQ(n.Op({"maillist", "unsubscribe", "news@shop.test", "last@x.test"}).Error(), "");
  testing::WriteFile(mlmmjSpool() + "/shop.test--news/digesters.d/d", "dig@x.test\n");
  Ran full = n.Op({"maillist", "subscribe", "news@shop.test", "more@x.test"});
  EXPECT_EQ(full.Code(), "limit_reached/member");
  EXPECT_EQ(full.Error(), "news@shop.test has reached the limit of 5000 members");
}

// A loopback SMTP server on 127.0.0.1:25 that takes every message.
class SMTPSink {
 public:
  SMTPSink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(25);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd_, 8) == 0;
    thread_ = std::thread([this] { Serve(); });
  }
  ~SMTPSink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::string received() {
    std::lock_guard<std::mutex> g(mu_);
    return got_;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      Talk(c);
      ::close(c);
    }
  }
  static void Say(int c, const std::string& s) { (void)!::write(c, s.data(), s.size()); }
  void Talk(int c) {
    Say(c, "220 sink ESMTP\r\n");
    std::string buf;
    bool data = false;
    char chunk[4096];
    for (int rounds = 0; rounds < 10000; rounds++) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return;
      ssize_t n = ::read(c, chunk, sizeof chunk);
      if (n <= 0) return;
      buf.append(chunk, n);
      while (true) {
        if (data) {
          size_t end = buf.find("\r\n.\r\n");
          if (end == std::string::npos) break;
          {
            std::lock_guard<std::mutex> g(mu_);
            got_ += buf.substr(0, end + 2);
          }
          buf.erase(0, end + 5);
          data = false;
          Say(c, "250 ok\r\n");
          continue;
        }
        size_t nl = buf.find("\r\n");
        if (nl == std::string::npos) break;
        std::string line = base::ascii::ToLower(buf.substr(0, nl));
        {
          std::lock_guard<std::mutex> g(mu_);
          got_ += buf.substr(0, nl) + "\n";
        }
        buf.erase(0, nl + 2);
        if (line.starts_with("data")) {
          data = true;
          Say(c, "354 go on\r\n");
        } else if (line.starts_with("quit")) {
          Say(c, "221 bye\r\n");
          return;
        } else if (line.starts_with("ehlo")) {
          Say(c, "250-sink\r\n250 8BITMIME\r\n");
        } else {
          Say(c, "250 ok\r\n");
        }
      }
    }
  }
  int fd_ = -1;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string got_;
};

// Held posts: listed from their header blocks, approved through the real
// mlmmj-send to a loopback SMTP sink (in this test's own network
// namespace), rejected by deleting the file.
TEST(MailingLists, ModerationThroughMlmmjSend) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  ListNode n;
  ASSERT_EQ(n.Op({"maillist", "add", "news@shop.test", "--policy", "moderated"}).Error(), "");
  ASSERT_EQ(n.Op({"maillist", "subscribe", "news@shop.test", "ann@x.test"}).Error(), "");
  std::string dir = mlmmjSpool() + "/shop.test--news";
  Ran empty = n.Op({"maillist", "moderation", "news@shop.test"});
  ASSERT_EQ(empty.Error(), "");
  EXPECT_EQ(empty.As<MailListModeration>().Text(), "no posts waiting for moderation");
  std::string post =
      "From: Someone <someone@outside.test>\r\nTo: news@shop.test\r\nSubject: Hello\r\n list\r\n"
      "Date: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <p1@outside.test>\r\n\r\nA post for the list.\r\n";
  testing::WriteFile(dir + "/moderation/1765792800-p1", post);
  testing::WriteFile(dir + "/moderation/1765792900-p2", post);
  ASSERT_TRUE(reconcileMailLists(opreg::Ctx{}));  // the files handed to mlmmj, as mlmmj would leave them
  Ran q = n.Op({"maillist", "moderation", "news@shop.test"});
  ASSERT_EQ(q.Error(), "");
  const auto& posts = q.As<MailListModeration>().Posts;
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].ID, "1765792800-p1");
  EXPECT_EQ(posts[0].From, "Someone <someone@outside.test>");
  EXPECT_EQ(posts[0].Subject, "Hello");
  EXPECT_EQ(posts[0].Date, "Tue, 15 Dec 2026 10:00:00 +0000");
  EXPECT_EQ(posts[0].Size, static_cast<int64_t>(post.size()));
  EXPECT_EQ(n.Op({"maillist", "show", "news@shop.test"}).As<MailListView>().Pending, 2);

  // These held files have CR LF lines, which mlmmj-send does not take as a
  // mail (it keeps bare line feeds): the send fails and the post stays. (With
  // no SMTP server it would not fail: mlmmj queues the post for a retry.)
  Ran failed = n.Op({"maillist", "approve", "news@shop.test", "1765792800-p1"});
  std::cout << "mlmmj-send on a file with CR LF lines: " << failed.Error() << "\n";
  EXPECT_TRUE(failed.Error().starts_with("mlmmj-send: ")) << failed.Error();
  EXPECT_TRUE(n.Has(dir + "/moderation/1765792800-p1"));
  Ran rej = n.Op({"maillist", "reject", "news@shop.test", "1765792900-p2"});
  ASSERT_EQ(rej.Error(), "");
  EXPECT_EQ(rej.As<MailListResult>().Text(), "news@shop.test: rejected (the sender is not notified)");
  EXPECT_FALSE(n.Has(dir + "/moderation/1765792900-p2"));
  EXPECT_EQ(n.Op({"maillist", "reject", "news@shop.test", "1765792900-p2"}).Code(), "not_found/id");
  EXPECT_EQ(n.Op({"maillist", "approve", "news@shop.test", "../control/owner"}).Code(), "invalid_parameter/id");
}

// The moderation directory is mlmmj's: a held post it made a link to a
// file of root's is refused by the approve and only the link goes with the
// reject, and a link in place of the directory is refused by both; the
// canary keeps its owner, mode and content.
TEST(MailingLists, ModerationFollowsNoLinkOfMlmmjs) {
  if (!InBed()) return;
  ListNode n;
  ASSERT_EQ(n.Op({"maillist", "add", "news@shop.test", "--policy", "moderated"}).Error(), "");
  const std::string canary = paths::At("/root-canary"), dir = mlmmjSpool() + "/shop.test--news";
  testing::WriteFile(canary + "/file", "root's\n");
  ASSERT_EQ(::chmod((canary + "/file").c_str(), 0600), 0);
  auto asMlmmj = [](const std::string& script) {
    return run({"setpriv", "--reuid=mlmmj", "--regid=mlmmj", "--clear-groups", "sh", "-ec", script});
  };
  auto canaryIs = [&] {
    return run({"sh", "-c", "stat -c '%U %a' " + canary + "/file; cat " + canary + "/file; ls " + canary}).out;
  };
  const std::string untouched = "root 600\nroot's\nfile\n";

  ASSERT_FALSE(asMlmmj("cd " + dir + "/moderation; ln -s " + canary + "/file 1765792800-p1").err);
  Ran approve = n.Op({"maillist", "approve", "news@shop.test", "1765792800-p1"});
  EXPECT_EQ(approve.Error(), dir + "/moderation/1765792800-p1: is a symbolic link; refusing to follow it");
  EXPECT_EQ(canaryIs(), untouched);
  ASSERT_EQ(n.Op({"maillist", "reject", "news@shop.test", "1765792800-p1"}).Error(), "");
  EXPECT_FALSE(n.Has(dir + "/moderation/1765792800-p1"));
  EXPECT_EQ(canaryIs(), untouched);

  ASSERT_FALSE(asMlmmj("cd " + dir + "; rmdir moderation; ln -s " + canary + " moderation").err);
  for (const char* verb : {"approve", "reject"}) {
    Ran r = n.Op({"maillist", verb, "news@shop.test", "file"});
    EXPECT_EQ(r.Error(), dir + "/moderation: is a symbolic link; refusing to follow it") << verb;
    EXPECT_EQ(canaryIs(), untouched) << verb;
  }
}

// An approved post delivered by mlmmj-send to the loopback sink; the failure
// path and rejection are tested above.
TEST(MailingLists, ApprovedPostReachesTheMembers) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  ListNode n;
  ASSERT_EQ(n.Op({"maillist", "add", "news@shop.test", "--policy", "moderated"}).Error(), "");
  ASSERT_EQ(n.Op({"maillist", "subscribe", "news@shop.test", "ann@x.test"}).Error(), "");
  std::string dir = mlmmjSpool() + "/shop.test--news";
  // mlmmj keeps the mails it queues with bare line feeds, as Postfix's pipe
  // hands them over; mlmmj-send finds the end of the header block by "\n\n"
  // and refuses a file with CR LF lines ("Could not prepare headers").
  testing::WriteFile(dir + "/moderation/1765792800-p1",
                     "From: someone@outside.test\nTo: news@shop.test\nSubject: Hello\n\nA post for the list.\n");
  ASSERT_TRUE(reconcileMailLists(opreg::Ctx{}));
  {
    SMTPSink sink;
    ASSERT_TRUE(sink.ok()) << "port 25 is taken in this namespace";
    Ran ok = n.Op({"maillist", "approve", "news@shop.test", "1765792800-p1"});
    ASSERT_EQ(ok.Error(), "");
    EXPECT_EQ(ok.As<MailListResult>().Text(), "news@shop.test: approved (1765792800-p1)");
    EXPECT_EQ(ok.logs, (std::vector<std::string>{
                           "post 1765792800-p1 approved and delivered to the members of news@shop.test"}));
    EXPECT_FALSE(n.Has(dir + "/moderation/1765792800-p1"));
    std::string got = sink.received();
    EXPECT_NE(got.find("<ann@x.test>"), std::string::npos) << got;
    EXPECT_NE(got.find("A post for the list."), std::string::npos) << got;
  }
}

// ---- the rule module and the rate-limit buckets in Rspamd -------------------------------
//
// Real Rspamd and Redis, started by this test in a mount namespace of its own
// (a copy of /etc/rspamd of its own holding the rendered files, a tmpfs over
// /etc/kelvra for the account map) and a network namespace of its own.

TEST(RuleModule, RealRspamd) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0);
  ASSERT_EQ(run({"mount", "--make-rprivate", "/"}).err, nullptr);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  testing::TempDir tmp;
  std::string t = tmp.path();
  ASSERT_TRUE(mountRspamdPlaces());

  // A small mailbox figure.
  state::NodeState node;
  node.Mail.Limits.Mailbox = 2;
  ASSERT_NO_FATAL_FAILURE(writeRuleModuleFiles(node));
  sys::Completed check = run({"rspamadm", "configtest"});
  ASSERT_FALSE(check.err) << check.out << check.errout;

  std::string pids = sh("mkdir -p /run/rspamd && chown _rspamd:_rspamd /run/rspamd; " +
                        storeRedisCommand(">" + t + "/redis.log 2>&1 & echo $!; ") +
                        "rspamd -f -u _rspamd -g _rspamd >" + t + "/rspamd.log 2>&1 & echo $!");
  std::string log;
  bool up = false;
  for (int i = 0; i < 300 && !up; i++) {  // at most 30 s
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    log = testing::ReadFile(t + "/rspamd.log");
    up = !run({"rspamc", "-h", "127.0.0.1:11334", "stat"}).err;
  }
  ASSERT_TRUE(up) << log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  log = testing::ReadFile(t + "/rspamd.log");
  EXPECT_NE(log.find("kelvra mail rules loaded"), std::string::npos) << sh("grep -iE 'kelvra|ratelimit|selector|lua' " + t + "/rspamd.log | head -40");

  // GTUBE scored at the start of the body, not after byte 8192. The pattern
  // is put together here too, so no source file carries it. Rspamd 3.4 has
  // no switch for its own check, which decides text parts of at most 8 KiB:
  // both messages are longer.
  std::string gtube = std::string("XJS*C4JDBQADN1.NSBN3*2IDNEN*") + "GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
  std::string head = "From: x@outside.test\r\nTo: ann@shop.test\r\nSubject: test\r\n\r\n";
  std::vector<std::string> outside = {"--ip", "203.0.113.5", "--from", "x@outside.test", "--rcpt", "ann@shop.test"};
  std::string filler;
  while (filler.size() < 8300) filler += std::string(70, 'a') + "\r\n";
  Scan early = scan(outside, head + gtube + "\r\n" + filler);
  EXPECT_TRUE(early.has("KELVRA_GTUBE (15.00)")) << early.out;
  Scan late = scan(outside, head + filler + gtube + "\r\n");
  EXPECT_FALSE(late.has("KELVRA_GTUBE")) << late.out;

  // Sender lists: a block, then an allow of the domain winning over it.
  std::string plain = head + "hello\r\n";
  std::vector<std::string> spam = {"--ip", "203.0.113.5", "--from", "spam@evil.test", "--rcpt", "ann@shop.test"};
  ASSERT_EQ(run({"redis-cli", "HSET", "kelvra:senders:ann@shop.test", "spam@evil.test", "block"}).err, nullptr);
  Scan blocked = scan(spam, plain);
  EXPECT_TRUE(blocked.has("KELVRA_SENDER_BLOCKED")) << blocked.out;
  EXPECT_TRUE(blocked.has("Action: reject")) << blocked.out;
  sys::Completed json = run({"rspamc", "-h", "/run/kelvra-rspamd/scan.sock", "-j", "--ip", "203.0.113.5", "--from", "spam@evil.test",
                             "--rcpt", "ann@shop.test"},
                            plain);
  EXPECT_NE(json.out.find("Sender is on the block list of the recipient"), std::string::npos) << json.out;
  ASSERT_EQ(run({"redis-cli", "HSET", "kelvra:senders:ann@shop.test", "evil.test", "allow"}).err, nullptr);
  Scan allowed = scan(spam, plain);
  EXPECT_TRUE(allowed.has("KELVRA_SENDER_ALLOWED (-100.00)")) << allowed.out;
  EXPECT_FALSE(allowed.has("Action: reject")) << allowed.out;

  // Authenticated sends beyond the mailbox figure are deferred; a message
  // from outside claiming the same address is counted by no bucket.
  std::string sent = "From: ann@shop.test\r\nTo: z@other.test\r\nSubject: hi\r\n\r\nhi\r\n";
  std::string lastOut;
  bool deferred = false;
  for (int i = 0; i < 4 && !deferred; i++) {
    // As the milter asks; Rspamd's rate limiter passes over rspamc's own scans.
    sys::Completed r = run({"curl", "-sS", "--max-time", "10", "--unix-socket", "/run/kelvra-rspamd/scan.sock", "http://localhost/checkv2", "-H", "User: ann@shop.test",
                            "-H", "From: ann@shop.test", "-H", "Rcpt: z@other.test", "-H", "IP: 198.51.100.7",
                            "--data-binary", "@-"},
                           sent);
    lastOut = r.out;
    deferred = r.out.find("soft reject") != std::string::npos;
  }
  EXPECT_TRUE(deferred) << lastOut.substr(0, 300) << sh("grep -iE 'kelvra|ratelimit|selector' " + t + "/rspamd.log | tail -40");
  EXPECT_NE(lastOut.find("Kelvra: hourly sending limit reached, please try again later"), std::string::npos) << lastOut;
  sys::Completed fromOutside = run({"curl", "-sS", "--max-time", "10", "--unix-socket", "/run/kelvra-rspamd/scan.sock", "http://localhost/checkv2", "-H",
                                    "From: ann@shop.test", "-H", "Rcpt: z@other.test", "-H", "IP: 203.0.113.9",
                                    "--data-binary", "@-"},
                                   sent);
  EXPECT_FALSE(fromOutside.err) << fromOutside.errout;
  // Greylisting may defer it; no limit does.
  EXPECT_EQ(fromOutside.out.find("sending limit"), std::string::npos) << fromOutside.out.substr(0, 300);

  std::cout << "rspamd: " << run({"rspamd", "--version"}).out;
  for (const std::string& pid : {pids.substr(0, pids.find('\n')), pids.substr(pids.find('\n') + 1)})
    run({"kill", std::string(base::ascii::TrimSpace(pid))});
}

// ---- the spam filter's per-mailbox files -------------------------------------------
//
// The mail database in the bed's real MariaDB, Redis started by the test in
// a network namespace of its own and reached through a test-only valkey-cli
// on PATH that runs redis-cli (Debian 12 has no Valkey; same protocol and
// flags), Pigeonhole's sievec and sieve-test, and real Rspamd 3.4.

TEST(SpamFilter, SenderRulesInRedis) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  FilterNode n;
  // The store is not running: the run fails and says where. (A store a case
  // before left answers on its socket whatever the network namespace.)
  ::unlink(resp::kStoreSocket);
  base::Error down = publishSenderRules();
  EXPECT_TRUE(down.Message().starts_with("reading the sender-rule generation from the cache: ")) << down.Message();

  n.StartRedis();
  n.Mailbox("ann", true);
  n.Mailbox("bea", true);
  n.Mailbox("cy", false);
  n.Rule("ann", "spam.test", "block");
  n.Rule("ann", "friend@ok.test", "allow");
  n.Rule("bea", "evil.test", "block");
  n.Rule("cy", "x.test", "block");
  ASSERT_EQ(publishSenderRules(), nullptr);
  std::string script = testing::ReadFile(senderScriptPath());
  EXPECT_EQ(script,
            "# Kelvra \xE2\x80\x94 generated by kelvctl; applied with valkey-cli.\n"
            "DEL kelvra:senders:ann@shop.test\n"
            "HSET kelvra:senders:ann@shop.test friend@ok.test allow spam.test block\n"
            "DEL kelvra:senders:bea@shop.test\n"
            "HSET kelvra:senders:bea@shop.test evil.test block\n");
  EXPECT_EQ(n.Redis({"HGET", "kelvra:senders:ann@shop.test", "spam.test"}), "block");
  EXPECT_EQ(n.Redis({"HGET", "kelvra:senders:ann@shop.test", "friend@ok.test"}), "allow");
  EXPECT_EQ(n.Redis({"EXISTS", "kelvra:senders:cy@shop.test"}), "0") << "an inactive mailbox's rules are not published";
  EXPECT_EQ(n.Redis({"GET", "kelvra:senders:generation"}), account::hexLower(account::sha256(script)));

  // Unchanged: nothing is written (a field put in by hand stays).
  ASSERT_EQ(n.Redis({"HSET", "kelvra:senders:ann@shop.test", "marker.test", "allow"}), "1");
  ASSERT_EQ(publishSenderRules(), nullptr);
  EXPECT_EQ(n.Redis({"HGET", "kelvra:senders:ann@shop.test", "marker.test"}), "allow");

  // bea loses her last rule, ann is deactivated: both hashes go.
  n.Exec("DELETE FROM sender_rules WHERE email='bea@shop.test';");
  n.Exec("UPDATE mailboxes SET active=0 WHERE email='ann@shop.test';");
  ASSERT_EQ(publishSenderRules(), nullptr);
  EXPECT_EQ(n.Redis({"EXISTS", "kelvra:senders:bea@shop.test"}), "0");
  EXPECT_EQ(n.Redis({"EXISTS", "kelvra:senders:ann@shop.test"}), "0");
  EXPECT_EQ(testing::ReadFile(senderScriptPath()),
            "# Kelvra \xE2\x80\x94 generated by kelvctl; applied with valkey-cli.\n");

  // A flushed store is refilled though nothing changed.
  n.Exec("UPDATE mailboxes SET active=1 WHERE email='ann@shop.test';");
  ASSERT_EQ(publishSenderRules(), nullptr);
  ASSERT_EQ(n.Redis({"FLUSHALL"}), "OK");
  ASSERT_EQ(publishSenderRules(), nullptr);
  EXPECT_EQ(n.Redis({"HGET", "kelvra:senders:ann@shop.test", "spam.test"}), "block");
  EXPECT_EQ(n.Redis({"GET", "kelvra:senders:generation"}).size(), 64u);
}

TEST(SpamFilter, SieveScriptsBeneathTheHome) {
  if (!InBed()) return;
  FilterNode n;
  std::vector<mailboxFilter> filters = {
      {"ann@shop.test", "bob", "shop.test", "/home/bob/imap/shop.test/ann", true, 6, "junk"},
      {"bea@shop.test", "bob", "shop.test", "/home/bob/imap/shop.test/bea", true, 6, "delete"},
      {"cy@shop.test", "bob", "shop.test", "/home/bob/imap/shop.test/cy", true, 6, "reject"},
      {"dee@shop.test", "bob", "shop.test", "/home/bob/imap/shop.test/dee", false, 6, "junk"},
  };
  for (const auto& f : filters) n.Mailbox(f.Email.substr(0, f.Email.find('@')), true);
  // A stale script of cy's, and its compiled form.
  testing::WriteFile(n.Home("cy") + "/sieve-before/kelvra-spam.sieve", "old");
  testing::WriteFile(n.Home("cy") + "/sieve-before/kelvra-spam.sievec", "old");
  ASSERT_EQ(reconcileSpamSieve(opreg::Ctx{}, filters), nullptr);
  for (const char* who : {"ann", "bea"}) {
    std::string dir = n.Home(who) + "/sieve-before", script = dir + "/kelvra-spam.sieve";
    Stat d = lstatOf(dir), f = lstatOf(script);
    EXPECT_TRUE(d.ok && d.uid == uid_t(n.bob.uid) && (d.mode & 0777) == 0700) << who;
    EXPECT_TRUE(f.ok && f.uid == uid_t(n.bob.uid) && (f.mode & 0777) == 0600) << who;
    sys::Completed c = run({"sievec", script, dir + "/kelvra-spam.svbin"});
    EXPECT_FALSE(c.err) << who << ": " << c.out << c.errout;
  }
  EXPECT_FALSE(lstatOf(n.Home("cy") + "/sieve-before/kelvra-spam.sieve").ok);
  EXPECT_FALSE(lstatOf(n.Home("cy") + "/sieve-before/kelvra-spam.sievec").ok);
  EXPECT_FALSE(lstatOf(n.Home("dee") + "/sieve-before/kelvra-spam.sieve").ok);

  // Marked mail: filed in Junk, or discarded.
  std::string msg = n.root.path() + "/spam.eml";
  testing::WriteFile(msg, "From: x@outside.test\nTo: ann@shop.test\nX-Spam: Yes\nSubject: buy\n\nbuy now\n");
  // sieve-test as the mailbox's user, as Dovecot runs the scripts.
  auto sieveTest = [&](const std::string& script, const std::string& message) {
    return run({"setpriv", "--reuid=" + std::to_string(n.bob.uid), "--regid=" + std::to_string(n.bob.gid),
                "--clear-groups", "env", "HOME=" + n.Home("ann"), "USER=bob", "sieve-test", script, message});
  };
  sys::Completed junk = sieveTest(n.Home("ann") + "/sieve-before/kelvra-spam.sieve", msg);
  EXPECT_NE(junk.out.find("store message in folder: Junk"), std::string::npos) << junk.out << junk.errout;
  sys::Completed gone = sieveTest(n.Home("bea") + "/sieve-before/kelvra-spam.sieve", msg);
  EXPECT_NE(gone.out.find("discard"), std::string::npos) << gone.out << gone.errout;
  std::string ham = n.root.path() + "/ham.eml";
  testing::WriteFile(ham, "From: x@outside.test\nTo: ann@shop.test\nSubject: hi\n\nhello\n");
  sys::Completed kept = sieveTest(n.Home("ann") + "/sieve-before/kelvra-spam.sieve", ham);
  EXPECT_NE(kept.out.find("store message in folder: INBOX"), std::string::npos) << kept.out << kept.errout;

  // A tenant's link: sieve-before pointing out of the home is refused with a
  // warning and its target untouched, and the pass goes on with the other
  // mailboxes; a link at the script's name is replaced.
  std::string outside = n.root.path() + "/outside";
  testing::WriteFile(outside + "/kelvra-spam.sieve", "root's\n");
  ASSERT_EQ(run({"rm", "-rf", n.Home("bea") + "/sieve-before"}).err, nullptr);
  ASSERT_EQ(::symlink(outside.c_str(), (n.Home("bea") + "/sieve-before").c_str()), 0);
  ASSERT_EQ(::unlink((n.Home("ann") + "/sieve-before/kelvra-spam.sieve").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/kelvra-spam.sieve").c_str(), (n.Home("ann") + "/sieve-before/kelvra-spam.sieve").c_str()), 0);
  std::vector<std::string> warned;
  opreg::Ctx ctx;
  ctx.Warn = [&warned](const std::string& line) { warned.push_back(line); };
  ASSERT_EQ(reconcileSpamSieve(ctx, filters), nullptr);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("kelvra-spam.sieve of bea@shop.test (account bob) was not written"), std::string::npos)
      << warned[0];
  EXPECT_NE(warned[0].find("is a symbolic link; refusing to follow it out of the home directory"), std::string::npos)
      << warned[0];
  EXPECT_EQ(testing::ReadFile(outside + "/kelvra-spam.sieve"), "root's\n");
  Stat o = lstatOf(outside), of = lstatOf(outside + "/kelvra-spam.sieve");
  EXPECT_EQ(o.uid, 0u);
  EXPECT_EQ(of.uid, 0u);
  Stat ann = lstatOf(n.Home("ann") + "/sieve-before/kelvra-spam.sieve");
  EXPECT_TRUE(S_ISREG(ann.mode)) << "ann's link replaced by her script";
}

TEST(SpamFilter, LearningScriptsCompile) {
  if (!InBed()) return;
  FilterNode n;
  auto changed = reconcileSpamLearning(opreg::Ctx{});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  for (const char* s : {"report-spam", "report-ham"}) {
    std::string script = paths::At(std::string("/etc/dovecot/sieve/") + s + ".sieve");
    EXPECT_TRUE(lstatOf(paths::At(std::string("/etc/dovecot/sieve/") + s + ".svbin")).ok) << s;
    // Compiles with the options Dovecot's IMAPSieve runs it with.
    sys::Completed c = run({"sievec", "-P", "sieve_imapsieve", "-P", "sieve_extprograms", "-x", "+vnd.dovecot.pipe",
                            script, n.root.path() + "/check.svbin"});
    EXPECT_FALSE(c.err) << c.out << c.errout;
  }
  for (const char* p : {"kelvra-learn-spam", "kelvra-learn-ham"}) {
    Stat st = lstatOf(paths::At(std::string("/usr/lib/dovecot/sieve-pipe/") + p));
    EXPECT_TRUE(st.ok && (st.mode & 0777) == 0755) << p;
  }
  Stat spool = lstatOf(learnSpoolDir());
  EXPECT_TRUE(spool.ok && spool.uid == 0 && (spool.mode & 07777) == 01733);
  EXPECT_EQ(testing::ReadFile(n.root.path() + "/systemctl.log"),
            "systemctl daemon-reload\nsystemctl enable --now kelvra-spam-learn.path\n");

  // The tenant's side: the program, run as the mailbox's user, spools the
  // message and can read nothing back.
  std::string program = paths::At("/usr/lib/dovecot/sieve-pipe/kelvra-learn-spam");
  std::string text = testing::ReadFile(program);
  text = replaceAll(text, "/var/spool/kelvra/learn", learnSpoolDir());
  testing::WriteFile(n.root.path() + "/learn-spam", text);
  ::chmod((n.root.path() + "/learn-spam").c_str(), 0755);
  // The mailbox comes as the argument; one that is no plain address spools
  // nothing.
  for (const char* odd : {"", "ann@shop.test\nX-Other: 1", "a b@shop.test"}) {
    sys::Completed r = run({"setpriv", "--reuid=" + std::to_string(n.bob.uid), "--regid=" + std::to_string(n.bob.gid),
                            "--clear-groups", n.root.path() + "/learn-spam", odd},
                           "Subject: x\n\nspam\n");
    EXPECT_FALSE(r.err) << r.errout;
  }
  sys::Completed piped = run({"setpriv", "--reuid=" + std::to_string(n.bob.uid), "--regid=" + std::to_string(n.bob.gid),
                              "--clear-groups", n.root.path() + "/learn-spam", "ann@shop.test"},
                             "Subject: x\n\nspam\n");
  EXPECT_FALSE(piped.err) << piped.errout;
  sys::Completed listed = run({"setpriv", "--reuid=" + std::to_string(n.bob.uid), "--regid=" + std::to_string(n.bob.gid),
                               "--clear-groups", "ls", learnSpoolDir()});
  EXPECT_TRUE(listed.err) << "the spool is not listable by a tenant: " << listed.out;
  auto entries = base::ReadDir(learnSpoolDir());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE((*entries)[0].name.starts_with("spam.")) << (*entries)[0].name;
  EXPECT_EQ(testing::ReadFile(learnSpoolDir() + "/" + (*entries)[0].name),
            "X-Kelvra-Learn-For: ann@shop.test\nSubject: x\n\nspam\n");

  // Unchanged: nothing compiled or written; a hand edit is put right.
  auto again = reconcileSpamLearning(opreg::Ctx{});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(*again);
  EXPECT_TRUE(testing::ReadFile(n.root.path() + "/systemctl.log")
                  .ends_with("path\nsystemctl is-active --quiet kelvra-spam-learn.path\n"))
      << "the watch running: nothing else";
  std::string spam = paths::At("/etc/dovecot/sieve/report-spam.sieve");
  testing::WriteFile(spam, "# edited\r\n");
  auto mended = reconcileSpamLearning(opreg::Ctx{});
  ASSERT_TRUE(mended);
  EXPECT_TRUE(*mended);
  EXPECT_EQ(testing::ReadFile(spam), learnSieveScript("kelvra-learn-spam"));
}

TEST(SpamFilter, LearnUnitsPassSystemdAnalyzeVerify) {
  // On the host, against the bed's image. The image has no kelvctl in
  // /usr/bin, so the service's copy names a program the image has.
  testing::TempDir dir;
  std::string service = learnServiceUnit();
  service = replaceAll(service, "/usr/bin/kelvctl ", "/usr/bin/true ");
  testing::WriteFile(dir.path() + "/kelvra-spam-learn.path", learnPathUnit());
  testing::WriteFile(dir.path() + "/kelvra-spam-learn.service", service);
  EXPECT_EQ(testing::Bed::Shared().VerifyUnits({dir.path() + "/kelvra-spam-learn.path",
                                                dir.path() + "/kelvra-spam-learn.service"}),
            "");
}

TEST(SpamFilter, RspamdFollowsTheRenderedFiles) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0);
  ASSERT_EQ(run({"mount", "--make-rprivate", "/"}).err, nullptr);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  FilterNode n;
  n.StartRedis();
  n.Mailbox("ann", true);
  n.Mailbox("bea", true, "1, 8, 'reject'");
  n.Mailbox("cy", true, "0, 6, 'junk'");
  n.Rule("ann", "evil.test", "block");
  state::NodeState node;
  node.Hostname = "mail.example.test";
  node.Roles = {"mail", "db"};
  node.Mail.RelayClients = {state::MailRelayClient{.Host = "web1.example.test", .IPs = {"198.51.100.7", "2001:db8::7"}}};

  auto changed = reconcileMailFilter(opreg::Ctx{}, node, {"bob"});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  auto again = reconcileMailFilter(opreg::Ctx{}, node, {"bob"});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(*again) << "a second run changes nothing";
  std::string controller = paths::At("/etc/rspamd/override.d/worker-controller.inc");
  Stat ctl = lstatOf(controller);
  EXPECT_EQ(ctl.mode & 0777, 0640u);
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/rendered/mail/accounts.map")),
            "# Kelvra \xE2\x80\x94 generated by kelvctl.\n@shop.test bob\nann@shop.test bob\nbea@shop.test bob\n"
            "bob@mail.example.test bob\ncy@shop.test bob\nuid:" + std::to_string(n.bob.uid) + " bob\n");
  EXPECT_TRUE(lstatOf(n.Home("ann") + "/sieve-before/kelvra-spam.sieve").ok);
  EXPECT_FALSE(lstatOf(n.Home("bea") + "/sieve-before/kelvra-spam.sieve").ok);
  auto password = rspamdPassword();
  ASSERT_TRUE(password);

  // The rendered files in Rspamd's own places (a copy of /etc/rspamd,
  // a tmpfs over /etc/kelvra for the account map).
  testing::TempDir tmp;
  std::string t = tmp.path();
  ASSERT_TRUE(mountRspamdPlaces());
  ASSERT_EQ(run({"cp", "-a", paths::At("/etc/kelvra/rendered"), "/etc/kelvra/"}).err, nullptr);
  ASSERT_EQ(run({"cp", "-a", paths::At("/etc/rspamd") + "/.", "/etc/rspamd/"}).err, nullptr);
  testing::WriteFile("/etc/rspamd/local.d/redis.conf", "servers = \"127.0.0.1:6379\";\n");
  testing::WriteFile("/etc/rspamd/local.d/logging.inc", "type = \"console\";\nlevel = \"info\";\n");
  sys::Completed check = run({"rspamadm", "configtest"});
  ASSERT_FALSE(check.err) << check.out << check.errout;
  sys::Completed dump = run({"rspamadm", "configdump", "settings"});
  EXPECT_NE(dump.out.find("kelvra_spam_reject_8"), std::string::npos) << dump.out.substr(0, 2000);

  sh("mkdir -p /run/rspamd && chown _rspamd:_rspamd /run/rspamd; install -d -m 0750 -o _rspamd -g postfix "
     "/run/kelvra-rspamd; rspamd -f -u _rspamd -g _rspamd >" + t + "/rspamd.log 2>&1 &");
  // The controller answers on its socket only.
  // The controller answers on its socket only, which root alone opens
  // (Rspamd trusts a client of its unix socket without the password).
  auto stat = [&](const std::vector<std::string>& as) {
    std::vector<std::string> argv = as;
    argv.insert(argv.end(), {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5",
                             "--unix-socket", std::string(sys::kRspamdController), "-H", "Password: " + *password,
                             "http://localhost/stat"});
    return run(argv).out;
  };
  std::string answer;
  for (int i = 0; i < 300 && answer != "200"; i++) {  // at most 30 s
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = stat({});
  }
  ASSERT_EQ(answer, "200") << testing::ReadFile(t + "/rspamd.log");
  EXPECT_EQ(run({"stat", "-c", "%a", std::string(sys::kRspamdController)}).out, "600\n");
  EXPECT_EQ(stat({"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}), "000")
      << "another user does not reach the controller";
  EXPECT_EQ(stat({"setpriv", "--reuid=nobody", "--regid=postfix", "--clear-groups"}), "000")
      << "nor does Postfix's group, which enters the directory";

  // A message spooled by a learning program reaches the classifier: the
  // server's count of learned messages (since it started, so earlier tests in
  // this bed count too) rises by one.
  auto learnedCount = [&] {
    std::string out = run({"curl", "-s", "--unix-socket", std::string(sys::kRspamdController), "-H",
                           "Password: " + *password, "http://localhost/stat"}).out;
    size_t at = out.find("\"learned\":");
    return at == std::string::npos ? -1L : std::strtol(out.c_str() + at + 10, nullptr, 10);
  };
  const long learnedBefore = learnedCount();
  ASSERT_GE(learnedBefore, 0);
  std::string words;
  for (int i = 0; i < 60; i++) words += "cheap" + std::to_string(i) + " pills offer" + std::to_string(i * 7) + " ";
  ASSERT_EQ(base::MkdirAll(learnSpoolDir(), 0755), nullptr);
  testing::WriteFile(learnSpoolDir() + "/spam.a1b2c3",
                     "X-Kelvra-Learn-For: ann@shop.test\nFrom: x@evil.test\r\nTo: ann@shop.test\r\n"
                     "Subject: cheap pills\r\nMessage-ID: <learn1@evil.test>\r\n\r\n" + words + "\r\n");
  testing::WriteFile(learnSpoolDir() + "/stray", "not a spooled message");
  // The controller holds no TCP port: another user's listener on its old
  // one is handed nothing by the drain, the password least of all.
  testing::ForeignListener hers(65534, 11334);
  ASSERT_EQ(hers.port(), 11334) << "Rspamd's controller still holds its TCP port";
  // The file is root's here, and so is the mailbox for this drain.
  auto savedOwners = learnMailboxOwners();
  learnMailboxOwners() = []() -> base::Result<MailboxOwners> { return MailboxOwners{{"ann@shop.test", 0}}; };
  auto drained = drainSpamLearning(opreg::Ctx{});
  learnMailboxOwners() = savedOwners;
  EXPECT_EQ(hers.received(), "");
  ASSERT_TRUE(drained) << drained.error().Message();
  EXPECT_EQ(drained->learned, 1) << testing::ReadFile(t + "/rspamd.log").substr(0, 4000);
  EXPECT_FALSE(lstatOf(learnSpoolDir() + "/spam.a1b2c3").ok);
  EXPECT_TRUE(lstatOf(learnSpoolDir() + "/stray").ok) << "only spam.* and ham.* are taken";
  EXPECT_EQ(learnedCount(), learnedBefore + 1);

  // applyMailFilter: unchanged, Rspamd is left alone; a changed setting
  // reloads it.
  std::vector<std::string> calls;
  sys::RspamdHooks saved = sys::rspamdHooks();
  sys::rspamdHooks().systemctl = [&](const sys::Args& a) {
    calls.push_back(a[0]);
    return base::Error{};
  };
  sys::rspamdHooks().probe = [] { return base::Error{}; };
  // The reload is a stand-in: no workers of its turn over.
  sys::rspamdHooks().workers = [] { return std::vector<std::string>{}; };
  state::Account bobAccount;
  bobAccount.Username = "bob";
  bobAccount.Type = "user";
  bobAccount.State = "active";
  ASSERT_TRUE(bobAccount.Save());
  EXPECT_EQ(applyMailFilter(opreg::Ctx{}, node), nullptr);
  EXPECT_TRUE(calls.empty()) << calls[0];
  n.Exec("UPDATE mailboxes SET spam_threshold=9 WHERE email='ann@shop.test';");
  EXPECT_EQ(applyMailFilter(opreg::Ctx{}, node), nullptr);
  EXPECT_EQ(calls, (std::vector<std::string>{"reload-or-restart"}));
  sys::rspamdHooks() = saved;
}

}  // namespace
}  // namespace kelvra::mail
