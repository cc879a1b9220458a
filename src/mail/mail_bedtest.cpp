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
#include "mail/mail_conf.hpp"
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
#include "sys/dovecot.hpp"
#include "sys/rspamd.hpp"
#include "sys/systemd.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/inbed_testing.hpp"
#include "textfmt/text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

using testing::InBed;

sys::Completed run(const std::vector<std::string>& argv, const std::string& input = "") {
  sys::Command c{.program = argv[0], .args = {argv.begin() + 1, argv.end()}};
  if (!input.empty()) c.input = input;
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  return sys::Execute(c);
}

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
  for (const char* unit : {"redis-server", "rspamd"}) {
    sys::Completed up = run({"systemctl", "start", unit});
    ASSERT_FALSE(up.err) << unit << ": " << up.errout;
  }
  base::Error err = sys::EnsureRspamdFilters();
  EXPECT_FALSE(err) << err.Message();
  err = sys::settle(true);
  EXPECT_FALSE(err) << err.Message();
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
  EXPECT_NE(conf.out.find("mynetworks = 127.0.0.0/8 [::1]/128 192.0.2.10/32 [2001:db8::10]/128"), std::string::npos)
      << conf.out;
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
// runs with only its mail step filled, by a recorder that renders the lists.


int g_reconciles = 0;

