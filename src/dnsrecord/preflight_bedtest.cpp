// dns preflight through the real binary, inside the daemon test bed (its own
// network namespace: nothing leaves the machine), against a small DNS
// hierarchy of Debian 12's PowerDNS 4.7 (sqlite3 backend) on addresses of the
// bed's loopback:
//   registry   127.0.0.53 (the system resolver of the bed) and 192.0.2.201
//              (a.nic.test): the TLD "test" with its delegations, and the
//              zones of the nameserver host names;
//   node       192.0.2.53 (ns1.kelvra.example), the node's own server, API on
//              127.0.0.1:953: shop.test, and silent.test, whose delegation
//              names only ns2.kelvra.example;
//   elsewhere  198.51.100.53 (ns1.away.example): away.test.
// ns2.kelvra.example is 192.0.2.54, where nothing listens.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "dnsrecord/preflight.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::dnsrecord {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;

// One key in three places that must agree: the node server's configuration, the key file kelvctl's
// side reads, and the readiness probe's request header.
constexpr const char* kAPIKey = "preflightbedkey0123456789";

// Paths carry the server's name, so three servers run side by side without sharing a database or a
// socket directory. An api of 0 leaves out the whole webserver block; otherwise it is the port of
// the HTTP API on loopback.
std::string conf(const std::string& name, const std::string& addresses, int api) {
  return "launch=gsqlite3\ngsqlite3-database=/var/lib/pdns-" + name + "/pdns.sqlite3\n" +
         "local-address=" + addresses + "\nlocal-port=53\nsocket-dir=/run/pdns-" + name + "\n" +
         "security-poll-suffix=\n" +
         (api ? "api=yes\napi-key=" + std::string(kAPIKey) + "\nwebserver=yes\nwebserver-address=127.0.0.1\n" +
                    "webserver-port=" + std::to_string(api) + "\nwebserver-allow-from=127.0.0.0/8\n"
              : "");
}

