// The PHP services of the web role's reconcile: every wanted FPM pool runs
// as its own systemd unit kelvra-php<key>-fpm-<pool>.service in the
// account's slice, restarted only when its files change and removed when no
// longer wanted. Also the default policy file and the unit listing that the
// slice step uses.
//
// Runs under the node write lock, in the operation's thread.
#pragma once

#include <string>
#include <vector>

#include "account/isolation.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "php/pools.hpp"
#include "state/node.hpp"
#include "sys/files.hpp"

namespace kelvra::php {

// The unit of pool `pool` on series key `ver`.
std::string fpmUnitName(const std::string& ver, const std::string& pool);

// Renders every wanted pool and unit, prunes what is no longer wanted,
// reloads systemd, enables and starts every wanted unit in one batch and
// restarts the changed ones in one call.
base::Error reconcilePHP(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Domain>& servable,
                         const AccountTable& table);

// Writes the node's default policy when /etc/kelvra/php-policy.yaml does not
// exist; anything else found there is left alone.
base::Error writeDefaultPHPPolicy(opreg::Ctx& ctx);

// The account's PHP-FPM unit names, sorted: its own pools and its sites'
// (account isolation lists them the same way).
using account::fpmUnitsFor;

// The cage drop-in beside an account pool's unit, owned by account
// isolation, which fills the slot at start-up. Arguments: the node, the
// unit name, the account, the pool's configuration and its ini directory.
// An empty slot changes nothing and removes nothing.
using isolationDropInFn = sys::ChangeResult (*)(const state::NodeState& node, const std::string& unit,
                                                const state::Account& account, const std::string& configPath,
                                                const std::string& iniDir);
// The slot; written at start-up only.
isolationDropInFn& isolationDropIn();

}  // namespace kelvra::php
