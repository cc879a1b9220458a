// A customer backup's create through the real worker (this program, started
// by the launcher as a test account in a private node: a mount namespace
// with copies of the user database and tmpfs over /home, /etc/kelvra,
// /run/kelvra and /sys/fs/cgroup), to the local destination and through
// `rclone serve sftp` on loopback, against
//   tar -cf - -C <home> . | rclone rcat <same place>
// of the same home. Throughput of both and their ratio (the aim is at most
// 1.2), and the resident memory of the node side (this process) and of the
// worker, sampled every 100 ms during each run: the first sample after a
// second and the largest.
//
// The home's files are written bytes on the tmpfs (zeros, so reading them
// costs little, but no holes: the archive keeps holes as holes, and the
// measure is the archive's way to the destination); the destinations are on
// disk under /var/tmp, the local one bind-mounted at <home>/backups. Runs as
// root, and holds the home's size in memory.
//
//   build/bench/userbackup_create_bench [GiB, default 2]
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fmt.hpp"
#include "base/paths_testing.hpp"
#include "files_node.hpp"
#include "opreg/ctx.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"
#include "userbackup/dest.hpp"
#include "userbackup/launcher.hpp"
#include "userbackup/worker.hpp"

using namespace kelvra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kUser = "kvubbench";
constexpr int kUid = 4471;
constexpr int kPort = 38222;
const std::string kHome = std::string("/home/") + kUser;

int fail(const std::string& what) {
  std::fprintf(stderr, "userbackup_create_bench: %s\n", what.c_str());
  return 1;
}

std::string sh(const std::string& script) {
  sys::Completed r = sys::Execute({.program = "sh", .args = {"-c", script}, .out = sys::Stream::Capture,
                                   .err = sys::Stream::Merge});
  return r.out;
}

// VmRSS of a process in KiB, 0 when gone.
long rssKiB(const std::string& pid) {
  const std::string s = testing::ReadFile("/proc/" + pid + "/status");
  size_t at = s.find("VmRSS:");
  return at == std::string::npos ? 0 : std::atol(s.c_str() + at + 6);
}

// The worker: the process of the account running this program.
std::string workerPid(const std::string& comm) {
  std::string found;
  DIR* d = ::opendir("/proc");
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    struct stat st{};
    const std::string dir = std::string("/proc/") + e->d_name;
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != static_cast<uid_t>(kUid)) continue;
    if (testing::ReadFile(dir + "/comm") == comm) found = e->d_name;
  }
  if (d) ::closedir(d);
  return found;
}

struct rssSeen {
  long nodeFirst = 0, nodeMax = 0, workerFirst = 0, workerMax = 0;
};

