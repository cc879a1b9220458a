// DNS-01 through the node's own PowerDNS, and the resolver-lag decision,
// against Debian's pdns_server 4.7 (sqlite3 backend) in the daemon test bed:
//   A  DNS on 127.0.0.2:53, API on 127.0.0.1:953 (the node's server);
//   B  DNS on 127.0.0.3:53, API on 8082 (a second authoritative server);
//   127.0.0.9 is an address where no server answers.
// The bed's /etc/resolv.conf is bind-mounted to name A for the lag and the
// end-to-end tests. The test process joins the bed's network namespace to
// drive the zones and the challenge's record changes directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>

#include "base/json.hpp"
#include "dns/api.hpp"
#include "ssl/dns.hpp"
#include "ssl/pebble_testing.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

// Both keys replace the KEYA and KEYB placeholders of the setup script, so the servers and the
// clients below agree on them.
constexpr const char* kKeyA = "sslbedkeyA0123456789xyz";
constexpr const char* kKeyB = "sslbedkeyB0123456789xyz";

// Rebuilds both servers from an empty database on each run, stopping any unit left from before so
// that its name and ports are free. KEYA is also written as the node's own API key, which lets the
// code under test talk to a server set up with that key. The configuration here-document expands
// $n, $addr and the rest, while the quoted 'J' one is written out literally.
const char* kPDNSSetup = R"(set -e
for s in a:127.0.0.2:953:KEYA b:127.0.0.3:8082:KEYB; do
  IFS=: read n addr api key <<< "$s"
  mkdir -p /etc/pdns-$n /var/lib/pdns-$n /run/pdns-$n
  rm -f /var/lib/pdns-$n/pdns.sqlite3
  sqlite3 /var/lib/pdns-$n/pdns.sqlite3 < /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql
  chown -R pdns:pdns /var/lib/pdns-$n /run/pdns-$n
  cat > /etc/pdns-$n/pdns.conf <<C
launch=gsqlite3
gsqlite3-database=/var/lib/pdns-$n/pdns.sqlite3
local-address=$addr
local-port=53
api=yes
api-key=$key
webserver=yes
webserver-address=127.0.0.1
webserver-port=$api
webserver-allow-from=127.0.0.0/8
socket-dir=/run/pdns-$n
primary=yes
security-poll-suffix=
C
  systemctl stop kelvra-pdns-$n 2>/dev/null || true
  systemd-run -q --unit=kelvra-pdns-$n /usr/sbin/pdns_server --guardian=no --daemon=no --disable-syslog \
    --write-pid=no --config-dir=/etc/pdns-$n
