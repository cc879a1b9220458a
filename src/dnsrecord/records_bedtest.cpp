// The record operations through the shipped kelvctl, run as root inside the
// daemon test bed against Debian 12's real PowerDNS (4.7, sqlite3 backend):
// the node's own server answers DNS on 127.0.0.27:53 and its API on
// 127.0.0.1:8097. Every change is checked with dig against that server and
// with `dns record list`.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dns/api.hpp"
#include "testsupport/bed.hpp"
#include "zone/pdns_bed_testing.hpp"

namespace kelvra::dnsrecord {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;

// The server's configuration, the node's key file and the test's own API client all take this one
// key. If they differed, neither kelvctl nor the readiness wait would get an answer from the API.
constexpr const char* kKey = "recordsbedkey0123456789xyz";
// The same address stands as a literal in the node.yaml that node() writes, so a change here has
// to be made there too.
constexpr const char* kServer = "127.0.0.27";

// An empty needle is found in any text, so a check with one would prove nothing.
bool contains(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }
// Both macros record a failure and let the test go on, so the cleanup at the end of a test still
// runs. They print the whole searched text, because the needle alone does not show what kelvctl
// answered.
#define EXPECT_HAS(hay, needle) EXPECT_TRUE(contains(hay, needle)) << (hay)
#define EXPECT_LACKS(hay, needle) EXPECT_FALSE(contains(hay, needle)) << (hay)

// One server and one zone, rec.test, serve the whole suite. Each test therefore takes away the
// records it adds; the CAA test, for one, expects to find no CAA set at the apex when it starts.
class RecordsBed : public ::testing::Test {
 protected:
  // The order matters: the configuration is on disk before the unit starts, and the node's own
  // files exist before kelvctl adds the zone through the API.
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/pdns-rec/pdns.conf", zone::testing::pdnsConf("rec", kServer, 8097, kKey));
    auto r = bed.Sh(zone::testing::pdnsPrepare("rec") + " && systemd-run --quiet --unit=pdns-rec " +
                    zone::testing::kPDNSRun + " --config-dir=/etc/pdns-rec");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    zone::testing::joinBedNetwork();
    // systemd-run returns once the unit is started, which can be before the API answers, so the
    // setup polls it for up to 20 seconds.
    ASSERT_TRUE(api().waitForAPI(std::chrono::seconds(20))) << bed.Diagnose("pdns-rec");
    node("primary");
    r = kelvctl({"dns", "zone", "add", "rec.test"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Puts the node back to primary before each test, since the secondary test changes the files
  // that all of them share.
  void SetUp() override { node("primary"); }

  static dns::pdnsClient api() { return dns::pdnsClient("http://127.0.0.1:8097/api/v1/servers/localhost", kKey); }

  // Rewrites the node's files in full, so nothing of the previous mode is left. Expected texts
  // depend on these values: ttl 600 is the TTL in the zone lines of new records, and the two
  // addresses under primaries are quoted in the secondary's refusal.
  static void node(const std::string& mode) {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.node.test\nroles: [dns]\nipv4: 127.0.0.27\n");
    bed.WriteFile("/etc/kelvra/dns.yaml",
                  "mode: " + mode +
                      "\nprimaries:\n  - host: ns1.primary.test\n    ips: [192.0.2.1, 192.0.2.2]\nnameservers: "
                      "[ns1.node.test, ns2.node.test]\nsoa_contact: hostmaster@node.test\nttl: 600\ndnssec: "
                      "false\napi_port: 8097\n");
    // The file ends in a newline that is not part of the key; the server's configuration gets the
    // key without it.
    bed.WriteFile("/etc/kelvra/secrets/pdns-api.key", std::string(kKey) + "\n", 0600);
    bed.Sh("rm -rf /etc/kelvra/domains");
  }

  // Takes the arguments by value because the program's path is put in front of them. They stay
  // separate, so a content with spaces and quotes, such as a CAA value, is written here without
  // shell quoting.
  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // Runs a record command that must succeed; its standard output and error.
  static std::string ok(std::vector<std::string> args) {
    // A failing status marks the test as failed but still returns the output, so the caller's next
    // checks run as well.
    BedResult r = kelvctl(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return r.out + r.err;
  }
  static std::string dig(const std::string& name, const std::string& type) {
    return zone::testing::digSorted(kServer, name, type);
  }
  // An empty name asks for the whole zone; the first test uses that to see that a deleted name is
  // gone.
  static std::string list(const std::string& name) {
    return ok({"dns", "record", "list", "rec.test", name});
  }
};

// Takes each type through preview, add, remove-preview and remove, and compares what the server
// answers before and after, so that neither a preview nor a finished round trip leaves a trace.
TEST_F(RecordsBed, AddPreviewAndRemoveEachType) {
  // One DNS character string holds at most 255 octets, so these 255 + 255 + 90 = 600 octets have
  // to be served as three quoted strings.
  std::string long255a(255, 'a'), long255b(255, 'b'), tail(90, 'c');
  std::string longText = long255a + long255b + tail;
  struct Case {
    std::string name, type, content;
    std::string served;  // dig +short after the addition
    std::string line;    // the zone line of the new record
  } cases[] = {
      {"host", "A", "192.0.2.50", "192.0.2.50\n", "host.rec.test 600 IN A 192.0.2.50"},
      {"@", "MX", "20 mx2.rec.test", "20 mx2.rec.test.\n", "rec.test 600 IN MX 20 mx2.rec.test."},
      {"long", "TXT", longText, "\"" + long255a + "\" \"" + long255b + "\" \"" + tail + "\"\n",
       "long.rec.test 600 IN TXT \"" + long255a + "\" \"" + long255b + "\" \"" + tail + "\""},
      {"@", "CAA", "0 issue \"letsencrypt.org\"", "0 issue \"letsencrypt.org\"\n",
       "rec.test 600 IN CAA 0 issue \"letsencrypt.org\""},
      {"_sip._tcp", "SRV", "10 5 5060 sip.rec.test", "10 5 5060 sip.rec.test.\n",
       "_sip._tcp.rec.test 600 IN SRV 10 5 5060 sip.rec.test."},
  };
  for (const Case& tc : cases) {
    std::string fqdn = tc.name == "@" ? "rec.test" : tc.name + ".rec.test";
    SCOPED_TRACE(tc.type);
    // The apex can hold records of the same type that this test did not add, so the answer is kept
    // as the reference for the later comparisons.
    std::string before = dig(fqdn, tc.type);
    std::string preview = ok({"dns", "record", "preview", "rec.test", tc.name, tc.type, tc.content});
    EXPECT_HAS(preview, "zone     rec.test\n");
    EXPECT_HAS(preview, "after    " + tc.line + "\n");
    EXPECT_EQ(dig(fqdn, tc.type), before);  // a preview writes nothing

    std::string added = ok({"dns", "record", "add", "rec.test", tc.name, tc.type, tc.content});
    EXPECT_HAS(added, tc.line);
    // With nothing there before, the answer must be exactly the new record; otherwise it only has
    // to be among the others.
    if (before.empty())
      EXPECT_EQ(dig(fqdn, tc.type), tc.served);
    else
      EXPECT_HAS(dig(fqdn, tc.type), tc.served);
    EXPECT_HAS(list(tc.name), tc.type);

    std::string rp = ok({"dns", "record", "remove-preview", "rec.test", tc.name, tc.type, tc.content});
    EXPECT_HAS(rp, "removes  " + tc.line + "\n");
    // Naming the content takes out that one value, so the answer returns to what it was before the
    // addition.
    ok({"dns", "record", "remove", "rec.test", tc.name, tc.type, tc.content});
    EXPECT_EQ(dig(fqdn, tc.type), before);
  }
  // The split TXT strings read back as one value in the list.
  ok({"dns", "record", "add", "rec.test", "long", "TXT", longText});
  EXPECT_HAS(list("long"), "\"" + long255a + "\" \"" + long255b + "\"");
  // Without a content the whole set is meant, so the preview reports that nothing is left at the
  // name.
  std::string whole = ok({"dns", "record", "remove-preview", "rec.test", "long", "TXT"});
  EXPECT_HAS(whole, "after    (nothing left at long.rec.test TXT)");
  // Uses the word delete where the loop used remove; it has to empty the set in the same way.
  ok({"dns", "record", "delete", "rec.test", "long", "TXT"});
  EXPECT_EQ(dig("long.rec.test", "TXT"), "");
  EXPECT_LACKS(list(""), "long.rec.test");
}

TEST_F(RecordsBed, ABlockingWriteNeedsAnOverrideWithAReason) {
  // The node renews at Let's Encrypt, so a CAA set naming only another
  // authority locks it out.
  BedResult r = kelvctl({"dns", "record", "add", "rec.test", "@", "CAA", "0 issue \"sectigo.com\""});
  EXPECT_NE(r.status, 0);
  EXPECT_HAS(r.out + r.err, "Pass --override with --override-reason to save this anyway "
                            "(caa_locks_out_the_issuer_this_node_uses)");
  // A reason of only a space and a tab counts as no reason, so the override flag alone does not
  // let the write through.
  r = kelvctl({"dns", "record", "add", "rec.test", "@", "CAA", "0 issue \"sectigo.com\"", "--override",
               "--override-reason", " \t"});
  EXPECT_NE(r.status, 0);
  // Checked after both refused attempts: neither may have reached the server.
  EXPECT_EQ(dig("rec.test", "CAA"), "");

  std::string saved = ok({"dns", "record", "add", "rec.test", "@", "CAA", "0 issue \"sectigo.com\"", "--override",
                          "--override-reason", "moving to another authority"});
  EXPECT_HAS(saved, "override accepted for caa_locks_out_the_issuer_this_node_uses — reason: moving to another "
                    "authority");
  EXPECT_EQ(dig("rec.test", "CAA"), "0 issue \"sectigo.com\"\n");

  // Nothing blocks the removal of the whole set: nothing is overridden.
  std::string removed = ok({"dns", "record", "remove", "rec.test", "@", "CAA", "--json"});
  // The set has one value, so its removal leaves no CAA record and every authority may issue
  // again. The JSON result then has no overridden entry at all.
  EXPECT_HAS(removed, "\"type\": \"CAA\"");
  EXPECT_LACKS(removed, "overridden");
  EXPECT_EQ(dig("rec.test", "CAA"), "");
}

// On a secondary both writes are refused, while list and preview still work, because they only
// read the zone.
TEST_F(RecordsBed, ASecondaryReadsButDoesNotEdit) {
  ok({"dns", "record", "add", "rec.test", "keep", "A", "192.0.2.60"});
  node("secondary");
  BedResult r = kelvctl({"dns", "record", "add", "rec.test", "keep", "A", "192.0.2.61"});
  EXPECT_NE(r.status, 0);
  EXPECT_HAS(r.err, "this node is a dns secondary; its zones are transferred from 192.0.2.1, 192.0.2.2 and cannot "
                    "be edited here");
  r = kelvctl({"dns", "record", "remove", "rec.test", "keep", "A"});
  EXPECT_NE(r.status, 0);
  EXPECT_HAS(r.err, "this node is a dns secondary");
  EXPECT_HAS(list("keep"), "192.0.2.60");
  EXPECT_HAS(ok({"dns", "record", "preview", "rec.test", "keep", "A", "192.0.2.61"}),
             "after    keep.rec.test 600 IN A 192.0.2.61");
  EXPECT_EQ(dig("keep.rec.test", "A"), "192.0.2.60\n");
  // The cleanup below is itself a write, so the node has to be a primary again first.
  node("primary");
  ok({"dns", "record", "remove", "rec.test", "keep", "A"});
}

}  // namespace
}  // namespace kelvra::dnsrecord
