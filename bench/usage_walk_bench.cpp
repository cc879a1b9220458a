// One disk-usage walk of a home of 1,000,000 files in 100,000 directories on
// tmpfs, against `du -s --block-size=512` of the same tree (goal: at most
// 1.3 times du's time).
//   usage_walk_bench [rounds]
// The tree is made under /dev/shm: 10 x 10 x 10 x 100 leaf directories four
// levels deep (so the hotspot table holds 100,000 entries), ten empty files
// in each. Both walks run once untimed to warm the caches; then each round
// times one Walk (which also writes the cache file) and one du. The peak RSS
// of the process is reported after the walks.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "telemetry/usage.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

bool du(const std::string& dir) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execlp("du", "du", "-s", "--block-size=512", dir.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  char tmpl[] = "/dev/shm/usage-walk-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, home = dir + "/home";
  const auto made = Clock::now();
  for (int a = 0; a < 10; a++)
    for (int b = 0; b < 10; b++)
      for (int c = 0; c < 10; c++)
        for (int d = 0; d < 100; d++) {
          const std::string leaf = home + "/a" + std::to_string(a) + "/b" + std::to_string(b) + "/c" +
                                   std::to_string(c) + "/d" + std::to_string(d);
          std::filesystem::create_directories(leaf);
          for (int f = 0; f < 10; f++) std::ofstream(leaf + "/f" + std::to_string(f));
        }
  std::printf("tree made in %.0f ms\n", ms(made));
  telemetry::Sweeper s{.Dir = dir + "/cache", .Home = [&](std::string_view) { return home; }};
  auto warm = s.Walk("bench");
  if (!warm || !du(home)) return 1;
  std::vector<double> walks, dus;
  for (int r = 0; r < rounds; r++) {
    auto t0 = Clock::now();
    auto b = s.Walk("bench");
    walks.push_back(ms(t0));
    if (!b || b->Inodes != 1'000'000 + 100'000 + 1'000 + 100 + 10 + 1) return 1;
    t0 = Clock::now();
    if (!du(home)) return 1;
    dus.push_back(ms(t0));
  }
  std::sort(walks.begin(), walks.end());
  std::sort(dus.begin(), dus.end());
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  std::printf("walk of 1000000 files in 101111 directories: best %.0f ms, median %.0f ms\n", walks.front(),
              walks[walks.size() / 2]);
  std::printf("du -s --block-size=512:                      best %.0f ms, median %.0f ms\n", dus.front(),
              dus[dus.size() / 2]);
  std::printf("ratio of medians %.2f (goal at most 1.3); peak RSS %ld MiB (%d rounds)\n",
              walks[walks.size() / 2] / dus[dus.size() / 2], ru.ru_maxrss / 1024, rounds);
  std::filesystem::remove_all(dir);
  return 0;
}
