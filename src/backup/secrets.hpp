// The backup secrets file /etc/kelvra/secrets/backup.env: the repository
// password and the target's logins, read by restic and by the backup units
// as their EnvironmentFile. Root only (0600, directory 0700).
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::backup {

inline constexpr const char* kBackupEnv = "/etc/kelvra/secrets/backup.env";

// The file's settings as "KEY=value" texts in file order (blank lines,
// comments and lines without "=" skipped; values trimmed of quotes).
base::Result<std::vector<std::string>> readEnvFile(const std::string& path);
// The keys of such a list, each once.
std::set<std::string> envKeys(const std::vector<std::string>& lines);
// Key to value; the last of a repeated key wins.
std::map<std::string, std::string> envValues(const std::vector<std::string>& lines);

// Why a value cannot go into the file ("the value of KEY cannot be stored:
// ..."): a CR, LF or NUL in it, or a quote or white space at either end,
// which would not read back as given. Nil when it can.
base::Error envValueCheck(std::string_view key, std::string_view value);

// Rewrites the file at `path` with its settings and `updates` (a key already
// there takes the new value only with `overwrite`), keys sorted, under the
// three header lines, mode 0600. A value that would not read back as given
// (a CR, LF or NUL in it, or a quote or white space at either end) is
// refused with an error naming its key, and the file stays as it was.
base::Error writeBackupEnvAt(const std::string& path, const std::map<std::string, std::string>& updates,
                             bool overwrite);
// writeBackupEnvAt on the node's secrets file, its directory made when missing.
base::Error writeBackupEnv(const std::map<std::string, std::string>& updates, bool overwrite);

}  // namespace kelvra::backup