base::Error recordingMailStep(lifecycle::ReconcileInput& in) {
  g_reconciles++;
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
    g_reconciles = 0;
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
  EXPECT_EQ(g_reconciles, 0);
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
  EXPECT_EQ(g_reconciles, 1);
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
// (an overlay over /etc/rspamd holding the rendered files, a tmpfs over
// /etc/kelvra for the account map) and a network namespace of its own.

std::string sh(const std::string& script) { return run({"sh", "-c", script}).out; }

struct Scan {
  std::string out;
  bool has(const std::string& s) const { return out.find(s) != std::string::npos; }
};

Scan scan(const std::vector<std::string>& flags, const std::string& message) {
  std::vector<std::string> argv = {"rspamc", "-h", "127.0.0.1:11333"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back("symbols");
  sys::Completed r = run(argv, message);
  return Scan{r.out + r.errout};
}

// In this test's own mount namespace: an overlay over /etc/rspamd (its
// upper layer in t) and a tmpfs over /etc/kelvra.
bool mountRspamdPlaces(const std::string& t) {
  sys::Completed dirs = run({"mkdir", "-p", t + "/upper", t + "/work", "/etc/kelvra"});
  sys::Completed ov = run({"mount", "-t", "overlay", "overlay", "-o",
                           "lowerdir=/etc/rspamd,upperdir=" + t + "/upper,workdir=" + t + "/work", "/etc/rspamd"});
  EXPECT_FALSE(ov.err) << ov.errout;
  sys::Completed tmpfs = run({"mount", "-t", "tmpfs", "tmpfs", "/etc/kelvra"});
  return !dirs.err && !ov.err && !tmpfs.err;
}

TEST(RuleModule, RealRspamd) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0);
  ASSERT_EQ(run({"mount", "--make-rprivate", "/"}).err, nullptr);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  testing::TempDir tmp;
  std::string t = tmp.path();
  ASSERT_TRUE(mountRspamdPlaces(t));

  // A small mailbox figure; bob's mailboxes are on shop.test.
  state::NodeState node;
  node.Mail.Limits.Mailbox = 2;
  MailLimitOverrides none;
  auto lua = sys::RenderTemplate("rspamd/kelvra_mail.lua.tmpl", kelvraMailLuaData(none));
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
  };
  for (const File& f : files) testing::WriteFile(f.path, f.text);
  sys::Completed check = run({"rspamadm", "configtest"});
  ASSERT_FALSE(check.err) << check.out << check.errout;

  std::string pids = sh("mkdir -p /run/rspamd && chown _rspamd:_rspamd /run/rspamd; "
                        "redis-server --port 6379 --bind 127.0.0.1 --save '' --appendonly no >" + t +
                        "/redis.log 2>&1 & echo $!; rspamd -f -u _rspamd -g _rspamd >" + t + "/rspamd.log 2>&1 & echo $!");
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
  sys::Completed json = run({"rspamc", "-h", "127.0.0.1:11333", "-j", "--ip", "203.0.113.5", "--from", "spam@evil.test",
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
    sys::Completed r = run({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:11333/checkv2", "-H", "User: ann@shop.test",
                            "-H", "From: ann@shop.test", "-H", "Rcpt: z@other.test", "-H", "IP: 198.51.100.7",
                            "--data-binary", "@-"},
                           sent);
    lastOut = r.out;
    deferred = r.out.find("soft reject") != std::string::npos;
  }
  EXPECT_TRUE(deferred) << lastOut.substr(0, 300) << sh("grep -iE 'kelvra|ratelimit|selector' " + t + "/rspamd.log | tail -40");
  EXPECT_NE(lastOut.find("Kelvra: hourly sending limit reached, please try again later"), std::string::npos) << lastOut;
  sys::Completed fromOutside = run({"curl", "-sS", "--max-time", "10", "http://127.0.0.1:11333/checkv2", "-H",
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

class FilterNode {
 public:
  FilterNode() {
    ::chmod(root.path().c_str(), 0755);
    freshMariaDBMail();
    Exec("INSERT INTO domains (domain, account) VALUES ('shop.test','bob');");
    // A unix user for the mailboxes' owner, its home below this test's root.
    run({"useradd", "-M", "-d", paths::At("/home/bob"), "-s", "/usr/sbin/nologin", "bob"});
    auto ids = sys::userIDs("bob");
    EXPECT_TRUE(ids) << ids.error().Message();
    if (ids) bob = *ids;
    EXPECT_FALSE(base::MkdirAll(paths::At("/home/bob"), 0711));
    EXPECT_EQ(::chown(paths::At("/home/bob").c_str(), bob.uid, bob.gid), 0);
    // The test-only valkey-cli.
    bin = root.path() + "/test-bin";
    testing::WriteFile(bin + "/valkey-cli", "#!/bin/sh\nexec redis-cli \"$@\"\n");
    ::chmod((bin + "/valkey-cli").c_str(), 0755);
    testing::WriteFile(bin + "/systemctl", "#!/bin/sh\necho \"systemctl $*\" >> " + root.path() + "/systemctl.log\n");
    ::chmod((bin + "/systemctl").c_str(), 0755);
    oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/sbin:/usr/bin:/sbin:/bin";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  }
  ~FilterNode() { ::setenv("PATH", oldPath.c_str(), 1); }
  void Mailbox(const std::string& local, bool active, const std::string& spam = "1, 6, 'junk'") {
    Exec(base::Sprintf("INSERT INTO mailboxes (email, local_part, domain, account, password, home, uid, gid, active, "
                       "spam_enabled, spam_threshold, spam_action) VALUES ('%s@shop.test','%s','shop.test','bob','x',"
                       "'/home/bob/imap/shop.test/%s',%d,%d,%d,%s);",
                       local, local, local, bob.uid, bob.gid, active ? 1 : 0, spam));
  }
  void Rule(const std::string& local, const std::string& pattern, const std::string& kind) {
    Exec(base::Sprintf("INSERT INTO sender_rules (email, domain, account, kind, pattern) VALUES "
                       "('%s@shop.test','shop.test','bob','%s','%s');",
                       local, kind, pattern));
  }
  void Exec(const std::string& sql) { sqlExec(sql); }
  // Redis on 127.0.0.1:6379 of the test's network namespace, without persistence.
  void StartRedis() {
    sh("redis-server --port 6379 --bind 127.0.0.1 --save '' --appendonly no >" + root.path() +
       "/redis.log 2>&1 &");
    for (int i = 0; i < 100 && run({"redis-cli", "PING"}).out.find("PONG") == std::string::npos; i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string Redis(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"redis-cli"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::string(base::ascii::TrimSpace(run(argv).out));
  }
  std::string Home(const std::string& local) { return paths::At("/home/bob/imap/shop.test/" + local); }

  testing::ScopedRoot root;
  sys::UnixIDs bob;
  std::string bin, oldPath;
};

TEST(SpamFilter, SenderRulesInRedis) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNET), 0);
  ASSERT_EQ(run({"ip", "link", "set", "lo", "up"}).err, nullptr);
  FilterNode n;
  // The store is not running: the run fails and says where.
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

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

struct Stat {
  bool ok = false;
  uid_t uid = 0;
  mode_t mode = 0;
};
Stat lstatOf(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, st.st_uid, st.st_mode};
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
  sys::Completed piped = run({"setpriv", "--reuid=" + std::to_string(n.bob.uid), "--regid=" + std::to_string(n.bob.gid),
                              "--clear-groups", n.root.path() + "/learn-spam"},
                             "Subject: x\n\nspam\n");
  EXPECT_FALSE(piped.err) << piped.errout;
  sys::Completed listed = run({"setpriv", "--reuid=" + std::to_string(n.bob.uid), "--regid=" + std::to_string(n.bob.gid),
                               "--clear-groups", "ls", learnSpoolDir()});
  EXPECT_TRUE(listed.err) << "the spool is not listable by a tenant: " << listed.out;
  auto entries = base::ReadDir(learnSpoolDir());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_TRUE((*entries)[0].name.starts_with("spam.")) << (*entries)[0].name;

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
  std::string controller = paths::At("/etc/rspamd/local.d/worker-controller.inc");
  Stat ctl = lstatOf(controller);
  EXPECT_EQ(ctl.mode & 0777, 0640u);
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/rendered/mail/accounts.map")),
            "# Kelvra \xE2\x80\x94 generated by kelvctl.\n@shop.test bob\nann@shop.test bob\nbea@shop.test bob\n"
            "bob@mail.example.test bob\ncy@shop.test bob\n");
  EXPECT_TRUE(lstatOf(n.Home("ann") + "/sieve-before/kelvra-spam.sieve").ok);
  EXPECT_FALSE(lstatOf(n.Home("bea") + "/sieve-before/kelvra-spam.sieve").ok);
  auto password = rspamdPassword();
  ASSERT_TRUE(password);

  // The rendered files in Rspamd's own places (an overlay over /etc/rspamd,
  // a tmpfs over /etc/kelvra for the account map).
  testing::TempDir tmp;
  std::string t = tmp.path();
  ASSERT_TRUE(mountRspamdPlaces(t));
  ASSERT_EQ(run({"cp", "-a", paths::At("/etc/kelvra/rendered"), "/etc/kelvra/"}).err, nullptr);
  ASSERT_EQ(run({"cp", "-a", paths::At("/etc/rspamd") + "/.", "/etc/rspamd/"}).err, nullptr);
  testing::WriteFile("/etc/rspamd/local.d/redis.conf", "servers = \"127.0.0.1:6379\";\n");
  testing::WriteFile("/etc/rspamd/local.d/logging.inc", "type = \"console\";\nlevel = \"info\";\n");
  sys::Completed check = run({"rspamadm", "configtest"});
  ASSERT_FALSE(check.err) << check.out << check.errout;
  sys::Completed dump = run({"rspamadm", "configdump", "settings"});
  EXPECT_NE(dump.out.find("kelvra_spam_reject_8"), std::string::npos) << dump.out.substr(0, 2000);

  sh("mkdir -p /run/rspamd && chown _rspamd:_rspamd /run/rspamd; rspamd -f -u _rspamd -g _rspamd >" + t +
     "/rspamd.log 2>&1 &");
  auto stat = [&](bool withPassword) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5"};
    if (withPassword) argv.insert(argv.end(), {"-H", "Password: " + *password});
    argv.push_back("http://127.0.0.1:11334/stat");
    return run(argv).out;
  };
  std::string answer;
  for (int i = 0; i < 300 && answer != "200"; i++) {  // at most 30 s
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = stat(true);
  }
  ASSERT_EQ(answer, "200") << testing::ReadFile(t + "/rspamd.log");
  EXPECT_EQ(stat(false), "401") << "loopback is not trusted without the password";

  // A message spooled by a learning program reaches the classifier.
  std::string words;
  for (int i = 0; i < 60; i++) words += "cheap" + std::to_string(i) + " pills offer" + std::to_string(i * 7) + " ";
  ASSERT_EQ(base::MkdirAll(learnSpoolDir(), 0755), nullptr);
  testing::WriteFile(learnSpoolDir() + "/spam.a1b2c3",
                     "From: x@evil.test\r\nTo: ann@shop.test\r\nSubject: cheap pills\r\n"
                     "Message-ID: <learn1@evil.test>\r\n\r\n" + words + "\r\n");
  testing::WriteFile(learnSpoolDir() + "/stray", "not a spooled message");
  auto drained = drainSpamLearning(opreg::Ctx{});
  ASSERT_TRUE(drained) << drained.error().Message();
  EXPECT_EQ(drained->learned, 1) << testing::ReadFile(t + "/rspamd.log").substr(0, 4000);
  EXPECT_FALSE(lstatOf(learnSpoolDir() + "/spam.a1b2c3").ok);
  EXPECT_TRUE(lstatOf(learnSpoolDir() + "/stray").ok) << "only spam.* and ham.* are taken";
  sys::Completed learned = run({"curl", "-s", "-H", "Password: " + *password, "http://127.0.0.1:11334/stat"});
  EXPECT_NE(learned.out.find("\"learned\":1"), std::string::npos) << learned.out;

  // applyMailFilter: unchanged, Rspamd is left alone; a changed setting
  // reloads it.
  std::vector<std::string> calls;
  sys::RspamdHooks saved = sys::rspamdHooks();
  sys::rspamdHooks().systemctl = [&](const sys::Args& a) {
    calls.push_back(a[0]);
    return base::Error{};
  };
  sys::rspamdHooks().probe = [] { return base::Error{}; };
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


// ---- the mail server's own configuration ---------------------------------------------
//
// Each test works in its own mount namespace, over a private /etc/postfix or
// /etc/rspamd, so the bed's own files stay as they are.

// A tmpfs over dir that keeps the named entries of the original (the
// distribution's files the daemon needs beside the ones under test).
bool privateDir(const std::string& dir, const std::string& keep) {
  EXPECT_EQ(::unshare(CLONE_NEWNS), 0);
  EXPECT_EQ(run({"mount", "--make-rprivate", "/"}).err, nullptr);
  testing::TempDir saved;
  sys::Completed cp = run({"sh", "-c", "cd " + dir + " && cp -a " + keep + " " + saved.path() + "/"});
  EXPECT_FALSE(cp.err) << cp.errout;
  sys::Completed mnt = run({"mount", "-t", "tmpfs", "tmpfs", dir});
  EXPECT_FALSE(mnt.err) << mnt.errout;
  sys::Completed back = run({"sh", "-c", "cp -a " + saved.path() + "/. " + dir + "/"});
  EXPECT_FALSE(back.err) << back.errout;
  // The copy gave the directory the temporary one's mode (0700); the
  // daemons' unprivileged processes need the original one.
  sys::Completed mode = run({"chmod", "0755", dir});
  return !cp.err && !mnt.err && !back.err && !mode.err;
}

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
    MainCfData main;
    main.Hostname = "mail.example.test";
    main.SQLType = "pgsql";
    main.MyNetworks = myNetworks({"192.0.2.10"});
    main.CertFile = "/etc/ssl/certs/ssl-cert-snakeoil.pem";
    main.KeyFile = "/etc/ssl/private/ssl-cert-snakeoil.key";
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
// webmail sign-on (2.3's form has none), the trusted address and SNI entries.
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
    std::string text = *conf;
    if (!managesieve) text = replaceAll(text, "protocols = imap pop3 lmtp sieve\n", "protocols = imap pop3 lmtp\n");
    bed.WriteFile("/etc/dovecot/kelvra-test.conf", text);
    testing::BedResult r = bed.Exec({"doveconf", "-n", "-c", "/etc/dovecot/kelvra-test.conf"});
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    EXPECT_EQ(r.err, "") << c.name;
    if (std::getenv("KELVRA_BED_VERBOSE")) std::cout << r.out;
    EXPECT_EQ(r.out.find("sso_master") != std::string::npos, c.sso && !speaks23) << c.name << "\n" << r.out;
    if (speaks23) EXPECT_NE(r.out.find("imapsieve_mailbox2_from = Junk"), std::string::npos) << r.out;
  }
}

