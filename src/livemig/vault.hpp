// The vault of source credentials: one sealed file per migration,
// credentials.enc in the migration's directory, AES-256-GCM under a key
// derived from the node's migration master key
// (/etc/kelvra/secrets/live-migration.key, made on the first seal, never
// rotated). The migration id is the additional data, so a sealed file moved
// under another migration does not open. Seals write a temporary file of
// their own and rename it over the old one, so a crash leaves either the old
// or the new file whole; a wipe takes the temporaries killed seals left.
#pragma once

#include <string>
#include <string_view>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "livemig/credentials.hpp"
#include "livemig/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::livemig {

// The sealed file and the migration's SSH private key; no checks.
std::string liveCredentialsPath(std::string_view id);
std::string liveKeyFile(std::string_view id);
std::string liveMasterKeyPath();

// Whether the sealed file can be stat'ed (any failure: no).
bool hasCredentials(std::string_view id);

// The 32 master-key bytes. With `create`, a missing key file is made (0600,
// in a 0700 directory); without it a missing file is no_credentials.
base::Result<std::string> liveMasterKey(bool create);

// The AES-256-GCM key: HKDF-SHA256 over the master key.
base::Result<std::string> liveAEAD(bool create);

// Seals `c` over any earlier sealed file of the migration.
base::Result<void> sealCredentials(std::string_view id, const liveCredentials& c);
// Opens the sealed file; never creates a key. `account` only words the
// no_credentials message (the record's account is looked up when empty).
base::Result<liveCredentials> openCredentials(std::string_view id, std::string_view account = {});
// Removes the sealed file with the temporaries killed seals left beside it,
// then the SSH private key; missing files are fine.
base::Result<void> wipeCredentials(std::string_view id);

// ExpiresAt = now + d (336 h when d <= 0); WipedAt cleared. Not saved.
void stampExpiry(LiveMigration& m, base::Duration d);

// The open every source-reaching operation does first: expired credentials
// are wiped, WipedAt saved (a reload-change-save under the migration's lock,
// so never call it holding that lock), a warning written and
// credentials_expired given.
base::Result<liveCredentials> requireLiveCredentials(const opreg::Ctx* ctx, LiveMigration& m);

}  // namespace kelvra::livemig
