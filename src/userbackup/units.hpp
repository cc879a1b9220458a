// The systemd side of customer backups: the account API service
// (kelvra-userd.service, `kelvctl user serve` on the account socket) while
// the node has accounts, and one service and timer per schedule that may
// run, written by the reconcile step; and the doctor's row on all of it.
//
// A schedule that may not run (switched off, its destination gone or no
// longer allowed, its allowance off, its expression unreadable or more
// frequent than allowed) keeps its entry in the account record; only its
// units go, and they come back by themselves once the cause is gone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "advisor/check.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::userbackup {

inline constexpr std::string_view kUserdUnit = "kelvra-userd.service";

// "kelvra-userbackup-<account>-<dest>", the base name of a schedule's units.
std::string userBackupUnitBase(std::string_view account, std::string_view dest);

// The unit texts.
std::string userdServiceUnit();
std::string userBackupServiceUnit(std::string_view account, const state::UserBackupSchedule& s);
std::string userBackupTimerUnit(std::string_view account, std::string_view onCalendar,
                                const state::UserBackupSchedule& s);

// The reconcile step: the account API unit, the wanted schedule units, the
// stale ones removed, systemd reloaded only after a change, and the units
// enabled and started.
base::Error reconcileUserBackups(opreg::Ctx& ctx, const state::NodeState& node,
                                 const std::vector<state::Account>& accounts);

// The doctor's "userbackups" row; it never fails.
advisor::NodeCheck checkUserBackups(const state::NodeState& node);

}  // namespace kelvra::userbackup
