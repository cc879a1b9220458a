// The renewal run end to end in the daemon test bed: the shipped kelvctl
// against pebble behind the renewal-information proxy (which answers the
// windows the tests set per certificate), with nginx serving the HTTP-01
// webroot and an /etc/hosts of the test's making.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acme/ari.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "ca/openssl.hpp"
#include "ssl/pebble_testing.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

// A missing key gives the same empty vector as an empty list, so a comparison with an empty vector
// does not show that the key was there.
std::vector<std::string> Names(const base::Node& n, const std::string& key) {
  std::vector<std::string> out;
  if (const base::Node* m = n.Find(key))
    for (const base::Node& i : m->items) out.push_back(i.text);
  return out;
}

// Each test starts from a node without websites, back-off records or certificates and drives the
// real kelvctl from outside. Tests shape a run through three things: the website records they
// write, the names HostsFile makes resolve, and the files that steer the proxy.
class RenewBed : public ::testing::Test {
 protected:
  // Brings up pebble as well, since the proxy stands in front of it. Both are started once and
  // then shared by all the tests, which is why SetUp has to clear what a test left behind.
  static void SetUpTestSuite() { EnsureARIProxy(); }
  void SetUp() override {
    ResetARIProxy();
    // Removing attempts.json matters as much as removing the certificates: a back-off left by one
    // test would make the next run with --all skip a website of the same name.
    bed().Sh("rm -rf /etc/kelvra/domains /etc/kelvra/ssl/attempts.json /etc/kelvra/ssl/account/internal /etc/kelvra/ssl/*.test "
             "/etc/kelvra/ssl/node.bed.test && mkdir -p /etc/kelvra/domains");
    // The directory is the proxy's, so orders and renewal information both pass through it. The
    // empty roles list is relied on by NamedRuns, where it keeps the host name from being issued.
    bed().WriteFile("/etc/kelvra/node.yaml", std::string("hostname: node.bed.test\nroles: []\nwebserver: nginx\n"
                                                         "ipv4: 127.0.0.1\ndefault_php: \"84\"\n"
                                                         "acme_email: \"ops@bed.test\"\ntest_fleet: true\n"
                                                         "acme:\n  profile: internal\n  internal_directory: ") +
                                                 kARIProxy + "\n  hostname_cert: \"off\"\n");
  }
  Bed& bed() { return Bed::Shared(); }
  void resolving(const std::vector<std::string>& names) { hosts_.Resolving(names); }
  // Writes the website's record directly, replacing an earlier one. The extra text is appended as
  // raw YAML after the ssl line, so it has to consist of whole lines at the top level.
  void site(const std::string& name, const std::string& extra = "", bool ssl = true) {
    bed().WriteFile("/etc/kelvra/domains/" + name + ".yaml", "name: " + name + "\naccount: bob\nphp: \"84\"\nssl: " +
                                                                 (ssl ? "true" : "false") + "\n" + extra);
  }
  BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  // Reads the number of new orders from the proxy's control directory, with a missing file
  // counting as 0. Tests compare the values before and after a run, not the number itself.
  int orders() { return std::stoi(bed().Sh(std::string("cat ") + kARIControl + "/neworders 2>/dev/null || echo 0").out); }
  // A moment the given number of days from now, in UTC, so that windows set with it stay in the
  // future whenever the test runs.
  static std::string Day(int offsetDays) {
    return base::Time::Now().UTC().Add(base::Duration(offsetDays * 24 * base::Duration::Hour)).Format(
        "2006-01-02T15:04:05Z07:00");
  }
  // The renewal window the proxy answers for the site's certificate.
  void window(const std::string& name, const std::string& start, const std::string& end) {
    // The proxy looks windows up by the certificate's ARI identifier, so the certificate has to be
    // on disk before this is called. One issued later has another identifier, and the window does
    // not apply to it.
    auto cert = ca::Certificate::FromPEM(bed().ReadFile("/etc/kelvra/ssl/" + name + "/fullchain.pem"));
    ASSERT_TRUE(cert) << name;
    auto id = acme::ARICertID(*cert);
    ASSERT_TRUE(id);
    bed().WriteFile(std::string(kARIControl) + "/ari/" + *id,
                    "{\"suggestedWindow\":{\"start\":\"" + start + "\",\"end\":\"" + end + "\"}}");
  }
  // A failed ASSERT returns only from this helper; the test that called it carries on.
  void issue(const std::string& name) {
    BedResult r = kelvctl({"ssl", "issue", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  // Output that is not JSON becomes an empty map, so lookups give "" or an empty list and the
  // expectation fails with its message.
  base::Node json(const BedResult& r) {
    auto doc = base::ParseJSON(r.out);
    return doc ? *doc : base::Node::Map();
  }
  // Destroyed with the fixture after each test, which takes the bind mount off again.
  HostsFile hosts_;
};

// One run with --all meets each kind of website at once: window open, window ahead, no file,
// uploaded, in back-off, and a certificate that lacks a new alias. Three are renewed and three are
// left alone; the host name without a file makes the fourth skipped.
TEST_F(RenewBed, AllRenewsWhatIsDue) {
  std::vector<std::string> names = {"due.test", "ahead.test", "nofile.test", "upload.test", "backoff.test",
                                    "grown.test", "www.grown.test"};
  resolving(names);
  // The records start with ssl false and get a real certificate through issue. due.test is not
  // rewritten afterwards, and a renewal considers only records with ssl true, so the run below
  // also depends on issue having switched it on.
  for (const char* n : {"due.test", "ahead.test", "grown.test", "upload.test"}) {
    site(n, "", false);
    issue(n);
  }
  // Rewritten after a real certificate was issued, so it is the record alone that makes the run
  // treat it as uploaded.
  site("upload.test", "cert_source: custom\n");
  site("nofile.test");
  // In back-off: a failed issue while its name pointed elsewhere.
  resolving({"due.test", "ahead.test", "nofile.test", "upload.test", "grown.test", "www.grown.test"});
  site("backoff.test");
  EXPECT_NE(kelvctl({"ssl", "issue", "backoff.test"}).status, 0);
  // backoff.test resolves again from here on, so only the ledger's record can keep it from being
  // renewed.
  resolving(names);
  // A window that lies entirely in the past makes the certificate due at once, although it was
  // issued moments ago.
  window("due.test", "2020-01-01T00:00:00Z", "2020-01-02T00:00:00Z");
  window("ahead.test", Day(30), Day(31));
  window("grown.test", Day(30), Day(31));
  // The certificate on disk was issued without the alias and its window is 30 days ahead, so only
  // the missing name can cause this renewal.
  site("grown.test", "aliases:\n  - www.grown.test\n");  // a name that now points here

  // Taken after the preparations, whose own orders would otherwise be counted with the three
  // renewals.
  int before = orders();
  BedResult r = kelvctl({"ssl", "renew", "--all", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  base::Node out = json(r);
  EXPECT_EQ(Names(out, "renewed"), (std::vector<std::string>{"due.test", "grown.test", "nofile.test"})) << r.out;
  EXPECT_EQ(Names(out, "failed"), std::vector<std::string>{});
  EXPECT_EQ(MemberText(out, "skipped"), "4") << "ahead, backoff, upload and the host name without a file: " << r.out;
  EXPECT_EQ(MemberText(out, "planner"), "ari");
  EXPECT_EQ(orders(), before + 3);
  std::string lines = r.err;  // with --json the log lines go to standard error
  EXPECT_NE(lines.find("[kelvra] renewing due.test: the CA's renewal window has opened (ARI)\n"), std::string::npos)
      << lines;
  EXPECT_NE(lines.find("[kelvra] renewing nofile.test: there is no certificate on disk\n"), std::string::npos) << lines;
  // The run logs a reason only for a certificate that is due; this one is renewed for its missing
  // name instead.
  EXPECT_EQ(lines.find("renewing grown.test"), std::string::npos) << "no reason line: " << lines;
  size_t reason = lines.find("[kelvra] renewing backoff.test: there is no certificate on disk\n");
  // The text stops at the first two digits of the year, because the moment of the next attempt
  // differs from run to run.
  size_t alone = lines.find("[kelvra] leaving backoff.test alone: 1 failed attempt, next attempt 20");
  EXPECT_NE(reason, std::string::npos) << lines;
  EXPECT_NE(alone, std::string::npos) << lines;
  EXPECT_LT(reason, alone) << "the planner's reason comes first";
  std::string sans = bed().Sh("openssl x509 -in /etc/kelvra/ssl/grown.test/fullchain.pem -noout -ext subjectAltName").out;
  EXPECT_NE(sans.find("DNS:www.grown.test"), std::string::npos) << sans;

  BedResult list = kelvctl({"ssl", "list", "--json"});
  ASSERT_EQ(list.status, 0) << list.out << list.err;
  auto doc = base::ParseJSON(list.out);
  ASSERT_TRUE(doc) << list.out;
  int withNote = 0;
  for (const base::Node& v : doc->items) {
    const base::Node* note = v.Find("renewal");
    if (!note) continue;
    withNote++;
    if (MemberText(v, "domain") == "ahead.test") {
      EXPECT_EQ(MemberText(*note, "source"), "ari");
      EXPECT_EQ(MemberText(*note, "due"), "false");
      EXPECT_EQ(MemberText(*note, "reason"), "the CA's renewal window has not opened yet (ARI)");
      EXPECT_FALSE(MemberText(*note, "window_start").empty());
    }
  }
  // The five are due, ahead, nofile, backoff and grown. upload.test is passed over before the
  // planner is asked, and the host name has no certificate to judge.
  EXPECT_EQ(withNote, 5) << "every certificate the planner judged: " << list.out;
}

// A dry run still consults the planner and stores its note, yet sends no order and creates no
// certificate directory.
TEST_F(RenewBed, DryRunOrdersNothingAndStoresTheNotes) {
  resolving({"dry.test"});
  site("dry.test");
  int before = orders();
  BedResult r = kelvctl({"ssl", "renew", "--all", "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(orders(), before);
  EXPECT_NE(r.out.find("[kelvra] would renew dry.test: there is no certificate on disk\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("1 would be renewed: dry.test"), std::string::npos) << r.out;
  std::string ledger = bed().ReadFile("/etc/kelvra/ssl/attempts.json");
  EXPECT_NE(ledger.find("there is no certificate on disk"), std::string::npos) << ledger;
  // Status 1 is how test reports a missing path; a higher status would mean the command itself
  // failed.
  EXPECT_EQ(bed().Sh("test -e /etc/kelvra/ssl/dry.test").status, 1) << "nothing written";
}

TEST_F(RenewBed, OneFailingTheOtherRenewed) {
  resolving({"ok.test", "bad.test"});
  site("ok.test");
  site("bad.test");
  ASSERT_EQ(bed().Sh("curl -sf -d '{\"host\":\"bad.test\",\"addresses\":[\"127.0.0.9\"]}' "
                     "http://127.0.0.1:8055/add-a").status, 0);
  BedResult r = kelvctl({"ssl", "renew", "--all"});
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("[kelvra] renewal of bad.test failed: "), std::string::npos) << r.err;
  EXPECT_NE((r.out + r.err).find("1 certificates not renewed"), std::string::npos) << r.out << r.err;
  // The certificate exists although the run as a whole ended with status 1: one failure does not
  // hold up the other website.
  EXPECT_EQ(bed().Sh("test -s /etc/kelvra/ssl/ok.test/fullchain.pem").status, 0);
}

// Naming a certificate skips the planner and the back-off, while an uploaded certificate is an
// error here instead of being counted as skipped.
TEST_F(RenewBed, NamedRuns) {
  resolving({"named.test", "custom.test"});
  site("named.test");
  site("custom.test", "cert_source: custom\n");
  // A failure puts named.test in back-off; renewing it by name goes ahead anyway.
  bed().WriteFile(std::string(kARIControl) + "/order-fail", "503");
  EXPECT_NE(kelvctl({"ssl", "renew", "named.test"}).status, 0);
  bed().Sh(std::string("rm -f ") + kARIControl + "/order-fail");
  BedResult r = kelvctl({"ssl", "renew", "named.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Succeeds straight after the failure, which with --all would have been answered by leaving the
  // website alone.
  EXPECT_NE(r.out.find("1 renewed: named.test"), std::string::npos) << r.out;

  r = kelvctl({"ssl", "renew", "custom.test"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE((r.out + r.err).find("custom.test serves a certificate that was uploaded, not issued here"),
            std::string::npos)
      << r.out << r.err;

  // The host name by name: "asked for by name" (and this node cannot answer a challenge for it).
  r = kelvctl({"ssl", "renew", "node.bed.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("[kelvra] renewing node.bed.test: asked for by name\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("[kelvra] renewal of node.bed.test failed: this node has no web role"), std::string::npos)
      << r.err;
}

TEST_F(RenewBed, NothingToDo) {
  // No websites; the host name's certificate far from expiry, and a CA without
  // renewal information.
  bed().WriteFile(std::string(kARIControl) + "/no-ari", "");
  // The certificate is signed by the bed's other CA and runs for 90 days, well beyond the 30 days
  // at which the schedule calls for renewal. The authority key identifier is asked for explicitly
  // because ARI builds a certificate's identifier from it and the serial number.
  BedResult made = bed().Sh(
      "set -e\ncd /etc/kelvra-test\nmkdir -p /etc/kelvra/ssl/node.bed.test\n"
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /etc/kelvra/ssl/node.bed.test/privkey.pem "
      "-out /tmp/h.csr -subj /CN=node.bed.test 2>/dev/null\n"
      "printf 'subjectAltName=DNS:node.bed.test\\nauthorityKeyIdentifier=keyid\\n' > /tmp/h.ext\n"
      "openssl x509 -req -in /tmp/h.csr -CA other.pem -CAkey other.key -CAcreateserial -days 90 "
      "-out /etc/kelvra/ssl/node.bed.test/fullchain.pem -extfile /tmp/h.ext 2>/dev/null\n");
  ASSERT_EQ(made.status, 0) << made.err;
  BedResult r = kelvctl({"ssl", "renew", "--all"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Only the end is compared, since log lines may come before the summary. The one left alone is
  // the host name, and "schedule" shows that the expiry date decided in place of the CA.
  EXPECT_TRUE(r.out.ends_with("certificates up to date\n1 left alone\nrenewal moment decided by: schedule\n")) << r.out;

  // Without a certificate file the host name is not ordered here.
  bed().Sh("rm -rf /etc/kelvra/ssl/node.bed.test");
  int before = orders();
  r = kelvctl({"ssl", "renew", "--all", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(MemberText(json(r), "skipped"), "1") << r.out;
  EXPECT_EQ(orders(), before);
}

// Uses the test-bed operation that removes a website at the first lock offer, so the change falls
// at a known point between two renewals.
TEST_F(RenewBed, AWebsiteRemovedWhileTheLockIsOfferedIsPassedOver) {
  resolving({"y1.test", "y2.test", "y3.test"});
  site("y1.test");
  site("y2.test");
  site("y3.test");
  // The variable has to be in the command's environment, because the test-bed operations register
  // only when it is set.
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> argv{"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed", "ssl-renew-yield",
                                  "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  };
  BedResult dry = run({"--dry-run", "--remove", "y2.test"});
  ASSERT_EQ(dry.status, 0) << dry.out << dry.err;
  EXPECT_EQ(MemberText(json(dry), "offers"), "0") << "a dry run yields nothing";
  // The dry run must leave this record alone, as the real run below needs y2.test listed at its
  // start.
  ASSERT_EQ(bed().Sh("test -e /etc/kelvra/domains/y2.test.yaml").status, 0);

  BedResult r = run({"--remove", "y2.test"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  base::Node out = json(r);
  const base::Node* result = out.Find("run");
  ASSERT_TRUE(result) << r.out;
  EXPECT_EQ(Names(*result, "renewed"), (std::vector<std::string>{"y1.test", "y3.test"})) << r.out;
  // Three websites were listed, but the removed one is passed over before the offer, so only y1
  // and y3 make one.
  EXPECT_EQ(MemberText(out, "offers"), "2") << "one offer after each website renewed";
  EXPECT_NE(bed().Sh("test -e /etc/kelvra/domains/y2.test.yaml").status, 0) << "the removed website stays removed";
}

// Covers the same promise as the test before it, but with two separate processes competing for the
// real lock.
TEST_F(RenewBed, AMutationWaitingForTheLockRunsBetweenTwoWebsites) {
  resolving({"z1.test", "z2.test", "z3.test"});
  site("z1.test");
  site("z2.test");
  site("z3.test");
  // The run takes the lock and lists z1, z2 and z3; while z1 is being
  // renewed a mutation that removes z3 queues for the lock, and gets it when
  // the run offers it after z1.
  std::string script = std::string("set -e\n") + bed().Kelvctl() + " ssl renew --all --json > /tmp/renew.out 2> /tmp/renew.err &\n"
                       "run=$!\n"
                       "for i in $(seq 200); do grep -q 'requesting SSL for \\[z1.test\\]' /tmp/renew.err && break; sleep 0.05; done\n"
                       "env KELVCTL_TESTBED_CLI=1 " + bed().TestbedBinary() + " testbed ssl-forget --domain z3.test\n"
                       "wait $run\ncat /tmp/renew.out\n";
  BedResult r = bed().Sh(script);
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().ReadFile("/tmp/renew.err");
  // The removal writes to the same standard output before the renewal's result is printed, so
  // parsing starts at the first brace.
  auto doc = base::ParseJSON(r.out.substr(r.out.find('{')));
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(Names(*doc, "renewed"), (std::vector<std::string>{"z1.test", "z2.test"})) << r.out;
  EXPECT_EQ(MemberText(*doc, "skipped"), "2") << "z3, listed at the start and gone by its turn, and the host name: " << r.out;
  EXPECT_NE(bed().Sh("test -e /etc/kelvra/domains/z3.test.yaml").status, 0) << "the removed website stays removed";
  // No directory for z3 shows that nothing was ordered or written for it after its record had
  // gone.
  EXPECT_NE(bed().Sh("test -e /etc/kelvra/ssl/z3.test").status, 0);
}

}  // namespace
}  // namespace kelvra::testing
