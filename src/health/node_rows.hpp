// The doctor's rows of the node's own machinery: OS maintenance and its
// timer, the product's updates and theirs, the database engine, the agent's
// certificate for the panel and the agent's unit.
#pragma once

#include <string>

#include "advisor/check.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "dbserver/switch.hpp"
#include "state/node.hpp"

namespace kelvra::health {

// "maintenance": the OS update policy, kelvra-maintenance.timer, and how
// the last run went.
advisor::check checkMaintenance(const state::NodeState& node);
// "updates": the channel, the OS mirror, automatic updates and
// kelvra-update.timer with its next run.
advisor::check checkUpdates(const state::NodeState& node);
// "database": the engine serving and root on the unix socket; the engine
// view given (dbEngineShow's).
advisor::check checkDatabase(const state::NodeState& node);
advisor::check databaseRow(const state::NodeState& node, const base::Result<dbserver::DBEngineView>& view);
// "agent certificate": node.crt in the agent directory present, in date and
// short of its renewal point; a warning in its last 21 days.
advisor::NodeCheck checkAgentCert(const std::string& agentDir, base::Time now = base::Time::Now());
// "agent unit": kelvra-agent.service installed and running.
advisor::check checkAgentUnit();

}  // namespace kelvra::health
