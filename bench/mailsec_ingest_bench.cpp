// The report intake.
//   mailsec_ingest_bench
// Spools 500 report mails (gzip in base64, zip in base64 and plain XML, one
// third each; 50 records a report; 10 domains; one day) into a temporary
// store and times one ingestion run; then times ParseAggregate on one report
// of 10,000 records; then measures the peak resident size of a child that
// takes apart a zip bomb of 1 GiB of zeros.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fmt.hpp"
#include "mailsec/aggregate.hpp"
#include "mailsec/fixtures_testing.hpp"
#include "mailsec/mime.hpp"
#include "mailsec/store.hpp"

namespace {

using namespace kelvra;
using namespace kelvra::mailsec::testing;
namespace fs = std::filesystem;

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/mailsec-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const fs::path root = tmpl;
  const int64_t day = 1710028800;
  for (int i = 0; i < 500; ++i) {
    std::string domain = base::Sprintf("domain%d.example", i % 10);
    std::string doc = Feedback(base::Sprintf("reporter%d.example", i / 10), std::to_string(i), day, 50, domain);
    std::string mail;
    switch (i % 3) {
      case 0: mail = GzipReportMail(doc); break;
      case 1: mail = Message({{"application/zip", "base64", Base64Lines(Zip({{"r.xml", doc}}))}}); break;
      default: mail = Message({{"text/xml", "", doc}}); break;
    }
    fs::path dir = root / "spool/incoming" / domain;
    fs::create_directories(dir);
    std::ofstream(dir / base::Sprintf("%04d.eml", i), std::ios::binary) << mail;
  }
  mailsec::Store store{root / "state", root / "spool", {}};
  auto t = std::chrono::steady_clock::now();
  auto r = store.Ingest();
  double took = msSince(t);
  if (!r || r->Aggregate != 500) {
    std::fprintf(stderr, "ingest filed %lld reports\n", r ? static_cast<long long>(r->Aggregate) : -1LL);
    return 1;
  }
  std::printf("ingest 500 messages            %8.1f ms   %6.0f messages/s\n", took, 500 / (took / 1000));

  std::string big = Feedback("big.example", "b", day, 10000);
  double best = 1e18;
  for (int i = 0; i < 5; ++i) {
    t = std::chrono::steady_clock::now();
    auto rep = mailsec::ParseAggregate("example.com", big, base::Time::Now());
    if (!rep) return 1;
    best = std::min(best, msSince(t));
  }
  std::printf("parse one 10,000-record report %8.1f ms   (%zu bytes)\n", best, big.size());

  std::string zeros(256u << 20, '\0');
  std::string bomb = Zip({{"a", zeros}, {"b", zeros}, {"c", zeros}, {"d", zeros}});
  zeros.clear();
  zeros.shrink_to_fit();
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    size_t total = 0;
    for (const auto& d : mailsec::Documents(bomb)) total += d.size();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("zip bomb (%zu bytes) expands to %zu MiB, peak RSS %ld MiB\n", bomb.size(), total >> 20,
                ru.ru_maxrss / 1024);
    std::fflush(stdout);
    _exit(0);
  }
  waitpid(pid, nullptr, 0);
  fs::remove_all(root);
  return 0;
}
