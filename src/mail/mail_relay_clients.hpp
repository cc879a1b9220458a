// Relay clients: other servers (web nodes as a rule) whose mail this node
// relays, recognised by their sending address alone. An address selects
// the client's own restriction class, which relays only for the client's
// host name and its listed sender domains while this node still delivers
// them; it never joins mynetworks.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

struct MailRelayClients {
  std::string Node;
  std::vector<state::MailRelayClient> Clients;
  std::string Text() const;
};
KV_RECORD(MailRelayClients, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Clients, R"(json:"clients")"));

struct MailRelayClientListParams {};
KV_RECORD(MailRelayClientListParams);
struct MailRelayClientAddParams {
  std::string Host;
  std::string IPs;
  std::string Domains;
};
KV_RECORD(MailRelayClientAddParams,
          KV_FIELD(Host, R"(json:"host" arg:"1" validate:"domain" doc:"Hostname of the server that relays through this one")"),
          KV_FIELD(IPs, R"(json:"ips" cli:"ip" required:"--ip is required" doc:"Comma-separated addresses the server sends from")"),
          KV_FIELD(Domains, R"t(json:"domains" cli:"domain" doc:"Comma-separated sender domains it may relay for (each must deliver locally here)")t"));
struct MailRelayClientRemoveParams {
  std::string Host;
};
KV_RECORD(MailRelayClientRemoveParams,
          KV_FIELD(Host, R"(json:"host" arg:"1" validate:"domain" doc:"Hostname of the relay client to remove")"));

struct relayClientClass {
  std::string Name;   // kelvra_relay_client_<position>
  std::string Table;  // /etc/postfix/kelvra_relay/<host>
};

// Canonical, once each, sorted; failures on `ips`.
base::Result<std::vector<std::string>> parseRelayIPs(const std::string& ips);
// Lower case, no trailing dot, once each, each delivering here; sorted;
// failures on `domains`.
base::Result<std::vector<std::string>> parseRelayDomains(const std::string& domains);
std::vector<relayClientClass> relayClientClasses(const state::NodeState& node);
struct RelayClientTables {
  std::string cidr;
  std::map<std::string, std::string> senders;  // by host
};
RelayClientTables relayClientTables(const state::NodeState& node);
// Writes the CIDR table and every sender table (compiled when changed or
// when its .db is missing), removes tables of clients that are gone;
// whether anything changed.
base::Result<bool> writeRelayClientMaps(const state::NodeState& node);

base::Result<MailRelayClients> mailRelayList(opreg::Ctx& ctx, const MailRelayClientListParams& p);
base::Result<MailRelayClients> mailRelayAdd(opreg::Ctx& ctx, const MailRelayClientAddParams& p);
base::Result<MailRelayClients> mailRelayRemove(opreg::Ctx& ctx, const MailRelayClientRemoveParams& p);
void registerMailRelay();

}  // namespace kelvra::mail
