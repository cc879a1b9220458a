// The node store backend's answer on an unchanged node.yaml.
//   nodestore_backend_bench [calls]
// Writes a node record into a temporary tree, asks storeBackend once to fill
// its cache, then times the given number of calls (default 1,000,000) on
// one thread and on four threads at once. Prints the time per call (goal:
// under 2 µs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "dbserver/nodestore.hpp"

namespace {

using namespace kelvra;

double perCall(int threads, long calls) {
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; t++)
    pool.emplace_back([calls] {
      for (long i = 0; i < calls; i++)
        if (dbserver::storeBackend() != "postgres") std::abort();
    });
  for (auto& t : pool) t.join();
  std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
  char tmpl[] = "/tmp/nodestore-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  paths::SetRootForTesting(tmpl);
  if (base::Error err = base::MkdirAll(paths::At("/etc/kelvra"), 0755)) return 1;
  if (!base::WriteFileAtomic(paths::At("/etc/kelvra/node.yaml"),
                             "hostname: n1.example.test\nroles: [mail, dns]\nstore:\n  backend: postgres\n  major: \"15\"\n",
                             0644))
    return 1;
  dbserver::storeBackend();
  std::printf("storeBackend, 1 thread:  %.3f µs per call (%ld calls)\n", perCall(1, calls), calls);
  std::printf("storeBackend, 4 threads: %.3f µs per call per thread (%ld calls each)\n", perCall(4, calls / 4), calls / 4);
  std::filesystem::remove_all(tmpl);
  return 0;
}
