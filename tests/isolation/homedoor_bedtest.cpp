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
  // kelvctl as the agent's service runs it, with its limit of 1024 open
  // files; it must end within `limit`.
  static BedResult asService(std::vector<std::string> args, std::chrono::seconds limit = std::chrono::seconds(30)) {
    args.insert(args.begin(), {"prlimit", "--nofile=1024", "--", Bed::Shared().Kelvctl()});
    const auto start = std::chrono::steady_clock::now();
    BedResult r = Bed::Shared().Exec(args);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, limit) << "kelvctl " << args[4] << " took "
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
// bob's home, a deep tree and a chain of 10,000 directories, with files of
// its own in the places every user can write to, under the service's limit
// of 1024 descriptors: the home goes, nothing a link points at does, and
// nothing of the uid is left on the node, so a new account may have it.
TEST_F(HomeDoorBed, AccountRemovalTakesTheHomeAndNothingItPointsAt) {
  Bed& b = Bed::Shared();
  ASSERT_EQ(as("carol", plantAll("/home/carol/.kelvra", "", "x") + plantAll("/home/carol/domains", "", "x") +
                            "ln -s /home/bob /home/carol/tobob\nln -s /home/bob /home/carol/.kelvra/tobob\n"
                            "d=/home/carol/deep; for i in $(seq 200); do d=$d/d; done; mkdir -p $d; "
                            "ln -s /home/bob/secret.php $d/leaf\n"
                            "cd /home/carol && perl -e 'for (1..10000) { mkdir \"c\" or die; chdir \"c\" or die }'\n"
                            "printf 'db password' > /var/tmp/carol-left; mkdir -p /tmp/carol-dir; : > /tmp/carol-dir/f\n"
                            "printf x > /dev/shm/carol-shm\n")
                .status,
            0);
  const std::string uid = b.Sh("id -u carol | tr -d '\\n'").out;
  BedResult r = asService({"account", "remove", "carol", "--force"},
                      std::chrono::seconds(30));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  noLeak(r);
  EXPECT_NE(b.Sh("test -e /home/carol").status, 0) << "the home is gone";
  EXPECT_EQ(b.Sh("find / -xdev -uid " + uid + " 2>/dev/null; find /tmp /dev/shm -uid " + uid).out, "")
      << "nothing of uid " << uid << " is left";
  outsideIntact();
}

// A home backed up and restored. Its own file comes back as its own and its
// links as links, the FIFO is left out; a link that stays in the home comes
// back as it is, absolute or not, and one that leads out of it (to
// /dev/zero, into bob's home, to /etc/shadow) is left out with a warning
// naming it, the dry run saying the same beforehand; neither run reads or
// changes what a link points at.
TEST_F(HomeDoorBed, ABackupAndRestoreKeepLinksAsLinks) {
  Bed& b = Bed::Shared();
  const std::string site = "/home/dave/site";
  ASSERT_EQ(as("dave", "set -e\nmkdir -p " + site + "/dir\nprintf 'dave own' > " + site + "/keep.txt\n" +
                           "ln -s keep.txt " + site + "/own\nln -s " + site + "/dir " + site + "/absolute\n" +
                           "mkfifo " + site + "/fifo\n")
                .status,
            0);
  struct Case {
    std::string what, plant, target;  // target: the planted link's text; "" for none
    bool restored;                     // the planted link comes back
  };
  const std::vector<Case> cases = {
      {"links inside the home, a FIFO, a directory", "", "", false},
      {"a link to /dev/zero", "ln -s /dev/zero " + site + "/zero", "/dev/zero", false},
      {"a link that climbs into another home", "ln -sf ../../bob/secret.php " + site + "/zero",
       "../../bob/secret.php", false},
      {"a link to /etc/shadow", "ln -sf /etc/shadow " + site + "/zero", "/etc/shadow", false},
      {"an absolute link that stays in the home", "ln -sfn " + site + "/dir " + site + "/zero", site + "/dir", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.plant.empty()) { ASSERT_EQ(as("dave", c.plant).status, 0); }
    BedResult r = timed({"backup", "account", "dave", "--output", "/root/dave.tar"}, std::chrono::seconds(60));
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    noLeak(r);
    ASSERT_EQ(as("dave", "rm -f " + site + "/keep.txt " + site + "/zero").status, 0);
    const std::string leftOut = "archive entry \"home/site/zero\" is a link to " + c.target + ", outside /home/dave";
    BedResult dry = timed({"backup", "restore", "account", "dave", "--file", "/root/dave.tar", "--dry-run"});
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    r = timed({"backup", "restore", "account", "dave", "--file", "/root/dave.tar"}, std::chrono::seconds(60));
    noLeak(r);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(b.Sh("stat -c '%U' " + site + "/keep.txt; cat " + site + "/keep.txt").out, "dave\ndave own");
    EXPECT_EQ(b.Sh("readlink " + site + "/own " + site + "/absolute; stat -c '%F' " + site + "/dir").out,
              "keep.txt\n" + site + "/dir\ndirectory\n");
    if (!c.target.empty() && c.restored) {
      EXPECT_EQ(b.Sh("readlink " + site + "/zero").out, c.target + "\n");
    } else if (!c.target.empty()) {
      EXPECT_NE(b.Sh("test -L " + site + "/zero").status, 0) << "left out";
      EXPECT_NE(r.out.find(leftOut), std::string::npos) << r.out << r.err;
      EXPECT_NE(dry.out.find(leftOut), std::string::npos) << "the dry run says the same\n" << dry.out;
    }
    outsideIntact();
  }
}

