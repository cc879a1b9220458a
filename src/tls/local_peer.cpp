/*
 * Tells local callers apart, by the text of an address or by the kernel's record of who owns the
 * connecting socket.
 */
#include "tls/local_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "sys/sockdiag.hpp"

namespace kelvra::tls {

bool IsLoopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  // Names are not resolved: "localhost" parses as neither family and gives false.
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

std::optional<uint32_t> LocalOwner(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t llen = sizeof local, rlen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) != 0)
    return std::nullopt;
  // The client's socket: its local end is this connection's remote one.
  return sys::TCPSocketOwner(remote, local);
}

}  // namespace kelvra::tls
