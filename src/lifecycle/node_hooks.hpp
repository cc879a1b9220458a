// What the setup plan and the node operations reach in the subsystems built
// on this one (profiles, firewall, web servers, customer databases, DNS,
// backups). Each slot is filled from the owner's registration; an empty slot
// behaves as the owner not being built: a call that must act fails clearly,
// a look-up finds nothing.
//
// Threads: the slots are written during registration, before any operation
// runs, and only read afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "lifecycle/setup_plan.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "state/profile_drift.hpp"

namespace kelvra::lifecycle {

// A node snapshot taken into the backup repository.
struct NodeSnapshot {
  std::string SnapshotID;             // may be empty
  std::vector<std::string> Warnings;  // steps that failed without stopping it
};

struct NodeHooks {
  // The profile loaded and checked for this machine; a failure on "profile".
  base::Result<SetupProfile> (*loadProfileFor)(const std::string& name) = nullptr;
  // The node's differences from the profile it carries.
  std::vector<state::ProfileDrift> (*nodeProfileDrift)(const state::NodeState& node) = nullptr;
  base::Error (*applyFirewall)(opreg::Ctx& ctx, const state::NodeState& node) = nullptr;
  base::Error (*ensureLiteSpeedInstalled)(opreg::Ctx& ctx, const state::NodeState& node) = nullptr;
  base::Error (*webserverServing)(const state::NodeState& node) = nullptr;
  base::Error (*cleanupWebserverProvider)(opreg::Ctx& ctx, const state::NodeState& node, bool keepPackages) = nullptr;
  // The customer databases' names, sorted.
  base::Result<std::vector<std::string>> (*customerDatabases)() = nullptr;
  // How many zones the local DNS server serves.
  base::Result<int64_t> (*servedZones)() = nullptr;
  // Initialises the backup repository when it does not exist yet; whether
  // it made one.
  base::Result<bool> (*ensureRepo)(opreg::Ctx& ctx, const state::BackupConfig& backup) = nullptr;
  // The backup gate: the node record when the node has the backup role and a
  // configured target; the gate's refusal otherwise.
  base::Result<state::NodeState> (*requireBackup)() = nullptr;
  // A node backup into the repository of the node's backup section.
  base::Result<NodeSnapshot> (*runNodeBackup)(opreg::Ctx& ctx, const state::NodeState& node) = nullptr;
};
NodeHooks& nodeHooks();

// The firewall's apply through its slot.
base::Error applyFirewall(opreg::Ctx& ctx, const state::NodeState& node);

}  // namespace kelvra::lifecycle
