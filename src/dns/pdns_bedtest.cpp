// The PowerDNS API client, the query client and dns.status against Debian 12's
// real pdns_server (4.7, sqlite3 backend) in the daemon test bed. Three
// servers, all on the bed's own loopback:
//   A  the unit "pdns" (its ExecStart pointed at /etc/pdns-a): DNS on
//      127.0.0.2:53 and ::1, API on 127.0.0.1:953, transfers allowed to
//      loopback;
//   B  a transient unit: DNS on 127.0.0.3:53, API on 8082, transfers allowed
//      to no one; holds shared.test for a foreign primary;
//   late  started 3 s after the suite asks for it, API on 8083 (waitForAPI).
// The test process joins the bed's network namespace, so the client talks to
// the servers over the bed's loopback directly.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "dns/api.hpp"
#include "dns/credentials.hpp"
#include "dns/dns_serial.hpp"
#include "dns/replication_health.hpp"
#include "dns/role.hpp"
#include "sys/render.hpp"
#include "dns/tsig.hpp"
#include "dns/query.hpp"
#include "opreg/ctx.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::dns {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::Undo;

constexpr const char* kKeyA = "bedtestkeyA0123456789xyz";
constexpr const char* kKeyB = "bedtestkeyB0123456789xyz";

std::string conf(const std::string& name, const std::string& dns, int api, const std::string& key,
                 const std::string& axfr) {
  return "launch=gsqlite3\n"
         "gsqlite3-database=/var/lib/pdns-" + name + "/pdns.sqlite3\n"
         "gsqlite3-dnssec=yes\n"
         "local-address=" + dns + "\n"
         "local-address-nonexist-fail=no\n"
         "local-port=53\n"
         "api=yes\napi-key=" + key + "\n"
         "webserver=yes\nwebserver-address=127.0.0.1\nwebserver-port=" + std::to_string(api) + "\n"
         "webserver-allow-from=127.0.0.0/8\n"
         "socket-dir=/run/pdns-" + name + "\n"
         "primary=yes\n"
         "allow-axfr-ips=" + axfr + "\n"
         "security-poll-suffix=\n";
}

std::string prepare(const std::string& name) {
  return "mkdir -p /var/lib/pdns-" + name + " /run/pdns-" + name + " && rm -f /var/lib/pdns-" + name +
         "/pdns.sqlite3 && python3 -c 'import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); "
         "c.executescript(open(\"/usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql\").read()); c.commit()' "
         "/var/lib/pdns-" + name + "/pdns.sqlite3 && chown -R pdns:pdns /var/lib/pdns-" + name + " /run/pdns-" + name;
}

const char* kRun = "/usr/sbin/pdns_server --guardian=no --daemon=no --disable-syslog --write-pid=no";

// A rendered configuration made runnable as instance `name` of the bed: the
// SQL backend swapped for sqlite3, and with `listen` the listening addresses
// narrowed to the instance's own. The local stub resolver of the image is not
// running: ALIAS expansion only needs the setting to be accepted.
std::string bedConf(std::string_view rendered, const std::string& name, const std::string& listen = "") {
  std::string conf;
  while (!rendered.empty()) {
    size_t nl = rendered.find('\n');
    std::string_view line = rendered.substr(0, nl);
    if (!listen.empty() && line.starts_with("local-address="))
      conf += "local-address=" + listen + "\n";
    else if (!line.starts_with("launch=") && !line.starts_with("gmysql-") && !line.starts_with("gpgsql-"))
      conf += std::string(line) + "\n";
    if (nl == std::string_view::npos) break;
    rendered.remove_prefix(nl + 1);
  }
  return conf + "launch=gsqlite3\ngsqlite3-database=/var/lib/pdns-" + name + "/pdns.sqlite3\ngsqlite3-dnssec=yes\n" +
         "socket-dir=/run/pdns-" + name + "\nsecurity-poll-suffix=\n";
}

// pdnsutil on the front of PATH, run inside the bed against one instance's
// configuration; the old PATH comes back with the object.
class PdnsutilBridge {
 public:
  PdnsutilBridge() : path_(std::getenv("PATH")) { setenv("PATH", (bin_.path() + ":" + path_).c_str(), 1); }
  ~PdnsutilBridge() { setenv("PATH", path_.c_str(), 1); }
  void aim(const std::string& configDir) {
    kelvra::testing::WriteFile(bin_.path() + "/pdnsutil", "#!/bin/sh\nexec nsenter -t " +
                                                              std::to_string(Bed::Shared().Leader()) +
                                                              " -a /usr/bin/pdnsutil --config-dir=" + configDir +
                                                              " \"$@\"\n");
    ::chmod((bin_.path() + "/pdnsutil").c_str(), 0755);
  }

 private:
  kelvra::testing::TempDir bin_;
  std::string path_;
};

class PDNSBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/pdns-a/pdns.conf", conf("a", "127.0.0.2, ::1", 953, kKeyA, "127.0.0.0/8, ::1"));
    bed.WriteFile("/etc/pdns-b/pdns.conf", conf("b", "127.0.0.3", 8082, kKeyB, "192.0.2.1/32"));
    bed.WriteFile("/etc/pdns-late/pdns.conf", conf("late", "127.0.0.5", 8083, kKeyB, "192.0.2.1/32"));
    bed.WriteFile("/etc/systemd/system/pdns.service.d/bedtest.conf",
                  std::string("[Service]\nExecStart=\nExecStart=") + kRun + " --config-dir=/etc/pdns-a\n");
    auto r = bed.Sh(prepare("a") + " && " + prepare("b") + " && " + prepare("late") +
                    " && systemctl daemon-reload && systemctl start pdns && systemd-run --quiet --unit=pdns-b " +
                    kRun + " --config-dir=/etc/pdns-b");
    ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("pdns");
    int fd = open(("/proc/" + std::to_string(bed.Leader()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    ASSERT_TRUE(a().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns");
    ASSERT_TRUE(b().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns-b");
    ASSERT_TRUE(a().createZone(zone("example.test", "ns1.example.test.")));
    pdnsZone shared = zone("shared.test", "ns1.foreign.test.");
    ASSERT_TRUE(b().createZone(shared));
  }

  static pdnsClient a() { return pdnsClient("http://127.0.0.1:953/api/v1/servers/localhost", kKeyA); }
  // The node's own pdns unit, as the dns role runs it, in place of server
  // A for one test: node.yaml names a dns node and dns.yaml holds
  // `dnsYAML`. Returns what puts server A back.
  static std::function<void()> nodeServer(const std::string& dnsYAML) {
    Bed& bed = Bed::Shared();
    std::function<void()> serverA([&bed] {
      bed.Sh("systemctl stop pdns pdns-p; systemctl reset-failed pdns-p 2>/dev/null; rm -f /usr/local/sbin/apt-get "
             "/usr/local/bin/dpkg-query /run/kelvra-test-apt.log /etc/kelvra/node.yaml /etc/kelvra/dns.yaml "
             "/etc/powerdns/pdns.d/kelvra.conf; rm -rf /etc/kelvra/secrets/dns-tsig");
      bed.WriteFile("/etc/systemd/system/pdns.service.d/bedtest.conf",
                    std::string("[Service]\nExecStart=\nExecStart=") + kRun + " --config-dir=/etc/pdns-a\n");
      bed.Sh("systemctl daemon-reload && systemctl start pdns");
      EXPECT_TRUE(a().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns");
    });
    EXPECT_EQ(bed.Sh("systemctl stop pdns && rm -f /etc/systemd/system/pdns.service.d/bedtest.conf && "
                     "systemctl daemon-reload && systemctl start mariadb").status,
              0)
        << bed.Diagnose("mariadb");
    bed.WriteFile("/usr/local/sbin/apt-get", "#!/bin/sh\necho \"apt-get $*\" >> /run/kelvra-test-apt.log\n", 0755);
    bed.WriteFile("/usr/local/bin/dpkg-query",
                  "#!/bin/sh\n/usr/bin/dpkg-query \"$@\" | sed 's/\t4\\.7\\.[^\t]*$/\t5.1.0-1bed/'\n", 0755);
    bed.WriteFile("/etc/kelvra/node.yaml",
                  "hostname: bed1.bed.test\nroles: [dns]\nipv4: 127.0.0.31\n"
                  "ips:\n  - address: 127.0.0.31\n    type: shared\n"
                  "updates:\n  repo:\n    url: file:/srv/kelvra-repo\nfirewall:\n  watch:\n    disabled:\n      - sshd\n");
    bed.WriteFile("/etc/kelvra/dns.yaml", dnsYAML);
    return serverA;
  }

  static testing::BedResult nodeReconcile(Bed& bed) {
    return bed.Exec({"env", "KELVCTL_TESTBED_CLI=1", bed.TestbedBinary(), "testbed", "web-reconcile"});
  }

  static pdnsClient b() { return pdnsClient("http://127.0.0.1:8082/api/v1/servers/localhost", kKeyB); }

  static pdnsClient startReplPrimary(opreg::Ctx& ctx, PdnsutilBridge& pdnsutil);

  static pdnsZone zone(const std::string& name, const std::string& mname) {
    pdnsZone z;
    z.Name = name;
    z.Kind = "Master";
    z.SOAEditAPI = "SOA-EDIT-INCREASE";
    z.RRsets = {{.Name = name + ".", .Type = "SOA", .TTL = 3600,
                 .Records = {{mname + " hostmaster." + name + ". 2026010101 10800 3600 604800 3600"}}},
                {.Name = name + ".", .Type = "NS", .TTL = 3600, .Records = {{mname}}}};
    return z;
  }
};

TEST_F(PDNSBed, ZonesWithAndWithoutTheDotAndWithASlash) {
  pdnsClient c = a();
  auto dotted = c.getZone("example.test.");
  auto bare = c.getZone("example.test");
  ASSERT_TRUE(dotted) << dotted.error().Message();
  ASSERT_TRUE(bare);
  EXPECT_EQ(dotted->Name, "example.test.");
  EXPECT_EQ(bare->Name, "example.test.");
  EXPECT_EQ(bare->Kind, "Master");
  EXPECT_NE(bare->findRRset("EXAMPLE.test", "SOA"), nullptr);
  EXPECT_TRUE(c.zoneExists("example.test"));
  EXPECT_FALSE(c.zoneExists("absent.test"));
  auto missing = c.getZone("absent.test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("powerdns api: ")) << missing.error().Message();

  // A classless reverse zone: the slash travels escaped.
  std::string rev = "0/26.2.0.192.in-addr.arpa";
  auto created = c.createZone(zone(rev, "ns1.example.test."));
  ASSERT_TRUE(created) << created.error().Message();
  auto got = c.getZone(rev);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Name, rev + ".");
  auto zones = c.listZones();
  ASSERT_TRUE(zones);
  int found = 0;
  for (const pdnsZone& z : *zones) found += z.Name == rev + "." || z.Name == "example.test.";
  EXPECT_EQ(found, 2);
  EXPECT_TRUE(c.deleteZone(rev));
  EXPECT_FALSE(c.zoneExists(rev));
}

TEST_F(PDNSBed, PatchReplaceAndDeleteAndTheErrorObject) {
  pdnsClient c = a();
  ASSERT_TRUE(c.patchRRsets("example.test", {{.Name = "www.example.test", .Type = "A", .TTL = 300,
                                              .Records = {{"192.0.2.10"}, {"192.0.2.11"}}}}));
  auto z = c.getZone("example.test");
  ASSERT_TRUE(z);
  const RRSet* www = z->findRRset("www.example.test", "A");
  ASSERT_NE(www, nullptr);
  EXPECT_EQ(www->TTL, 300);
  EXPECT_TRUE(SameRecords(www->Records, {{"192.0.2.11"}, {"192.0.2.10"}}));
  EXPECT_GT(z->Serial, 2026010101);  // SOA-EDIT-API raised it

  ASSERT_TRUE(c.patchRRsets("example.test", {{.Name = "www.example.test.", .Type = "A", .ChangeType = "DELETE"}}));
  z = c.getZone("example.test");
  EXPECT_EQ(z->findRRset("www.example.test", "A"), nullptr);

  auto bad = c.patchRRsets("example.test", {{.Name = "bad.example.test", .Type = "A", .TTL = 60,
                                              .Records = {{"not-an-address"}}}});
  ASSERT_FALSE(bad);
  // 4.7 words the error object its own way: the kind, the server's text.
  EXPECT_TRUE(bad.error().Message().starts_with("powerdns api: ")) << bad.error().Message();
  EXPECT_NE(bad.error().Message().find("not-an-address"), std::string::npos) << bad.error().Message();
  EXPECT_EQ(bad.error().Message().find("Unprocessable"), std::string::npos) << "the error object was not read";
}

TEST_F(PDNSBed, MetadataSetUnsetIdempotent) {
  pdnsClient c = a();
  auto none = c.metadata("example.test", "ALLOW-AXFR-FROM");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(*c.setMetadata("example.test", "ALLOW-AXFR-FROM", {}));
  EXPECT_TRUE(*c.setMetadata("example.test", "ALLOW-AXFR-FROM", {"192.0.2.1", "192.0.2.2"}));
  EXPECT_FALSE(*c.setMetadata("example.test", "ALLOW-AXFR-FROM", {"192.0.2.2", "192.0.2.1"}));
  auto two = c.metadata("example.test", "ALLOW-AXFR-FROM");
  EXPECT_TRUE(sameStrings(*two, {"192.0.2.1", "192.0.2.2"}));
  auto removed = c.setMetadata("example.test", "ALLOW-AXFR-FROM", {});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(c.metadata("example.test", "ALLOW-AXFR-FROM")->empty());
}

TEST_F(PDNSBed, TSIGKeysAndSlaveKeys) {
  pdnsClient c = a();
  const std::string secret = "c2VjcmV0LXNlY3JldC1zZWNyZXQtc2VjcmV0LTAxMjM0NTY3ODk=";
  ASSERT_TRUE(c.putTSIGKey("xfr-key", "", "hmac-sha256", secret));
  auto id = c.findTSIGKey("XFR-KEY", "HMAC-SHA256");
  ASSERT_TRUE(id);
  ASSERT_FALSE(id->empty());
  EXPECT_EQ(*c.tsigKeyMaterial(*id), secret);
  const std::string other = "b3RoZXItb3RoZXItb3RoZXItb3RoZXItMDEyMzQ1Njc4OQ==";
  ASSERT_TRUE(c.putTSIGKey("xfr-key", "", "hmac-sha256", other));  // PUT to the found id
  EXPECT_EQ(*c.tsigKeyMaterial(*id), other);
  EXPECT_EQ(c.tsigKeys()->size(), 1u);

  auto changed = c.setSlaveTSIGKeys("example.test", {*id});
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(*changed);
  EXPECT_FALSE(*c.setSlaveTSIGKeys("example.test", {*id}));
  EXPECT_TRUE(*c.setSlaveTSIGKeys("example.test", {}));  // an explicit []
  EXPECT_TRUE(c.getZone("example.test")->SlaveTSIGKeyIDs.empty());
  EXPECT_FALSE(*c.setSlaveTSIGKeys("example.test", {}));

  ASSERT_TRUE(c.deleteTSIGKey("xfr-key", "hmac-sha256"));
  EXPECT_TRUE(c.findTSIGKey("xfr-key", "hmac-sha256")->empty());
  EXPECT_TRUE(c.deleteTSIGKey("xfr-key", "hmac-sha256"));  // absent: nothing sent
  // A key that vanished between the lookup and the DELETE: 5.x says "Could
  // not find", 4.7 a bare 404; either is the not-found kind.
  base::Error gone = c.do_("DELETE", "/tsigkeys/nosuchkey.", nullptr, nullptr, nullptr);
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone.Message().find("Could not find") != std::string::npos ||
              gone.Message().starts_with("powerdns api: 404 "))
      << gone.Message();
}

TEST_F(PDNSBed, ExportZone) {
  auto text = a().exportZone("example.test");
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_NE(text->find("example.test.\t3600\tIN\tSOA\tns1.example.test. hostmaster.example.test."), std::string::npos)
      << *text;
  auto missing = a().exportZone("absent.test");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("powerdns api: 4")) << missing.error().Message();
}

TEST_F(PDNSBed, WaitForAPIFindsALateServer) {
  Bed& bed = Bed::Shared();
  auto r = bed.Sh(std::string("systemd-run --quiet --unit=pdns-late --on-active=3 --timer-property=AccuracySec=10ms ") + kRun +
                  " --config-dir=/etc/pdns-late");
  ASSERT_EQ(r.status, 0) << r.err;
  Undo stop([&] { bed.Sh("systemctl stop pdns-late pdns-late.timer"); });
  pdnsClient late("http://127.0.0.1:8083/api/v1/servers/localhost", kKeyB);
  auto start = std::chrono::steady_clock::now();
  auto up = late.waitForAPI(std::chrono::seconds(20));
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(up) << up.error().Message() << bed.Diagnose("pdns-late");
  EXPECT_GE(took, 2.9);
  EXPECT_LE(took, 4.5);  // 3 s, the server's start and one 500 ms step
}

TEST_F(PDNSBed, QueriesTruncationAndIPv6) {
  std::vector<Record> big;
  for (int i = 0; i < 24; ++i) big.push_back({QuoteTXT(std::to_string(i) + std::string(240, 'x'))});
  ASSERT_TRUE(a().patchRRsets("example.test", {{.Name = "big.example.test", .Type = "TXT", .TTL = 60, .Records = big}}));
  auto txt = queryAt("127.0.0.2", "big.example.test", "TXT");
  ASSERT_TRUE(txt) << txt.error().Message();
  EXPECT_EQ(txt->size(), 24u);  // more than 4096 bytes: the TCP answer

  auto soa = queryAt("127.0.0.2:53", "example.test", "SOA");
  ASSERT_TRUE(soa);
  ASSERT_EQ(soa->size(), 1u);
  EXPECT_EQ((*soa)[0].Fields[0], "ns1.example.test.");

  auto none = queryAt("127.0.0.2", "nowhere.example.test", "A");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());

  auto refused = queryAt("127.0.0.2", "elsewhere.invalid", "A");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "127.0.0.2 answered REFUSED for elsewhere.invalid/A");

  auto v6 = queryAt("::1", "example.test", "NS");
  if (!v6 && v6.error().Message().find("[::1]:53") == std::string::npos)
    GTEST_SKIP() << "no IPv6 loopback in the bed: " << v6.error().Message();
  ASSERT_TRUE(v6) << v6.error().Message();
  ASSERT_EQ(v6->size(), 1u);
  EXPECT_EQ((*v6)[0].Data(), "ns1.example.test.");
}

