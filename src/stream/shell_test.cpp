#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "api/handler.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "http/server.hpp"
#include "stream/routes.hpp"
#include "stream/shell.hpp"
#include "stream/stream_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::stream {
namespace {

using testing::Client;
using ::testing::HasSubstr;

// The agent's stream routes served over socket pairs, one per client.
struct Served {
  api::Handler h;
  std::unique_ptr<http::Router> router;
  std::vector<std::thread> conns;

  explicit Served(std::shared_ptr<ShellService> svc) {
    h.ActorOf = [](const http::Request&) { return std::string("tester"); };
    h.MountStreams = Mount(&h, {.Shell = std::move(svc)});
    router = std::move(*h.Mux());
  }
  ~Served() {
    for (auto& t : conns) t.join();
  }
  // A client whose request head (and anything behind it) is already sent.
  std::unique_ptr<Client> Open(const std::string& target, std::string behind = "", int head_ms = 5000) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    conns.emplace_back([this, fd = sv[1]] {
      http::ServeConn(std::make_shared<http::FdStream>(fd), router->AsHandler());
    });
    auto c = std::make_unique<Client>(sv[0]);
    c->Send(base::Sprintf("POST %s HTTP/1.1\r\nHost: node\r\nContent-Length: 0\r\n\r\n", target) + behind);
    EXPECT_EQ(c->ReadHead(head_ms), StreamHead);
    return c;
  }
};

std::string data(std::string_view keys) { return Client::Encode(FrameData, keys); }

// The number right behind `tag` in `text` (skipping the typed command's own
// echo, where a '$' follows the tag); 0 when absent.
pid_t pidAfter(const std::string& text, const std::string& tag) {
  for (size_t p = text.find(tag); p != std::string::npos; p = text.find(tag, p + 1)) {
    size_t i = p + tag.size();
    if (i < text.size() && isdigit(static_cast<unsigned char>(text[i]))) return std::stoi(text.substr(i));
  }
  return 0;
}

// Gone, or a zombie nobody has reaped yet.
bool dead(pid_t pid) {
  std::string stat = kelvra::testing::ReadFile(base::Sprintf("/proc/%d/stat", pid));
  if (stat.empty()) return true;
  auto rp = stat.rfind(')');
  return rp != std::string::npos && stat.substr(rp + 2, 1) == "Z";
}

// Whether `done` holds within a long guard (a minute), looked at every 50 ms:
// the order comes from what the server did, the guard only ends a wait for
// what it never does.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1200; i++, std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if (done()) return true;
  return done();
}

// Root's shells in these tests must not run the machine's own profile
// (whose commands a killed session could leave half done): before any thread
// starts, the test program takes a private mount namespace with an empty
// tmpfs over /root. Threads and children made later inherit it.
const bool private_root = [] {
  if (::geteuid() != 0) return false;
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount("tmpfs", "/root", "tmpfs", 0, "mode=700") == 0;
}();

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "terminal sessions run as root";
    ASSERT_TRUE(private_root) << "no private mount namespace with a tmpfs over /root";
  }
};

TEST_F(Shell, RootSessionSizeOutputAndExitCodes) {
  auto svc = std::make_shared<ShellSessions>();
  auto s = std::make_unique<Served>(svc);
  struct Case {
    const char* exit;
    const char* status;
  } cases[] = {{"exit 3\n", R"({"message":"session ended","code":3})"},
               {"exit\n", R"({"message":"session ended"})"}};
  for (const auto& c : cases) {
    // Keystrokes right behind the head reach the shell. Each resize waits
    // for the next prompt: as it takes the terminal back after a command,
    // readline reads the window size and writes it back, and a resize that
    // falls between the two is undone (so it is on any terminal). The
    // numbered prompt shows that moment has passed.
    auto cl = s->Open("/v1/shell?cols=100&rows=30",
                      data("PS1='ps-$((n+=1))> '; stty size; echo hi-$((6*7)) $USER $KELVRA_SESSION\n"));
    ASSERT_TRUE(cl->WaitFor("30 100")) << cl->Output;
    ASSERT_TRUE(cl->WaitFor("hi-42 root panel")) << cl->Output;
    ASSERT_TRUE(cl->WaitFor("ps-1> ")) << cl->Output;
    cl->SendResize(120, 40);
    cl->SendFrame(FrameResize, "{not json");
    cl->SendFrame(9, "ignored");
    cl->SendFrame(FrameData, "stty size\n");
    ASSERT_TRUE(cl->WaitFor("40 120")) << cl->Output;
    ASSERT_TRUE(cl->WaitFor("ps-2> ")) << cl->Output;
    cl->SendResize(0, 0);
    cl->SendFrame(FrameData, "stty size; pwd\n");
    ASSERT_TRUE(cl->WaitFor("24 80\r\n/root")) << cl->Output;
    cl->SendFrame(FrameData, c.exit);
    auto st = cl->WaitStatus();
    ASSERT_TRUE(st) << cl->Output;
    EXPECT_EQ(*st, c.status);
    EXPECT_TRUE(cl->Closed());
  }
  s.reset();  // the sessions' threads are done
  EXPECT_EQ(svc->Open(), 0);
}