// Planted as alice: a sparse file of 100 GB. The nightly `backup accounts`,
// under the service's limit of 1024 descriptors, writes her archive in a few
// blocks, the node's free space barely moves, and every other account's
// archive is whole.
TEST_F(HomeDoorBed, ASparseFileCostsTheBackupWhatItHolds) {
  Bed& b = Bed::Shared();
  BedResult r = b.Sh(
      "set -e; systemctl start ssh.service\n"
      "id bk >/dev/null 2>&1 || useradd --create-home --home-dir /srv/bk --shell /bin/sh bk\n"
      "install -d -m 0700 /etc/kelvra/secrets; rm -f /etc/kelvra/secrets/backup-sftp.key*\n"
      "ssh-keygen -q -t ed25519 -N '' -C kelvra-backup@bed -f /etc/kelvra/secrets/backup-sftp.key\n"
      "install -d -m 0700 -o bk -g bk /srv/bk/.ssh\n"
      "install -m 0600 -o bk -g bk /etc/kelvra/secrets/backup-sftp.key.pub /srv/bk/.ssh/authorized_keys\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  b.WriteFile("/etc/kelvra/secrets/backup.env", "RESTIC_PASSWORD=correct horse\n", 0600);
  setNode("web,backup");
  b.WriteFile("/etc/kelvra/node.yaml", b.ReadFile("/etc/kelvra/node.yaml") +
                                           "backup:\n  target: sftp\n  endpoint: bk@127.0.0.1\n  repo: /srv/bk/repo/\n");
  ASSERT_EQ(as("alice", "truncate -s 100G /home/alice/sparse && printf 'alice data' > /home/alice/data.txt").status, 0);
  const auto freeBytes = [&] { return std::stoll(b.Sh("df -B1 --output=avail / | tail -1").out); };
  const int64_t before = freeBytes();
  r = asService({"backup", "accounts", "--keep-local"},
            std::chrono::seconds(120));
  noLeak(r);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("FAILED"), std::string::npos) << r.out << r.err;
  EXPECT_LT(before - freeBytes(), int64_t(256) << 20) << "the node's free space barely moves";
  const std::string staged = "/var/lib/kelvra/backup/accounts/";
  EXPECT_LT(std::stoll(b.Sh("stat -c %s " + staged + "alice/alice-*.tar").out), 1 << 20);
  EXPECT_NE(b.Sh("tar -tvf " + staged + "alice/alice-*.tar").out.find(" 107374182400 "), std::string::npos);
  EXPECT_EQ(b.Sh("tar -xOf " + staged + "alice/alice-*.tar home/data.txt").out, "alice data");
  EXPECT_EQ(b.Sh("tar -xOf " + staged + "bob/bob-*.tar home/secret.php").out, kBobsFile) << "bob's archive is whole";
  b.Sh("rm -rf " + staged + "*/*.tar /home/alice/sparse /home/alice/data.txt");
  setNode("web");
  outsideIntact();
}

