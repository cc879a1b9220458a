// A web node's mail: without the mail role Postfix runs as a null client
// (loopback only, no local delivery) that hands every message to one mail
// server, the relayhost (mail.relayhost.*). Here too the check every relay or
// smart host value passes before it reaches main.cf.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

// Shorter than 256 bytes and a bracketed name or address, or a bare name or
// IPv4 address, optionally with ":" and a port of one to five digits.
bool validSmarthost(std::string_view value);
// The bracketed form with a port: empty or bracketed values unchanged,
// "host:port" as "[host]:port", a bare host as "[host]:25".
std::string nullClientRelayhost(std::string_view value);

struct MailRelayhost {
  std::string Node;
  std::string Via;
  bool Installed = false;
  std::string Text() const;
};
KV_RECORD(MailRelayhost, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Via, R"(json:"via")"),
          KV_FIELD(Installed, R"(json:"installed")"));

struct MailRelayhostShowParams {};
KV_RECORD(MailRelayhostShowParams);
struct MailRelayhostClearParams {};
KV_RECORD(MailRelayhostClearParams);
struct MailRelayhostSetParams {
  std::string Host;
};
KV_RECORD(MailRelayhostSetParams,
          KV_FIELD(Host, R"(json:"host" arg:"1" doc:"The mail server this server's websites send through, as host or host:port")"));

// mail.relayhost.set's node check: invalid_state on a mail node,
// role_required without the web role.
base::Result<state::NodeState> requireRelayhostNode();

// The mail step of the node-wide reconcile on a node without the mail role:
// Postfix installed when a relayhost is set and it is missing, then the null
// client's main.cf, master.cf when missing, and Postfix enabled and started
// (restarted when a file changed).
base::Error reconcileNullClient(const opreg::Ctx& ctx, const state::NodeState& node);

base::Result<MailRelayhost> mailRelayhostShow(opreg::Ctx& ctx, const MailRelayhostShowParams& p);
base::Result<MailRelayhost> mailRelayhostSet(opreg::Ctx& ctx, const MailRelayhostSetParams& p);
base::Result<MailRelayhost> mailRelayhostClear(opreg::Ctx& ctx, const MailRelayhostClearParams& p);
void registerMailRelayhost();

}  // namespace kelvra::mail