// Starts one server as a transient unit with the zones given as zone files.
void serve(Bed& bed, const std::string& name, const std::string& addresses, int api,
           const std::vector<std::pair<std::string, std::string>>& zones) {
  // The configuration has to be on disk first, because pdnsutil below finds the database through
  // it.
  bed.WriteFile("/etc/pdns-" + name + "/pdns.conf", conf(name, addresses, api));
  // With set -e the first failing step ends the script, so its status and output reach the
  // assertion at the end. The schema goes in before any zone, as load-zone writes into its tables.
  std::string sh = "set -e; mkdir -p /var/lib/pdns-" + name + " /run/pdns-" + name + "; sqlite3 /var/lib/pdns-" +
                   name + "/pdns.sqlite3 < /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql; ";
  // Zones are loaded straight into the database while the server is not yet running, so it starts
  // with its full content.
  for (const auto& [zone, text] : zones) {
    bed.WriteFile("/tmp/" + name + "-" + zone + ".zone", text);
    sh += "pdnsutil --config-dir=/etc/pdns-" + name + " load-zone " + zone + " /tmp/" + name + "-" + zone +
          ".zone >/dev/null; ";
  }
  // The server stays in the foreground as the main process of its unit. systemd-run returns once
  // the unit is started, not once port 53 answers, which is why SetUpTestSuite polls afterwards.
  sh += "chown -R pdns:pdns /var/lib/pdns-" + name + " /run/pdns-" + name + "; systemd-run --quiet --unit=pdns-" +
        name + " /usr/sbin/pdns_server --guardian=no --daemon=no --disable-syslog --write-pid=no --config-dir=/etc/pdns-" +
        name;
  BedResult r = bed.Sh(sh);
  // ASSERT returns from this helper only, not from its caller: SetUpTestSuite goes on to the next
  // server, and its readiness loop has to notice the absence.
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Everything appended after this header is relative to the zone unless it ends in a dot: "ns1" in
// kelvra.example becomes ns1.kelvra.example, while "ns1.kelvra.example." stays as it is.
std::string soa(const std::string& zone) {
  return "$ORIGIN " + zone + ".\n@ 3600 IN SOA a.nic.test. hostmaster.example. 1 3600 600 86400 300\n";
}

// Servers and node files are built once for the suite in the shared bed, so a test that changes
// them changes them for those that follow.
class PreflightBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    // Adding an address that lo already has fails, hence the "|| true". The resolver line sends
    // the system's host lookups to the registry server, which is how nameserver host names get
    // their addresses.
    BedResult r = bed.Sh(
        "set -e; for a in 192.0.2.53 192.0.2.54 192.0.2.201 198.51.100.53 127.0.0.53; do "
        "ip addr add $a/32 dev lo 2>/dev/null || true; done; echo 'nameserver 127.0.0.53' >/etc/resolv.conf");
    ASSERT_EQ(r.status, 0) << r.err;
    // gone.test is left out so that the registry answers NXDOMAIN for it. The nameservers of shop,
    // away and silent lie outside "test", so the delegation brings no address for them and each
    // has to be resolved separately.
    std::string tld = soa("test") +
                      "@ 3600 IN NS a.nic.test.\n"
                      "a.nic 3600 IN A 192.0.2.201\n"
                      "shop 3600 IN NS ns1.kelvra.example.\nshop 3600 IN NS ns2.kelvra.example.\n"
                      "away 3600 IN NS ns1.away.example.\n"
                      "silent 3600 IN NS ns2.kelvra.example.\n";
    std::string kelvra = soa("kelvra.example") + "@ 3600 IN NS a.nic.test.\nns1 3600 IN A 192.0.2.53\n"
                                                 "ns2 3600 IN A 192.0.2.54\n";
    std::string away = soa("away.example") + "@ 3600 IN NS a.nic.test.\nns1 3600 IN A 198.51.100.53\n";
    serve(bed, "registry", "127.0.0.53, 192.0.2.201", 0, {{"test", tld}, {"kelvra.example", kelvra}, {"away.example", away}});
    serve(bed, "away", "198.51.100.53", 0,
          {{"away.test", soa("away.test") + "@ 3600 IN NS ns1.away.example.\n@ 300 IN A 198.51.100.80\n"}});
    serve(bed, "node", "192.0.2.53", 953,
          {{"shop.test", soa("shop.test") +
                             "@ 3600 IN NS ns1.kelvra.example.\n@ 3600 IN NS ns2.kelvra.example.\n"
                             "@ 300 IN A 192.0.2.10\nwww 300 IN A 192.0.2.10\n"},
           {"silent.test", soa("silent.test") + "@ 3600 IN NS ns2.kelvra.example.\n@ 300 IN A 192.0.2.10\n"}});

    bed.WriteFile("/etc/kelvra/node.yaml",
                  "hostname: node1.kelvra.example\nroles: [web, dns]\nipv4: 192.0.2.10\n"
                  "ips:\n  - address: 192.0.2.10\n    type: shared\n");
    // These two names are also the set expected for a name with no zone here, such as away.test.
    bed.WriteFile("/etc/kelvra/dns.yaml",
                  "mode: primary\nnameservers: [ns1.kelvra.example, ns2.kelvra.example]\napi_port: 953\n");
    bed.WriteFile("/etc/kelvra/secrets/pdns-api.key", kAPIKey, 0600);
    bed.WriteFile("/etc/kelvra/accounts/alice.yaml", "username: alice\ntype: user\n");
    // A domain file makes its name hosted. blog.shop.test gets none, which the test relies on.
    bed.WriteFile("/etc/kelvra/domains/shop.test.yaml", "name: shop.test\naccount: alice\n");
    bed.WriteFile("/etc/kelvra/domains/silent.test.yaml", "name: silent.test\naccount: alice\n");
    // Up to 100 rounds, each passing only if the node's database, its API with the key, the
    // registry and the away server all respond. A failed probe costs 0.2 seconds of sleep plus
    // whatever dig waited.
    r = bed.Sh("for i in $(seq 100); do pdnsutil --config-dir=/etc/pdns-node list-all-zones >/dev/null 2>&1 && "
               "curl -sf -H 'X-API-Key: " + std::string(kAPIKey) +
               "' http://127.0.0.1:953/api/v1/servers/localhost/zones >/dev/null && "
               "dig +short +time=1 @127.0.0.53 a.nic.test | grep -q 192.0.2.201 && "
               "dig +short +time=1 @198.51.100.53 away.test | grep -q 198.51.100.80 && exit 0; sleep 0.2; done; exit 1");
    ASSERT_EQ(r.status, 0) << bed.Diagnose("pdns-registry") << bed.Diagnose("pdns-node") << bed.Diagnose("pdns-away");
  }
};

