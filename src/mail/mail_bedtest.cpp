// DKIM keys made by the real rspamadm and the milter probe against a real
// Rspamd, in the daemon test bed. Each test runs this executable again
// inside the bed (its build directory is bound there at the same path), so
// the code under test calls the bed's own programs directly.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <iostream>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/ascii.hpp"
#include "base/paths.hpp"
#include "mail/dkim.hpp"
#include "mail/mail_ip.hpp"
#include "mail/mail_relay.hpp"
#include "mail/mail_relay_clients.hpp"
#include "mail/tools.hpp"
#include "sys/process.hpp"
#include "sys/rspamd.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::mail {
namespace {

// True inside the bed; outside, runs the current test there and reports it.
bool InBed() {
  if (std::getenv("KELVRA_IN_BED")) return true;
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) ADD_FAILURE() << "cannot find this executable";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  testing::BedResult r = testing::Bed::Shared().Exec({"env", "KELVRA_IN_BED=1", self, "--gtest_filter=" + filter});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (std::getenv("KELVRA_BED_VERBOSE")) std::cout << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out << r.err;
  return false;
}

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

}  // namespace
}  // namespace kelvra::mail