TEST(DovecotConf, Dovecot24ReadsTheRenderedFiles) {
  testing::Bed bed("trixie");
  bedDovecotReadsTheRenderedFiles(bed, "trixie");
}
TEST(DovecotConf, Dovecot23ReadsTheRenderedFiles) {
  bedDovecotReadsTheRenderedFiles(testing::Bed::Shared(), "bookworm");
}


// Rspamd 3.4 accepts the seven module files in a private /etc/rspamd, for
// the three greylist shapes, with and without the antivirus file; the
// greylist addresses and the spam header routine reach its configuration.
TEST(RspamdConf, RspamdAcceptsTheModuleFiles) {
  if (!InBed()) return;
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
  ASSERT_EQ(run({"mount", "--make-rprivate", "/"}).err, nullptr);
  testing::TempDir t;
  ASSERT_TRUE(mountRspamdPlaces(t.path()));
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
    sys::Completed test = run({"rspamadm", "configtest"});
    EXPECT_FALSE(test.err) << c.name << ": " << test.out << test.errout;
    EXPECT_NE(test.out.find("syntax OK"), std::string::npos) << c.name << ": " << test.out << test.errout;
    sys::Completed grey = run({"rspamadm", "configdump", "greylist"});
    EXPECT_NE(grey.out.find(c.all ? "enabled = false;" : "enabled = true;"), std::string::npos) << grey.out;
    for (const std::string& ip : c.ips)
      EXPECT_EQ(grey.out.find("\"" + ip + "\"") != std::string::npos, !c.all) << c.name << ": " << grey.out;
    sys::Completed av = run({"rspamadm", "configdump", "antivirus"});
    EXPECT_EQ(av.out.find("CLAM_VIRUS") != std::string::npos, c.antivirus) << c.name << ": " << av.out;
  }
  sys::Completed headers = run({"rspamadm", "configdump", "milter_headers"});
  EXPECT_NE(headers.out.find("header = \"X-Spam\";"), std::string::npos) << headers.out;
}

