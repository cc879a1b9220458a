// The kernel's table of this network namespace's TCP sockets, asked over
// sock_diag (netlink): one request, answers in binary, none of /proc's text.
//
// No state, no threads; each call opens and closes its own netlink socket.
#pragma once

#include <linux/inet_diag.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace kelvra::sys {

// A state of a TCP socket as the kernel numbers it, as a bit of a mask.
enum TCPState : uint8_t {
  TCPEstablished = 1, TCPFinWait1 = 4, TCPFinWait2 = 5, TCPCloseWait = 8, TCPLastAck = 9, TCPListen = 10,
  TCPClosing = 11,
};
constexpr uint32_t StateBit(TCPState s) { return 1u << s; }

// Hands `each` every TCP socket of `family` (AF_INET or AF_INET6) in this
// network namespace whose state is one of `states`, as the kernel describes
// it. False when the kernel would not answer.
bool EachTCPSocket(uint8_t family, uint32_t states, const std::function<void(const inet_diag_msg&)>& each);

// The owner of the TCP socket of this network namespace whose local end is
// `local` and whose remote end is `remote` (an IPv4 end in its v4-mapped
// form stands for itself: an IPv4 client of a dual-stack listener owns an
// IPv4 socket); none when the namespace holds no such socket, or the kernel
// will not say.
std::optional<uid_t> TCPSocketOwner(const sockaddr_storage& local, const sockaddr_storage& remote);

}  // namespace kelvra::sys
