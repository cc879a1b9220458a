// The setup plan: what `kelvctl setup` and the join command decide about a
// machine before they touch it (the node record to work on, the roles, the
// role options, the profile), and the three phases that carry it out: the
// base set-up, the role installs, and the profile apply or the firewall and
// the node-wide reconcile.
//
// Callers outside the registry (the join command) build a context with only
// Actor, Log and Warn; nothing here needs Count, Offer or Clock. The phases
// run on the caller's thread and take no lock of their own: node.setup holds
// the node write lock around them, the join runs them before the agent
// starts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "lifecycle/setup.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"
#include "state/node.hpp"

namespace kelvra::lifecycle {

struct NodeSetupParams {
  std::string Profile, Roles, Webserver, LSEdition, ACMEEmail;
  bool ClamAV = false;
  std::string DBSeries, DNSMode, DNSPrimary, DNSPrimaryHost, DNSPrimaryCat;
  std::string BackupTarget, BackupEndpoint, BackupRepo;
};
KV_RECORD(NodeSetupParams,
          KV_FIELD(Profile, R"~(json:"profile" cli:"profile" doc:"Node profile to set this machine up as (kelvctl profile list)")~"),
          KV_FIELD(Roles, R"~(json:"roles" cli:"roles" doc:"Comma-separated roles: web,db,mail,dns,backup,ftp — or use --profile")~"),
          KV_FIELD(Webserver, R"~(json:"webserver" cli:"webserver" enum:"nginx_apache,nginx,apache,litespeed" default:"nginx_apache" doc:"Webserver provider")~"),
          KV_FIELD(LSEdition, R"~(json:"litespeed_edition" cli:"edition" enum:"ols,lsws" default:"ols" doc:"LiteSpeed edition of the litespeed provider: ols (OpenLiteSpeed) or lsws (LiteSpeed Enterprise)")~"),
          KV_FIELD(ACMEEmail, R"~(json:"acme_email" cli:"acme-email" doc:"Email address for Let's Encrypt (optional; no default)")~"),
          KV_FIELD(ClamAV, R"~(json:"clamav" cli:"clamav" doc:"Mail role: also install ClamAV virus scanning")~"),
          KV_FIELD(DBSeries, R"~(json:"db_series" cli:"db-series" doc:"Db role: MariaDB series to serve (kelvctl db series list); default is the series Ubuntu ships")~"),
          KV_FIELD(DNSMode, R"~(json:"dns_mode" cli:"dns-mode" enum:"primary,secondary" default:"primary" doc:"DNS role: primary or secondary")~"),
          KV_FIELD(DNSPrimary, R"~(json:"dns_primary" cli:"primary" doc:"DNS secondary: comma-separated IPs of the primary")~"),
          KV_FIELD(DNSPrimaryHost, R"~(json:"dns_primary_host" cli:"primary-host" doc:"DNS secondary: hostname of the primary")~"),
          KV_FIELD(DNSPrimaryCat, R"~(json:"dns_primary_catalog" cli:"primary-catalog" doc:"DNS secondary: the primary's catalog zone")~"),
          KV_FIELD(BackupTarget, R"~(json:"backup_target" cli:"backup-target" enum:"s3,sftp,rest,rest-append-only" doc:"Backup role: target type")~"),
          KV_FIELD(BackupEndpoint, R"~(json:"backup_endpoint" cli:"backup-endpoint" doc:"Backup role: the S3 endpoint, or for sftp [user@]host")~"),
          KV_FIELD(BackupRepo, R"~(json:"backup_repo" cli:"backup-repo" doc:"Backup role: bucket/path (s3) or absolute path (sftp)")~"));

// A node profile as the setup plan holds it: what it says about the machine,
// and its apply at the end (the profile plan, the refusal of what binds a
// role it would remove, the apply itself). Made by the profile subsystem.
struct SetupProfile {
  std::string Name;
  std::vector<std::string> Roles;
  std::string Webserver;         // "" when the profile names none
  std::optional<bool> LSCache;   // absent when the profile takes no position
  std::function<base::Error(opreg::Ctx& ctx, state::NodeState& node)> Apply;
};

struct SetupPlan {
  state::NodeState Node;
  std::vector<std::string> Roles;  // distinct, sorted by name
  bool LiteSpeed = false;
  roleOptions opts;
  std::optional<SetupProfile> profile;

  // The base set-up of the machine (and LiteSpeed's install for that provider).
  base::Error Harden(opreg::Ctx& ctx);
  // addRole for each role in order; with skipInstalled, a role the record
  // already lists is left as it is.
  base::Error InstallRoles(opreg::Ctx& ctx, bool skipInstalled);
  // The profile's apply, or the firewall and the node-wide reconcile.
  base::Error Finish(opreg::Ctx& ctx);
};

// Checks the parameters and decides the node record and the roles; installs
// nothing. The refusals of the parameters come before the root check.
base::Result<SetupPlan> PlanSetup(const NodeSetupParams& p);

// The primary a DNS secondary takes zones from, from the command line's
// addresses, host and catalog zone; none for a primary.
base::Result<std::vector<state::DNSPrimary>> primariesFor(const std::string& mode, const std::string& addresses,
                                                          const std::string& host, const std::string& catalog);

}  // namespace kelvra::lifecycle
