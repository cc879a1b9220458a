// Writing an account archive (writeAccountArchive: the descriptor-relative
// walk, libarchive's ustar/PAX writer, the manifest) against GNU tar over
// the same home.
//   archive_write_bench [scale]
// Builds two homes in a temporary directory (paths rooted there): 100,000
// mixed files of 2 GiB in all (1% of 1 MiB, the rest up to 21 KiB), and a
// million small files (up to 512 bytes); `scale` divides both: 4 by default,
// 1 for the full size, longer than scripts/bench.sh's limit.
// Each writer runs once to warm the page cache, then three times; the best
// wall time is shown. "tar -cf /dev/null" is GNU tar's own shortcut (it
// sees /dev/null and reads no file content), so "tar -cf - | cat" is shown
// too, which reads everything as the archive writer must. The peak resident
// memory of this process after each home shows whether memory stays flat.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/writer.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

long peakMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss / 1024;
}

void writeFile(const std::string& path, size_t size, std::vector<char>& buf) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  size_t left = size;
  while (left > 0) {
    const size_t n = std::min(left, buf.size());
    if (::write(fd, buf.data(), n) < 0) break;
    left -= n;
  }
  ::close(fd);
}

// Returns the bytes of content written.
uint64_t makeHome(const std::string& home, long files, bool small) {
  std::vector<char> buf(1 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>('a' + i % 26);
  uint64_t bytes = 0;
  for (long i = 0; i < files; ++i) {
    const std::string dir = home + "/site" + std::to_string(i / 10000) + "/d" + std::to_string(i / 100 % 100);
    if (i % 100 == 0) std::filesystem::create_directories(dir);
    size_t size = small ? static_cast<size_t>(i * 37 % 513) : (i % 100 == 0 ? (1u << 20) : (i * 7919) % 21700);
    writeFile(dir + "/f" + std::to_string(i) + ".dat", size, buf);
    bytes += size;
  }
  return bytes;
}

double seconds(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

template <class F>
double best(F&& run) {
  run();  // warm the cache
  double b = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    run();
    b = std::min(b, seconds(t));
  }
  return b;
}

void shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
}

void measure(const char* label, const std::string& root, const std::string& user, long files, bool small) {
  const std::string home = root + "/home/" + user;
  const auto made = Clock::now();
  const uint64_t bytes = makeHome(home, files, small);
  std::printf("%s: %ld files, %.2f GiB of content (made in %.0f s)\n", label, files, bytes / double(1 << 30),
              seconds(made));
  state::NodeState node;
  node.Hostname = "bench.example";
  state::Account account;
  account.Username = user;
  opreg::Ctx ctx;
  archive::AccountBackupResult r;
  const std::string out = root + "/out.tar";
  const double ours = best([&] {
    r = {};
    base::Error err = archive::writeAccountArchive(ctx, node, account, out, {}, r);
    if (err) std::fprintf(stderr, "writeAccountArchive: %s\n", err.Message().c_str());
  });
  const double oursNull = best([&] {
    archive::AccountBackupResult n;
    (void)archive::writeAccountArchive(ctx, node, account, "/dev/null", {}, n);
  });
  const double tarNull = best([&] { shell("tar -cf /dev/null -C " + root + "/home " + user); });
  const double tarCat = best([&] { shell("tar -cf - -C " + root + "/home " + user + " | cat >/dev/null"); });
  const double tarFile = best([&] { shell("tar -cf " + root + "/gnu.tar -C " + root + "/home " + user); });
  std::printf("  writeAccountArchive to a file    %7.2f s  %7.0f MiB/s  (%lld entries' content, archive %.2f GiB)\n",
              ours, bytes / ours / (1 << 20), static_cast<long long>(r.Contents.HomeFiles),
              r.Bytes / double(1 << 30));
  std::printf("  writeAccountArchive to /dev/null %7.2f s\n", oursNull);
  std::printf("  tar -cf file                     %7.2f s  ratio %.2f\n", tarFile, ours / tarFile);
  std::printf("  tar -cf - | cat >/dev/null       %7.2f s  ratio %.2f (to /dev/null)\n", tarCat, oursNull / tarCat);
  std::printf("  tar -cf /dev/null (reads no data) %6.2f s  ratio %.2f (to /dev/null)\n", tarNull, oursNull / tarNull);
  std::printf("  peak resident memory of the writer: %ld MiB\n", peakMiB());
  std::filesystem::remove_all(home);
  std::filesystem::remove(out);
  std::filesystem::remove(root + "/gnu.tar");
}

}  // namespace

int main(int argc, char** argv) {
  const long scale = argc > 1 ? std::max(1L, std::atol(argv[1])) : 4;
  char tmpl[] = "/var/tmp/archive-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::string root = tmpl;
  paths::SetRootForTesting(root);
  measure("mixed home", root, "mixed", 100000 / scale, false);
  measure("small files", root, "small", 1000000 / scale, true);
  std::filesystem::remove_all(root);
  return 0;
}
