// The zone operations through the shipped kelvctl, run as root inside the
// daemon test bed (its own mount and network namespaces) against Debian 12's
// real PowerDNS (4.7, sqlite3 backend). Two servers of their own, beside
// whatever the other zone suites of this binary start:
//   N  the node's server: DNS on 127.0.0.4:53, API on 127.0.0.1:8084; the
//      bed's `pdnsutil` is pointed at it by a wrapper in /usr/local/sbin;
//   O  the old provider: DNS on 127.0.0.6:53, API on 8086; transfers
//      refused except where a zone allows them (ALLOW-AXFR-FROM).
// For the scan and the comparison by delegation, the bed's resolver is O
// itself and ns1.old.test is 127.0.0.6 in /etc/hosts; both are put back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/ascii.hpp"
#include "dns/api.hpp"
#include "sys/process.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/zone_import.hpp"
#include "zone/pdns_bed_testing.hpp"
#include "zone/zone_testing.hpp"

namespace kelvra::zone {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;

// One key per server. N's key is also written to the node's key file by node(), so kelvctl and the
// client of this suite reach the same API with it.
constexpr const char* kZoneOpsKeyN = "zoneopsNkey0123456789xyz";
constexpr const char* kZoneOpsKeyO = "zoneopsOkey0123456789xyz";
// Builds an enabled rrset with a TTL of 300. The name is taken as it is, so callers pass the
// absolute form with its final dot.
dns::RRSet set(const std::string& name, const std::string& type, std::vector<std::string> contents) {
  dns::RRSet s{.Name = name, .Type = type, .TTL = 300};
  for (std::string& c : contents) s.Records.push_back({std::move(c), false});
  return s;
}

// A zone of the old provider: its SOA and NS, then the given sets.
dns::pdnsZone oldZone(const std::string& name, std::vector<dns::RRSet> sets) {
  // The dot is added here, for the zone name alone; the names in `sets` must already carry theirs.
  dns::pdnsZone z{.Name = name + ".", .Kind = "Master"};
  z.RRsets = {set(name + ".", "SOA", {"ns1.old.test. hostmaster.old.test. 2025010101 10800 3600 604800 300"}),
              set(name + ".", "NS", {"ns1.old.test."})};
  for (dns::RRSet& s : sets) z.RRsets.push_back(std::move(s));
  return z;
}

// Both servers start once for the suite and keep their zones from test to test, while SetUp puts
// back only the node's files. So each test removes the zones it made on N, or a later add of the
// same name would meet a leftover.
class ZoneOpsBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/pdns-n/pdns.conf", testing::pdnsConf("n", "127.0.0.4", 8084, kZoneOpsKeyN, "127.0.0.0/8"));
    bed.WriteFile("/etc/pdns-o/pdns.conf", testing::pdnsConf("o", "127.0.0.6", 8086, kZoneOpsKeyO, "192.0.2.1/32"));
    // Calls that name their own server pass through.
    bed.WriteFile("/usr/local/sbin/pdnsutil",
                  "#!/bin/sh\ncase \"$*\" in *--config-dir*) exec /usr/bin/pdnsutil \"$@\";; esac\n"
                  "exec /usr/bin/pdnsutil --config-dir=/etc/pdns-n \"$@\"\n",
                  0755);
    // Transient units keep the servers running after this shell returns, and give Diagnose a unit
    // name to report on.
    auto r = bed.Sh(testing::pdnsPrepare("n") + " && " + testing::pdnsPrepare("o") + " && systemd-run --quiet --unit=pdns-n " + testing::kPDNSRun +
                    " --config-dir=/etc/pdns-n && systemd-run --quiet --unit=pdns-o " + testing::kPDNSRun +
                    " --config-dir=/etc/pdns-o");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    int fd = open(("/proc/" + std::to_string(bed.Leader()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    // The descriptor was needed only for the switch; membership of the namespace does not depend
    // on it.
    close(fd);
    // systemd-run returns before the server listens, so creating a zone straight away could fail.
    // Each API gets up to 20 seconds to answer.
    ASSERT_TRUE(n().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns-n");
    ASSERT_TRUE(o().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns-o");

    // Transferable from O.
    ASSERT_TRUE(o().createZone(oldZone(
        "moved.test", {set("moved.test.", "MX", {"10 mail.moved.test."}), set("moved.test.", "A", {"192.0.2.10"}),
                       set("www.moved.test.", "A", {"192.0.2.10", "192.0.2.11"}),
                       set("mail.moved.test.", "A", {"192.0.2.25"}),
                       set("moved.test.", "TXT", {"\"v=spf1 mx -all\""}),
                       set("odd-name.moved.test.", "TXT", {"\"only a transfer finds me\""}),
                       set("child.moved.test.", "NS", {"ns1.elsewhere.example."})})));
    // Opens this one zone to loopback clients; scanned.test gets no such entry and so stays closed
    // to transfers. The full path and --config-dir are needed because plain pdnsutil is the
    // wrapper that points at N.
    r = bed.Sh("/usr/bin/pdnsutil --config-dir=/etc/pdns-o set-meta moved.test ALLOW-AXFR-FROM 127.0.0.0/8");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Only to be scanned.
    ASSERT_TRUE(o().createZone(oldZone(
        "scanned.test", {set("scanned.test.", "A", {"192.0.2.20"}), set("www.scanned.test.", "CNAME", {"scanned.test."}),
                         set("scanned.test.", "MX", {"10 mx.scanned.test."}), set("mx.scanned.test.", "A", {"192.0.2.21"}),
                         set("_dmarc.scanned.test.", "TXT", {"\"v=DMARC1; p=none\""}),
                         set("selector1._domainkey.scanned.test.", "TXT", {"\"v=DKIM1; p=abc\""}),
                         set("rare-host.scanned.test.", "A", {"192.0.2.22"})})));
  }

  static dns::pdnsClient n() { return dns::pdnsClient("http://127.0.0.1:8084/api/v1/servers/localhost", kZoneOpsKeyN); }
  static dns::pdnsClient o() { return dns::pdnsClient("http://127.0.0.1:8086/api/v1/servers/localhost", kZoneOpsKeyO); }

  void SetUp() override {
    node("primary", "false");
    // Clears the website and zone records of the previous test. The zones in N's own database are
    // untouched by this.
    Bed::Shared().Sh("rm -rf /etc/kelvra/domains /etc/kelvra/dns/zones");
  }

  static void node(const std::string& mode, const std::string& dnssec) {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.node.test\nroles: [dns]\nipv4: 127.0.0.4\n");
    bed.WriteFile("/etc/kelvra/dns.yaml",
                  "mode: " + mode +
                      "\nprimaries:\n  - host: ns1.primary.test\n    ips: [192.0.2.1]\nnameservers: [ns1.node.test, "
                      "ns2.node.test]\nsoa_contact: hostmaster@node.test\nttl: 600\ndnssec: " +
                      dnssec + "\napi_port: 8084\n");
    bed.WriteFile("/etc/kelvra/secrets/pdns-api.key", std::string(kZoneOpsKeyN) + "\n", 0600);
  }

  // Takes the arguments without the program name, which is put in front here; the copy is
  // deliberate, as the vector is changed.
  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // The answer section of a query to N, sorted.
  static std::string dig(const std::string& name, const std::string& type, const std::string& server = "127.0.0.4") {
    return testing::digSorted(server, name, type);
  }
  static bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
  }
};

// A macro rather than a function, so a failure is reported at the caller's line, with the whole
// text searched. It relies on the fixture's contains().
#define EXPECT_HAS(hay, needle) EXPECT_TRUE(contains(hay, needle)) << (hay)

TEST_F(ZoneOpsBed, BareAddListShowExportAndRemove) {
  auto r = kelvctl({"dns", "zone", "add", "bare.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "[kelvra] zone bare.test created on powerdns");
  EXPECT_HAS(r.out, "[kelvra] bare.test is not signed — enable it per domain once the registrar can take a DS: "
                    "kelvctl dns dnssec enable bare.test");
  EXPECT_HAS(r.out, "[kelvra] delegate at the registrar: bare.test NS ns1.node.test / ns2.node.test");
  // Nobody gave this record: a bare zone is filled from the template, with www at the node's own
  // ipv4.
  EXPECT_EQ(dig("www.bare.test", "A"), "127.0.0.4\n");
  EXPECT_HAS(Bed::Shared().ReadFile("/etc/kelvra/dns/zones/bare.test.yaml"), "provider: powerdns");
  // ReadFile gives an empty string for a file that is not there, so this says that a bare zone
  // writes no website record.
  EXPECT_EQ(Bed::Shared().ReadFile("/etc/kelvra/domains/bare.test.yaml"), "");

  // The existing zone must be reported although an import is asked for and O has no bare.test to
  // transfer. The check on the name comes before the import.
  r = kelvctl({"dns", "zone", "add", "bare.test", "--import-axfr", "127.0.0.6"});
  EXPECT_NE(r.status, 0);
  EXPECT_HAS(r.err, "zone bare.test already exists here (kelvctl dns zone show bare.test)");

  r = kelvctl({"dns", "zone", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The expected text stops before the serial, whose value this test does not fix.
  EXPECT_HAS(r.out, "ZONE                                 PROVIDER    KIND       SERIAL       DNSSEC   ACCOUNT\n"
                    "bare.test                            powerdns    Master     ");

  r = kelvctl({"dns", "zone", "show", "BARE.test."});
  EXPECT_NE(r.status, 0);  // the registry's validator wants the plain form
  EXPECT_HAS(r.err, "invalid domain");
  r = kelvctl({"dns", "zone", "show", "bare.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(r.out, "zone     bare.test\nprovider powerdns\nkind     Master\nserial   ");
  EXPECT_HAS(r.out, "ns       ns1.node.test, ns2.node.test\n\nNAME ");
  EXPECT_HAS(r.out, "\nwww.bare.test                            600      A        127.0.0.4");

  // The export is a master file the reference checker accepts, and reads
  // back to the rrsets served.
  r = kelvctl({"dns", "zone", "export", "bare.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  // named-checkzone and importFromFile run in the test process, outside the bed's mounts, so the
  // export goes to a directory on this side.
  kelvra::testing::TempDir dir;
  kelvra::testing::WriteFile(dir.path() + "/bare.zone", r.out);
  sys::Completed check = sys::Execute(
      {.program = "named-checkzone", .args = {"bare.test", dir.path() + "/bare.zone"}, .out = sys::Stream::Capture});
  EXPECT_FALSE(check.err) << check.err.Message() << check.out << r.out;
  // The importer leaves out the SOA and the apex NS, because a new zone gets those from the
  // template. The loop over the served sets below drops the same two before comparing; NS sets at
  // other names stay in.
  auto back = importFromFile(dir.path() + "/bare.zone", "bare.test");
  ASSERT_TRUE(back) << back.error().Message();
  auto served = n().getZone("bare.test");
  ASSERT_TRUE(served);
  std::vector<std::string> want, got;
  for (const dns::RRSet& s : served->RRsets)
    if (s.Type != "SOA" && !(s.Type == "NS" && s.Name == "bare.test.")) want.push_back(s.Name + " " + s.Type);
  for (const dns::RRSet& s : *back) got.push_back(s.Name + " " + s.Type);
  // Only the served names are sorted. The imported ones are compared as they come, so this also
  // holds the importer to returning its sets in order of name and type.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // "delete" is accepted as another word for "remove", which the other tests use.
  r = kelvctl({"dns", "zone", "delete", "bare.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(r.out, "zone bare.test removed — secondaries drop it with the catalog");
  EXPECT_FALSE(n().zoneExists("bare.test"));
  EXPECT_EQ(Bed::Shared().ReadFile("/etc/kelvra/dns/zones/bare.test.yaml"), "");
}

TEST_F(ZoneOpsBed, FromDomainWithNameserversAndRemovalClearsIt) {
  // Without a website record of that name there is nothing to build from, so the add fails before
  // the record is written below.
  BedResult r_ = kelvctl({"dns", "zone", "add", "site.test", "--from-domain"});
  EXPECT_NE(r_.status, 0);
  EXPECT_HAS(r_.err, "--from-domain: domain \"site.test\" does not exist");

  Bed::Shared().WriteFile("/etc/kelvra/domains/site.test.yaml", "name: site.test\naccount: alice\n");
  r_ = kelvctl({"dns", "zone", "add", "site.test", "--from-domain", "--ns", "ns1.own.test, ns2.own.test"});
  ASSERT_EQ(r_.status, 0) << r_.out << r_.err;
  // The add also writes to the website record: it marks the DNS as local and stores the chosen
  // nameservers, so both records must agree with what N serves.
  std::string rec = Bed::Shared().ReadFile("/etc/kelvra/domains/site.test.yaml");
  EXPECT_HAS(rec, "dns: local");
  EXPECT_HAS(rec, "ns1.own.test");
  EXPECT_EQ(dig("site.test", "NS"), "ns1.own.test.\nns2.own.test.\n");
  // No --account was given; the owner comes from the website record of the same name.
  EXPECT_HAS(Bed::Shared().ReadFile("/etc/kelvra/dns/zones/site.test.yaml"), "account: alice");

  r_ = kelvctl({"dns", "zone", "remove", "site.test"});
  ASSERT_EQ(r_.status, 0) << r_.err;
  // Removal also has to take back the mark in the website record, which would otherwise still
  // claim a zone that is gone.
  EXPECT_FALSE(contains(Bed::Shared().ReadFile("/etc/kelvra/domains/site.test.yaml"), "dns: local"));
  EXPECT_FALSE(n().zoneExists("site.test"));
}

TEST_F(ZoneOpsBed, ImportByTransferAndFileThenCompare) {
  // The file does not exist, yet the add succeeds: the transfer takes precedence and the file is
  // never opened.
  auto r = kelvctl({"dns", "zone", "add", "moved.test", "--import-axfr", "127.0.0.6", "--import-file", "/nonexistent"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The seven sets given to O hold 8 records, as www has two addresses. The SOA and the apex NS
  // make 10, and a transfer repeats the SOA at its end, which makes 11. Only the seven sets are
  // imported.
  EXPECT_HAS(r.out, "[kelvra] AXFR from 127.0.0.6: 11 records in 7 rrsets\n");
  EXPECT_HAS(r.out, "[kelvra] verify before switching the delegation: kelvctl dns zone diff moved.test");
  EXPECT_EQ(dig("www.moved.test", "A"), "192.0.2.10\n192.0.2.11\n");
  EXPECT_EQ(dig("odd-name.moved.test", "TXT"), "\"only a transfer finds me\"\n");
  EXPECT_EQ(dig("moved.test", "NS"), "ns1.node.test.\nns2.node.test.\n");  // the template's, not the old one

  r = kelvctl({"dns", "zone", "diff", "moved.test", "--server", "127.0.0.6"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // This line appears only when the server was found through the delegation; here it was named.
  EXPECT_FALSE(contains(r.out, "comparing against"));
  // O does serve an apex NS, but the compared side is read by the importer, which drops it. So the
  // set counts as present here only, and it is the single difference left after a faithful import.
  EXPECT_HAS(r.out, "moved.test                               NS       only here:    ns1.node.test. | ns2.node.test.\n");
  EXPECT_HAS(r.out, "\n1 difference(s).");
  EXPECT_FALSE(contains(r.out, "based on a scan"));

  // The same zone from a master file (the old provider's export).
  auto body = o().exportZone("moved.test");
  ASSERT_TRUE(body);
  Bed::Shared().WriteFile("/root/moved.zone", *body);
  // An add of a zone still held here would be refused, so the first import has to go before the
  // second.
  ASSERT_EQ(kelvctl({"dns", "zone", "remove", "moved.test"}).status, 0);
  r = kelvctl({"dns", "zone", "add", "moved.test", "--import-file", "/root/moved.zone", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // With --json the progress goes to standard error, the result alone to standard output.
  EXPECT_HAS(r.err, "[kelvra] /root/moved.zone: 10 records in 7 rrsets\n");
  // Same seven sets as by transfer. The file has 10 records rather than 11 because the SOA stands
  // in it once. The sets that the template adds are not counted.
  EXPECT_HAS(r.out, "\"imported_rrsets\": 7");
  EXPECT_EQ(dig("odd-name.moved.test", "TXT"), "\"only a transfer finds me\"\n");

  // kelvctl runs as root, so an honoured $INCLUDE would open a file that the author of the zone
  // file may not read. The parser stops at the directive, and no zone is created.
  Bed::Shared().WriteFile("/root/inc.zone", "$INCLUDE /etc/shadow\n");
  r = kelvctl({"dns", "zone", "add", "inc.test", "--import-file", "/root/inc.zone"});
  EXPECT_NE(r.status, 0);
  EXPECT_HAS(r.err, "parsing /root/inc.zone: /root/inc.zone:1: $INCLUDE is not allowed");
  EXPECT_FALSE(n().zoneExists("inc.test"));
  ASSERT_EQ(kelvctl({"dns", "zone", "remove", "moved.test"}).status, 0);
}

// An import file an account planted in its home, read by root: each hostile
// form is refused within seconds (none holds the node write lock, none is
// parsed as root), and the ordinary file beside them is imported.
TEST_F(ZoneOpsBed, AnImportFileAnAccountPlantedIsRefusedInSeconds) {
  Bed& bed = Bed::Shared();
  // Each file is made by the account itself, so its owner and modes are those of a real upload.
  // Opening the fifo would block, /dev/zero never ends, and the sparse file claims 100 GB. The
  // other two links point at files the account cannot read but root can: the shadow file and,
  // through umask 077, another account's zone file.
  auto made = bed.Sh(
      "for u in zimp zimpb; do id $u >/dev/null 2>&1 || useradd -m $u || exit 1; done; "
      "runuser -u zimpb -- sh -c 'umask 077; printf \"@ IN A 192.0.2.99\\n\" > /home/zimpb/secret.db' && "
      "runuser -u zimp -- sh -c 'cd /home/zimp && rm -rf fifo zero shadow bob sparse zone.db && mkfifo fifo && "
      "ln -s /dev/zero zero && ln -s /etc/shadow shadow && ln -s /home/zimpb/secret.db bob && "
      "truncate -s 100G sparse && printf \"\\$TTL 300\\nwww IN A 192.0.2.8\\n\" > zone.db'");
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  // The reason is matched along with the path, so that a refusal for some other cause, such as a
  // parse error after the file was read, does not pass. The size limit of 16777216 bytes is 16
  // MiB.
  const struct {
    const char* name;
    const char* reason;
  } cases[] = {
      {"fifo", "/home/zimp/fifo: is not a regular file"},
      {"zero", "/home/zimp/zero: is a symbolic link"},
      {"shadow", "/home/zimp/shadow: is a symbolic link"},
      {"bob", "/home/zimp/bob: is a symbolic link"},
      {"sparse", "/home/zimp/sparse: is larger than 16777216 bytes"},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A zone name of its own for each case, so one created by mistake cannot turn the next case
    // into an "already exists" refusal.
    const std::string zone = "planted" + std::to_string(i++) + ".test";
    const auto start = std::chrono::steady_clock::now();
    auto r = bed.Exec({"timeout", "30", bed.Kelvctl(), "dns", "zone", "add", zone, "--import-file",
                       std::string("/home/zimp/") + c.name});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_NE(r.status, 0) << c.name << ": " << r.out;
    // timeout exits with 124 when it has to kill the command. That status is non-zero too, so the
    // check above alone would take a hang for a refusal.
    EXPECT_NE(r.status, 124) << c.name << " held the import until the timeout";
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
    EXPECT_HAS(r.err, c.reason);
    // The address stands only in the file behind the "bob" link. It must not leak through an error
    // message that quotes a line of the file either.
    EXPECT_FALSE(contains(r.out + r.err, "192.0.2.99")) << c.name;
    EXPECT_FALSE(n().zoneExists(zone)) << c.name;
  }
  auto r = kelvctl({"dns", "zone", "add", "planted.test", "--import-file", "/home/zimp/zone.db"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The file holds a $TTL directive and one relative name. The directive is not counted as a
  // record, and "www" is completed with the name of the zone being added.
  EXPECT_HAS(r.out, "[kelvra] /home/zimp/zone.db: 1 records in 1 rrsets\n");
  EXPECT_EQ(dig("www.planted.test", "A"), "192.0.2.8\n");
  ASSERT_EQ(kelvctl({"dns", "zone", "remove", "planted.test"}).status, 0);
}

TEST_F(ZoneOpsBed, ScanAndCompareByTheDelegation) {
  Bed& bed = Bed::Shared();
  // The old resolv.conf is removed before the new one is written, so a symbolic link there is
  // replaced instead of written through.
  ASSERT_EQ(bed.Sh("cp /etc/resolv.conf /root/resolv.conf.saved 2>/dev/null; cp /etc/hosts /root/hosts.saved && "
                   "rm -f /etc/resolv.conf && echo 'nameserver 127.0.0.6' > /etc/resolv.conf && "
                   "echo '127.0.0.6 ns1.old.test' >> /etc/hosts")
                .status,
            0);
  auto r = kelvctl({"dns", "zone", "add", "scanned.test", "--import-scan"});
  // Run before the first add is even checked, because it needs the changed resolver too. The
  // assertions wait until both files are put back: a failing ASSERT returns at once and would
  // leave the bed resolving through O.
  auto diff = kelvctl({"dns", "zone", "diff", "scanned.test"});
  bed.Sh("cp /root/hosts.saved /etc/hosts; rm -f /etc/resolv.conf; cp /root/resolv.conf.saved /etc/resolv.conf");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // O has seven sets besides SOA and NS. The scan asks for common names and finds six; rare-host
  // is the seventh.
  EXPECT_HAS(r.out, "[kelvra] scan of scanned.test via 127.0.0.6: 6 rrsets found\n"
                    "[kelvra] a scan cannot enumerate a zone — anything with an unusual name is\n");
  EXPECT_EQ(dig("selector1._domainkey.scanned.test", "TXT"), "\"v=DKIM1; p=abc\"\n");
  EXPECT_EQ(dig("www.scanned.test", "CNAME"), "scanned.test.\n");
  EXPECT_EQ(dig("rare-host.scanned.test", "A"), "");

  ASSERT_EQ(diff.status, 0) << diff.out << diff.err;
  // With no --server, the nameserver comes from the delegation: the resolver gives ns1.old.test,
  // and the line in /etc/hosts gives its address.
  EXPECT_HAS(diff.out, "[kelvra] comparing against ns1.old.test (127.0.0.6)\n");
  EXPECT_HAS(diff.out, "[kelvra] 127.0.0.6 does not allow AXFR — scanning it instead\n");
  // The apex NS is never imported, so the scanned side has none.
  EXPECT_HAS(diff.out, "scanned.test                             NS       only here:    ns1.node.test. | ns2.node.test.\n");
  // Because the transfer was refused, the result must say how little a scan proves.
  EXPECT_HAS(diff.out, "This comparison is based on a scan, not a zone transfer");
  // The unusual name stays unseen by a scan: nothing to report for it.
  EXPECT_FALSE(contains(diff.out, "rare-host"));
  ASSERT_EQ(kelvctl({"dns", "zone", "remove", "scanned.test"}).status, 0);
}

TEST_F(ZoneOpsBed, SigningDelegationAndRefusals) {
  // The node default set by SetUp is unsigned, so the flag alone causes the signing.
  auto r = kelvctl({"dns", "zone", "add", "signed.test", "--dnssec", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "\"signed\": true");
  EXPECT_HAS(r.out, "\"key_manager\": \"kelvra\"");
  EXPECT_HAS(r.out, "\"ds\": [\n    \"signed.test. IN DS ");
  EXPECT_NE(dig("signed.test", "DNSKEY"), "");
  // With both flags the refusal to sign wins, and the contradiction is not an error.
  r = kelvctl({"dns", "zone", "add", "plain.test", "--dnssec", "--no-dnssec"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(dig("plain.test", "DNSKEY"), "");

  // A child of a zone held here is delegated there, with its DS.
  node("primary", "true");
  // No flag this time: the child is signed because the node default was just switched on, which
  // gives it a DS to place in the parent.
  r = kelvctl({"dns", "zone", "add", "child.signed.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "[kelvra] delegated child.signed.test from the signed.test zone on powerdns");
  EXPECT_HAS(r.out, "child.signed.test. IN DS ");  // the text form: the registrar block
  // A DS set belongs to the parent's side of a delegation, so this answer shows that signed.test
  // was edited along with the child.
  EXPECT_NE(dig("child.signed.test", "DS"), "");
  r = kelvctl({"dns", "zone", "remove", "child.signed.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(r.out, "[kelvra] delegation for child.signed.test withdrawn from the signed.test zone");
  // Removing the child takes its DS out of the parent again. A stale one would make a later
  // unsigned child fail validation.
  EXPECT_EQ(dig("child.signed.test", "DS"), "");

  // A secondary edits no local zone.
  node("secondary", "false");
  r = kelvctl({"dns", "zone", "add", "other.test"});
  EXPECT_NE(r.status, 0);
  EXPECT_HAS(r.err, "this node is a dns secondary; its zones are transferred from 192.0.2.1 and cannot be edited here");
  // Removal is refused like the add, and the zone must still be on N afterwards.
  r = kelvctl({"dns", "zone", "remove", "signed.test"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(n().zoneExists("signed.test"));
  // Back to primary first, as a secondary would refuse the clean-up too.
  node("primary", "false");
  ASSERT_EQ(kelvctl({"dns", "zone", "remove", "signed.test"}).status, 0);
  ASSERT_EQ(kelvctl({"dns", "zone", "remove", "plain.test"}).status, 0);
}

}  // namespace
}  // namespace kelvra::zone
