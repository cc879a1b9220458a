// Test-bed hooks: with KELVCTL_TESTBED_RESTORE_SEEN naming a file, every
// staging file of a customer restore is noted there as "<path> <size>" just
// before it is deleted (with KELVCTL_TESTBED_RESTORE_USED, as "<path> <size>
// <bytes it holds on disk>" in that file), so bed tests see what a fetch
// brought. With KELVCTL_TESTBED_FETCH_HOLD naming a file, a fetch that
// begins makes "<file>.reached" and waits (two minutes at most) while the
// file exists, so a test acts while her fetch runs. KELVCTL_TESTBED_COPY_IDLE
// (seconds) shortens how long a copy as the account may go without progress.
// The shipped program has no such settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/duration.hpp"
#include "homedoor/ascopy.hpp"
#include "opreg/testbed.hpp"
#include "sys/run.hpp"
#include "userbackup/restore.hpp"

namespace kelvra::userbackup {
namespace {

void noteStagingFiles() {
  if (const char* idle = std::getenv("KELVCTL_TESTBED_COPY_IDLE"); idle && *idle)
    homedoor::copyIdleBound() = base::Duration(std::atoll(idle) * base::Duration::Second);
  if (const char* hold = std::getenv("KELVCTL_TESTBED_FETCH_HOLD"); hold && *hold) {
    setFetchObserverForTesting([file = std::string(hold)] {
      const int fd = ::open((file + ".reached").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
      for (int i = 0; i < 1200 && ::access(file.c_str(), F_OK) == 0; i++) ::usleep(100000);
    });
  }
  const char* seen = std::getenv("KELVCTL_TESTBED_RESTORE_SEEN");
  const char* used = std::getenv("KELVCTL_TESTBED_RESTORE_USED");
  const bool withUse = used && *used;
  if (!withUse && (!seen || !*seen)) return;
  setStagingObserverForTesting([file = std::string(withUse ? used : seen), withUse](const std::string& path) {
    struct stat st{};
    const bool there = ::stat(path.c_str(), &st) == 0;
    std::string line = path + " " + std::to_string(there ? static_cast<long long>(st.st_size) : -1);
    if (withUse) line += " " + std::to_string(there ? static_cast<long long>(st.st_blocks) * 512 : -1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)sys::WriteAll(fd, line + "\n");
    ::close(fd);
  });
}

const opreg::TestbedRegistration reg("userbackup-restore", noteStagingFiles);

}  // namespace
}  // namespace kelvra::userbackup
