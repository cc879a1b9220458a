// The smarthost: a mail node handing all outgoing mail to one other server,
// optionally with a SASL login. The password lives only in
// /etc/kelvra/secrets/smarthost.pass (0600), never in node.yaml; the mail
// reconcile writes it into Postfix's SASL table /etc/postfix/kelvra_smarthost.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

struct MailSmarthost {
  std::string Host;
  std::string User;
  std::string Text() const;
};
KV_RECORD(MailSmarthost, KV_FIELD(Host, R"(json:"host")"), KV_FIELD(User, R"(json:"user")"));

struct MailSmarthostShowParams {};
KV_RECORD(MailSmarthostShowParams);
struct MailSmarthostClearParams {};
KV_RECORD(MailSmarthostClearParams);
struct MailSmarthostSetParams {
  std::string Host;
  std::string User;
  std::string Pass;
  bool PassStdin = false;
};
KV_RECORD(MailSmarthostSetParams,
          KV_FIELD(Host, R"(json:"host" arg:"1" required:"host is required" doc:"Smarthost as host or host:port")"),
          KV_FIELD(User, R"(json:"user" cli:"user" doc:"SASL username at the smarthost")"),
          KV_FIELD(Pass, R"t(json:"password" cli:"pass" secret:"true" doc:"SASL password (prefer --pass-stdin on a shared node)")t"),
          KV_FIELD(PassStdin, R"(json:"password_stdin" cli:"pass-stdin" stdin:"password" doc:"Read the SASL password from stdin")"));

std::string smarthostPassPath();
// The SASL table's one line: "<smarthost> <user>:<password>\n".
std::string smarthostTable(const state::NodeState& node, const std::string& password);
// What the mail reconcile does with the settings: with a smarthost and a
// user, the table written (0600) and compiled when its text changed;
// otherwise the table and its .db removed. Whether the table changed.
base::Result<bool> writeSmarthostTable(const state::NodeState& node);

base::Result<MailSmarthost> mailSmarthostShow(opreg::Ctx& ctx, const MailSmarthostShowParams& p);
base::Result<MailSmarthost> mailSmarthostSet(opreg::Ctx& ctx, const MailSmarthostSetParams& p);
base::Result<MailSmarthost> mailSmarthostClear(opreg::Ctx& ctx, const MailSmarthostClearParams& p);
void registerMailSmarthost();

}  // namespace kelvra::mail
