// The DNS zones of websites: the zone a new website gets, and its removal.
//
// Runs under the node write lock, in the operation's thread.
#pragma once

#include <string>

#include "account/account.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::zone {

// Serves the website's name here when the node's DNS state can be loaded,
// a provider is resolved for it and no zone of that name exists yet: adds
// its records to a parent zone served here, or creates, binds, signs and
// delegates a zone of its own. Either way the record's DNS becomes "local"
// and, with `save`, the record is saved. Never fails: each problem is a
// warning through ctx. Until this node keeps DNS state there is nothing to
// load, so nothing happens.
void autoCreateZoneFor(opreg::Ctx& ctx, const state::NodeState& node, state::Domain& site,
                       const account::AccountTable& accounts, bool save);

// Deletes the name's zone at its provider with its binding and delegation,
// or the name's records from a parent zone served here. Never fails: each
// problem is a warning through ctx. Without DNS state there is no zone.
void removeLocalZone(opreg::Ctx& ctx, const state::NodeState& node, const std::string& name);

}  // namespace kelvra::zone