// fail2ban 1.0.2 finds the address in both kinds of Rspamd reject line and
// nothing in a line without a reject.
TEST(Fail2banConf, FilterMatchesRspamdRejects) {
  if (!InBed()) return;
  testing::TempDir t;
  std::string filter = t.path() + "/kelvra-rspamd.conf";
  renderOrFail("fail2ban/rspamd-filter.conf.tmpl", filter, std::map<std::string, std::string>{}, 0644);
  std::string log = t.path() + "/journal.log";
  testing::WriteFile(log,
                     "Dec 15 10:00:00 mail rspamd[812]: <6a1e2f>; task; rspamd_task_write_log: id: <m1@a.test>; "
                     "ip: 192.0.2.7; from: <x@b.test>; action: reject; score: 16.10 / 15.00\n"
                     "Dec 15 10:00:05 mail rspamd[812]: <6a1e30>; proxy; rspamd_protocol_http_reply: IP: 198.51.100.9, "
                     "action=reject, score=18.20\n"
                     "Dec 15 10:00:09 mail rspamd[812]: <6a1e31>; task; rspamd_task_write_log: id: <m2@a.test>; "
                     "ip: 203.0.113.4; from: <y@b.test>; action: no action; score: 1.20 / 15.00\n");
  sys::Completed r = run({"fail2ban-regex", "--print-all-matched", log, filter});
  EXPECT_FALSE(r.err) << r.out << r.errout;
  EXPECT_NE(r.out.find("Lines: 3 lines, 0 ignored, 2 matched, 1 missed"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1) [1] ^.*rspamd.*; ip: <HOST>;.*action: reject;"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("2) [1] ^.*rspamd.*IP: <HOST>.*action=reject"), std::string::npos) << r.out;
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


// A stand-in for postsrsd 2 (Debian 12 has 1.10, which speaks a different
// protocol): a socketmap server on postsrsd's socket answering each request
// in netstrings, one request per connection as Postfix asks, until it goes.
class SocketmapStandIn {
 public:
  SocketmapStandIn(std::string path, std::function<std::string(const std::string&)> answer)
      : path_(std::move(path)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::chmod(path_.c_str(), 0666);
    server_ = std::thread([this, answer] {
      while (true) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string in;
        char buf[512];
        for (ssize_t n; in.find(',') == std::string::npos && (n = ::read(c, buf, sizeof buf)) > 0;) in.append(buf, n);
        std::string req = in.substr(in.find(':') + 1);
        req = req.substr(0, req.rfind(','));
        std::string a = answer(req);
        std::string out = std::to_string(a.size()) + ":" + a + ",";
        (void)!::write(c, out.data(), out.size());
        ::close(c);
      }
    });
  }
  ~SocketmapStandIn() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    server_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread server_;
};

