// measureAddressTraffic over the access logs of 20 moving sites with 500,000
// lines each (nginx's format, the local address last, a third of the lines
// on the old address), written once into a temporary root. Reports lines per
// second and the process's peak memory before and after the scans: the logs
// are streamed, so the peak does not grow with them.
//   ip_migrate_measure_bench
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "base/paths_testing.hpp"
#include "base/time.hpp"
#include "ip/migrate.hpp"

namespace {

long peakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main() {
  using namespace kelvra;
  using Clock = std::chrono::steady_clock;
  char tmpl[] = "/tmp/ipm-bench-XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  paths::SetRootForTesting(root);
  const int sites = 20, lines = 500000;
  const std::string when = base::Time::Now().UTC().Format("02/Jan/2006:15:04:05 -0700");
  ip::IPMigration m{.ID = "ipm-1-000000", .From = "203.0.113.1", .To = "198.51.100.7"};
  m.Overlap.emplace();
  std::filesystem::create_directories(root + "/var/log/kelvra/domains");
  for (int s = 0; s < sites; s++) {
    const std::string site = "site" + std::to_string(s) + ".example";
    m.Overlap->Sites.push_back(site);
    std::FILE* f = std::fopen((root + "/var/log/kelvra/domains/" + site + ".nginx.access.log").c_str(), "w");
    for (int i = 0; i < lines; i++)
      std::fprintf(f, "192.0.2.%d - - [%s] \"GET /page/%d HTTP/1.1\" 200 %d \"-\" \"Mozilla/5.0 (X11; Linux x86_64)\" 412 %s\n",
                   i % 250, when.c_str(), i, 1000 + i % 5000, i % 3 ? "198.51.100.7" : "203.0.113.1");
    std::fclose(f);
  }
  state::NodeState node;
  node.Webserver = "nginx";
  const long before = peakKiB();
  const int rounds = 3;
  auto start = Clock::now();
  ip::IPMigSample s;
  for (int r = 0; r < rounds; r++) s = ip::measureAddressTraffic(node, m, 24);
  std::chrono::duration<double> took = Clock::now() - start;
  const double total = double(sites) * lines * rounds;
  std::printf("measureAddressTraffic: %d sites x %d lines: %.2f million lines per second (old %lld, new %lld)\n", sites,
              lines, total / took.count() / 1e6, (long long)s.Old, (long long)s.New);
  std::printf("peak memory: %ld KiB before the scans, %ld KiB after\n", before, peakKiB());
  std::filesystem::remove_all(root);
  return 0;
}
