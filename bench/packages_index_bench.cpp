// The published package index reader.
//   packages_index_bench [megabytes]
// Generates a Packages index of about 50 MB (stanzas of the size Debian's
// have, a few hundred packages with many versions each), gzips it to a
// temporary file, then streams it through the gzip stream and the index
// parser, as the version view reads it, and times `zcat >/dev/null` of the
// same file. Prints both wall times, the ratio and the peak resident size.
// Target: within 1.5 times zcat's time, memory independent of the index size.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/fmt.hpp"
#include "update/versions.hpp"

namespace {

using namespace kelvra;
using Clock = std::chrono::steady_clock;

long peakRSSKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  char dir[] = "/tmp/kelvra-index-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string file = std::string(dir) + "/Packages.gz";
  gzFile gz = gzopen(file.c_str(), "wb6");
  size_t written = 0, stanzas = 0;
  const std::string description(300, 'd');
  while (written < megabytes << 20) {
    std::string s = base::Sprintf(
        "Package: kelvra-pkg%d\nVersion: 1.%d.%d-1\nArchitecture: amd64\nMaintainer: Kelvra <pkg@example.test>\n"
        "Installed-Size: 1234\nDepends: libc6 (>= 2.36), libssl3 (>= 3.0.0)\nFilename: pool/main/k/kelvra-pkg%d/"
        "kelvra-pkg%d_1.%d.%d-1_amd64.deb\nSize: 123456\nSHA256: %064d\nDescription: a package\n %s\n\n",
        static_cast<int64_t>(stanzas % 400), static_cast<int64_t>(stanzas / 400), static_cast<int64_t>(stanzas % 7),
        static_cast<int64_t>(stanzas % 400), static_cast<int64_t>(stanzas % 400), static_cast<int64_t>(stanzas / 400),
        static_cast<int64_t>(stanzas % 7), static_cast<int64_t>(stanzas), description);
    gzwrite(gz, s.data(), static_cast<unsigned>(s.size()));
    written += s.size();
    stanzas++;
  }
  gzclose(gz);

  auto t = Clock::now();
  if (std::system(("zcat " + file + " >/dev/null").c_str()) != 0) return 1;
  const double zcat = since(t);

  t = Clock::now();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  update::packagesIndexParser parser;
  update::gunzipStream stream([&](std::string_view text) { return parser.Feed(text); });
  std::string buf(64 << 10, '\0');
  base::Error err;
  for (ssize_t n; !err && (n = ::read(fd, buf.data(), buf.size())) > 0;) err = stream.Feed(std::string_view(buf.data(), n));
  ::close(fd);
  if (!err) err = stream.Finish();
  if (!err) err = parser.Finish();
  const double ours = since(t);
  if (err) {
    std::fprintf(stderr, "index: %s\n", err.Message().c_str());
    return 1;
  }
  size_t versions = 0;
  for (const auto& [name, list] : parser.table()) versions += list.size();
  std::printf("index of %zu MB (%zu stanzas, %zu packages, %zu versions)\n", written >> 20, stanzas,
              parser.table().size(), versions);
  std::printf("zcat >/dev/null   %.3f s\nindex reader      %.3f s\nratio             %.2f (target 1.5 or less)\n", zcat,
              ours, ours / zcat);
  std::printf("peak resident size %ld KiB\n", peakRSSKiB());
  std::system(("rm -rf " + std::string(dir)).c_str());
  return ours / zcat <= 1.5 ? 0 : 2;
}
