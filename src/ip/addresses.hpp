// The node's addresses and the binding of sites to them: ip list, add,
// remove, assign and unassign, the scarcity note of a dedicated IPv4 binding,
// and the texts of the address list and of an assignment.
//
// The mutations run under the node write lock; ip.list is a read that saves
// reverse names it found only when it can take the lock at once.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::ip {

struct IPView {
  std::string Address;
  std::string Family;
  std::string Type;
  std::string Iface;
  int64_t Prefix = 0;
  bool Primary = false;
  std::string PTR;
  bool Live = false;
  std::vector<std::string> Sites;
  std::vector<std::string> Accounts;
  std::string MigratingTo;
  std::string MigratingFrom;
  std::string AddedAt;
};
KV_RECORD(IPView, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Family, R"(json:"family")"),
          KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Iface, R"(json:"iface,omitempty")"),
          KV_FIELD(Prefix, R"(json:"prefix,omitempty")"), KV_FIELD(Primary, R"(json:"primary,omitempty")"),
          KV_FIELD(PTR, R"(json:"ptr,omitempty")"), KV_FIELD(Live, R"(json:"live")"),
          KV_FIELD(Sites, R"(json:"sites,omitempty")"), KV_FIELD(Accounts, R"(json:"accounts,omitempty")"),
          KV_FIELD(MigratingTo, R"(json:"migrating_to,omitempty")"),
          KV_FIELD(MigratingFrom, R"(json:"migrating_from,omitempty")"), KV_FIELD(AddedAt, R"(json:"added_at,omitempty")"));

struct IPList {
  std::vector<IPView> Views;

  std::string Text() const;
};
const base::TypeDesc* kelvra_describe(const IPList*);

struct IPAssignment {
  std::string Domain;
  std::string IPv4;
  std::string IPv6;
  std::string Type;

  std::string Text() const;
};
KV_RECORD(IPAssignment, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(IPv4, R"(json:"ipv4,omitempty")"),
          KV_FIELD(IPv6, R"(json:"ipv6,omitempty")"), KV_FIELD(Type, R"(json:"type,omitempty")"));

struct IPListParams {
  bool Refresh = false;
};
KV_RECORD(IPListParams,
          KV_FIELD(Refresh, R"t(json:"refresh" cli:"refresh" doc:"Look up each address's reverse name (PTR) again and store it")t"));

struct IPAddParams {
  std::string Address;
  std::string Type;
  std::string Iface;
  int64_t Prefix = 0;
};
KV_RECORD(IPAddParams, KV_FIELD(Address, R"t(json:"address" arg:"1" doc:"IPv4 or IPv6 address to add to this node")t"),
          KV_FIELD(Type, R"t(json:"type" cli:"type" enum:"shared,dedicated" default:"shared" doc:"shared: a pool many sites listen on; dedicated: reserved for one site")t"),
          KV_FIELD(Iface, R"t(json:"iface" cli:"iface" doc:"Network interface (default: the one the node's own address is on)")t"),
          KV_FIELD(Prefix, R"t(json:"prefix" cli:"prefix" doc:"Prefix length (default: the same as the node's own address of that family)")t"));

struct IPRemoveParams {
  std::string Address;
};
KV_RECORD(IPRemoveParams, KV_FIELD(Address, R"t(json:"address" arg:"1" doc:"Address to take off this node")t"));

struct IPAssignParams {
  std::string Domain;
  std::string IP;
  bool Dedicated = false;
};
KV_RECORD(IPAssignParams, KV_FIELD(Domain, R"t(json:"domain" arg:"1" validate:"domain" doc:"Domain to bind")t"),
          KV_FIELD(IP, R"t(json:"ip" cli:"ip" required:"an address is required: kelvctl ip assign <domain> --ip <address>" doc:"Address from this node's pool (required)")t"),
          KV_FIELD(Dedicated, R"t(json:"dedicated" cli:"dedicated" doc:"Reserve the address for this site alone (IP-bound certificate, own outgoing mail IP)")t"));

struct IPUnassignParams {
  std::string Domain;
  std::string Family;
};
KV_RECORD(IPUnassignParams, KV_FIELD(Domain, R"t(json:"domain" arg:"1" validate:"domain" doc:"Domain to put back on the shared pool")t"),
          KV_FIELD(Family, R"t(json:"family" cli:"family" enum:"v4,v6,both" default:"both" doc:"Which family to release")t"));

// 1-15 characters, no white space, "/" or ":", not "." or "..".
bool validInterfaceName(std::string_view name);
// The note about scarce IPv4 after a dedicated IPv4 binding; `before` are
// the domains as they were read before the binding.
void warnScarcity(const opreg::Ctx* ctx, const state::NodeState& node, const std::vector<state::Domain>& before,
                  const state::NodeIP& bound);

base::Result<IPList> ipList(opreg::Ctx& ctx, const IPListParams& p);
base::Result<IPView> ipAdd(opreg::Ctx& ctx, const IPAddParams& p);
base::Result<IPView> ipRemove(opreg::Ctx& ctx, const IPRemoveParams& p);
base::Result<IPAssignment> ipAssign(opreg::Ctx& ctx, const IPAssignParams& p);
base::Result<IPAssignment> ipUnassign(opreg::Ctx& ctx, const IPUnassignParams& p);

}  // namespace kelvra::ip
