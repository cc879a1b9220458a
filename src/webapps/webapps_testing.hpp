// Test helpers of the web applications: a private mount namespace with
// throwaway layers over the directories the convergence writes, and a file's
// mode and owner in one text.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/fmt.hpp"
#include "base/paths_testing.hpp"

namespace kelvra::webapps {

// Runs `body` in a child in its own mount namespace over the real root; the
// child's failed expectations become its exit status.
inline void inNamespace(const std::function<void(const std::string& scratch)>& body) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for the mount namespace";
  char tmpl[] = "/run/webapps-ns-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string scratch = tmpl;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto sh = [](const std::string& cmd) {
      if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "setup failed: %s\n", cmd.c_str());
        ::_exit(90);
      }
    };
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
    sh("mount -t tmpfs tmpfs " + scratch);
    for (std::string d : {"etc", "srv", "var/lib", "var/log"}) {
      std::string name = d == "var/lib" ? "varlib" : d == "var/log" ? "varlog" : d;
      sh(base::Sprintf("mkdir -p %s/%s/up %s/%s/work /%s && mount -t overlay overlay -o "
                       "lowerdir=/%s,upperdir=%s/%s/up,workdir=%s/%s/work /%s",
                       scratch, name, scratch, name, d, d, scratch, name, scratch, name, d));
    }
    sh("mount -t tmpfs tmpfs /tmp");
    paths::SetRootForTesting("");
    body(scratch);
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::rmdir(scratch.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}


inline std::string modeOwner(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  return base::Sprintf("%o %s", st.st_mode & 07777, st.st_uid == 0 ? "root" : "webapps");
}

}  // namespace kelvra::webapps
