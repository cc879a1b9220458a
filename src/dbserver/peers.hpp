// Giving a database login the same access from the node's database peers.
#pragma once

#include <string_view>

#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

// Creates the login's twin at every peer address of the node (same stored
// authentication, same schema grants as at localhost, the account's
// effective connection limits), then flushes privileges. Does nothing when
// the node records no peer addresses. Never fails: every failure is a
// warning on the context.
void dbGrantPeersFor(const opreg::Ctx& ctx, const state::NodeState& node, const state::Account* account,
                     std::string_view login);

}  // namespace kelvra::dbserver
