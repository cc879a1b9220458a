// The node operations: show the node, set a bare server up, add and remove
// roles, mark a role placeable or internal, switch the web server, and
// re-render everything. All but node.show return the node view computed
// from the record after the change.
//
// The mutating handlers run under the node write lock; node.show reads the
// record without it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "lifecycle/setup_plan.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "state/profile_drift.hpp"

namespace kelvra::lifecycle {

// What the node operations answer with, filled by nodeViewOf and rendered either as JSON through
// the tags below or as terminal text by Text(). Some values are derived, not copied: PHPSAPI is
// "lsphp" for the litespeed provider and "fpm" for nginx or nginx_apache, and WebserverEdition
// holds a display name such as "OpenLiteSpeed" where the record says "ols".
struct NodeView {
  std::string Hostname;
  std::vector<std::string> Roles;
  std::string Webserver, IPv4, IPv6, DefaultPHP, PHPSAPI, WebserverEdition, ACMEEmail;
  int64_t AgentPort = 0;
  std::vector<std::string> PanelIPs;
  std::string Profile;
  // Comes from the nodeProfileDrift hook, and stays empty when the record names no profile.
  std::vector<state::ProfileDrift> ProfileDrift;
  std::string DBEngine, DBSeries;
  std::vector<std::string> UnplaceableRoles;