TEST_F(PDNSBed, SOAProbeAndTransfers) {
  auto soa = soaAt("127.0.0.2", "example.test");
  ASSERT_TRUE(soa) << soa.error().Message();
  ASSERT_TRUE(soa->has_value());
  EXPECT_EQ((*soa)->MName, "ns1.example.test.");
  auto elsewhere = soaAt("127.0.0.3", "example.test");  // B answers REFUSED
  ASSERT_TRUE(elsewhere);
  EXPECT_FALSE(elsewhere->has_value());

  auto xfr = axfrFrom("127.0.0.2", "example.test");
  ASSERT_TRUE(xfr) << xfr.error().Message();
  ASSERT_GE(xfr->size(), 3u);
  EXPECT_EQ(xfr->front().Type, "SOA");
  EXPECT_EQ(xfr->back().Type, "SOA");

  auto refused = axfrFrom("127.0.0.3", "shared.test");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("AXFR from 127.0.0.3: ")) << refused.error().Message();
  EXPECT_TRUE(refused.error().Message().ends_with(" (does it allow transfers from this node?)"))
      << refused.error().Message();

  auto dead = axfrFrom("127.0.0.9", "example.test");
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().Message().starts_with("AXFR from 127.0.0.9: dial: ")) << dead.error().Message();
}

TEST_F(PDNSBed, SecondaryGuards) {
  state::DNSState st;
  // The first address is silent (nothing on 127.0.0.9), the second answers.
  st.AddSecondary("ns2.shared.example", {"127.0.0.9", "127.0.0.3"}, true, true, "", false);
  st.AddSecondary("ns3.example", {"127.0.0.2"}, true, true, "", false);

  base::Error conflict = checkZoneConflict(st, "shared.test", {"ns1.example.test."});
  ASSERT_TRUE(conflict);
  EXPECT_EQ(conflict.Message(),
            "secondary ns2.shared.example (127.0.0.3) already serves shared.test for primary ns1.foreign.test.\n"
            "  This guard exists because that nameserver is shared: publishing the zone\n"
            "  here would take it away from the server that owns it.\n"
            "  Take it over anyway with --takeover, or turn the guard off for that\n"
            "  secondary with: kelvctl dns secondary add ns2.shared.example --no-check-domain");
  EXPECT_FALSE(checkZoneConflict(st, "example.test", {"NS1.Example.Test."}));
  EXPECT_FALSE(checkZoneConflict(st, "shared.test", {"ns1.foreign.test"}));

  auto sharedSOA = soaAt("127.0.0.3", "shared.test");
  ASSERT_TRUE(sharedSOA && sharedSOA->has_value());
  uint32_t serial = (*sharedSOA)->Serial;
  auto claims = claimsOnSecondaries(st, "shared.test");
  ASSERT_EQ(claims.size(), 1u);
  EXPECT_EQ(claims[0].Secondary, "ns2.shared.example");
  EXPECT_EQ(claims[0].Primary, "ns1.foreign.test");
  EXPECT_EQ(claims[0].Serial, serial);

  st.Secondaries[0].CheckDomain = false;
  EXPECT_FALSE(checkZoneConflict(st, "shared.test", {"ns1.example.test"}));
  EXPECT_EQ(claimsOnSecondaries(st, "shared.test").size(), 1u);

  EXPECT_EQ(takeoverSerial(st, "shared.test", 100), serial + 1);
  EXPECT_EQ(takeoverSerial(st, "shared.test", serial + 5), serial + 5);

  std::vector<std::string> warnings;
  opreg::Ctx ctx;
  ctx.Warn = [&](const std::string& line) { warnings.push_back(line); };
  std::chrono::milliseconds waited{0};
  setSleepForTest([&](std::chrono::milliseconds d) { waited = d; });
  warnTakeoverIncomplete(ctx, st, "shared.test", {"ns1.example.test"});
  setSleepForTest(nullptr);
  EXPECT_EQ(waited, std::chrono::milliseconds(3000));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(
      "[kelvra] warning: ns2.shared.example still answers shared.test from its own copy (primary ns1.foreign.test)."));

  // The stub resolver seam: A answers the NS question; its name does not resolve.
  setResolverForTest("127.0.0.2");
  std::vector<std::string> names;
  auto ns = authoritativeServers("example.test", &names);
  setResolverForTest("");
  ASSERT_FALSE(ns);
  EXPECT_EQ(ns.error().Message(), "none of the nameservers of example.test resolve (ns1.example.test)");
  EXPECT_EQ(names, std::vector<std::string>{"ns1.example.test"});
  setResolverForTest("127.0.0.2");
  auto nothing = authoritativeServers("nowhere.example.test");
  setResolverForTest("");
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().Message(), "no NS records found for nowhere.example.test");
}

