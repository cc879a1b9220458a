// What the file benchmarks share: this program doubles as the file worker
// that su starts, and a test account lives in a private node (a mount
// namespace with copies of the user database and tmpfs over /home,
// /etc/kelvra, /run/kelvra and /sys/fs/cgroup).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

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
inline bool privateAccount(const char* user, int uid, std::string& reason) {
  if (::geteuid() != 0) {
    reason = "needs root";
    return false;
  }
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
  return true;
}

}  // namespace kelvra::bench