// One call covers every verdict except "provider", then a second call checks the plain text form.
TEST_F(PreflightBed, VerdictsOfTheLiveHierarchy) {
  Bed& bed = Bed::Shared();
  // The trailing comma, the capitals and the final dot are deliberate: each name must come back
  // normalised, and in the order given, since the table below is matched by position.
  BedResult r = bed.Exec({bed.Kelvctl(), "dns", "preflight", "shop.test", "away.test,", "gone.test", "Blog.Shop.Test.",
                          "silent.test", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::vector<DNSPreflight> items;
  ASSERT_TRUE(base::UnmarshalJSON(r.out, items)) << r.out;
  struct Want {
    std::string name, verdict, reason;
    std::vector<std::string> codes;
  } want[] = {
      {"shop.test", "here", "", {"name_points_here"}},
      {"away.test", "elsewhere", "", {"delegation_elsewhere", "address_elsewhere"}},
      {"gone.test", "unmeasured", "not_registered", {"preflight_not_measured"}},
      {"blog.shop.test", "here", "", {"name_points_here"}},
      {"silent.test", "unmeasured", "nameservers_silent", {"preflight_not_measured"}},
  };
  std::string json = r.out;
  // Fatal on purpose, as the loop indexes want with the same counter.
  ASSERT_EQ(items.size(), std::size(want)) << json;
  for (size_t i = 0; i < items.size(); i++) {
    const auto& it = items[i];
    EXPECT_EQ(it.Name, want[i].name) << json;
    EXPECT_EQ(it.Verdict, want[i].verdict) << want[i].name << "\n" << json;
    EXPECT_EQ(it.Reason, want[i].reason) << want[i].name << "\n" << json;
    std::vector<std::string> codes;
    for (const auto& f : it.Impacts) codes.push_back(f.Code);
    // The whole list is compared, so an extra finding or another order fails too.
    EXPECT_EQ(codes, want[i].codes) << want[i].name << "\n" << json;
  }
  // shop.test: the belonging set from the node's own server, the delegation
  // from the registry, the address from the delegated servers.
  const std::vector<std::string> ours = {"ns1.kelvra.example", "ns2.kelvra.example"};
  EXPECT_EQ(items[0].Expected, ours);
  EXPECT_EQ(items[0].Delegated, ours);
  // ns2 never answers, so this address comes from ns1 alone: one responding server is enough.
  EXPECT_EQ(items[0].Addresses, std::vector<std::string>{"192.0.2.10"});
  EXPECT_TRUE(items[0].DNSHere);
  EXPECT_TRUE(items[0].Hosted);
  // blog.shop.test is judged through the zone above it. That zone holds no record for it, yet its
  // verdict is "here", so a name without an address is not counted as pointing elsewhere.
  EXPECT_EQ(items[3].Zone, "shop.test");
  EXPECT_FALSE(items[3].Hosted);

  BedResult text = bed.Exec({bed.Kelvctl(), "dns", "preflight", "away.test"});
  ASSERT_EQ(text.status, 0) << text.err;
  // Compared as a whole, so column widths, the order of the lines and the wording of both findings
  // are fixed by this test.
  EXPECT_EQ(text.out,
            "elsewhere  away.test\n"
            "  belongs    ns1.kelvra.example, ns2.kelvra.example\n"
            "  delegated  ns1.away.example\n"
            "  answers    198.51.100.80\n"
            "  warning   away.test is delegated to ns1.away.example, not to this platform, so the records edited here "
            "are not what the internet reads. At the registrar of away.test, set the nameservers to: "
            "ns1.kelvra.example, ns2.kelvra.example.\n"
            "  warning   the nameservers ns1.away.example answer 198.51.100.80 for away.test, which is not this server. "
            "It should answer 192.0.2.10.\n");
}

}  // namespace
}  // namespace kelvra::dnsrecord
