/*
 * Works out from the actor string whether the caller is an account user or an administrator, and
 * from that which account and domains the operation may use. scopeAccount answers with the node
 * and the account, statsScope builds on it to filter the domain list, and ScopeParams applies the
 * same ownership rule to raw parameters. A "user:" actor without a valid name must be refused
 * before an empty user is taken to mean an administrator.
 */
#include "state/scope.hpp"

#include <re2/re2.h>

#include "state/tables.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "state/domain.hpp"

namespace kelvra::state {
namespace {

// The caller reaches `target` when it is the caller's own account, or the
// caller is a reseller owning it.
bool Reaches(const Account& caller, const Account& target, std::string_view user) {
  // Ownership reaches one level down: only the target's direct Owner is compared. A plain user
  // recorded as Owner gains nothing from it.
  return target.Username == user || (caller.Type == "reseller" && target.Owner == user);
}

}  // namespace

// True for a bare "user:" as well, where ActorUser gives ""; the two together tell a nameless
// account user from an administrator.
bool IsUserActor(std::string_view actor) { return actor.starts_with("user:"); }

std::string ActorUser(std::string_view actor) {
  // Five is the length of "user:". "user:bob" gives "bob"; both "user:" and "root" give "".
  if (IsUserActor(actor) && actor.size() > 5) return std::string(actor.substr(5));
  return "";
}

namespace {
// The whole name has to match, so "../accounts/alice" is refused although it ends in a valid name.
bool validAccountName(std::string_view name) { return RE2::FullMatch(name, Patterns().Username); }

// An account user whose actor carries no valid account name owns nothing.
base::Error badUserActor(std::string_view actor) {
  std::string user = ActorUser(actor);
  if (user.empty()) return opreg::Fail("forbidden", "account", "the caller names no hosting account on this node");
  return opreg::Fail("forbidden", "account", base::Sprintf("%s is not a hosting account on this node", user));
}
}  // namespace

// Each step that fails hands back the actor unchanged, so no error is ever reported. With bob
// owned by the reseller alice, "user:bob" becomes "user:alice".
std::string ShareParty(const std::string& actor) {
  const std::string user = ActorUser(actor);
  if (user.empty() || !validAccountName(user)) return actor;
  auto account = LoadAccount(user);
  if (!account || account->Owner.empty() || account->Owner == user) return actor;
  auto owner = LoadAccount(account->Owner);
  // The same condition as in Reaches: accounts share a party only where the owner could also act
  // for them.
  if (!owner || owner->Type != "reseller") return actor;
  return "user:" + owner->Username;
}

base::Result<AccountScope> scopeAccount(const opreg::Ctx& ctx, std::string_view account) {
  auto node = LoadNode();
  if (!node) return base::Fail(node.error());
  std::string user = ActorUser(ctx.Actor);
  // Has to precede the test of user below: "user:" leaves user empty too and would otherwise
  // continue as an administrator.
  if (IsUserActor(ctx.Actor) && !validAccountName(user)) return base::Fail(badUserActor(ctx.Actor));
  if (!user.empty()) {
    auto own = LoadAccount(user);
    if (!own)
      return base::Fail(opreg::Fail("forbidden", "account", base::Sprintf("%s is not a hosting account on this node", user)));
    if (account.empty() || account == user) return AccountScope{std::move(*node), std::move(*own)};
    auto named = LoadAccount(account);
    if (named && Reaches(*own, *named, user)) return AccountScope{std::move(*node), std::move(*named)};
    // A missing account and somebody else's get the same answer, so the reply does not tell the
    // caller which names exist.
    return base::Fail(opreg::Fail("forbidden", "account", base::Sprintf("account %q is not yours", account)));
  }
  if (account.empty())
    return base::Fail(opreg::Fail("parameter_required", "account", "name the account: --account <user>"));
  // An administrator gets the load error itself, so here a missing account does show as missing.
  auto named = LoadAccount(account);
  if (!named) return base::Fail(named.error());
  return AccountScope{std::move(*node), std::move(*named)};
}

base::Error ScopeParams(std::string_view actor, const std::map<std::string, std::string>& params) {
  std::string user = ActorUser(actor);
  if (IsUserActor(actor) && !validAccountName(user)) return badUserActor(actor);
  if (user.empty()) return nullptr;
  auto it = params.find("account");
  std::string_view named = it == params.end() ? std::string_view() : base::ascii::TrimSpace(it->second);
  // Passes without loading anything, so a nil error does not prove that the caller's own account
  // exists; scopeAccount finds that out.
  if (named.empty() || named == user) return nullptr;
  // The name is checked before it can reach a path.
  if (!validAccountName(named)) return opreg::Fail("forbidden", "account", base::Sprintf("account %q is not yours", named));
  auto own = LoadAccount(user);
  auto target = LoadAccount(named);
  if (own && target && Reaches(*own, *target, user)) return nullptr;
  return opreg::Fail("forbidden", "account", base::Sprintf("account %q is not yours", named));
}

base::Result<StatsScope> statsScope(const opreg::Ctx& ctx, std::string_view account, std::string_view domain) {
  auto node = LoadNode();
  if (!node) return base::Fail(node.error());
  // An administrator who names an account gets the same limits as that account's user.
  if (IsUserActor(ctx.Actor) || !account.empty()) {
    auto scope = scopeAccount(ctx, account);
    if (!scope) return base::Fail(scope.error());
    auto domains = ListDomains();
    if (!domains) return base::Fail(domains.error());
    std::vector<std::string> kept;
    for (auto& d : *domains) {
      if (d.Account != scope->Account.Username) continue;
      if (!domain.empty() && !base::ascii::EqualFold(d.Name, domain)) continue;
      kept.push_back(base::ascii::ToLower(d.Name));
    }
    // An empty result is an error only when a domain was asked for. Without one, the empty list is
    // returned and means no domains, not all of them.
    if (!domain.empty() && kept.empty())
      return base::Fail(opreg::Fail("not_found", "domain",
                                    base::Sprintf("%s has no domain %s", scope->Account.Username, domain)));
    return StatsScope{std::move(scope->Node), std::move(kept)};
  }
  // For an administrator without an account, nullopt lifts the limit. A named domain is passed on
  // in lower case without checking that it has a record.
  if (domain.empty()) return StatsScope{std::move(*node), std::nullopt};
  return StatsScope{std::move(*node), std::vector<std::string>{base::ascii::ToLower(domain)}};
}

}  // namespace kelvra::state
