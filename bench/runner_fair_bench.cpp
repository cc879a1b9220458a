// The task runner under 100 accounts' mixed load: 94 accounts each submit a
// small locked change (2 ms under the node write lock) and an unlocked file
// operation (20 ms) about once a second, one account (ali) floods both kinds
// as fast as it can, refusals and all, and five quiet accounts take turns to
// submit one of each every 500 ms (each one every 2.5 s, within its rate).
// The figures are the quiet accounts' time from submission to the start of
// the handler (p50, p95, max of their samples), and what the runner did
// meanwhile.
//
//   runner_fair_bench [seconds]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/context.hpp"
#include "base/record.hpp"
#include "opreg/registry.hpp"
#include "task/runner.hpp"
#include "task/store.hpp"

namespace {

using namespace kelvra;
using Clock = std::chrono::steady_clock;

struct BenchParams {
  int64_t N = 0;
};
KV_RECORD(BenchParams, KV_FIELD(N, R"(json:"n")"));

// When each sample's handler started, by its number.
std::mutex startedMu;
std::map<int64_t, Clock::time_point> started;

base::Result<BenchParams> work(opreg::Ctx&, const BenchParams& p, std::chrono::milliseconds d) {
  if (p.N > 0) {
    std::lock_guard l(startedMu);
    started[p.N] = Clock::now();
  }
  std::this_thread::sleep_for(d);
  return p;
}

const opreg::Op& op(bool unlocked) {
  static const bool registered = [] {
    opreg::Register<BenchParams, BenchParams>(
        {.Name = "bench.runner.change", .Summary = "A small change under the lock", .Method = "POST",
         .Path = "/v1/bench/runner/change", .Mutates = true},
        [](opreg::Ctx& c, const BenchParams& p) { return work(c, p, std::chrono::milliseconds(2)); });
    opreg::Register<BenchParams, BenchParams>(
        {.Name = "bench.runner.file", .Summary = "A file operation beside the lock", .Method = "POST",
         .Path = "/v1/bench/runner/file", .Mutates = true, .Unlocked = true},
        [](opreg::Ctx& c, const BenchParams& p) { return work(c, p, std::chrono::milliseconds(20)); });
    return true;
  }();
  (void)registered;
  return *opreg::Lookup(unlocked ? "bench.runner.file" : "bench.runner.change");
}

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/runner-fair-bench-XXXXXX";
  std::string root = mkdtemp(tmpl.data());
  {
    auto store = task::NewStore(root + "/tasks");
    if (!store) return 1;
    task::Runner runner(**store);
    auto [ctx, stop] = base::WithCancel(base::Context::Background());
    runner.Start(ctx);
    std::atomic<bool> done{false};
    std::atomic<int64_t> accepted{0}, refused{0}, aliAccepted{0}, aliRefused{0};
    auto submit = [&](const std::string& actor, bool unlocked, int64_t n) {
      auto s = runner.SubmitWith(op(unlocked), base::Any::Of(BenchParams{n}), actor, {}, "");
      (s ? accepted : refused)++;
      return s.has_value();
    };

    std::vector<std::thread> load;
    // 94 ordinary accounts, about one of each kind a second, spread out.
    for (int t = 0; t < 7; t++)
      load.emplace_back([&, t] {
        std::mt19937 rng(t);
        while (!done) {
          for (int a = t; a < 94; a += 7) {
            if (rng() % 7 == 0) submit("user:acct" + std::to_string(a), false, 0);
            if (rng() % 7 == 0) submit("user:acct" + std::to_string(a), true, 0);
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(140));
        }
      });
    // ali, as fast as she can.
    load.emplace_back([&] {
      while (!done) {
        for (bool unlocked : {false, true}) (submit("user:ali", unlocked, 0) ? aliAccepted : aliRefused)++;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });

    // The quiet accounts.
    std::map<int64_t, Clock::time_point> submitted;
    std::map<int64_t, bool> kind;  // unlocked?
    int64_t n = 0;
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // ali's burst is on
    while (Clock::now() < end) {
      for (bool unlocked : {false, true}) {
        ++n;
        submitted[n] = Clock::now();
        kind[n] = unlocked;
        if (!submit("user:quiet" + std::to_string(n / 2 % 5), unlocked, n)) submitted.erase(n);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    done = true;
    for (auto& th : load) th.join();
    runner.Drain(base::Duration(60 * base::Duration::Second));
    stop();

    std::vector<double> locked, unlocked;
    int64_t lost = 0;
    {
      std::lock_guard l(startedMu);
      for (auto& [i, at] : submitted) {
        auto s = started.find(i);
        if (s == started.end()) {
          lost++;
          continue;
        }
        (kind[i] ? unlocked : locked).push_back(std::chrono::duration<double, std::milli>(s->second - at).count());
      }
    }
    std::printf("100 accounts for %d s: %lld tasks accepted, %lld refused; ali %lld accepted, %lld refused\n", seconds,
                static_cast<long long>(accepted.load()), static_cast<long long>(refused.load()),
                static_cast<long long>(aliAccepted.load()), static_cast<long long>(aliRefused.load()));
    std::printf("quiet accounts, locked change, submission to start: p50 %.2f ms, p95 %.2f ms, max %.2f ms (%zu samples)\n",
                pct(locked, 0.5), pct(locked, 0.95), pct(locked, 1), locked.size());
    std::printf("quiet accounts, unlocked file operation, submission to start: p50 %.2f ms, p95 %.2f ms, max %.2f ms "
                "(%zu samples)\n",
                pct(unlocked, 0.5), pct(unlocked, 0.95), pct(unlocked, 1), unlocked.size());
    std::printf("quiet accounts' calls refused or never started: %lld of %lld\n",
                static_cast<long long>(n - static_cast<int64_t>(submitted.size()) + lost), static_cast<long long>(n));
  }
  std::system(("rm -rf " + root).c_str());
  return 0;
}
