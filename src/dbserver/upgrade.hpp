// Whether MariaDB runs new binaries on system tables the old ones wrote
// (after a package update, until mariadb-upgrade has run), the repair, and
// what the maintenance run and the node doctor make of it. MySQL nodes are
// never concerned.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "advisor/check.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

// 0 not applicable, 1 up to date, 2 upgrade needed, 3 cannot tell.
struct upgradeCheck {
  int State = 0;
  std::string Detail;
};

// Runs `/usr/bin/mariadb-upgrade --check-if-upgrade-is-needed` under
// LC_ALL=C (output and error together) on a MariaDB node that has it.
upgradeCheck checkMariaDBUpgrade(const state::NodeState* node);
// Exit 0 is "needed" (2); exit 1 saying "no need to run" is up to date (1);
// anything else cannot tell (3). -1 stands for a signal.
upgradeCheck classifyUpgradeCheck(int exitCode, std::string_view output);
// The first non-blank line, trimmed and cut to 200 bytes.
std::string firstUsefulLine(std::string_view text);
// Runs mariadb-upgrade, logging each line of its output.
base::Error runMariaDBUpgrade(const opreg::Ctx& ctx);
// The maintenance run's step: whether the data was upgraded, and a problem
// text (empty when there is none). Never fails the run.
std::pair<bool, std::string> maintenanceDBUpgrade(const opreg::Ctx& ctx, const state::NodeState* node, bool dryRun);
// The doctor's check and whether it is to be shown (upgrade needed or
// cannot tell).
std::pair<advisor::check, bool> checkDBUpgrade(const state::NodeState* node);

// Where the tool is (tests move it).
std::string mariadbUpgradePath();

}  // namespace kelvra::dbserver
