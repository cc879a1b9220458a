// Feeding a dump to the engine's client during an engine switch.
//   dbserver_loaddump_bench [directory]
// Writes a 1 GiB dump (INSERT lines of 1-64 KiB, every 64 MiB a line of
// 32 MiB, a few naming MariaDB's uca1400 collations) into the directory
// (default /tmp), then times loadDump into a stand-in `mysql` that discards
// its input, against `cat dump | cat > /dev/null`, best of 3 each, and
// prints the peak resident size of this process during the loads.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "dbserver/switch.hpp"

namespace {

double best_s(const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < 3; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

long peakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : "/tmp";
  std::string file = dir + "/kelvra-loaddump-bench.sql";
  std::string bin = dir + "/kelvra-loaddump-bench-bin";
  constexpr size_t kTotal = size_t(1) << 30, kLong = size_t(32) << 20;
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    std::string piece(1 << 20, 'x');
    size_t written = 0, n = 0;
    while (written < kTotal) {
      if (n % 4096 == 4095) {  // a long line, written in pieces
        out << "INSERT INTO t VALUES ('";
        for (size_t i = 0; i < kLong / piece.size(); i++) out << piece;
        out << "');\n";
        written += kLong + 28;
      } else {
        size_t len = 1024 + (n * 7919) % (63 * 1024);
        std::string line = n % 1000 == 0 ? "  `c` text COLLATE utf8mb4_uca1400_ai_ci," : "INSERT INTO t VALUES ('" + std::string(len, 'a' + n % 26) + "');";
        out << line << '\n';
        written += line.size() + 1;
      }
      n++;
    }
  }
  ::mkdir(bin.c_str(), 0755);
  {
    std::ofstream s(bin + "/mysql");
    s << "#!/bin/sh\nexec cat > /dev/null\n";
  }
  ::chmod((bin + "/mysql").c_str(), 0755);
  const char* path = std::getenv("PATH");
  setenv("PATH", (bin + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);

  long before = peakKiB();
  int64_t rewritten = 0;
  double load = best_s([&] {
    auto r = kelvra::dbserver::loadDump(file, "mysql");
    if (!r) {
      std::fprintf(stderr, "loadDump: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
    rewritten = *r;
  });
  long peak = peakKiB();
  double cat = best_s([&] { std::system(("cat '" + file + "' | cat > /dev/null").c_str()); });
  struct stat st;
  ::stat(file.c_str(), &st);
  double gib = double(st.st_size) / (1 << 30);
  std::printf("dump %.2f GiB, longest line 32 MiB, %lld lines rewritten\n", gib, static_cast<long long>(rewritten));
  std::printf("loadDump   %.2f s  %.0f MiB/s\n", load, gib * 1024 / load);
  std::printf("cat | cat  %.2f s  %.0f MiB/s\n", cat, gib * 1024 / cat);
  std::printf("throughput %.0f%% of cat | cat (target at least 80%%)\n", 100 * cat / load);
  std::printf("peak RSS %ld MiB (%ld MiB before the loads; limit 2 x 32 + 16 = 80 MiB)\n", peak / 1024, before / 1024);
  ::unlink(file.c_str());
  ::unlink((bin + "/mysql").c_str());
  ::rmdir(bin.c_str());
  return 0;
}
