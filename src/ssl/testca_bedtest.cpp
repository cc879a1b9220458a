// The test CA's trust anchor against a real pebble and the real Debian trust
// store (update-ca-certificates) inside the daemon test bed. Pebble serves
// its current root at /roots/0 of its management port; a new root on every
// start. A small nginx serves the broken answers a test CA could give
// (pebble_testing.hpp).
#include <gtest/gtest.h>

#include <string>

#include "ssl/pebble_testing.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

// The paths are spelled out again instead of taken from testca.hpp, so a change to those constants
// shows up here as a failure.
constexpr const char* kPebbleDir = "https://localhost:15000/dir";
constexpr const char* kAnchor = "/usr/local/share/ca-certificates/kelvra-test-acme.crt";
constexpr const char* kCopy = "/etc/kelvra/ssl/test-acme-root.pem";
constexpr const char* kLink = "/etc/ssl/certs/kelvra-test-acme.pem";

// Makes JSON searches independent of layout. It also strips spaces inside strings, so an expected
// text that contains spaces must go through it too.
std::string Compact(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
  return s;
}

// The tests share one bed, and its files outlive each test. A test therefore writes its own
// node.yaml and either cleans first or syncs to a known root.
class TestCABed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { EnsurePebbleBed(); }
  static void startPebble() { StartPebble(); }

  Bed& bed() { return Bed::Shared(); }
  // Replaces the whole node.yaml, so an acme section from an earlier call does not linger; the
  // empty text leaves no profile selected.
  void setNode(const std::string& acme, bool fleet = true) {
    bed().WriteFile("/etc/kelvra/node.yaml", std::string("hostname: bed.example\nroles:\n  - web\nwebserver: nginx\n") +
                                                 "ipv4: 127.0.0.1\ndefault_php: \"84\"\nacme_email: \"\"\n" +
                                                 (fleet ? "test_fleet: true\n" : "") + acme);
  }
  void internal(const std::string& dir = kPebbleDir) {
    setNode("acme:\n  profile: internal\n  internal_directory: " + dir + "\n");
  }
  BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  // Modification time (nanoseconds) and inode of a file, "" when missing.
  std::string stamp(const std::string& path) { return bed().Sh("stat -c '%i %Y %y' " + path + " 2>/dev/null").out; }
  // test -e follows links and fails on a dangling one, so test -L is needed to notice a link whose
  // target is gone.
  bool exists(const std::string& path) { return bed().Sh("test -e " + path + " || test -L " + path).status == 0; }
  // With -f an HTTP error prints no body, so a failed fetch gives an empty string and not an error
  // page.
  std::string pebbleRoot() { return bed().Sh("curl -sf https://localhost:15000/roots/0").out; }
  // With no profile selected, sync takes the removal path. This rewrites node.yaml, so a test has
  // to call internal() after it, not before.
  void clean() {
    setNode("");
    ASSERT_EQ(kelvctl({"ssl", "testca", "sync"}).status, 0);
    ASSERT_FALSE(exists(kAnchor));
  }
};