TEST(PostsrsdConf, PostfixReachesTheSocketmap) {
  if (!InBed()) return;
  const std::string path = "/var/spool/postfix/srs";
  sys::Completed fwd, rev;
  {
    SocketmapStandIn srs(path, [](const std::string& req) -> std::string {
      return req == "forward sender@example.org" ? "OK SRS0=abcd=TT=example.org=sender@mail.example.test"
             : req == "reverse SRS0=abcd=TT=example.org=sender@mail.example.test"
                 ? "OK sender@example.org"
                 : "NOTFOUND ";
    });
    fwd = run({"postmap", "-q", "sender@example.org", "socketmap:unix:" + path + ":forward"});
    rev = run({"postmap", "-q", "SRS0=abcd=TT=example.org=sender@mail.example.test",
               "socketmap:unix:" + path + ":reverse"});
  }
  EXPECT_EQ(fwd.out, "SRS0=abcd=TT=example.org=sender@mail.example.test\n") << fwd.errout;
  EXPECT_EQ(rev.out, "sender@example.org\n") << rev.errout;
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

// The queries of the rendered Dovecot 2.4 configuration, run for real by the
// bed's Dovecot 2.3 (%{user} and %{login_user} mean the same there) against
// the mail database on PostgreSQL: login, no quota for quota 0, an inactive
// mailbox refused, and the webmail sign-on with a valid, an expired and a
// foreign credential.
TEST(DovecotConf, QueriesAuthenticateThroughDovecot) {
  if (!InBed()) return;
  testing::ScopedRoot root;
  ASSERT_TRUE(mailDBOnPostgres());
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
  testing::WriteFile(cf, "base_dir = " + t.path() + "/run\nprotocols =\nssl = no\nauth_mechanisms = plain\n"
                         "auth_master_user_separator = *\nlog_path = " + t.path() + "/log\n"
                         "passdb {\n  driver = sql\n  args = " + t.path() + "/master.ext\n  master = yes\n}\n"
                         "passdb {\n  driver = sql\n  args = " + t.path() + "/sql.ext\n}\n"
                         "userdb {\n  driver = sql\n  args = " + t.path() + "/sql.ext\n}\n");
  ::chmod(t.path().c_str(), 0755);
  // Not captured: the daemon keeps its inherited descriptors open.
  sys::Completed up = sys::Execute(sys::Command{.program = "dovecot", .args = {"-c", cf}});
  ASSERT_FALSE(up.err) << testing::ReadFile(t.path() + "/log");
  auto auth = [&](const std::string& user, const std::string& pass) {
    return run({"doveadm", "-c", cf, "auth", "test", user, pass});
  };
  struct A {
    std::string user, pass;
    bool ok;
  } cases[] = {
      {"ann@shop.test", "secret1", true},
      {"ann@shop.test", "wrong", false},
      {"old@shop.test", "secret1", false},
      {"ann@shop.test*kvr_sso_valid", "master1", true},
      {"ann@shop.test*kvr_sso_expired", "master1", false},
      {"ann@shop.test*kvr_sso_bea", "master1", false},
      {"old@shop.test*kvr_sso_old", "master1", false},
  };
  for (const A& a : cases) {
    sys::Completed r = auth(a.user, a.pass);
    EXPECT_EQ(!r.err, a.ok) << a.user << ": " << r.out << r.errout;
  }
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
// IMAP on 143). postsrsd is 1.10 there: a socketmap stand-in serves its socket.

std::string serviceSeam(const std::string& t) {
  return "#!/bin/sh\necho \"systemctl $*\" >> " + t + "/calls.log\n"
         "case \"$1 $2\" in\n"
         "'cat valkey-server.service') exit 1;;\n"
         "'start redis-server') redis-cli ping >/dev/null 2>&1 || redis-server --port 6379 --bind 127.0.0.1 "
         "--save '' --appendonly no --daemonize yes >/dev/null 2>&1 </dev/null;;\n"
         "'start rspamd'|'reload-or-restart rspamd')\n"
         "  if [ -s " + t + "/rspamd.pid ] && kill -0 $(cat " + t + "/rspamd.pid) 2>/dev/null; then\n"
         "    [ \"$1\" = start ] || kill -HUP $(cat " + t + "/rspamd.pid)\n"
         "  else\n"
         "    mkdir -p /run/rspamd && chown _rspamd:_rspamd /run/rspamd\n"
         "    rspamd -f -u _rspamd -g _rspamd >>" + t + "/rspamd.log 2>&1 </dev/null & echo $! > " + t + "/rspamd.pid\n"
         "  fi;;\n"
         "'start dovecot'|'reload-or-restart dovecot'|'restart dovecot')\n"
         "  if doveadm -c " + t + "/dovecot.conf service status >/dev/null 2>&1; then\n"
         "    [ \"$1\" = start ] || doveadm -c " + t + "/dovecot.conf reload\n"
         "  else dovecot -c " + t + "/dovecot.conf >/dev/null 2>&1 </dev/null; fi;;\n"
         "'start postfix') /usr/sbin/postfix status >/dev/null 2>&1 || /usr/sbin/postfix start >/dev/null 2>&1 "
         "</dev/null;;\n"
         "'reload-or-restart postfix') if /usr/sbin/postfix status >/dev/null 2>&1; then /usr/sbin/postfix reload; "
         "else /usr/sbin/postfix start >/dev/null 2>&1 </dev/null; fi;;\n"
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
         "service imap-login {\n  inet_listener imap {\n    address = 127.0.0.1\n    port = 143\n  }\n}\n";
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
  std::istringstream lines(ls.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f = textfmt::fields(line);
    if (f.size() != 3) continue;
    out[f[0]] = {run({"sha256sum", f[0]}).out.substr(0, 64), static_cast<mode_t>(std::stoi(f[1], nullptr, 8)),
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
tls = ssl.create_default_context()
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
  ASSERT_TRUE(mountRspamdPlaces(t));
  ASSERT_EQ(run({"mount", "-t", "tmpfs", "tmpfs", "/home"}).err, nullptr);
  testing::WriteFile("/etc/rspamd/local.d/logging.inc", "type = \"console\";\nlevel = \"notice\";\n");
  // The paths module's root shows the daemons' own directories.
  testing::ScopedRoot root;
  ::chmod(root.path().c_str(), 0755);
  for (const char* dir : {"/etc/postfix", "/etc/rspamd", "/etc/kelvra", "/home"}) {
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
  SocketmapStandIn srs("/var/spool/postfix/srs", [](const std::string&) { return std::string("NOTFOUND "); });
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

  std::vector<std::string> warnings;
  opreg::Ctx ctx{.Warn = [&](const std::string& w) { warnings.push_back(w); }};
  base::Error first = shop.Reconcile(ctx);
  ASSERT_FALSE(first) << first.Message() << "\n" << testing::ReadFile(t + "/rspamd.log").substr(0, 3000)
                      << testing::ReadFile(t + "/dovecot.log");
  EXPECT_EQ(warnings.size(), 1u) << "the snakeoil warning";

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
  EXPECT_EQ(steps, (std::vector<std::string>{"postfix check", "doveconf -n", "systemctl cat valkey-server.service",
                                             "systemctl start redis-server", "systemctl start postsrsd",
                                             "systemctl start rspamd", "systemctl start dovecot",
                                             "systemctl start postfix"}));

  // A message submitted with SASL on 587 passes the milter, lands in the
  // mailbox's Maildir and reads back over IMAP.
  sys::Completed sent = submitAsAnn(R"(
s.sendmail("ann@shop.test", ["ann@shop.test"],
           "From: ann@shop.test\r\nTo: ann@shop.test\r\nSubject: reconcile e2e\r\n\r\ndelivered here\r\n")
)");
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
  sys::Completed stat = run({"curl", "-s", "--max-time", "5", "-H", "Password: " + *controller,
                             "http://127.0.0.1:11334/stat"});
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

  run({"postfix", "stop"});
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
  sys::DovecotHooks savedDovecot = sys::dovecotHooks();
  sys::dovecotHooks().serves = [] { return true; };
  ShopNode shop;
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE(pass);
    ::unlink((n.root.path() + "/calls.log").c_str());
    base::Error err = shop.Reconcile();
    ASSERT_FALSE(err) << err.Message();
    std::string calls = testing::ReadFile(n.root.path() + "/calls.log");
    EXPECT_EQ(calls.find("postmap ") == std::string::npos, pass == 1) << calls;
    EXPECT_EQ(calls.find("reload-or-restart postfix") == std::string::npos, pass == 1) << calls;
  }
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
