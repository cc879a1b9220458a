// The node's own services and its power actions: the unit list with what
// systemd says of each unit, acting on one unit of the list (never stopping
// or disabling a protected one), and a graceful reboot or shutdown after the
// operator has named the node. Acting operations hold the node write lock.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "state/service_units.hpp"

namespace kelvra::lifecycle {

// What systemd says of one unit.
struct unitDetail {
  std::string active;   // ActiveState
  std::string enabled;  // UnitFileState
  std::string since;    // StateChangeTimestamp in RFC 3339, or empty
  bool loaded = false;  // LoadState "loaded"
};

struct NodeServiceView {
  std::string Unit;
  std::string Description;
  std::string Role;
  std::string Active;
  bool Running = false;
  std::string Enabled;
  bool AtBoot = false;
  std::string Since;
  bool Installed = false;
  std::string Protected;
};
KV_RECORD(NodeServiceView, KV_FIELD(Unit, R"(json:"unit")"), KV_FIELD(Description, R"(json:"description")"),
          KV_FIELD(Role, R"(json:"role,omitempty")"), KV_FIELD(Active, R"(json:"active")"),
          KV_FIELD(Running, R"(json:"running")"), KV_FIELD(Enabled, R"(json:"enabled")"),
          KV_FIELD(AtBoot, R"(json:"at_boot")"), KV_FIELD(Since, R"(json:"since,omitempty")"),
          KV_FIELD(Installed, R"(json:"installed")"), KV_FIELD(Protected, R"(json:"protected,omitempty")"));

struct NodeServicesView {
  std::vector<NodeServiceView> Services;
  int64_t Down = 0;

  std::string Text() const;
};
KV_RECORD(NodeServicesView, KV_FIELD(Services, R"(json:"services")"), KV_FIELD(Down, R"(json:"down")"));

struct NodeServiceListParams {};
KV_RECORD(NodeServiceListParams);

struct NodeServiceActParams {
  std::string Action;
  std::string Unit;
};
KV_RECORD(NodeServiceActParams,
          KV_FIELD(Action, R"~(json:"action" arg:"1" enum:"start,stop,restart,reload,enable,disable" doc:"What to do: start, stop, restart, reload, enable or disable")~"),
          KV_FIELD(Unit, R"~(json:"unit" arg:"2" doc:"The unit to act on, as node service list names it")~"));

struct NodePowerParams {
  std::string Confirm;
  bool Now = false;
  std::string Reason;
};
KV_RECORD(NodePowerParams,
          KV_FIELD(Confirm, R"~(json:"confirm" cli:"confirm" doc:"The node's host name, typed out, to confirm")~"),
          KV_FIELD(Now, R"~(json:"now" cli:"now" doc:"Do not wait the warning minute")~"),
          KV_FIELD(Reason, R"~(json:"reason" cli:"reason" doc:"Why, for the people logged in and for the log")~"));

struct NodePowerCancelParams {};
KV_RECORD(NodePowerCancelParams);

struct NodePowerView {
  std::string Action;
  std::string At;
  bool Cancelled = false;
  std::string Reason;
  std::string Cancel;

  std::string Text() const;
};
KV_RECORD(NodePowerView, KV_FIELD(Action, R"(json:"action")"), KV_FIELD(At, R"(json:"at")"),
          KV_FIELD(Cancelled, R"(json:"cancelled,omitempty")"), KV_FIELD(Reason, R"(json:"reason,omitempty")"),
          KV_FIELD(Cancel, R"(json:"cancel,omitempty")"));

// One `systemctl show` for all the names; details by Id, ".service" units
// also under their bare name. Empty for no names, and for a failed call
// without output.
std::map<std::string, unitDetail> unitDetails(const std::vector<std::string>& names);
// "Tue 2025-03-04 10:20:30 UTC" (or without the zone) as RFC 3339; a zone
// this machine does not know, and none, read as UTC. Empty for other text.
std::string parseSystemdTimestamp(std::string_view text);
// The node's units with what `details` says of them (and of "ssh.socket").
NodeServicesView servicesViewOf(const state::NodeState& node, const std::map<std::string, unitDetail>& details);
// servicesViewOf with the details systemd gives now.
NodeServicesView servicesView(const state::NodeState& node);
// Nothing when `confirm` names the node (its recorded host name, else
// `hostname -f`), letter case and surrounding space aside; else the refusal.
base::Error confirmHostname(const state::NodeState& node, std::string_view confirm, std::string_view action);
// Reboot ("-r") or shutdown ("-h") one minute ahead, or now.
base::Result<NodePowerView> nodePower(opreg::Ctx& ctx, const NodePowerParams& p, std::string_view action,
                                      std::string_view flag);

base::Result<NodeServicesView> nodeServiceList(opreg::Ctx& ctx, const NodeServiceListParams&);
base::Result<NodeServicesView> nodeServiceAct(opreg::Ctx& ctx, const NodeServiceActParams& p);
base::Result<NodePowerView> nodePowerReboot(opreg::Ctx& ctx, const NodePowerParams& p);
base::Result<NodePowerView> nodePowerShutdown(opreg::Ctx& ctx, const NodePowerParams& p);
base::Result<NodePowerView> nodePowerCancel(opreg::Ctx& ctx, const NodePowerCancelParams&);

void registerServices();

}  // namespace kelvra::lifecycle
