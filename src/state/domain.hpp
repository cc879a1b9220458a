// Domains, /etc/kelvra/domains/<name>.yaml: one website or mail domain of an
// account, with its aliases, document root, PHP pool and per-domain choices.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::state {

struct NodeState;

// A further name of a site. In YAML an alias with nothing but its name is
// written as the bare name (and any scalar item reads as a name); otherwise
// as a mapping. JSON always writes the object form and reads a string or an
// object.
struct DomainAlias {
  std::string Name;
  bool Redirect = false;
  std::optional<bool> Mail;
  bool Zone = false;
  bool PendingDNS = false;
  std::string CreatedAt;

  // Mail for the alias reaches the domain's mailboxes: Mail, or true when absent.
  bool MailEnabled() const { return Mail.value_or(true); }
  void SetMail(bool on) { Mail = on; }
  // Written as the bare name.
  bool Short() const { return !Redirect && !Zone && !PendingDNS && !Mail && CreatedAt.empty(); }
};
const base::TypeDesc* kelvra_describe(const DomainAlias*);

// One alias per name, in the same order, with only the name set.
std::vector<DomainAlias> AliasList(const std::vector<std::string>& names);

// A password-protected folder below the document root.
struct ProtectedFolder {
  std::string Path;
  std::string Realm;
  std::vector<std::string> Users;
  std::string CreatedAt;

  // The realm as stored, or "Restricted area" when it is blank.
  std::string RealmName() const;
  // Adds the login unless one equal to it ignoring case is there; sorted.
  void AddUser(const std::string& login);
  // Drops every login equal to it ignoring case; whether any was.
  bool RemoveUser(const std::string& login);
};
KV_RECORD(ProtectedFolder, KV_FIELD(Path, R"(yaml:"path" json:"path")"),
          KV_FIELD(Realm, R"(yaml:"realm,omitempty" json:"realm,omitempty")"),
          KV_FIELD(Users, R"(yaml:"users,omitempty" json:"users,omitempty")"),
          KV_FIELD(CreatedAt, R"(yaml:"created_at,omitempty" json:"created_at,omitempty")"));

// MTA-STS, reporting and mail host choices.
struct DomainMailSec {
  std::string MTASTS;
  std::string MTASTSID;
  std::string MTASTSPolicy;
  std::string MTASTSOffAt;  // RFC 3339: when MTA-STS was last switched off
  std::string Reports;
  std::string MailHost;
};
KV_RECORD(DomainMailSec, KV_FIELD(MTASTS, R"(yaml:"mta_sts,omitempty")"), KV_FIELD(MTASTSID, R"(yaml:"mta_sts_id,omitempty")"),
          KV_FIELD(MTASTSPolicy, R"(yaml:"mta_sts_policy,omitempty")"),
          KV_FIELD(MTASTSOffAt, R"(yaml:"mta_sts_off_at,omitempty")"), KV_FIELD(Reports, R"(yaml:"reports,omitempty")"),
          KV_FIELD(MailHost, R"(yaml:"mail_host,omitempty")"));

// Mail gateway connections (IDs of the node's mail section) the domain uses.
struct DomainGateway {
  std::string Inbound;
  std::string Outbound;

  bool Any() const { return !Inbound.empty() || !Outbound.empty(); }
};
KV_RECORD(DomainGateway, KV_FIELD(Inbound, R"(yaml:"inbound,omitempty")"),
          KV_FIELD(Outbound, R"(yaml:"outbound,omitempty")"));

struct DomainWebmail {
  std::string Provider;
  std::string URL;
};
KV_RECORD(DomainWebmail, KV_FIELD(Provider, R"(yaml:"provider,omitempty")"), KV_FIELD(URL, R"(yaml:"url,omitempty")"));

struct DomainWAF {
  std::string Mode;
  std::vector<int64_t> RemovedRules;
};
KV_RECORD(DomainWAF, KV_FIELD(Mode, R"(yaml:"mode,omitempty")"), KV_FIELD(RemovedRules, R"(yaml:"removed_rules,omitempty")"));

struct Domain {
  std::string Name;
  std::string Account;
  std::string PHP;
  std::vector<DomainAlias> Aliases;
  std::string Parent;
  std::string DocrootStyle;
  std::string DocrootPath;
  std::string DocrootPrevious;
  std::string DocrootChangedAt;
  bool SSL = false;
  std::string Mail;
  std::string DNS;
  std::vector<std::string> Nameservers;
  bool Wildcard = false;
  std::string CertSource;
  std::string IPv4;
  std::string IPv6;
  std::map<std::string, std::string> PHPOverrides;
  std::vector<std::string> PHPExtensions;
  std::vector<ProtectedFolder> ProtectedFolders;
  DomainMailSec MailSec;
  DomainGateway Gateway;
  DomainWebmail Webmail;
  DomainWAF WAF;
  std::string CreatedAt;

  // Paths.
  std::string Docroot() const;
  std::string DefaultDocroot() const;
  std::string Home() const { return "/home/" + Account; }
  std::string PHPSocket() const;
  std::string PHPPoolName() const;
  std::string CertDir() const;

