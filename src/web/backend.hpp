// Apache behind nginx (the provider nginx_apache). nginx hands every site's
// requests, with the client's address in X-Real-IP, to Apache on an address
// of its own on the loopback, 127.0.0.80, and a port below 1024, 81:
//
// - only root binds a port below net.ipv4.ip_unprivileged_port_start (1024
//   unless an administrator lowered it), so no account's process takes
//   Apache's place while it restarts;
// - the firewall's door on 127.0.0.80 lets only root and nginx's user
//   (www-data) connect there, and Apache believes X-Real-IP only while that
//   door stands in the saved ruleset and in the kernel: otherwise any local
//   process could name any client address, and Apache sees nginx's own.
//
// Nothing here holds state but the firewall's once-flag (mail's doors).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "firewall/model.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::web {

inline constexpr std::string_view kApacheBackendIP = "127.0.0.80";
inline constexpr int kApacheBackendPort = 81;
// "127.0.0.80:81".
std::string apacheBackend();

// The door on Apache's address: on an nginx_apache node whose firewall
// provider is nftables (empty counts as nftables), when www-data exists.
std::optional<firewall::LocalDoor> apacheBackendDoorFor(const state::NodeState& node);
// Whether Apache may believe the client address nginx hands it: the door
// stands, after applying the firewall at most once to bring it there.
bool apacheBackendTrusted(const opreg::Ctx* ctx, const state::NodeState& node);

// Nothing once apache2.service's own process listens on Apache's backend
// port, waiting up to `within` for it after a start or reload; otherwise
// "apache2 does not listen on 127.0.0.80:81: <who holds it, or nothing>".
base::Error apacheHoldsBackend(std::chrono::milliseconds within = std::chrono::seconds(10));

// A warning for the step when the kernel lets every user bind Apache's
// port (net.ipv4.ip_unprivileged_port_start lowered to 81 or less); "".
std::string unprivilegedPortsWarning();

}  // namespace kelvra::web
