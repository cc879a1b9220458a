// Load on the agent's HTTPS server with client certificates, in process:
// keep-alive read latency (p50/p99) and requests per second on 1 and 8
// connections, mutation submission latency (202), and full handshakes.
// Certificates are made with the openssl command in a temporary directory;
// paths are rooted there too.
//
//   agent_load_bench [seconds-per-phase]
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "agent/denylist.hpp"
#include "agent/server.hpp"
#include "api/handler.hpp"
#include "api/roles.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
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

  std::printf("agent load on %s, %.1f s per phase, %u CPUs\n", addr.c_str(), seconds, std::thread::hardware_concurrency());
  load(addr, as, 1, 0.3, "GET", "/v1/node/capabilities", "", 200);  // warm-up
  load(addr, as, 1, seconds, "GET", "/v1/node/capabilities", "", 200).print("read, 1 connection", seconds);
  load(addr, as, 8, seconds, "GET", "/v1/node/capabilities", "", 200).print("read, 8 connections", seconds);
  load(addr, as, 1, seconds, "POST", "/v1/node/security/denylist", "{\"serials\":\"abcd\"}", 202)
      .print("mutation submission (202), 1 conn", seconds);

  Stats hs;
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    auto c = tls::TestClient::Dial(addr, as);
    if (!c) return std::fprintf(stderr, "dial: %s\n", c.error().Message().c_str()), 1;
    hs.lat.push_back(ms(Clock::now() - t0));
  }
  hs.print("full handshake (TCP + TLS 1.3)", seconds);

  auto [ctx, done] = base::WithDeadline(base::Context::Background(), Clock::now() + std::chrono::seconds(5));
  (void)(*srv)->Shutdown(ctx);
  done();
  serving.join();
  cancel();
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
