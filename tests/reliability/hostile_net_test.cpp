// Hostile clients against the real daemons on loopback: `agent serve`,
// `ca serve` and `user serve` started once for the suite, each attack
// reproduced against them, and after each one the process is still running
// and a legitimate call is answered within its bound (while the attack
// holds its connections, where it holds any).
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <functional>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <thread>

#include "agent_fixture.hpp"
#include "tls/hello_budget.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

extern char** environ;

namespace kelvra::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The daemons run with their connection limits divided (the test-bed
// program's KELVCTL_TESTBED_LIMIT_DIVISOR), so that the cases that wait a
// limit out wait a fraction of it: the agent's and the account socket's by
// four; the CA service's by two, since the 440 connections of its chunked
// bodies take over a second to dial and must still be held when counted.
constexpr int kDivisor = 4, kCADivisor = 2;
std::string dividedBy(int divisor) { return "KELVCTL_TESTBED_LIMIT_DIVISOR=" + std::to_string(divisor); }
// The limit the daemon runs with, given the shipped one.
constexpr std::chrono::milliseconds divided(std::chrono::milliseconds shipped, int divisor = kDivisor) {
  return shipped / divisor;
}

// ---- processes ----

// The environment of the suite's daemons: `env` and, in a build with
// AddressSanitizer, its quarantine of freed memory kept to a few MB (each
// thread's share of it small) and its allocator giving freed pages back to
// the kernel at most a second after it last did (5 s by default), so that
// what a flood left held shows in the resident figures rather than the
// quarter of a GB of freed memory the sanitizer keeps by default, or the
// pages of 500 connections' buffers, which it gives back only when memory
// is freed that long after its last return, and a daemon idle after the
// flood frees none. Giving them back at every free instead slows the
// allocator under a flood past the legitimate callers' bounds. Every other
// check stays as the run asked.
std::vector<std::string> daemonEnv(std::vector<std::string> env) {
#if defined(__SANITIZE_ADDRESS__)
  const char* given = std::getenv("ASAN_OPTIONS");
  std::string options = given && *given ? std::string(given) + ":" : "";
  env.push_back("ASAN_OPTIONS=" + options +
                "quarantine_size_mb=8:thread_local_quarantine_size_kb=64:allocator_release_to_os_interval_ms=1000");
#endif
  return env;
}

// A daemon started with fork and exec, optionally with a lower descriptor
// limit, its output in a file. `env` adds to this process's environment and
// takes the place of what it names there.
struct ForkedDaemon {
  pid_t pid = -1;
  int status = -1;
  std::string log;

  // `cpu`: the one CPU it runs on (-1: any).
  void Start(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log_path,
             rlim_t nofile = 0, int cpu = -1) {
    log = log_path;
    auto named = [&](std::string_view var) {
      std::string name(var.substr(0, var.find('=') + 1));
      return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.starts_with(name); });
    };
    std::vector<std::string> envs;
    for (char** e = environ; *e; e++)
      if (!named(*e)) envs.emplace_back(*e);
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid = ::fork();
    if (pid == 0) {
      int in = ::open("/dev/null", O_RDONLY), out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(out, 1);
      ::dup2(out, 2);
      if (nofile) {
        rlimit rl{nofile, nofile};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(126);
      }
      ::signal(SIGPIPE, SIG_DFL);  // the daemon must see to it itself
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  // Up to a minute: a sanitized daemon on a busy machine takes seconds to start.
  bool WaitFor(const std::string& text) {
    for (auto until = std::chrono::steady_clock::now() + 60s;; std::this_thread::sleep_for(25ms)) {
      if (Slurp(log).find(text) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() > until) return false;
    }
  }
  // Whether it still runs; the exit status is kept when it ended.
  bool Alive() {
    if (pid <= 0) return false;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == 0) return true;
    status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    pid = -1;
    return false;
  }
  std::string Why() { return "exit status " + std::to_string(status) + "\n" + Slurp(log); }
  // The SigIgn mask of /proc/<pid>/status.
  unsigned long long Ignored() const {
    std::string s = Slurp("/proc/" + std::to_string(pid) + "/status");
    size_t p = s.find("SigIgn:\t");
    return p == std::string::npos ? 0 : std::stoull(s.substr(p + 8, 16), nullptr, 16);
  }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// The first lines of the UBSan reports in `log`, but for the one a sanitized
// account socket makes by itself while out of descriptors (see
// AccountSocketFloods): a connection's stream, dropped as it ends, found
// with an "invalid vptr".
std::vector<std::string> ubsanReportsBesidesStarvedVptr(const std::string& log) {
  std::vector<std::string> other;
  std::istringstream in(log);
  std::string line, note;
  while (std::getline(in, line)) {
    if (line.find(": runtime error: ") == std::string::npos) continue;
    if (!std::getline(in, note)) note.clear();
    const bool starved = line.find("/bits/stl_construct.h:") != std::string::npos &&
                         line.ends_with(" which does not point to an object of type 'identifiedStream'") &&
                         note.ends_with(": note: object has invalid vptr");
    if (!starved) other.push_back(line);
  }
  return other;
}

// ---- sockets ----

sockaddr_in loopback(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

int portOf(const std::string& addr) { return std::stoi(addr.substr(addr.rfind(':') + 1)); }

// A TCP connection to 127.0.0.1:port from `source` (another loopback
// address); non-blocking when `wait` is false (then it may still be
// connecting).
int tcp(const std::string& addr, const std::string& source = "127.0.0.1", bool wait = true) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_in src = loopback(source, 0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src);
  sockaddr_in dst = loopback("127.0.0.1", portOf(addr));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void limits(int fd, std::chrono::milliseconds t) {
  timeval tv{long(t.count() / 1000), long(t.count() % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Closes with a reset instead of an orderly end.
void reset(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

int unixConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  limits(fd, 3000ms);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it ends the connection (or `t` passes).
std::string readToEnd(int fd, std::chrono::milliseconds t = 5000ms) {
  limits(fd, t);
  std::string out;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  return out;
}

// Many plain TCP connections that never say anything, from the given
// loopback source addresses.
struct TCPFlood {
  std::vector<int> fds;
  void Open(const std::string& addr, const std::vector<std::string>& sources, int each) {
    for (auto& src : sources)
      for (int i = 0; i < each; i++)
        if (int fd = tcp(addr, src, false); fd >= 0) fds.push_back(fd);
    // Wait (bounded) until the connects are through.
    auto until = Clock::now() + 3s;
    for (int fd : fds) {
      pollfd p{fd, POLLOUT, 0};
      int ms = int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
      ::poll(&p, 1, ms);
    }
  }
  ~TCPFlood() {
    for (int fd : fds) ::close(fd);
  }
};

// Processes of unix users (uids without an account), each holding `each`
// connections to the socket until released, having sent `say` on each.
struct UnixFlood {
  std::vector<pid_t> pids;
  int release[2] = {-1, -1};
  void Start(const std::string& path, const std::vector<uid_t>& uids, int each, const std::string& say = "") {
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    for (uid_t uid : uids) {
      int ready[2];
      ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(release[1]);  // so that the test's close is seen
        rlimit rl{rlim_t(each + 64), rlim_t(each + 64)};
        ::setrlimit(RLIMIT_NOFILE, &rl);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
          ::_exit(1);
        // No allocation after fork: the descriptors simply stay open.
        for (int i = 0; i < each; i++)
          if (int fd = unixConnect(path); fd >= 0 && !say.empty()) (void)!::write(fd, say.data(), say.size());
        (void)!::write(ready[1], "r", 1);
        char b;
        (void)!::read(release[0], &b, 1);  // until the test closes its end
        ::_exit(0);
      }
      ::close(ready[1]);
      char b;
      (void)!::read(ready[0], &b, 1);
      ::close(ready[0]);
      pids.push_back(pid);
    }
  }
  void Release() {
    if (release[1] >= 0) ::close(release[1]), release[1] = -1;
    if (release[0] >= 0) ::close(release[0]), release[0] = -1;
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    pids.clear();
  }
  ~UnixFlood() { Release(); }
};

// ---- the suite ----

class HostileNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return void(why_ = "needs root");
    if (Sh("command -v openssl").status != 0) return void(why_ = "needs openssl");
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;  // the floods hold a thousand connections and more
    ::setrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_cur < 4000) return void(why_ = "needs 4,000 descriptors");
    // A server closing under a write of this test fails the write only.
    old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
    tmp_ = new testing::TempDir();
    const std::string t = tmp_->path();
    ::chmod(t.c_str(), 0755);  // the flooding users reach the socket below it
    certs_.Make(t);
    // The agent, rooted in a tree of its own.
    const std::string root = t + "/agent";
    if (Sh("mkdir -p " + root + "/etc/kelvra/agent && cp " + t + "/node.crt " + t + "/node.key " + t + "/ca.crt " +
           root + "/etc/kelvra/agent/ && printf 'hostname: node1\\nroles: []\\n' > " + root + "/etc/kelvra/node.yaml")
            .status != 0)
      return void(why_ = "agent tree");
    agent_addr_ = "127.0.0.1:" + std::to_string(FreePort());
    agent_.Start({Testbed(), "agent", "serve", "--listen", agent_addr_},
                 daemonEnv({"KELVCTL_TESTBED_ROOT=" + root, dividedBy(kDivisor)}), t + "/agent.log");
    // The CA service.
    ca_dir_ = t + "/ca";
    if (RunProgram(Kelvctl(), {Kelvctl(), "ca", "init", "--dir", ca_dir_}).status != 0) return void(why_ = "ca init");
    // A certificate of the CA that is not an administrator's, the panel's,
    // and a certificate request for the joins with a valid token.
    ca_certs_ = t + "/ca-certs";
    if (RunProgram(Kelvctl(), {Kelvctl(), "ca", "issue-client", "--dir", ca_dir_, "--cn", "mon", "--ou", "metrics",
                               "--out", ca_certs_})
            .status != 0)
      return void(why_ = "ca issue-client");
    if (RunProgram(Kelvctl(), {Kelvctl(), "ca", "issue-client", "--dir", ca_dir_, "--cn", "panel", "--ou", "admin",
                               "--out", ca_certs_})
            .status != 0)
      return void(why_ = "ca issue-client");
    if (Sh("cd " + t + " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout legit.key "
           "-out legit.csr -subj /CN=legit.example.com 2>/dev/null")
            .status != 0)
      return void(why_ = "certificate request");
    csr_ = Slurp(t + "/legit.csr");
    ca_addr_ = "127.0.0.1:" + std::to_string(FreePort());
    ca_.Start({Testbed(), "ca", "serve", "--dir", ca_dir_, "--listen", ca_addr_, "--host", "localhost"},
              daemonEnv({dividedBy(kCADivisor)}), t + "/ca.log");
    // The account socket, with few descriptors: its cap must fit them.
    const std::string uroot = t + "/user";
    ::mkdir(uroot.c_str(), 0755);
    sock_ = uroot + "/user.sock";
    user_.Start({Testbed(), "user", "serve", "--socket", sock_},
                daemonEnv({"KELVCTL_TESTBED_ROOT=" + uroot, dividedBy(kDivisor)}), t + "/user.log", 400);
    if (!agent_.WaitFor("agent listening on")) return void(why_ = "agent: " + Slurp(agent_.log));
    if (!ca_.WaitFor("CA serving on")) return void(why_ = "ca serve: " + Slurp(ca_.log));
    if (!user_.WaitFor("account API listening")) return void(why_ = "user serve: " + Slurp(user_.log));
    why_.clear();
  }
  static void TearDownTestSuite() {
    agent_.Stop();
    ca_.Stop();
    user_.Stop();
    delete tmp_;
    tmp_ = nullptr;
    ::signal(SIGPIPE, old_pipe_);
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
  }

  static tls::TestClient::Options admin() {
    return {certs_.dir + "/admin.crt", certs_.dir + "/admin.key", certs_.dir + "/ca.crt"};
  }
  static tls::TestClient::Options anonymous() { return {"", "", ca_dir_ + "/ca.crt"}; }
  // A holder of a certificate of the CA, "panel" (an administrator) or
  // "mon", calling from `source` ("": any).
  static tls::TestClient::Options atCA(const std::string& who, const std::string& source = "") {
    tls::TestClient::Options as{ca_certs_ + "/" + who + ".crt", ca_certs_ + "/" + who + ".key", ca_dir_ + "/ca.crt"};
    as.source = source;
    return as;
  }
  // A raw TLS connection; null (with a failure) when the handshake fails.
  static std::unique_ptr<tls::TestClient> dial(const std::string& addr, const tls::TestClient::Options& as) {
    auto c = tls::TestClient::Dial(addr, as);
    EXPECT_TRUE(c) << addr << ": " << c.error().Message();
    if (!c) return nullptr;
    limits((*c)->fd(), 5000ms);
    return std::move(*c);
  }

  // A legitimate call to each daemon: answered within `bound`.
  static void tlsAnswers(const std::string& addr, const tls::TestClient::Options& as, const std::string& path, int want,
                         std::chrono::milliseconds bound) {
    auto t0 = Clock::now();
    auto c = tls::TestClient::Dial(addr, as);
    ASSERT_TRUE(c) << addr << ": " << c.error().Message();
    auto a = (*c)->Do("GET", path);
    ASSERT_TRUE(a) << addr << ": " << a.error().Message();
    EXPECT_EQ(a->status, want) << a->body;
    EXPECT_LT(Clock::now() - t0, bound) << addr << " answered late";
  }
  // One call on a new connection: "" when answered `want` within 3 s, else
  // what happened.
  static std::string answeredIn3s(const std::string& addr, const tls::TestClient::Options& as, const std::string& method,
                                  const std::string& path, const std::string& body, int want) {
    const auto t0 = Clock::now();
    auto c = tls::TestClient::Dial(addr, as);
    if (!c) return c.error().Message();
    limits((*c)->fd(), 3000ms);
    auto a = (*c)->Do(method, path, body);
    if (!a) return a.error().Message();
    if (a->status != want) return base::Sprintf("answered %d: %s", a->status, a->body);
    return Clock::now() - t0 < 3000ms ? std::string() : std::string("answered after 3 s");
  }
  static void agentAnswers(std::chrono::milliseconds bound = 2000ms) {
    tlsAnswers(agent_addr_, admin(), "/v1/tasks/t-none", 404, bound);
  }
  static void caAnswers(std::chrono::milliseconds bound = 2000ms) {
    tlsAnswers(ca_addr_, anonymous(), "/healthz", 200, bound);
  }
  // A fresh join token of the CA for the node "legit".
  static std::string newToken() {
    Ran r = RunProgram(Kelvctl(), {Kelvctl(), "ca", "token", "new", "--dir", ca_dir_, "--node", "legit"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::string token = r.out;
    while (!token.empty() && std::isspace(static_cast<unsigned char>(token.back()))) token.pop_back();
    return token;
  }
  // A certificate request in a JSON string.
  static std::string quoted(const std::string& pem) {
    std::string out;
    for (char c : pem) out += c == '\n' ? std::string("\\n") : std::string(1, c);
    return "\"" + out + "\"";
  }
  static std::string joinBody(const std::string& token) { return "{\"token\":\"" + token + "\",\"csr\":" + quoted(csr_) + "}"; }
  // A join with a valid token, from `source`: the CA signs it within `bound`.
  static void joinAnswers(std::chrono::milliseconds bound = 2000ms, const std::string& source = "127.0.0.1") {
    std::string body = joinBody(newToken());
    auto t0 = Clock::now();
    auto as = anonymous();
    as.source = source;
    auto c = tls::TestClient::Dial(ca_addr_, as);
    ASSERT_TRUE(c) << c.error().Message();
    auto a = (*c)->Do("POST", "/join", body);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_LT(Clock::now() - t0, bound) << "the CA signed a valid join late";
  }
  static void userAnswers(std::chrono::milliseconds bound = 2000ms) {
    auto t0 = Clock::now();
    int fd = unixConnect(sock_);
    ASSERT_GE(fd, 0) << "connect: " << strerror(errno);
    std::string body = "{\"op\":\"none.such\"}";
    std::string req = "POST /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body;
    (void)!::write(fd, req.data(), req.size());
    std::string out = readToEnd(fd);
    ::close(fd);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 404 ")) << out;
    EXPECT_LT(Clock::now() - t0, bound) << "the account socket answered late";
  }
  static void allAlive() {
    EXPECT_TRUE(agent_.Alive()) << agent_.Why();
    EXPECT_TRUE(ca_.Alive()) << ca_.Why();
    EXPECT_TRUE(user_.Alive()) << user_.Why();
  }

  static inline std::string why_ = "not set up";
  static inline void (*old_pipe_)(int) = SIG_DFL;
  static inline testing::TempDir* tmp_ = nullptr;
  static inline Certs certs_;
  static inline ForkedDaemon agent_, ca_, user_;
  static inline std::string agent_addr_, ca_addr_, ca_dir_, ca_certs_, csr_, sock_;
};

// Clients that send a ClientHello (or a request) and reset the connection
// at once, a hundred times: the daemons ignore SIGPIPE and live on.
TEST_F(HostileNet, BrokenPipesStopNoDaemon) {
  constexpr unsigned long long kPipe = 1ull << (SIGPIPE - 1);
  for (ForkedDaemon* d : {&agent_, &ca_, &user_}) EXPECT_TRUE(d->Ignored() & kPipe) << d->log;
  for (const std::string& addr : {agent_addr_, ca_addr_}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    for (int i = 0; i < 100; i++) {
      int fd = tcp(addr, "127.0.0.1", false);
      ASSERT_GE(fd, 0);
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 1000);
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      (void)SSL_connect(ssl);  // the ClientHello goes out; the answer is never read
      SSL_free(ssl);
      if (i % 2) reset(fd);
      else ::close(fd);
    }
    SSL_CTX_free(ctx);
  }
  for (int i = 0; i < 100; i++) {
    int fd = unixConnect(sock_);
    ASSERT_GE(fd, 0);
    std::string req = "GET /task/t-x HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)!::write(fd, req.data(), req.size());
    ::close(fd);
  }
  std::this_thread::sleep_for(300ms);
  allAlive();
  agentAnswers();
  caAnswers();
  userAnswers();
}

// A child program the agent starts has SIGPIPE at its default and nothing
// blocked, although the agent ignores it and its connection threads block it.
TEST_F(HostileNet, ChildrenStartWithDefaultSignals) {
  auto c = tls::TestClient::Dial(agent_addr_, admin());
  ASSERT_TRUE(c) << c.error().Message();
  auto a = (*c)->Do("GET", "/v1/testbed/child/signals");
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->status, 200) << a->body;
  EXPECT_NE(a->body.find("SigBlk:\\t0000000000000000"), std::string::npos) << a->body;
  EXPECT_NE(a->body.find("SigIgn:\\t0000000000000000"), std::string::npos) << a->body;
}

// A header field of 65,535 bytes and more is answered 431 and the
// connection closed cleanly; framing RFC 9112 refuses is answered 400; a
// "Connection: close" answer over TLS ends with close_notify.
TEST_F(HostileNet, OversizedFieldsAndBadFramingAreAnsweredAndClosed) {
  const std::string big = "X-Big: " + std::string(65535, 'a') + "\r\n";
  struct Case {
    std::string what, head;
    int status;
  } cases[] = {
      {"a 65,535-byte field", "GET /v1/tasks/x HTTP/1.1\r\nHost: n\r\n" + big + "\r\n", 431},
      {"a 100,000-byte field", "GET /v1/tasks/x HTTP/1.1\r\nHost: n\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n", 431},
      {"no Host", "GET /v1/tasks/x HTTP/1.1\r\n\r\n", 400},
      {"two Host fields", "GET /v1/tasks/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"folded field", "GET /v1/tasks/x HTTP/1.1\r\nHost: n\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"chunked not last", "POST /v1/tasks/x HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
  };
  auto status_of = [](const std::string& out) { return out.size() > 12 ? std::atoi(out.c_str() + 9) : 0; };
  for (auto& c : cases) {
    auto a = dial(agent_addr_, admin());
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->Send(c.head)) << c.what;
    bool clean = false;
    std::string out = a->ReadToEnd(&clean);
    EXPECT_EQ(status_of(out), c.status) << "agent, " << c.what << ": " << out.substr(0, 200);
    EXPECT_TRUE(clean) << "agent, " << c.what << ": no close_notify";

    auto ca = dial(ca_addr_, anonymous());
    ASSERT_TRUE(ca);
    ASSERT_FALSE(ca->Send(c.head)) << c.what;
    out = ca->ReadToEnd(&clean);
    EXPECT_EQ(status_of(out), c.status) << "ca, " << c.what << ": " << out.substr(0, 200);

    int fd = unixConnect(sock_);
    ASSERT_GE(fd, 0);
    (void)!::write(fd, c.head.data(), c.head.size());
    out = readToEnd(fd);
    ::close(fd);
    EXPECT_EQ(status_of(out), c.status) << "user, " << c.what << ": " << out.substr(0, 200);
  }
  for (auto [addr, path] : {std::pair{agent_addr_, "/v1/tasks/x"}, std::pair{ca_addr_, "/healthz"}}) {
    auto a = dial(addr, addr == agent_addr_ ? admin() : anonymous());
    ASSERT_TRUE(a);
    ASSERT_FALSE(a->Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: n\r\nConnection: close\r\n\r\n"));
    bool clean = false;
    std::string out = a->ReadToEnd(&clean);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 ")) << addr << ": " << out;
    EXPECT_TRUE(clean) << addr << ": the answer ended without close_notify";
  }
  allAlive();
}

// 1,100 plain TCP connections that never start TLS, from one source address
// and then spread over twenty: the agent and the CA service answer a
// legitimate client within two seconds while they are held.
TEST_F(HostileNet, HandshakeFloodLeavesRoomForTheLegitimate) {
  std::vector<std::string> many;
  for (int i = 10; i < 30; i++) many.push_back("127.0.0." + std::to_string(i));
  for (const std::string& addr : {agent_addr_, ca_addr_}) {
    {
      TCPFlood one;
      one.Open(addr, {"127.0.0.2"}, 1100);
      ASSERT_GT(one.fds.size(), 1000u);
      addr == agent_addr_ ? agentAnswers() : caAnswers();
    }
    {
      TCPFlood spread;
      spread.Open(addr, many, 55);
      ASSERT_GT(spread.fds.size(), 1000u);
      addr == agent_addr_ ? agentAnswers() : caAnswers();
      std::this_thread::sleep_for(500ms);
      addr == agent_addr_ ? agentAnswers() : caAnswers();
    }
  }
  allAlive();
}

// Bodies that never come (silent, after "Expect: 100-continue", behind a
// huge chunk size) on a hundred connections, and a client that never reads
// its answers: a legitimate call is answered meanwhile, and the server ends
// each such connection once the body's pace limit passes.
TEST_F(HostileNet, StalledBodiesAndDeafClientsHoldNothingForEver) {
  const std::string heads[] = {
      "POST /v1/testbed/task/sleep HTTP/1.1\r\nHost: n\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{",
      "POST /v1/testbed/task/sleep HTTP/1.1\r\nHost: n\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n",
      "POST /v1/testbed/task/sleep HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\nfffffffffff\r\n{",
  };
  std::vector<std::unique_ptr<tls::TestClient>> slow;
  for (int i = 0; i < 100; i++) {
    auto c = dial(agent_addr_, admin());
    ASSERT_TRUE(c) << i;
    ASSERT_FALSE(c->Send(heads[i % 3]));
    slow.push_back(std::move(c));
  }
  std::vector<int> local;
  for (int i = 0; i < 20; i++) {
    int fd = unixConnect(sock_);
    ASSERT_GE(fd, 0);
    std::string h = "POST /call HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n{\"op\":";
    (void)!::write(fd, h.data(), h.size());
    local.push_back(fd);
  }
  // Requests piped in without ever reading an answer, into a small window.
  auto deaf = dial(agent_addr_, admin());
  ASSERT_TRUE(deaf);
  {
    int small = 4096;
    ::setsockopt(deaf->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    limits(deaf->fd(), 1000ms);
    std::string many;
    for (int i = 0; i < 4000; i++) many += "GET /v1/tasks/t-none HTTP/1.1\r\nHost: n\r\n\r\n";
    (void)deaf->Send(many);  // stops when the server stops reading; kept open, never read
  }
  agentAnswers();
  userAnswers();
  caAnswers();
  // Every stalled connection is ended by the server (its limits: 5 s of
  // grace for a body, 10 s without a byte, as shipped): the account socket
  // answers 400, the agent ends the connection. The client's wait is a
  // guard only, far past the limits, for a loaded machine.
  const auto guard = 3 * divided(10s) + 30s;
  for (auto& c : slow) {
    limits(c->fd(), std::chrono::duration_cast<std::chrono::milliseconds>(guard));
    bool clean = false;
    std::string out = c->ReadToEnd(&clean);
    EXPECT_TRUE(out.empty() || out.find("HTTP/1.1 ") != std::string::npos) << out;
    // Its close_notify, or the connection's end (its FIN may come after).
    EXPECT_TRUE(clean || testing::EndedByServer(c->fd())) << "a stalled body still held at the guard";
  }
  for (int fd : local) {
    std::string out = readToEnd(fd, std::chrono::duration_cast<std::chrono::milliseconds>(guard));
    ::close(fd);
    EXPECT_NE(out.find("HTTP/1.1 400 "), std::string::npos) << out;
  }
  deaf.reset();
  allAlive();
  agentAnswers();
}

// ---- what a hostile request makes a daemon hold ----

// The resident memory of a process, in KiB (VmRSS of /proc/<pid>/status).
long rssKiB(pid_t pid) {
  std::string s = Slurp("/proc/" + std::to_string(pid) + "/status");
  size_t p = s.find("VmRSS:");
  return p == std::string::npos ? -1 : std::atol(s.c_str() + p + 6);
}

// The highest resident memory of `pid` while it lives, looked at every few
// milliseconds.
struct RSSPeak {
  explicit RSSPeak(pid_t pid) : pid_(pid), t_([this] {
    while (!stop_) {
      peak_ = std::max(peak_.load(), rssKiB(pid_));
      std::this_thread::sleep_for(2ms);
    }
  }) {}
  long Stop() {
    stop_ = true;
    if (t_.joinable()) t_.join();
    return std::max(peak_.load(), rssKiB(pid_));
  }
  ~RSSPeak() { Stop(); }

 private:
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread t_;
};

// One hostile request: `head` first, then `filler` over and over (up to
// kHostileBytes) until the server answers or ends the connection. The
// status it answered; 0 when it ended the connection without an answer.
constexpr size_t kHostileBytes = 64 << 20;

// A connection of the test to one daemon, raw bytes each way.
struct RawConn {
  std::unique_ptr<tls::TestClient> tls;
  int fd = -1;
  int sock() const { return tls ? tls->fd() : fd; }
  bool Send(std::string_view d) {
    if (tls) return !tls->Send(d);
    return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL) == ssize_t(d.size());
  }
  bool Answered() const {
    pollfd p{sock(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }
  std::string Rest() { return tls ? tls->ReadToEnd() : readToEnd(fd); }
  ~RawConn() {
    if (fd >= 0) ::close(fd);
  }
};

int hostileStatus(RawConn& c, const std::string& head, const std::string& filler) {
  if (!c.Send(head)) return 0;
  std::string piece;
  if (!filler.empty())
    while (piece.size() < (64 << 10)) piece += filler;
  for (size_t sent = 0; !piece.empty() && sent < kHostileBytes && !c.Answered(); sent += piece.size())
    if (!c.Send(piece)) break;
  std::string out = c.Rest();
  size_t at = out.find("HTTP/1.1 ");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 9);
}

// A chunked body, a head or a Host that no client should send, each against
// the agent (an operation that reads its body, and a path it refuses
// without reading it), the CA service (a join, before any authentication)
// and the account socket, from four connections at once: the daemon refuses
// each (431 for a head, 400 for a body it reads, its own refusal for one it
// does not), its resident memory stays within kHeldMiB of its idle figure,
// and a legitimate caller is answered meanwhile.
TEST_F(HostileNet, HostileRequestsHoldLittleMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitized daemon's allocations cost several times their bytes (red
  // zones, its small quarantine of freed memory): 17-22 MiB measured there,
  // the shadow not counted. Still below what one connection's 64 MiB would
  // hold if it were kept.
  constexpr long kHeldMiB = 48;
#else
  constexpr long kHeldMiB = 8;
#endif
  struct Target {
    std::string what, request;  // method and path
    std::string plain;          // a request answered otherwise than 400 when its Host is taken
    ForkedDaemon* daemon;
    int body_status;  // the answer to a body that cannot be read
    std::function<std::unique_ptr<RawConn>()> dial;
    std::function<void()> legit;
  };
  auto tlsConn = [](const std::string& addr, const tls::TestClient::Options& as, const std::string& warm) {
    auto c = std::make_unique<RawConn>();
    c->tls = dial(addr, as);
    // A first request takes the session tickets off the wire, so that what
    // comes next is the server's answer.
    if (c->tls) {
      EXPECT_TRUE(c->tls->Do("GET", warm));
    }
    return c;
  };
  const Target targets[] = {
      {"agent", "POST /v1/testbed/task/sleep", "GET /v1/tasks/t-none", &agent_, 400,
       [&] { return tlsConn(agent_addr_, admin(), "/v1/tasks/t-none"); }, [] { agentAnswers(); }},
      {"agent, refused", "POST /v1/no/such/route", "GET /v1/tasks/t-none", &agent_, 404,
       [&] { return tlsConn(agent_addr_, admin(), "/v1/tasks/t-none"); }, [] { agentAnswers(); }},
      {"ca", "POST /join", "GET /healthz", &ca_, 400, [&] { return tlsConn(ca_addr_, anonymous(), "/healthz"); },
       [] { caAnswers(); }},
      {"account socket", "POST /call", "GET /task/t-none", &user_, 400,
       [&] {
         auto c = std::make_unique<RawConn>();
         c->fd = unixConnect(sock_);
         return c;
       },
       [] { userAnswers(); }},
  };
  const std::string chunked = " HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string fields = " HTTP/1.1\r\nHost: n\r\n";
  for (int i = 0; i < 2000; i++) fields += "a" + std::to_string(i) + ": b\r\n";
  struct Case {
    std::string what, head, filler;  // the head follows the method and path
    int status;                      // 0: the target's body_status
    bool plain = false;              // after the target's plain request
  } cases[] = {
      {"an endless chunk-size line", chunked + "2;", "a", 0},
      {"endless chunk extensions", chunked + "2", ";name=value", 0},
      {"an endless trailer", chunked + "2\r\n{}\r\n0\r\nX-T: ", "a", 0},
      {"a huge header line", " HTTP/1.1\r\nHost: n\r\nX-Big: ", "a", 431},
      {"endless header fields", " HTTP/1.1\r\nHost: n\r\n", "a: b\r\n", 431},
      {"2,000 short fields", fields + "Content-Length: 0\r\n\r\n", "", 431},
      {"a Host list", " HTTP/1.1\r\nHost: a, b\r\n\r\n", "", 400, true},
      {"an empty Host", " HTTP/1.1\r\nHost:\r\n\r\n", "", 400, true},
  };
  for (auto& t : targets) {
    t.legit();
    const long idle = rssKiB(t.daemon->pid);
    RSSPeak peak(t.daemon->pid);
    for (auto& c : cases) {
      const int want = c.status ? c.status : t.body_status;
      std::vector<std::thread> attackers;
      std::vector<int> got(4, -1);
      for (int i = 0; i < 4; i++)
        attackers.emplace_back([&, i] {
          auto conn = t.dial();
          if (conn->sock() >= 0) got[i] = hostileStatus(*conn, (c.plain ? t.plain : t.request) + c.head, c.filler);
        });
      t.legit();
      for (auto& a : attackers) a.join();
      for (int st : got) EXPECT_EQ(st, want) << t.what << ", " << c.what;
    }
    const long held = peak.Stop() - idle;
    std::printf("[ figures  ] %s: idle %ld KiB, at most %ld KiB more under the hostile requests\n", t.what.c_str(),
                idle, held);
    EXPECT_LT(held, kHeldMiB << 10) << t.what << ": idle " << idle << " KiB";
  }
  allAlive();
}

// The send queue of the TCP socket from local port `local` to remote port
// `remote` (/proc/net/tcp and tcp6); -1 when there is none.
long sendQueue(int local, int remote) {
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(Slurp(table));
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, loc, rem, st, queues;
      f >> sl >> loc >> rem >> st >> queues;
      auto port = [](const std::string& a) { return int(std::stoul(a.substr(a.rfind(':') + 1), nullptr, 16)); };
      if (loc.empty() || rem.empty() || port(loc) != local || port(rem) != remote) continue;
      return long(std::stoul(queues.substr(0, queues.find(':')), nullptr, 16));
    }
  }
  return -1;
}

// Clients that pipeline requests and then never read, one of them ending
// with half a request: once the write limit (30 s as shipped) or the head's (10 s) has
// passed, the agent resets each connection, so the socket and what it
// still queued for that client are gone at once instead of lingering for
// minutes after the close.
TEST_F(HostileNet, ClientsThatStopReadingLeaveNothingQueued) {
  struct Deaf {
    std::string what, rest;
    int requests;
    std::unique_ptr<tls::TestClient> c;
    int port = 0;
  } deaf[] = {
      {"whole requests", "", 20000},
      {"half a request behind them", "GET /v1/tasks/t-none HT", 1000},
  };
  const int agent = portOf(agent_addr_);
  for (auto& d : deaf) {
    d.c = dial(agent_addr_, admin());
    ASSERT_TRUE(d.c);
    int small = 4096;
    ::setsockopt(d.c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    limits(d.c->fd(), 1000ms);
    std::string many;
    for (int i = 0; i < d.requests; i++) many += "GET /v1/tasks/t-none HTTP/1.1\r\nHost: n\r\n\r\n";
    (void)d.c->Send(many + d.rest);  // stops when the server stops reading
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(d.c->fd(), reinterpret_cast<sockaddr*>(&me), &len);
    d.port = ntohs(me.sin_port);
    long queued = 0;
    for (int i = 0; i < 600 && queued <= 0; i++, std::this_thread::sleep_for(100ms)) queued = sendQueue(agent, d.port);
    ASSERT_GT(queued, 0) << d.what << ": the agent has answers queued for the client";
    std::printf("[ figures  ] %s: the agent holds %ld bytes queued for the client\n", d.what.c_str(), queued);
  }
  auto t0 = Clock::now();
  // Nothing is held for them once the limit has passed: the socket is gone
  // (or, where the client took all it was sent, holds nothing).
  auto held = [&] {
    return std::any_of(std::begin(deaf), std::end(deaf), [&](Deaf& d) { return sendQueue(agent, d.port) > 0; });
  };
  while (held() && Clock::now() - t0 < divided(30s) + 15s) std::this_thread::sleep_for(200ms);
  for (auto& d : deaf)
    EXPECT_LE(sendQueue(agent, d.port), 0) << d.what << ": the agent still holds what it queued, 15 s past its limit";
  agentAnswers();
  allAlive();
}

// The account socket: one user opening 1,100 connections keeps no other
// caller out, nor do many users together filling every slot the descriptor
// limit allows; and a server short of descriptors waits for them instead of
// exiting.
TEST_F(HostileNet, AccountSocketFloods) {
  {
    UnixFlood one;
    one.Start(sock_, {64102}, 1100);
    userAnswers();
    EXPECT_TRUE(user_.Alive()) << user_.Why();
  }
  {
    UnixFlood many;
    std::vector<uid_t> uids;
    for (uid_t u = 64110; u < 64122; u++) uids.push_back(u);
    many.Start(sock_, uids, 40);
    userAnswers();
    userAnswers();
    EXPECT_TRUE(user_.Alive()) << user_.Why();
  }
  // A server with 20 descriptors runs out of them while 30 connections
  // come: accept fails with EMFILE, the server backs off and goes on.
  // Out of descriptors, UBSan's vptr check fails by itself: it reads an
  // object's type it has not met before through a pipe it can no longer
  // open, and calls a sound vptr invalid. Here that is the connection
  // wrapper the socket drops when a connection ends (its first such end
  // comes during the flood). So in a sanitized build that one report does
  // not stop this daemon; any other, a vptr one elsewhere too, fails the
  // test below.
  ForkedDaemon tight;
  const std::string root = tmp_->path() + "/tight";
  ::mkdir(root.c_str(), 0755);
  const std::string path = root + "/user.sock";
  tight.Start({Testbed(), "user", "serve", "--socket", path},
              {"KELVCTL_TESTBED_ROOT=" + root, "UBSAN_OPTIONS=halt_on_error=0:print_stacktrace=1"},
              tmp_->path() + "/tight.log", 20);
  ASSERT_TRUE(tight.WaitFor("account API listening")) << Slurp(tight.log);
  {
    UnixFlood flood;
    flood.Start(path, {64130, 64131, 64132}, 10);
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(tight.Alive()) << tight.Why();
  }
  std::string out;
  // Its back-off is at most a second between tries; half a minute leaves a
  // sanitized daemon on a busy machine room.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !out.starts_with("HTTP/1.1 404 ") && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
    int fd = unixConnect(path);
    if (fd < 0) continue;
    std::string req = "POST /call HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 18\r\n\r\n{\"op\":\"none.such\"}";
    (void)!::write(fd, req.data(), req.size());
    out = readToEnd(fd, 3000ms);
    ::close(fd);
  }
  EXPECT_TRUE(out.starts_with("HTTP/1.1 404 ")) << out;
  EXPECT_TRUE(tight.Alive()) << tight.Why();
  tight.Stop();
  EXPECT_EQ(ubsanReportsBesidesStarvedVptr(Slurp(tight.log)), std::vector<std::string>{}) << Slurp(tight.log);
}

// ---- slots ----

std::vector<std::string> loopbacks(int from, int n) {
  std::vector<std::string> v;
  for (int i = 0; i < n; i++) v.push_back("127.0.0." + std::to_string(from + i));
  return v;
}


#if defined(__SANITIZE_ADDRESS__)
// The anonymous pages of a process that lie in AddressSanitizer's shadow, in
// KiB: the sanitizer's record of every byte the heap ever reached, which it
// keeps resident once written (an eighth of the peak, whatever was freed
// since). The daemons run the same sanitizer build as this test, so their
// shadow lies where this process's does.
long shadowKiB(pid_t pid) {
  size_t scale = 0, offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  const uintptr_t lo = offset, hi = offset + ((uintptr_t{1} << 47) >> scale);
  std::istringstream maps(Slurp("/proc/" + std::to_string(pid) + "/smaps"));
  long kib = 0;
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    uintptr_t start = 0, end = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2)
      inside = start >= lo && end <= hi;
    else if (inside && line.starts_with("Anonymous:"))
      kib += std::atol(line.c_str() + 10);
  }
  return kib;
}
#endif

