// A stream socket whose far end sends the fuzz input and then shuts its
// writing side, for the targets that read a server's bytes through a real
// descriptor. The near end is the caller's to own (and close before the
// object goes, so a sender stuck on a full buffer is released).
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

namespace kelvra::fuzzing {

class FedSocket {
 public:
  FedSocket(const uint8_t* data, size_t size) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) return;
    writer_ = std::thread([this, data, size] {
      size_t off = 0;
      while (off < size) {
        ssize_t n = ::send(fds_[1], data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::shutdown(fds_[1], SHUT_WR);
    });
  }
  ~FedSocket() {
    if (writer_.joinable()) writer_.join();
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  FedSocket(const FedSocket&) = delete;
  FedSocket& operator=(const FedSocket&) = delete;

  // The near end; -1 when no socket could be made.
  int fd() const { return fds_[0]; }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

}  // namespace kelvra::fuzzing
