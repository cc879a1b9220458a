// The log readers' tail and follow over plain files.
//   logs_tail_bench [rounds]
// Writes 10 access logs of 2 MiB each (combined format, times interleaved
// across the files) in a temporary directory and times a tail of all ten
// into 5,000 entries through ParseAccess (with its glance, as the node's
// web-access source) and the merge by time, beside a bare read of the same
// 20 MiB from the page cache. Then runs 64 file follows at the 250 ms tick
// for 5 s and prints the CPU time they used.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "logtail/files.hpp"
#include "logtail/parse.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  char tmpl[] = "/tmp/logs-tail-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::vector<std::string> paths;
  size_t lines = 0;
  for (int f = 0; f < 10; f++) {
    const std::string path = dir + "/site" + std::to_string(f) + ".nginx.access.log";
    std::ofstream out(path);
    size_t size = 0;
    for (int i = 0; size < logtail::kTailWindow; i++) {
      const int t = i * 10 + f;  // the files interleave in time
      char line[400];
      const int n = std::snprintf(line, sizeof line,
                                  "192.0.2.%d - - [16/Dec/2026:%02d:%02d:%02d +0000] \"GET /shop/item/%d?ref=bench "
                                  "HTTP/1.1\" %d %d \"https://site%d.test/\" \"Mozilla/5.0 (X11; Linux x86_64) "
                                  "AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36\"\n",
                                  i % 250, (t / 3600) % 24, (t / 60) % 60, t % 60, i, i % 17 == 0 ? 404 : 200,
                                  1000 + i % 5000, f);
      out.write(line, n);
      size += static_cast<size_t>(n);
      lines++;
    }
    paths.push_back(path);
  }
  logtail::Files files;
  files.Paths = paths;
  files.Parse = logtail::ParseAccess;
  files.Glance = logtail::GlanceAccess;  // as the node's web-access source reads
  const logtail::Query q{.Lines = 5000};
  double best = 1e9, sum = 0, bestRead = 1e9, bestCPU = 1e9;
  size_t got = 0;
  for (int r = 0; r < rounds; r++) {
    auto start = Clock::now();
    const double cpuStart = cpuSeconds();
    auto entries = files.Tail(base::Context::Background(), q);
    const double t = ms(Clock::now() - start);
    bestCPU = std::min(bestCPU, (cpuSeconds() - cpuStart) * 1000);
    if (!entries) return std::fprintf(stderr, "%s\n", entries.error().Message().c_str()), 1;
    got = entries->size();
    best = std::min(best, t);
    sum += t;
    start = Clock::now();
    size_t bytes = 0;
    std::string buf(logtail::kTailWindow, '\0');
    for (const std::string& p : paths) {
      std::ifstream in(p, std::ios::binary);
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      bytes += static_cast<size_t>(in.gcount());
    }
    bestRead = std::min(bestRead, ms(Clock::now() - start));
    if (bytes == 0) return 1;
  }
  std::printf("tail of 10 files x 2 MiB (%zu lines) into %zu entries: best %.2f ms, mean %.2f ms, best CPU %.2f ms (%d rounds)\n",
              lines, got, best, sum / rounds, bestCPU, rounds);
  std::printf("bare read of the same 20 MiB from the page cache: best %.2f ms\n", bestRead);

  // 64 follows at the default tick, idle.
  std::vector<std::unique_ptr<logtail::Files>> follows;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::vector<std::thread> threads;
  const double cpu0 = cpuSeconds();
  const auto wall0 = Clock::now();
  for (int i = 0; i < 64; i++) {
    auto f = std::make_unique<logtail::Files>();
    f->Paths = {paths[static_cast<size_t>(i % 10)]};
    f->Parse = logtail::ParseAccess;
    // Each follow has a context of its own, as each stream's request has.
    threads.emplace_back([f = f.get(), parent = ctx] {
      auto [c, stop] = base::WithCancel(parent);
      (void)f->Follow(c, {}, [](const logtail::LogEntry&) { return base::Error{}; });
      stop();
    });
    follows.push_back(std::move(f));
  }
  std::this_thread::sleep_for(std::chrono::seconds(5));
  cancel();
  for (std::thread& t : threads) t.join();
  const double cpu = cpuSeconds() - cpu0, wall = ms(Clock::now() - wall0) / 1000;
  std::printf("64 idle follows at the 250 ms tick: %.1f ms CPU over %.1f s (%.3f%% of one core)\n", cpu * 1000, wall,
              cpu / wall * 100);
  std::filesystem::remove_all(dir);
  return 0;
}
