// The RESP reply reader over arbitrary server bytes: it must refuse or read
// every input without crashing, within its ceilings.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <thread>

#include "resp/resp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  std::thread writer([&] {
    size_t off = 0;
    while (off < size) {
      ssize_t n = ::send(fds[1], data + off, size - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fds[1], SHUT_WR);
  });
  auto conn = kelvra::resp::Conn::FromFD(fds[0], kelvra::base::Duration(kelvra::base::Duration::Second));
  for (int i = 0; i < 4; ++i) {
    auto [v, err] = conn->Cmd("PING");
    if (err && v.Kind != '-') break;
  }
  conn->Close();
  writer.join();
  ::close(fds[1]);
  return 0;
}
