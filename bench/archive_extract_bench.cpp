// Unpacking an account archive (extractSelected: every directory reached
// from a descriptor of the root without following links, the verified ones
// kept open) against GNU tar -xf of the same archive.
//   archive_extract_bench [entries]
// Makes a tree of 50,000 files (default; 200000 is the full size, longer
// than scripts/bench.sh's limit) of up to 2 KiB at depth 8 in a
// temporary directory, packs it with GNU tar, then unpacks it into a fresh
// directory with each, three times after one warm-up; the best wall time is
// shown, and the ratio.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "archive/extract.hpp"

using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

template <class F>
double best(const std::string& into, F&& run) {
  double b = 1e9;
  for (int i = 0; i < 4; ++i) {
    std::filesystem::remove_all(into);
    std::filesystem::create_directories(into);
    const auto t = Clock::now();
    run();
    if (i > 0) b = std::min(b, seconds(t));
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const long entries = argc > 1 ? std::max(100L, std::atol(argv[1])) : 50000;
  char tmpl[] = "/var/tmp/archive-extract-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  const std::string src = root + "/src";
  std::string blob(2048, 'k');
  for (long i = 0; i < entries; ++i) {
    std::string dir = src;
    for (long level = 0, n = i / 40; level < 7; ++level, n /= 3) dir += "/d" + std::to_string(n % 3 + level * 3);
    if (i % 40 == 0) std::filesystem::create_directories(dir);
    std::ofstream(dir + "/f" + std::to_string(i)).write(blob.data(), static_cast<std::streamsize>(i % 2049));
  }
  const std::string tar = root + "/a.tar";
  if (std::system(("tar -cf " + tar + " -C " + src + " .").c_str()) != 0) return 1;
  std::filesystem::remove_all(src);
  struct stat st{};
  ::stat(tar.c_str(), &st);
  const std::string into = root + "/out";
  const double ours = best(into, [&] {
    kelvra::base::Error err = kelvra::archive::extractSelected(tar, into);
    if (err) std::fprintf(stderr, "extractSelected: %s\n", err.Message().c_str());
  });
  const double gnu = best(into, [&] {
    if (std::system(("tar -xf " + tar + " -C " + into).c_str()) != 0) std::fprintf(stderr, "tar -xf failed\n");
  });
  std::printf("%ld files at depth 8, archive %.0f MiB\n", entries, st.st_size / 1048576.0);
  std::printf("  extractSelected  %6.2f s\n", ours);
  std::printf("  tar -xf          %6.2f s  ratio %.2f\n", gnu, ours / gnu);
  std::filesystem::remove_all(root);
  return 0;
}
