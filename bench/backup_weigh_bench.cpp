// The node backup's weighing and its after-check over homes their accounts
// filled to the bounds, with real restic on a repository of its own.
//   backup_weigh_bench [homes]
// Makes `homes` homes (default 8) of 2,000 ordinary files each and backs
// them up as a node backup does (runNodeBackup: weighing, restic, the
// after-check); then gives half of the homes 32 chains of 2,100
// directories each (past PATH_MAX, each left out at its top) and the other
// half 32 sparse files of 1 TiB each (each left out by name), and prints:
// the weighing of the homes (weighHomes, best of three) with what it left
// out; the after-check alone (heldIn of every path left out, over the new
// snapshot); and two node backups of the hostile homes beside the ordinary
// one, each whole run's wall time and what it took more. restic runs as
// the program runs it (a key derivation at restic's own parameters in each
// call), against a local repository through a stand-in "restic" first on
// PATH that only sets the repository.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "backup/holes.hpp"
#include "backup/node_backup.hpp"
#include "backup/secrets.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "homedoor/door.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

bool writeFile(const std::string& path, const std::string& text, off_t size = 0) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                  (size == 0 || ::ftruncate(fd, size) == 0);
  ::close(fd);
  return ok;
}

// A chain of `depth` directories "d" at root, made by descriptors.
bool chain(const std::string& root, int depth) {
  if (::mkdir(root.c_str(), 0755) != 0) return false;
  int fd = ::open(root.c_str(), O_DIRECTORY | O_CLOEXEC);
  for (int i = 0; fd >= 0 && i < depth; ++i) {
    const int next = ::mkdirat(fd, "d", 0755) == 0 ? ::openat(fd, "d", O_DIRECTORY | O_CLOEXEC) : -1;
    ::close(fd);
    fd = next;
  }
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const int homes = argc > 1 ? std::atoi(argv[1]) : 8;
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/backup-weigh-bench-XXXXXX";
  if (!mkdtemp(dir.data())) return 1;
  paths::SetRootForTesting(dir + "/root");
  if (backup::writeBackupEnv({{"RESTIC_PASSWORD", "bench"}}, true)) return 1;
  std::filesystem::create_directories(dir + "/bin");
  {
    std::ofstream s(dir + "/bin/restic");
    s << "#!/bin/sh\nRESTIC_REPOSITORY=\"$BENCH_REPO\" exec /usr/bin/restic \"$@\"\n";
  }
  ::chmod((dir + "/bin/restic").c_str(), 0755);
  ::setenv("PATH", (dir + "/bin:" + ::getenv("PATH")).c_str(), 1);
  ::setenv("BENCH_REPO", (dir + "/repo").c_str(), 1);
  const state::BackupConfig b{.Target = "rest", .Endpoint = "http://127.0.0.1:1", .Repo = "web1"};
  const state::NodeState node{.Hostname = "web1.example.com", .Roles = {"backup"}};
  opreg::Ctx ctx;
  ctx.Log = [](const std::string&) {};
  ctx.Warn = [](const std::string&) {};
  const std::string home = paths::At("/home");
  for (int h = 0; h < homes; ++h)
    for (int f = 0; f < 2000; ++f)
      if (!writeFile(home + "/u" + std::to_string(h) + "/public_html/d" + std::to_string(f % 40) + "/page" +
                         std::to_string(f) + ".html",
                     "<p>page " + std::to_string(f) + " of home " + std::to_string(h) + "</p>\n"))
        return 1;
  auto run = [&](const char* what) -> double {
    const auto t = Clock::now();
    auto r = backup::runNodeBackup(ctx, node, false, b);
    const double s = since(t);
    if (!r) {
      std::fprintf(stderr, "%s: %s\n", what, r.error().Message().c_str());
      std::exit(1);
    }
    std::printf("%-34s %7.2f s  snapshot %s, %lld files, %zu warnings\n", what, s, r->SnapshotID.c_str(),
                static_cast<long long>(r->Files), r->Warnings.size());
    return s;
  };
  std::printf("%d homes of 2000 files; half then get 32 chains of 2100 directories each, half 32 files of 1 TiB "
              "of holes each\n",
              homes);
  run("first node backup (all new)");
  const double ordinary = run("ordinary node backup");

  const auto made = Clock::now();
  for (int h = 0; h < homes; ++h)
    for (int i = 0; i < 32; ++i) {
      const std::string at = home + "/u" + std::to_string(h) + "/x" + std::to_string(i);
      if (h % 2 == 0 ? !chain(at, 2100) : !writeFile(at, "", off_t{1} << 40)) return 1;
    }
  std::printf("made the chains and holes in %.2f s\n", since(made));

  double best = 1e9;
  backup::LeftOut w;
  for (int round = 0; round < 3; ++round) {
    const auto t = Clock::now();
    auto got = backup::weighHomes(home);
    best = std::min(best, since(t));
    if (!got) return std::fprintf(stderr, "%s\n", got.error().Message().c_str()), 1;
    w = std::move(*got);
  }
  std::printf("weighing of the homes               %7.1f ms  %zu paths left out, %zu parts kept\n", best * 1e3,
              w.paths.size(), w.parts.size());

  const double hostile = run("node backup, chains and holes");
  const double next = run("the next node backup");
  auto snap = backup::resolveSnapshot("latest", {"node"}, b);
  if (!snap) return std::fprintf(stderr, "%s\n", snap.error().Message().c_str()), 1;
  const auto t = Clock::now();
  auto held = backup::heldIn(b, snap->ID, w.paths);
  const double check = since(t);
  if (!held) return std::fprintf(stderr, "%s\n", held.error().Message().c_str()), 1;
  std::printf("after-check of %zu paths left out   %7.1f ms  %zu held, %zu unchecked\n", w.paths.size(), check * 1e3,
              held->held.size(), held->unchecked.size());
  std::printf("more than an ordinary run: %.2f s, the next %.2f s\n", hostile - ordinary, next - ordinary);
  // The chains by descriptors: their paths are longer than the kernel takes.
  for (int h = 0; h < homes; h += 2)
    if (auto door = homedoor::Door::Open(home + "/u" + std::to_string(h), homedoor::kAnyOwner))
      for (int i = 0; i < 32; ++i) (void)door->RemoveTree("x" + std::to_string(i));
  std::filesystem::remove_all(dir);
  return 0;
}
