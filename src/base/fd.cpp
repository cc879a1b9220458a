/*
 * Closes the descriptor and forgets it even on failure, so that no later call closes it again.
 */
#include "base/fd.hpp"

#include <unistd.h>

#include <cerrno>

namespace kelvra::base {

int Fd::reset() {
  int e = 0;
  if (fd_ >= 0 && ::close(fd_) != 0) e = errno;
  fd_ = -1;
  return e;
}

}  // namespace kelvra::base
