// The digest of a release archive and the log verdict of a site's logs.
//   app_stage_bench
// Writes a 512 MiB file of pseudo-random bytes to this machine's /tmp and
// times appSHA256 of it (OpenSSL, read in 64 KiB pieces) over 3 runs: the
// best and the mean, and GB/s of the best (aim: at least 1 GB/s). Then
// writes a 1 MiB PHP error log of typical lines (notices, warnings, one
// fatal in 500) and times appLogVerdict over a mark at its start, which
// reads the newest 262,144 bytes: 200 runs, lines judged per second.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "appengine/catalog.hpp"
#include "appengine/checks.hpp"

namespace {

using namespace kelvra;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

}  // namespace

int main() {
  char tmpl[] = "/tmp/app_stage_bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, big = dir + "/release.tar.gz", log = dir + "/php.error.log";

  constexpr int64_t kSize = 536870912;
  {
    std::ofstream out(big, std::ios::binary);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (int64_t done = 0; done < kSize; done += static_cast<int64_t>(block.size() * 8)) {
      for (uint64_t& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  double best = 1e18, total = 0;
  std::string sum;
  for (int i = 0; i < 3; i++) {
    auto t = Clock::now();
    auto got = appengine::appSHA256(big);
    double ms = msSince(t);
    if (!got) return 1;
    sum = *got;
    total += ms;
    best = std::min(best, ms);
  }
  std::printf("appSHA256 of 512 MiB           mean %8.2f ms  best %8.2f ms  %6.2f GB/s\n", total / 3, best,
              kSize / (best / 1000) / 1e9);

  {
    std::ofstream out(log);
    const char* kinds[] = {"PHP Notice:  Undefined index: page in /home/bob/public_html/index.php on line 12",
                           "PHP Warning:  include(header.php): Failed to open stream in /home/bob/x.php on line 3",
                           "PHP Deprecated:  Function strftime() is deprecated in /home/bob/lib.php on line 88",
                           "[16-Dec-2026 10:00:00 UTC] a message of the application itself, nothing PHP about it"};
    int64_t written = 0;
    for (int i = 0; written < 1048576; i++) {
      std::string line = "[16-Dec-2026 10:00:00 UTC] " +
                         std::string(i % 500 == 0 ? "PHP Fatal error:  Uncaught Error: Call to undefined function f()"
                                                  : kinds[i % 4]) +
                         "\n";
      out << line;
      written += static_cast<int64_t>(line.size());
    }
  }
  const std::vector<appengine::appLogMark> marks = {{log, 0, true}};
  const std::string tail = appengine::appLogSince(marks[0], appengine::kLogSinceLimit).value_or("");
  int64_t lines = 0;
  for (char c : tail) lines += c == '\n';
  const int runs = 200;
  auto t = Clock::now();
  appengine::appVerdict v;
  for (int i = 0; i < runs; i++) v = appengine::appLogVerdict(marks);
  double ms = msSince(t);
  std::printf("appLogVerdict of a 256 KiB tail  %8.3f ms a run  %10.0f lines/s  (%lld lines, %s)\n", ms / runs,
              static_cast<double>(lines) * runs / (ms / 1000), static_cast<long long>(lines), v.Status.c_str());
  std::printf("(machine load average %s)\n", [] {
    static char buf[64] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (std::fscanf(f, "%63s", buf) != 1) buf[0] = '?';
      std::fclose(f);
    }
    return buf;
  }());
  std::system(("rm -rf " + dir).c_str());
  return 0;
}