TEST_F(Shell, DisconnectKillsTheWholeSession) {
  auto svc = std::make_shared<ShellSessions>();
  Served s(svc);
  // A foreground job and a background job, each in a process group of its
  // own; both ignore the terminal's hang-up, so only the server's kill ends
  // them.
  auto cl = s.Open("/v1/shell", data("echo SH=$$; (trap '' HUP; exec sleep 999) & echo BG=$!; "
                                     "sh -c \"trap '' HUP; echo SLEEP=\\$\\$; exec sleep 1000\"\n"));
  for (int i = 0; i < 600 && !pidAfter(cl->Output, "SLEEP="); i++) cl->Pump(100);
  pid_t sh = pidAfter(cl->Output, "SH="), bg = pidAfter(cl->Output, "BG="), sleeper = pidAfter(cl->Output, "SLEEP=");
  ASSERT_GT(sh, 0) << cl->Output;
  ASSERT_GT(bg, 0) << cl->Output;
  ASSERT_GT(sleeper, 0) << cl->Output;
  EXPECT_FALSE(dead(sleeper));
  cl->Close();
  // The session is over once the server lets go of it, which it does only
  // after killing what it started; the kernel then ends each of them.
  ASSERT_TRUE(eventually([&] { return svc->Open() == 0; })) << "the server never ended the session";
  EXPECT_TRUE(eventually([&] { return dead(sh) && dead(bg) && dead(sleeper); }))
      << "alive past the session: shell " << !dead(sh) << ", background job " << !dead(bg) << ", foreground job "
      << !dead(sleeper);
}

