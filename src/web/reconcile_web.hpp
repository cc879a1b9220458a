// The web role's step of the node-wide reconcile: working directories,
// branded pages, one systemd slice per account, the visitor-report tool,
// the default PHP policy, the websites that can be served at all, the PHP
// services and, last, the web server's configuration and its reload.
//
// Runs under the node write lock, in the operation's thread.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "web/listen.hpp"

namespace kelvra::web {

// Converges the web role. The first failing step's error ends it; files
// written before stay.
base::Error reconcileWeb(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Account>& accounts,
                         const std::vector<state::Domain>& domains, const AccountTable& table);

// The websites to serve, in input order: those of missing or suspended
// accounts, and those whose PHP series is installed for the provider's
// SAPI. Each other site is dropped with a warning.
std::vector<state::Domain> servableDomains(opreg::Ctx& ctx, const state::NodeState& node,
                                           const std::vector<state::Domain>& domains, const AccountTable& table);

// One /etc/systemd/system/kelvra-<user>.slice per account; stale slices
// are stopped and deleted; on any change systemd reloads and the accounts'
// running PHP units restart. Beside each, the account's logind slice
// (user-<uid>.slice, where her logins, su sessions and user manager run) gets
// a drop-in with the same bounds, user-<uid>.slice.d/50-kelvra-account.conf;
// the drop-ins of uids no account has any more are deleted. An account
// whose unix user is missing, or whose uid is below 1000, gets none. The
// cron stack carries the hook that runs each cron job in its account's
// slice (account/slicehook.hpp) while there are accounts.
base::Error reconcileSlices(const std::vector<state::Account>& accounts);

// The accounts of the table, by user name in byte order.
std::vector<const state::Account*> accountsOf(const AccountTable& table);

}  // namespace kelvra::web
