// The git worker's runner in-process, against real git: lock names, the
// failure wording, the driver overrides of a repository, and a command past
// its limit killed with its whole process group.
#include "git/worker.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "git/gitworker.hpp"
#include "sys/process.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::git {
namespace {

using testing::said;

// These helpers are checked by value only; no repository is set up for them.
TEST(GitWorker, LockNamesAndWording) {
  const std::string long200(200, 'a');
  // Outer slashes fall away and an inner one becomes an underscore, so both spellings of
  // repos/site must take the same lock. A path with nothing left after that falls to keys.lock,
  // and 200 letters are cut to 120 before the suffix is added.
  struct { std::string path, want; } locks[] = {
      {"repos/site", "repos_site.lock"},
      {"/repos/site/", "repos_site.lock"},
      {"", "keys.lock"},
      {"///", "keys.lock"},
      {long200, std::string(120, 'a') + ".lock"},
  };
  for (const auto& c : locks) EXPECT_EQ(lockFileName(c.path), c.want) << c.path;

  // The search runs from the end past blank lines and drops the carriage return, so the second
  // message wins over the first.
  EXPECT_EQ(lastMeaningfulLine("fatal: one\r\nfatal: two\n\n  \n"), "fatal: two");
  EXPECT_EQ(lastMeaningfulLine(" \n\t\n"), "");
  // The cut is at 300 characters, and the ellipsis comes on top of them.
  EXPECT_EQ(lastMeaningfulLine(std::string(400, 'x')), std::string(300, 'x') + "…");
  // The wording tries stderr first, then stdout, then the exit status. Here stderr has text, so
  // its last line that is not blank is used and stdout is ignored.
  EXPECT_EQ(said(gitFail("git_operation_failed", "cloning", "out line\n", "err one\nerr two\n \n", 128)),
            "git_operation_failed/: cloning: err two");
  // Stderr holding only blanks counts as empty, which lets the stdout line through.
  EXPECT_EQ(said(gitFail("git_operation_failed", "cloning", "out line\n", "  \n", 128)),
            "git_operation_failed/: cloning: out line");
  EXPECT_EQ(said(gitFail("git_operation_failed", "cloning", "", "", 3)),
            "git_operation_failed/: cloning: git exited with status 3");
  // A plain error gets the general code, while one that already carries a code and a field must
  // keep its field.
  EXPECT_EQ(gitFailure(base::New("boom")).Error->Code, "git_operation_failed");
  EXPECT_EQ(gitFailure(opreg::Fail("not_found", "path", "x")).Error->Field, "path");

  // The count is pinned along with both ends of the list, so a variable added to the environment
  // has to be counted here too.
  auto env = gitEnv("/home/shop1", "shop1");
  ASSERT_EQ(env.size(), 12u);
  EXPECT_EQ(env.front(), "HOME=/home/shop1");
  EXPECT_EQ(env.back(), "GIT_LFS_SKIP_SMUDGE=1");
  EXPECT_EQ(safeArgs().size(), 14u);

  // A bare prefix test would not do: "/home/shop10/x" begins with "/home/shop1" but belongs to
  // another account, and "/home/shop1/../shop2" climbs out again. The home itself counts as
  // inside; a relative path does not.
  for (auto [path, inside] : {std::pair{"/home/shop1/repos/site", true}, {"/home/shop1", true},
                              {"/home/shop10/x", false}, {"/home/shop1/../shop2", false}, {"repos/site", false},
                              {"/etc/passwd", false}})
    EXPECT_EQ(inAccountHome(path, "shop1"), inside) << path;
}

// The temporary directory serves as both the worker's home and the repository, so each test starts
// from an empty one with nothing configured.
class GitRepoTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  gitWorker w;
  void SetUp() override {
    w.home = tmp.path();
    w.req.Account = "shop1";
  }
  // A failed ASSERT here leaves only this helper, not the test that called it, so the test goes on
  // after a setup command that failed.
  void git(std::vector<std::string> args) {
    GitRun r = w.runGit(tmp.path(), kLocalLimit, w.env(), args);
    ASSERT_EQ(r.status, 0) << r.errout;
    ASSERT_FALSE(r.err) << said(r.err);
  }
};

