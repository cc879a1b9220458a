/*
 * Asks the kernel about TCP sockets over netlink, either for a whole table filtered by state or
 * for the one socket with two given ends. Both public functions build their question with
 * tcpRequest and pass it to exchange, which sends it, walks the reply messages and calls back for
 * each socket. Addresses and ports stay in network byte order throughout, as the request fields
 * expect them.
 */
#include "sys/sockdiag.hpp"

#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelvra::sys {
namespace {

// The netlink header and its payload lie back to back, so the struct is sent as it stands.
struct request {
  nlmsghdr head;
  inet_diag_req_v2 req;
};

request tcpRequest(uint8_t family, uint32_t states, bool dump) {
  request ask{};
  ask.head.nlmsg_len = sizeof ask;
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // With the dump flag the kernel lists the sockets that match; without it, it looks up the single
  // one named by the id fields.
  ask.head.nlmsg_flags = uint16_t(NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0));
  ask.req.sdiag_family = family;
  ask.req.sdiag_protocol = IPPROTO_TCP;
  ask.req.idiag_states = states;
  // The no-cookie value makes the kernel match by address and port alone.
  ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  return ask;
}

// Sends `ask` and hands `each` every socket of the answer; false when the
// kernel would not answer. The kernel answers at once: a reply that does not
// come within a second is none.
bool exchange(const request& ask, const std::function<void(const inet_diag_msg&)>& each) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return false;
  timeval wait{1, 0};
  (void)::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  // The port id stays 0, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool answered = false;
  if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == ssize_t(sizeof ask)) {
    const bool dump = ask.head.nlmsg_flags & NLM_F_DUMP;
    // Aligned because the replies are read in place as nlmsghdr.
    alignas(nlmsghdr) char buf[1 << 16];
    for (bool more = true; more;) {
      ssize_t n = ::recv(nl, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // A lookup gets one reply, whereas a dump may span several datagrams and goes on until its
      // DONE message.
      more = dump;
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, size_t(n)); h = NLMSG_NEXT(h, n)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          // A dump that ends without listing a socket still counts as answered. An error message
          // ends the loop and leaves the result as it was.
          answered = answered || h->nlmsg_type == NLMSG_DONE;
          more = false;
          break;
        }
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) continue;
        answered = true;
        each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(h)));
      }
    }
  }
  ::close(nl);
  return answered;
}

// `ss` with an IPv4 address in its v4-mapped form as IPv4.
sockaddr_storage unmapped(const sockaddr_storage& ss) {
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (ss.ss_family != AF_INET6 || !IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return ss;
  sockaddr_storage out{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  v4->sin_family = AF_INET;
  v4->sin_port = a->sin6_port;
  std::memcpy(&v4->sin_addr, &a->sin6_addr.s6_addr[12], 4);
  return out;
}

// The address and port of an end into the request's fields.
bool put(const sockaddr_storage& ss, __be16& port, __be32 (&addr)[4]) {
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    port = a->sin_port;
    // IPv4 fills only the first of the four words; the others keep the zeros of the fresh request.
    std::memcpy(addr, &a->sin_addr, 4);
    return true;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = a->sin6_port;
    std::memcpy(addr, &a->sin6_addr, 16);
    return true;
  }
  return false;
}

}  // namespace

bool EachTCPSocket(uint8_t family, uint32_t states, const std::function<void(const inet_diag_msg&)>& each) {
  return exchange(tcpRequest(family, states, true), each);
}

std::optional<uid_t> TCPSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote) {
  const sockaddr_storage l = unmapped(local), r = unmapped(remote);
  // One socket cannot have an IPv4 end and an IPv6 end, so there is nothing to look up.
  if (l.ss_family != r.ss_family) return std::nullopt;
  request ask = tcpRequest(uint8_t(l.ss_family), ~0u, false);
  if (!put(l, ask.req.id.idiag_sport, ask.req.id.idiag_src) || !put(r, ask.req.id.idiag_dport, ask.req.id.idiag_dst))
    return std::nullopt;
  std::optional<uid_t> uid;
  // The result of exchange is not needed: without a matching reply the callback never runs and
  // `uid` stays empty.
  exchange(ask, [&](const inet_diag_msg& m) { uid = uid_t(m.idiag_uid); });
  return uid;
}

}  // namespace kelvra::sys