done
mkdir -p /etc/kelvra/secrets
printf %s KEYA > /etc/kelvra/secrets/pdns-api.key
chmod 600 /etc/kelvra/secrets/pdns-api.key
printf 'nameserver 127.0.0.2\n' > /etc/kelvra-test/resolv.conf
cd /etc/kelvra-test
cat > pebble-dns.json <<'J'
{"pebble": {"listenAddress": "127.0.0.1:14002", "managementListenAddress": "127.0.0.1:15002",
 "certificate": "/etc/kelvra-test/srv.pem", "privateKey": "/etc/kelvra-test/srv.key",
 "httpPort": 5002, "tlsPort": 5001, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
J
)";

// The clients address loopback ports of the bed, so they reach the servers only after
// SetUpTestSuite has joined the bed's network namespace.
dns::pdnsClient A() { return dns::pdnsClient("http://127.0.0.1:953/api/v1/servers/localhost", kKeyA); }
dns::pdnsClient B() { return dns::pdnsClient("http://127.0.0.1:8082/api/v1/servers/localhost", kKeyB); }

// A zone with its SOA (TTL and MINIMUM as given), NS names and A records.
dns::pdnsZone Zone(const std::string& name, const std::string& kind,
                   const std::vector<std::pair<std::string, std::string>>& ns, int soaTTL = 3600, int minimum = 3600) {
  // Names are passed without the trailing dot, which is added here because the API wants absolute
  // names.
  dns::pdnsZone z;
  z.Name = name + ".";
  z.Kind = kind;
  // A secondary zone gets no records of its own. Its master lies in a range reserved for
  // documentation, so no real server is named; the ns argument goes unused.
  if (kind == "Slave") {
    z.Masters = {"192.0.2.1"};
    return z;
  }
  // The last SOA number, together with the record's TTL, bounds how long a resolver may remember
  // that a name does not exist. The lag tests depend on these two arguments.
  z.RRsets.push_back({.Name = name + ".", .Type = "SOA", .TTL = soaTTL,
                      .Records = {{"ns1." + name + ". hostmaster." + name + ". 2026010101 10800 3600 604800 " +
                                   std::to_string(minimum)}}});
  // All name servers share one NS set, while each host gets an address record of its own, so that
  // every server can be found from inside the zone.
  dns::RRSet nsSet{.Name = name + ".", .Type = "NS", .TTL = 3600};
  for (const auto& [host, addr] : ns) {
    nsSet.Records.push_back({host + "."});
    z.RRsets.push_back({.Name = host + ".", .Type = "A", .TTL = 3600, .Records = {{addr}}});
  }
  z.RRsets.push_back(nsSet);
  return z;
}

class DNSBed : public ::testing::Test {
 protected:
  // Runs once for the suite, so the servers and zones are shared by the tests and each test should
  // withdraw the records it adds.
  static void SetUpTestSuite() {
    EnsurePebbleBed();
    Bed& bed = Bed::Shared();
    std::string script = kPDNSSetup;
    // The search is case-sensitive and starts from the beginning after every replacement. A key
    // that contained its own placeholder in capitals would therefore keep this loop from ending.
    // The 4 is the length of a placeholder.
    for (auto [from, to] : {std::pair{"KEYA", kKeyA}, std::pair{"KEYB", kKeyB}})
      for (size_t at; (at = script.find(from)) != std::string::npos;) script.replace(at, 4, to);
    BedResult r = bed.Sh(script);
    ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("kelvra-pdns-a");
    // The network namespace is taken from the bed's leading process through /proc. Joining it
    // moves the calling thread and lasts beyond the closing of the descriptor, so the loopback
    // addresses used from here on are the bed's.
    int fd = open(("/proc/" + std::to_string(bed.Leader()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    // systemd-run returns once the unit is started, which may be before the API listens.
    ASSERT_TRUE(A().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("kelvra-pdns-a");
    ASSERT_TRUE(B().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("kelvra-pdns-b");
    const std::vector<std::pair<std::string, std::string>> ns1 = {{"ns1.example.test", "127.0.0.2"}};
    // The set covers the choices of zoneFor: a parent with its child zone, a secondary and a
    // native zone. lag.test has a negative-cache time of 300 seconds and short.test one of 2, for
    // the two ends of the wait.
    for (const dns::pdnsZone& z :
         {Zone("example.test", "Master", ns1), Zone("sub.example.test", "Master", {{"ns1.sub.example.test", "127.0.0.2"}}),
          Zone("slave.test", "Slave", {}), Zone("native.test", "Native", {{"ns1.native.test", "127.0.0.2"}}),
          Zone("lag.test", "Master", {{"ns1.lag.test", "127.0.0.2"}}, 3600, 300),
          Zone("short.test", "Master", {{"ns1.short.test", "127.0.0.2"}}, 2, 2)})
      ASSERT_TRUE(A().createZone(z)) << z.Name;
    // Servers A and B both hold this zone, but its third name server points at the address where
    // nothing answers, so the servers can never all agree.
    auto three = Zone("three.test", "Master",
                      {{"ns1.three.test", "127.0.0.2"}, {"ns2.three.test", "127.0.0.3"}, {"ns3.three.test", "127.0.0.9"}});
    ASSERT_TRUE(A().createZone(three));
    ASSERT_TRUE(B().createZone(three));
    for (const char* zone : {"lag.test", "short.test", "three.test"}) {
      std::string www = std::string("www.") + zone + ".";
      ASSERT_TRUE(A().patchRRsets(zone, {{.Name = www, .Type = "A", .TTL = 60, .Records = {{"127.0.0.1"}}}}));
    }
    // Each server has its own database, so the record sent to A has to be sent to B as well.
    ASSERT_TRUE(B().patchRRsets("three.test", {{.Name = "www.three.test.", .Type = "A", .TTL = 60, .Records = {{"127.0.0.1"}}}}));
  }
  Bed& bed() { return Bed::Shared(); }
  // The bed's resolver is server A for the test.
  void useLocalResolver() {
    // The image has no resolv.conf of its own; an empty one reads the same.
    ASSERT_EQ(bed().Sh("touch /etc/resolv.conf && mount --bind /etc/kelvra-test/resolv.conf /etc/resolv.conf").status, 0);
    // Set only after the mount succeeded, so TearDown does not unmount something that was never
    // mounted.
    mounted_ = true;
  }
  // googletest calls this after a fatal assertion too, so a failing test does not leave its
  // resolver to the next one.
  void TearDown() override {
    if (mounted_) bed().Sh("umount /etc/resolv.conf");
  }
  // Asks server A directly and without recursion, so no cache stands between the change and the
  // answer. Sorting gives several values a fixed order; each keeps its quotes and ends in a
  // newline.
  std::string dig(const std::string& name) {
    return bed().Sh("dig +short +norecurse @127.0.0.2 TXT " + name + " | sort").out;
  }
  // The default settings suffice because update and zoneFor do not read them.
  ssl::pdnsChallenge challenge() { return ssl::pdnsChallenge(A(), state::DNSState{.Mode = "primary"}); }
  struct Lag {
    BedResult r;
    base::Node out;
  };
  Lag lag(std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "ssl-dnslag",
                                  "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The parsed part starts as an empty map, so output that is not JSON makes the member checks
    // fail on empty strings while r still holds the raw text.
    Lag l{bed().Exec(argv), base::Node::Map()};
    if (auto doc = base::ParseJSON(l.r.out)) l.out = *doc;
    return l;
  }
  // A missing member and an empty one both read as an empty string.
  static std::string Member(const base::Node& n, const std::string& key) {
    const base::Node* m = n.Find(key);
    return m ? m->text : "";
  }
  bool mounted_ = false;
};

TEST_F(DNSBed, TheChildZoneTakesTheRecord) {
  ssl::pdnsChallenge c = challenge();
  // Both example.test and sub.example.test are suffixes of this name, and the longer one has to
  // win.
  auto zone = c.zoneFor("_acme-challenge.www.sub.example.test.");
  ASSERT_TRUE(zone) << zone.error().Message();
  EXPECT_EQ(*zone, "sub.example.test");
  EXPECT_EQ(*c.zoneFor("_acme-challenge.EXAMPLE.test"), "example.test");
  EXPECT_EQ(*c.zoneFor("_acme-challenge.x.native.test"), "native.test") << "Native zones count";

  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the update succeeded.
  ASSERT_FALSE(c.update("_acme-challenge.www.sub.example.test.", "v-child", true));
  EXPECT_EQ(dig("_acme-challenge.www.sub.example.test"), "\"v-child\"\n");
  // The record must be absent from the parent: the child zone answers for this name, so a copy in
  // the parent would not be served.
  auto parent = A().getZone("example.test");
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->findRRset("_acme-challenge.www.sub.example.test", "TXT"), nullptr);
  auto child = A().getZone("sub.example.test");
  const dns::RRSet* set = child->findRRset("_acme-challenge.www.sub.example.test", "TXT");
  ASSERT_NE(set, nullptr);
  EXPECT_EQ(set->TTL, 60);
  ASSERT_FALSE(c.update("_acme-challenge.www.sub.example.test.", "v-child", false));
}

TEST_F(DNSBed, ASlaveZoneIsNeverUsed) {
  ssl::pdnsChallenge c = challenge();
  auto zone = c.zoneFor("_acme-challenge.www.slave.test.");
  ASSERT_FALSE(zone);
  EXPECT_EQ(zone.error().Message(),
            "no local zone holds _acme-challenge.www.slave.test — the wildcard needs its zone on this node "
            "(kelvctl dns zone add www.slave.test)");
  // The failure to find a zone has to come back from update as well, before any record is sent.
  EXPECT_TRUE(c.update("_acme-challenge.www.slave.test.", "v", true));
}

TEST_F(DNSBed, ValuesAtOneNameLiveSideBySide) {
  ssl::pdnsChallenge c = challenge();
  const std::string name = "_acme-challenge.two.example.test.";
  // Stands for a value that someone else published, which the updates below must carry along.
  ASSERT_TRUE(A().patchRRsets("example.test", {{.Name = name, .Type = "TXT", .TTL = 300, .Records = {{"\"other\""}}}}));
  ASSERT_FALSE(c.update(name, "apex", true));
  ASSERT_FALSE(c.update(name, "wildcard", true));
  EXPECT_EQ(dig(name), "\"apex\"\n\"other\"\n\"wildcard\"\n");
  ASSERT_FALSE(c.update(name, "apex", true)) << "publishing twice keeps one";
  EXPECT_EQ(dig(name), "\"apex\"\n\"other\"\n\"wildcard\"\n");
  // Withdrawing one value must leave its neighbours, since an apex and its wildcard are validated
  // at the same record name.
  ASSERT_FALSE(c.update(name, "apex", false));
  EXPECT_EQ(dig(name), "\"other\"\n\"wildcard\"\n");
  ASSERT_FALSE(c.update(name, "other", false));
  ASSERT_FALSE(c.update(name, "wildcard", false));
  EXPECT_EQ(dig(name), "");
  auto z = A().getZone("example.test");
  EXPECT_EQ(z->findRRset(name, "TXT"), nullptr) << "the last value deletes the set";
}

TEST_F(DNSBed, WildcardCertificateOverDNS01) {
  useLocalResolver();
  // Pebble is given server A's address, so its validation reads the records that the solver writes
  // there.
  StartPebble("kelvra-pebble-dns", "pebble-dns.json", 15002, "", "127.0.0.2:53");
  bed().WriteFile("/etc/kelvra/dns.yaml", "mode: primary\n");
  // The test_fleet mark is needed because validateACMEPolicy refuses the internal profile without
  // it.
  bed().WriteFile("/etc/kelvra/node.yaml", "hostname: bed.example\nroles:\n  - web\n  - dns\nwebserver: nginx\n"
                                           "ipv4: 127.0.0.1\nacme_email: \"ops@bed.test\"\ntest_fleet: true\n"
                                           "acme:\n  profile: internal\n  internal_directory: https://localhost:14002/dir\n");
  // Pebble keeps accounts in memory, so an account saved during an earlier run would be unknown to
  // this fresh instance.
  bed().Sh("rm -rf /etc/kelvra/ssl/account/internal");
  // Both names are validated at _acme-challenge.example.test, so the order needs two TXT values
  // there at once.
  BedResult r = bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "ssl-order", "--json",
                            "--kind", "dns01", "--names", "example.test,*.example.test"});
  // Removed before the first assertion, so a failed order does not leave the file for later tests.
  bed().Sh("rm -f /etc/kelvra/dns.yaml");
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("kelvra-pebble-dns");
  auto doc = base::ParseJSON(r.out);
  ASSERT_TRUE(doc);
  bed().WriteFile("/tmp/dns01.pem", Member(*doc, "cert"));
  std::string sans = bed().Sh("openssl x509 -in /tmp/dns01.pem -noout -ext subjectAltName").out;
  EXPECT_NE(sans.find("DNS:example.test"), std::string::npos) << sans;
  EXPECT_NE(sans.find("DNS:*.example.test"), std::string::npos) << sans;
  EXPECT_EQ(dig("_acme-challenge.example.test"), "") << "both values withdrawn";
}

TEST_F(DNSBed, LagWaitsOutTheNegativeCache) {
  useLocalResolver();
  // The zone's negative-cache time of 300 seconds exceeds the longest wait, so the wait is cut to
  // 1m30s and the detail says so.
  Lag l = lag({"--names", "www.lag.test"});
  ASSERT_EQ(l.r.status, 0) << l.r.out << l.r.err;
  EXPECT_EQ(Member(l.out, "retry"), "true");
  EXPECT_EQ(Member(l.out, "wait"), "1m30s");
  EXPECT_EQ(Member(l.out, "detail"),
            "all 1 authoritative server of lag.test answer www.lag.test; the zone's negative-cache TTL is 5m0s, "
            "longer than the 1m30s this waits");
  EXPECT_EQ(Member(l.out, "slept"), "1m30s");
  EXPECT_NE(l.r.err.find("[kelvra] the certificate authority could not resolve a name of www.lag.test, but all 1 "
                         "authoritative server of lag.test answer www.lag.test"),
            std::string::npos)
      << l.r.err;
  EXPECT_NE(l.r.err.find("never asked again — so this waits 1m30s and places one more order.\n"), std::string::npos)
      << l.r.err;

  // With a negative-cache time of 2 seconds the wait is 5s, well under the limit, and the remark
  // about the zone's TTL is left out.
  l = lag({"--names", "www.short.test"});
  EXPECT_EQ(Member(l.out, "wait"), "5s") << l.r.out << l.r.err;
  EXPECT_EQ(Member(l.out, "detail"), "all 1 authoritative server of short.test answer www.short.test");

  // Bounds of 5s and 1m30s combine to the larger one, not to their sum, and the details keep the
  // order in which the names were given.
  l = lag({"--names", "www.short.test,www.lag.test"});
  EXPECT_EQ(Member(l.out, "wait"), "1m30s") << "the largest bound of all names";
  EXPECT_TRUE(Member(l.out, "detail").starts_with("all 1 authoritative server of short.test answer www.short.test; "
                                                  "all 1 authoritative server of lag.test answer www.lag.test"))
      << l.r.out;
}

TEST_F(DNSBed, LagWithoutRetry) {
  useLocalResolver();
  // Two of the three servers answer, but one silent server is enough to refuse the retry, and the
  // detail names it.
  Lag l = lag({"--names", "www.three.test"});
  ASSERT_EQ(l.r.status, 0) << l.r.out << l.r.err;
  EXPECT_EQ(Member(l.out, "retry"), "false");
  EXPECT_EQ(Member(l.out, "detail"), "127.0.0.9 does not answer www.three.test yet");
  EXPECT_EQ(l.r.err.find("could not resolve a name"), std::string::npos) << "no wait: " << l.r.err;

  l = lag({"--names", "www.short.test,www.lag.test", "--late"});
  EXPECT_EQ(Member(l.out, "retry"), "false");
  EXPECT_EQ(Member(l.out, "detail"), "the DNS of these names could not be settled within 30s");

  // The detail column says whether an explanation is expected. Problems that lead to no retry
  // here, a timeout and a rate limit, must also leave the detail empty.
  struct Case {
    std::string problem;
    bool retry;
    bool detail;
  } cases[] = {
      {"nxdomain", true, true}, {"timeout", false, false}, {"dns", true, true},
      {"joined", true, true},   {"ratelimited", false, false},
  };
  for (const Case& c : cases) {
    l = lag({"--problem", c.problem, "--names", "www.short.test"});
    EXPECT_EQ(Member(l.out, "retry"), c.retry ? "true" : "false") << c.problem;
    EXPECT_EQ(Member(l.out, "detail").empty(), !c.detail) << c.problem << ": " << l.r.out;
  }
}

// The node's own PowerDNS holds the zone here: the dns role's server, on
// MariaDB, its API on 8085 beside servers A and B, brought up by a first
// reconcile; the node's address is 127.0.0.4 (the server binds 127.0.0.1
// besides). The bed is offline: its package source is the main job's
// (Bed::UseOfflinePackages), so the reconcile that follows the issuance runs
// the dns role as on a node.
TEST_F(DNSBed, AWildcardSiteOrdersItsNameAndItsWildcardOnly) {
  BedResult packages = bed().UseOfflinePackages();
  ASSERT_EQ(packages.status, 0) << packages.out << packages.err;
  ASSERT_EQ(bed().Sh("systemctl start mariadb").status, 0) << bed().Diagnose("mariadb");
  // A port of its own keeps this API clear of servers A and B, which go on running.
  bed().WriteFile("/etc/kelvra/dns.yaml", "mode: primary\napi_port: 8085\n");
  bed().WriteFile("/etc/kelvra/node.yaml", "hostname: node.bed.test\nroles:\n  - dns\n  - mail\nwebserver: nginx\n"
                                           "ipv4: 127.0.0.4\ndefault_php: \"84\"\nacme_email: \"ops@bed.test\"\n"
                                           "test_fleet: true\nacme:\n  profile: internal\n"
                                           "  internal_directory: https://localhost:14002/dir\n  hostname_cert: \"off\"\n"
                                           "updates:\n  repo:\n    url: " + std::string(Bed::kOfflineRepo) + "\n"
                                           "firewall:\n  watch:\n    disabled: [sshd]\n");
  // This first reconcile brings up the node's PowerDNS, so it has to come before any call to the
  // API on 8085.
  BedResult first = bed().Exec({"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "web-reconcile"});
  ASSERT_EQ(first.status, 0) << first.out << first.err << bed().Diagnose("pdns");
  // The server takes this key because the setup script stored it as the node's API key.
  dns::pdnsClient node("http://127.0.0.1:8085/api/v1/servers/localhost", kKeyA);
  dns::pdnsZone zone = Zone("example.test", "Master", {{"ns1.example.test", "127.0.0.4"}});
  zone.RRsets.push_back({.Name = "example.test.", .Type = "A", .TTL = 60, .Records = {{"127.0.0.4"}}});
  ASSERT_TRUE(node.createZone(zone));
  // useLocalResolver would name server A, which holds a different example.test. This test needs
  // the node's own server, hence a separate file.
  BedResult resolver = bed().Sh("printf 'nameserver 127.0.0.1\\n' > /etc/kelvra-test/resolv-node.conf && "
                                "touch /etc/resolv.conf && mount --bind /etc/kelvra-test/resolv-node.conf /etc/resolv.conf");
  ASSERT_EQ(resolver.status, 0) << resolver.err;
  // Hands the unmounting to TearDown, as useLocalResolver does.
  mounted_ = true;
  // Same Pebble configuration as in the other order test, but now pointed at the node's own
  // server.
  StartPebble("kelvra-pebble-dns", "pebble-dns.json", 15002, "", "127.0.0.1:53");
  bed().Sh("mkdir -p /etc/kelvra/domains");
  // The www and shop aliases lie one label below the domain, so the wildcard covers both. The
  // pending_dns marker on shop shows whether issuing rewrites the record.
  bed().WriteFile("/etc/kelvra/domains/example.test.yaml",
                  "name: example.test\naccount: bob\nphp: \"84\"\nssl: false\nmail: local\nwildcard: true\n"
                  "aliases:\n  - name: www.example.test\n  - name: shop.example.test\n    pending_dns: true\n");
  BedResult r = bed().Exec({bed().Kelvctl(), "ssl", "issue", "example.test"});
  // The record and the listing are read now because the next command deletes the domain file.
  std::string rec = bed().ReadFile("/etc/kelvra/domains/example.test.yaml");
  BedResult list = bed().Exec({bed().Kelvctl(), "ssl", "list", "--json"});
  // The clean-up runs ahead of the assertions, so a failed issue does not leave the node's
  // services running for the next test.
  bed().Sh("rm -f /etc/kelvra/dns.yaml /etc/kelvra/domains/example.test.yaml; systemctl stop pdns fail2ban");
  bed().DropOfflinePackages();
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("kelvra-pebble-dns");
  EXPECT_NE(r.out.find("[kelvra] requesting SSL for [example.test *.example.test] ..."), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("does not point"), std::string::npos) << r.err;
  std::string sans = bed().Sh("openssl x509 -in /etc/kelvra/ssl/example.test/fullchain.pem -noout -ext subjectAltName").out;
  EXPECT_NE(sans.find("DNS:example.test, DNS:*.example.test"), std::string::npos) << sans;
  // A name covered by the wildcard must not be listed on its own as well.
  EXPECT_EQ(sans.find("www."), std::string::npos) << sans;
  EXPECT_NE(rec.find("pending_dns: true"), std::string::npos) << "markers left as they were: " << rec;
  auto views = base::ParseJSON(list.out);
  ASSERT_TRUE(views && !views->items.empty()) << list.out;
  const base::Node& v = views->items[0];
  std::vector<std::string> missing;
  if (const base::Node* m = v.Find("missing"))
    for (const base::Node& n : m->items) missing.push_back(n.text);
  // The two aliases come in the order of the domain file, followed by the mail host, which the
  // file asks for through its mail setting and not as an alias.
  EXPECT_EQ(missing, (std::vector<std::string>{"www.example.test", "shop.example.test", "mail.example.test"}))
      << list.out;
  EXPECT_EQ(Member(v, "challenge"), "dns-01");
}

}  // namespace
}  // namespace kelvra::testing