TEST_F(PDNSBed, DNSStatusCommand) {
  Bed& bed = Bed::Shared();
  Undo gone([&] { bed.Sh("systemctl start pdns; rm -f /etc/kelvra/node.yaml /etc/kelvra/dns.yaml"); });
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.example.test\nroles: [dns]\nipv4: 127.0.0.2\n");
  bed.WriteFile("/etc/kelvra/dns.yaml",
                "mode: primary\nnameservers: [localhost]\ncatalog: ns1.catalog.invalid\ndnssec: false\n");
  bed.WriteFile("/etc/kelvra/secrets/pdns-api.key", std::string(kKeyA) + "\n", 0600);
  auto r = bed.Exec({bed.Kelvctl(), "dns", "status"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("mode          primary\nservice       running\napi           ok (127.0.0.1:953)\n"
                       "zones         "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("              ! localhost resolves to "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", which is neither this node nor a registered secondary — register it (kelvctl dns secondary "
                       "add localhost) or correct the address\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("secondaries   (none) — this zone data exists on one machine only"), std::string::npos);

  // PowerDNS stopped.
  bed.Sh("systemctl stop pdns");
  r = bed.Exec({bed.Kelvctl(), "dns", "status"});
  bed.Sh("systemctl start pdns");
  EXPECT_NE(r.out.find("service       not running\napi           unreachable: powerdns api: "), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("\nzones "), std::string::npos);

  // A secondary lists its primaries.
  bed.WriteFile("/etc/kelvra/dns.yaml",
                "mode: secondary\nprimaries:\n  - host: ns1.primary.test\n    ips: [192.0.2.1, 192.0.2.2]\n");
  r = bed.Exec({bed.Kelvctl(), "dns", "status"});
  EXPECT_NE(r.out.find("primary       ns1.primary.test             192.0.2.1,192.0.2.2      catalog (autoprimary only), "
                       "unsigned"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("nameservers"), std::string::npos);

  // Without the role: role_required, before PowerDNS is asked.
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.example.test\nroles: [DNS]\nipv4: 127.0.0.2\n");
  r = bed.Exec({bed.Kelvctl(), "dns", "status"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("this node does not have the dns role (kelvctl role add dns)"), std::string::npos)
      << r.out << r.err;
}

TEST_F(PDNSBed, TSIGOperationsThroughTheShippedBinary) {
  Bed& bed = Bed::Shared();
  Undo gone([&] {
    bed.Sh("pdnsutil --config-dir=/etc/pdns-a set-meta example.test TSIG-ALLOW-AXFR; "
           "rm -rf /etc/kelvra/node.yaml /etc/kelvra/dns.yaml /etc/kelvra/secrets/dns-tsig*");
    for (const char* key : {"ns2-example-net", "gen1"})
      for (const char* alg : {"hmac-sha256", "hmac-sha512"}) (void)a().deleteTSIGKey(key, alg);
  });
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.example.test\nroles: [dns]\nipv4: 127.0.0.2\n");
  bed.WriteFile("/etc/kelvra/dns.yaml",
                "mode: primary\nnameservers: [ns1.example.test]\nsecondaries:\n  - host: ns2.example.net\n"
                "    ips: [127.0.0.9]\n    catalog: true\n    check_domain: false\n    tsig_key: ns2-example-net\n");
  bed.WriteFile("/etc/kelvra/secrets/pdns-api.key", std::string(kKeyA) + "\n", 0600);
  pdnsClient c = a();

  // Supplied on standard input, the name mixed-case with blanks around it.
  const std::string secret = "c3VwcGxpZWQtbWF0ZXJpYWwtZm9yLXRoZS10ZXN0LTAxMjM0NTY3ODk=";
  auto r = bed.Exec({bed.Kelvctl(), "dns", "tsig", "set", " NS2-Example-Net ", "--secret-stdin", "--peer",
                     "ns2.example.net", "--json"},
                    secret + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(secret), std::string::npos);
  EXPECT_EQ(r.err.find(secret), std::string::npos);
  auto view = base::ParseJSON(r.out);
  ASSERT_TRUE(view) << r.out;
  EXPECT_EQ(view->Find("name")->text, "ns2-example-net");
  EXPECT_EQ(view->Find("fingerprint")->text, TSIGFingerprint(secret));
  EXPECT_EQ(view->Find("in_use")->items.at(0).text, "secondary ns2.example.net");
  auto id = c.findTSIGKey("ns2-example-net", "hmac-sha256");
  ASSERT_TRUE(id && !id->empty());
  EXPECT_EQ(*c.tsigKeyMaterial(*id), secret);
  std::string created = view->Find("created_at")->text;

  // The installed key signs: an independent client transfers with it.
  // (4.7's API refuses this metadata kind; its own tool sets it.)
  auto allowed = bed.Sh("pdnsutil --config-dir=/etc/pdns-a set-meta example.test TSIG-ALLOW-AXFR ns2-example-net");
  ASSERT_EQ(allowed.status, 0) << allowed.out << allowed.err;
  auto dig = bed.Sh("dig +tcp +noall +answer -y hmac-sha256:ns2-example-net:" + secret +
                    " @127.0.0.2 example.test AXFR");
  EXPECT_NE(dig.out.find("example.test.\t\t3600\tIN\tSOA"), std::string::npos) << dig.out << dig.err;
  // dig checks the answer's signature itself: an unsigned or badly signed answer fails the transfer.
  EXPECT_EQ(dig.out.find("Couldn't verify"), std::string::npos) << dig.out;
  auto wrong = bed.Sh("dig +tcp -y hmac-sha256:ns2-example-net:" + std::string("d3JvbmcK") +
                      " @127.0.0.2 example.test AXFR 2>&1");
  EXPECT_NE(wrong.out.find("Transfer failed."), std::string::npos) << wrong.out;
  bed.Sh("pdnsutil --config-dir=/etc/pdns-a set-meta example.test TSIG-ALLOW-AXFR");

  // Generated, upper-case algorithm: the server holds what the store sealed.
  r = bed.Exec({bed.Kelvctl(), "dns", "tsig", "set", "gen1", "--generate", "--algorithm", "HMAC-SHA512", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  view = base::ParseJSON(r.out);
  EXPECT_EQ(view->Find("algorithm")->text, "hmac-sha512");
  auto gid = c.findTSIGKey("gen1", "hmac-sha512");
  ASSERT_TRUE(gid && !gid->empty());
  std::string material = *c.tsigKeyMaterial(*gid);
  EXPECT_EQ(material.size(), 88u);
  EXPECT_EQ(TSIGFingerprint(material), view->Find("fingerprint")->text);

  // Setting the same material again: no warning, creation time kept.
  r = bed.Exec({bed.Kelvctl(), "dns", "tsig", "set", "ns2-example-net", "--secret-stdin", "--json"}, secret);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_EQ(base::ParseJSON(r.out)->Find("created_at")->text, created);
  // Other material for a key in use: the warning, and the change goes on.
  r = bed.Exec({bed.Kelvctl(), "dns", "tsig", "set", "ns2-example-net", "--generate"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("[kelvra] warning: ns2-example-net is in use by secondary ns2.example.net — replacing its "
                       "material stops those transfers until the other end holds the same key"),
            std::string::npos)
      << r.err;

  r = bed.Exec({bed.Kelvctl(), "dns", "tsig", "list"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("NAME                         ALGORITHM      FINGERPRINT        USED BY\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("gen1                         hmac-sha512    " + TSIGFingerprint(material) + "   (nobody yet)"),
            std::string::npos)
      << r.out;

  // Refusals.
  struct {
    std::vector<std::string> args;
    std::string input, message;
  } refusals[] = {
      {{"set", "Bad Name!"}, "", "\"Bad Name!\" is not a usable TSIG key name (a-z0-9.-_, max 63)"},
      {{"set", "k", "--algorithm", "hmac-md5", "--generate"}, "",
       "unsupported TSIG algorithm \"hmac-md5\" (one of: hmac-sha256, hmac-sha384, hmac-sha512, hmac-sha1, hmac-sha224)"},
      {{"set", "k", "--generate", "--secret-stdin"}, "YQ==", "pass the key material or --generate, not both"},
      {{"set", "k"}, "", "no key material — pipe it in with --secret-stdin"},
      {{"set", "k", "--secret-stdin"}, "n0t-base64-s3cret!", "a TSIG secret is base64; \"…\" is not"},
      {{"remove", "ns2-example-net"}, "",
       "ns2-example-net still authorises secondary ns2.example.net — point those at another key first"},
      {{"remove", "never-made"}, "", "no TSIG key named \"never-made\" on this node"},
  };
  for (const auto& f : refusals) {
    std::vector<std::string> argv = {bed.Kelvctl(), "dns", "tsig"};
    argv.insert(argv.end(), f.args.begin(), f.args.end());
    r = bed.Exec(argv, f.input);
    EXPECT_NE(r.status, 0) << f.args[1];
    EXPECT_NE((r.out + r.err).find(f.message), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("n0t-base64-s3cret!"), std::string::npos);
  }

  r = bed.Exec({bed.Kelvctl(), "dns", "tsig", "remove", "GEN1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(c.findTSIGKey("gen1", "hmac-sha512")->empty());
  ASSERT_TRUE(c.deleteTSIGKey("ns2-example-net", "hmac-sha256"));
}

TEST_F(PDNSBed, ReconcileTSIGKeysRestoresWhatTheServerLost) {
  kelvra::testing::ScopedRoot root;
  std::vector<std::string> logs, warns;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) { logs.push_back(l); };
  ctx.Warn = [&](const std::string& l) { warns.push_back(l); };
  // Nothing stored: the server is not asked (this client reaches nothing).
  pdnsClient nowhere("http://127.0.0.1:1/api/v1/servers/localhost", "x");
  EXPECT_FALSE(reconcileTSIGKeys(ctx, nowhere));

  TSIGStore store;
  const std::string one = "b25lLW9uZS1vbmUtb25lLW9uZS1vbmUtb25lLW9uZS0wMTI=";
  const std::string two = "dHdvLXR3by10d28tdHdvLXR3by10d28tdHdvLXR3by0wMTI=";
  ASSERT_TRUE(store.Put("rk-one", "hmac-sha256", one, "", ""));
  ASSERT_TRUE(store.Put("rk-two", "hmac-sha384", two, "", ""));
  kelvra::testing::WriteFile(paths::Secrets() + "/dns-tsig/rk-zz.enc", "garbage\n");
  pdnsClient c = a();
  Undo gone([&] {
    (void)c.deleteTSIGKey("rk-one", "hmac-sha256");
    (void)c.deleteTSIGKey("rk-two", "hmac-sha384");
  });
  ASSERT_TRUE(c.putTSIGKey("rk-two", "", "hmac-sha384", one));  // present with other material
  EXPECT_FALSE(reconcileTSIGKeys(ctx, c));
  EXPECT_EQ(*c.tsigKeyMaterial(*c.findTSIGKey("rk-one", "hmac-sha256")), one);
  EXPECT_EQ(*c.tsigKeyMaterial(*c.findTSIGKey("rk-two", "hmac-sha384")), two);
  EXPECT_EQ(logs, (std::vector<std::string>{"TSIG key rk-one installed in PowerDNS", "TSIG key rk-two installed in PowerDNS"}));
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_EQ(warns[0], "[kelvra] warning: TSIG key rk-zz cannot be decrypted; transfers that use it will fail");
  // In place: a second run installs nothing.
  logs.clear();
  EXPECT_FALSE(reconcileTSIGKeys(ctx, c));
  EXPECT_TRUE(logs.empty());
  ASSERT_TRUE(c.deleteTSIGKey("rk-one", "hmac-sha256"));
  ASSERT_TRUE(c.deleteTSIGKey("rk-two", "hmac-sha384"));
}

// Each rendered shape (through the 4.x forms) started on the real server:
// 4.7 refuses to start on a setting it does not know, so this catches lines
// only newer servers take. The bed has no MySQL backend, so the backend lines
// are swapped for sqlite3 ones; every other line is started as rendered.
TEST_F(PDNSBed, RenderedConfigurationsStartTheServer) {
  Bed& bed = Bed::Shared();
  state::NodeState bare;
  bare.Hostname = "ns1.example.net";
  state::NodeState v4 = bare;
  v4.IPv4 = "127.0.0.7";
  state::DNSState primary;
  primary.Mode = "primary";
  primary.Catalog = "ns1.catalog.invalid";
  primary.APIPort = 8095;
  state::DNSState keyed = primary;
  keyed.AddSecondary("ns2.example.org", {"198.51.100.2"}, true, false, "ns2-example-org", true);
  keyed.AddSecondary("ns3.example.org", {"198.51.100.3"}, true, false, "", false);
  state::DNSState secondary = primary;
  secondary.Mode = "secondary";
  state::DNSState fed = secondary;
  fed.AddPrimary("ns1.example.com", {"203.0.113.1"}, "ns1.catalog.invalid", "");
  struct {
    const char* name;
    state::NodeState node;
    state::DNSState st;
    bool storePG;
    PDNSVersion version;
    bool starts;
  } cases[] = {{"primary alone", bare, primary, false, {4, 7, 3}, true},
               {"keyed secondaries", v4, keyed, false, {4, 7, 3}, true},
               {"secondary alone", bare, secondary, true, {4, 7, 3}, true},
               {"secondary with a primary", v4, fed, false, {4, 7, 3}, true},
               // The 5.x form names default-catalog-zone, which 4.7 does not know.
               {"keyed secondaries, 5.x form", v4, keyed, false, {5, 1, 0}, false}};
  for (const auto& c : cases) {
    auto text = sys::RenderTemplate("pdns/pdns.conf.tmpl", pdnsConfValues(c.node, c.st, c.storePG, "dbpass",
                                                                          "renderkey0123456789", c.version));
    ASSERT_TRUE(text) << c.name;
    std::string conf = bedConf(*text, "r");
    bed.WriteFile("/etc/pdns-r/pdns.conf", conf);
    auto r = bed.Sh(prepare("r") + " && systemd-run --quiet --unit=pdns-r " + kRun + " --config-dir=/etc/pdns-r");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    pdnsClient client("http://127.0.0.1:8095/api/v1/servers/localhost", "renderkey0123456789");
    auto up = client.waitForAPI(std::chrono::seconds(c.starts ? 15 : 3));
    EXPECT_EQ(bool(up), c.starts) << c.name << ": " << bed.Diagnose("pdns-r") << conf;
    bed.Sh("systemctl stop pdns-r; systemctl reset-failed pdns-r 2>/dev/null; true");
  }
}

// The primary-side steps of the reconcile against server A, with the 4.x
// forms: the producer catalog, TSIG-ALLOW-AXFR through the zones' key ids,
// SOA-EDIT-API, and a serial lifted past a secondary (server B) that holds a
// higher one. pdnsutil runs inside the bed, aimed at A's configuration.
TEST_F(PDNSBed, PrimarySideSteps) {
  Bed& bed = Bed::Shared();
  kelvra::testing::ScopedRoot root;
  PdnsutilBridge pdnsutil;
  pdnsutil.aim("/etc/pdns-a");
  std::vector<std::string> logs, warns;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) { logs.push_back(l); };
  ctx.Warn = [&](const std::string& l) { warns.push_back(l); };
  pdnsClient c = a();
  PDNSVersion v47{4, 7, 3};
  Undo gone([&] {
    for (const char* z : {"soaedit.test", "lift.test", "ns1.catalog.invalid"}) (void)c.deleteZone(z);
    (void)b().deleteZone("lift.test");
    (void)c.deleteTSIGKey("xfr-k", "hmac-sha256");
  });

  state::DNSState st;
  st.Mode = "primary";
  st.Catalog = "ns1.catalog.invalid";
  // No secondary yet: no catalog zone.
  EXPECT_FALSE(ensureCatalogZone(ctx, c, st, v47));
  EXPECT_FALSE(c.zoneExists("ns1.catalog.invalid"));

  const std::string secret = "cHJpbWFyeS1zaWRlLXN0ZXBzLWtleS1tYXRlcmlhbC0wMTI=";
  ASSERT_TRUE(TSIGStore().Put("xfr-k", "hmac-sha256", secret, "", ""));
  ASSERT_FALSE(reconcileTSIGKeys(ctx, c));
  st.AddSecondary("ns-b.example.test", {"127.0.0.3"}, true, false, "xfr-k", true);
  ASSERT_FALSE(ensureCatalogZone(ctx, c, st, v47));
  auto catalog = c.getZone("ns1.catalog.invalid");
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_EQ(catalog->Kind, "Producer");
  EXPECT_EQ(c.getZone("example.test")->Catalog, "ns1.catalog.invalid.");
  EXPECT_NE(std::find(logs.begin(), logs.end(), "catalog zone ns1.catalog.invalid created"), logs.end());

  logs.clear();
  ASSERT_FALSE(applyTSIGAllowAXFR(ctx, c, st, v47));
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().starts_with("TSIG-ALLOW-AXFR updated on ")) << logs.back();
  EXPECT_TRUE(logs.back().ends_with(" zone(s): xfr-k")) << logs.back();
  auto dig = bed.Sh("dig +tcp +noall +answer -y hmac-sha256:xfr-k:" + secret + " @127.0.0.2 example.test AXFR");
  EXPECT_NE(dig.out.find("\tIN\tSOA\t"), std::string::npos) << dig.out << dig.err;
  logs.clear();
  ASSERT_FALSE(applyTSIGAllowAXFR(ctx, c, st, v47));  // in place: nothing changes, nothing logged
  EXPECT_TRUE(logs.empty());
  // Secondaries without keys: the zones lose their keys.
  state::DNSState plain = st;
  plain.Secondaries[0].TSIGKey = "";
  ASSERT_FALSE(applyTSIGAllowAXFR(ctx, c, plain, v47));
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().ends_with(" zone(s): no key — address authorisation only")) << logs.back();
  EXPECT_TRUE(c.getZone("example.test")->MasterTSIGKeyIDs.empty());

  // SOA-EDIT-API on a zone that lacks it; a second pass sends nothing.
  pdnsZone bare = zone("soaedit.test", "ns1.example.test.");
  bare.SOAEditAPI = "";
  ASSERT_TRUE(c.createZone(bare));
  logs.clear();
  ensureSOAEditAPI(ctx, c, "soaedit.test");
  ASSERT_EQ(logs.size(), 1u);
  // 4.7 reports a zone created without the setting as "DEFAULT".
  EXPECT_EQ(logs[0], "soaedit.test: SOA-EDIT-API DEFAULT → SOA-EDIT-INCREASE (changes were not reaching the secondaries)");
  ensureSOAEditAPI(ctx, c, "soaedit.test");
  EXPECT_EQ(logs.size(), 1u);
  EXPECT_EQ(c.getZone("soaedit.test")->SOAEditAPI, "SOA-EDIT-INCREASE");

  // B holds lift.test at a higher serial than A: A's serial goes one past it.
  pdnsZone onA = zone("lift.test", "ns1.example.test.");
  pdnsZone onB = zone("lift.test", "ns1.example.test.");
  onB.RRsets[0].Records[0].Content = "ns1.example.test. hostmaster.lift.test. 2026050505 10800 3600 604800 3600";
  ASSERT_TRUE(c.createZone(onA));
  ASSERT_TRUE(b().createZone(onB));
  // (Both servers raise a serial written through the API once more.)
  int64_t mine = c.getZone("lift.test")->Serial, theirs = b().getZone("lift.test")->Serial;
  ASSERT_GT(theirs, mine);
  auto raised = repairSerial(ctx, c, st, "lift.test");
  ASSERT_TRUE(raised) << raised.error().Message();
  EXPECT_TRUE(*raised);
  EXPECT_GT(c.getZone("lift.test")->Serial, theirs);
  EXPECT_EQ(logs.back(), base::Sprintf("lift.test: serial %d → %d, past the copy the secondaries hold", mine, theirs + 1));
  // A is ahead now: nothing to do.
  auto again = repairSerial(ctx, c, st, "lift.test");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  // Malformed SOAs.
  ASSERT_TRUE(c.patchRRsets("soaedit.test", {{.Name = "soaedit.test.", .Type = "SOA", .TTL = 3600,
                                               .Records = {{"ns1.example.test. h.soaedit.test. 4294967295 1 2 3 4"}}}}));
  EXPECT_TRUE(repairSerial(ctx, c, st, "soaedit.test"));  // the highest serial still parses
  EXPECT_TRUE(warns.empty());
  EXPECT_TRUE(c.deleteTSIGKey("xfr-k", "hmac-sha256"));
}

constexpr const char* kReplKeyP = "replprimarykey0123456789";
constexpr const char* kReplSecret = "cmVwbGljYXRpb24ta2V5LW1hdGVyaWFsLTAxMjM0NTY3OA==";

// The primary P of the replication, ns1.rep.test on 127.0.0.11, started on
// its rendered 4.x configuration and fresh data: rep.test in its producer
// catalog, its transfers signed with rep-k (put in the store of the calling
// test's root). Its client.
pdnsClient PDNSBed::startReplPrimary(opreg::Ctx& ctx, PdnsutilBridge& pdnsutil) {
  Bed& bed = Bed::Shared();
  const PDNSVersion v47{4, 7, 3};
  EXPECT_TRUE(TSIGStore().Put("rep-k", "hmac-sha256", kReplSecret, "", ""));
  state::NodeState pn;
  pn.Hostname = "ns1.rep.test";
  pn.IPv4 = "127.0.0.11";
  state::DNSState ps;
  ps.Mode = "primary";
  ps.Catalog = "ns1.catalog.invalid";
  ps.APIPort = 8091;
  ps.AddSecondary("ns2.rep.test", {"127.0.0.12"}, true, true, "rep-k", true);
  auto pconf = sys::RenderTemplate("pdns/pdns.conf.tmpl", pdnsConfValues(pn, ps, false, "-", kReplKeyP, v47));
  pdnsClient P("http://127.0.0.1:8091/api/v1/servers/localhost", kReplKeyP);
  EXPECT_TRUE(pconf);
  if (!pconf) return P;
  EXPECT_NE(pconf->find("\nallow-axfr-ips=127.0.0.0/8, ::1/128\nalso-notify=127.0.0.12\n"), std::string::npos) << *pconf;
  bed.WriteFile("/etc/pdns-p/pdns.conf", bedConf(*pconf, "p", "127.0.0.11"));
  auto started = bed.Sh("systemctl stop pdns-p 2>/dev/null; systemctl reset-failed pdns-p 2>/dev/null; " +
                        prepare("p") + " && systemd-run --quiet --unit=pdns-p " + kRun + " --config-dir=/etc/pdns-p");
  EXPECT_EQ(started.status, 0) << started.err;
  EXPECT_TRUE(P.waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns-p");
  EXPECT_FALSE(reconcileTSIGKeys(ctx, P));
  EXPECT_TRUE(P.createZone(zone("rep.test", "ns1.rep.test.")));
  pdnsutil.aim("/etc/pdns-p");
  EXPECT_FALSE(ensureCatalogZone(ctx, P, ps, v47));
  EXPECT_FALSE(applyTSIGAllowAXFR(ctx, P, ps, v47));
  return P;
}

// A primary and a secondary started on their own rendered 4.x
// configurations. The secondary is tsig-only: its address may not transfer
// unsigned, so everything it copies comes over the key. It subscribes to the
// primary's catalog, copies each member once its transfer key is set, and
// follows a change on a NOTIFY. The replication pass then measures it beside
// the primary itself (current) and a stopped server (silent).
TEST_F(PDNSBed, PrimaryAndSecondaryReplicate) {
  Bed& bed = Bed::Shared();
  kelvra::testing::ScopedRoot root;
  PdnsutilBridge pdnsutil;
  std::vector<std::string> logs, warns;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) { logs.push_back(l); };
  ctx.Warn = [&](const std::string& l) { warns.push_back(l); };
  const PDNSVersion v47{4, 7, 3};
  const std::string keyS = "replsecondarykey01234567";
  const std::string secret = kReplSecret;
  Undo stop([&] { bed.Sh("systemctl stop pdns-p pdns-s; systemctl reset-failed pdns-p pdns-s 2>/dev/null; true"); });

  // The primary's side.
  pdnsClient P = startReplPrimary(ctx, pdnsutil);
  ASSERT_FALSE(HasFailure());

  state::NodeState sn;
  sn.Hostname = "ns2.rep.test";
  sn.IPv4 = "127.0.0.12";
  state::DNSState ss;
  ss.Mode = "secondary";
  ss.APIPort = 8092;
  ss.AddPrimary("ns1.rep.test", {"127.0.0.11"}, "ns1.catalog.invalid", "rep-k");
  auto sconf = sys::RenderTemplate("pdns/pdns.conf.tmpl", pdnsConfValues(sn, ss, false, "-", keyS, v47));
  ASSERT_TRUE(sconf);
  EXPECT_NE(sconf->find("\nallow-notify-from=127.0.0.11\nallow-unsigned-notify=yes\n"), std::string::npos) << *sconf;
  bed.WriteFile("/etc/pdns-s/pdns.conf", bedConf(*sconf, "s", "127.0.0.12"));
  auto started = bed.Sh(prepare("s") + " && systemd-run --quiet --unit=pdns-s " + kRun + " --config-dir=/etc/pdns-s");
  ASSERT_EQ(started.status, 0) << started.err;
  pdnsClient S("http://127.0.0.1:8092/api/v1/servers/localhost", keyS);
  ASSERT_TRUE(S.waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns-s");
  ASSERT_FALSE(reconcileTSIGKeys(ctx, S));
  // Polls `done` every 200 ms for up to 20 s, running `nudge` before each look.
  auto eventually = [](const std::function<bool()>& done, const std::function<void()>& nudge = nullptr) {
    for (int i = 0; i < 100; i++) {
      if (nudge) nudge();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  };
  auto serialAt = [](const std::string& server, const std::string& zone) -> int64_t {
    auto soa = soaAt(server, zone);
    return soa && *soa ? static_cast<int64_t>((*soa)->Serial) : -1;
  };

  // (The bed's addresses are all loopback, which the primary lets transfer
  // unsigned; a request signed with a key the zone does not allow, or with a
  // wrong secret, is refused.)
  auto wrong = bed.Sh("dig +tcp +noall +answer -b 127.0.0.12 -y hmac-sha256:rep-k:d3Jvbmctc2VjcmV0LXdyb25nLXNlY3JldC0wMTIzNDU2Nw== @127.0.0.11 rep.test AXFR");
  EXPECT_EQ(wrong.out.find("\tSOA\t"), std::string::npos) << wrong.out;
  auto signed_ = bed.Sh("dig +tcp +noall +answer -b 127.0.0.12 -y hmac-sha256:rep-k:" + secret +
                        " @127.0.0.11 rep.test AXFR");
  EXPECT_NE(signed_.out.find("\tSOA\t"), std::string::npos) << signed_.out << signed_.err;

  // The secondary's side: the catalog subscribed once, the primary as an
  // autoprimary, and the key on every zone copied from it.
  pdnsutil.aim("/etc/pdns-s");
  ASSERT_FALSE(reconcileDNSSecondary(ctx, S, ss, v47));
  EXPECT_NE(std::find(logs.begin(), logs.end(), "subscribed to catalog ns1.catalog.invalid from ns1.rep.test (127.0.0.11)"),
            logs.end());
  auto consumer = S.getZone("ns1.catalog.invalid");
  ASSERT_TRUE(consumer) << consumer.error().Message();
  EXPECT_EQ(consumer->Kind, "Consumer");
  EXPECT_EQ(consumer->SlaveTSIGKeyIDs.size(), 1u);
  EXPECT_NE(bed.Sh("pdnsutil --config-dir=/etc/pdns-s list-autoprimaries").out.find("127.0.0.11"), std::string::npos);
  auto retrieve = [&](const std::string& z) {
    return [&bed, z] { bed.Sh("pdns_control --config-dir=/etc/pdns-s retrieve " + z + " >/dev/null 2>&1"); };
  };
  ASSERT_TRUE(eventually([&] { return S.zoneExists("rep.test"); }, retrieve("ns1.catalog.invalid")))
      << "the catalog's member arrives" << bed.Diagnose("pdns-s");
  logs.clear();
  ASSERT_FALSE(reconcileDNSSecondary(ctx, S, ss, v47));  // again: the member gets its key, nothing else changes
  EXPECT_EQ(logs, (std::vector<std::string>{"AXFR-MASTER-TSIG set on 1 zone(s)"}));
  EXPECT_TRUE(warns.empty()) << warns[0];
  int64_t published = P.getZone("rep.test")->Serial;
  ASSERT_TRUE(eventually([&] { return serialAt("127.0.0.12", "rep.test") == published; }, retrieve("rep.test")))
      << bed.Diagnose("pdns-s");

  // A change on the primary arrives by NOTIFY alone.
  ASSERT_TRUE(P.patchRRsets("rep.test", {{.Name = "www.rep.test.", .Type = "A", .TTL = 60, .Records = {{"192.0.2.7"}}}}));
  published = P.getZone("rep.test")->Serial;
  ASSERT_TRUE(P.notify("rep.test"));
  EXPECT_TRUE(eventually([&] { return serialAt("127.0.0.12", "rep.test") == published; })) << bed.Diagnose("pdns-s");
  auto www = queryAt("127.0.0.12", "www.rep.test", "A");
  ASSERT_TRUE(www) << www.error().Message();
  ASSERT_EQ(www->size(), 1u);
  EXPECT_EQ((*www)[0].Data(), "192.0.2.7");

  // Of two masters, the first with a key gives the zone its key; a zone whose
  // masters have none loses the one it had.
  state::DNSState two = ss;
  two.Primaries.insert(two.Primaries.begin(), {.Host = "ns0.rep.test", .IPs = {"127.0.0.99"}});
  pdnsZone second{.Name = "two.test.", .Kind = "Slave", .Masters = {"127.0.0.99", "127.0.0.11"}};
  pdnsZone bare{.Name = "bare.test.", .Kind = "Slave", .Masters = {"127.0.0.99"}};
  ASSERT_TRUE(S.createZone(second));
  ASSERT_TRUE(S.createZone(bare));
  std::string keyID = consumer->SlaveTSIGKeyIDs[0];
  ASSERT_TRUE(*S.setSlaveTSIGKeys("bare.test", {keyID}));
  ASSERT_FALSE(applyAXFRMasterTSIG(ctx, S, two));
  EXPECT_EQ(S.getZone("two.test")->SlaveTSIGKeyIDs, std::vector<std::string>{keyID});
  EXPECT_TRUE(S.getZone("bare.test")->SlaveTSIGKeyIDs.empty());

  // The pass, from the primary's API: itself current, the secondary behind on
  // one zone and missing another, a stopped server silent.
  pdnsZone behindP = zone("behind.test", "ns1.rep.test.");
  behindP.Kind = "Native";
  behindP.RRsets[0].Records[0].Content = "ns1.rep.test. hostmaster.behind.test. 2026010109 10800 3600 604800 3600";
  pdnsZone behindS = zone("behind.test", "ns1.rep.test.");
  behindS.Kind = "Native";
  pdnsZone only = zone("only.test", "ns1.rep.test.");
  only.Kind = "Native";
  ASSERT_TRUE(P.createZone(behindP));
  ASSERT_TRUE(P.createZone(only));
  ASSERT_TRUE(S.createZone(behindS));
  kelvra::testing::WriteFile(paths::Etc() + "/node.yaml", "hostname: ns1.rep.test\nroles: [dns]\nipv4: 127.0.0.11\n");
  kelvra::testing::WriteFile(paths::Etc() + "/dns.yaml",
                             "mode: primary\napi_port: 8091\nsecondaries:\n"
                             "  - host: ns1.rep.test\n    ips: [127.0.0.11]\n    catalog: true\n    check_domain: true\n"
                             "  - host: ns2.rep.test\n    ips: [\"::1\", 127.0.0.12]\n    catalog: true\n"
                             "    check_domain: true\n    tsig_key: rep-k\n    tsig_only: true\n"
                             "  - host: ns3.rep.test\n    ips: [127.0.0.13]\n    catalog: true\n    check_domain: true\n");
  kelvra::testing::WriteFile(paths::Secrets() + "/pdns-api.key", std::string(kReplKeyP) + "\n");
  logs.clear();
  advisor::AdvisorReplication pass = measureReplication(&ctx, {});
  ASSERT_EQ(pass.Probe.Error, "");
  EXPECT_EQ(pass.Zones, 4) << "rep, behind and only, and the producer catalog";
  ASSERT_EQ(pass.Secondaries.size(), 3u);
  const advisor::AdvisorReplicationPeer &self = pass.Secondaries[0], &sec = pass.Secondaries[1],
                                        &silent = pass.Secondaries[2];
  EXPECT_TRUE(self.Answered);
  EXPECT_EQ(self.ZonesChecked, 4);
  EXPECT_EQ(self.ZonesBehind + self.ZonesMissing, 0);
  EXPECT_FALSE(self.BehindSince);
  EXPECT_EQ(sec.Address, "127.0.0.12");
  EXPECT_EQ(sec.TSIGKey, "rep-k");
  std::vector<std::string> behindNames;
  for (const auto& z : sec.Behind) {
    behindNames.push_back(z.Zone);
    if (z.Zone == "behind.test") {
      EXPECT_GT(z.Serial, z.TheirSerial);
    }
    if (z.Zone == "only.test") {
      EXPECT_EQ(z.TheirSerial, 0u);
    }
  }
  EXPECT_NE(std::find(behindNames.begin(), behindNames.end(), "behind.test"), behindNames.end());
  EXPECT_NE(std::find(behindNames.begin(), behindNames.end(), "only.test"), behindNames.end());
  EXPECT_EQ(std::find(behindNames.begin(), behindNames.end(), "rep.test"), behindNames.end());
  EXPECT_TRUE(sec.BehindSince);
  EXPECT_FALSE(silent.Answered);
  EXPECT_NE(silent.Error, "");
  EXPECT_TRUE(silent.BehindSince);
  advisor::NodeCheck row = checkDNSReplication(pass);
  EXPECT_TRUE(row.Warn) << row.Detail;
  EXPECT_NE(row.Detail.find("ns3.rep.test does not answer ("), std::string::npos) << row.Detail;

  logs.clear();
  renotifyBehind(&ctx, pass);
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs.back().starts_with("re-sent NOTIFY for ")) << logs.back();
}

// The whole node reconcile of a dns-only primary, then secondary, through the test-bed
// binary, on the bed's real systemd, MariaDB and PowerDNS 4.7 (the unit
// "pdns" taken from server A, which gets it back at the end). The bed has no
// mirror of the 5.1 branch: apt-get is a recording stand-in, and dpkg-query
// reports the installed server on the branch, so the rest of the step runs
// against the 4.7 that is really installed, in its own forms.
// The API listens on a port below 1024, which no account may bind; a node
// that kept the old default, 8081, in its dns.yaml moves to it, and her
// listener on 8081 hears nothing. On a port an administrator set above 1024
// any local user may bind it while pdns restarts: her listener there is
// handed nothing by the administrator's `dns secondary add` (which restarts
// pdns and asks its API), whose failure names her, and pdns comes back once
// she lets the port go.
TEST_F(PDNSBed, NoAccountTakesTheAPIPortOrIsHandedTheKey) {
  Bed& bed = Bed::Shared();
  Undo serverA(nodeServer("mode: primary\napi_port: 8081\n"));
  // The catalog zone the secondary brings goes with the test, as does ali.
  Undo listener([&] {
    bed.Sh("systemctl stop ali-listener ali-listener-high 2>/dev/null; systemctl reset-failed ali-listener "
           "ali-listener-high 2>/dev/null; userdel -r ali 2>/dev/null; "
           "pdnsutil delete-zone bed1.catalog.invalid >/dev/null 2>&1");
  });
  ASSERT_EQ(bed.Sh("(id ali >/dev/null 2>&1 || useradd --create-home ali) && "
                   "systemd-run --quiet --unit=ali-listener --uid=ali socat -u "
                   "TCP-LISTEN:8081,bind=127.0.0.1,reuseaddr,fork OPEN:/home/ali/heard,creat,append && "
                   "for i in $(seq 50); do ss -ltn | grep -q 127.0.0.1:8081 && break; sleep 0.1; done")
                .status,
            0);
  testing::BedResult r = nodeReconcile(bed);
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("pdns");
  EXPECT_NE(bed.ReadFile("/etc/powerdns/pdns.d/kelvra.conf").find("\nwebserver-port=953\n"), std::string::npos);
  const std::string key(base::ascii::TrimSpace(bed.ReadFile("/etc/kelvra/secrets/pdns-api.key")));
  ASSERT_FALSE(key.empty());
  EXPECT_TRUE(pdnsClient("http://127.0.0.1:953/api/v1/servers/localhost", key).listZones());
  r = bed.Exec({bed.Kelvctl(), "dns", "status"});
  EXPECT_NE(r.out.find("api           ok (127.0.0.1:953)\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(bed.Sh("cat /home/ali/heard 2>/dev/null").out, "") << "she was sent nothing on the old port";
  // With pdns stopped she still cannot take the API's port.
  r = bed.Sh("systemctl stop pdns && timeout 10 runuser -u ali -- socat -u TCP-LISTEN:953,bind=127.0.0.1 /dev/null "
             "2>&1; systemctl start pdns");
  EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << r.out << r.err;
  bed.Sh("systemctl stop ali-listener");

  // A port of the administrator's own above 1024.
  bed.WriteFile("/etc/kelvra/dns.yaml", "mode: primary\napi_port: 8095\n");
  r = nodeReconcile(bed);
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("pdns");
  ASSERT_EQ(bed.Sh("systemctl stop pdns && systemd-run --quiet --unit=ali-listener-high --uid=ali socat -u "
                   "TCP-LISTEN:8095,bind=127.0.0.1,reuseaddr,fork OPEN:/home/ali/heard,creat,append && "
                   "for i in $(seq 50); do ss -ltn | grep -q 127.0.0.1:8095 && break; sleep 0.1; done")
                .status,
            0);
  const std::string uid(base::ascii::TrimSpace(bed.Sh("id -u ali").out));
  r = bed.Exec({bed.Kelvctl(), "dns", "secondary", "add", "ns2.example.net", "--ip", "127.0.0.33", "--no-check-domain"});
  EXPECT_NE(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.err.find("127.0.0.1:8095 is held by uid " + uid + " (ali), pid "), std::string::npos) << r.out << r.err;
  const std::string heard = bed.Sh("cat /home/ali/heard 2>/dev/null").out;
  EXPECT_EQ(heard.find(key), std::string::npos) << "she was handed the key";
  EXPECT_EQ(heard, "") << "she was sent nothing";

  // Her port let go, the next run brings pdns back with the secondary:
  // pdns kept serving DNS without its web server, and is restarted for it.
  bed.Sh("systemctl stop ali-listener-high");
  r = nodeReconcile(bed);
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("pdns");
  EXPECT_NE((r.out + r.err).find("the PowerDNS API does not answer on 127.0.0.1:8095; restarting pdns"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(bed.Sh("systemctl is-active pdns").out, "active\n");
  pdnsClient local("http://127.0.0.1:8095/api/v1/servers/localhost", key);
  EXPECT_TRUE(local.listZones()) << "the API answers again";
  EXPECT_NE(bed.ReadFile("/etc/powerdns/pdns.d/kelvra.conf").find("\nalso-notify=127.0.0.33\n"), std::string::npos);
}

TEST_F(PDNSBed, NodeReconcileConvergesAPrimaryAndASecondary) {
  Bed& bed = Bed::Shared();
  Undo serverA(nodeServer("mode: primary\nsecondaries:\n  - host: ns2.bed.test\n    ips: [127.0.0.32]\n"
                          "    catalog: true\n    check_domain: true\n"));
  ASSERT_FALSE(HasFailure());
  auto reconcile = [&] { return nodeReconcile(bed); };
  auto invocation = [&] { return bed.Sh("systemctl show -P InvocationID pdns").out; };
  auto stamp = [&] { return bed.Sh("stat -c '%i %Y %a %U:%G' /etc/powerdns/pdns.d/kelvra.conf").out; };

  testing::BedResult r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("pdns");
  EXPECT_NE(r.out.find("catalog zone bed1.catalog.invalid created"), std::string::npos) << r.out;
  EXPECT_EQ(bed.Sh("systemctl is-active pdns").out, "active\n");
  std::string first = stamp();
  EXPECT_TRUE(first.ends_with(" 640 root:pdns\n")) << first;
  std::string conf = bed.ReadFile("/etc/powerdns/pdns.d/kelvra.conf");
  EXPECT_NE(conf.find("\nlaunch=gmysql\n"), std::string::npos);
  EXPECT_NE(conf.find("\nlocal-address=127.0.0.1, 127.0.0.31\n"), std::string::npos) << conf;
  EXPECT_NE(conf.find("\nalso-notify=127.0.0.32\n"), std::string::npos) << conf;
  EXPECT_EQ(conf.find("default-catalog-zone"), std::string::npos) << "4.7 has no such setting";
  std::string key(base::ascii::TrimSpace(bed.ReadFile("/etc/kelvra/secrets/pdns-api.key")));
  pdnsClient local("http://127.0.0.1:953/api/v1/servers/localhost", key);
  auto catalog = local.getZone("bed1.catalog.invalid");
  ASSERT_TRUE(catalog) << catalog.error().Message();
  EXPECT_EQ(catalog->Kind, "Producer");
  // The web server's own pages, the names queried in every zone among them,
  // ask any local process for the key; the API keeps taking it as its header.
  struct Page {
    const char* what;
    std::vector<std::string> auth;
    const char* path;
    const char* code;
  };
  const std::vector<Page> pages = {
      {"the monitor page without the key", {}, "/", "401"},
      {"the queried names without the key", {}, "/?ring=queries", "401"},
      {"the metrics without the key", {}, "/metrics", "401"},
      {"the monitor page with a wrong key", {"-u", "x:not-the-key"}, "/", "401"},
      {"the monitor page with the key", {"-u", "x:" + key}, "/", "200"},
      {"the queried names with the key", {"-u", "x:" + key}, "/?ring=queries", "200"},
      {"the API with its header", {"-H", "X-API-Key: " + key}, "/api/v1/servers/localhost", "200"},
  };
  for (const Page& p : pages) {
    std::vector<std::string> argv = {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10"};
    argv.insert(argv.end(), p.auth.begin(), p.auth.end());
    argv.push_back(std::string("http://127.0.0.1:953") + p.path);
    EXPECT_EQ(bed.Exec(argv).out, p.code) << p.what;
  }

  // Nothing changed: no file written, no restart, the API still asked.
  std::string unit = invocation();
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(stamp(), first);
  EXPECT_EQ(invocation(), unit);
  // A stopped server is started again with its file unchanged.
  ASSERT_EQ(bed.Sh("systemctl stop pdns").status, 0);
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("pdns");
  EXPECT_EQ(stamp(), first);
  EXPECT_EQ(bed.Sh("systemctl is-active pdns").out, "active\n");
  EXPECT_NE(invocation(), unit);

  // The same node turned secondary of the primary P of the replication
  // test: it subscribes to P's catalog, copies the member, and signs that
  // member's transfers with P's key at the next run.
  kelvra::testing::ScopedRoot root;
  PdnsutilBridge pdnsutil;
  opreg::Ctx ctx;
  pdnsClient P = startReplPrimary(ctx, pdnsutil);
  ASSERT_FALSE(HasFailure());
  r = bed.Exec({bed.Kelvctl(), "dns", "tsig", "set", "rep-k", "--secret-stdin"}, std::string(kReplSecret) + "\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  bed.WriteFile("/etc/kelvra/dns.yaml", "mode: secondary\nprimaries:\n  - host: ns1.rep.test\n    ips: [127.0.0.11]\n"
                                       "    catalog: ns1.catalog.invalid\n    tsig_key: rep-k\n");
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("pdns");
  EXPECT_NE(r.out.find("subscribed to catalog ns1.catalog.invalid from ns1.rep.test (127.0.0.11)"), std::string::npos)
      << r.out;
  EXPECT_NE(stamp(), first);
  conf = bed.ReadFile("/etc/powerdns/pdns.d/kelvra.conf");
  EXPECT_NE(conf.find("\nallow-notify-from=127.0.0.11\nallow-unsigned-notify=yes\n"), std::string::npos) << conf;
  EXPECT_NE(bed.Sh("pdnsutil list-autoprimaries").out.find("127.0.0.11"), std::string::npos);
  EXPECT_EQ(local.getZone("ns1.catalog.invalid")->Kind, "Consumer");
  bool member = false;
  for (int i = 0; i < 100 && !member; i++) {
    bed.Sh("pdns_control retrieve ns1.catalog.invalid >/dev/null 2>&1");
    member = local.zoneExists("rep.test");
    if (!member) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(member) << bed.Diagnose("pdns");
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("AXFR-MASTER-TSIG set on 1 zone(s)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("subscribed to catalog"), std::string::npos) << "once only: " << r.out;
  EXPECT_EQ(local.getZone("rep.test")->SlaveTSIGKeyIDs.size(), 1u);
  int64_t published = P.getZone("rep.test")->Serial;
  int64_t copied = -1;
  for (int i = 0; i < 100 && copied != published; i++) {
    bed.Sh("pdns_control retrieve rep.test >/dev/null 2>&1");
    auto soa = soaAt("127.0.0.31", "rep.test");
    copied = soa && *soa ? static_cast<int64_t>((*soa)->Serial) : -1;
    if (copied != published) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(copied, published) << bed.Diagnose("pdns");
}

}  // namespace
}  // namespace kelvra::dns
