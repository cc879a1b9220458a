// cPGuard's views and actions through the real kelvctl, as root in a private
// node (tmpfs over /opt, where the scanner's tree is made): hosting-account
// users call them over the account socket with their own credentials
// (setpriv). cPGuard itself cannot be installed here, so a contract fake of
// its tool stands at /usr/bin/cpgcli in the node's copy of /usr and logs its
// calls; the scanner's database is a real SQLite file made with sqlite3.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "run.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::e2e {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

constexpr int kAlice = 64201, kRita = 64203;

std::string kelvctl() {
  char buf[PATH_MAX];
  return realpath(Kelvctl().c_str(), buf) ? std::string(buf) : Kelvctl();
}

bool onTmpfs(const char* dir) {
  struct statfs fs{};
  return statfs(dir, &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

constexpr const char* kUsers[] = {"alice", "bob", "rita", "carol"};

// The node's user database outlives this child when the process entered the
// node before it (an earlier test, or an earlier repeat of this one): the
// users of the scenario are taken out again, with their groups.
void dropUsers() {
  for (const char* name : kUsers) {
    RunProgram("/usr/sbin/userdel", {"userdel", name});
    RunProgram("/usr/sbin/groupdel", {"groupdel", name});
  }
}

void setUp() {
  dropUsers();
  int uid = kAlice;
  for (const char* name : kUsers) {
    Ran u = RunProgram("/usr/sbin/useradd", {"useradd", "-M", "-u", std::to_string(uid++), "-U", name});
    ASSERT_EQ(u.status, 0) << u.err;
    WriteFile(std::string("/etc/kelvra/accounts/") + name + ".yaml",
              std::string("username: ") + name + "\ntype: " + (std::string(name) == "rita" ? "reseller" : "user") +
                  (std::string(name) == "carol" ? "\nowner: rita" : "") + "\nstate: active\n");
  }
  WriteFile("/etc/kelvra/domains/bob.test.yaml", "name: bob.test\naccount: bob\n");
  mkdir("/opt/cpguard", 0755);
  mkdir("/opt/cpguard/app", 0755);
  mkdir("/opt/cpguard/app/data", 0755);
  WriteFile("/run/kelvra/scanner.sql",
            "CREATE TABLE manual_scans(id INTEGER PRIMARY KEY, type TEXT, target TEXT, user TEXT, start_time TEXT,"
            " end_time TEXT, status INTEGER, total_files INTEGER, progress TEXT);\n"
            "CREATE TABLE scanner_logs(id INTEGER PRIMARY KEY, scan_id INTEGER, path TEXT, reason TEXT,"
            " definition TEXT, time TEXT, user TEXT, file_size INTEGER, file_status INTEGER, cleanup_status INTEGER);\n"
            "INSERT INTO manual_scans(id, type, target, status) VALUES (1, 'manual', '/home/alice', 1),"
            " (2, 'manual', '/home/bob', 1), (3, 'manual', '/home/carol/public_html', 0);\n"
            "INSERT INTO scanner_logs(id, scan_id, path, reason, user) VALUES (5, 1, '/home/alice/x.php', 'malware',"
            " 'root'), (9, 2, '/home/bob/y.php', 'malware', 'root');\n");
  Ran made = RunProgram("/bin/sh", {"sh", "-c", "sqlite3 /opt/cpguard/app/data/scanner.db < /run/kelvra/scanner.sql"});
  ASSERT_EQ(made.status, 0) << made.out << made.err;
  WriteFile("/usr/bin/cpgcli", "#!/bin/sh\necho \"$*\" >> /var/lib/kelvra/cpgcli.calls\necho queued\n");
  chmod("/usr/bin/cpgcli", 0755);
}

void scenario() {
  setUp();
  if (::testing::Test::HasFatalFailure()) return;
  const std::string bin = kelvctl();

  // Root on the command line: the node scope.
  Ran r = RunProgram(bin, {"kelvctl", "cpguard", "scans"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n3      running    carol "), std::string::npos) << r.out;

  const std::string log = "/run/kelvra/userd.log";
  Daemon server(bin, {"kelvctl", "user", "serve"}, log);
  ASSERT_TRUE(server.Logged("listening")) << ReadFile(log);

  // Alice without --account: her own scope.
  r = RunAs(kAlice, {bin, "cpguard", "scans", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"scope\": \"alice\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"target\": \"/home/alice\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("/home/bob"), std::string::npos) << r.out;
  r = RunAs(kAlice, {bin, "cpguard", "detections"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("/home/alice/x.php"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\n1 of 1\n")) << r.out;

  // Bob's account, his detection and his site are not hers.
  r = RunAs(kAlice, {bin, "cpguard", "detections", "--account", "bob"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvctl: account \"bob\" is not yours\n");
  r = RunAs(kAlice, {bin, "cpguard", "act", "quarantine", "--id", "5,9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("detection 9 is not alice's"), std::string::npos) << r.err;
  r = RunAs(kAlice, {bin, "cpguard", "scan", "start", "--domain", "bob.test"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("bob.test does not belong to alice"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile("/var/lib/kelvra/cpgcli.calls"), "") << "the tool ran for a refused call";

  // Her own home, even when she asks for the whole watch list.
  r = RunAs(kAlice, {bin, "cpguard", "scan", "start", "--all"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadFile("/var/lib/kelvra/cpgcli.calls"), "scan --no-wait --path /home/alice\n");

  // A reseller reaches the accounts it owns, and no other.
  r = RunAs(kRita, {bin, "cpguard", "scans", "--account", "carol", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"target\": \"/home/carol/public_html\""), std::string::npos) << r.out;
  r = RunAs(kRita, {bin, "cpguard", "scans", "--account", "alice"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvctl: account \"alice\" is not yours\n");

}

TEST(CPGuard, AccountUsersOverTheSocketInAPrivateNode) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  ASSERT_EQ(access("/usr/bin/setpriv", X_OK), 0) << "needs setpriv";
  ASSERT_EQ(access("/usr/bin/sqlite3", X_OK), 0) << "needs the sqlite3 shell";
  pid_t pid = fork();
  if (pid == 0) {
    // The private node may have been entered by an earlier test of this
    // process; /opt gets a tmpfs in a namespace of this child's own, and
    // nothing is written unless that mount is in place.
    std::string reason;
    if (!kelvra::testing::EnterPrivateNode({}, reason)) {
      fprintf(stderr, "cannot set up the private node: %s\n", reason.c_str());
      _exit(2);
    }
    // The node's own state directories get fresh ones too, so a call log or
    // an account left by an earlier run is not seen here.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      fprintf(stderr, "cannot enter a namespace of its own: %s\n", strerror(errno));
      _exit(2);
    }
    for (const char* dir : {"/opt", "/etc/kelvra", "/var/lib/kelvra", "/run/kelvra"})
      if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0 || !onTmpfs(dir)) {
        fprintf(stderr, "cannot put a tmpfs over %s: %s\n", dir, strerror(errno));
        _exit(2);
      }
    scenario();
    dropUsers();
    unlink("/usr/bin/cpgcli");
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures printed above";
}

}  // namespace
}  // namespace kelvra::e2e