// Without a pidfd of the shell (pidfd_open failed) the killed shell is
// waited for on its pid: nothing is left unreaped.
TEST_F(Shell, AShellWithoutAPidfdIsReapedAllTheSame) {
  auto saved = shellPidfdOpen;
  shellPidfdOpen = [](pid_t) {
    errno = ENOSYS;
    return -1;
  };
  {
    Served s(std::make_shared<ShellSessions>());
    // The shell becomes a dd holding 256 MiB, which takes a moment to die.
    auto cl = s.Open("/v1/shell", data("echo SH=$$; exec dd if=/dev/zero of=/dev/null bs=256M\n"));
    for (int i = 0; i < 600 && !pidAfter(cl->Output, "SH="); i++) cl->Pump(100);
    const pid_t sh = pidAfter(cl->Output, "SH=");
    ASSERT_GT(sh, 0) << cl->Output;
    auto rssKiB = [sh] {
      std::string st = kelvra::testing::ReadFile(base::Sprintf("/proc/%d/status", sh));
      size_t at = st.find("VmRSS:");
      return at == std::string::npos ? 0L : std::atol(st.c_str() + at + 6);
    };
    for (int i = 0; i < 600 && rssKiB() < 200 << 10; i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(rssKiB(), 200 << 10) << "the shell never became the dd";
    cl->Close();
    // Gone, not a zombie: reaped.
    bool gone = false;
    for (int i = 0; i < 600 && !gone; i++) {
      gone = kelvra::testing::ReadFile(base::Sprintf("/proc/%d/stat", sh)).empty();
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the killed shell " << sh << " was left unreaped";
  }
  shellPidfdOpen = saved;
}

TEST_F(Shell, LimitsEndTheSession) {
  struct Case {
    ShellLimits lim;
    bool typing;
    const char* status;
  } cases[] = {
      {{.Idle = base::Duration(base::Duration::Second), .CheckEvery = base::Duration(100 * base::Duration::Millisecond)},
       false, R"({"message":"closed after 1s without input","code":-1})"},
      {{.Idle = base::Duration(base::Duration::Minute), .Session = base::Duration(base::Duration::Second),
        .CheckEvery = base::Duration(100 * base::Duration::Millisecond)},
       true, R"({"message":"closed after the 1s session limit","code":-1})"},
  };
  for (const auto& c : cases) {
    Served s(std::make_shared<ShellSessions>(c.lim));
    auto cl = s.Open("/v1/shell");
    std::optional<std::string> st;
    for (int i = 0; i < 40 && !st; i++) {
      // Resize frames are not input; an empty data frame is.
      if (c.typing) cl->SendFrame(FrameData, "");
      else cl->SendResize(90, 30);
      auto f = cl->ReadFrame(100);
      if (f && f->Type == FrameStatus) st = f->Payload;
    }
    if (!st) st = cl->WaitStatus(60000);
    ASSERT_TRUE(st);
    EXPECT_EQ(*st, c.status);
  }
}

TEST_F(Shell, SessionLimitRefusesThe33rd) {
  auto svc = std::make_shared<ShellSessions>();
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::thread> sessions;
  for (int i = 0; i < 32; i++) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    clients.push_back(std::make_unique<Client>(sv[0]));
    sessions.emplace_back([svc, fd = sv[1]] {
      http::FdStream conn(fd);
      EXPECT_FALSE(svc->Attach(base::Context::Background(), {.Actor = "t"}, conn));
    });
  }
  for (auto& c : clients) {
    c->SendFrame(FrameData, "echo READY\n");
    ASSERT_TRUE(c->WaitFor("READY\r\n"));
  }
  EXPECT_EQ(svc->Open(), 32);
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Client extra(sv[0]);
  {
    http::FdStream conn(sv[1]);
    auto e = svc->Attach(base::Context::Background(), {.Actor = "t"}, conn);
    EXPECT_EQ(e.Message(), "this node is already serving 32 terminal sessions");
  }
  EXPECT_EQ(extra.WaitStatus(), R"({"message":"this node is already serving 32 terminal sessions"})");
  EXPECT_EQ(svc->Open(), 32);
  for (auto& c : clients) c->Close();
  for (auto& t : sessions) t.join();
  EXPECT_EQ(svc->Open(), 0);
  EXPECT_EQ(clients[0]->Status, std::nullopt);
}

TEST(ShellAccounts, RefusedAccountsStartNothing) {
  kelvra::testing::ScopedRoot root;
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/accounts/frozen1.yaml"), "username: frozen1\nstate: suspended\n");
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/accounts/bad.yaml"), "username: Bad_Name\nstate: active\n");
  auto svc = std::make_shared<ShellSessions>();
  struct Case {
    const char* account;
    const char* status;
  } cases[] = {
      {"ghost01", R"({"message":"no account named \"ghost01\" on this node"})"},
      {"frozen1", R"({"message":"account frozen1 is suspended"})"},
      {"bad", R"({"message":"\"Bad_Name\" is not a valid account name"})"},
  };
  for (const auto& c : cases) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    Client cl(sv[0]);
    http::FdStream conn(sv[1]);
    EXPECT_TRUE(svc->Attach(base::Context::Background(), {.Account = c.account}, conn));
    EXPECT_EQ(cl.WaitStatus(), c.status);
    EXPECT_EQ(svc->Open(), 0);
  }
}

