// Extra names of a website: served aliases and redirecting ones, each with a
// mail switch and a zone switch, stored in the website record's aliases.
// domain.alias.add, domain.alias.remove, domain.alias.update (command line
// "domain alias set") and domain.alias.list.
//
// A new alias gets a DNS zone of its own on a dns node, and the website's
// certificate is re-issued to cover it; when a zone was made, the re-issue
// first waits (at most 45 s) for the name to resolve here. The three changes
// run under the node write lock; the listing reads without it.
#pragma once

#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "web/domain.hpp"

namespace kelvra::web {

struct DomainAliasAddParams {
  std::string Domain, Alias;
  bool Redirect = false, NoMail = false, NoDNS = false, NoSSL = false;
  bool AllowForeignParent = false;
};
KV_RECORD(DomainAliasAddParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"The website the alias belongs to")"),
          KV_FIELD(Alias, R"(json:"alias" arg:"2" validate:"domain" doc:"The extra name")"),
          KV_FIELD(Redirect,
                   R"(json:"redirect" cli:"redirect" doc:"Answer 301 to the main domain instead of serving the same site")"),
          KV_FIELD(NoMail,
                   R"(json:"no_mail" cli:"no-mail" doc:"Do not deliver mail for this alias to the main domain's mailboxes")"),
          KV_FIELD(NoDNS, R"(json:"no_dns" cli:"no-dns" doc:"Do not create a DNS zone for the alias")"),
          KV_FIELD(NoSSL, R"(json:"no_ssl" cli:"no-ssl" doc:"Do not re-issue the certificate now")"),
          KV_FIELD(AllowForeignParent,
                   R"t(json:"allow_foreign_parent" cli:"allow-foreign-parent" doc:"Administrators only: accept a name inside a website, alias or zone of another account")t"));

struct DomainAliasRemoveParams {
  std::string Domain, Alias;
  bool KeepZone = false;
};
KV_RECORD(DomainAliasRemoveParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"The website the alias belongs to")"),
          KV_FIELD(Alias, R"(json:"alias" arg:"2" validate:"domain" doc:"The alias to remove")"),
          KV_FIELD(KeepZone, R"(json:"keep_zone" cli:"keep-zone" doc:"Leave the alias's DNS zone in place")"));

struct DomainAliasUpdateParams {
  std::string Domain, Alias, Mail, Redirect, Zone;
  bool NoSSL = false;
};
KV_RECORD(DomainAliasUpdateParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" validate:"domain" doc:"The website the alias belongs to")"),
          KV_FIELD(Alias, R"(json:"alias" arg:"2" validate:"domain" doc:"The alias to change")"),
          KV_FIELD(Mail,
                   R"(json:"mail" cli:"mail" doc:"on or off: deliver mail for this alias to the main domain's mailboxes")"),
          KV_FIELD(Redirect, R"(json:"redirect" cli:"redirect" doc:"on or off: answer 301 instead of serving the same site")"),
          KV_FIELD(Zone, R"(json:"zone" cli:"zone" doc:"on or off: keep a DNS zone for this alias on this node")"),
          KV_FIELD(NoSSL, R"(json:"no_ssl" cli:"no-ssl" doc:"Do not re-issue the certificate now")"));

struct DomainAliasListParams {
  std::string Domain;
};
KV_RECORD(DomainAliasListParams,
          KV_FIELD(Domain, R"(json:"domain" arg:"1" default:"" doc:"Only this website's aliases; omit for all")"));

struct DomainAliasList {
  std::vector<DomainAliasView> Aliases;
  std::string Text() const;
};
KV_LIST_RECORD(DomainAliasList, Aliases)

// The clock and the resolver of the wait for a new alias's DNS; tests put
// their own here (before any call, never during one).
struct AliasWaitCalls {
  base::Time (*now)();
  void (*sleep)(base::Duration);
  bool (*resolvesHere)(const state::NodeState& node, const std::string& host);
};
AliasWaitCalls& aliasWaitCalls();

// On or off from "1/on/yes/true" and "0/no/off/false" (trimmed, any case);
// empty keeps `current`; anything else is invalid_value for the flag.
base::Result<bool> aliasToggle(const std::string& flag, const std::string& value, bool current);
// Makes a zone for the alias on a dns node through a transient record of
// the website; true when the alias now has one here.
bool aliasEnsureZone(opreg::Ctx& ctx, const state::NodeState& node, state::Domain& site, const std::string& alias);
// Waits until the name resolves here, polling every 3 s for at most 45 s.
void waitForAliasDNS(opreg::Ctx& ctx, const state::NodeState& node, const std::string& name);
// Re-issues the website's certificate to cover its names; only warns.
void aliasReissue(opreg::Ctx& ctx, state::NodeState& node, state::Domain& site);

base::Result<DomainAliasView> domainAliasAdd(opreg::Ctx& ctx, const DomainAliasAddParams& p);
base::Result<DomainAliasView> domainAliasRemove(opreg::Ctx& ctx, const DomainAliasRemoveParams& p);
base::Result<DomainAliasView> domainAliasUpdate(opreg::Ctx& ctx, const DomainAliasUpdateParams& p);
base::Result<DomainAliasList> domainAliasList(opreg::Ctx& ctx, const DomainAliasListParams& p);

}  // namespace kelvra::web
