#include "account/staging.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"

namespace kelvra::account {

std::string stagingDir(const std::string& account) { return paths::VarLib() + "/backup/accounts/" + account; }

std::string stagingLock(const std::string& account) { return stagingDir(account) + "/.lock"; }

base::Error refuseWhileStaging(const std::string& account, std::string_view doing) {
  const std::string path = stagingLock(account);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? nullptr : base::PathError("open", path, errno);
  const int rc = ::flock(fd, LOCK_EX | LOCK_NB);
  const int e = errno;
  ::close(fd);
  if (rc == 0) return nullptr;
  if (e != EWOULDBLOCK) return base::PathError("flock", path, e);
  return opreg::Fail("conflict", "",
                     base::Sprintf("a backup, move or restore of account %s is running; %s once it is done", account,
                                   doing));
}

}  // namespace kelvra::account
