// The CA service's accept on one core: the panel's full handshakes (TCP +
// TLS 1.3 with its client certificate, from this machine's own address) on
// an idle service and the CPU each cost it, the CPU an abandoned
// ClientHello the service answers costs it, and the panel's handshakes
// again while stalled hellos of strangers come at 3,000 a second (twelve
// senders of 250), held up to the service's slots, from fifty addresses of
// one /24 and then from random sources of 127/8: the CPU the service spent
// for each hello sent (what the panel's handshakes beside them cost among
// it), how busy its core was, and the panel's handshakes beside the flood
// (p50, p99, and how many failed). The flood is a stranger's, an
// unprivileged local user's, whose hellos the budget shares. The service is `kelvctl ca serve` on a
// CA directory of its own, on the last CPU this driver may use; the
// clients run here, on the others.
//
//   ca_accept_bench [seconds-per-phase]
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.hpp"
#include "testsupport/loopback_server.hpp"
#include "tls/client_testing.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The CPU time a process has used, in milliseconds (/proc/<pid>/stat).
double cpuMs(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(s.substr(s.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && in >> field; i++)
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  return ticks * 1000 / double(::sysconf(_SC_CLK_TCK));
}

// The panel's full handshakes, one after another, until `until`: each
// latency, and how many failed.
std::vector<double> handshakes(const std::string& addr, const tls::TestClient::Options& as, Clock::time_point until,
                               int& failed) {
  std::vector<double> lat;
  while (Clock::now() < until) {
    auto t0 = Clock::now();
    auto c = tls::TestClient::Dial(addr, as);
    if (!c) {
      failed++;
      continue;
    }
    lat.push_back(ms(Clock::now() - t0));
  }
  return lat;
}

void print(const char* what, std::vector<double> v, int failed) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return (void)std::printf("%-40s no samples, failed %d\n", what, failed);
  std::printf("%-40s n=%-6zu p50 %.3f ms  p99 %.3f ms, failed %d\n", what, v.size(), v[v.size() / 2],
              v[v.size() * 99 / 100], failed);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3;
  const auto phase = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const char* build = std::getenv("KELVRA_BUILD_DIR");
  const std::string kelvctl = std::string(build ? build : ".") + "/src/app/kelvctl";
  char tmpl[] = "/tmp/ca-accept-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string ca = dir + "/ca";
  if (std::system((kelvctl + " ca init --dir " + ca + " >/dev/null && " + kelvctl + " ca issue-client --dir " + ca +
                   " --cn panel --ou admin --out " + dir + " >/dev/null")
                      .c_str()) != 0)
    return std::fprintf(stderr, "kelvctl ca init / issue-client failed\n"), 1;
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  rl.rlim_cur = rl.rlim_max;  // the flood holds its connections here
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::signal(SIGPIPE, SIG_IGN);

  cpu_set_t mine;
  ::sched_getaffinity(0, sizeof mine, &mine);
  int cpu = -1;
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET(i, &mine)) cpu = i;
  const std::string addr = "127.0.0.1:" + std::to_string(testing::freePort());
  const std::string log = dir + "/ca.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execl(kelvctl.c_str(), kelvctl.c_str(), "ca", "serve", "--dir", ca.c_str(), "--listen", addr.c_str(), "--host",
            "localhost", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 400 && slurp(log).find("CA serving on") == std::string::npos; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  tls::TestClient::Options panel{dir + "/panel.crt", dir + "/panel.key", ca + "/ca.crt"};
  panel.source = "127.0.0.1";
  if (auto e = tls::TestClient::Prepare(panel)) return std::fprintf(stderr, "client: %s\n", e.Message().c_str()), 1;
  std::printf("CA service on %s, on CPU %d of %u, %.1f s per phase\n", addr.c_str(), cpu,
              std::thread::hardware_concurrency(), seconds);

  int failed = 0;
  (void)handshakes(addr, panel, Clock::now() + std::chrono::milliseconds(300), failed);  // warm-up
  failed = 0;
  {
    const double cpu0 = cpuMs(pid);
    auto lat = handshakes(addr, panel, Clock::now() + phase, failed);
    const double cpu_ms = cpuMs(pid) - cpu0;
    print("the panel's full handshake, idle", lat, failed);
    std::printf("  %.3f ms CPU each at the service\n", lat.empty() ? 0.0 : cpu_ms / double(lat.size()));
  }

  // Four senders that wait for the service's flight, then go, from the
  // panel's address (whose hellos the service always answers): what
  // answering a hello costs it.
  {
    const int n = 2000;
    const double cpu0 = cpuMs(pid);
    const int answered = tls::AbandonHellos(addr, "127.0.0.1", n, 4);
    std::printf("abandoned hellos, 4 senders               n=%-6d answered %d, %.3f ms CPU each at the service\n", n,
                answered, (cpuMs(pid) - cpu0) / n);
  }

  struct Flood {
    const char* what;
    std::function<std::string(unsigned)> from;
  } floods[] = {
      {"fifty addresses of one /24", [](unsigned r) { return "127.0.3." + std::to_string(1 + r % 50); }},
      {"random sources of 127/8",
       [](unsigned r) { return base::Sprintf("127.%d.%d.%d", 1 + r % 254, (r >> 8) % 256, 1 + (r >> 16) % 254); }},
  };
  for (auto& f : floods) {
    // Sent by a stranger, an unprivileged local user (root's own callers are
    // never budgeted), from a child of its own.
    tls::AsUser flood(65534, [&] {
      auto hellos = std::make_shared<tls::HelloFlood>(
          addr, f.from,
          tls::HelloFlood::Shape{.threads = 12, .keep = 125, .each = 1 << 30, .per_second = 250,
                                 .limit = std::chrono::milliseconds(int64_t(seconds * 1000) + 10000), .fill = 1 << 30});
      return std::function<int()>([hellos] { return hellos->opened(); });
    });
    for (int i = 0; i < 200 && flood.Count() < 1500; i++) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const double cpu0 = cpuMs(pid);
    const int sent0 = flood.Count();
    const auto t0 = Clock::now();
    failed = 0;
    auto lat = handshakes(addr, panel, t0 + phase, failed);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu_ms = cpuMs(pid) - cpu0;
    const int sent = flood.Count() - sent0;
    flood.Stop();
    std::printf("flood of %s: %.0f hellos/s sent, %.3f ms CPU each at the service, its core %.0f%% busy\n", f.what,
                double(sent) / wall, sent ? cpu_ms / sent : 0.0, cpu_ms / 10 / wall);
    print("  the panel's full handshakes beside it", lat, failed);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the held ones let go
  }

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
