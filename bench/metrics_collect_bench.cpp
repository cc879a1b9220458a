// One metrics collection over 1,000 accounts on a node with every role
// (goal: under 100 ms).
//   metrics_collect_bench [rounds]
// The node record, 1,000 account records and their cgroup slices (the eight
// files the collection reads, each small) lie in a temporary root; the
// quota report, the database connection list and the mail queue answer at
// once. Timed twice: with the unit probe stubbed, and with the default probe
// forking `systemctl is-active --quiet <unit>` per managed unit, where a
// stand-in systemctl at the front of PATH exits 0 at once; the difference is
// what the per-unit probes cost.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "state/service_units.hpp"
#include "telemetry/metrics.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

void timed(const char* what, int rounds) {
  std::vector<double> t;
  for (int r = 0; r < rounds; r++) {
    const auto t0 = Clock::now();
    auto s = telemetry::metrics::Collect(nullptr, "bench");
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (s.Accounts.size() != 1000) std::exit(1);
  }
  std::sort(t.begin(), t.end());
  std::printf("%-44s best %7.2f ms  median %7.2f ms (%d rounds)\n", what, t.front(), t[t.size() / 2], rounds);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  char tmpl[] = "/tmp/metrics-collect-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  paths::SetRootForTesting(dir);
  state::NodeState node;
  node.Hostname = "bench.test";
  node.Roles = {"web", "db", "mail", "dns", "ftp"};
  node.Webserver = "nginx_apache";
  if (!node.Save()) return 1;
  for (int i = 0; i < 1000; i++) {
    state::Account a;
    a.Username = "acct" + std::to_string(i);
    a.Limits.PHPWorkers = 8;
    if (!a.Save()) return 1;
    const std::string slice = paths::At("/sys/fs/cgroup/kelvra.slice/kelvra-" + a.Username + ".slice");
    std::filesystem::create_directories(slice);
    std::ofstream(slice + "/cpu.stat") << "usage_usec 123456789\nuser_usec 100000000\nsystem_usec 23456789\n"
                                          "nr_periods 5000\nnr_throttled 12\nthrottled_usec 345678\n";
    std::ofstream(slice + "/cpu.max") << "150000 100000\n";
    std::ofstream(slice + "/memory.current") << "123456789\n";
    std::ofstream(slice + "/memory.max") << "1073741824\n";
    std::ofstream(slice + "/memory.events") << "low 0\nhigh 0\nmax 4\noom 0\noom_kill 0\n";
    std::ofstream(slice + "/pids.current") << "12\n";
    std::ofstream(slice + "/pids.max") << "200\n";
    std::ofstream(slice + "/pids.events") << "max 0\n";
  }
  const size_t units = state::ServiceUnits(node).size();
  auto& src = telemetry::metrics::sources();
  src.quotaReport = [] { return std::string("User,Status\nacct1,ok,ok,10,0,0,none,3\n"); };
  src.dbConnections = [] { return std::string("acct1\t3\nacct1_wp\t7\n"); };
  src.mailQueue = [] { return telemetry::metrics::MailQueue{}; };
  const auto probe = src.unitActive;
  src.unitActive = [](const std::string&) { return true; };
  std::printf("%zu managed units\n", units);
  timed("collect, unit probe stubbed", rounds);

  const std::string bin = dir + "/bin";
  std::filesystem::create_directories(bin);
  std::ofstream(bin + "/systemctl") << "#!/bin/sh\nexit 0\n";
  ::chmod((bin + "/systemctl").c_str(), 0755);
  ::setenv("PATH", (bin + ":" + std::getenv("PATH")).c_str(), 1);
  src.unitActive = probe;
  timed("collect, systemctl stand-in forked per unit", rounds);
  std::filesystem::remove_all(dir);
  return 0;
}
