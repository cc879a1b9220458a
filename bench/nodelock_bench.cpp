// Node write lock and program runner costs.
//   nodelock_bench [iterations]
// Prints the mean time of an uncontended lock acquire+release (with the
// holder record written and removed), and of RunQ("/bin/true") against a
// bare fork+exec+wait of the same program.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "nodelock/lock.hpp"
#include "sys/run.hpp"

namespace {

double mean_us(int n, const std::function<void()>& fn) {
  fn();  // warm up
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) fn();
  std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace kelvra;
  int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  char tmpl[] = "/tmp/kelvra-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  std::string dir = std::string(tmpl) + "/tasks";

  double lock = mean_us(n, [&] {
    auto h = nodelock::AcquireWait(dir, base::Duration());
    if (!h) std::abort();
    (*h)->Describe(nodelock::Holder{.Op = "bench", .Actor = "cli"});
    (*h)->Release();
  });
  int runs = n / 4 > 0 ? n / 4 : 1;
  double runq = mean_us(runs, [] {
    if (sys::RunQ("/bin/true")) std::abort();
  });
  double bare = mean_us(runs, [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/true", "true", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st;
    ::waitpid(pid, &st, 0);
  });
  std::printf("lock acquire+describe+release (uncontended): %8.1f us\n", lock);
  std::printf("RunQ(/bin/true):                             %8.1f us\n", runq);
  std::printf("bare fork+exec+wait of /bin/true:            %8.1f us\n", bare);
  std::printf("RunQ / bare:                                 %8.2f\n", runq / bare);
  std::filesystem::remove_all(tmpl);
  return 0;
}
