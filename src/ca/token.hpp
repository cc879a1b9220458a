// Join tokens: "<label>.<32 hex secret>.<16 hex pin>", single-use, stored in
// tokens.json by the SHA-256 of their secret. The token operations are
// methods of CA (ca.hpp), each a transaction under the flock of tokens.lock.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::ca {

struct tokenRecord {
  std::string Node;
  std::string Expires;  // RFC 3339 UTC, whole seconds
  std::string UsedAt;   // when spent or withdrawn; empty while outstanding
};
KV_RECORD(tokenRecord, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Expires, R"(json:"expires")"),
          KV_FIELD(UsedAt, R"(json:"used_at,omitempty")"));

using tokenTable = std::map<std::string, tokenRecord>;

// The one answer to any token that cannot be spent.
extern const base::Error ErrInvalidToken;  // "invalid or expired token"

// A node label is one label: not empty, no ".", space, tab or other control
// character (which would forge the authority's log lines).
base::Result<void> validNodeLabel(std::string_view label);

// Lowercase hexadecimal SHA-256 of the secret's text.
std::string hashToken(std::string_view secret);

// Removes records expired or used more than 24 hours before now.
bool pruneTokens(tokenTable& table, base::Time now);

// Whether a text holds a control character (below U+0020, DEL, or C1:
// U+0080 to U+009F) or a mark that reorders the text printed around it
// (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to U+2069), which
// would forge or disguise the lines and names the authority prints.
bool hasControl(std::string_view s);

}  // namespace kelvra::ca
