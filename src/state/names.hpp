// Who holds which host name on this node, so that one hosting account never
// takes a name of another: its websites, their aliases and the zones bound to
// it. A name is governed by the nearest held name at or above it: a website
// of another account claims every name below it, unless a nearer name below
// that belongs to the asking account (an administrator placed it there).
//
// Also the names the node publishes below a website of its own (www., the
// mail host, webmail, MTA-STS): a new name whose published names another
// account holds would serve or sign those names for the wrong account.
//
// Everything compares in lower case, one trailing "." dropped. Reads the
// records as they are; callers that act on the answer hold the node write
// lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::state {

struct NameHolder {
  std::string Name;     // lower case, no trailing dot
  std::string Account;  // the account holding it
  std::string Kind;     // "website", "alias" or "zone"
  std::string Site;     // the website of an alias, else Name
};

// The labels of the host names the node publishes below every website:
// "www", "mail", "webmail" and "mta-sts".
const std::vector<std::string_view>& PublishedLabels();

// Every name held by an account: each website, each of its aliases, and each
// zone binding that names an account. Zones without an account (the
// administrator's own) hold nothing for anybody.
base::Result<std::vector<NameHolder>> ListNameHolders();

// The holders that govern `name`: those whose name equals it, or else those
// of the nearest held name that it lies below. Empty when no held name is at
// or above it.
std::vector<const NameHolder*> GoverningHolders(std::string_view name, const std::vector<NameHolder>& holders);

// The name of another account (not `account`) that `name` would reach: a
// governing holder of another account, else another account's hold on one of
// the names the node publishes for `name`. None when `name` is free for
// `account`.
std::optional<NameHolder> ForeignHolder(std::string_view name, std::string_view account,
                                        const std::vector<NameHolder>& holders);

// Whether `account` holds `name` or the nearest held name above it.
bool HeldBy(std::string_view name, std::string_view account, const std::vector<NameHolder>& holders);

// What another account's held name is, for refusals, without naming that
// account: "a website of another account", "an alias of a website of another
// account" or "a DNS zone of another account".
std::string ForeignKindText(const NameHolder& h);

// The sentence of a refusal of `name` because of `h` (from ForeignHolder):
// "<name> is already <kind>", "<name> lies inside <held>, <kind>" or "<name>
// would publish <held>, <kind>".
std::string ForeignReason(std::string_view name, const NameHolder& h);

// Refuses (conflict, on `field`) a name for `account` that equals or lies
// inside a website, alias or zone of another account, or whose published
// names (www. and the like) another account holds; an empty `account` (a
// name of the administrator's own) meets every account's names. `allow` is
// the administrator's override: refused (forbidden) for an account user,
// and for an administrator the crossing is allowed with a warning.
base::Error RefuseForeignName(const opreg::Ctx& ctx, std::string_view field, std::string_view name,
                              std::string_view account, bool allow);

}  // namespace kelvra::state
