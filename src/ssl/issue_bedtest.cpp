// Website certificates end to end in the daemon test bed: the shipped
// kelvctl orders from pebble (through the renewal-information proxy, which
// counts orders and can make them fail) over HTTP-01, answered by a real
// nginx serving /var/lib/kelvra/acme. An /etc/hosts bind-mounted per case
// decides which names resolve to the node's address (127.0.0.1); pebble's
// own resolver answers 127.0.0.1 for every name unless a test points a name
// at 127.0.0.9, where nothing answers the challenge.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "ssl/pebble_testing.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

class IssueBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsureARIProxy(); }
  void SetUp() override {
    ResetARIProxy();
    setNode();
    bed().Sh("rm -rf /etc/kelvra/domains /etc/kelvra/ssl/attempts.json /etc/kelvra/ssl/account/internal && mkdir -p /etc/kelvra/domains");
  }
  Bed& bed() { return Bed::Shared(); }
  void setNode(const std::string& roles = "[]") {
    bed().WriteFile("/etc/kelvra/node.yaml", std::string("hostname: node.bed.test\nroles: ") + roles +
                                                 "\nwebserver: nginx\nipv4: 127.0.0.1\ndefault_php: \"84\"\n"
                                                 "acme_email: \"ops@bed.test\"\ntest_fleet: true\n"
                                                 "acme:\n  profile: internal\n  internal_directory: " +
                                                 kARIProxy + "\n  hostname_cert: \"off\"\n");
  }
  // The names that resolve to this node.
  void resolving(const std::vector<std::string>& names) { hosts_.Resolving(names); }
  void site(const std::string& name, const std::string& extra = "") {
    bed().WriteFile("/etc/kelvra/domains/" + name + ".yaml",
                    "name: " + name + "\naccount: bob\nphp: \"84\"\nssl: false\n" + extra);
  }
  // Pebble's resolver sends the CA for this name where nothing answers.
  void unreachable(const std::string& name) {
    ASSERT_EQ(bed().Sh("curl -sf -d '{\"host\":\"" + name + "\",\"addresses\":[\"127.0.0.9\"]}' "
                       "http://127.0.0.1:8055/add-a").status, 0);
  }
  BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  int orders() { return std::stoi(bed().Sh(std::string("cat ") + kARIControl + "/neworders 2>/dev/null || echo 0").out); }
  // The failure count of a name in the attempt ledger; -1 when it has no record.
  int failures(const std::string& name) {
    auto doc = base::ParseJSON(bed().ReadFile("/etc/kelvra/ssl/attempts.json"));
    if (!doc) return -1;
    if (const base::Node* list = doc->Find("attempts"))
      for (const base::Node& a : list->items)
        if (a.Find("name") && a.Find("name")->text == name) return std::stoi(a.Find("failures")->text);
    return -1;
  }
  std::string sans(const std::string& name) {
    return bed().Sh("openssl x509 -in /etc/kelvra/ssl/" + name + "/fullchain.pem -noout -ext subjectAltName | tail -n +2")
        .out;
  }
  HostsFile hosts_;
};

