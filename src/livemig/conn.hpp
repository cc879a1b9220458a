// Reaching the source server: the migration's own SSH key pair.
#pragma once

#include <string>

#include "base/error.hpp"
#include "livemig/record.hpp"

namespace kelvra::livemig {

struct liveKeys {
  std::string privatePath;
  std::string publicLine;  // "ssh-ed25519 AAAA... kelvra-migration <id>"
};

// The migration's Ed25519 key pair (id_ed25519 and id_ed25519.pub in its
// directory); made afresh when the public half cannot be read or the private
// key is missing.
base::Result<liveKeys> liveKeypair(const LiveMigration& m);

// The SHA-256 fingerprint of a public key file; empty when ssh-keygen fails.
std::string keyFingerprint(const std::string& pubPath);

}  // namespace kelvra::livemig
