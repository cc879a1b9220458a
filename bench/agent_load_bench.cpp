// Load on the agent's HTTPS server with client certificates, in process:
// keep-alive read latency (p50/p99) and requests per second on 1 and 8
// connections, mutation submission latency (202), full handshakes from
// one client and from 8 at once, and the CPU an abandoned ClientHello of a
// stranger (an unprivileged local user, whose hellos the budget shares)
// costs the server, with how many of them it answered.
// Then the same read, and the same hellos, while hostile clients hold 1,100 idle plain TCP
// connections (from 20 loopback addresses, re-opened as the server drops
// them) and 100 TLS connections whose bodies never come; and a burst of
// 1,000 submissions over 8 connections: how many were accepted and refused
// (queue_full), and whether every accepted task's outcome can be read back.
// Certificates are made with the openssl command in a temporary directory;
// paths are rooted there too.
//
//   agent_load_bench [seconds-per-phase]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "agent/denylist.hpp"
#include "agent/server.hpp"
#include "api/handler.hpp"
#include "api/roles.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "http/stream.hpp"
#include "task/runner.hpp"
#include "task/store.hpp"
#include "tls/client_testing.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  std::vector<double> lat;
  void print(const char* what, double seconds) const {
    auto v = lat;
    std::sort(v.begin(), v.end());
    if (v.empty()) return std::printf("%-34s no samples\n", what), void();
    std::printf("%-34s n=%-7zu p50 %.3f ms  p99 %.3f ms  %.0f req/s\n", what, v.size(), v[v.size() / 2],
                v[v.size() * 99 / 100], double(v.size()) / seconds);
  }
};

// `conns` keep-alive connections, each on its own thread, for `seconds`.
Stats load(const std::string& addr, const tls::TestClient::Options& as, int conns, double seconds,
           const std::string& method, const std::string& path, const std::string& body, int want) {
  std::vector<std::vector<double>> per(conns);
  std::vector<std::thread> ts;
  std::atomic<int> wrong{0}, other{0};
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < conns; ++i)
    ts.emplace_back([&, i] {
      auto c = tls::TestClient::Dial(addr, as);
      if (!c) return (void)std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
      while (Clock::now() < end) {
        auto t0 = Clock::now();
        auto a = (*c)->Do(method, path, body);
        if (!a) return (void)std::fprintf(stderr, "request: %s\n", a.error().Message().c_str());
        per[i].push_back(ms(Clock::now() - t0));
        if (a->status != want) wrong++, other = a->status;
      }
    });
  for (auto& t : ts) t.join();
  Stats s;
  for (auto& v : per) s.lat.insert(s.lat.end(), v.begin(), v.end());
  if (wrong) std::printf("  (%d answers with another status than %d, e.g. %d)\n", wrong.load(), want, other.load());
  return s;
}

// The uid the hostile senders run as: nobody's.
constexpr unsigned kStranger = 65534;

// The process's CPU time so far (the server and the clients of this
// driver together), in milliseconds.
double cpuMs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// `n` abandoned handshakes from 4 threads of a stranger, an unprivileged
// local user (root's own callers are never budgeted): each connection sends
// a ClientHello with a key share the server computes with, waits for the
// server's flight and goes. How many the server answered, and the CPU each
// cost this process, the server's (the senders run in a child of their own).
void abandonedHellos(const std::string& addr, int n, const char* what = "abandoned hellos, 4 senders") {
  const double cpu0 = cpuMs();
  const auto t0 = Clock::now();
  const int answered = tls::AsUser(kStranger, [&] {
                         const int got = tls::AbandonHellos(addr, "127.0.0.1", n, 4);
                         return std::function<int()>([got] { return got; });
                       }).Stop();
  const double cpu = cpuMs() - cpu0, wall = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("%-33s n=%-7d answered %d, %.0f /s, %.3f ms CPU each\n", what, n, answered, double(n) / wall, cpu / n);
}

// New connections, each a full handshake, from `clients` threads dialling
// one after another for `seconds`; false when a dial failed.
bool handshakes(const std::string& addr, const tls::TestClient::Options& as, int clients, double seconds,
                const char* what) {
  std::vector<std::vector<double>> per(static_cast<size_t>(clients));
  std::vector<std::thread> ts;
  std::atomic<bool> failed{false};
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < clients; ++i)
    ts.emplace_back([&, i] {
      while (!failed && Clock::now() < end) {
        auto t0 = Clock::now();
        auto c = tls::TestClient::Dial(addr, as);
        if (!c) {
          std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str());
          failed = true;
          return;
        }
        per[size_t(i)].push_back(ms(Clock::now() - t0));
      }
    });
  for (auto& t : ts) t.join();
  Stats s;
  for (auto& v : per) s.lat.insert(s.lat.end(), v.begin(), v.end());
  s.print(what, seconds);
  return !failed;
}