TEST_F(IssueBed, OwnNameNotPointingHereIsADegradedCertificate) {
  site("a.bed.test", "aliases:\n  - www.a.bed.test\n");
  resolving({"www.a.bed.test"});
  BedResult r = kelvctl({"ssl", "issue", "a.bed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("[kelvra] the certificate for a.bed.test leaves out a.bed.test: that name does not point to "
                       "this server yet.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("www.a.bed.test does not point"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("[kelvra] requesting SSL for [www.a.bed.test] ..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[kelvra] certificate active for [www.a.bed.test]"), std::string::npos) << r.out;
  EXPECT_EQ(sans("a.bed.test"), "    DNS:www.a.bed.test\n");
  std::string rec = bed().ReadFile("/etc/kelvra/domains/a.bed.test.yaml");
  EXPECT_NE(rec.find("ssl: true"), std::string::npos) << rec;
  EXPECT_NE(rec.find("cert_source: acme"), std::string::npos) << rec;
  EXPECT_EQ(rec.find("pending_dns"), std::string::npos) << rec;

  // The files: the leaf first, verified against pebble's root and
  // intermediate; the key PKCS#8 on P-256.
  BedResult v = bed().Sh(
      "set -e\ncd /tmp\ncurl -sf https://localhost:15000/roots/0 > root.pem\n"
      "curl -sf https://localhost:15000/intermediates/0 > inter.pem\n"
      "openssl verify -CAfile root.pem -untrusted inter.pem /etc/kelvra/ssl/a.bed.test/fullchain.pem\n"
      "openssl x509 -in /etc/kelvra/ssl/a.bed.test/fullchain.pem -noout -subject\n"
      "head -1 /etc/kelvra/ssl/a.bed.test/privkey.pem\n"
      "openssl pkey -in /etc/kelvra/ssl/a.bed.test/privkey.pem -noout -text | grep -c prime256v1\n"
      "stat -c %a /etc/kelvra/ssl/a.bed.test/privkey.pem /etc/kelvra/ssl/a.bed.test/fullchain.pem\n"
      "grep -c 'BEGIN CERTIFICATE' /etc/kelvra/ssl/a.bed.test/fullchain.pem\n");
  ASSERT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("fullchain.pem: OK\n"), std::string::npos) << v.out;
  EXPECT_NE(v.out.find("-----BEGIN PRIVATE KEY-----\n1\n600\n644\n2\n"), std::string::npos) << v.out;

  // A chain file of mode 0640 keeps its mode when the certificate changes.
  bed().Sh("chmod 0640 /etc/kelvra/ssl/a.bed.test/fullchain.pem");
  r = kelvctl({"ssl", "issue", "a.bed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed().Sh("stat -c %a /etc/kelvra/ssl/a.bed.test/fullchain.pem /etc/kelvra/ssl/a.bed.test/privkey.pem").out,
            "640\n600\n");
  EXPECT_EQ(bed().Sh("ls -A /etc/kelvra/ssl/a.bed.test").out, "fullchain.pem\nprivkey.pem\n") << "no temporaries left";
}

TEST_F(IssueBed, PendingAliasWarnsOnceThenSaysWhenItPointsHere) {
  site("p.bed.test", "aliases:\n  - www.p.bed.test\n");
  resolving({"p.bed.test"});
  const std::string warning = "[kelvra] www.p.bed.test does not point to this server yet";
  BedResult r = kelvctl({"ssl", "issue", "p.bed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find(warning), std::string::npos) << r.err;
  EXPECT_NE(bed().ReadFile("/etc/kelvra/domains/p.bed.test.yaml").find("pending_dns: true"), std::string::npos);
  r = kelvctl({"ssl", "issue", "p.bed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find(warning), std::string::npos) << "still pending, said already: " << r.err;

  resolving({"p.bed.test", "www.p.bed.test"});
  r = kelvctl({"ssl", "issue", "p.bed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] www.p.bed.test now points here and is included in the certificate"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(sans("p.bed.test"), "    DNS:p.bed.test, DNS:www.p.bed.test\n");
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/domains/p.bed.test.yaml").find("pending_dns"), std::string::npos);
}

TEST_F(IssueBed, AfterAFailedOrderThePendingAliasWarnsAgain) {
  site("f.bed.test", "aliases:\n  - www.f.bed.test\n");
  resolving({"f.bed.test"});
  bed().WriteFile(std::string(kARIControl) + "/order-fail", "503");
  const std::string warning = "[kelvra] www.f.bed.test does not point to this server yet";
  for (int i = 0; i < 2; i++) {
    BedResult r = kelvctl({"ssl", "issue", "f.bed.test"});
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(warning), std::string::npos) << "run " << i << ": " << r.err;
  }
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/domains/f.bed.test.yaml").find("pending_dns"), std::string::npos)
      << "markers of a failed order are not saved";
  EXPECT_EQ(failures("f.bed.test"), 2);
}

TEST_F(IssueBed, NoNameResolvingIsRefusedSavedAndRecorded) {
  site("n.bed.test", "aliases:\n  - www.n.bed.test\n");
  resolving({});
  BedResult r = kelvctl({"ssl", "issue", "n.bed.test", "--json"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("none of the names of n.bed.test point to this server"), std::string::npos)
      << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("dns_not_pointing_here"), std::string::npos) << r.out << r.err;
  EXPECT_NE(bed().ReadFile("/etc/kelvra/domains/n.bed.test.yaml").find("pending_dns: true"), std::string::npos)
      << "the record is saved with its markers";
  EXPECT_EQ(failures("n.bed.test"), 1);
  EXPECT_EQ(orders(), 0);

  BedResult list = kelvctl({"ssl", "list"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  EXPECT_NE(list.out.find("! n.bed.test: 1 failed attempt, next "), std::string::npos) << list.out;
}

TEST_F(IssueBed, MailHostFailingTheChallengeIsLeftForLater) {
  setNode("[mail]");
  site("m.bed.test", "mail: local\n");
  resolving({"m.bed.test", "mail.m.bed.test"});
  unreachable("mail.m.bed.test");
  BedResult r = kelvctl({"ssl", "issue", "m.bed.test"});
  // The certificate is issued; the mail reconcile that follows stops at the
  // mail database, which this bed does not run.
  ASSERT_NE(r.err.find("acme: the certificate for m.bed.test is issued"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.err.find("[kelvra] the order for m.bed.test failed over the names in it ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("         Re-ordering with the website's own names only; [mail.m.bed.test] are left for the next "
                       "renewal.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(orders(), 2);
  EXPECT_EQ(sans("m.bed.test"), "    DNS:m.bed.test\n");

  // Both orders failing: the first error stands and no second order for lag.
  site("m2.bed.test", "mail: local\n");
  resolving({"m2.bed.test", "mail.m2.bed.test"});
  unreachable("mail.m2.bed.test");
  unreachable("m2.bed.test");
  r = kelvctl({"ssl", "issue", "m2.bed.test"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_EQ(orders(), 4);
  EXPECT_NE(r.err.find("Re-ordering with the website's own names only"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("could not resolve a name"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("one more order"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("mail.m2.bed.test"), std::string::npos) << "the first order's error: " << r.err;
}

TEST_F(IssueBed, ARateLimitIsNotReordered) {
  setNode("[mail]");
  site("l.bed.test", "mail: local\n");
  resolving({"l.bed.test", "mail.l.bed.test"});
  bed().WriteFile(std::string(kARIControl) + "/order-fail", "ratelimited");
  BedResult r = kelvctl({"ssl", "issue", "l.bed.test"});
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(orders(), 1);
  EXPECT_EQ(r.err.find("Re-ordering"), std::string::npos) << r.err;
  EXPECT_NE((r.out + r.err).find("rateLimited"), std::string::npos) << r.out << r.err;
}

TEST_F(IssueBed, ReloadsFollowTheRolesAndTheWebServer) {
  struct Case {
    std::string roles, webserver;
    std::vector<std::string> units;
    bool litespeedWarning = false;
  } cases[] = {
      {"web", "nginx", {"nginx.service"}},
      {"web", "apache", {"apache2.service"}},
      {"web", "nginx_apache", {"nginx.service", "apache2.service"}},
      {"web", "litespeed", {}, true},
      {"web", "caddy", {}},
      {"mail", "nginx", {"postfix.service", "dovecot.service"}},
      {"mail,web", "nginx", {"postfix.service", "dovecot.service", "nginx.service"}},
      {"", "nginx", {}},
  };
  const std::vector<std::string> all = {"nginx.service", "apache2.service", "postfix.service", "dovecot.service"};
  for (const Case& c : cases) {
    bed().Sh("systemctl stop nginx apache2 postfix dovecot 2>/dev/null; true");
    std::string cursor = bed().Sh("journalctl -n0 --show-cursor | sed -n 's/^-- cursor: //p'").out;
    if (!cursor.empty() && cursor.back() == '\n') cursor.pop_back();
    BedResult r = bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "ssl-reload", "--roles",
                              c.roles, "--webserver", c.webserver});
    EXPECT_EQ(r.status, 0) << c.roles << "/" << c.webserver << ": " << r.err;
    std::string journal = bed().Sh("journalctl -o cat --after-cursor='" + cursor + "' _PID=1").out;
    for (const std::string& unit : all) {
      bool want = std::find(c.units.begin(), c.units.end(), unit) != c.units.end();
      EXPECT_EQ(journal.find(unit) != std::string::npos, want) << c.roles << "/" << c.webserver << " " << unit << ":\n"
                                                              << journal;
    }
    EXPECT_EQ(r.err.find("[kelvra] warning: litespeed did not reload: ") != std::string::npos, c.litespeedWarning)
        << r.err;
  }
  bed().Sh("systemctl stop nginx apache2 postfix dovecot 2>/dev/null; true");
}

TEST_F(IssueBed, IssueRefusals) {
  site("r.bed.test");
  struct Case {
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {{"r.bed.test", "--wildcard", "--no-wildcard"}, "--wildcard and --no-wildcard contradict each other"},
      {{"r.bed.test", "--wildcard"}, "--wildcard needs the dns role: the challenge is written into the zone"},
      {{"node.bed.test", "--wildcard"}, "a node's own certificate covers its hostname and nothing else"},
      {{"node.bed.test", "--staging"},
       "--staging would put an untrusted certificate on this node's mail and FTP services; test against a throwaway "
       "website instead"},
      {{"node.bed.test"},
       "this node has no web role to answer an HTTP-01 challenge and no zone holding _acme-challenge.node.bed.test to "
       "answer a DNS-01 one"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"ssl", "issue"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    BedResult r = kelvctl(args);
    EXPECT_NE(r.status, 0) << c.text;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(failures("node.bed.test"), 1) << "the host name's failed order is recorded";
  EXPECT_EQ(bed().ReadFile("/etc/kelvra/domains/r.bed.test.yaml").find("wildcard"), std::string::npos);

  // A website named as the host name takes the website's path.
  site("node.bed.test");
  resolving({"node.bed.test"});
  BedResult r = kelvctl({"ssl", "issue", "node.bed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[kelvra] certificate active for [node.bed.test]"), std::string::npos) << r.out;
  EXPECT_NE(bed().ReadFile("/etc/kelvra/domains/node.bed.test.yaml").find("ssl: true"), std::string::npos);
  BedResult list = kelvctl({"ssl", "list", "--json"});
  EXPECT_EQ(list.out.find("\"kind\": \"hostname\""), std::string::npos) << "no host-name row: " << list.out;
}

}  // namespace
}  // namespace kelvra::testing