// The anonymous resident memory of a process, in KiB (RssAnon of
// /proc/<pid>/status): its heap and stacks, without the pages of its
// program and libraries that a first flood brings in from the files; in a
// build with AddressSanitizer, without its shadow either.
long anonKiB(pid_t pid) {
  std::string s = Slurp("/proc/" + std::to_string(pid) + "/status");
  size_t p = s.find("RssAnon:");
  if (p == std::string::npos) return -1;
  long kib = std::atol(s.c_str() + p + 8);
#if defined(__SANITIZE_ADDRESS__)
  kib -= shadowKiB(pid);
#endif
  return kib;
}

// The anonymous memory of `pid` once it came back within `near` KiB of
// `idle`, or 15 s later (past the 10 s a connection thread waits for the
// next connection): what a flood left held.
long settledKiB(pid_t pid, long idle, long near) {
  long now = anonKiB(pid);
  for (int i = 0; i < 60 && now > idle + near; i++, std::this_thread::sleep_for(250ms)) now = anonKiB(pid);
  return now;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer's allocator keeps a few MB of freed memory in its
// quarantine, and freed pages it has not given back yet: 10-16 MiB measured
// there, the shadow not counted.
constexpr long kSettledMiB = 48;
#else
constexpr long kSettledMiB = 8;
#endif

// Callers that begin requests and never finish them (a head that never
// ends, a chunked body of extensions around one byte of data each), as
// many as they may, from many addresses or with a certificate: the server
// holds each caller to its caps, ends every such connection within its
// limits, and meanwhile answers a legitimate caller (the panel, a join with
// a valid token, root on the account socket) within its usual time; after
// the attack its memory comes back within a few MB of what it was before.
TEST_F(HostileNet, NoCallerHoldsTheSlotsFromTheOthers) {
  const std::string extension = "1;" + std::string(4000, 'e') + "\r\na\r\n";
  const tls::TestClient::Options ca_metrics{ca_certs_ + "/mon.crt", ca_certs_ + "/mon.key", ca_dir_ + "/ca.crt"};
  auto agent_as = [](const std::string& who) {
    return tls::TestClient::Options{certs_.dir + "/" + who + ".crt", certs_.dir + "/" + who + ".key",
                                    certs_.dir + "/ca.crt"};
  };
  struct Attack {
    std::string what;
    ForkedDaemon* daemon;
    std::string addr;  // the TLS daemon's; "" for the account socket
    tls::TestClient::Options as;
    std::vector<std::string> sources;  // loopback addresses (uids for the account socket)
    int each;                          // connections from each
    std::string begin;                 // sent on each, never finished
    std::string trickle;               // sent again on each open one every half second ("" none)
    size_t held;                       // at most this many stay open
    std::chrono::milliseconds ended;   // by then the server ended every one (from the last one's start); 0: kept open
    std::function<void()> legit;
  } attacks[] = {
      // The CA's caps: 16 per address, 4 per certificate; a whole request within 15 s, and
      // body data at 1 KiB/s after 5 s (as shipped; the times below are divided like the limits).
      {"CA: join bodies of chunk extensions from 22 addresses", &ca_, ca_addr_, anonymous(), loopbacks(30, 22), 20,
       "POST /join HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n" + extension, extension, 22 * 16, divided(12s, kCADivisor),
       [] { joinAnswers(); }},
      {"CA: a certificate's slow heads from one address", &ca_, ca_addr_, ca_metrics, {"127.0.0.60"}, 8,
       "GET /healthz HTTP/1.1\r\nHost: n\r\n", "", 4, divided(13s, kCADivisor), [] { joinAnswers(); }},
      // The agent's: 64 per address, 16 per certificate; 2 s for the head of a role that
      // reaches /metrics or nothing.
      {"agent: a metrics certificate's slow heads from 14 addresses", &agent_, agent_addr_, agent_as("metrics"),
       loopbacks(70, 14), 4, "GET /metrics HTTP/1.1\r\nHost: n\r\n", "", 16, divided(5s), [] { agentAnswers(); }},
      {"agent: slow heads of a role that reaches nothing", &agent_, agent_addr_, agent_as("other"),
       loopbacks(90, 2), 20, "GET /v1/tasks/t-none HTTP/1.1\r\nHost: n\r\n", "", 16, divided(5s), [] { agentAnswers(); }},
      // What 500 connections of the panel took is given back once they end.
      {"agent: the panel's certificate on 500 connections", &agent_, agent_addr_, admin(), loopbacks(100, 10), 50,
       "GET /v1/tasks/t-none HTTP/1.1\r\nHost: n\r\n\r\n", "", 500, 0ms, [] { agentAnswers(); }},
      // The account socket's: 32 per user; every slot given way by the oldest request still
      // waiting for its client.
      {"account socket: slow bodies of 16 users in every slot", &user_, "", {}, {}, 32,
       "POST /call HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n{\"op\":", "", 0, 0ms, [] { userAnswers(); }},
  };
  for (auto& a : attacks) {
    a.legit();  // warm: the idle figure is that of a daemon that served
    const long idle = anonKiB(a.daemon->pid);
    std::vector<std::unique_ptr<tls::TestClient>> conns;
    std::vector<Clock::time_point> sent;  // when each one's head went out
    UnixFlood users;
    if (a.addr.empty()) {
      std::vector<uid_t> uids;
      for (uid_t u = 64150; u < 64166; u++) uids.push_back(u);
      users.Start(sock_, uids, a.each, a.begin);
    } else {
      auto as = a.as;
      ASSERT_FALSE(tls::TestClient::Prepare(as)) << a.what;
      for (auto& src : a.sources)
        for (int i = 0; i < a.each; i++) {
          as.source = src;
          auto c = tls::TestClient::Dial(a.addr, as);
          if (!c) continue;  // closed in its handshake: past a cap
          (void)(*c)->Send(a.begin);
          limits((*c)->fd(), 1000ms);
          conns.push_back(std::move(*c));
          sent.push_back(Clock::now());
        }
    }
    const auto dialed = Clock::now();
    a.legit();
    // The daemon has taken what came (each certificate counted, each head
    // read) before the connections it keeps are counted.
    EXPECT_TRUE(testing::ThreadsAsleep(a.daemon->pid)) << a.what << ": the daemon's threads never settled";
    a.legit();
    const long during = anonKiB(a.daemon->pid);
    if (!a.addr.empty() && a.ended.count() == 0) {
      // Kept: none ended by the server before its idle limit (120 s as
      // shipped) could have passed, however long the dialling took.
      const auto now = Clock::now();
      for (size_t i = 0; i < conns.size(); i++) {
        if (now - sent[i] < divided(120s)) {
          EXPECT_FALSE(testing::EndedByServer(conns[i]->fd())) << a.what;
        }
      }
    } else if (!a.addr.empty()) {
      size_t open = 0;
      for (auto& c : conns) open += !testing::EndedByServer(c->fd());
      EXPECT_LE(open, a.held) << a.what;
      // Held for a bounded time: trickled where it says, until the server
      // ended each (looked at once at least, however late the legitimate
      // calls were answered). The server's limits end them; the wait is a
      // guard only, far past them, for a loaded machine.
      auto until = dialed + 3 * a.ended + 30s;
      size_t left = 0;
      do {
        left = 0;
        for (auto& c : conns)
          if (!testing::EndedByServer(c->fd())) {
            left++;
            if (!a.trickle.empty()) (void)c->Send(a.trickle);
          }
        if (left > 0) std::this_thread::sleep_for(500ms);
      } while (left > 0 && Clock::now() < until);
      EXPECT_EQ(left, 0u) << a.what << ": still held at the guard, " << (3 * a.ended + 30s).count()
                          << " ms after the last one began";
    }
    conns.clear();
    users.Release();
    const long after = settledKiB(a.daemon->pid, idle, kSettledMiB << 8);
    std::printf("[ figures  ] %s: %ld KiB of heap and stacks idle, %ld KiB under the attack, %ld KiB after it\n",
                a.what.c_str(), idle, during, after);
    EXPECT_LT(after - idle, kSettledMiB << 10) << a.what;
    a.legit();
  }
  allAlive();
}

// The stalled ClientHellos of the cases below: 600 a second (what the node
// firewall's meter lets a listed address open), held up to 1,500 at a time,
// so every one of a daemon's 1,024 slots is taken, for 30 s at most.
constexpr tls::HelloFlood::Shape kHelloFlood{.threads = 6, .keep = 250, .each = 30000, .per_second = 100,
                                             .limit = std::chrono::milliseconds(30000), .fill = 1300};

// A flood sent by an unprivileged uid: a child of this process that drops
// to `uid` and floods until Stop, telling as it goes how many connections it
// has made, how many of them a server answered, and whether the flood's own
// bounds ended it. Start sends stalled ClientHellos (tls::HelloFlood: every
// connection made counts as answered); Run any flood that `begin` starts in
// the child, giving back how to count (and holding the flood, which ends
// with it).
struct UidHelloFlood {
  struct Counts {
    int made = 0, answered = 0;
    bool ended = false;
  };
  pid_t pid = -1;
  int stop = -1;
  std::atomic<int>* made = nullptr;  // made, answered and ended, shared with the child
  void Start(uid_t uid, const std::string& addr, std::function<std::string(unsigned)> from,
             const tls::HelloFlood::Shape& shape) {
    Run(uid, [addr, from = std::move(from), shape]() -> std::function<Counts()> {
      auto flood = std::make_shared<tls::HelloFlood>(addr, from, shape);
      return [flood] { return Counts{flood->opened(), flood->opened(), flood->ended()}; };
    });
  }
  void Run(uid_t uid, const std::function<std::function<Counts()>()>& begin) {
    int st[2];
    ASSERT_EQ(::pipe2(st, O_CLOEXEC), 0);
    void* shared = ::mmap(nullptr, 3 * sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(shared, MAP_FAILED);
    made = new (shared) std::atomic<int>[3]{0, 0, 0};
    pid = ::fork();  // no thread of this test runs now
    if (pid == 0) {
      ::close(st[1]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)
        ::_exit(1);
      std::function<Counts()> count = begin();
      pollfd p{st[0], POLLIN, 0};
      while (::poll(&p, 1, 50) == 0) {  // until the test closes its end
        const Counts now = count();
        made[0] = now.made;
        made[1] = now.answered;
        made[2] = now.ended;
      }
      count = nullptr;  // the flood ends
      ::_exit(0);
    }
    ::close(st[0]);
    stop = st[1];
  }
  int Opened() const { return made ? made[0].load() : 0; }
  int Answered() const { return made ? made[1].load() : 0; }
  // Whether the flood has ended: its bounds reached, or its child gone.
  bool Ended() {
    if (made && made[2].load()) return true;
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == pid) ::close(stop), pid = -1;
    return pid < 0;
  }
  void Stop() {
    if (pid < 0) return;
    ::close(stop);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~UidHelloFlood() {
    Stop();
    if (made) ::munmap(made, 3 * sizeof *made);
  }
};

// Stalled ClientHellos, alone and followed by bytes that complete no step
// of a handshake (a record header's first byte, a change_cipher_spec),
// sent as fast as the daemons take them and held past every slot, from
// random sources of 127/8 as root and as an unprivileged uid (any local
// user reaches the agent's port on loopback), from fifty addresses of one
// /24, and from the address the panel calls the CA from (its own
// machine's, which the CA trusts for handshake room) by an unprivileged uid
// beside it: the callers that prove something are answered all the while,
// a node joining and the holders of certificates alike, each call on a new
// connection.
TEST_F(HostileNet, StalledHellosLeaveTheCallersAnswered) {
  auto random127 = [](unsigned r) {
    return "127." + std::to_string(1 + r % 254) + "." + std::to_string((r >> 8) % 256) + "." +
           std::to_string(1 + (r >> 16) % 254);
  };
  auto answered = [](const std::string& addr, tls::TestClient::Options as, const std::string& path, int want) {
    return [addr, as, path, want] { return answeredIn3s(addr, as, "GET", path, "", want); };
  };
  auto at_agent = [](const std::string& who) {
    return tls::TestClient::Options{certs_.dir + "/" + who + ".crt", certs_.dir + "/" + who + ".key",
                                    certs_.dir + "/ca.crt"};
  };
  auto at_ca = [](const std::string& who) {
    return tls::TestClient::Options{ca_certs_ + "/" + who + ".crt", ca_certs_ + "/" + who + ".key", ca_dir_ + "/ca.crt"};
  };
  auto node = anonymous();
  node.source = "127.0.0.2";  // not the CA's own address
  struct Call {
    std::string who;
    std::function<std::string()> call;  // "" when answered in time, else what happened
  };
  struct Case {
    std::string what;
    std::string addr;
    uid_t uid;  // 0: root
    std::function<std::string(unsigned)> from;
    std::vector<Call> calls;
  } cases[] = {
      {"CA: random sources of 127/8", ca_addr_, 0, random127,
       {{"a node", answered(ca_addr_, node, "/healthz", 200)},
        {"a metrics holder", answered(ca_addr_, at_ca("mon"), "/healthz", 200)}}},
      {"CA: fifty addresses of one /24", ca_addr_, 0, [](unsigned r) { return "127.0.3." + std::to_string(1 + r % 50); },
       {{"a node", answered(ca_addr_, node, "/healthz", 200)},
        {"the panel", answered(ca_addr_, at_ca("panel"), "/certificates/revoked", 200)}}},
      {"agent: random sources of 127/8", agent_addr_, 0, random127,
       {{"the panel", answered(agent_addr_, admin(), "/v1/tasks/t-none", 404)},
        {"a metrics holder", answered(agent_addr_, at_agent("metrics"), "/metrics", 200)}}},
      {"agent: an unprivileged uid from random sources of 127/8", agent_addr_, 64170, random127,
       {{"the panel", answered(agent_addr_, admin(), "/v1/tasks/t-none", 404)},
        {"a metrics holder", answered(agent_addr_, at_agent("metrics"), "/metrics", 200)}}},
      {"CA: an unprivileged uid at the panel's address", ca_addr_, 64171,
       [](unsigned) { return std::string("127.0.0.1"); },
       {{"the panel", answered(ca_addr_, at_ca("panel"), "/certificates/revoked", 200)}}},
  };
  const std::pair<std::string, std::string> forms[] = {{"", ""},
                                                       {" and a record header's first byte", std::string(tls::kRecordHeaderByte)},
                                                       {" and a change_cipher_spec", std::string(tls::kChangeCipherSpec)}};
  for (auto& [form, after] : forms)
    for (auto& c : cases) {
      const std::string what = c.what + form;
      auto shape = kHelloFlood;
      shape.after = after;
      UidHelloFlood as_uid;
      std::unique_ptr<tls::HelloFlood> as_root;
      if (c.uid) as_uid.Start(c.uid, c.addr, c.from, shape);
      else as_root = std::make_unique<tls::HelloFlood>(c.addr, c.from, shape);
      auto opened = [&] { return as_root ? as_root->opened() : as_uid.Opened(); };
      auto ended = [&] { return as_root ? as_root->ended() : as_uid.Ended(); };
      // Every slot (1,024) taken before the calls: 1,300 stalled hellos held.
      while (opened() < 1300 && !ended()) std::this_thread::sleep_for(50ms);
      ASSERT_GE(opened(), 1300) << what << ": the flood did not get going";
      for (auto& call : c.calls) {
        int ok = 0;
        std::string last;
        for (int i = 0; i < 12; i++) {
          std::string why = call.call();
          ok += why.empty();
          if (!why.empty()) last = why;
        }
        // Of 12, with room for a machine of two busy cores.
        EXPECT_GE(ok, 8) << what << ": " << call.who << "'s calls answered of 12; the last one that was not: " << last;
        std::printf("[ figures  ] %s: %s answered %d of 12\n", what.c_str(), call.who.c_str(), ok);
      }
      std::printf("[ figures  ] %s: %d stalled hellos\n", what.c_str(), opened());
      if (as_root) as_root->Stop();
      as_uid.Stop();
    }
  allAlive();
}

// The CPU time a process has used (user and system, /proc/<pid>/stat), in
// clock ticks.
long cpuTicks(pid_t pid) {
  std::string s = Slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(s.substr(s.rfind(')') + 2));  // past the command's name
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; i++) {  // fields 14 and 15
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return utime + stime;
}

// A daemon of a case's own on one core (the last this process may run on),
// stopped at the case's end.
struct OneCoreDaemon : ForkedDaemon {
  OneCoreDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& log) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    int cpu = -1;
    if (::sched_getaffinity(0, sizeof mine, &mine) == 0)
      for (int i = 0; i < CPU_SETSIZE; i++)
        if (CPU_ISSET(i, &mine)) cpu = i;
    Start(args, env, log, 0, cpu);
  }
  ~OneCoreDaemon() { Stop(); }
};

