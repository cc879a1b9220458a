// The outbound routing tables: which next hop a sender domain relays
// through (its outbound gateway), TLS towards those hops, mynetworks, the
// machine-wide relay host, and one transport per assigned address pair.
// Pure builders over loaded records; none fails.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

struct GatewayRelay {
  std::string Domain;
  std::string Nexthop;
};

struct mailTransport {
  std::string Name;  // kelvra-out<n>, from 1
  std::string BindV4;
  std::string BindV6;
  std::string HELO;
  std::vector<std::string> Senders;  // sorted
};

// "[<first host>]:26"; empty without a connection or hosts.
std::string gatewayNexthop(const state::MailGatewayConn* conn);
// Every domain whose outbound switch finds a connection with a next hop,
// whatever its mail setting, sorted by domain.
std::vector<GatewayRelay> outboundRelays(const state::NodeState& node, const std::vector<state::Domain>& domains);
// The domains' and the machine-wide outbound next hops, once each, sorted.
std::vector<std::string> gatewayNexthops(const state::NodeState& node, const std::vector<state::Domain>& domains);
std::string senderRelayTable(const std::vector<GatewayRelay>& relays);
std::string tlsPolicyTable(const std::vector<std::string>& nexthops);
// "127.0.0.0/8 [::1]/128" and each address as a host network.
std::string myNetworks(const std::vector<std::string>& addresses);
// The smarthost, else the machine-wide outbound gateway's next hop, else "".
std::string nodeRelayhost(const state::NodeState& node);
std::vector<mailTransport> mailTransports(const state::NodeState& node,
                                          const std::map<std::string, state::Account>& accounts,
                                          const std::vector<state::Domain>& domains);
std::string senderTransportTable(const std::vector<mailTransport>& transports);

}  // namespace kelvra::mail
