// The webmail's data in its SQLite store: the one-time move out of the
// customer engine's kelvra_roundcube into the store, and the store put back
// from the copy the node backup made. The node store's operations reach both
// through dbserver::nodeStoreHooks (registerStoreHooks).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::webapps {

// One field of a legacy row: its value (empty for a NULL) and whether it
// was NULL.
struct RoundcubeField {
  std::string Value;
  bool Null = false;
  bool operator==(const RoundcubeField&) const = default;
};
using RoundcubeRow = std::vector<RoundcubeField>;

// The tables carried, in order; tables never carried are passed over even
// when listed.
const std::vector<std::string>& roundcubeCarriedTables();
bool roundcubeNeverCarried(std::string_view table);

// The rows of kelvra_roundcube carried into the live SQLite store (made
// from `dir`/SQL/sqlite.initial.sql when new), each table in one
// transaction of INSERT OR REPLACE, then Roundcube's configuration
// rewritten when the node record loads. A customer engine that does not
// answer, or has no table of kelvra_roundcube, moves nothing: 0 rows.
base::Result<int64_t> roundcubeStoreMigrate(opreg::Ctx& ctx, const std::string& dir);

// The live store, whose directory and files kelvra-webapps owns, is only
// ever opened by SQLite as that user (SQLite opens its -wal and -shm by
// name, following what the user put there); root moves the copy between
// the user's directory and its own by descriptor, never following a link.

// A consistent copy of the live store taken online (SQLite's backup, with
// what the write-ahead log holds) as the user into the store's directory,
// read from there as a regular file of the user's of at most 1 GiB, and
// written as `to` with mode 0600.
base::Error roundcubeStoreCopy(const std::string& to);

// The live store replaced by the SQLite copy at `copy` (read as ReadNamed
// reads, at most 1 GiB): written into the store's directory (made 0750 for
// kelvra-webapps when missing) on its descriptor, taken into the live store
// by SQLite's backup as the user, put in WAL mode, its files given to
// kelvra-webapps with mode 0600.
base::Error roundcubeStoreRestore(opreg::Ctx& ctx, const std::string& copy);

// The live store's columns of the table, in its order and letter case,
// that the customer engine's table also has (compared without case).
base::Result<std::vector<std::string>> roundcubeSharedColumns(const std::string& table);
// The legacy table's rows over those columns, read from the mysql client's
// batch form with its escapes undone.
base::Result<std::vector<RoundcubeRow>> roundcubeReadLegacy(const std::string& table,
                                                          const std::vector<std::string>& columns);
// The script that writes the rows into the store in one transaction.
std::string roundcubeInsertScript(const std::string& table, const std::vector<std::string>& columns,
                                  const std::vector<RoundcubeRow>& rows);
// Each name between double quotes, inner double quotes doubled.
std::vector<std::string> sqliteIdents(const std::vector<std::string>& names);

}  // namespace kelvra::webapps
