// The account socket and the restricted login shell as real processes, as
// root in a private mount namespace: tmpfs over the node's directories,
// copies of passwd/group/shadow holding two test users, and account users
// that connect with their own credentials (setpriv).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <chrono>
#include <thread>

#include "run.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::e2e {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

constexpr const char* kAccount = "kvtesta";  // a hosting account's unix user, uid 64101
constexpr const char* kStranger = "kvtestb";  // a local user that is no account, uid 64102

bool have(const char* tool) { return access(tool, X_OK) == 0; }

// The test-bed binary's absolute path (the link and setpriv need one).
std::string testbed() {
  char buf[PATH_MAX];
  return realpath(Testbed().c_str(), buf) ? std::string(buf) : Testbed();
}

// Mounts what the scenario needs; false (with a message) when it cannot.
bool privateNode(const std::string& scratch) {
  // Inside the private node the mount points below are made in overlays, never on the machine.
  std::string reason;
  if (!kelvra::testing::EnterPrivateNode({}, reason)) return false;
  if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  for (const char* dir : {"/run/kelvra", "/var/lib/kelvra", "/etc/kelvra", "/usr/lib/openssh"}) {
    if (std::string(dir) == "/usr/lib/openssh" && access(dir, F_OK) != 0) continue;  // no SFTP stand-in then
    mkdir(dir, 0755);
    if (mount("tmpfs", dir, "tmpfs", 0, "mode=0755") != 0) return false;
  }
  for (const char* db : {"passwd", "group", "shadow"}) {
    std::string copy = scratch + "/" + db;
    std::string text = ReadFile(std::string("/etc/") + db);
    if (std::string(db) == "passwd")
      text += "kvtesta:x:64101:64101::/tmp:/bin/sh\nkvtestb:x:64102:64102::/tmp:/bin/sh\n";
    else if (std::string(db) == "group")
      text += "kvtesta:x:64101:\nkvtestb:x:64102:\n";
    else
      text += "kvtesta:!:19000::::::\nkvtestb:!:19000::::::\n";
    WriteFile(copy, text);
    if (mount(copy.c_str(), (std::string("/etc/") + db).c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
  }
  return true;
}

// One raw HTTP request on the socket, as this (root) process.
std::string rawCall(const std::string& body) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  strcpy(sa.sun_path, "/run/kelvra/user.sock");
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return "";
  std::string req = "POST /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)!write(fd, req.data(), req.size());
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  close(fd);
  return out;
}

void scenario(const std::string& scratch) {
  const std::string tb = testbed();
  WriteFile("/etc/kelvra/accounts/kvtesta.yaml", "username: kvtesta\ntype: user\nstate: active\n");
  WriteFile("/etc/kelvra/accounts/kvtestc.yaml", "username: kvtestc\ntype: user\nstate: active\n");

  // The server, started over a stale socket file.
  {
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    strcpy(sa.sun_path, "/run/kelvra/user.sock");
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    close(s);
  }
  const std::string log = scratch + "/server.log";
  Daemon server(tb, {"kelvctl", "user", "serve"}, log);
  server.Logged("listening");
  ASSERT_EQ(ReadFile(log), "kelvctl: account API listening on /run/kelvra/user.sock\n");
  struct stat st{};
  ASSERT_EQ(stat("/run/kelvra/user.sock", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);

  // The account user: a read, then a mutation followed to its end.
  Ran r = RunAs(64101, {tb, "testbed", "user", "show", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"actor\": \"user:kvtesta\",\n  \"account\": \"kvtesta\"\n}\n") << "the caller's own account";
  r = RunAs(64101, {tb, "testbed", "user", "change", "--account", "kvtesta", "--n", "2"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[kelvra] step 1\n[kelvra] step 2\nuser:kvtesta changed kvtesta (2)\n");
  EXPECT_EQ(r.err, "warning: nothing really changed\n");
  EXPECT_NE(ReadFile(log).find(": testbed.user.change by user:kvtesta\n"), std::string::npos);

  // Another account named in the parameter; an operation not open to users
  // runs through the normal command line with the caller's own rights.
  r = RunAs(64101, {tb, "testbed", "user", "show", "--account", "kvtestc"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvctl: account \"kvtestc\" is not yours\n");
  r = RunAs(64101, {tb, "testbed", "user", "admin", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"actor\": \"cli\""), std::string::npos) << r.out;

  // A local user that is no hosting account.
  r = RunAs(64102, {tb, "testbed", "user", "show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvctl: this socket is for hosting accounts on this node\n");

  // Root on the socket: every operation, unscoped.
  std::string raw = rawCall(R"({"op":"testbed.user.admin","params":{"account":"kvtestc"}})");
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
  EXPECT_NE(raw.find("\"actor\": \"root\""), std::string::npos) << raw;

  // An orderly stop removes the socket; the client then names the unit.
  int status = server.Stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(stat("/run/kelvra/user.sock", &st), 0);
  r = RunAs(64101, {tb, "testbed", "user", "show"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelvctl: cannot reach the account API on /run/kelvra/user.sock: dial unix /run/kelvra/user.sock: connect: "
            "no such file or directory\n(an administrator starts it with: systemctl enable --now kelvra-userd.service)\n");

  // `user serve` never replaces what is not a socket.
  WriteFile("/etc/kelvra/keep", "x");
  Ran refused = RunProgram(tb, {"kelvctl", "user", "serve", "--socket", "/etc/kelvra/keep"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(ReadFile("/etc/kelvra/keep"), "x");
}

void loginShell() {
  mkdir("/run/kelvra/bin", 0755);
  const std::string link = "/run/kelvra/bin/kelvra-shell";
  ASSERT_EQ(symlink(testbed().c_str(), link.c_str()), 0);
  const bool sftp = access("/usr/lib/openssh", F_OK) == 0;
  if (sftp) WriteFile("/usr/lib/openssh/sftp-server", "#!/bin/sh\nprintf 'sftp:%s|' \"$@\"\n");
  chmod("/usr/lib/openssh/sftp-server", 0755);
  const std::string access = "/etc/kelvra/rendered/ssh/access";
  // Starts the link under `name` as the account user.
  auto login = [&](const std::string& name, const std::string& rest) {
    return RunAs(64101, {"/bin/bash", "-c", "exec -a " + name + " " + link + " " + rest});
  };

  WriteFile(access, "kvtest:off:no:/bin/bash\nkvtesta:shell:no:/bin/bash\n");
  Ran r = login("-kelvra-shell", "-c 'echo $0'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "-bash\n") << "a login shell hands over to a login shell";
  r = login("kelvra-shell", "-c 'echo $0'");
  EXPECT_EQ(r.out, "bash\n") << r.err;

  WriteFile(access, "kvtesta:sftp:no:/bin/bash\n");
  r = login("kelvra-shell", "-c /usr/lib/openssh/sftp-server");
  if (sftp) { EXPECT_EQ(r.status, 0) << r.err; }
  // The server gets the argument list "-c", <command>; a script sees only
  // what follows its argv[0].
  if (sftp) { EXPECT_EQ(r.out, "sftp:/usr/lib/openssh/sftp-server|"); }
  r = login("-kelvra-shell", "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "kelvra-shell: this account may transfer files (SFTP, and scp on OpenSSH 9 or later) but has no shell access\n");

  // Caged: refused without the marker, served by the marker when it names the user.
  WriteFile(access, "kvtesta:shell:yes:/bin/bash\n");
  r = login("-kelvra-shell", "-c 'echo in'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("its cage was not set up for this session"), std::string::npos) << r.err;
  WriteFile("/run/kelvra/cage/user", "kvtesta\n");
  WriteFile("/run/kelvra/cage/access", "sftp\n");
  r = login("-kelvra-shell", "-c 'echo in'");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("may transfer files"), std::string::npos) << r.err;
  WriteFile("/run/kelvra/cage/access", "shell\n");
  r = login("-kelvra-shell", "-c 'echo in'");
  EXPECT_EQ(r.out, "in\n") << r.err;

  r = RunAs(64102, {"/bin/bash", "-c", "exec -a -kelvra-shell " + link});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "kelvra-shell: this account is not set up for SSH on this node — an administrator can repair it with "
            "`kelvctl reconcile` (account kvtestb)\n");
}

TEST(AccountSocket, RealPeersInAPrivateNamespace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  if (!have("/usr/bin/setpriv")) GTEST_SKIP() << "needs setpriv";
  kelvra::testing::TempDir scratch;
  chmod(scratch.path().c_str(), 0755);
  pid_t pid = fork();
  if (pid == 0) {
    if (!privateNode(scratch.path())) {
      fprintf(stderr, "cannot set up the private namespace: %s\n", strerror(errno));
      _exit(2);
    }
    setenv("KELVCTL_TESTBED_USER", "1", 1);  // the test-bed's account-user operations
    scenario(scratch.path());
    loginShell();
    _exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "see the failures printed above";
}

}  // namespace
}  // namespace kelvra::e2e
