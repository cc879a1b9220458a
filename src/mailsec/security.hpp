// Per-domain mail security: mail.security.show and the three switches
// mail.mtasts.set, mail.reports.set and mail.hostname.set, each answering
// with the view of the domain rebuilt after its change.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::mailsec {

struct MailRecord {
  std::string Name;  // no trailing dot
  std::string Type;
  std::string Value;  // TXT values without quotes
};
KV_RECORD(MailRecord, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Type, R"(json:"type")"),
          KV_FIELD(Value, R"(json:"value")"));

struct MailSecView {
  std::string Domain;
  std::string Node;
  bool MailLocal = false;
  bool DNSLocal = false;
  bool ReportsEnabled = false;
  std::string DMARCAddress;
  std::string TLSRPTAddress;
  std::string DMARCRecord;
  std::string DMARCPolicy;
  std::string MTASTSMode;
  bool MTASTSPublished = false;
  std::string MTASTSID;
  std::string MTASTSHost;
  std::string MTASTSURL;
  std::string MTASTSPolicy;
  std::string MTASTSRecord;
  std::string TLSRPTRecord;
  std::string MailHostname;
  bool MailHostnameEnabled = false;
  bool MailHostnameCovered = false;
  bool CertNameCovered = false;
  std::vector<MailRecord> Records;
  bool Manual = false;
  bool HasReports = false;
  // A switch's remark on its change; never set by the view itself.
  std::string Note;
  // The view's text, then a blank line and the note when there is one.
  std::string Text() const;
};
KV_RECORD(MailSecView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Node, R"(json:"node")"),
          KV_FIELD(MailLocal, R"(json:"mail_local")"), KV_FIELD(DNSLocal, R"(json:"dns_local")"),
          KV_FIELD(ReportsEnabled, R"(json:"reports_enabled")"),
          KV_FIELD(DMARCAddress, R"(json:"dmarc_address,omitempty")"),
          KV_FIELD(TLSRPTAddress, R"(json:"tlsrpt_address,omitempty")"), KV_FIELD(DMARCRecord, R"(json:"dmarc_record")"),
          KV_FIELD(DMARCPolicy, R"(json:"dmarc_policy")"), KV_FIELD(MTASTSMode, R"(json:"mta_sts_mode")"),
          KV_FIELD(MTASTSPublished, R"(json:"mta_sts_published")"), KV_FIELD(MTASTSID, R"(json:"mta_sts_id,omitempty")"),
          KV_FIELD(MTASTSHost, R"(json:"mta_sts_host,omitempty")"), KV_FIELD(MTASTSURL, R"(json:"mta_sts_url,omitempty")"),
          KV_FIELD(MTASTSPolicy, R"(json:"mta_sts_policy,omitempty")"),
          KV_FIELD(MTASTSRecord, R"(json:"mta_sts_record,omitempty")"),
          KV_FIELD(TLSRPTRecord, R"(json:"tlsrpt_record,omitempty")"), KV_FIELD(MailHostname, R"(json:"mail_hostname")"),
          KV_FIELD(MailHostnameEnabled, R"(json:"mail_hostname_enabled")"),
          KV_FIELD(MailHostnameCovered, R"(json:"mail_hostname_covered")"),
          KV_FIELD(CertNameCovered, R"(json:"cert_name_covered")"), KV_FIELD(Records, R"(json:"records,omitempty")"),
          KV_FIELD(Manual, R"(json:"manual")"), KV_FIELD(HasReports, R"(json:"has_reports")"),
          KV_FIELD(Note, R"(json:"note,omitempty")"));

// The view as a switch answers it, with its note.
using MailSecChanged = MailSecView;

// The domain's effective IPv4 address on the ladder (its own, its account's
// or an owner's, the node's default), else the node's host name. Without
// accounts the account step is skipped.
std::string mtaStsAddressHint(const state::NodeState& node, const std::map<std::string, state::Account>* accounts,
                              const state::Domain& d);
// The view of the domain now; an id not stored yet is the id of `now`.
MailSecView mailSecView(const state::NodeState& node, const state::Domain& d, base::Time now);
// mailSecView with the machine's accounts and report store.
MailSecView mailSecView(const state::NodeState& node, const state::Domain& d);

// The domain record when the caller's scope (the account, if named) holds it.
base::Result<state::Domain> loadScopedDomain(const opreg::Ctx& ctx, const std::string& account,
                                             const std::string& domain);

struct MailSecShowParams {
  std::string Domain;
  std::string Account;
};
KV_RECORD(MailSecShowParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Domain to inspect")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Only this hosting account's domains")~"));

struct MailMTASTSSetParams {
  std::string Domain;
  std::string Mode;
  bool Confirm = false;
};
KV_RECORD(MailMTASTSSetParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Domain to change")~"),
          KV_FIELD(Mode, R"~(json:"mode" arg:"2" enum:"testing,enforce,off" doc:"Policy mode")~"),
          KV_FIELD(Confirm, R"~(json:"confirm" cli:"confirm" doc:"Required for enforce and for off")~"));

// "off" in any letter case switches off; anything else on.
struct MailReportsSetParams {
  std::string Domain;
  std::string State;
};
KV_RECORD(MailReportsSetParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Domain to change")~"),
          KV_FIELD(State, R"~(json:"state" arg:"2" doc:"Whether reports are addressed here (on or off)")~"));

struct MailHostnameSetParams {
  std::string Domain;
  std::string State;
};
KV_RECORD(MailHostnameSetParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Domain to change")~"),
          KV_FIELD(State, R"~(json:"state" arg:"2" doc:"Whether mail.<domain> is published and certified (on or off)")~"));

base::Result<MailSecView> mailSecurityShow(opreg::Ctx& ctx, const MailSecShowParams& p);
base::Result<MailSecChanged> mailMTASTSSet(opreg::Ctx& ctx, const MailMTASTSSetParams& p);
base::Result<MailSecChanged> mailReportsSet(opreg::Ctx& ctx, const MailReportsSetParams& p);
base::Result<MailSecChanged> mailHostnameSet(opreg::Ctx& ctx, const MailHostnameSetParams& p);

// mail.security.show, mail.mtasts.set, mail.reports.set, mail.hostname.set.
void registerMailSecurity();

}  // namespace kelvra::mailsec