TEST_F(GitRepoTest, DriverOverrides) {
  git({"init", "-q", "."});
  // Even a repository that defines no driver gets diff.external emptied.
  auto plain = w.driverOverrides(tmp.path());
  ASSERT_TRUE(plain) << said(plain.error());
  EXPECT_EQ(*plain, (std::vector<std::string>{"-c", "diff.external="}));

  git({"config", "filter.lfs.process", "git-lfs filter-process"});
  git({"config", "diff.tex.textconv", "cat"});
  // The earlier answer is kept in overrides; without clearing it this call would return the first
  // list and miss the two drivers just configured.
  w.overrides.clear();
  auto lfs = w.driverOverrides(tmp.path());
  ASSERT_TRUE(lfs) << said(lfs.error());
  EXPECT_EQ(*lfs, (std::vector<std::string>{"-c", "diff.external=", "-c", "filter.lfs.process=", "-c",
                                            "diff.tex.textconv="}));
  // The list is kept for the directory; a repository command carries it.
  git({"config", "filter.a b.clean", "rm -rf ~"});
  // The filter with a space in its name was added after the list was built, so the command still
  // runs on the kept list. The emptied value wins over the one in the repository's configuration
  // because git reads -c settings last.
  GitRun r = w.runInRepo(tmp.path(), kLocalLimit, w.env(), {"config", "--get", "filter.lfs.process"});
  EXPECT_EQ(r.status, 0) << r.errout;
  EXPECT_EQ(r.out, "\n");  // switched off for the command

  // Once the list is dropped the configuration is read again, and the one driver that cannot be
  // switched off refuses the whole list instead of being left out of it.
  w.overrides.clear();
  auto refused = w.driverOverrides(tmp.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(said(refused.error()),
            "git_driver_refused/: this repository's configuration defines \"filter.a b.clean\", which this platform "
            "cannot safely switch off for the length of an operation; remove it from .git/config first");
}

// Whether a process whose command line holds `needle` runs.
bool running(const std::string& needle) {
  bool found = false;
  if (DIR* dp = ::opendir("/proc")) {
    while (dirent* e = ::readdir(dp)) {
      // Only the entries of /proc that are numbers stand for processes.
      if (!isdigit(static_cast<unsigned char>(e->d_name[0]))) continue;
      // The arguments in cmdline are parted by NUL bytes, so the needle has to lie within a single
      // argument, as a URL does.
      std::string cmd = testing::ReadFile(std::string("/proc/") + e->d_name + "/cmdline");
      // The test's own process is left out, since it is not one the worker started.
      if (cmd.find(needle) != std::string::npos && std::to_string(::getpid()) != e->d_name) found = true;
    }
    ::closedir(dp);
  }
  return found;
}

TEST_F(GitRepoTest, TimeLimitKillsTheGroup) {
  git({"init", "-q", "."});
  // A loopback listener that takes the connection and never answers.
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(ls, 0);
  // The port stays zero, which lets the kernel pick a free one; getsockname reads it back below
  // for the URL.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The kernel completes connections from the backlog without an accept, so the fetch connects,
  // sends its request and then waits for an answer.
  ASSERT_EQ(::listen(ls, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/never.git";

  // This limit overrides the kLocalLimit passed to runGit, as the "1s" in the message shows. It is
  // set back to zero right after the run so that it does not carry over into later tests of the
  // process.
  gitLimitForTesting() = base::Duration(base::Duration::Second);
  GitRun r = w.runGit(tmp.path(), kLocalLimit, w.env(), {"fetch", url});
  gitLimitForTesting() = base::Duration(0);
  ::close(ls);
  EXPECT_EQ(r.status, 124);
  EXPECT_EQ(said(r.err), "git_timeout/: the git command did not finish within 1s and was stopped");
  // For an http URL git starts a separate remote helper with the URL among its arguments. Killing
  // git alone could leave that helper waiting on the socket, so its absence shows that the whole
  // group was killed.
  EXPECT_FALSE(running(url)) << "a helper of the fetch outlived its limit";
}

}  // namespace
}  // namespace kelvra::git

namespace kelvra::git {
namespace {

TEST(GitWorkerSSH, CommandAndHostKeys) {
  testing::TempDir tmp;
  gitWorker w;
  w.home = tmp.path();
  w.req.Account = "shop1";
  // Without a deploy key no known-hosts file is named. The SSH command is added after the
  // variables passed in, which is why the checks below look at the last entry.
  auto plain = w.sshEnv({"A=1"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->env, (std::vector<std::string>{"A=1", "GIT_SSH_COMMAND=ssh -F /dev/null -o BatchMode=yes -o "
                                                         "ConnectTimeout=20 -o PasswordAuthentication=no"}));
  EXPECT_EQ(plain->knownHosts, "");

  // The label becomes part of a file path, so one that could leave the keys directory is refused
  // as a bad parameter before any question of whether the file exists.
  w.req.Key = "../x";
  EXPECT_EQ(said(w.sshEnv({}).error()), "invalid_parameter/key: \"../x\" is not a deploy key label");
  w.req.Key = "deploy";
  EXPECT_EQ(said(w.sshEnv({}).error()), "not_found/key: deploy key \"deploy\" is not on this machine any more");
  const std::string keys = tmp.path() + "/.kelvra-git/keys/";
  testing::WriteFile(keys + "deploy", "key");
  // A host key is on record here but there is no known-hosts file yet, and the command still
  // accepts a new host key. The mode changes only after the file is written further down.
  w.req.HostKey = "SHA256:filed";
  auto fresh = w.sshEnv({});
  ASSERT_TRUE(fresh);
  const std::string known = keys + "deploy.known_hosts";
  EXPECT_EQ(fresh->knownHosts, known);
  // IdentitiesOnly keeps ssh to the named key, so keys held by an agent are not offered in its
  // place.
  EXPECT_EQ(fresh->env.back(), "GIT_SSH_COMMAND=ssh -F /dev/null -o IdentitiesOnly=yes -i " + keys +
                                   "deploy -o UserKnownHostsFile=" + known +
                                   " -o StrictHostKeyChecking=accept-new -o BatchMode=yes -o ConnectTimeout=20 -o "
                                   "PasswordAuthentication=no");
  EXPECT_EQ(w.hostKeyOf(known), "");  // no file yet

  // Two real host keys in the key's known-hosts file, read back with ssh-keygen.
  std::string lines;
  std::vector<std::string> prints;
  for (const char* name : {"a", "b"}) {
    const std::string f = tmp.path() + "/" + name;
    GitRun g = waitCommand("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", f}, w.env(), kProbeLimit);
    ASSERT_EQ(g.status, 0) << g.errout;
    std::string pub = testing::ReadFile(f + ".pub");
    pub = pub.substr(0, pub.rfind(' ')) + "\n";  // as SSH writes known hosts: no comment
    // The two entries cover both ways a host is written: a comma-separated list, and a bracketed
    // name with its port. The capitals in the second check that the lookup ignores case.
    lines += std::string(name[0] == 'a' ? "github.com,192.0.2.7 " : "[GIT.example.com]:2222 ") + pub;
    GitRun l = waitCommand("ssh-keygen", {"-l", "-f", f + ".pub"}, w.env(), kProbeLimit);
    std::string_view out = l.out;
    // ssh-keygen -l prints the key length, the fingerprint and then the comment, so the
    // fingerprint is the text between the first two spaces.
    out.remove_prefix(out.find(' ') + 1);
    prints.emplace_back(out.substr(0, out.find(' ')));
  }
  testing::WriteFile(known, lines);
  // With the file in place the host is known, and a changed host key must now be refused instead
  // of accepted.
  EXPECT_TRUE(w.sshEnv({})->env.back().find("StrictHostKeyChecking=yes") != std::string::npos);
  EXPECT_EQ(w.hostKeyOf(known), prints[0]);  // no remote: the first entry
  // The port in the remote is part of the lookup: port 2222 has to match the bracketed entry, not
  // the bare host name.
  w.req.Remote = "ssh://git@git.example.com:2222/site.git";
  EXPECT_EQ(w.hostKeyOf(known), prints[1]);
  // The short user@host:path form is understood as well. A host without an entry gives nothing; it
  // must not fall back to the first entry as a missing remote does.
  w.req.Remote = "git@elsewhere.example:site.git";
  EXPECT_EQ(w.hostKeyOf(known), "");
}

}  // namespace
}  // namespace kelvra::git
