/*
 * Connects the health checks to the doctor by storing callables in the advisor's shared hook
 * table. Checks that produce an advisor::check are wrapped to convert the row with toNodeCheck(),
 * and those that already fit their slot are stored directly. The lambdas capture nothing, so no
 * object has to be kept alive for them.
 */
#include "health/register.hpp"

#include "advisor/advisory.hpp"
#include "advisor/doctor.hpp"
#include "dbserver/upgrade.hpp"
#include "health/access_rows.hpp"
#include "health/dns_rows.hpp"
#include "health/firewall_row.hpp"
#include "health/net.hpp"
#include "health/node_rows.hpp"
#include "health/webserver.hpp"

namespace kelvra::health {

// The table is taken by reference, so the assignments last after the return, and a second call
// just overwrites them.
void registerDoctorRows() {
  advisor::DoctorHooks& h = advisor::doctorHooks();
  h.net = [](const std::string& name, const std::string& network) { return checkNet(name, network).toNodeCheck(); };
  h.ips = [](const state::NodeState& node, const std::vector<state::Domain>& domains) {
    return checkIPs(node, domains).toNodeCheck();
  };
  h.maintenance = [](const state::NodeState& node) { return checkMaintenance(node).toNodeCheck(); };
  h.pendingUpdates = checkPendingUpdates;
  h.updates = [](const state::NodeState& node) { return checkUpdates(node).toNodeCheck(); };
  h.isolation = [](const state::NodeState& node) { return checkIsolation(node).toNodeCheck(); };
  h.ssh = [](const state::NodeState& node) { return checkSSH(node).toNodeCheck(); };
  h.firewall = checkFirewallMeters;
  h.dnsRole = [](const state::NodeState& node) { return checkDNSRole(node).toNodeCheck(); };
  h.webserver = [](const state::NodeState& node) { return checkWebserver(node).toNodeCheck(); };
  h.database = [](const state::NodeState& node) { return checkDatabase(node).toNodeCheck(); };
  // Only the row needs converting; the second value is handed on unchanged.
  h.dbUpgrade = [](const state::NodeState& node) {
    auto [row, shown] = dbserver::checkDBUpgrade(&node);
    return std::pair{row.toNodeCheck(), shown};
  };
  // Leaves out the time argument, so the default is evaluated afresh at each call.
  h.agentCert = [](const std::string& dir) { return checkAgentCert(dir); };
  h.agentUnit = [] { return checkAgentUnit().toNodeCheck(); };
  h.advisory = advisor::advisoryChecks;
  // Keeps the order of checkDNSProviders.
  h.dnsZones = [] {
    std::vector<advisor::NodeCheck> rows;
    for (const advisor::check& c : checkDNSProviders()) rows.push_back(c.toNodeCheck());
    return rows;
  };
}

}  // namespace kelvra::health
