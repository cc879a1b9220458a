/*
 * Works out whether Apache behind nginx can be relied on for requests and client addresses. The
 * door is derived from the node's settings, and trust needs both that door and the firewall's word
 * that it is in force. The other two checks ask the running system: who listens on the port, and
 * who may bind it.
 */
#include "web/backend.hpp"

#include <poll.h>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "mail/webmail_forward.hpp"
#include "sys/account.hpp"
#include "sys/sockowner.hpp"

namespace kelvra::web {

std::string apacheBackend() {
  return base::Sprintf("%s:%d", std::string(kApacheBackendIP), static_cast<int64_t>(kApacheBackendPort));
}

std::optional<firewall::LocalDoor> apacheBackendDoorFor(const state::NodeState& node) {
  if (node.Webserver != "nginx_apache" || node.Firewall.Backend() != "nftables") return std::nullopt;
  auto ids = sys::userIDs("www-data");
  // Without www-data there is no door, and so no trust in the client address either.
  if (!ids) return std::nullopt;
  return firewall::LocalDoor{std::string(kApacheBackendIP), {0, ids->uid},
                             "Apache behind nginx: only nginx hands it requests and client addresses"};
}

bool apacheBackendTrusted(const opreg::Ctx* ctx, const state::NodeState& node) {
  auto door = apacheBackendDoorFor(node);
  return door && mail::doorHooks().doorInForce(ctx, node, *door);
}

base::Error apacheHoldsBackend(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Checked before the deadline is, so even a wait of zero looks once.
    base::Error err = sys::requireUnitListens(kApacheBackendPort, "apache2.service");
    if (!err) return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return base::Errorf("apache2 does not listen on %s: %v", apacheBackend(), err);
    ::poll(nullptr, 0, 100);
  }
}

std::string unprivilegedPortsWarning() {
  auto text = base::ReadFile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
  if (!text) return "";
  auto start = base::ParseInt(base::ascii::TrimSpace(*text));
  // The setting is the first port open to everyone: 81 warns, 82 does not. An unreadable value
  // gives no warning.
  if (!start || *start > kApacheBackendPort) return "";
  return base::Sprintf("net.ipv4.ip_unprivileged_port_start is %d: any local user may bind Apache's port %d behind "
                       "nginx while Apache restarts; set it back to 1024",
                       *start, static_cast<int64_t>(kApacheBackendPort));
}

}  // namespace kelvra::web
