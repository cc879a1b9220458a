// The node doctor: the node's health checks in one fixed order, gathered
// into NodeHealth. The rows come from the subsystems that own what they
// measure (node and customer backups, the object cache's move, the node's profile,
// the backup target's append-only mode); each fills its slot of doctorHooks() from its
// registration, and an empty slot adds no row. Every row is completed from
// the catalogue (enrich) before it is shown.
//
// Threads: the slots are written during registration, before any operation
// runs, and only read afterwards.
#pragma once

#include <string>
#include <vector>

#include "advisor/check.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::advisor {

struct DoctorHooks {
  // The node's own backups (role, target, timers, repository, last run,
  // newest snapshot) and its restore drill; once the node record has loaded.
  NodeCheck (*backup)(const state::NodeState& node) = nullptr;
  NodeCheck (*restoreTest)(const state::NodeState& node) = nullptr;
  // Customer backups' row (the account API unit, the schedules, failed
  // runs); only once the node record has loaded.
  NodeCheck (*userBackups)(const state::NodeState& node) = nullptr;
  // The object cache's row; runs on every pass, with an empty node record
  // when node.yaml could not be loaded.
  NodeCheck (*cacheMigration)(const state::NodeState& node) = nullptr;
  // The profile row; only once the node record has loaded.
  NodeCheck (*profile)(const state::NodeState& node) = nullptr;
  // Whether the backup target refuses deletes; right after the profile row,
  // once the node record has loaded.
  NodeCheck (*appendOnly)(const state::NodeState& node) = nullptr;
};
DoctorHooks& doctorHooks();

struct NodeDoctorParams {};
KV_RECORD(NodeDoctorParams);

// The rows with their severities filled in: healthy when every row passed,
// the severity the worst of the rows ("ok" without rows).
NodeHealth healthOf(std::vector<NodeCheck> rows);

// The handler of node.doctor; it never fails.
base::Result<NodeHealth> nodeDoctor(opreg::Ctx& ctx, const NodeDoctorParams&);

}  // namespace kelvra::advisor