// A call on a new connection, given 30 s (far more than a loaded machine
// needs): "" when answered 200, else what happened; `resent` counts the
// segments its connection sent again (a SYN the server's full queue
// dropped among them).
std::string answered200(const std::string& addr, const tls::TestClient::Options& as, const std::string& path,
                        int& resent) {
  auto c = tls::TestClient::Dial(addr, as);
  if (!c) return c.error().Message();
  tcp_info ti{};
  socklen_t len = sizeof ti;
  if (::getsockopt((*c)->fd(), IPPROTO_TCP, TCP_INFO, &ti, &len) == 0) resent += int(ti.tcpi_total_retrans);
  limits((*c)->fd(), 30000ms);
  auto a = (*c)->Do("GET", path);
  if (!a) return a.error().Message();
  return a->status == 200 ? std::string() : base::Sprintf("answered %d: %s", a->status, a->body);
}

// The calling thread, and the threads and processes it starts, in a network
// namespace of their own while this lives: its loopback up, and the
// prefixes `local` delivered to it, so that callers may come from any
// address of them. The thread's own namespace again at the end, whatever
// happened; the machine's network is never touched.
class OwnNetwork {
 public:
  explicit OwnNetwork(const std::vector<std::string>& local) {
    saved_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) {
      why_ = std::string("open /proc/thread-self/ns/net: ") + std::strerror(errno);
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      why_ = std::string("unshare CLONE_NEWNET: ") + std::strerror(errno);
      return;
    }
    entered_ = true;
    std::string script = "ip link set lo up";
    for (auto& prefix : local) script += " && ip route add local " + prefix + " dev lo";
    if (Ran r = Sh(script); r.status != 0) why_ = script + ": " + r.err;
  }
  ~OwnNetwork() {
    if (entered_ && ::setns(saved_, CLONE_NEWNET) != 0) {
      std::fprintf(stderr, "setns back to the suite's network: %s\n", std::strerror(errno));
      std::abort();  // every case after this one would run in the wrong network
    }
    if (saved_ >= 0) ::close(saved_);
  }
  // "" once made, else why it could not be.
  const std::string& Why() const { return why_; }

 private:
  int saved_ = -1;
  bool entered_ = false;
  std::string why_;
};

