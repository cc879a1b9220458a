// Mail domains: the per-domain switch of local delivery (mail.enable and
// mail.disable), which changes the domain record's `mail` field and lets the
// node-wide reconcile bring the mail database and the daemons into line, and
// three read-only views: delivery per domain (mail.status), a domain's DKIM
// record (mail.dkim) and every DNS record a locally delivered domain needs
// (mail.records). The switch never deletes a domain's mailboxes, aliases,
// autoresponders or lists: their rows stay and come back into service when
// delivery is switched on again.
//
// The switch runs under the node write lock; the views run inline.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

// ---- records ----------------------------------------------------------------------

struct MailStatusParams {
  std::string Domain;
};
KV_RECORD(MailStatusParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" default:"" validate:"domain" doc:"Show only this domain")"));
struct MailDeliveryParams {
  std::string Domain;
};
KV_RECORD(MailDeliveryParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" required:"true" validate:"domain" doc:"Domain to switch")"));
struct MailDKIMParams {
  std::string Domain;
};
KV_RECORD(MailDKIMParams, KV_FIELD(Domain, R"(json:"domain" arg:"1" required:"true" validate:"domain" doc:"Domain whose DKIM record to show")"));
struct MailRecordsParams {
  std::string Domain;
};
KV_RECORD(MailRecordsParams, KV_FIELD(Domain, R"(json:"domain" arg:"1" required:"true" validate:"domain" doc:"Domain whose DNS records to show")"));

struct MailDomainView {
  std::string Domain;
  std::string Delivery;
  std::string Mailboxes;
  std::string Aliases;
};
KV_RECORD(MailDomainView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Delivery, R"(json:"delivery")"),
          KV_FIELD(Mailboxes, R"(json:"mailboxes")"), KV_FIELD(Aliases, R"(json:"aliases")"));

struct MailStatus {
  std::string Node;
  std::string Smarthost;
  bool ClamAV = false;
  // Absent (null) when no domain is shown.
  std::optional<std::vector<MailDomainView>> Domains;
  std::string Text() const;
};
KV_RECORD(MailStatus, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Smarthost, R"(json:"smarthost")"),
          KV_FIELD(ClamAV, R"(json:"clamav")"), KV_FIELD(Domains, R"(json:"domains")"));

struct MailDKIM {
  std::string Domain;
  std::string Selector;
  std::string Name;
  std::string Value;
  std::string ZoneLine;
  std::string Text() const;
};
KV_RECORD(MailDKIM, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Selector, R"(json:"selector")"),
          KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Value, R"(json:"value")"),
          KV_FIELD(ZoneLine, R"(json:"zone_line")"));

// One DNS record as a control panel takes it: the owner name without a
// trailing dot, the type in capitals, the value unquoted.
struct MailRecord {
  std::string Name;
  std::string Type;
  std::string Value;
};
KV_RECORD(MailRecord, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Type, R"(json:"type")"),
          KV_FIELD(Value, R"(json:"value")"));

struct MailRecords {
  std::string Domain;
  std::vector<MailRecord> Records;
  std::vector<std::string> Zone;
  std::string Gateway;
  std::string Text() const;
};
KV_RECORD(MailRecords, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Records, R"(json:"records")"),
          KV_FIELD(Zone, R"(json:"zone_lines")"), KV_FIELD(Gateway, R"(json:"gateway,omitempty")"));

// ---- the switch, the views, the operations ---------------------------------------

// Sets the domain's delivery to "local" (its DKIM key made first) or
// "remote", saves it, runs the node-wide reconcile and, for a zone served
// here, publishes or withdraws the domain's mail records.
base::Result<MailDomainView> setMailDelivery(opreg::Ctx& ctx, std::string_view domain, bool enable);

// The records and zone lines of a locally delivered domain (no role or
// delivery check: the caller's).
base::Result<MailRecords> mailRecordsOf(const state::NodeState& node, const state::Domain& domain);

base::Result<MailStatus> mailStatus(opreg::Ctx& ctx, const MailStatusParams& p);
base::Result<MailDomainView> mailEnable(opreg::Ctx& ctx, const MailDeliveryParams& p);
base::Result<MailDomainView> mailDisable(opreg::Ctx& ctx, const MailDeliveryParams& p);
base::Result<MailDKIM> mailDKIM(opreg::Ctx& ctx, const MailDKIMParams& p);
base::Result<MailRecords> mailRecords(opreg::Ctx& ctx, const MailRecordsParams& p);

// mail.status, mail.enable, mail.disable, mail.dkim (mail dkim show) and
// mail.records.
void registerMailDomains();

}  // namespace kelvra::mail
