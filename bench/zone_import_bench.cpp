// readZoneFileRRs + rrsToRRsets of a generated master file of 100,000
// records (A, AAAA, MX, TXT and CNAME mixed), best of 3; records per second
// and the process's peak memory.
//   build/bench/zone_import_bench [records]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "zone/zone_import.hpp"

// Builds the zone text in memory, writes it to a temporary file, then runs the read and the
// grouping three times over that same file and keeps the fastest round.
int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  char path[] = "/tmp/zone-import-bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return 1;
  close(fd);
  std::string text =
      "$TTL 3600\n@ IN SOA ns1.bench.test. hostmaster.bench.test. 2026010101 10800 3600 604800 300\n"
      "@ NS ns1.bench.test.\n";
  // Five consecutive values of i share one host: i = 10 to 14 give h2 its A, AAAA, MX and TXT,
  // then the alias c2. The CNAME needs that name of its own because a CNAME cannot share its owner
  // with other data.
  for (int i = 0; i < n; i++) {
    std::string host = "h" + std::to_string(i / 5);
    switch (i % 5) {
      case 0: text += host + " A 192.0.2." + std::to_string(i % 250 + 1) + "\n"; break;
      // The decimal digits are read as hex; the modulus keeps them to four, which fit one address
      // group.
      case 1: text += host + " AAAA 2001:db8::" + std::to_string(i % 9000 + 1) + "\n"; break;
      case 2: text += host + " MX 10 mail" + std::to_string(i % 7) + ".bench.test.\n"; break;
      case 3: text += host + " TXT \"v=spf1 ip4:192.0.2." + std::to_string(i % 250) + " -all\"\n"; break;
      default: text += "c" + std::to_string(i / 5) + " 300 CNAME " + host + "\n"; break;
    }
  }
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // first read.
  std::ofstream(path) << text;

  double best = 1e18;
  size_t records = 0, sets = 0;
  for (int round = 0; round < 3; round++) {
    auto start = std::chrono::steady_clock::now();
    auto rrs = kelvra::zone::readZoneFileRRs(path, "bench.test");
    if (!rrs) {
      std::fprintf(stderr, "%s\n", rrs.error().Message().c_str());
      unlink(path);
      return 1;
    }
    auto grouped = kelvra::zone::rrsToRRsets("bench.test", *rrs);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
    records = rrs->size();
    sets = grouped.size();
  }
  unlink(path);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // On Linux ru_maxrss is in KiB, and the peak includes the generated text, still held here.
  std::printf("%zu records (%zu bytes) into %zu rrsets: %.0f ms, %.0f records/s, peak memory %.1f MiB\n", records,
              text.size(), sets, best * 1000, records / best, ru.ru_maxrss / 1024.0);
  return 0;
}
