// The size of a snapshot's subtree from restic's "ls --json --recursive"
// listing, read as it arrives.
//   backup_subtree_bench [entries]
// Writes a listing of 100,000 and of a million entries (default; files and
// directories as restic 0.14 prints them, one line each) into a temporary
// directory, and runs subtreeSize over each with a stand-in "restic" first
// on PATH that only cats the file, so the figures are the pipe and the
// parsing. Prints the rate by wall time and by this process's CPU time (the
// parsing, without cat), best of three, and the peak resident memory after
// each size: flat memory means the two peaks stay the same.
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/secrets.hpp"
#include "backup/subtree.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// restic's own lines: the snapshot first, then a directory every 20 entries.
size_t writeListing(const std::string& path, long entries) {
  std::ofstream out(path, std::ios::binary);
  std::string line =
      R"({"time":"2026-12-16T03:00:01.123456789Z","tree":"5f2c4d1e","paths":["/home"],"hostname":"web1.example.com","username":"root","id":"8d1c6a0e4f2b","short_id":"8d1c6a0e","struct_type":"snapshot"})"
      "\n";
  size_t bytes = 0;
  out << line;
  bytes += line.size();
  char buf[640];
  for (long i = 0; i < entries; ++i) {
    const bool dir = i % 20 == 0;
    const int n = std::snprintf(
        buf, sizeof buf,
        R"({"name":"%s%ld","type":"%s","path":"/home/shop%ld/public_html/wp-content/uploads/2026/%02ld/%s%ld","uid":1001,"gid":1001,"size":%ld,"mode":%ld,"permissions":"%s","mtime":"2026-11-%02ldT10:%02ld:%02ld.5+01:00","atime":"2026-11-%02ldT10:%02ld:%02ld.5+01:00","ctime":"2026-11-%02ldT10:%02ld:%02ld.5+01:00","struct_type":"node"})"
        "\n",
        dir ? "dir" : "image-", i, dir ? "dir" : "file", i % 50, i % 12 + 1, dir ? "dir" : "image-", i,
        dir ? 0 : 1000 + i % 900000, dir ? 2147484141 : 420, dir ? "drwxr-xr-x" : "-rw-r--r--", i % 28 + 1,
        i % 60, i % 60, i % 28 + 1, i % 60, i % 60, i % 28 + 1, i % 60, i % 60);
    out.write(buf, n);
    bytes += static_cast<size_t>(n);
  }
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? std::atol(argv[1]) : 1000000;
  char tmpl[] = "/tmp/backup-subtree-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  paths::SetRootForTesting(dir + "/root");
  if (backup::writeBackupEnv({{"RESTIC_PASSWORD", "bench"}}, true)) return 1;
  std::filesystem::create_directories(dir + "/bin");
  const std::string stand = dir + "/bin/restic";
  {
    std::ofstream s(stand);
    s << "#!/bin/sh\n[ \"$1\" = version ] && { echo 'restic 0.14.0'; exit 0; }\nexec cat \"$BENCH_LISTING\"\n";
  }
  ::chmod(stand.c_str(), 0755);
  ::setenv("PATH", (dir + "/bin:" + ::getenv("PATH")).c_str(), 1);
  const state::BackupConfig b{.Target = "rest", .Endpoint = "http://127.0.0.1:1", .Repo = "web1"};

  std::printf("subtreeSize over a restic ls --json listing through cat\n");
  for (long n : {entries / 10, entries}) {
    const std::string listing = dir + "/ls-" + std::to_string(n) + ".json";
    const size_t bytes = writeListing(listing, n);
    ::setenv("BENCH_LISTING", listing.c_str(), 1);
    double best = 1e9, bestCPU = 1e9;
    backup::SubtreeTotals totals;
    for (int round = 0; round < 3; ++round) {
      const auto start = Clock::now();
      const double cpuStart = cpuSeconds();
      auto t = backup::subtreeSize("8d1c6a0e4f2b", "/home", false, b);
      const double s = std::chrono::duration<double>(Clock::now() - start).count();
      if (!t) return std::fprintf(stderr, "%s\n", t.error().Message().c_str()), 1;
      totals = *t;
      best = std::min(best, s);
      bestCPU = std::min(bestCPU, cpuSeconds() - cpuStart);
    }
    std::printf("%8ld entries %6.1f MB  wall %6.3f s %6.1f MB/s  cpu %6.3f s %6.1f MB/s  %ld files  peak RSS %ld KiB\n",
                n, bytes / 1e6, best, bytes / 1e6 / best, bestCPU, bytes / 1e6 / bestCPU,
                static_cast<long>(totals.files), peakKiB());
    std::filesystem::remove(listing);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