// A non-blocking TCP connection to the server's port from a loopback
// `source`; -1 when it cannot be made.
int rawConnect(int port, const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Hostile clients on their own thread until stopped: `idle` plain TCP
// connections that never start TLS and `slow` TLS connections that send a
// request head and never its body; each is opened again when the server
// ends it.
struct Hostile {
  std::atomic<bool> stop{false};
  std::atomic<int> reopened{0};
  std::thread t;
  void Start(const std::string& addr, const tls::TestClient::Options& as, int idle, int slow) {
    t = std::thread([=, this] {
      int port = std::stoi(addr.substr(addr.rfind(':') + 1));
      std::vector<int> idle_fds;
      std::vector<std::unique_ptr<tls::TestClient>> slow_conns;
      auto open_idle = [&](int i) { return rawConnect(port, "127.0.0." + std::to_string(10 + i % 20)); };
      auto open_slow = [&] {
        auto c = tls::TestClient::Dial(addr, as);
        if (!c) return std::unique_ptr<tls::TestClient>();
        (void)(*c)->Send("POST /v1/node/security/denylist HTTP/1.1\r\nHost: n\r\nContent-Length: 100\r\n\r\n{");
        ::fcntl((*c)->fd(), F_SETFL, ::fcntl((*c)->fd(), F_GETFL) | O_NONBLOCK);
        return std::move(*c);
      };
      for (int i = 0; i < idle; i++) idle_fds.push_back(open_idle(i));
      for (int i = 0; i < slow; i++) slow_conns.push_back(open_slow());
      std::vector<pollfd> p;
      while (!stop) {
        p.clear();
        for (int fd : idle_fds) p.push_back({fd, POLLIN, 0});
        for (auto& c : slow_conns) p.push_back({c ? c->fd() : -1, POLLIN, 0});
        ::poll(p.data(), p.size(), 50);
        for (size_t i = 0; i < p.size(); i++) {
          if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)) && p[i].fd >= 0) continue;
          reopened++;
          if (i < idle_fds.size()) {
            if (idle_fds[i] >= 0) ::close(idle_fds[i]);
            idle_fds[i] = open_idle(int(i));
          } else {
            slow_conns[i - idle_fds.size()] = open_slow();
          }
        }
      }
      for (int fd : idle_fds)
        if (fd >= 0) ::close(fd);
    });
  }
  void Stop() {
    stop = true;
    t.join();
  }
};

