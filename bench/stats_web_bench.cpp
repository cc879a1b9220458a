// The web statistics pass over a generated access log: a first pass from
// offset 0 (MB/s per core and peak RSS), then a 50,000-line increment with
// its day-file rewrite, and the bytes one pass writes per domain; `wc -l`
// over the same file is the bound printed beside it.
//
//   stats_web_bench [--mb N] [--dir /dev/shm] [--shuffled]   (default 1024 MiB in /dev/shm)
//
// Lines are about 200 bytes: 30 % bots, 10^5 URLs, 10^4 user agents, every
// status class, the request size and server address fields, spread over the
// last 30 UTC days in the order a server writes them (a few seconds out of
// order at most: a line is written when its request ends); --shuffled gives
// every line a random time of the 30 days instead, which no server writes
// but which reaches a random day's tables at every line. The increment's
// lines are those of the next 5 minutes.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "base/time.hpp"
#include "stats/accesslog.hpp"
#include "stats/web.hpp"

using namespace kelvra;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

std::string pad(std::string s, size_t n) {
  if (s.size() < n) s.append(n - s.size(), 'x');
  return s;
}

// Appends `bytes` worth of lines (or `lines` lines when set) to the file,
// their times within `span` seconds before now: rising through the span, or
// each at random when `shuffled`.
void generate(const std::string& path, int64_t bytes, int64_t lines, base::Time now, uint64_t seed, int64_t span,
              bool shuffled) {
  std::mt19937_64 rng(seed);
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  static const int kStatus[] = {200, 200, 200, 200, 200, 304, 301, 404, 403, 500, 502, 101};
  std::FILE* f = std::fopen(path.c_str(), "ae");
  std::string line;
  int64_t written = 0, n = 0;
  const int64_t end = now.Unix(), expected = std::max<int64_t>(1, lines > 0 ? lines : bytes / 200);
  while (lines > 0 ? n < lines : written < bytes) {
    const int64_t t = shuffled ? end - int64_t(rng() % uint64_t(span))
                               : std::min(end, end - span + span * n / expected) - int64_t(rng() % 4);
    const base::Time at = base::Time::Unix(t);
    char when[40];
    std::snprintf(when, sizeof when, "%02d/%s/%04d:%02d:%02d:%02d +0000", at.Day(), kMonths[at.Month() - 1], at.Year(),
                  at.Hour(), at.Minute(), at.Second());
    const bool bot = rng() % 10 < 3;
    const uint64_t agent = rng() % 10000;
    const std::string ua = bot ? "Mozilla/5.0 (compatible; Examplebot/" + std::to_string(agent) + ")"
                               : "Mozilla/5.0 (X11; Linux x86_64) Firefox/" + std::to_string(agent);
    const uint64_t url = rng() % 100000;
    const std::string target = (url % 5 == 0 ? "/assets/app" + std::to_string(url) + ".js" : "/page/" + std::to_string(url));
    line = "198.51." + std::to_string(rng() % 256) + "." + std::to_string(rng() % 256) + " - - [" + when + "] \"GET " +
           target + " HTTP/1.1\" " + std::to_string(kStatus[rng() % 12]) + " " + std::to_string(rng() % 50000) +
           " \"https://ref" + std::to_string(rng() % 1000) + ".example/\" \"" + ua + "\" " +
           std::to_string(300 + rng() % 400) + " 192.0.2.1";
    line = pad(line, 199) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    written += int64_t(line.size());
    n++;
  }
  std::fclose(f);
}

int64_t treeBytes(const std::string& dir) {
  int64_t n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += int64_t(e.file_size());
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mb = 1024;
  std::string dir = "/dev/shm";
  bool shuffled = false;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--shuffled")) shuffled = true;
    if (i + 1 >= argc) break;
    if (!std::strcmp(argv[i], "--mb")) mb = std::atoll(argv[++i]);
    else if (!std::strcmp(argv[i], "--dir")) dir = argv[++i];
  }
  const std::string work = dir + "/stats_web_bench." + std::to_string(::getpid());
  std::filesystem::create_directories(work + "/log/domains");
  const base::Time now = base::Time::Now().UTC();
  const stats::Collector c{.Root = work + "/stats", .LogDir = work + "/log", .WebServer = "nginx",
                           .Now = [now] { return now; }};
  const std::string log = stats::LogPath(c.LogDir, "bench.test", "nginx");
  auto t = std::chrono::steady_clock::now();
  generate(log, mb << 20, 0, now, 1, 30 * 86400, shuffled);
  const int64_t size = int64_t(std::filesystem::file_size(log));
  std::printf("generated %.0f MiB in %.1f s, %s over 30 days\n", double(size) / (1 << 20), seconds(t),
              shuffled ? "each line at a random time" : "in time order");

  t = std::chrono::steady_clock::now();
  const std::string wc = "wc -l " + log + " >/dev/null";
  if (std::system(wc.c_str()) != 0) std::printf("wc failed\n");
  const double wcSecs = seconds(t);

  t = std::chrono::steady_clock::now();
  struct rusage ru0;
  ::getrusage(RUSAGE_SELF, &ru0);
  auto [first, err] = c.CollectWeb({"bench.test"});
  const double wall = seconds(t);
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  auto cpu = [](const struct rusage& a, const struct rusage& b) {
    return double(b.ru_utime.tv_sec - a.ru_utime.tv_sec + b.ru_stime.tv_sec - a.ru_stime.tv_sec) +
           double(b.ru_utime.tv_usec - a.ru_utime.tv_usec + b.ru_stime.tv_usec - a.ru_stime.tv_usec) / 1e6;
  };
  if (err) std::printf("first pass failed: %s\n", err.Message().c_str());
  std::printf("first pass: %lld lines (%lld skipped), %.0f MiB in %.2f s wall, %.2f s CPU: %.0f MB/s per core\n",
              (long long)first.Lines, (long long)first.Skipped, double(first.Bytes) / (1 << 20), wall, cpu(ru0, ru),
              double(first.Bytes) / 1e6 / cpu(ru0, ru));
  std::printf("wc -l on the same file: %.2f s: %.0f MB/s\n", wcSecs, double(size) / 1e6 / wcSecs);
  std::printf("peak RSS: %ld MiB\n", ru.ru_maxrss / 1024);
  const int64_t written = treeBytes(work + "/stats/web");
  std::printf("bytes written by the pass: %lld (one domain)\n", (long long)written);

  // The next five minutes' lines: today's day file is read and rewritten.
  generate(log, 0, 50000, now.Add(base::Duration(300 * base::Duration::Second)), 2, 300, shuffled);
  t = std::chrono::steady_clock::now();
  auto [inc, err2] = c.CollectWeb({"bench.test"});
  if (err2) std::printf("increment failed: %s\n", err2.Message().c_str());
  std::printf("increment: %lld lines in %.3f s, day files rewritten: %lld bytes\n", (long long)inc.Lines, seconds(t),
              (long long)treeBytes(work + "/stats/web"));
  std::filesystem::remove_all(work);
  return 0;
}
