// Checksums of a WordPress database's tables, for telling which tables of
// production changed since a staging copy was taken: the server's own
// CHECKSUM TABLE per base table, and for an options table a checksum of its
// own that leaves out what WordPress keeps rewriting by itself (transients,
// sessions, the cron schedule, rewrite rules ...). Everything runs as the
// database administrator over the local socket.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::wpupdate {

// Table name to checksum text ("" when the server had none for it).
using WPChecksums = std::map<std::string, std::string>;

// Names that may go into a statement: 1 to 64 of A-Z a-z 0-9 _ $ -.
bool wpTableNameOK(std::string_view name);
// The database's base tables (no views), sorted.
base::Result<std::vector<std::string>> wpDatabaseTables(const std::string& database);
// The checksums of the tables (all base tables when none are given), 50
// to a statement; names outside the pattern get no entry.
base::Result<WPChecksums> wpTableChecksums(const std::string& database, const std::vector<std::string>& tables);
// "opt:<rows>:<sum>" over the options that are not WordPress's own
// bookkeeping; none when it cannot be had.
std::optional<std::string> wpOptionsChecksum(const std::string& database, const std::string& table);
// The statements wpTableChecksums runs for the tables (tests).
std::vector<std::string> wpChecksumStatements(const std::string& database, const std::vector<std::string>& tables);

}  // namespace kelvra::wpupdate
