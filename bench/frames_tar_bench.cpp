// A 500 MiB frame stream of 2,000 members, read from a file through
// readFrames and framesAsTar (the writer thread and the pipe) and read back
// with libarchive, best of 3; MiB/s (the floor is 300) and the process's peak
// memory, which stays flat (the 64 KiB frame buffer and the pipe).
//   build-bench/bench/frames_tar_bench [members] [KiB per member]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foreign/tar.hpp"
#include "imports/frames.hpp"

int main(int argc, char** argv) {
  using namespace kelvra;
  const int members = argc > 1 ? std::atoi(argv[1]) : 2000;
  const size_t kib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 256;
  char path[] = "/tmp/frames-tar-bench.XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) return 1;
  ::unlink(path);
  const std::string body(kib << 10, 'x');
  int64_t total = 0;
  for (int i = 0; i < members; ++i) {
    const std::string head = "backup/member" + std::to_string(i) + "\n" + std::to_string(body.size()) + "\n";
    if (::write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size()) ||
        ::write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
      return 1;
    }
    total += static_cast<int64_t>(body.size());
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  double best = 1e18;
  for (int round = 0; round < 3; ++round) {
    ::lseek(fd, 0, SEEK_SET);
    const auto start = std::chrono::steady_clock::now();
    auto stream = imports::framesAsTar(std::make_unique<foreign::FdReader>(fd), [] { return base::Error(); });
    auto tar = foreign::TarReader::open(*stream);
    if (!tar) {
      std::fprintf(stderr, "%s\n", tar.error().Message().c_str());
      return 1;
    }
    std::vector<char> buf(1 << 16);
    int seen = 0;
    int64_t bytes = 0;
    foreign::TarHeader h;
    for (;;) {
      auto more = (*tar)->Next(h);
      if (!more) {
        std::fprintf(stderr, "%s\n", more.error().Message().c_str());
        return 1;
      }
      if (!*more) break;
      ++seen;
      for (;;) {
        auto got = (*tar)->Read(buf.data(), buf.size());
        if (!got || *got == 0) break;
        bytes += static_cast<int64_t>(*got);
      }
    }
    if (base::Error err = stream->Close()) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (seen != members || bytes != total) {
      std::fprintf(stderr, "read back %d members, %lld bytes\n", seen, static_cast<long long>(bytes));
      return 1;
    }
    best = std::min(best, took.count());
  }
  ::close(fd);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("%d members, %.0f MiB: %.0f ms, %.0f MiB/s, peak memory %.1f MiB (%.1f MiB before the runs)\n", members,
              static_cast<double>(total) / (1 << 20), best * 1000, static_cast<double>(total) / (1 << 20) / best,
              ru.ru_maxrss / 1024.0, before.ru_maxrss / 1024.0);
  return 0;
}