// Samples while `run` runs.
template <class F>
double timed(const std::string& comm, rssSeen* seen, F run) {
  std::atomic<bool> done{false};
  std::thread sampler;
  const auto t0 = Clock::now();
  if (seen)
    sampler = std::thread([&] {
      while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const bool settled = Clock::now() - t0 > std::chrono::seconds(1);
        const long node = rssKiB("self");
        const std::string w = workerPid(comm);
        const long worker = w.empty() ? 0 : rssKiB(w);
        if (settled && !seen->nodeFirst) seen->nodeFirst = node;
        if (settled && !seen->workerFirst && worker) seen->workerFirst = worker;
        seen->nodeMax = std::max(seen->nodeMax, node);
        seen->workerMax = std::max(seen->workerMax, worker);
      }
    });
  const bool ok = run();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  done = true;
  if (sampler.joinable()) sampler.join();
  return ok ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "userbackup-worker") == 0) {
    paths::SetRootForTesting("");
    if (base::Error err = userbackup::RunUserBackupWorker()) {
      std::string line = "kelvctl: " + err.Message() + "\n";
      (void)!::write(2, line.data(), line.size());
      return 1;
    }
    return 0;
  }
  const long gib = argc > 1 ? std::atol(argv[1]) : 2;
  const std::string disk = base::Sprintf("/var/tmp/kvubbench-%d", ::getpid());
  // Made before the private node, so they are the machine's own disk.
  sh("rm -rf " + disk + " && mkdir -p " + disk + "/local " + disk + "/sftp " + disk + "/pipe && chown " +
     std::to_string(kUid) + ":" + std::to_string(kUid) + " " + disk + "/local");
  std::string reason;
  if (!bench::privateAccount(kUser, kUid, reason)) return fail(reason);
  sh(base::Sprintf("mkdir -p /sys/fs/cgroup/kelvra.slice/kelvra-%s.slice", kUser));
  ::chmod(kHome.c_str(), 0710);
  const std::string backups = kHome + "/backups";
  ::mkdir(backups.c_str(), 0700);
  if (::mount((disk + "/local").c_str(), backups.c_str(), nullptr, MS_BIND, nullptr) != 0)
    return fail("cannot bind " + disk + "/local");

  // 64 MiB files of written zeros, and 2,000 small ones in 20 directories.
  const long big = gib * 16;
  const std::string made =
      sh(base::Sprintf("set -e; cd %s; mkdir -p site/big; "
                       "for i in $(seq %d); do head -c 64M /dev/zero > site/big/f$i.bin; done; "
                       "for d in $(seq 20); do mkdir -p site/small/d$d; for f in $(seq 100); do "
                       "head -c 4096 /dev/urandom > site/small/d$d/f$f.txt; done; done; chown -R %s: site",
                       kHome, big, kUser));
  if (!made.empty()) return fail("making the home: " + made);
  const double bytes = static_cast<double>(big) * (64 << 20) + 2000.0 * 4096;

  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return fail("cannot read /proc/self/exe");
  userbackup::setWorkerExecutableForTesting(std::string(self, static_cast<size_t>(n)));
  const std::string comm = testing::ReadFile("/proc/self/comm");

  // rclone's sftp server, as root, over its disk directory; its host key is
  // kept below that directory too, not in a home it may not write.
  sys::Completed serve = sys::Execute(
      {.program = "bash",
       .args = {"-c", base::Sprintf("HOME=%s rclone serve sftp --addr 127.0.0.1:%d --user bk --pass s3cret %s/sftp "
                                    ">%s/serve.log 2>&1 & echo $!; for i in $(seq 100); do "
                                    "(exec 3<>/dev/tcp/127.0.0.1/%d) 2>/dev/null && exit 0; sleep 0.1; done; exit 1",
                                    disk, kPort, disk, disk, kPort)},
       .out = sys::Stream::Capture});
  if (serve.err) return fail("rclone serve sftp did not start");
  const pid_t server = std::atoi(serve.out.c_str());
  auto remote = userbackup::rcloneEnv(userbackup::rcloneObscure, {.Type = "sftp", .Host = "127.0.0.1", .Port = kPort,
                                                                   .User = "bk", .Path = "/ub/", .Password = "s3cret"});
  if (!remote) return fail("rclone environment: " + remote.error().Message());

  archive::AccountMeta meta;
  meta.Format = std::string(archive::kMetaFormat);
  meta.SchemaVersion = archive::kMetaSchemaVersion;
  meta.CreatedAt = "2026-12-17T00:00:00Z";
  meta.Producer = "userbackup_create_bench";
  meta.Account.Username = kUser;
  const state::Account account{.Username = kUser};
  opreg::Ctx ctx;
  ctx.Actor = "root";
  ctx.Log = [](const std::string& l) {
    if (std::getenv("KV_BENCH_LOG")) std::fprintf(stderr, "log: %s\n", l.c_str());
  };
  ctx.Warn = [](const std::string& w) { std::fprintf(stderr, "warning: %s\n", w.c_str()); };

  std::printf("home of %.2f GiB (%ld files of 64 MiB, 2000 of 4 KiB)\n", bytes / (1 << 30), big);
  std::string envs;
  for (const std::string& e : remote->env) envs += "'" + e + "' ";
  struct way {
    const char* name;
    userbackup::workerControl c;
    std::string pipeTo, clean;
  };
  std::vector<way> ways;
  ways.push_back({"local", {.Mode = "create", .Account = kUser, .Home = kHome, .ID = std::string(kUser) + "-1",
                            .Meta = meta, .DestName = "local", .DestType = "local", .LocalDir = backups},
                  disk + "/pipe/x.tar", "rm -f " + disk + "/local/* " + disk + "/pipe/*"});
  ways.push_back({"sftp", {.Mode = "create", .Account = kUser, .Home = kHome, .ID = std::string(kUser) + "-2",
                           .Meta = meta, .DestName = "off", .DestType = "sftp", .RcloneBin = "/usr/bin/rclone",
                           .Remote = remote->root, .RcloneEnv = remote->env},
                  remote->root + "/pipe.tar", "rm -rf " + disk + "/sftp/ub"});
  for (way& w : ways) {
    sh(w.clean + "; sync");
    rssSeen seen;
    double ours = timed(comm, &seen, [&] {
      auto r = userbackup::runUserWorker(ctx, account, w.c, nullptr, nullptr);
      if (!r) {
        std::fprintf(stderr, "create: %s\n", r.error().Message().c_str());
        return false;
      }
      if (!r->Backup || static_cast<double>(r->Backup->Bytes) < bytes) {
        std::fprintf(stderr, "create: an archive of %lld bytes\n",
                     r->Backup ? static_cast<long long>(r->Backup->Bytes) : -1LL);
        return false;
      }
      return true;
    });
    if (ours < 0) return fail(std::string("create to ") + w.name + " failed");
    sh(w.clean + "; sync");
    const std::string env = w.c.DestType == "local" ? "" : envs;
    double pipe = timed(comm, nullptr, [&] {
      sys::Completed r = sys::Execute(
          {.program = "bash",
           .args = {"-c", "set -o pipefail; tar -cf - -C " + kHome + " --exclude=./backups . | env " + env +
                              "rclone rcat " + w.pipeTo},
           .err = sys::Stream::Capture});
      if (r.err) std::fprintf(stderr, "pipe: %s %s\n", r.err.Message().c_str(), r.errout.c_str());
      return !r.err;
    });
    if (pipe < 0) return fail(std::string("the pipe to ") + w.name + " failed");
    sh(w.clean);
    std::printf("%-6s create %6.1f s %6.0f MB/s   tar | rclone rcat %6.1f s %6.0f MB/s   ratio %.2f (aim at most 1.2)\n"
                "       RSS node %ld -> max %ld KiB, worker %ld -> max %ld KiB\n",
                w.name, ours, bytes / 1e6 / ours, pipe, bytes / 1e6 / pipe, ours / pipe, seen.nodeFirst, seen.nodeMax,
                seen.workerFirst, seen.workerMax);
    std::fflush(stdout);
  }
  ::kill(server, SIGTERM);
  ::umount2(backups.c_str(), MNT_DETACH);
  sh("rm -rf " + disk);
  return 0;
}
