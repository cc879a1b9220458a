// Test-bed hook: with KELVCTL_TESTBED_RESTORE_SEEN naming a file, every
// staging file of a customer restore is noted there as "<path> <size>" just
// before it is deleted, so bed tests see what a fetch brought. The shipped
// program has no such setting.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "opreg/testbed.hpp"
#include "sys/run.hpp"
#include "userbackup/restore.hpp"

namespace kelvra::userbackup {
namespace {

void noteStagingFiles() {
  const char* seen = std::getenv("KELVCTL_TESTBED_RESTORE_SEEN");
  if (!seen || !*seen) return;
  setStagingObserverForTesting([file = std::string(seen)](const std::string& path) {
    struct stat st{};
    const long long size = ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    (void)sys::WriteAll(fd, path + " " + std::to_string(size) + "\n");
    ::close(fd);
  });
}

const opreg::TestbedRegistration reg("userbackup-restore", noteStagingFiles);

}  // namespace
}  // namespace kelvra::userbackup