// 1,000 submissions of a mutation over 8 connections at once; then every
// accepted task is read back once the runner is idle.
void burst(const std::string& addr, const tls::TestClient::Options& as, task::Runner& runner) {
  constexpr int kTotal = 1000, kConns = 8;
  std::mutex mu;
  std::vector<std::string> accepted;
  std::atomic<int> refused{0}, other{0};
  Stats lat;
  std::vector<std::thread> ts;
  auto t0 = Clock::now();
  for (int i = 0; i < kConns; i++)
    ts.emplace_back([&] {
      auto c = tls::TestClient::Dial(addr, as);
      if (!c) return;
      std::vector<double> mine;
      for (int k = 0; k < kTotal / kConns; k++) {
        auto s0 = Clock::now();
        auto a = (*c)->Do("POST", "/v1/node/security/denylist", "{\"serials\":\"abcd\"}");
        mine.push_back(ms(Clock::now() - s0));
        if (!a) return;
        std::lock_guard g(mu);
        if (a->status == 202) {
          size_t p = a->body.find("\"task\": \"");
          accepted.push_back(p == std::string::npos ? "" : a->body.substr(p + 9, a->body.find('"', p + 9) - p - 9));
        } else if (a->body.find("queue_full") != std::string::npos) {
          refused++;
        } else {
          other++;
        }
      }
      std::lock_guard g(mu);
      lat.lat.insert(lat.lat.end(), mine.begin(), mine.end());
    });
  for (auto& t : ts) t.join();
  double took = std::chrono::duration<double>(Clock::now() - t0).count();
  lat.print("burst of 1,000 submissions", took);
  (void)runner.Drain(base::Duration(30 * base::Duration::Second));
  auto c = tls::TestClient::Dial(addr, as);
  int readable = 0, gone = 0;
  for (auto& id : accepted) {
    auto a = c ? (*c)->Do("GET", "/v1/tasks/" + id) : base::Result<tls::ClientAnswer>(base::Fail(base::New("no client")));
    if (a && a->status == 200) readable++;
    else gone++;
  }
  std::printf("  accepted %zu, refused queue_full %d, other answers %d; accepted outcomes readable %d, not found %d\n",
              accepted.size(), refused.load(), other.load(), readable, gone);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  char tmpl[] = "/tmp/agent-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string script = "set -e; cd " + dir + "\n" +
                       "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.crt "
                       "-days 2 -subj /CN=Bench-Root -addext basicConstraints=critical,CA:TRUE 2>/dev/null\n"
                       "for n in node panel; do openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                       "-keyout $n.key -out $n.csr -subj /OU=admin/CN=$n 2>/dev/null; printf "
                       "'subjectAltName=IP:127.0.0.1\\nextendedKeyUsage=serverAuth,clientAuth\\n' > $n.ext; "
                       "openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out $n.crt "
                       "-extfile $n.ext 2>/dev/null; done\n"
                       "mkdir -p root/etc/kelvra && printf 'hostname: bench\\nroles: []\\n' > root/etc/kelvra/node.yaml\n";
  if (std::system(script.c_str()) != 0) return std::fprintf(stderr, "openssl failed\n"), 1;
  paths::SetRootForTesting(dir + "/root");
  api::registerCapabilities();
  agent::registerSecurityDenylist();

  // A server gone mid-write fails the write, as in the daemon.
  http::IgnoreSIGPIPE();
  auto store = task::NewStore(paths::Tasks());
  if (!store) return std::fprintf(stderr, "store: %s\n", store.error().Message().c_str()), 1;
  task::Runner runner(**store);
  auto [root, cancel] = base::WithCancel(base::Context::Background());
  runner.Start(root);
  api::Handler handler;
  handler.Store = store->get();
  handler.Runner = &runner;
  handler.NodeRoles = [] { return std::vector<std::string>{}; };
  auto srv = agent::Server::New(handler, {},
                                {.Listen = "127.0.0.1:0", .CertFile = dir + "/node.crt", .KeyFile = dir + "/node.key",
                                 .CAFile = dir + "/ca.crt", .RevokedFile = paths::AgentDir() + "/revoked"});
  if (!srv) return std::fprintf(stderr, "server: %s\n", srv.error().Message().c_str()), 1;
  std::thread serving([&] { (void)(*srv)->Serve(); });
  while ((*srv)->Addr().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string addr = (*srv)->Addr();
  tls::TestClient::Options as{dir + "/panel.crt", dir + "/panel.key", dir + "/ca.crt"};
  // The client loads its pair and CA once, as the panel does: each dial
  // measures the handshake, not the client reading its files.
  if (auto e = tls::TestClient::Prepare(as)) return std::fprintf(stderr, "client: %s\n", e.Message().c_str()), 1;

  std::printf("agent load on %s, %.1f s per phase, %u CPUs\n", addr.c_str(), seconds, std::thread::hardware_concurrency());
  load(addr, as, 1, 0.3, "GET", "/v1/node/capabilities", "", 200);  // warm-up
  load(addr, as, 1, seconds, "GET", "/v1/node/capabilities", "", 200).print("read, 1 connection", seconds);
  load(addr, as, 8, seconds, "GET", "/v1/node/capabilities", "", 200).print("read, 8 connections", seconds);
  load(addr, as, 1, seconds, "POST", "/v1/node/security/denylist", "{\"serials\":\"abcd\"}", 202)
      .print("mutation submission (202), 1 conn", seconds);
  // The tasks queued by the submissions run before the next phase, not
  // beside it on the same cores.
  (void)runner.Drain(base::Duration(30 * base::Duration::Second));

  if (!handshakes(addr, as, 1, seconds, "full handshake (TCP + TLS 1.3)")) return 1;
  if (!handshakes(addr, as, 8, seconds, "full handshakes, 8 clients at once")) return 1;
  abandonedHellos(addr, 2000);

  // Hostile clients hold many connections (and need the descriptors).
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
  {
    Hostile h;
    h.Start(addr, as, 1100, 100);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    load(addr, as, 1, seconds, "GET", "/v1/node/capabilities", "", 200)
        .print("read, 1 conn, under attack", seconds);
    load(addr, as, 8, seconds, "GET", "/v1/node/capabilities", "", 200)
        .print("read, 8 conns, under attack", seconds);
    // Each newcomer past the caps picks the connection that gives way among
    // those held (the attackers' own polling is in the figure too).
    abandonedHellos(addr, 2000, "hellos beside 1,200 held");
    h.Stop();
    std::printf("  (attack: 1,100 idle TCP + 100 stalled bodies held; the server ended %d of them, each opened again)\n",
                h.reopened.load());
  }
  burst(addr, as, runner);

  auto [ctx, done] = base::WithDeadline(base::Context::Background(), Clock::now() + std::chrono::seconds(5));
  (void)(*srv)->Shutdown(ctx);
  done();
  serving.join();
  cancel();
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
