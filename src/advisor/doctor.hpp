// The node doctor: the node's health checks in one fixed order, gathered
// into NodeHealth. The machine's own rows come first (host.hpp); the rows
// that read other subsystems come from the subsystems above this one (the
// doctor's checks in src/health, customer backups, the object cache, the
// profile, node backups), each through its slot of doctorHooks() filled from
// its registration. An empty slot adds no row. Every row is completed from
// the catalogue (enrich) before it is shown.
//
// The order: the host rows; the package source over IPv4 and IPv6; once
// node.yaml reads, the addresses, maintenance, pending updates, updates,
// backup, restore test, customer backups, isolation, ssh, the firewall's
// meters and the object cache, then the dns, web and db roles' rows for the roles the node has and
// the database upgrade when it applies; the DNS zone bindings whatever
// happened; the agent's certificate and unit when a second read finds the
// agent enabled. Health is decided on those rows. A third read adds the
// profile and backup immutability rows, and the advisory rows follow
// (advisory.hpp); they count towards the severity and never towards health.
//
// Threads: the slots are written during registration, before any operation
// runs, and only read afterwards.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "advisor/check.hpp"
#include "advisor/host.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::advisor {

struct DoctorHooks {
  using NodeRow = NodeCheck (*)(const state::NodeState& node);

  // Rows 1-6, the machine itself; tests put their own rows here.
  std::vector<NodeCheck> (*host)() = hostRows;
  // Rows 7 and 8: the package source reached over "tcp4" as row "IPv4",
  // then over "tcp6" as row "IPv6".
  NodeCheck (*net)(const std::string& name, const std::string& network) = nullptr;

  // Once node.yaml has loaded, in this order.
  NodeCheck (*ips)(const state::NodeState& node, const std::vector<state::Domain>& domains) = nullptr;
  NodeRow maintenance = nullptr;
  NodeRow pendingUpdates = nullptr;
  NodeRow updates = nullptr;
  NodeRow backup = nullptr;
  NodeRow restoreTest = nullptr;
  // Customer backups' row (the account API unit, the schedules, failed
  // runs).
  NodeRow userBackups = nullptr;
  NodeRow isolation = nullptr;
  NodeRow ssh = nullptr;
  // The firewall's meters: SYN cookies, and meters under pressure.
  NodeRow firewall = nullptr;
  // The object cache's row.
  NodeRow cacheMigration = nullptr;
  // Each only on a node with that role.
  NodeRow dnsRole = nullptr;
  NodeRow webserver = nullptr;
  NodeRow database = nullptr;
  NodeRow mail = nullptr;
  // On a db node: the row, and whether it is shown at all.
  std::pair<NodeCheck, bool> (*dbUpgrade)(const state::NodeState& node) = nullptr;

  // One row per DNS zone binding, whether or not node.yaml loaded.
  std::vector<NodeCheck> (*dnsZones)() = nullptr;

  // When the agent is enabled: its certificate in the agent directory, and
  // its unit.
  NodeCheck (*agentCert)(const std::string& agentDir) = nullptr;
  NodeCheck (*agentUnit)() = nullptr;

  // The closing rows, after health is decided: the profile row, then
  // whether the backup target refuses deletes.
  NodeRow profile = nullptr;
  NodeRow appendOnly = nullptr;
  // The advisory rows after all of them (advisoryChecks).
  std::vector<NodeCheck> (*advisory)(const state::NodeState& node) = nullptr;
};
DoctorHooks& doctorHooks();

struct NodeDoctorParams {};
KV_RECORD(NodeDoctorParams);

// The report of enriched rows: healthy when none of the first `healthSet`
// rows failed, the severity the worst of all rows ("ok" without rows).
NodeHealth healthOf(std::vector<NodeCheck> rows, size_t healthSet);

// The handler of node.doctor; it never fails.
base::Result<NodeHealth> nodeDoctor(opreg::Ctx& ctx, const NodeDoctorParams&);

}  // namespace kelvra::advisor
