// Checking a downloaded package file against its signed size and SHA-512.
//   artifact_verify_bench [megabytes]
// Writes a file of random bytes (200 MB by default), takes its digest with
// `sha512sum`, then times verifyArtifactFile and `sha512sum` of the same file
// (each run three times after a warm-up read, the best kept). Prints both,
// and the ratio. Target: within 10% of sha512sum.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "update/artifact.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
  char dir[] = "/tmp/kelvra-artifact-bench-XXXXXX";
  if (!::mkdtemp(dir)) return 1;
  const std::string file = std::string(dir) + "/kelvra-agent_1.0_amd64.deb";
  {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    std::mt19937_64 rng(42);
    std::vector<uint64_t> block(1 << 17);
    for (size_t done = 0; done < megabytes << 20; done += block.size() * 8) {
      for (auto& w : block) w = rng();
      if (::write(fd, block.data(), block.size() * 8) != static_cast<ssize_t>(block.size() * 8)) return 1;
    }
    ::close(fd);
  }
  FILE* p = ::popen(("sha512sum " + file).c_str(), "r");
  char hex[129] = {};
  if (!p || std::fread(hex, 1, 128, p) != 128) return 1;
  ::pclose(p);
  kelvra::update::manifestArtifact art{"kelvra-agent_1.0_amd64.deb", "amd64", hex,
                                       static_cast<int64_t>(megabytes << 20)};

  double ours = 1e9, theirs = 1e9;
  for (int round = 0; round < 4; round++) {
    auto t = Clock::now();
    if (std::system(("sha512sum " + file + " >/dev/null").c_str()) != 0) return 1;
    if (round) theirs = std::min(theirs, since(t));
    t = Clock::now();
    auto r = kelvra::update::verifyArtifactFile(file, art);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
    if (round) ours = std::min(ours, since(t));
  }
  std::printf("%zu MB: verifyArtifactFile %.3f s, sha512sum %.3f s, ratio %.3f\n", megabytes, ours, theirs,
              ours / theirs);
  ::unlink(file.c_str());
  ::rmdir(dir);
  return 0;
}
