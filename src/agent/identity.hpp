// Who is calling the agent, and where that caller may go.
//
// The actor is the client certificate's subject common name; the role is its
// first organisational unit, lower-cased, or "admin" when it has none. The
// role "admin" may use every /v1/ route and /metrics; "metrics" only
// /metrics; every other role nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tls/tls.hpp"

namespace kelvra::agent {

struct Identity {
  std::string Actor;
  std::string Role;
};

Identity IdentityOf(const tls::PeerCert& peer);

// The two guarded entries of the server.
enum class Entry { API, Metrics };

// What a role may reach: both entries, /metrics only, or nothing.
enum class Reach { Everything, Metrics, Nothing };
Reach ReachOf(std::string_view role);

// The 403 message when `role` may not use `path` under `entry`; none when
// it may.
std::optional<std::string> Refuse(Entry entry, std::string_view role, std::string_view path);

// "certificate %s (serial %x) is revoked on this node".
std::string RevokedMessage(const tls::PeerCert& peer);

}  // namespace kelvra::agent
