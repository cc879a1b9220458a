// A bulk run over a directory of DirectAdmin backups with several accounts in
// flight, the import pipeline replaced by a sleep: the wall time of the pass
// against accounts × import time (imports are serialised; the fetches of
// this source overlap them), and how often run.json is written per account,
// counted by inotify on the run's directory.
//
//   import_bulk_bench [accounts] [parallel] [import ms] [dir]   (default 50, 4, 20, /dev/shm)
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "imports/bulk.hpp"

using namespace kelvra;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

}  // namespace

int main(int argc, char** argv) {
  const int accounts = argc > 1 ? std::atoi(argv[1]) : 50;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 4;
  const int importMs = argc > 3 ? std::atoi(argv[3]) : 20;
  const std::string base = argc > 4 ? argv[4] : "/dev/shm";
  char tmpl[4096];
  std::snprintf(tmpl, sizeof tmpl, "%s/import-bulk-bench-XXXXXX", base.c_str());
  if (!::mkdtemp(tmpl)) {
    std::perror("mkdtemp");
    return 1;
  }
  paths::SetRootForTesting(tmpl);
  const std::string root = tmpl;
  std::filesystem::create_directories(root + "/etc/kelvra");
  writeFile(root + "/etc/kelvra/node.yaml", "hostname: bench.test\nroles: [web]\n");
  const std::string backups = root + "/backups";
  std::filesystem::create_directories(backups);
  for (int i = 0; i < accounts; ++i) writeFile(backups + "/user.admin.u" + std::to_string(1000 + i) + ".tar", "x");

  opreg::Ctx ctx;
  imports::fleetParams p{.Platform = "directadmin", .Source = backups, .Parallel = parallel};
  auto made = imports::loadOrCreateRun(ctx, p);
  if (!made) {
    std::fprintf(stderr, "run: %s\n", made.error().Message().c_str());
    return 1;
  }
  const std::string id = made->first.ID;

  const int in = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  // The temporary file's creation between two renames keeps the kernel from
  // folding identical rename events together.
  inotify_add_watch(in, imports::MigrationRunDir(id).c_str(), IN_CREATE | IN_MOVED_TO);
  std::atomic<bool> done{false};
  int64_t writes = 0;
  std::thread counter([&] {
    alignas(inotify_event) char buf[1 << 16];
    for (;;) {
      const ssize_t n = ::read(in, buf, sizeof buf);
      if (n <= 0) {
        if (done) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
        if ((e->mask & IN_MOVED_TO) && e->len && std::strcmp(e->name, "run.json") == 0) ++writes;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  });

  imports::fleetSeams seams;
  seams.pipeline = [&](opreg::Ctx&, state::NodeState&, std::string_view, std::string_view user,
                       const imports::importInput&, const imports::commonImportParams&)
      -> base::Result<imports::ImportResult> {
    std::this_thread::sleep_for(std::chrono::milliseconds(importMs));
    return imports::ImportResult{.Account = std::string(user), .OK = true};
  };
  const double t0 = now();
  auto got = imports::runFleetImport(ctx, {.Platform = "directadmin", .Resume = id}, seams);
  const double secs = now() - t0;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  done = true;
  counter.join();
  if (!got) {
    std::fprintf(stderr, "pass: %s\n", got.error().Message().c_str());
    return 1;
  }
  // One write starts the pass and one ends it; the rest are the accounts'.
  std::printf("accounts %d, parallel %d, import %d ms: pass %.3f s (serialised imports alone %.3f s), "
              "run.json written %lld times, %.2f per account, state %s\n",
              accounts, parallel, importMs, secs, accounts * importMs / 1000.0, static_cast<long long>(writes),
              static_cast<double>(writes - 2) / accounts, got->State.c_str());
  std::filesystem::remove_all(root);
  return 0;
}