// Runs `body` in a child with a private mount namespace; its exit status.
int inNamespace(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(90);
    _exit(body());
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

bool bindCopy(const std::string& dir, const std::string& file, const std::string& extra) {
  std::string copy = dir + "/" + file.substr(file.rfind('/') + 1);
  kelvra::testing::WriteFile(copy, kelvra::testing::ReadFile(file) + extra);
  ::chmod(copy.c_str(), 0644);
  return ::mount(copy.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// Runs `body` in a child of its own control group, made below this
// process's group in the cgroup2 tree mounted at `cg`, and in a cgroup
// namespace rooted there, with cgroup2 mounted at `cg` again (in a mount
// namespace of its own, so that the group's parent still sees the whole
// tree to remove it): the groups it makes are its own, never those of a copy
// of the test running at once (nor the machine's). The group goes once the
// child is done. The child's exit status; 98 when no such group could be had.
int inOwnControlGroup(const std::string& cg, const std::function<int()>& body) {
  std::string own = kelvra::testing::ReadFile("/proc/self/cgroup");
  const size_t at = own.find("0::/");
  if (at == std::string::npos) return 98;
  own = own.substr(at + 3, own.find('\n', at) - at - 3);
  if (own == "/") own.clear();
  const std::string group = base::Sprintf("%s%s/kelvra-shell-test-%d", cg, own, ::getpid());
  if (::mkdir(group.c_str(), 0755) != 0) return 98;
  pid_t pid = ::fork();
  if (pid == 0) {
    std::ofstream(group + "/cgroup.procs") << "0\n";
    if (kelvra::testing::ReadFile("/proc/self/cgroup").find("kelvra-shell-test-") == std::string::npos ||
        ::unshare(CLONE_NEWCGROUP | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || ::umount2(cg.c_str(), MNT_DETACH) != 0 ||
        ::mount("cgroup2", cg.c_str(), "cgroup2", 0, nullptr) != 0)
      _exit(98);
    _exit(body());
  }
  int st = 0;
  if (pid > 0) ::waitpid(pid, &st, 0);
  ::rmdir(group.c_str());
  return pid > 0 && WIFEXITED(st) ? WEXITSTATUS(st) : 99;
}

// An account login through su for a user that exists only in the test's
// mount namespace, placed into the account's control group. Its deadlines
// are guards only: each step waits for what the session printed, and the
// worker group is looked at once the connection was served to its end.
TEST_F(Shell, AccountSessionThroughSuInItsControlGroup) {
  kelvra::testing::ScopedRoot root;
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/accounts/kvtest01.yaml"), "username: kvtest01\nstate: active\n");
  constexpr int kGuardMs = 120000;
  // The session, its output and its status; with a control group, the
  // placement its shell reports.
  auto session = [](bool have_cgroup) {
    int result = 0;
    Served s(std::make_shared<ShellSessions>());
    auto cl = s.Open("/v1/shell/kvtest01",
                     data("echo U=$(id -un) H=$PWD T=$TERM; "
                          "echo CG=$(sed -n 's/^0:://p' /proc/self/cgroup)\n"),
                     kGuardMs);
    if (!cl->WaitFor("U=kvtest01 H=/home/kvtest01 T=xterm-256color", kGuardMs)) result = 93;
    else if (!cl->WaitFor(have_cgroup ? "CG=/kelvra.slice/kelvra-kvtest01.slice/kelvra-userbackup\r\n" : "CG=/",
                          kGuardMs))
      result = 95;
    cl->SendFrame(FrameData, "exit 4\n");
    auto st = cl->WaitStatus(kGuardMs);
    if (!result && st != R"({"message":"session ended","code":4})") result = 96;
    if (result) fprintf(stderr, "output: %s\nstatus: %s\n", cl->Output.c_str(), st ? st->c_str() : "none");
    return result;
  };
  int rc = inNamespace([&]() -> int {
    std::string etc = root.path() + "/etc-copies";
    if (!bindCopy(etc, "/etc/passwd", "kvtest01:x:4242:4242::/home/kvtest01:/bin/bash\n") ||
        !bindCopy(etc, "/etc/group", "kvtest01:x:4242:\n") ||
        !bindCopy(etc, "/etc/shadow", "kvtest01:*:19000:0:99999:7:::\n"))
      return 91;
    if (::mount("tmpfs", "/home", "tmpfs", 0, "mode=755") != 0) return 92;
    ::mkdir("/home/kvtest01", 0700);
    (void)!::chown("/home/kvtest01", 4242, 4242);
    std::string cg = paths::At("/sys/fs/cgroup");
    ::mkdir((root.path() + "/sys").c_str(), 0755);
    ::mkdir((root.path() + "/sys/fs").c_str(), 0755);
    ::mkdir(cg.c_str(), 0755);
    if (::mount("cgroup2", cg.c_str(), "cgroup2", 0, nullptr) != 0) {
      fprintf(stderr, "cgroup2 not available: placement not checked\n");
      return session(false);
    }
    return inOwnControlGroup(cg, [&] {
      // The account's slice, as the account's own setup makes it.
      std::string slice = cg + "/kelvra.slice/kelvra-kvtest01.slice";
      ::mkdir((cg + "/kelvra.slice").c_str(), 0755);
      ::mkdir(slice.c_str(), 0755);
      // The connection is served to its end (its thread joined) before the
      // worker group is looked at: it goes with the session.
      int result = session(true);
      struct stat st;
      if (!result && ::stat((slice + "/kelvra-userbackup").c_str(), &st) == 0) result = 97;
      ::rmdir((slice + "/kelvra-userbackup").c_str());
      ::rmdir(slice.c_str());
      ::rmdir((cg + "/kelvra.slice").c_str());
      return result;
    });
  });
  EXPECT_EQ(rc, 0) << (rc == 98 ? "no control group and cgroup namespace of the test's own could be made" : "");
}

}  // namespace
}  // namespace kelvra::stream
