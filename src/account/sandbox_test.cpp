// Enters the private node of account_testing.hpp before the first test.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "account/account_testing.hpp"
#include "base/paths_testing.hpp"

namespace kelvra::account::testing {

namespace {

bool entered = false;
std::string reason = "not set up";

bool fail(const std::string& what) {
  reason = what + ": " + std::strerror(errno);
  return false;
}

bool tmpfsOn(const char* dir, const char* mode) {
  ::mkdir(dir, 0755);
  return ::mount("tmpfs", dir, "tmpfs", 0, mode) == 0 || fail(std::string("tmpfs on ") + dir);
}

bool enter() {
  if (::geteuid() != 0) {
    reason = "needs root for a private mount namespace";
    return false;
  }
  if (::unshare(CLONE_NEWNS) != 0) return fail("unshare");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("private /");
  char scratch[] = "/tmp/kelvra-accounts-XXXXXX";
  if (!::mkdtemp(scratch)) return fail("mkdtemp");
  if (!tmpfsOn(scratch, "mode=0700")) return false;
  const std::string s = scratch;
  for (const char* d : {"/etc-up", "/etc-work", "/var-up", "/var-work"}) ::mkdir((s + d).c_str(), 0755);
  for (const char* top : {"etc", "var"}) {
    std::string opts = "lowerdir=/" + std::string(top) + ",upperdir=" + s + "/" + top + "-up,workdir=" + s + "/" +
                       top + "-work";
    if (::mount("overlay", ("/" + std::string(top)).c_str(), "overlay", 0, opts.c_str()) != 0)
      return fail("overlay on /" + std::string(top));
  }
  ::mkdir("/var/log", 0755);
  for (const char* d : {"/home", "/etc/kelvra", "/var/lib/kelvra", "/var/log/journal"})
    if (!tmpfsOn(d, "mode=0755")) return false;
  ::umask(022);
  paths::SetRootForTesting("");
  return true;
}

class PrivateNode : public ::testing::Environment {
 public:
  void SetUp() override { entered = enter(); }
};

[[maybe_unused]] ::testing::Environment* const env = ::testing::AddGlobalTestEnvironment(new PrivateNode);

}  // namespace

bool InPrivateNode() { return entered; }
const std::string& SkipReason() { return reason; }

}  // namespace kelvra::account::testing