  // One label and value per line, without a newline at the end. Missing addresses print as "-" and
  // an empty role list as "(none)"; the internal, profile and database lines appear only when they
  // apply.
  std::string Text() const;
};
// Fields with omitempty vanish from the JSON when empty. unplaceable_roles has no omitempty, so a
// node without internal roles still sends [].
KV_RECORD(NodeView, KV_FIELD(Hostname, R"(json:"hostname")"), KV_FIELD(Roles, R"(json:"roles")"),
          KV_FIELD(Webserver, R"(json:"webserver")"), KV_FIELD(IPv4, R"(json:"ipv4")"), KV_FIELD(IPv6, R"(json:"ipv6")"),
          KV_FIELD(DefaultPHP, R"(json:"default_php")"), KV_FIELD(PHPSAPI, R"(json:"php_sapi")"),
          KV_FIELD(WebserverEdition, R"(json:"webserver_edition,omitempty")"),
          KV_FIELD(ACMEEmail, R"(json:"acme_email")"), KV_FIELD(AgentPort, R"(json:"agent_port")"),
          KV_FIELD(PanelIPs, R"(json:"panel_ips,omitempty")"), KV_FIELD(Profile, R"(json:"profile,omitempty")"),
          KV_FIELD(ProfileDrift, R"(json:"profile_drift,omitempty")"),
          KV_FIELD(DBEngine, R"(json:"db_engine,omitempty")"), KV_FIELD(DBSeries, R"(json:"db_series,omitempty")"),
          KV_FIELD(UnplaceableRoles, R"(json:"unplaceable_roles")"));

struct NodeShowParams {};
KV_RECORD(NodeShowParams);
struct NodeReconcileParams {};
KV_RECORD(NodeReconcileParams);

// One flat set of options for all the roles; the role chosen decides which of them matter, as the
// doc texts below say.
struct NodeRoleAddParams {
  std::string Role;
  bool ClamAV = false;
  std::string DBSeries, DNSMode, DNSPrimary, DNSPrimaryHost, DNSPrimaryCat;
  std::string Target, Endpoint, Repo;
};
// The raw strings use the ~ delimiter because some doc texts end in a parenthesis followed by a
// quote, which would close a plain raw string early.
KV_RECORD(NodeRoleAddParams,
          KV_FIELD(Role, R"~(json:"role" arg:"1" enum:"web,db,mail,dns,backup,ftp" doc:"Role to install")~"),
          KV_FIELD(ClamAV, R"~(json:"clamav" cli:"clamav" doc:"Mail role: also install ClamAV virus scanning")~"),
          KV_FIELD(DBSeries, R"~(json:"db_series" cli:"db-series" doc:"Db role: MariaDB series to serve (kelvctl db series list); default is the series Ubuntu ships")~"),
          KV_FIELD(DNSMode, R"~(json:"dns_mode" cli:"dns-mode" enum:"primary,secondary" default:"primary" doc:"DNS role: primary or secondary")~"),
          KV_FIELD(DNSPrimary, R"~(json:"dns_primary" cli:"primary" doc:"DNS secondary: comma-separated IPs of the primary")~"),
          KV_FIELD(DNSPrimaryHost, R"~(json:"dns_primary_host" cli:"primary-host" doc:"DNS secondary: hostname of the primary")~"),
          KV_FIELD(DNSPrimaryCat, R"~(json:"dns_primary_catalog" cli:"primary-catalog" doc:"DNS secondary: the primary's catalog zone")~"),
          KV_FIELD(Target, R"~(json:"backup_target" cli:"target" enum:"s3,sftp,rest,rest-append-only" doc:"Backup role: target type")~"),
          KV_FIELD(Endpoint, R"~(json:"backup_endpoint" cli:"endpoint" doc:"Backup role: the S3 endpoint, or for sftp [user@]host")~"),
          KV_FIELD(Repo, R"~(json:"backup_repo" cli:"repo" doc:"Backup role: bucket/path (s3) or absolute path (sftp)")~"));

struct NodeRoleRemoveParams {
  std::string Role;
};
KV_RECORD(NodeRoleRemoveParams,
          KV_FIELD(Role, R"~(json:"role" arg:"1" enum:"web,db,mail,dns,backup,ftp" doc:"Role to stop serving")~"));

// Placeable is text and not a bool, so that leaving it out can be told apart from "off" and
// refused.
struct NodeRolePlacementParams {
  std::string Role, Placeable;
};
// The text of the required tag is the message the user gets when the option is missing.
KV_RECORD(NodeRolePlacementParams,
          KV_FIELD(Role, R"~(json:"role" arg:"1" enum:"web,db,mail,dns,backup,ftp" doc:"Role to mark")~"),
          KV_FIELD(Placeable, R"~(json:"placeable" cli:"placeable" enum:"on,off" required:"--placeable on|off is required" doc:"off: the role serves this machine only and the panel never places customers on it")~"));

// Empty LiteSpeed options mean "leave as stored", which is why LSCache is text and not a bool: "",
// "on" and "off" are three different requests. An empty Edition becomes "ols" when the record has
// none yet.
struct NodeWebserverParams {
  std::string Provider;
  bool KeepPackages = false;
  std::string Edition, Version, LSCache;
};
KV_RECORD(NodeWebserverParams,
          KV_FIELD(Provider, R"~(json:"provider" arg:"1" enum:"nginx_apache,nginx,apache,litespeed" doc:"Webserver provider")~"),
          KV_FIELD(KeepPackages, R"~(json:"keep_packages" cli:"keep-packages" doc:"Leave the previous provider's packages installed")~"),
          KV_FIELD(Edition, R"~(json:"litespeed_edition" cli:"edition" enum:"ols,lsws" doc:"litespeed provider: the edition, ols (OpenLiteSpeed) or lsws (LiteSpeed Enterprise)")~"),
          KV_FIELD(Version, R"~(json:"litespeed_version" cli:"litespeed-version" doc:"litespeed provider: the LiteSpeed Enterprise release to install")~"),
          KV_FIELD(LSCache, R"~(json:"lscache" cli:"lscache" enum:"on,off" doc:"litespeed provider: turn LSCache on or off (sites then control it from .htaccess)")~"));

// The view of a node record.
NodeView nodeViewOf(const state::NodeState& node);
// Nil when the role may be removed: nothing on the node still uses it.
base::Error roleIsUnused(const state::NodeState& node, const std::string& role);
// Moves the LiteSpeed parameters of a web server switch into the record
// (edition, release, LSCache "on"/"off"); any of them given for another
// provider is refused on "edition".
base::Error applyLiteSpeedParams(state::NodeState& node, const std::string& provider, const std::string& edition,
                                 const std::string& version, const std::string& lscache);

base::Result<NodeView> nodeShow(opreg::Ctx& ctx, const NodeShowParams&);
base::Result<NodeView> nodeSetup(opreg::Ctx& ctx, const NodeSetupParams& p);
// Adding a role the node already has is no error: the firewall and the reconcile run again. For
// backup, a repository that cannot be reached gives warnings, not a failure.
base::Result<NodeView> nodeRoleAdd(opreg::Ctx& ctx, const NodeRoleAddParams& p);
// Fails with not_found when the node lacks the role and with role_in_use while roleIsUnused
// objects. The role's placement mark goes with it; its packages stay.
base::Result<NodeView> nodeRoleRemove(opreg::Ctx& ctx, const NodeRoleRemoveParams& p);
// Refuses the mail role, and leaves node.yaml unwritten when the mark already has the wanted
// value.
base::Result<NodeView> nodeRolePlacement(opreg::Ctx& ctx, const NodeRolePlacementParams& p);
// Checks the parameters, installs the new provider, switches the record, and cleans up the old
// provider only after the new one is found serving. A failed install leaves the record as it was;
// a provider that does not serve yet leaves it switched, with a warning to run the command again.
base::Result<NodeView> nodeWebserver(opreg::Ctx& ctx, const NodeWebserverParams& p);
base::Result<NodeView> nodeReconcile(opreg::Ctx& ctx, const NodeReconcileParams&);

void registerNode();

}  // namespace kelvra::lifecycle
