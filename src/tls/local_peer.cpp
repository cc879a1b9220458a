#include "tls/local_peer.hpp"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kelvra::tls {

bool IsLoopback(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string text(host);
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

std::optional<uint32_t> LoopbackOwner(int fd) {
  sockaddr_storage local{}, remote{};
  socklen_t llen = sizeof local, rlen = sizeof remote;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &rlen) != 0 || local.ss_family != remote.ss_family)
    return std::nullopt;
  // An IPv4 client of a dual-stack listener owns an IPv4 socket.
  const auto unmap = [](sockaddr_storage& ss) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (ss.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return;
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = a->sin6_port;
    std::memcpy(&v4.sin_addr, &a->sin6_addr.s6_addr[12], 4);
    ss = {};
    std::memcpy(&ss, &v4, sizeof v4);
  };
  unmap(local), unmap(remote);
  // The client's socket: its source is this connection's remote end.
  struct {
    nlmsghdr head;
    inet_diag_req_v2 req;
  } ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.req.sdiag_family = uint8_t(local.ss_family);
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = ~0u;
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (local.ss_family == AF_INET) {
    const auto* l = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* r = reinterpret_cast<const sockaddr_in*>(&remote);
    ask.req.id.idiag_sport = r->sin_port, ask.req.id.idiag_dport = l->sin_port;
    std::memcpy(ask.req.id.idiag_src, &r->sin_addr, 4), std::memcpy(ask.req.id.idiag_dst, &l->sin_addr, 4);
  } else if (local.ss_family == AF_INET6) {
    const auto* l = reinterpret_cast<const sockaddr_in6*>(&local);
    const auto* r = reinterpret_cast<const sockaddr_in6*>(&remote);
    ask.req.id.idiag_sport = r->sin6_port, ask.req.id.idiag_dport = l->sin6_port;
    std::memcpy(ask.req.id.idiag_src, &r->sin6_addr, 16), std::memcpy(ask.req.id.idiag_dst, &l->sin6_addr, 16);
  } else {
    return std::nullopt;
  }
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  std::optional<uint32_t> uid;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  alignas(nlmsghdr) char buf[8192];
  timeval wait{0, 100 * 1000};
  (void)::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof ask)) {
    const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    const auto* h = reinterpret_cast<const nlmsghdr*>(buf);
    if (n > 0 && NLMSG_OK(h, size_t(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
      uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
  }
  ::close(nl);
  return uid;
}

}  // namespace kelvra::tls
