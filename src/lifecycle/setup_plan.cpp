/*
 * Turns the set-up parameters into a SetupPlan and carries that plan out. PlanSetup settles the
 * profile against the role list, checks the DNS and database options, then demands root and
 * chooses the node record. Harden, InstallRoles and Finish work in that order on the plan's one
 * Node, so what a role install records is what the closing step reads. Other subsystems are
 * reached through hook tables, and an entry needed here but left null ends in an error, not a
 * skipped step.
 */
#include "lifecycle/setup_plan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "lifecycle/node_hooks.hpp"
#include "lifecycle/reconcile.hpp"
#include "lifecycle/roles.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::lifecycle {

namespace {

// True only for ENOENT. A record that exists but cannot be reached, say for lack of permission,
// gives false, so planNode refuses instead of starting a fresh one.
bool nodeRecordMissing() {
  struct stat st{};
  return ::stat((paths::Etc() + "/node.yaml").c_str(), &st) != 0 && errno == ENOENT;
}

// The node record the plan works on: the stored one when it names a host,
// else a fresh one, which keeps what the stored record says about where this
// node's software comes from: its update settings and WP-CLI's address and
// digests (an offline node's own mirror, written before set-up). A stored
// record that cannot be read or parsed is refused rather than replaced: the
// next save would overwrite the node's configuration.
base::Result<state::NodeState> planNode(const NodeSetupParams& p) {
  auto stored = state::LoadNode();
  if (stored && !stored->Hostname.empty()) {
    // A stored record takes only the provider from the parameters; its addresses, default PHP and
    // ACME address stay as stored.
    stored->Webserver = p.Webserver;
    return stored;
  }
  if (!stored && !nodeRecordMissing()) return base::Fail(stored.error());
  state::NodeState fresh{.Hostname = sys::Hostname(), .Webserver = p.Webserver};
  std::tie(fresh.IPv4, fresh.IPv6) = detectIPs();
  fresh.DefaultPHP = "85";
  fresh.ACMEEmail = p.ACMEEmail;
  fresh.Isolation = "basic";
  // Holds a value here only when the record parsed but names no host; with no file at all there
  // may be nothing to carry over.
  if (stored) {
    fresh.Updates = stored->Updates;
    fresh.WordPress.WPCLIURL = stored->WordPress.WPCLIURL;
    fresh.WordPress.WPCLISHA512 = stored->WordPress.WPCLISHA512;
    fresh.WordPress.WPCLISHA256 = stored->WordPress.WPCLISHA256;
  }
  return fresh;
}

}  // namespace

NodeHooks& nodeHooks() {
  // Built on the first call, so a registration that runs during static initialisation can fill it
  // whatever the order of the source files.
  static NodeHooks hooks;
  return hooks;
}

base::Result<std::vector<state::DNSPrimary>> primariesFor(const std::string& mode, const std::string& addresses,
                                                          const std::string& host, const std::string& catalog) {
  if (mode != "secondary") return std::vector<state::DNSPrimary>{};
  std::vector<std::string> ips = textfmt::splitList(addresses);
  if (ips.empty()) {
    // A secondary may be set up with no primary at all, but a host or catalog alone is refused,
    // since there is no address to go with it.
    if (host.empty() && catalog.empty()) return std::vector<state::DNSPrimary>{};
    return base::Fail(opreg::Fail("parameter_required", "dns_primary",
                                  "--primary-host/--primary-catalog name a primary without an address; add --primary "
                                  "<ip>[,<ip>]"));
  }
  // All addresses belong to one primary. Two addresses with no host give a single entry named
  // after the first address and holding both.
  state::DNSPrimary primary{.Host = host.empty() ? ips.front() : host, .IPs = ips, .Catalog = catalog};
  // Drops one trailing dot, so "cat.example." and "cat.example" are recorded alike.
  if (primary.Catalog.ends_with('.')) primary.Catalog.pop_back();
  return std::vector<state::DNSPrimary>{primary};
}

