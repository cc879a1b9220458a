// Websites: domain.add, domain.remove and domain.list, the views they return,
// and the test whether a host name points at this node.
//
// Adding a website checks the request, chooses its PHP version, parent, mail
// and document root, creates the document root with a placeholder page,
// saves the record and converges the node; then it creates the DNS zone and
// asks for the certificate where each can work. Removing deletes the record
// first, then what belongs to the name, and converges again. Everything
// below /home/<account> is reached one real directory at a time from the
// home: a symbolic link on the way is refused, never followed.
//
// domainAdd and domainRemove run under the node write lock (they are also
// called directly by other subsystems with the same parameter records);
// domainList reads the records as they are, without it.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/sitename.hpp"
#include "state/node.hpp"

namespace kelvra::web {

// The longest name a website can have (state::kMaxSiteName).
using state::kMaxSiteName;

// One alias of a website as the operations show it.
struct DomainAliasView {
  std::string Domain;
  std::string Alias;
  std::string Kind;  // "redirect" or "alias"
  bool Mail = false;
  bool Zone = false;
  std::string SSL;  // "off", "active" or "pending_dns"
  std::string CreatedAt;
};
KV_RECORD(DomainAliasView, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Alias, R"(json:"alias")"),
          KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Mail, R"(json:"mail")"), KV_FIELD(Zone, R"(json:"zone")"),
          KV_FIELD(SSL, R"(json:"ssl")"), KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"));

// A website as the operations show it.
struct DomainView {
  std::string Name;
  std::string Account;
  std::string PHP;
  std::string SSL;  // "yes" or "-"
  std::string Mail;
  std::string DNS;
  std::string Parent;
  std::string DocRoot;
  std::vector<DomainAliasView> Aliases;
};
KV_RECORD(DomainView, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(PHP, R"(json:"php")"), KV_FIELD(SSL, R"(json:"ssl")"), KV_FIELD(Mail, R"(json:"mail")"),
          KV_FIELD(DNS, R"(json:"dns")"), KV_FIELD(Parent, R"(json:"parent,omitempty")"),
          KV_FIELD(DocRoot, R"(json:"docroot,omitempty")"), KV_FIELD(Aliases, R"(json:"aliases,omitempty")"));

// domain.list's result: a JSON array with a table as its text.
struct DomainList {
  std::vector<DomainView> Views;
  std::string Text() const;
};
KV_LIST_RECORD(DomainList, Views)

struct DomainAddParams {
  std::string Domain;
  std::string Account;
  std::string PHP;
  bool NoSSL = false;
  bool NoMail = false;
  bool NoDNS = false;
  bool Wildcard = false;
  std::string DocrootStyle;
  bool NoParent = false;
  bool AllowForeignParent = false;
};
KV_RECORD(DomainAddParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Fully qualified domain name")"),
          KV_FIELD(Account,
                   R"t(json:"account" cli:"account" required:"an account is required: kelvctl domain add <domain> --account <name>" doc:"Account that owns this domain (required)")t"),
          KV_FIELD(PHP, R"t(json:"php" cli:"php" doc:"PHP version (e.g. 85); defaults to the node default")t"),
          KV_FIELD(NoSSL, R"(json:"no_ssl" cli:"no-ssl" doc:"Skip automatic SSL issuance")"),
          KV_FIELD(NoMail, R"(json:"no_mail" cli:"no-mail" doc:"Do not deliver mail for this domain locally")"),
          KV_FIELD(NoDNS, R"(json:"no_dns" cli:"no-dns" doc:"Do not create a DNS zone for this domain")"),
          KV_FIELD(Wildcard,
                   R"t(json:"wildcard" cli:"wildcard" doc:"Request a wildcard certificate (needs the dns role)")t"),
          KV_FIELD(DocrootStyle,
                   R"t(json:"docroot_style" cli:"docroot-style" doc:"Subdomain document root: own (default) or da (inside the parent's public_html)")t"),
          KV_FIELD(NoParent,
                   R"(json:"no_parent" cli:"no-parent" doc:"Do not treat this as a subdomain of a website hosted here")"),
          KV_FIELD(AllowForeignParent,
                   R"t(json:"allow_foreign_parent" cli:"allow-foreign-parent" doc:"Administrators only: accept a name inside a website, alias or zone of another account")t"));

struct DomainRemoveParams {
  std::string Domain;
  bool Purge = false;
};
KV_RECORD(DomainRemoveParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"Fully qualified domain name")"),
          KV_FIELD(Purge, R"(json:"purge" cli:"purge" doc:"Also delete the files in domains/<domain>")"));

struct DomainListParams {};
KV_RECORD(DomainListParams);

// Whether the host name resolves, through the system resolver, to the
// node's IPv4 address or (when set) its IPv6 address, compared as text; the
// node's further addresses do not count. A failed lookup is false.
bool ResolvesHere(const state::NodeState& node, const std::string& host);

// The host names, in lower case, that the website's installed certificate
// covers: the DNS names of the leaf of /etc/kelvra/ssl/<name>/fullchain.pem,
// or its common name when it has none. Empty when the file is missing or
// unreadable.
std::set<std::string> certificateNameSet(const state::Domain& site);
DomainAliasView aliasViewOf(const state::Domain& site, const state::DomainAlias& alias,
                            const std::set<std::string>& certNames);
// The view, showing `php` as its PHP version.
DomainView domainView(const state::Domain& site, const std::string& php);

base::Result<DomainView> domainAdd(opreg::Ctx& ctx, const DomainAddParams& p);

base::Result<DomainView> domainRemove(opreg::Ctx& ctx, const std::string& name, bool purge);
base::Result<DomainList> domainList();

// The work of other subsystems that adding and removing a website call:
// the zone, the certificate, the mail database and the DKIM key. Filled with
// the real functions; tests replace them (before any call, never during one).
struct DomainCalls {
  void (*autoCreateZoneFor)(opreg::Ctx& ctx, const state::NodeState& node, state::Domain& site,
                            const account::AccountTable& accounts, bool save);
  void (*removeLocalZone)(opreg::Ctx& ctx, const state::NodeState& node, const std::string& name);
  base::Error (*sslIssueOpts)(opreg::Ctx& ctx, state::NodeState& node, state::Domain& site, bool staging,
                              bool skipPropagation);
  base::Error (*mailDropDomain)(std::string_view domain);
  base::Error (*dkimEnsure)(std::string_view domain);
};
DomainCalls& domainCalls();

}  // namespace kelvra::web
