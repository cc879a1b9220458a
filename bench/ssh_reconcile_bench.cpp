// The account SSH step over many accounts whose files are already right.
//   ssh_reconcile_bench        (as root: it binds its own /etc/passwd)
// In a mount namespace of its own, builds a temporary root with 1,000
// accounts of 3 keys each, binds a user database naming them over
// /etc/passwd, runs the step once to render everything, then prints the best
// of 5 runs and the runs per second, and checks that no file was written.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/codec.hpp"
#include "base/paths_testing.hpp"
#include "ssh/access_map.hpp"
#include "ssh/keyline.hpp"
#include "ssh/keys.hpp"

using namespace kelvra;

int main() {
  if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    std::fprintf(stderr, "run as root: the benchmark binds its own /etc/passwd in a mount namespace\n");
    return 1;
  }
  char tmpl[] = "/tmp/kelvra-ssh-bench-XXXXXX";
  std::string root = ::mkdtemp(tmpl);
  paths::SetRootForTesting(root);
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n";
  std::vector<state::Account> accounts;
  const uid_t me = ::getuid();
  for (int i = 0; i < 1000; i++) {
    state::Account a;
    a.Username = "u" + std::to_string(10000 + i);
    a.SSH = i % 2 ? "shell" : "sftp";
    passwd += a.Username + ":x:" + std::to_string(me) + ":" + std::to_string(me) + "::/home/" + a.Username +
              ":/bin/bash\n";
    std::filesystem::create_directories(root + "/home/" + a.Username);
    for (int k = 0; k < 3; k++) {
      // Valid Ed25519 wire forms: the type, then 32 bytes that differ per key.
      std::string blob("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19);
      std::string pk(32, 'k');
      pk[0] = char(i & 0xff), pk[1] = char(i >> 8), pk[2] = char(k);
      ssh::SSHKey key{.Type = "ssh-ed25519", .Bits = 256, .Label = "key" + std::to_string(k),
                      .AddedAt = "2026-01-01T00:00:00Z"};
      const std::string wire = blob + pk;
      key.Blob = base::Base64(wire);
      key.Fingerprint = ssh::sshFingerprint(wire);
      if (!ssh::Save(a.Username, key)) return 1;
    }
    accounts.push_back(std::move(a));
  }
  const std::string passwdFile = root + "/passwd";
  std::ofstream(passwdFile) << passwd;
  if (::mount(passwdFile.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
    std::perror("bind /etc/passwd");
    return 1;
  }

  opreg::Ctx ctx;
  int warnings = 0;
  ctx.Warn = [&](const std::string& w) {
    if (warnings++ == 0) std::fprintf(stderr, "%s\n", w.c_str());
  };
  state::NodeState node;
  auto step = [&] {
    if (base::Error err = ssh::reconcileSSH(&ctx, node, accounts)) {
      std::fprintf(stderr, "step failed: %s\n", err.Message().c_str());
      std::exit(1);
    }
  };
  step();
  struct stat before{};
  ::stat((root + "/home/u10000/.ssh/authorized_keys").c_str(), &before);
  double best = 1e18;
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    step();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  struct stat after{};
  ::stat((root + "/home/u10000/.ssh/authorized_keys").c_str(), &after);
  const bool rewritten = before.st_ino != after.st_ino || before.st_mtim.tv_nsec != after.st_mtim.tv_nsec;
  std::printf("reconcileSSH, 1000 accounts x 3 keys, files unchanged: best %.1f ms (%.1f runs/s), %s, %d warnings\n",
              best, 1000.0 / best, rewritten ? "a file was REWRITTEN" : "no file written", warnings);
  std::filesystem::remove_all(root);
  return rewritten || warnings ? 1 : 0;
}
