// What the file benchmarks share: this program doubles as the file worker
// that su starts, and a test account lives in a private node (a mount
// namespace with copies of the user database and tmpfs over /home,
// /etc/kelvra, /run/kelvra and /sys/fs/cgroup).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/fmt.hpp"
#include "base/paths_testing.hpp"
#include "files/worker.hpp"
#include "testsupport/privnode.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::bench {

// When started as "<program> files-worker": serves one request and gives
// the exit status; -1 otherwise.
inline int servedAsFileWorker(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "files-worker") != 0) return -1;
  paths::SetRootForTesting("");
  if (base::Error err = files::RunFilesWorker(0, 1, 2)) {
    std::string line = "kelvctl: " + err.Message() + "\n";
    (void)!::write(2, line.data(), line.size());
    return 1;
  }
  return 0;
}

// Enters the private node and adds the account (user, group, an active
// account record, its home); false with the reason when that fails.
//
// su starts the worker by this program's path as /proc/self/exe names it,
// which is the path in the namespace the program was started in: where that
// namespace had the checkout on a mount of its own (scripts/sandbox.sh's),
// the name reads from that mount's root once the process has a namespace of
// its own. So once the account is made, the program runs itself again from
// inside the private node (KELVRA_BENCH_IN_NODE set), where the name holds.
inline bool privateAccount(const char* user, int uid, std::string& reason) {
  if (std::getenv("KELVRA_BENCH_IN_NODE")) {
    paths::SetRootForTesting("");
    return true;
  }
  if (::geteuid() != 0) {
    reason = "needs root";
    return false;
  }
  char self[PATH_MAX];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) {
    reason = "readlink /proc/self/exe: " + std::string(std::strerror(errno));
    return false;
  }
  const std::string program(self, static_cast<size_t>(len));
  if (!testing::EnterPrivateNode({"/sys/fs/cgroup"}, reason)) return false;
  for (auto [file, line] : {std::pair{"/etc/passwd", base::Sprintf("%s:x:%d:%d::/home/%s:/bin/sh\n", user, uid, uid, user)},
                            {"/etc/group", base::Sprintf("%s:x:%d:\n", user, uid)},
                            {"/etc/shadow", base::Sprintf("%s:*:19000:0:99999:7:::\n", user)}})
    testing::WriteFile(file, testing::ReadFile(file) + line);
  ::chmod("/etc/passwd", 0644);
  ::chmod("/etc/group", 0644);
  testing::WriteFile(base::Sprintf("/etc/kelvra/accounts/%s.yaml", user),
                     base::Sprintf("username: %s\nstate: active\n", user));
  testing::WriteFile("/etc/kelvra/node.yaml", "roles: [web]\n");
  const std::string home = std::string("/home/") + user;
  ::mkdir(home.c_str(), 0700);
  (void)!::chown(home.c_str(), uid, uid);
  const std::string cmdline = testing::ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  for (size_t at = 0; at < cmdline.size();) {
    const size_t end = std::min(cmdline.find('\0', at), cmdline.size());
    args.push_back(cmdline.substr(at, end - at));
    at = end + 1;
  }
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::setenv("KELVRA_BENCH_IN_NODE", "1", 1);
  ::execv(program.c_str(), argv.data());
  reason = "exec " + program + ": " + std::strerror(errno);
  return false;
}

}  // namespace kelvra::bench
