// Who calls from this machine: every local user comes from the same
// addresses (loopback's, and the machine's own), so a server that shares
// something by caller tells them apart by the owner of the client's socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvra::tls {

// Whether `host` (an address without port, brackets allowed) is a loopback
// address: 127.0.0.0/8, ::1, or 127/8 in its v4-mapped form.
bool IsLoopback(std::string_view host);

// The uid owning the client end of the accepted TCP connection `fd` when
// that end lies in this network namespace, whatever its address (the
// kernel's socket table, by the connection's two ends); none when it does
// not (a caller on another machine), or when the table will not say.
std::optional<uint32_t> LocalOwner(int fd);

}  // namespace kelvra::tls
