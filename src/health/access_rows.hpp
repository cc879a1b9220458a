// The doctor's rows of how accounts are held: the account cage (row
// "isolation"), SSH keys and the SSH daemon's effective settings (row
// "ssh"), and the upgrades, old kernels and reboot the machine waits for
// (row "pending updates").
#pragma once

#include <string>
#include <vector>

#include "account/isolation.hpp"
#include "advisor/check.hpp"
#include "base/error.hpp"
#include "lifecycle/maintenance_run.hpp"
#include "state/node.hpp"

namespace kelvra::health {

// "isolation": off, or the cage the mode asks for in force for every
// account, login shell and PHP pool of the isolation view.
advisor::check checkIsolation(const state::NodeState& node);
advisor::check isolationRow(const state::NodeState& node, const base::Result<account::IsolationView>& view);

// "ssh": the keys of the accounts with SSH access, and `sshd -T` read for
// what would keep the daemon from the keys rendered into the homes.
advisor::check checkSSH(const state::NodeState& node);

// What the pending updates row reads, for tests to give.
struct PendingFacts {
  base::Result<size_t> upgrades = size_t{0};
  // The removable kernels; nothing when the kernel packages cannot be listed.
  std::optional<size_t> removableKernels;
  lifecycle::RebootNeed reboot;
};
PendingFacts pendingFacts();
// "pending updates": a warning while upgrades wait, a failure while a reboot
// is needed that the policy does not put off for ever.
advisor::NodeCheck checkPendingUpdates(const state::NodeState& node);
advisor::NodeCheck pendingRow(const state::NodeState& node, const PendingFacts& facts);

}  // namespace kelvra::health
