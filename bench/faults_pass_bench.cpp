// One fault pass over 1,000 accounts with no fault (goal: about 5 ms).
//   faults_pass_bench [rounds]
// The accounts' cgroup files (cpu.stat, memory.events, pids.events; three
// small files each) lie in a temporary directory and are read through the
// sources seam; the pass reads them, compares them with the previous pass's
// state, writes state.json and prunes. The first pass (the baseline) is not
// timed. Then, as the bound, a bare read of the same files.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "telemetry/faults_pass.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
  char tmpl[] = "/tmp/faults-pass-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::vector<state::Account> accounts;
  for (int i = 0; i < 1000; i++) {
    state::Account a;
    a.Username = "acct" + std::to_string(i);
    accounts.push_back(a);
    const std::string slice = dir + "/cgroup/kelvra-" + a.Username + ".slice";
    std::filesystem::create_directories(slice);
    std::ofstream(slice + "/cpu.stat") << "usage_usec 123456789\nuser_usec 100000000\nsystem_usec 23456789\n"
                                          "nr_periods 5000\nnr_throttled 12\nthrottled_usec 345678\n";
    std::ofstream(slice + "/memory.events") << "low 0\nhigh 0\nmax 4\noom 0\noom_kill 0\n";
    std::ofstream(slice + "/pids.events") << "max 0\n";
  }
  telemetry::faultDirSetting() = dir + "/faults";
  telemetry::FaultSources& s = telemetry::faultSources();
  s.listAccounts = [&]() -> base::Result<std::vector<state::Account>> { return accounts; };
  s.cgroupFile = [&](const std::string& account, const std::string& file) {
    auto text = base::ReadFile(dir + "/cgroup/kelvra-" + account + ".slice/" + file);
    return text ? *text : std::string();
  };
  if (!telemetry::Scan()) return 1;  // the baseline
  std::vector<double> times;
  for (int r = 0; r < rounds; r++) {
    const auto t0 = Clock::now();
    auto report = telemetry::Scan();
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!report || !report->Events.empty()) return 1;
  }
  std::sort(times.begin(), times.end());
  double sum = 0;
  for (double t : times) sum += t;
  std::printf("fault pass over 1000 accounts (3 cgroup files each), no fault: best %.2f ms, median %.2f ms, mean %.2f ms (%d rounds)\n",
              times.front(), times[times.size() / 2], sum / times.size(), rounds);
  // What bounds the pass: reading the same 3,000 files and nothing else.
  double bare = 1e18;
  for (int r = 0; r < rounds; r++) {
    const auto t0 = Clock::now();
    for (const state::Account& a : accounts)
      for (const char* file : {"cpu.stat", "memory.events", "pids.events"}) (void)s.cgroupFile(a.Username, file);
    bare = std::min(bare, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::printf("bare read of the same 3000 files: best %.2f ms\n", bare);
  std::filesystem::remove_all(dir);
  return 0;
}