// Planted as alice: a chain of 10,000 directories, made in a second. Root's
// walks run under the service's limit of 1024 descriptors: the archive
// holds the chain down to the bound and says it is partial (no EMFILE, no
// quadratic headers), and the disk-usage walk counts every level.
TEST_F(HomeDoorBed, ADeepChainIsArchivedToItsBoundAndMeasuredWhole) {
  Bed& b = Bed::Shared();
  ASSERT_EQ(as("alice", "cd /home/alice && perl -e 'for (1..10000) { mkdir \"d\" or die $!; chdir \"d\" or die $! }'")
                .status,
            0);
  BedResult r = asService({"backup", "account", "alice", "--output",
                       "/root/alice-deep.tar"},
                      std::chrono::seconds(60));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("too many open files"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("warning: the archive of /home/alice is partial: 1 entry left out"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("its path is longer than 3072 bytes"), std::string::npos) << r.out;
  EXPECT_LT(std::stoll(b.Sh("stat -c %s /root/alice-deep.tar").out), int64_t(16) << 20) << "no quadratic archive";
  EXPECT_EQ(b.Sh("tar -tf /root/alice-deep.tar | grep -c '^home/d/'").out, "1536\n");

  r = asService({"usage", "refresh", "--account", "alice", "--json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"status\": \"ok\""), std::string::npos) << r.out;
  // The folder "d/d" holds levels 2 to 10,000 of the chain.
  EXPECT_NE(r.out.find("\"path\": \"d/d\",\n        \"kind\": \"folder\",\n        \"bytes\": 0,\n        "
                       "\"inodes\": 9999"),
            std::string::npos)
      << "every level counted\n" << r.out;
  b.Sh("rm -f /root/alice-deep.tar");
  ASSERT_EQ(as("alice", "cd /home/alice && perl -e 'for (1..10000) { chdir \"d\" or die } "
                        "for (1..10000) { chdir \"..\"; rmdir \"d\" or die $! }'")
                .status,
            0);
  outsideIntact();
}

// The administrator names a file "in alice's home" or in /tmp that alice
// planted: a link to a secret of the node's, a link to another customer's
// archive, a FIFO, an ssh configuration that runs commands, a directory
// that leads into bob's site. Root reads none of what the links point at,
// runs nothing of the configuration, hangs on no FIFO and writes nothing
// outside the places it was meant to; alice's own ordinary file is read.
TEST_F(HomeDoorBed, TheAdministratorsNamedFilesStayWhereTheyAre) {
  Bed& b = Bed::Shared();
  b.WriteFile("/etc/kelvra/secrets/kv-named.key", "node-secret-4711\n", 0600);
  b.WriteFile("/root/cpmove-ivy.tar", "ivy's archive\n", 0600);
  ASSERT_EQ(b.Sh("set -e; mkdir -p /home/bob/public_html; chown bob:bob /home/bob/public_html; "
                 "rm -rf /tmp/kv-ali-target /tmp/kv-pwned-*").status,
            0);
  ASSERT_EQ(as("alice", "set -e; cd /home/alice\n"
                        "ln -sf /etc/kelvra/secrets/kv-named.key tok\n"
                        "ln -sf /root/cpmove-ivy.tar cpmove-alice.tar\n"
                        "rm -f fifo; mkfifo fifo\n"
                        "printf 'ghp_alice_own_token\\n' > own-token\n"
                        "printf 'Host *\\n  Port 1\\n  ProxyCommand touch /tmp/kv-pwned-proxy\\n"
                        "  LocalCommand touch /tmp/kv-pwned-local\\n  PermitLocalCommand yes\\n"
                        "Match exec \"touch /tmp/kv-pwned-match\"\\n  User root\\n' > source-ssh.conf\n"
                        "ln -sfn /home/bob/public_html /tmp/kv-ali-target\n"
                        "mkdir -p /tmp/kv-ali-dir; ln -sfn /etc/kelvra/secrets /tmp/kv-ali-dir/up\n")
                .status,
            0);
  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string refusal;  // in the output
  };
  const std::vector<Case> cases = {
      {"a token file that is a link to a secret",
       {"git", "token", "add", "t1", "--account", "alice", "--host", "github.com", "--file", "/home/alice/tok"},
       "is a symbolic link"},
      {"a token file through alice's directory in /tmp",
       {"git", "token", "add", "t2", "--account", "alice", "--host", "github.com", "--file",
        "/tmp/kv-ali-dir/up/kv-named.key"},
       "is a symbolic link"},
      {"a token file that is a FIFO",
       {"git", "token", "add", "t3", "--account", "alice", "--host", "github.com", "--file", "/home/alice/fifo"},
       "is not a regular file"},
      {"a page's content from a link to a secret",
       {"files", "write", "--account", "alice", "--path", "robots.txt", "--file", "/home/alice/tok"},
       "is a symbolic link"},
      {"an archive that is a link to another customer's", {"import", "cpanel", "/home/alice/cpmove-alice.tar"},
       "is a symbolic link"},
      {"an archive that is a FIFO", {"import", "cpanel", "/home/alice/fifo"}, "is not a regular file"},
      {"a restore target in /tmp that leads into bob's site",
       {"backup", "restore", "node", "--snapshot", "latest", "--target", "/tmp/kv-ali-target"},
       "is a symbolic link"},
      {"a restore target in alice's directory in /tmp",
       {"backup", "restore", "node", "--snapshot", "latest", "--target", "/tmp/kv-ali-dir/new"},
       "lies where an account can write"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BedResult r = timed(c.args);
    noLeak(r);
    EXPECT_NE(r.status, 0) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.refusal), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("node-secret-4711"), std::string::npos) << r.out << r.err;
  }
  EXPECT_EQ(b.Sh("ls -A /home/alice/.kelvra-git/tokens 2>/dev/null; cat /home/alice/robots.txt 2>/dev/null").out, "")
      << "no token stored, no page written";
  EXPECT_EQ(b.Sh("ls -A /home/bob/public_html").out, "") << "nothing restored into bob's site";
  EXPECT_EQ(b.Sh("ls /var/lib/kelvra/restore 2>/dev/null | grep -c cpanel").out, "0\n");

  // The ssh configuration: not one of its commands runs, and its port
  // does not move the administrator's connection; the check fails where
  // nothing listens.
  BedResult check = timed({"import", "cpanel-server", "127.0.0.1", "--mode", "pkgacct", "--ssh-config",
                           "/home/alice/source-ssh.conf", "--check"},
                          std::chrono::seconds(30));
  EXPECT_NE(check.status, 0) << check.out << check.err;
  EXPECT_NE((check.out + check.err).find("left out: Port, ProxyCommand, LocalCommand, PermitLocalCommand, Match"),
            std::string::npos)
      << check.out << check.err;
  EXPECT_EQ(b.Sh("ls /tmp/kv-pwned-* 2>/dev/null").out, "") << "a command of alice's ran as root";

  // Her own ordinary file is hers to give.
  BedResult own = timed(
      {"git", "token", "add", "mine", "--account", "alice", "--host", "github.com", "--username", "alice-gh", "--file",
       "/home/alice/own-token"});
  EXPECT_EQ(own.status, 0) << own.out << own.err;
  b.Sh("rm -rf /tmp/kv-ali-target /tmp/kv-ali-dir /etc/kelvra/secrets/kv-named.key /root/cpmove-ivy.tar; "
       "cd /home/alice && rm -f tok cpmove-alice.tar fifo own-token source-ssh.conf");
  (void)kelvctl({"git", "token", "remove", "mine", "--account", "alice"});
  outsideIntact();
}

