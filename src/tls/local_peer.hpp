// Who calls over loopback: every local user comes from the same address,
// so a server that shares something by caller tells them apart by the
// owner of the client's socket.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelvra::tls {

// Whether `host` (an address without port, brackets allowed) is a loopback
// address: 127.0.0.0/8, ::1, or 127/8 in its v4-mapped form.
bool IsLoopback(std::string_view host);

// The uid owning the client end of the accepted TCP connection `fd` when
// that end lies in this network namespace (the kernel's socket table, by the
// connection's two ends); none when it does not, or when the table will not
// say.
std::optional<uint32_t> LoopbackOwner(int fd);

}  // namespace kelvra::tls
