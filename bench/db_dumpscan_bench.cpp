// The dump scanner of the import over a synthetic dump (long extended-INSERT
// lines with some DEFINER, collation and sql_mode lines), plain and gzip,
// read from a file descriptor; and the export's rewrite against a plain copy,
// both into gzip, over the same text.
//
//   db_dumpscan_bench [MiB]   (default 1024)
//
// Prints throughput and the peak resident set after each pass.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "db/export.hpp"
#include "db/import.hpp"
#include "db/stream.hpp"

using namespace kelvra;

namespace {

long peakRSSKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string makeChunk() {
  std::string s;
  s += "/*!50003 CREATE*/ /*!50017 DEFINER=`root`@`localhost`*/ /*!50003 TRIGGER t BEFORE INSERT ON x FOR EACH ROW SET @a=1 */;;\n";
  s += "CREATE TABLE `posts` (\n  `id` int NOT NULL,\n  `body` longtext COLLATE utf8mb4_uca1400_ai_ci\n) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;\n";
  s += "/*!50003 SET sql_mode = 'NO_AUTO_CREATE_USER,STRICT_TRANS_TABLES' */;\n";
  for (int line = 0; line < 8; line++) {
    s += "INSERT INTO `posts` VALUES ";
    for (int row = 0; row < 400; row++)
      s += (row ? "," : "") + std::string("(") + std::to_string(line * 1000 + row) +
           ",'Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor incididunt ut labore')";
    s += ";\n";
  }
  return s;
}

double seconds(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  const std::string chunk = makeChunk();
  char plainPath[] = "/tmp/kelvra-dumpscan-XXXXXX";
  int fd = mkstemp(plainPath);
  int64_t total = 0;
  {
    db::BufWriter w(fd);
    while (total < mib * 1048576) {
      w.Write(chunk);
      total += static_cast<int64_t>(chunk.size());
    }
    w.Flush();
  }
  std::string gzPath = std::string(plainPath) + ".gz";
  {
    int in = ::open(plainPath, O_RDONLY | O_CLOEXEC);
    int out = ::open(gzPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    db::BufWriter w(out);
    db::GzipWriter gz([&](std::string_view d) { return w.Write(d); });
    db::copyDump([&](std::string_view d) { return gz.Write(d); }, db::fdSource(in), false);
    gz.Close();
    w.Flush();
    ::close(in);
    ::close(out);
  }
  std::printf("synthetic dump: %.1f MiB, longest line %zu bytes\n", total / 1048576.0, chunk.size() / 8);

  for (const std::string& path : {std::string(plainPath), gzPath}) {
    int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    auto t0 = std::chrono::steady_clock::now();
    auto text = db::dbImportReader(db::fdSource(in));
    db::dbScanState st{.target = "shop_wp", .known = {"utf8mb4_unicode_ci", "utf8mb4"}, .portable = true};
    base::Error err = db::scanDump((*text)->text(), nullptr, st);
    double s = seconds(t0);
    ::close(in);
    std::printf("scan %-5s %8.1f MB/s of SQL  (%lld lines, %lld definers, err=%s)  peak RSS %ld KiB\n",
                (*text)->gzip ? "gzip" : "plain", st.bytes / s / 1e6, static_cast<long long>(st.lines),
                static_cast<long long>(st.definers), err ? err.Message().c_str() : "none", peakRSSKiB());
  }

  for (bool portable : {false, true}) {
    int in = ::open(plainPath, O_RDONLY | O_CLOEXEC);
    int out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    db::BufWriter w(out);
    db::GzipWriter gz([&](std::string_view d) { return w.Write(d); });
    auto t0 = std::chrono::steady_clock::now();
    auto st = db::copyDump([&](std::string_view d) { return gz.Write(d); }, db::fdSource(in), portable);
    gz.Close();
    w.Flush();
    double s = seconds(t0);
    ::close(in);
    ::close(out);
    std::printf("export copy into gzip, %-8s %6.2f s  %8.1f MB/s\n", portable ? "portable" : "verbatim", s,
                total / s / 1e6);
  }
  ::unlink(plainPath);
  ::unlink(gzPath.c_str());
  return 0;
}