// Root stands in alice's folder that is her link to bob's home and names a
// file by a relative name: the name is judged by the way root came in, so
// nothing of bob's becomes her token or her page; in a folder of her own the
// same relative name is hers to give.
TEST_F(HomeDoorBed, ARelativeNameInHerLinkedFolderReadsNothingOfBobs) {
  Bed& b = Bed::Shared();
  b.WriteFile("/home/bob/private.txt", "bobs-secret-token\n", 0600);
  ASSERT_EQ(b.Exec({"chown", "bob:bob", "/home/bob/private.txt"}).status, 0);
  ASSERT_EQ(as("alice", "set -e; cd /home/alice; ln -sfn /home/bob proj; mkdir -p own; "
                        "printf 'ghp_alice_own\\n' > own/private.txt")
                .status,
            0);
  const auto inDir = [&](const std::string& dir, const std::string& args) {
    return b.Exec({"sh", "-c", "cd " + dir + " && exec " + b.Kelvctl() + " " + args});
  };
  BedResult token = inDir("/home/alice/proj", "git token add t9 --account alice --host github.com --file private.txt");
  EXPECT_NE(token.status, 0) << token.out << token.err;
  EXPECT_NE((token.out + token.err).find("is a symbolic link"), std::string::npos) << token.out << token.err;
  BedResult page = inDir("/home/alice/proj", "files write --account alice --path robots.txt --file private.txt");
  EXPECT_NE(page.status, 0) << page.out << page.err;
  for (const BedResult* r : {&token, &page})
    EXPECT_EQ((r->out + r->err).find("bobs-secret-token"), std::string::npos) << r->out << r->err;
  EXPECT_EQ(b.Sh("cat /home/alice/.kelvra-git/tokens/* /home/alice/robots.txt 2>/dev/null | grep -c bobs-secret").out,
            "0\n")
      << "bob's file became alice's";

  BedResult own = inDir("/home/alice/own", "git token add t10 --account alice --host github.com --username alice-gh "
                                           "--file private.txt");
  EXPECT_EQ(own.status, 0) << own.out << own.err;
  (void)kelvctl({"git", "token", "remove", "t10", "--account", "alice"});
  b.Sh("rm -f /home/bob/private.txt /home/alice/proj; rm -rf /home/alice/own");
  outsideIntact();
}

}  // namespace
}  // namespace kelvra::testing
