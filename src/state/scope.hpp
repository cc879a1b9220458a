// Which account and which domains an operation may touch for its caller.
//
// An actor "user:<name>" (name not empty) is a hosting-account user acting
// for that account; every other actor is an administrator. Failures are
// opreg failures: forbidden (403), parameter_required (422), not_found (404).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::state {

// The account user named by an actor, or "" for an administrator. An actor
// "user:" whose name is empty or not an account name never counts as an
// administrator: the scope functions refuse it (IsUserActor).
std::string ActorUser(std::string_view actor);
// Whether the actor speaks for an account user ("user:" and anything after).
bool IsUserActor(std::string_view actor);

// The party whose share of the node's shared things (the task runner's
// places) an account user's calls draw on, as an actor: the reseller that owns
// her account, since a reseller reaches and can act as every account she owns,
// else her own. Any other actor, or an account that cannot be read, is its own.
std::string ShareParty(const std::string& actor);

struct AccountScope {
  NodeState Node;
  state::Account Account;
};

// The account an operation acts on: the caller's own or one it may reach
// (its own name, or as a reseller an account it owns); for an administrator
// the named account, which must be given.
base::Result<AccountScope> scopeAccount(const opreg::Ctx& ctx, std::string_view account);

// Checks the raw "account" parameter (trimmed) before binding; a nil error
// when the caller may act on it.
base::Error ScopeParams(std::string_view actor, const std::map<std::string, std::string>& params);

struct StatsScope {
  NodeState Node;
  // Absent: every domain. Present (maybe empty): exactly these, lower case.
  std::optional<std::vector<std::string>> Domains;
};

// The domains statistics and logs may show for the caller.
base::Result<StatsScope> statsScope(const opreg::Ctx& ctx, std::string_view account, std::string_view domain);

}  // namespace kelvra::state
