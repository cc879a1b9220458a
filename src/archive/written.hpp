// The archives this node wrote into files that stay (backup.account with
// --output, or with --keep-local), recorded by their SHA-256 so that a
// restore from a file can tell the node's own archive from one somebody
// else made or edited: /var/lib/kelvra/backup/written/<digest>, holding the
// account's name, one record a file, the newest kWrittenRecords kept.
//
// A restore trusts an archive file (loads its dumps as the administrator,
// runs its users' statements and grants as written) only when it is one of
// these and nobody but root can change it while the restore reads it:
// a regular file owned by root that neither its group nor others may
// write. Any other file is the account's own: its claims are checked as
// those of her own backup are.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.hpp"

namespace kelvra::archive {

inline constexpr const char* kWrittenDir = "/var/lib/kelvra/backup/written";
inline constexpr size_t kWrittenRecords = 1000;

// Records the archive of `account` with the digest `sha256` (lower-case
// hexadecimal); the oldest records beyond kWrittenRecords go.
base::Error recordWrittenArchive(const std::string& sha256, const std::string& account);

// recordWrittenArchive, or the warning of an archive left unrecorded: "the
// archive was not recorded as this node's own, so a restore from the file
// treats it as the account's: <why>"; empty when it was recorded.
std::string recordWrittenOrWhy(const std::string& sha256, const std::string& account);

// Whether the archive open at `fd` is one this node wrote for `account` and
// only root can change: read whole for its digest when its owner and mode
// allow that.
bool nodeWroteArchive(int fd, const std::string& account, const std::string& shown);

}  // namespace kelvra::archive
