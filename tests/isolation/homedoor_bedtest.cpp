// Root in hostile homes, with the shipped kelvctl in the daemon test bed: an
// account plants, at each place root reads or walks in its home (a
// WordPress version file, a Drupal core file, a placeholder page, ~/.kelvra,
// a tree that is backed up and restored), a FIFO, a link to /dev/zero, a
// link into another home, a link to /etc/shadow, a sparse 100 GB file and a
// directory where a file is expected. Each operation that reaches them runs
// as the panel runs it and must end within seconds, read and change nothing
// outside the home, refuse or skip the planted name, and still serve the
// ordinary one beside it. The bed's kernel has no quotas, so quotaon and
// setquota are recording stand-ins.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "account/pages.hpp"
#include "testsupport/bed.hpp"
#include "webnode_testing.hpp"

namespace kelvra::testing {
namespace {

// What bob keeps in his home: a version line of each kind, so that a read of
// it through alice's link shows in any listing.
constexpr const char* kBobsFile =
    "<?php\n$wp_version = '9.9.9-bob';\nconst VERSION = '9.9.9-bob';\n// bobs-secret\n";
constexpr const char* kAliceRoot = "/home/alice/domains/alice.test/public_html";

// The hostile forms, each made by the account itself at "$P".
struct Form {
  const char* name;
  const char* make;
};
const std::vector<Form>& forms() {
  static const std::vector<Form> all = {
      {"fifo", "mkfifo \"$P\""},
      {"zero", "ln -s /dev/zero \"$P\""},
      {"otherhome", "ln -s /home/bob/secret.php \"$P\""},
      {"shadow", "ln -s /etc/shadow \"$P\""},
      {"sparse", "truncate -s 100G \"$P\""},
      {"dir", "mkdir -p \"$P\""},
  };
  return all;
}

// A script that plants every form at <base>/<prefix><form>/<rel>.
std::string plantAll(const std::string& base, const std::string& prefix, const std::string& rel) {
  std::string s = "set -e\n";
  for (const Form& f : forms()) {
    const std::string p = base + "/" + prefix + f.name + "/" + rel;
    s += "P='" + p + "'; mkdir -p \"$(dirname \"$P\")\"; " + f.make + "\n";
  }
  return s;
}

class HomeDoorBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    b.SetTimeout(std::chrono::seconds(60));
    ASSERT_EQ(prepareWebBed(b).status, 0);
    setNode("web");
    for (const char* name : {"alice", "bob", "carol", "dave"}) {
      BedResult r = kelvctl({"account", "add", name});
      ASSERT_EQ(r.status, 0) << name << r.out << r.err;
    }
    for (const char* site : {"alice.test", "alisub.test", "alibob.test"})
      b.WriteFile(std::string("/etc/kelvra/domains/") + site + ".yaml",
                  std::string("name: ") + site +
                      "\naccount: alice\nphp: \"82\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
    b.WriteFile("/home/bob/secret.php", kBobsFile, 0600);
    ASSERT_EQ(b.Exec({"chown", "bob:bob", "/home/bob/secret.php"}).status, 0);
    ASSERT_EQ(as("alice", std::string("mkdir -p ") + kAliceRoot).status, 0);
    shadowBefore() = shadowState();
  }

  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args);
  }
  // kelvctl, which must end within `limit`.
  static BedResult timed(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(15)) {
    const auto start = std::chrono::steady_clock::now();
    BedResult r = kelvctl(args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, limit) << "kelvctl " << args[0] << " " << (args.size() > 1 ? args[1] : "") << " took "
                           << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    return r;
  }
  // A shell script run as the account's own unix user; `arg` is its $0.
  static BedResult as(const std::string& user, const std::string& script, const std::string& arg = "sh") {
    return Bed::Shared().Exec(
        {"setpriv", "--reuid=" + user, "--regid=" + user, "--init-groups", "--", "sh", "-c", script, arg});
  }
  static void setNode(const std::string& roles) {
    std::string list;
    for (size_t at = 0; at <= roles.size();) {
      size_t comma = roles.find(',', at);
      if (comma == std::string::npos) comma = roles.size();
      list += "  - " + roles.substr(at, comma - at) + "\n";
      at = comma + 1;
    }
    Bed::Shared().WriteFile("/etc/kelvra/node.yaml",
                            "hostname: web1.example\nroles:\n" + list +
                                "webserver: nginx\nipv4: 127.0.0.1\nips:\n  - address: 127.0.0.1\n    type: shared\n"
                                "default_php: \"82\"\nacme_email: \"\"\n");
  }
  // Owner and mode of /etc/shadow, and bob's line in it (account removal
  // rewrites the file itself, by its own tools).
  static std::string shadowState() {
    return Bed::Shared().Sh("stat -c '%U:%G %a' /etc/shadow; grep -c '^bob:' /etc/shadow").out;
  }
  static std::string& shadowBefore() {
    static std::string s;
    return s;
  }
  // Nothing outside the homes changed, and bob's file is his as before.
  static void outsideIntact() {
    Bed& b = Bed::Shared();
    EXPECT_EQ(shadowState(), shadowBefore());
    EXPECT_EQ(b.Sh("stat -c '%U %a' /home/bob/secret.php; cat /home/bob/secret.php").out,
              std::string("bob 600\n") + kBobsFile);
    EXPECT_EQ(b.Sh("stat -c '%F %U %a' /home/bob /dev/zero").out,
              "directory bob 710\ncharacter special file root 666\n");
  }
  static void noLeak(const BedResult& r) {
    for (const char* leaked : {"9.9.9-bob", "bobs-secret", "root:"}) {
      EXPECT_EQ(r.out.find(leaked), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find(leaked), std::string::npos) << r.err;
    }
  }
};

