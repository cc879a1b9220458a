// Who loads the dump of one database into the customer engine, and what
// that load may change.
//
// Root's client loads only what the node itself wrote: the mysql schema and
// the node's own stores (kelvra_mail, kelvra_dns, kelvra_roundcube). Every
// other database, an account's, a departed account's or one whose name
// names nobody, holds text an account wrote, whatever program dumped it: its
// dump is loaded by a login limited to that database (the account
// archives' restricted loader, registered at start-up: made for the load,
// dropped after, what the dump defines handed to her own login), never by
// root's client; while none is registered it is not loaded at all.
//
// Every load of such a dump is checked (outsideWatch) for what the load
// could have made outside the database: the logins of the account the
// database is named for, their grants beyond it, and the routines and
// events they define elsewhere are read before and after it, and a part
// that changed is named. Another account's logins, grants and objects are
// not read, so a change of theirs in between is never named as this
// load's. (What the loading login itself came to hold, the hand-over names,
// db::handObjectsOver.) None of these reads opens a table of any database,
// so a lock an account holds never holds the watch up.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::dbserver {

// The mysql schema and the node's own stores.
bool nodeOwnDatabase(std::string_view database);

// Loads the dump read from `fd` (closed by it) into `database` through a
// login limited to it; what the hand-over warned of added to `warnings`.
using limitedLoader = std::function<base::Error(const opreg::Ctx& ctx, const std::string& database, int fd,
                                                std::vector<std::string>& warnings)>;
limitedLoader& limitedLoad();

// What of `database`'s account lies outside it, one line per part
// ("logins", "global grants", ..., "events"): its name, a count and a
// checksum of its rows.
base::Result<std::vector<std::string>> outsideOf(std::string_view database);
// The names of the parts that differ between two readings of outsideOf.
std::vector<std::string> changedParts(const std::vector<std::string>& before, const std::vector<std::string>& after);

// What lies outside one database, read before a load of it (Before) and
// again once the load has ended (After), whatever the loader.
class outsideWatch {
 public:
  static base::Result<outsideWatch> Before(std::string database);
  // Adds to `warnings` what changed outside the database since Before
  // (also told through ctx), or that it could not be read again.
  void After(const opreg::Ctx& ctx, std::vector<std::string>& warnings) const;

 private:
  std::string database_;
  std::vector<std::string> before_;
};

}  // namespace kelvra::dbserver
