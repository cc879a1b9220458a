// A migration backup staged from memory into a tmpfs, sealed chunk by chunk,
// and read back as the plain stream through OpenStagedBackup; the body
// arrives in 64 KiB pieces as the agent's route reads them. Resident memory
// is measured before staging and after reading back.
//
//   upload_stage_bench [MiB] [dir]   (default 2048, /dev/shm)
#include <openssl/rand.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "imports/upload.hpp"

using namespace kelvra;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

long rssKiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t mib = argc > 1 ? std::atoll(argv[1]) : 2048;
  const std::string base = argc > 2 ? argv[2] : "/dev/shm";
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/upload-bench-XXXXXX", base.c_str());
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  paths::SetRootForTesting(tmpl);

  // 4 MiB of random bytes, handed out again and again.
  std::vector<char> pattern(4 << 20);
  RAND_bytes(reinterpret_cast<unsigned char*>(pattern.data()), static_cast<int>(pattern.size()));
  const int64_t total = mib << 20;
  int64_t sent = 0;
  imports::UploadBody body = [&](char* buf, size_t n) -> base::Result<size_t> {
    const size_t take = static_cast<size_t>(std::min<int64_t>({static_cast<int64_t>(n), 64 << 10, total - sent}));
    const size_t at = static_cast<size_t>(sent % static_cast<int64_t>(pattern.size()));
    const size_t first = std::min(take, pattern.size() - at);
    std::memcpy(buf, pattern.data() + at, first);
    std::memcpy(buf + first, pattern.data(), take - first);
    sent += static_cast<int64_t>(take);
    return take;
  };

  // The key exists before the measurement starts.
  (void)imports::migrationUploadKey(true);
  const long rss0 = rssKiB();
  double t0 = now();
  auto staged = imports::StageMigrationUpload("bench.tar", "bench", body);
  const double stageSecs = now() - t0;
  if (!staged) {
    std::fprintf(stderr, "staging: %s\n", staged.error().Message().c_str());
    return 1;
  }
  const long rssStaged = rssKiB();

  t0 = now();
  auto stream = imports::OpenStagedBackup(staged->ID, staged->Name);
  if (!stream) {
    std::fprintf(stderr, "opening: %s\n", stream.error().Message().c_str());
    return 1;
  }
  std::vector<char> buf(1 << 20);
  int64_t read = 0;
  bool same = true;
  for (;;) {
    auto got = (*stream)->Read(buf.data(), buf.size());
    if (!got) {
      std::fprintf(stderr, "reading: %s\n", got.error().Message().c_str());
      return 1;
    }
    if (*got == 0) break;
    // One byte per read checked against the pattern.
    same = same && buf[0] == pattern[static_cast<size_t>(read % static_cast<int64_t>(pattern.size()))];
    read += static_cast<int64_t>(*got);
  }
  (void)(*stream)->Close();
  const double readSecs = now() - t0;
  const long rssRead = rssKiB();

  const double size = static_cast<double>(total) / (1 << 20);
  std::printf("body          %lld MiB in 64 KiB pieces, staged under %s\n", static_cast<long long>(mib), base.c_str());
  std::printf("stage         %.2f s  %.0f MiB/s\n", stageSecs, size / stageSecs);
  std::printf("read back     %.2f s  %.0f MiB/s  (%lld bytes, %s)\n", readSecs, size / readSecs,
              static_cast<long long>(read), read == total && same ? "equal" : "DIFFERENT");
  std::printf("resident      +%ld KiB after staging, +%ld KiB after reading back\n", rssStaged - rss0, rssRead - rss0);
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return read == total && same ? 0 : 1;
}
