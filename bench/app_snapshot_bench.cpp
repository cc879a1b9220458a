// Taking and putting back an application restore point of a 20,000-file tree.
//   app_snapshot_bench
// Builds an installation of 200 directories of 100 files (1 to 4 KiB each)
// in a temporary tree on this machine's /tmp, then times appTakeSnapshot
// (the whole tree, no database) and appRestoreSnapshot of it, against
// `cp -a --reflink=auto` of the same tree. Prints the best and the mean of
// 5 runs each, and files per second of the best runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "apps/snapshot.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"

namespace {

using namespace kelvra;

double time(const char* what, int files, const std::function<void()>& fn) {
  double total = 0, best = 1e18;
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    total += took.count();
    best = std::min(best, took.count());
  }
  std::printf("%-36s mean %8.2f ms  best %8.2f ms  %8.0f files/s\n", what, total / 5, best, files / (best / 1000));
  return best;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/app-snapshot-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  paths::SetRootForTesting(tmpl);
  const std::string dir = "/home/bench/domains/site.test/public_html";
  const std::string live = paths::At(dir);
  std::string body(4096, 'x');
  int files = 0;
  for (int d = 0; d < 200; d++) {
    std::filesystem::create_directories(live + "/d" + std::to_string(d));
    for (int f = 0; f < 100; f++, files++)
      std::ofstream(live + "/d" + std::to_string(d) + "/f" + std::to_string(f) + ".php")
          << body.substr(0, 1024 + (f * 37) % 3072);
  }
  apps::AppRecord rec{.ID = "bench:site.test", .App = "bench", .Domain = "site.test", .Account = "bench"};
  apps::appInstance inst{.rec = &rec, .dir = dir};
  inst.acc.Username = "bench";
  opreg::Ctx ctx;
  apps::AppSnapshot snap;
  const double take = time("appTakeSnapshot", files, [&] {
    auto s = apps::appTakeSnapshot(ctx, inst, {.Paths = {"."}}, "update", "");
    if (!s) {
      std::fprintf(stderr, "%s\n", s.error().Message().c_str());
      std::exit(1);
    }
    snap = *s;
  });
  const double restore = time("appRestoreSnapshot", files, [&] {
    if (base::Error err = apps::appRestoreSnapshot(ctx, inst, snap, false)) {
      std::fprintf(stderr, "%s\n", err.Message().c_str());
      std::exit(1);
    }
  });
  const std::string cp = std::string(tmpl) + "/cp";
  int copies = 0;
  const double reference = time("cp -a --reflink=auto", files, [&] {
    const std::string to = cp + std::to_string(copies++);
    if (std::system(("cp -a --reflink=auto " + live + " " + to).c_str()) != 0) std::exit(1);
  });
  std::printf("take / cp: %.2f   restore / cp: %.2f\n", take / reference, restore / reference);
  std::filesystem::remove_all(tmpl);
  return 0;
}