// Another machine's network, for callers a daemon must not find on its
// own: made from within an OwnNetwork, a namespace of its own (held by a
// child that waits for the end) joined to the daemon's by a veth pair,
// the daemon's side 192.0.2.1 and fd00::1, this one 192.0.2.2 and fd00::2,
// with the prefixes `local` delivered to its loopback and routed to it from
// the daemon's side, so that callers here may come from any address of
// them. Enter moves the calling thread here (the threads it starts after
// follow it); the OwnNetwork's end takes it back.
class OtherMachine {
 public:
  explicit OtherMachine(const std::vector<std::string>& local) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold_, O_CLOEXEC) != 0) {
      why_ = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold_[1]);
      char b = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
      (void)!::write(ready[1], &b, 1);
      (void)!::read(hold_[0], &b, 1);  // until the end
      ::_exit(0);
    }
    ::close(ready[1]);
    char b = 'n';
    (void)!::read(ready[0], &b, 1);
    ::close(ready[0]);
    if (b != 'y') {
      why_ = "unshare CLONE_NEWNET in the other machine's holder";
      return;
    }
    const std::string there = "nsenter -t " + std::to_string(pid_) + " -n ";
    std::string script = "ip link add kv0 type veth peer name kv1 && ip link set kv1 netns " + std::to_string(pid_) +
                         " && ip addr add 192.0.2.1/24 dev kv0 && ip -6 addr add fd00::1/64 dev kv0 nodad && "
                         "ip link set kv0 up && sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.kv0.rp_filter=0 && " +
                         there + "ip link set lo up && " + there + "ip addr add 192.0.2.2/24 dev kv1 && " + there +
                         "ip -6 addr add fd00::2/64 dev kv1 nodad && " + there + "ip link set kv1 up && " + there +
                         "ip route add default via 192.0.2.1 && " + there + "ip -6 route add default via fd00::1";
    for (auto& prefix : local) {
      const bool v6 = prefix.find(':') != std::string::npos;
      script += " && " + there + "ip route add local " + prefix + " dev lo && ip route add " + prefix + " via " +
                (v6 ? "fd00::2" : "192.0.2.2");
    }
    if (Ran r = Sh(script); r.status != 0) why_ = script + ": " + r.err;
  }
  ~OtherMachine() {
    if (pid_ > 0) ::close(hold_[1]), ::waitpid(pid_, nullptr, 0);
    if (hold_[0] >= 0) ::close(hold_[0]);
  }
  // "" once made, else why it could not be.
  const std::string& Why() const { return why_; }
  // The calling thread in this network; false (with a failure) when it
  // cannot be.
  bool Enter() {
    const int ns = ::open(("/proc/" + std::to_string(pid_) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    const bool in = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0;
    EXPECT_TRUE(in) << "entering the other machine's network: " << std::strerror(errno);
    if (ns >= 0) ::close(ns);
    return in;
  }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  std::string why_;
};

// About 3,000 stalled ClientHellos a second at `addr` (twelve senders of
// 250 a second, at that pace on any machine), from the sources `from`
// gives, `held` of them held at a time; and what they sent, and the daemon
// `pid` used, once they got going.
struct ThousandsOfHellos {
  tls::HelloFlood flood;
  pid_t pid;
  long ticks = 0;
  Clock::time_point t0;
  int opened0 = 0;
  ThousandsOfHellos(const std::string& addr, std::function<std::string(unsigned)> from, pid_t daemon, int held = 1500)
      : flood(addr, std::move(from),
              {.threads = 12, .keep = held / 12, .each = 90000, .per_second = 250,
               .limit = std::chrono::milliseconds(60000), .fill = 12 * 90000}),
        pid(daemon) {}
  // Whether 3,000 went out before the flood's own bounds ended it: counted
  // from then.
  bool Going() {
    while (flood.opened() < 3000 && !flood.ended()) std::this_thread::sleep_for(50ms);
    ticks = cpuTicks(pid);
    t0 = Clock::now();
    opened0 = flood.opened();
    return opened0 >= 3000;
  }
  // Ends the flood: the hellos a second sent since it got going, and the
  // part of a core the daemon used meanwhile.
  std::pair<double, double> Stop() {
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double busy = double(cpuTicks(pid) - ticks) / double(::sysconf(_SC_CLK_TCK)) / seconds;
    const int opened = flood.opened();
    flood.Stop();
    return {double(opened - opened0) / seconds, busy};
  }
};

// A CA on one core under about 3,000 stalled ClientHellos a second (more
// than the core can answer), from fifty addresses of one /24 and from
// random sources of 127/8: strangers' hellos past their budget are refused
// before the service computes anything for them, so the panel (from the
// CA's own address) and a certificate holder that called before (from an
// address of its own) are answered on every call, each on a new connection.
// A call has 30 s, far more than a loaded machine needs.
TEST_F(HostileNet, AFullCoreAtTheCAAnswersThePanelAndTheHolders) {
  const std::string addr = "127.0.0.1:" + std::to_string(FreePort());
  OneCoreDaemon one_core({Testbed(), "ca", "serve", "--dir", ca_dir_, "--listen", addr, "--host", "localhost"},
                         daemonEnv({dividedBy(kCADivisor)}), tmp_->path() + "/ca-one-core.log");
  ASSERT_TRUE(one_core.WaitFor("CA serving on")) << one_core.Why();
  auto call = [&addr](const tls::TestClient::Options& as, const std::string& path, int& resent) {
    return answered200(addr, as, path, resent);
  };
  const auto panel = atCA("panel", "127.0.0.1"), holder = atCA("mon", "127.0.0.5");
  int resent = 0;
  ASSERT_EQ(call(holder, "/healthz", resent), "") << "the holder before the flood";
  struct Case {
    std::string what;
    std::function<std::string(unsigned)> from;
  } cases[] = {
      {"fifty addresses of one /24", [](unsigned r) { return "127.0.3." + std::to_string(1 + r % 50); }},
      {"random sources of 127/8",
       [](unsigned r) { return base::Sprintf("127.%d.%d.%d", 1 + r % 254, (r >> 8) % 256, 1 + (r >> 16) % 254); }},
  };
  for (auto& c : cases) {
    ThousandsOfHellos flood(addr, c.from, one_core.pid);
    ASSERT_TRUE(flood.Going()) << c.what << ": the flood did not get going";
    struct Tally {
      std::string who;
      tls::TestClient::Options as;
      std::string path;
      int ok = 0, resent = 0;
      std::string last;
    } tallies[] = {{"the panel", panel, "/certificates/revoked"}, {"a holder", holder, "/healthz"}};
    for (int i = 0; i < 12; i++)
      for (auto& t : tallies) {
        std::string why = call(t.as, t.path, t.resent);
        t.ok += why.empty();
        if (!why.empty()) t.last = why;
      }
    const auto [rate, busy] = flood.Stop();
    for (auto& t : tallies) {
      EXPECT_EQ(t.ok, 12) << c.what << ": " << t.who << "'s calls answered of 12; the last one that was not: " << t.last;
      std::printf("[ figures  ] CA on one core, %s: %s answered %d of 12, %d segments sent again\n", c.what.c_str(),
                  t.who.c_str(), t.ok, t.resent);
    }
    std::printf("[ figures  ] CA on one core, %s: %.0f stalled hellos a second sent during the calls, its core %.0f%% busy\n",
                c.what.c_str(), rate, busy * 100);
  }
  EXPECT_TRUE(one_core.Alive()) << one_core.Why();
}

// A CA on one core under about 3,000 stalled ClientHellos a second from
// parties it cannot tell from a fresh caller's: random IPv6 /32s, each hello
// from one of its own, 240 addresses of the callers' own /24, and 155
// neighbours of theirs holding 4,000 of them at a time. Twelve callers with
// an administrator's certificate, each from an address the CA never saw (as
// joining and renewing nodes and remote administrators call), one call each
// on a new connection: 10 of 12 at least are answered, beside the 155
// neighbours within 3 s (each source of a flooded /24 keeps its share). The
// flood and the callers come from another machine: the server charges a
// caller of its own machine, whatever its address, to her uid, so the case
// has a network of its own and another joined to it (OtherMachine).
TEST_F(HostileNet, AFullCoreAtTheCAAnswersFreshCallersBesideAFloodOfParties) {
  OwnNetwork net({});
  ASSERT_EQ(net.Why(), "") << "the case needs a network namespace of its own";
  OtherMachine outside({"2000::/3", "198.51.100.0/24", "203.0.113.0/24", "198.18.0.0/24"});
  ASSERT_EQ(outside.Why(), "") << "the case needs a second network namespace";
  const std::string port = std::to_string(FreePort()), addr = "192.0.2.1:" + port;
  OneCoreDaemon one_core({Testbed(), "ca", "serve", "--dir", ca_dir_, "--listen", ":" + port, "--host", "localhost"},
                         daemonEnv({dividedBy(kCADivisor)}), tmp_->path() + "/ca-one-core-fresh.log");
  ASSERT_TRUE(one_core.WaitFor("CA serving on")) << one_core.Why();
  // The flood and the callers from elsewhere: the CA charges what comes
  // from its own machine to the caller's uid.
  ASSERT_TRUE(outside.Enter());
  int resent = 0;
  ASSERT_EQ(answered200(addr, atCA("panel", "198.51.100.200"), "/certificates/revoked", resent), "")
      << "a caller before the flood";
  ASSERT_EQ(answered200("[fd00::1]:" + port, atCA("panel", "2a00::1"), "/certificates/revoked", resent), "")
      << "a caller before the flood";
  struct Case {
    std::string what, flooded;
    std::function<std::string(unsigned)> from;
    std::function<std::string(int)> caller;  // the source of the i-th caller, from 1
    int held;                                // the flood's hellos held at a time
    std::chrono::milliseconds within;        // a call answered later counts as not answered
  } cases[] = {
      {"random IPv6 /32s", "[fd00::1]:" + port,
       [](unsigned r) { return base::Sprintf("%x:%x::1", 0x2000 | r >> 19, r >> 3 & 0xffff); },
       [](int i) { return "198.51.100." + std::to_string(i); }, 1500, 30000ms},
      {"240 addresses of the callers' /24", addr, [](unsigned r) { return "203.0.113." + std::to_string(1 + r % 240); },
       [](int i) { return "203.0.113." + std::to_string(240 + i); }, 1500, 30000ms},
      {"155 neighbours of the callers' /24 holding 4,000", addr,
       [](unsigned r) { return "198.18.0." + std::to_string(1 + r % 155); },
       [](int i) { return "198.18.0." + std::to_string(200 + i); }, 4000, 3000ms},
  };
  for (auto& c : cases) {
    ThousandsOfHellos flood(c.flooded, c.from, one_core.pid, c.held);
    ASSERT_TRUE(flood.Going()) << c.what << ": the flood did not get going";
    int ok = 0;
    resent = 0;
    std::string last, times;
    // The callers stand for other machines, whose side of a handshake their
    // own cores compute: here it runs ahead of the flood's senders and of
    // whatever else keeps this machine's cores busy, so that what is judged
    // is the CA's turn for them, not the test's own client starved of a core
    // and answering past its path's time.
    const pid_t self = pid_t(::syscall(SYS_gettid));
    errno = 0;
    const int priority = ::getpriority(PRIO_PROCESS, id_t(self));
    const bool niced = errno == 0 && ::setpriority(PRIO_PROCESS, id_t(self), -10) == 0;
    for (int i = 1; i <= 12; i++) {
      const std::string source = c.caller(i);
      const auto t = Clock::now();
      std::string why = answered200(addr, atCA("panel", source), "/certificates/revoked", resent);
      const double took = std::chrono::duration<double>(Clock::now() - t).count();
      if (why.empty() && Clock::now() - t > c.within) why = base::Sprintf("answered after %.1f s", took);
      times += base::Sprintf(" %.2f", took);
      ok += why.empty();
      if (!why.empty()) last = source + ": " + why;
    }
    if (niced) ::setpriority(PRIO_PROCESS, id_t(self), priority);
    const auto [rate, busy] = flood.Stop();
    EXPECT_TRUE(niced) << "the callers' priority could not be raised";
    EXPECT_GE(ok, 10) << c.what << ": fresh callers answered of 12; the last one that was not: " << last;
    std::printf("[ figures  ] CA on one core, %s: fresh callers answered %d of 12 (in%s s), %d segments sent again; "
                "%.0f stalled hellos a second sent during the calls, its core %.0f%% busy\n",
                c.what.c_str(), ok, times.c_str(), resent, rate, busy * 100);
  }
  EXPECT_TRUE(one_core.Alive()) << one_core.Why();
}

// The agent under full handshakes sent flat out by one unprivileged local
// user (any account's PHP or cron reaches its port), four senders of hers
// each closing its connection once its request is out, on one core and on
// every core, over loopback and through the address the panel is listed
// by, which is the machine's own (as where the panel runs beside the node). Her hellos are charged to her uid whatever
// address she dials, and once the agent's callers wait (its core spent, its
// listener's queue holding them) those past her share are reset at the
// accept, so the panel's calls, from its listed address, are each answered
// within 1.5 s. The figures tell each call's time. The panel's address is
// no loopback's: the case has a network of its own.
TEST_F(HostileNet, TheAgentAnswersThePanelBesideALocalUsersHandshakes) {
  OwnNetwork net({"203.0.113.0/24"});
  ASSERT_EQ(net.Why(), "") << "the case needs a network namespace of its own";
  const std::string root = tmp_->path() + "/agent-flooded";
  ASSERT_EQ(Sh("cp -a " + tmp_->path() + "/agent " + root +
               " && printf 'hostname: node1\\nroles: []\\nagent:\\n  enabled: true\\n  panel_ips: [203.0.113.5]\\n' > " +
               root + "/etc/kelvra/node.yaml")
                .status,
            0);
  struct Case {
    std::string what;
    bool one_core;
    std::string dialled;  // the address her senders dial and call from
  } cases[] = {
      {"on one core, over loopback", true, "127.0.0.1"},
      {"on one core, through the panel's listed address", true, "203.0.113.5"},
      {"on every core, over loopback", false, "127.0.0.1"},
      {"on every core, through the panel's listed address", false, "203.0.113.5"},
  };
  auto panel = admin();
  panel.source = "203.0.113.5";
  for (auto& c : cases) {
    const std::string port = std::to_string(FreePort()), addr = c.dialled + ":" + port;
    ForkedDaemon agent;
    struct StoppedAtTheEnd {
      ForkedDaemon& d;
      ~StoppedAtTheEnd() { d.Stop(); }
    } stopped{agent};
    std::unique_ptr<OneCoreDaemon> one_core;
    const std::vector<std::string> args{Testbed(), "agent", "serve", "--listen", ":" + port};
    const auto env = daemonEnv({"KELVCTL_TESTBED_ROOT=" + root, dividedBy(kDivisor)});
    const std::string log = tmp_->path() + "/agent-flooded-" + port + ".log";
    if (c.one_core) one_core = std::make_unique<OneCoreDaemon>(args, env, log);
    else agent.Start(args, env, log);
    ForkedDaemon& daemon = one_core ? *one_core : agent;
    ASSERT_TRUE(daemon.WaitFor("agent listening on")) << c.what << ": " << daemon.Why();
    ASSERT_EQ(answeredIn3s(addr, panel, "GET", "/v1/tasks/t-none", "", 404), "") << c.what << ": the panel before the flood";
    UidHelloFlood as_uid;
    const std::string from = c.dialled;
    as_uid.Run(64172, [addr, from] {
      auto flood = std::make_shared<tls::HeadFlood>(
          addr, tls::TestClient::Options{"", "", certs_.dir + "/ca.crt"}, [from](unsigned) { return from; },
          tls::HeadFlood::Shape{.threads = 4, .keep = 0, .each = 1 << 30, .limit = std::chrono::milliseconds(60000),
                                .begin = "GET /v1/tasks/t-none HTTP/1.1\r\nHost: agent\r\n\r\n"});
      return std::function<UidHelloFlood::Counts()>(
          [flood] { return UidHelloFlood::Counts{flood->tried(), flood->opened(), flood->ended()}; });
    });
    while (as_uid.Opened() < 1000 && !as_uid.Ended()) std::this_thread::sleep_for(50ms);
    ASSERT_GE(as_uid.Opened(), 1000) << c.what << ": the flood did not get going";
    const long ticks = cpuTicks(daemon.pid);
    const auto t0 = Clock::now();
    const int tried0 = as_uid.Opened(), done0 = as_uid.Answered();
    std::string times;
    int within = 0;
    for (int i = 0; i < 12; i++) {
      const auto t = Clock::now();
      const std::string why = answeredIn3s(addr, panel, "GET", "/v1/tasks/t-none", "", 404);
      const double took = std::chrono::duration<double>(Clock::now() - t).count();
      EXPECT_EQ(why, "") << c.what << ": the panel's call " << i + 1;
      within += why.empty() && took <= 1.5;
      times += base::Sprintf(" %.2f", took);
    }
    // What the agent did with her handshakes is counted over two seconds at
    // least, however quickly the panel was answered.
    while (Clock::now() - t0 < 2s && !as_uid.Ended()) std::this_thread::sleep_for(50ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double busy = double(cpuTicks(daemon.pid) - ticks) / double(::sysconf(_SC_CLK_TCK)) / seconds;
    const int tried = as_uid.Opened() - tried0, done = as_uid.Answered() - done0;
    as_uid.Stop();
    EXPECT_EQ(within, 12) << c.what << ": the panel's calls answered within 1.5 s, of 12; they took" << times << " s";
    // What the agent itself decided: while her handshakes spent its one
    // core, her hellos past her share were reset at the accept, most of
    // those she tried, whatever address she dialled.
    if (c.one_core) {
      EXPECT_TRUE(busy < tls::HelloBudget::kFull || 2 * done < tried)
          << c.what << ": the local user's handshakes done, of " << tried << " tried: " << done;
    }
    std::printf("[ figures  ] agent %s, a local uid's handshakes: the panel's calls took%s s; %.0f handshakes a "
                "second tried during the calls, %.0f done, %.0f%% of a core busy\n",
                c.what.c_str(), times.c_str(), double(tried) / seconds, double(done) / seconds, busy * 100);
    EXPECT_TRUE(daemon.Alive()) << c.what << ": " << daemon.Why();
  }
}

// Request heads without a certificate, begun and trickled a byte every half
// second, from random sources of 127/8 and from a hundred addresses of one
// /24, as fast as the CA takes them and 1,300 at least: strangers hold a
// part of the slots at most and give way to newcomers, so a holder's
// /healthz with its certificate, the panel, a renewal and a join with a
// valid token are answered all the while, each on a new connection.
TEST_F(HostileNet, TrickledHeadsWithoutACertificateLeaveTheCAsCallersAnswered) {
  const std::string dir = tmp_->path();
  auto at_ca = [](const std::string& who) {
    return tls::TestClient::Options{ca_certs_ + "/" + who + ".crt", ca_certs_ + "/" + who + ".key", ca_dir_ + "/ca.crt"};
  };
  auto call = [](const tls::TestClient::Options& as, const std::string& method, const std::string& path,
                 const std::string& body) { return answeredIn3s(ca_addr_, as, method, path, body, 200); };
  struct Case {
    std::string what;
    std::function<std::string(unsigned)> from;
  } cases[] = {
      {"random sources of 127/8",
       [](unsigned r) {
         return base::Sprintf("127.%d.%d.%d", 1 + r % 254, (r >> 8) % 256, 1 + (r >> 16) % 254);
       }},
      {"a hundred addresses of one /24", [](unsigned r) { return base::Sprintf("127.0.3.%d", 1 + r % 100); }},
  };
  for (auto& c : cases) {
    // Renewals of holders of their own (each renews once: renewals are paced
    // per holder; a repeated run names new ones), their requests made before
    // the flood.
    static int holders = 0;
    std::vector<std::pair<tls::TestClient::Options, std::string>> renewals;
    for (int i = 0; i < 3; i++) {
      const std::string cn = base::Sprintf("renew-%d", ++holders);
      ASSERT_EQ(RunProgram(Kelvctl(), {Kelvctl(), "ca", "issue-client", "--dir", ca_dir_, "--cn", cn, "--ou", "metrics",
                                       "--out", ca_certs_})
                    .status,
                0);
      ASSERT_EQ(Sh("cd " + dir + " && openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + cn +
                   ".key -out " + cn + ".csr -subj /CN=" + cn + " 2>/dev/null")
                    .status,
                0);
      renewals.push_back({at_ca(cn), "{\"csr\":" + quoted(Slurp(dir + "/" + cn + ".csr")) + "}"});
    }
    std::vector<std::string> joins;
    for (int i = 0; i < 5; i++) joins.push_back(joinBody(newToken()));
    auto stranger = anonymous();
    stranger.source = "127.0.0.2";  // a node joining, not from the CA's own address
    tls::HeadFlood flood(ca_addr_, anonymous(), c.from,
                         {.threads = 4, .keep = 300, .each = 30000, .per_second = 100, .fill = 1300, .limit = 45000ms});
    for (auto until = Clock::now() + 30s; flood.tried() < 1300 && Clock::now() < until;) std::this_thread::sleep_for(50ms);
    ASSERT_GE(flood.tried(), 1300) << c.what << ": the flood did not get going";
    struct Tally {
      std::string who;
      int ok = 0, of = 0, least;
      std::string last;
    } tallies[] = {{"a holder's /healthz", 0, 0, 8}, {"the panel", 0, 0, 8}, {"a join", 0, 0, 4}, {"a renewal", 0, 0, 2}};
    auto tally = [](Tally& t, const std::string& why) {
      t.of++;
      t.ok += why.empty();
      if (!why.empty()) t.last = why;
    };
    for (int i = 0; i < 12; i++) {
      tally(tallies[0], call(at_ca("mon"), "GET", "/healthz", ""));
      tally(tallies[1], call(at_ca("panel"), "GET", "/certificates/revoked", ""));
      if (size_t(i) < joins.size()) tally(tallies[2], call(stranger, "POST", "/join", joins[size_t(i)]));
      if (size_t(i) < renewals.size())
        tally(tallies[3], call(renewals[size_t(i)].first, "POST", "/join/renew", renewals[size_t(i)].second));
    }
    const int tried = flood.tried(), opened = flood.opened();
    flood.Stop();
    for (auto& t : tallies) {
      // With room for a machine of two busy cores.
      EXPECT_GE(t.ok, t.least) << c.what << ": " << t.who << " answered of " << t.of << "; the last one that was not: " << t.last;
      std::printf("[ figures  ] %s: %s answered %d of %d\n", c.what.c_str(), t.who.c_str(), t.ok, t.of);
    }
    std::printf("[ figures  ] %s: %d of %d trickled heads begun\n", c.what.c_str(), opened, tried);
  }
  allAlive();
}

// ---- smaller refusals ----

// /metrics answers a scrape whatever its method (HEAD without a body); what
// each role may reach stays as it was, for every method.
TEST_F(HostileNet, MetricsAnswersAnyMethod) {
  struct Case {
    std::string who, method;
    int status;
  } cases[] = {
      {"metrics", "GET", 200}, {"metrics", "HEAD", 200}, {"metrics", "POST", 200}, {"metrics", "DELETE", 200},
      {"admin", "PUT", 200},   {"admin", "GET", 200},    {"other", "GET", 403},    {"other", "POST", 403},
  };
  for (auto& c : cases) {
    auto conn = dial(agent_addr_, {certs_.dir + "/" + c.who + ".crt", certs_.dir + "/" + c.who + ".key",
                                   certs_.dir + "/ca.crt"});
    ASSERT_TRUE(conn);
    auto a = conn->Do(c.method, "/metrics");
    ASSERT_TRUE(a) << c.who << " " << c.method << ": " << a.error().Message();
    EXPECT_EQ(a->status, c.status) << c.who << " " << c.method << ": " << a->body;
    if (c.method == "HEAD") {
      EXPECT_EQ(a->body, "");
    } else if (c.status == 200) {
      EXPECT_NE(a->body.find("kelvra_"), std::string::npos) << a->body;
    }
  }
}

// Wrong join tokens from one address: each is logged; five come at once,
// then the address waits its turn (429) while a valid join from another
// address is signed at once, and once the pause passed the address is
// heard again.
TEST_F(HostileNet, WrongJoinTokensAreLoggedAndPacedPerAddress) {
  const std::string from = "127.0.0.200";
  const std::string refused = "[kelvra] refused a join from " + from + ": invalid or expired token";
  const std::string paced = "[kelvra] joins from " + from + " are paced";
  auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
  };
  const std::string before = Slurp(ca_.log);
  auto as = anonymous();
  as.source = from;
  const std::string wrong = joinBody("legit.00000000000000000000000000000000.0000000000000000");
  std::vector<int> got;
  for (int i = 0; i < 8; i++) {
    auto c = tls::TestClient::Dial(ca_addr_, as);
    ASSERT_TRUE(c) << c.error().Message();
    auto a = (*c)->Do("POST", "/join", wrong);
    ASSERT_TRUE(a) << a.error().Message();
    got.push_back(a->status);
    if (a->status == 429) {
      EXPECT_NE(a->body.find("too_many_attempts"), std::string::npos) << a->body;
    }
  }
  EXPECT_EQ(got, (std::vector<int>{401, 401, 401, 401, 401, 401, 429, 429}));
  joinAnswers();
  const std::string log = Slurp(ca_.log);
  EXPECT_EQ(count(log, refused) - count(before, refused), 6u) << log;
  EXPECT_EQ(count(log, paced) - count(before, paced), 1u) << log;
  std::this_thread::sleep_for(2200ms);  // one wrong token's turn
  joinAnswers(2000ms, from);
}

// An upload whose body stops midway (the client ends its side before the
// body's length, or inside a chunk) is the caller's fault: 400
// malformed_request, not 500.
TEST_F(HostileNet, AnUploadCutShortIsTheCallersFault) {
  struct Case {
    std::string what, request;
  } cases[] = {
      {"a body shorter than its length",
       "POST /v1/import/uploads?name=site.tar.gz HTTP/1.1\r\nHost: n\r\nContent-Length: 100000\r\n\r\n" +
           std::string(5000, 'x')},
      {"a chunk that never ends",
       "POST /v1/import/uploads?name=site.tar.gz HTTP/1.1\r\nHost: n\r\nTransfer-Encoding: chunked\r\n\r\n2000\r\n" +
           std::string(3000, 'x')},
  };
  for (auto& c : cases) {
    auto conn = dial(agent_addr_, admin());
    ASSERT_TRUE(conn);
    ASSERT_FALSE(conn->Send(c.request)) << c.what;
    conn->CloseWrite();
    std::string out = conn->ReadToEnd();
    EXPECT_TRUE(out.starts_with("HTTP/1.1 400 ")) << c.what << ": " << out;
    EXPECT_NE(out.find("\"malformed_request\""), std::string::npos) << c.what << ": " << out;
  }
  agentAnswers();
}

}  // namespace
}  // namespace kelvra::e2e
