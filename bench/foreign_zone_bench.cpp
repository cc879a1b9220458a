// zoneToStage over a generated DirectAdmin zone of 50,000 records (A on the
// old address, AAAA, MX, TXT naming the old address, CNAME), staged into a
// temporary directory, best of 5; records per second (the floor is 100,000)
// and the process's peak memory.
//   build-bench/bench/foreign_zone_bench [records]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "foreign/zone_stage.hpp"

int main(int argc, char** argv) {
  using namespace kelvra;
  const int n = argc > 1 ? std::atoi(argv[1]) : 50000;
  std::string zone =
      "$TTL 3600\n@ IN SOA ns1.bench.example. hostmaster.bench.example. 2026010101 10800 3600 604800 300\n"
      "@ NS ns1.bench.example.\n";
  for (int i = 2; i < n; i++) {
    const std::string host = "h" + std::to_string(i / 5);
    switch (i % 5) {
      case 0: zone += host + " A 192.0.2.5\n"; break;
      case 1: zone += host + " AAAA 2001:db8::" + std::to_string(i % 9000 + 1) + "\n"; break;
      case 2: zone += host + " MX 10 mail" + std::to_string(i % 7) + ".bench.example.\n"; break;
      case 3: zone += host + " TXT \"v=spf1 ip4:192.0.2." + std::to_string(i % 250) + " -all\"\n"; break;
      default: zone += "c" + std::to_string(i / 5) + " 300 CNAME " + host + "\n"; break;
    }
  }
  char dir[] = "/tmp/foreign-zone-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  const foreign::importOptions opts{.NodeIPv4 = "203.0.113.7", .NodeIPv6 = "2001:db8:ff::7"};
  const std::vector<std::string> old = {"192.0.2.1", "192.0.2.5"};
  double best = 1e18;
  size_t warnings = 0;
  int rc = 0;
  for (int round = 0; round < 5 && rc == 0; round++) {
    auto stage = foreign::Stage::open(dir);
    if (!stage) {
      std::fprintf(stderr, "%s\n", stage.error().Message().c_str());
      rc = 1;
      break;
    }
    foreign::importMapping m;
    const auto start = std::chrono::steady_clock::now();
    auto rel = foreign::zoneToStage("bench.example", zone, m, **stage, opts, old);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!rel) {
      std::fprintf(stderr, "%s\n", rel.error().Message().c_str());
      rc = 1;
    }
    best = std::min(best, took.count());
    warnings = m.Warnings.size();
  }
  std::filesystem::remove_all(dir);
  if (rc) return rc;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%d records (%zu bytes, %zu TXT warnings): %.0f ms, %.0f records/s, peak memory %.1f MiB\n", n,
              zone.size(), warnings, best * 1000, n / best, ru.ru_maxrss / 1024.0);
  return 0;
}
