/*
 * Turns a client certificate into an actor and a role, and from the role and the entry works out
 * whether a request is refused and with what words.
 */
#include "agent/identity.hpp"

#include <cctype>

#include "base/fmt.hpp"

namespace kelvra::agent {

Identity IdentityOf(const tls::PeerCert& peer) {
  Identity id{peer.CommonName, "admin"};
  if (!peer.Units.empty()) {
    id.Role = peer.Units.front();
    // The cast matters because tolower is undefined for the negative values a signed char gives to
    // bytes above 127.
    for (char& c : id.Role) c = char(std::tolower(static_cast<unsigned char>(c)));
  }
  return id;
}

Reach ReachOf(std::string_view role) {
  return role == "admin" ? Reach::Everything : role == "metrics" ? Reach::Metrics : Reach::Nothing;
}

std::optional<std::string> Refuse(Entry entry, std::string_view role, std::string_view path) {
  Reach reach = ReachOf(role);
  if (reach == Reach::Everything || (reach == Reach::Metrics && entry == Entry::Metrics)) return std::nullopt;
  return base::Sprintf("certificate role %q may not use %s", role, path);
}

std::string RevokedMessage(const tls::PeerCert& peer) {
  return base::Sprintf("certificate %s (serial %s) is revoked on this node", peer.CommonName, peer.SerialHex);
}

}  // namespace kelvra::agent