TEST_F(TestCABed, SyncTwiceThenShowMatches) {
  clean();
  internal();
  BedResult r = kelvctl({"ssl", "testca", "sync"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // Only the fixed start of the subject is compared, as the rest belongs to the root pebble made
  // at this start.
  EXPECT_NE(r.out.find("trusted the internal test CA's current root (Pebble Root CA "), std::string::npos) << r.out;
  std::string root = pebbleRoot();
  ASSERT_FALSE(root.empty());
  EXPECT_EQ(bed().ReadFile(kAnchor), root);  // pebble serves one block
  EXPECT_EQ(bed().ReadFile(kCopy), root);
  EXPECT_EQ(bed().Sh(std::string("readlink ") + kLink).out, std::string(kAnchor) + "\n");

  // The stamps hold the inode as well as the time, so a file replaced by an identical one would
  // also be noticed.
  std::string anchorBefore = stamp(kAnchor), copyBefore = stamp(kCopy);
  // update-ca-certificates writes this bundle, which makes its stamp a witness of whether the tool
  // ran.
  std::string bundleBefore = stamp("/etc/ssl/certs/ca-certificates.crt");
  r = kelvctl({"ssl", "testca", "sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("[kelvra]"), std::string::npos) << r.out;  // no log line
  EXPECT_EQ(stamp(kAnchor), anchorBefore);
  EXPECT_EQ(stamp(kCopy), copyBefore);
  EXPECT_EQ(stamp("/etc/ssl/certs/ca-certificates.crt"), bundleBefore);  // the tool did not run

  // "matches" needs both halves of the view: the anchor read from disk and the root fetched from
  // pebble during this call.
  r = kelvctl({"ssl", "testca", "show", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string j = Compact(r.out);
  EXPECT_NE(j.find("\"selected\":true"), std::string::npos) << r.out;
  EXPECT_NE(j.find("\"trusted\":true"), std::string::npos) << r.out;
  EXPECT_NE(j.find("\"matches\":true"), std::string::npos) << r.out;
  EXPECT_NE(j.find("\"roots_url\":\"https://localhost:15000/roots/0\""), std::string::npos) << r.out;

  // The node's own curl trusts what the anchor trusts.
  EXPECT_EQ(bed().Sh("curl -sf -o /dev/null --cacert /etc/ssl/certs/ca-certificates.crt "
                     "https://localhost:15000/roots/0").status, 0);
}

TEST_F(TestCABed, RestartedPebbleIsNotTheTrustedRoot) {
  // No clean() is needed, because sync installs pebble's current root whatever an earlier test
  // left behind.
  internal();
  ASSERT_EQ(kelvctl({"ssl", "testca", "sync"}).status, 0);
  std::string before = bed().ReadFile(kAnchor);
  startPebble();
  // If the restart had kept the same root, the mismatch expected below could not appear.
  ASSERT_NE(pebbleRoot(), before);
  // show changes nothing, so the anchor is still the old root while the CA already answers with
  // the new one.
  BedResult r = kelvctl({"ssl", "testca", "show"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("NOT the root this node trusts.\n              The test CA has been restarted;"),
            std::string::npos)
      << r.out;
  // The new root differs from the file's content, so this sync rewrites the anchor, runs the tool
  // and logs, unlike a repeated sync.
  r = kelvctl({"ssl", "testca", "sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("trusted the internal test CA's current root"), std::string::npos) << r.out;
  EXPECT_EQ(bed().ReadFile(kAnchor), pebbleRoot());
  r = kelvctl({"ssl", "testca", "show"});
  EXPECT_NE(r.out.find("the trusted root is the one it is issuing from"), std::string::npos) << r.out;
}

TEST_F(TestCABed, FleetOffSwitchesBackAndRemovesTheAnchor) {
  internal();
  ASSERT_EQ(kelvctl({"ssl", "testca", "sync"}).status, 0);
  // update-ca-certificates made a hash-named link to the named one; add one
  // of our own, relative, and one that points elsewhere.
  EXPECT_NE(bed().Sh("find /etc/ssl/certs -lname kelvra-test-acme.pem").out, "");
  // deadbeef.9 is relative and reaches the anchor only through the named link, so it tests the
  // resolving of targets. kelvra-elsewhere.0 shares the name prefix but not the target and must
  // survive.
  ASSERT_EQ(bed().Sh("ln -sf kelvra-test-acme.pem /etc/ssl/certs/deadbeef.9 && "
                     "ln -sf bed-listener-ca.pem /etc/ssl/certs/kelvra-elsewhere.0").status, 0);

  // One command covers the whole path: the profile is cleared, the record saved, then the anchor,
  // its copy and the links removed.
  BedResult r = kelvctl({"ssl", "testca", "fleet", "off"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("this node was ordering from the internal test CA; it is back on Let's Encrypt"),
            std::string::npos) << r.out;
  EXPECT_NE(r.out.find("the internal test CA's root is no longer trusted by this node"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("profile       not selected"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(kAnchor));
  EXPECT_FALSE(exists(kCopy));
  EXPECT_FALSE(exists(kLink));
  EXPECT_FALSE(exists("/etc/ssl/certs/deadbeef.9"));
  // -lname matches the text stored in a link, so it finds leftovers even though their target no
  // longer exists. The two patterns cover links to the named link and links to the anchor.
  EXPECT_EQ(bed().Sh("find /etc/ssl/certs -lname kelvra-test-acme.pem -o -lname '*kelvra-test-acme.crt'").out, "");
  EXPECT_EQ(bed().Sh("readlink /etc/ssl/certs/kelvra-elsewhere.0").out, "bed-listener-ca.pem\n");
  std::string node = bed().ReadFile("/etc/kelvra/node.yaml");
  // A remaining "profile: internal" would stand before the directory line and be found first;
  // equal positions mean the first "internal" is the start of "internal_directory".
  EXPECT_EQ(node.find("internal"), node.find("internal_directory"));  // the profile is gone, the directory stays
  // Turning the flag off drops the key from the saved file instead of writing it as false.
  EXPECT_EQ(node.find("test_fleet"), std::string::npos) << node;
  bed().Sh("rm -f /etc/ssl/certs/kelvra-elsewhere.0");

  // Refused by the registry before the handler runs; nothing saved.
  std::string saved = bed().ReadFile("/etc/kelvra/node.yaml");
  // A missing argument, a wrong case and an unknown word: the enum accepts exactly "on" and "off".
  for (std::vector<std::string> bad : {std::vector<std::string>{}, {"OFF"}, {"yes"}}) {
    std::vector<std::string> args{"ssl", "testca", "fleet"};
    args.insert(args.end(), bad.begin(), bad.end());
    r = kelvctl(args);
    EXPECT_NE(r.status, 0) << (bad.empty() ? "" : bad[0]);
    EXPECT_EQ(bed().ReadFile("/etc/kelvra/node.yaml"), saved);
  }
  r = kelvctl({"ssl", "testca", "fleet", "on"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("test_fleet: true"), std::string::npos);
}

TEST_F(TestCABed, BrokenAnswersAnchorNothing) {
  // Each row stops at a different step of the fetch: status, PEM decoding, block type, CA flag
  // and, for plain http, the scheme check made before any request. The trailing slash in the nopem
  // row also exercises the trimming, giving ".../nopem/roots/0".
  struct Case {
    std::string dir, err;
  } cases[] = {
      {"https://localhost:8443/missing/dir", "https://localhost:8443/missing/roots/0: 404 Not Found"},
      {"https://localhost:8443/nopem/dir/", "https://localhost:8443/nopem/roots/0: not a PEM certificate"},
      {"https://localhost:8443/notcert/dir", "https://localhost:8443/notcert/roots/0: not a PEM certificate"},
      {"https://localhost:8443/leaf/dir",
       "https://localhost:8443/leaf/roots/0: the first certificate it serves is not a CA certificate"},
      {"http://localhost:8443/two/dir",
       "http://localhost:8443/two/roots/0: the test CA's root is fetched only over https, and this URL is not https"},
  };
  for (const auto& c : cases) {
    // Starting without an anchor makes the absence checks below prove that the failed sync wrote
    // nothing.
    clean();
    internal(c.dir);
    BedResult r = kelvctl({"ssl", "testca", "sync"});
    EXPECT_NE(r.status, 0) << c.dir;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_FALSE(exists(kAnchor)) << c.dir;
    EXPECT_FALSE(exists(kCopy)) << c.dir;
    // The same failure that makes sync exit with an error is only reported by show, which still
    // exits with 0.
    r = kelvctl({"ssl", "testca", "show", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The expected text is compacted as well, since the messages contain spaces. It has no closing
    // quote, so further text after the message would not fail the check.
    EXPECT_NE(Compact(r.out).find(Compact("\"unreachable\":\"" + c.err)), std::string::npos) << r.out;
  }

  // Two blocks: only the first, a CA, is anchored.
  clean();
  // The same path that was refused over http above is accepted over https, so the scheme alone
  // made the difference.
  internal("https://localhost:8443/two/dir");
  BedResult r = kelvctl({"ssl", "testca", "sync"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("(Another CA, expires "), std::string::npos) << r.out;
  // other.pem holds the first of the two blocks; equality with the whole file shows that the
  // second block was not written.
  EXPECT_EQ(bed().ReadFile(kAnchor), bed().ReadFile("/etc/kelvra-test/other.pem"));
  EXPECT_EQ(bed().ReadFile(kCopy), bed().ReadFile("/etc/kelvra-test/other.pem"));
  // Leaves the shared bed without the anchor for whatever runs next.
  clean();
}

}  // namespace
}  // namespace kelvra::testing
