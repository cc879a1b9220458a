// Closes a descriptor when the scope ends (-1: nothing).
#pragma once

#include <unistd.h>

namespace kelvra::archive {

struct fdCloser {
  int fd;
  ~fdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace kelvra::archive
