// Start-up cost of the program: whole-process time of `kelvctl version` and
// `kelvctl help` (registry registered and validated) against a bare
// `/bin/true` exec.
//
//   startup_bench [path/to/kelvctl] [runs]
//
// The default kelvctl is the one in this build tree; 200 runs each.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

std::string defaultKelvctl() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "kelvctl";
  std::string dir(self, static_cast<size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));          // .../bench
  return dir.substr(0, dir.rfind('/')) + "/src/app/kelvctl";
}

// Mean wall time of one spawn-and-wait, in microseconds.
double meanMicros(const std::vector<std::string>& args, int runs) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; i++) {
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
      std::fprintf(stderr, "cannot run %s\n", argv[0]);
      std::exit(1);
    }
    int status;
    ::waitpid(pid, &status, 0);
  }
  auto elapsed = std::chrono::steady_clock::now() - start;
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::micro>(elapsed).count() / runs;
}

}  // namespace

int main(int argc, char** argv) {
  std::string kelvctl = argc > 1 ? argv[1] : defaultKelvctl();
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  if (runs < 1) runs = 1;
  meanMicros({"/bin/true"}, 10);  // warm the page cache
  meanMicros({kelvctl, "version"}, 10);
  double base = meanMicros({"/bin/true"}, runs);
  double version = meanMicros({kelvctl, "version"}, runs);
  double help = meanMicros({kelvctl, "help"}, runs);
  std::printf("runs per command: %d\n", runs);
  std::printf("%-18s %9.1f us\n", "/bin/true", base);
  std::printf("%-18s %9.1f us  ratio %.2f  (+%.1f us)\n", "kelvctl version", version, version / base, version - base);
  std::printf("%-18s %9.1f us  ratio %.2f  (+%.1f us)\n", "kelvctl help", help, help / base, help - base);
  return 0;
}