  // Names.
  std::vector<std::string> ServerNames() const;
  std::vector<std::string> CertNames() const;
  std::vector<std::string> AliasNames() const;
  std::vector<std::string> ServeAliases() const;
  std::vector<std::string> RedirectAliases() const;
  std::vector<std::string> MailAliasDomains() const;
  // The alias of that name (one trailing "." dropped, case ignored), or nullptr.
  DomainAlias* Alias(std::string_view name);
  const DomainAlias* Alias(std::string_view name) const;
  bool IsSubdomain() const { return !Parent.empty(); }
  std::string SubLabel() const;
  std::string MailHostName() const { return "mail." + Name; }

  // Choices.
  bool MailHostWanted() const { return MailLocal() && MailSec.MailHost != "off"; }
  std::string MTASTSMode() const;
  bool MTASTSWanted() const { return DNSLocal() && MailLocal() && MTASTSMode() != "off"; }
  bool ReportsWanted() const { return MailLocal() && MailSec.Reports != "off"; }
  std::string CertificateSource() const { return CertSource == "custom" ? "custom" : "acme"; }
  std::optional<std::string> PHPOverride(const std::string& setting) const;
  bool WantsExtension(std::string_view ext) const;
  bool DNSLocal() const { return DNS == "local"; }
  bool MailLocal() const { return Mail == "local"; }

  // Addresses (ip_ladder.cpp): the domain's own address of the family, and
  // the ladder's Effective and Listen over the node without an account map.
  std::string AssignedIP(bool v6) const;
  void SetAssignedIP(bool v6, std::string address);
  std::string EffectiveIP(const NodeState& node, bool v6) const;
  std::vector<std::string> ListenIPs(const NodeState& node, bool v6) const;

  // Protected folders (protected.cpp). The path is normalised first; one
  // that does not normalise finds and removes nothing.
  ProtectedFolder* Protected(std::string_view path);
  bool RemoveProtected(std::string_view path);
  // Longer paths first, equal lengths in byte order (stable).
  void SortProtected();
  std::string HtpasswdPath(const ProtectedFolder& f) const;
  std::string ProtectedFSPath(const ProtectedFolder& f) const;

  // Writes /etc/kelvra/domains/<Name>.yaml atomically.
  base::Result<void> Save() const;
};
KV_RECORD(Domain, KV_FIELD(Name, R"(yaml:"name")"), KV_FIELD(Account, R"(yaml:"account")"), KV_FIELD(PHP, R"(yaml:"php")"),
          KV_FIELD(Aliases, R"(yaml:"aliases,omitempty")"), KV_FIELD(Parent, R"(yaml:"parent,omitempty")"),
          KV_FIELD(DocrootStyle, R"(yaml:"docroot_style,omitempty")"),
          KV_FIELD(DocrootPath, R"(yaml:"docroot_path,omitempty")"),
          KV_FIELD(DocrootPrevious, R"(yaml:"docroot_previous,omitempty")"),
          KV_FIELD(DocrootChangedAt, R"(yaml:"docroot_changed_at,omitempty")"), KV_FIELD(SSL, R"(yaml:"ssl")"),
          KV_FIELD(Mail, R"(yaml:"mail,omitempty")"), KV_FIELD(DNS, R"(yaml:"dns,omitempty")"),
          KV_FIELD(Nameservers, R"(yaml:"nameservers,omitempty")"), KV_FIELD(Wildcard, R"(yaml:"wildcard,omitempty")"),
          KV_FIELD(CertSource, R"(yaml:"cert_source,omitempty")"), KV_FIELD(IPv4, R"(yaml:"ipv4,omitempty")"),
          KV_FIELD(IPv6, R"(yaml:"ipv6,omitempty")"), KV_FIELD(PHPOverrides, R"(yaml:"php_overrides,omitempty")"),
          KV_FIELD(PHPExtensions, R"(yaml:"php_extensions,omitempty")"),
          KV_FIELD(ProtectedFolders, R"(yaml:"protected,omitempty")"), KV_FIELD(MailSec, R"(yaml:"mailsec,omitempty")"),
          KV_FIELD(Gateway, R"(yaml:"gateway,omitempty")"), KV_FIELD(Webmail, R"(yaml:"webmail,omitempty")"),
          KV_FIELD(WAF, R"(yaml:"waf,omitempty")"), KV_FIELD(CreatedAt, R"(yaml:"created_at")"));

// The parent among `domains` of a name: the longest domain name that the
// name ends with after a "." (case ignored), not the name itself; nullptr
// when there is none.
const Domain* ParentOf(std::string_view name, const std::vector<Domain>& domains);

// Reads /etc/kelvra/domains/<name>.yaml; missing (or an unusable name):
// not-found "domain %q does not exist".
base::Result<Domain> LoadDomain(std::string_view name);
// Every domain, sorted by Name; a missing directory lists none.
base::Result<std::vector<Domain>> ListDomains();

}  // namespace kelvra::state