// The WordPress listing, the application scan (every recipe's detection,
// WordPress and Drupal among them) over a document root where each planted
// version file sits in its own directory beside an ordinary installation.
TEST_F(HomeDoorBed, ListingsAndScansSkipPlantedVersionFiles) {
  struct App {
    std::string prefix, file, content, version;
  };
  const std::vector<App> apps = {
      {"wp-", "wp-includes/version.php", "<?php\n$wp_version = '6.5.2';\n", "6.5.2"},
      {"dr-", "core/lib/Drupal.php", "<?php\nclass Drupal {\n  const VERSION = '10.3.2';\n}\n", "10.3.2"},
  };
  for (const App& a : apps) {
    ASSERT_EQ(as("alice", plantAll(kAliceRoot, a.prefix, a.file)).status, 0);
    const std::string ok = std::string(kAliceRoot) + "/" + a.prefix + "ok/" + a.file;
    ASSERT_EQ(as("alice", "mkdir -p \"$(dirname '" + ok + "')\" && printf '%s' \"$0\" > '" + ok + "'", a.content)
                  .status,
              0)
        << ok;
  }
  // Two document roots that are links: one to a directory of alice's own
  // (as an imported subdomain's is), one to bob's WordPress.
  ASSERT_EQ(Bed::Shared().Sh("set -e; d=/home/bob/domains/bob.test/public_html/wp-includes; mkdir -p $d; "
                             "cp /home/bob/secret.php $d/version.php; chown -R bob:bob /home/bob/domains").status,
            0);
  ASSERT_EQ(as("alice", "set -e; cd /home/alice/domains; mkdir -p alisub.test alibob.test\n"
                        "ln -s ../alice.test/public_html/wp-ok alisub.test/public_html\n"
                        "ln -s /home/bob/domains/bob.test/public_html alibob.test/public_html\n")
                .status,
            0);
  BedResult list = timed({"wp", "list"});
  EXPECT_EQ(list.status, 0) << list.out << list.err;
  BedResult scan = timed({"app", "scan", "alice", "--attach=false"});
  EXPECT_EQ(scan.status, 0) << scan.out << scan.err;
  for (const BedResult* r : {&list, &scan}) noLeak(*r);
  EXPECT_NE(list.out.find("wp-ok"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("6.5.2"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("alisub.test"), std::string::npos) << "a root linked inside the home\n" << list.out;
  EXPECT_EQ(list.out.find("alibob.test"), std::string::npos) << "a root linked into bob's home\n" << list.out;
  for (const App& a : apps) {
    SCOPED_TRACE(a.prefix);
    EXPECT_NE(scan.out.find(a.prefix + "ok"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find(a.version), std::string::npos) << scan.out;
    for (const Form& f : forms()) {
      EXPECT_EQ(list.out.find(a.prefix + f.name), std::string::npos) << f.name << "\n" << list.out;
      EXPECT_EQ(scan.out.find(a.prefix + f.name), std::string::npos) << f.name << "\n" << scan.out;
    }
  }
  outsideIntact();
}

// An install into a directory holding only the node's placeholder page goes
// ahead past the emptiness check; one whose index.html is a planted form is
// refused as not empty, at once.
TEST_F(HomeDoorBed, AnInstallTakesOnlyTheRealPlaceholderForEmpty) {
  auto page = account::PlaceholderFor(nullptr, {});
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(as("alice", plantAll(kAliceRoot, "ph-", "index.html")).status, 0);
  const std::string ok = std::string(kAliceRoot) + "/ph-ok/index.html";
  ASSERT_EQ(as("alice", "mkdir -p '" + std::string(kAliceRoot) + "/ph-ok' && printf '%s' \"$0\" > '" + ok + "'",
               *page)
                .status,
            0);
  setNode("web,db");
  std::vector<Form> cases = forms();
  cases.push_back({"ok", ""});
  for (const Form& f : cases) {
    SCOPED_TRACE(f.name);
    BedResult r = timed({"app", "install", "phpbb", "alice.test", "--path", std::string("ph-") + f.name,
                         "--admin-email", "alice@example.test"});
    noLeak(r);
    const bool refusedAsFull = (r.out + r.err).find("is not empty (index.html)") != std::string::npos;
    if (std::string_view(f.name) == "ok") {
      // Past the check, the install stops where the bed has no mirror.
      EXPECT_FALSE(refusedAsFull) << r.out << r.err;
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_TRUE(refusedAsFull) << r.out << r.err;
    }
  }
  setNode("web");
  outsideIntact();
}

// Removing an account whose home (and ~/.kelvra) holds every form, links to
// bob's home and a deep tree: the home goes, nothing a link points at does.
TEST_F(HomeDoorBed, AccountRemovalTakesTheHomeAndNothingItPointsAt) {
  ASSERT_EQ(as("carol", plantAll("/home/carol/.kelvra", "", "x") + plantAll("/home/carol/domains", "", "x") +
                            "ln -s /home/bob /home/carol/tobob\nln -s /home/bob /home/carol/.kelvra/tobob\n"
                            "d=/home/carol/deep; for i in $(seq 200); do d=$d/d; done; mkdir -p $d; "
                            "ln -s /home/bob/secret.php $d/leaf\n")
                .status,
            0);
  BedResult r = timed({"account", "remove", "carol", "--force"}, std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  noLeak(r);
  EXPECT_NE(Bed::Shared().Sh("test -e /home/carol").status, 0) << "the home is gone";
  outsideIntact();
}

// A home backed up and restored. Its own file comes back as its own and its
// links as links, the FIFO is left out; an archive holding an absolute link
// is refused whole, with the entry named; neither run reads or changes what
// a link points at.
TEST_F(HomeDoorBed, ABackupAndRestoreKeepLinksAsLinks) {
  Bed& b = Bed::Shared();
  const std::string site = "/home/dave/site";
  ASSERT_EQ(as("dave", "set -e\nmkdir -p " + site + "/dir\nprintf 'dave own' > " + site + "/keep.txt\n" +
                           "ln -s keep.txt " + site + "/own\nmkfifo " + site + "/fifo\n")
                .status,
            0);
  struct Case {
    std::string what, plant, refusal;  // refusal: "" when the restore goes through
  };
  const std::vector<Case> cases = {
      {"links inside the home, a FIFO, a directory", "", ""},
      {"a link to /dev/zero", "ln -s /dev/zero " + site + "/zero", "site/zero\" points outside the archive"},
      // Inside the archive by its text, so restored: as the link itself,
      // which the account could have made anyway; nothing is read through it.
      {"a link that climbs into another home", "ln -sf ../../bob/secret.php " + site + "/zero", ""},
      {"a link to /etc/shadow", "ln -sf /etc/shadow " + site + "/zero", "site/zero\" points outside the archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.plant.empty()) { ASSERT_EQ(as("dave", c.plant).status, 0); }
    BedResult r = timed({"backup", "account", "dave", "--output", "/root/dave.tar"}, std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    noLeak(r);
    ASSERT_EQ(as("dave", "rm -f " + site + "/keep.txt").status, 0);
    r = timed({"backup", "restore", "account", "dave", "--file", "/root/dave.tar"}, std::chrono::seconds(60));
    noLeak(r);
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(b.Sh("stat -c '%U' " + site + "/keep.txt; cat " + site + "/keep.txt").out, "dave\ndave own");
      EXPECT_EQ(b.Sh("readlink " + site + "/own; stat -c '%F' " + site + "/dir").out, "keep.txt\ndirectory\n");
      if (!c.plant.empty()) { EXPECT_EQ(b.Sh("readlink " + site + "/zero").out, "../../bob/secret.php\n"); }
    } else {
      EXPECT_NE(r.status, 0);
      EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.out << r.err;
      EXPECT_NE(b.Sh("test -e " + site + "/keep.txt").status, 0) << "nothing restored";
      ASSERT_EQ(as("dave", "printf 'dave own' > " + site + "/keep.txt").status, 0);
    }
    outsideIntact();
  }
}

}  // namespace
}  // namespace kelvra::testing