base::Result<SetupPlan> PlanSetup(const NodeSetupParams& params) {
  // A copy, because a profile overwrites the roles and the webserver below.
  NodeSetupParams p = params;
  SetupPlan plan;
  if (!p.Profile.empty() && !p.Roles.empty())
    return base::Fail(opreg::Fail(
        "invalid_parameter", "profile",
        base::Sprintf("--profile and --roles both say what this machine is. Pick one: a profile carries the roles "
                      "*and* the tools, drop-ins and ceilings that go with them (kelvctl profile show %s)",
                      p.Profile)));
  if (!p.Profile.empty()) {
    if (!nodeHooks().loadProfileFor) return base::Fail(base::New("node profiles are not built yet"));
    auto profile = nodeHooks().loadProfileFor(p.Profile);
    if (!profile) return base::Fail(profile.error());
    // Joined back into text so that a profile's roles pass the same parseRoleList as --roles. This
    // has to come before the profile is moved into the plan.
    p.Roles = textfmt::Join(profile->Roles, ",");
    if (!profile->Webserver.empty()) p.Webserver = profile->Webserver;
    plan.profile = std::move(*profile);
  } else if (p.Roles.empty()) {
    return base::Fail(opreg::Fail("parameter_required", "roles",
                                  "say what this machine is: `kelvctl setup --profile shared` (kelvctl profile list "
                                  "names them) or `kelvctl setup --roles web,db`"));
  }
  auto roles = parseRoleList(p.Roles);
  if (!roles) return base::Fail(roles.error());
  auto primaries = primariesFor(p.DNSMode, p.DNSPrimary, p.DNSPrimaryHost, p.DNSPrimaryCat);
  if (!primaries) return base::Fail(primaries.error());
  if (!p.DBSeries.empty()) {
    if (!setupHooks().requireInstallableSeries)
      return base::Fail(base::New("the database server subsystem is not built yet"));
    // Only the verdict is used: the options carry the series as typed, and addRole resolves it.
    if (auto id = setupHooks().requireInstallableSeries(p.DBSeries); !id) return base::Fail(id.error());
    if (std::find(roles->begin(), roles->end(), "db") == roles->end())
      return base::Fail(opreg::Fail("invalid_parameter", "db_series",
                                    base::Sprintf("--db-series names the MariaDB series the db role serves, and this "
                                                  "machine is not being given the db role (roles: %s)",
                                                  textfmt::Join(*roles, ", "))));
  }
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);

  auto node = planNode(p);
  if (!node) return base::Fail(node.error());
  plan.Node = std::move(*node);
  // Read after the profile had its say, so a profile that names litespeed counts as much as the
  // flag.
  plan.LiteSpeed = p.Webserver == "litespeed";
  if (plan.LiteSpeed) {
    plan.Node.LiteSpeed.Edition = p.LSEdition;
    plan.Node.LiteSpeed.LSCache = true;
  }
  // The profile's position wins over the default above, also when it is false; an absent value
  // leaves the setting alone.
  if (plan.profile && plan.profile->LSCache) plan.Node.LiteSpeed.LSCache = *plan.profile->LSCache;
  plan.Roles = std::move(*roles);
  plan.opts = roleOptions{.ClamAV = p.ClamAV,
                          .DBSeries = p.DBSeries,
                          .DNSMode = p.DNSMode,
                          .Primaries = std::move(*primaries),
                          .BackupTarget = p.BackupTarget,
                          .BackupEndpoint = p.BackupEndpoint,
                          .BackupRepo = p.BackupRepo};
  return plan;
}

base::Error SetupPlan::Harden(opreg::Ctx& ctx) {
  ctx.Logf("setting up node %s (roles: %s, webserver: %s)", Node.Hostname, textfmt::Join(Roles, ","), Node.Webserver);
  if (base::Error err = baseSetup(ctx, Node)) return err;
  if (!LiteSpeed) return {};
  if (!nodeHooks().ensureLiteSpeedInstalled) return base::New("the LiteSpeed install is not built yet");
  return nodeHooks().ensureLiteSpeedInstalled(ctx, Node);
}

// Stops at the first failure. addRole saves the record for each role, so with skipInstalled a
// second run passes over the roles already recorded and resumes at the one that failed.
base::Error SetupPlan::InstallRoles(opreg::Ctx& ctx, bool skipInstalled) {
  for (const std::string& role : Roles) {
    if (skipInstalled && Node.HasRole(role)) {
      ctx.Logf("role %s is already installed and configured; leaving it as it is", role);
      continue;
    }
    if (base::Error err = addRole(ctx, Node, role, opts)) return err;
  }
  return {};
}

base::Error applyFirewall(opreg::Ctx& ctx, const state::NodeState& node) {
  if (!nodeHooks().applyFirewall) return base::New("the node firewall is not built yet");
  return nodeHooks().applyFirewall(ctx, node);
}

base::Error SetupPlan::Finish(opreg::Ctx& ctx) {
  // The profile's apply replaces both steps below. It must be set, as calling an empty
  // std::function throws.
  if (profile) return profile->Apply(ctx, Node);
  if (base::Error err = applyFirewall(ctx, Node)) return err;
  return reconcile(ctx, Node);
}

}  // namespace kelvra::lifecycle
