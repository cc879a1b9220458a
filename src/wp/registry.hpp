// The WordPress site registry, /var/lib/kelvra/wp/registry.json: one record
// per WordPress installation the node manages, keyed by its site id.
//
// Only reading lives here so far: what the PHP and web subsystems ask of a
// registered site (its website, its folder and the version it runs).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::wp {

struct WPRecord {
  std::string ID;
  std::string Domain;
  std::string Path;  // relative to the website's document root; empty for the root itself
  std::string Account;
};
KV_RECORD(WPRecord, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Path, R"(json:"path")"),
          KV_FIELD(Account, R"(json:"account")"));

struct WPRegistry {
  std::map<std::string, WPRecord> Sites;
};
KV_RECORD(WPRegistry, KV_FIELD(Sites, R"(json:"sites")"));

// The registry; a missing file is an empty one. A record without an id gets
// its key as id. A file that does not decode is an error and stays as it is.
base::Result<WPRegistry> LoadWPRegistry();

// The WordPress version in <dir>/wp-includes/version.php, and whether that
// file could be read at all (true also when it names no version).
std::pair<std::string, bool> wpVersionAt(const std::string& dir);

// The account a caller may act for (trimmed). An account user ("user:<name>")
// acts for its own account, or for one it owns as a reseller; another is
// not_found, an own account that does not load is forbidden. Every other
// caller gets the account as given; empty means no limit.
base::Result<std::string> wpScopeAccount(const opreg::Ctx& ctx, std::string_view account);

}  // namespace kelvra::wp
