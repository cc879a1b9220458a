/*
 * Carries out the node-level operations: show, setup, role changes, placement, web server switch
 * and reconcile. The mutating ones other than setup start in loadForChange, edit the loaded record
 * in memory and then push it to the system, mostly through applyAndReconcile; setup runs a plan
 * that holds its own record. Work owned by other subsystems goes through the function slots of
 * nodeHooks and setupHooks, which may be empty and are tested before use here. Each successful
 * operation answers with nodeViewOf of the record it worked on, so the reply reflects the change.
 */
#include "lifecycle/node_ops.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "lifecycle/node_hooks.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "state/db.hpp"
#include "state/domain.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::lifecycle {

namespace {

const char* placementWord(bool placeable) { return placeable ? "placeable" : "internal (not placeable)"; }

base::Error roleInUse(std::string message) { return opreg::Fail("role_in_use", "role", std::move(message)); }

base::Error notServed(const std::string& role) {
  return opreg::Fail("not_found", "role", base::Sprintf("this node does not have the %s role", role));
}

// The node record of a mutation: root first, then the stored record.
base::Result<state::NodeState> loadForChange() {
  // Root is checked before the record is read, so an unprivileged caller gets the root refusal and
  // not a file error.
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  return state::LoadNode();
}

// The firewall goes first, and its failure ends the step before any configuration is rendered.
base::Error applyAndReconcile(opreg::Ctx& ctx, state::NodeState& node) {
  if (base::Error err = applyFirewall(ctx, node)) return err;
  return reconcile(ctx, node);
}

// Makes sure the backup repository exists once the role knows where it is;
// a target that does not accept the node yet only warns.
void ensureBackupRepo(opreg::Ctx& ctx, const state::NodeState& node) {
  // Both the target and the repository must be known; with either one empty there is nothing to
  // initialise and nothing is logged.
  if (node.Backup.Target.empty() || node.Backup.Repo.empty()) return;
  base::Error err;
  // An empty slot takes the same path as a failed call: both end in a warning, and the role
  // addition still succeeds.
  if (!nodeHooks().ensureRepo) {
    err = base::New("the backup subsystem is not built yet");
  } else if (auto made = nodeHooks().ensureRepo(ctx, node.Backup); !made) {
    err = made.error();
  }
  if (err) {
    // Just the first line of the error goes into the warning, which keeps a long tool output out
    // of it.
    ctx.Warnf("warning: the repository is not reachable yet (%s)", textfmt::firstLine(err.Message()));
    ctx.Warnf("once the target accepts this node, run: kelvctl backup init");
    return;
  }
  ctx.Logf("repository ready — first backup: kelvctl backup node");
}

}  // namespace

// Builds the view from the record plus what the profile hook reports. Fields that do not apply
// stay empty, and NodeView::Text relies on that to leave out their lines or parts.
NodeView nodeViewOf(const state::NodeState& node) {
  NodeView v{.Hostname = node.Hostname,
             .Roles = node.Roles,
             .Webserver = node.Webserver,
             .IPv4 = node.IPv4,
             .IPv6 = node.IPv6,
             .DefaultPHP = node.DefaultPHP,
             .PHPSAPI = node.Webserver == "litespeed" ? "lsphp" : "fpm",
             .ACMEEmail = node.ACMEEmail,
             .AgentPort = node.Agent.AgentPort(),
             .PanelIPs = node.Agent.PanelIPs,
             .Profile = node.Profile,
             .UnplaceableRoles = node.UnplaceableRoles()};
  if (node.Webserver == "litespeed")
    v.WebserverEdition = node.LiteSpeed.Enterprise() ? "LiteSpeed Enterprise" : "OpenLiteSpeed";
  // Drift is asked for only when the node carries a profile and the slot is filled.
  if (!node.Profile.empty() && nodeHooks().nodeProfileDrift) v.ProfileDrift = nodeHooks().nodeProfileDrift(node);
  if (node.HasRole("db")) {
    v.DBEngine = state::DBEngine(node);
    // The series is looked up for mariadb alone; with another engine the database line shows just
    // the engine name.
    if (v.DBEngine == "mariadb") v.DBSeries = state::DBSeries(node);
  }
  return v;
}

std::string NodeView::Text() const {
  std::string out = base::Sprintf("hostname   %s\n", Hostname);
  out += base::Sprintf("roles      %s\n", textfmt::joinOr(Roles, "(none)"));
  if (!UnplaceableRoles.empty())
    out += base::Sprintf("internal   %s (never offered to customers)\n", textfmt::Join(UnplaceableRoles, ", "));
  out += base::Sprintf("webserver  %s\n",
                       WebserverEdition.empty() ? Webserver : base::Sprintf("%s (%s)", Webserver, WebserverEdition));
  out += base::Sprintf("ipv4       %s\n", IPv4.empty() ? "-" : IPv4);
  out += base::Sprintf("ipv6       %s\n", IPv6.empty() ? "-" : IPv6);
  out += base::Sprintf("php        %s (default), %s SAPI\n", DefaultPHP, PHPSAPI);
  if (!DBEngine.empty()) out += base::Sprintf("database   %s%s\n", DBEngine, DBSeries.empty() ? "" : " " + DBSeries);
  if (!Profile.empty())
    out += base::Sprintf("profile    %s, %s\n", Profile,
                         ProfileDrift.empty()
                             ? std::string("no drift")
                             : base::Sprintf("%d difference(s) — kelvctl profile status", ProfileDrift.size()));
  out += base::Sprintf("agent      port %d, panel %s\n", AgentPort, textfmt::joinOr(PanelIPs, "(not joined)"));
  // Every line above ends in a newline and the agent line is unconditional, so this removes
  // exactly the last newline.
  out.pop_back();
  return out;
}

// An empty error means the role may go; otherwise the message names something that still depends
// on it. Roles other than db, dns, web and mail pass without a check.
base::Error roleIsUnused(const state::NodeState&, const std::string& role) {
  const NodeHooks& h = nodeHooks();
  if (role == "db") {
    // A database server that cannot be asked holds nothing the removal could lose track of.
    if (!h.customerDatabases) return {};
    auto dbs = h.customerDatabases();
    if (!dbs || dbs->empty()) return {};
    // Taking the smallest name keeps the message the same in whatever order the slot lists them:
    // "shop" and "blog" report "blog".
    return roleInUse(base::Sprintf("the db role still holds %s — remove the databases first",
                                   *std::min_element(dbs->begin(), dbs->end())));
  }
  if (role == "dns") {
    if (!h.servedZones) return {};
    auto zones = h.servedZones();
    if (!zones || *zones == 0) return {};
    return roleInUse(base::Sprintf("the dns role still serves %d zone(s) — remove them first", *zones));
  }
  if (role != "web" && role != "mail") return {};
  auto domains = state::ListDomains();  // sorted by name
  if (!domains) return domains.error();
  if (role == "web") {
    if (domains->empty()) return {};
    return roleInUse(
        base::Sprintf("the web role still serves %s — remove the domains first", domains->front().Name));
  }
  // One domain with local mail is enough to refuse, and the first in name order is named. Domains
  // whose mail is handled elsewhere do not block the removal.
  for (const state::Domain& d : *domains)
    if (d.Mail == "local")
      return roleInUse(base::Sprintf("%s still delivers mail here — kelvctl mail disable %s", d.Name, d.Name));
  return {};
}

// Copies the given options into the record in memory; saving is left to the caller. An empty
// string means the option was not given, so the stored value stays.
base::Error applyLiteSpeedParams(state::NodeState& node, const std::string& provider, const std::string& edition,
                                 const std::string& version, const std::string& lscache) {
  if (provider != "litespeed") {
    // For another provider, any one of these options is refused instead of being silently ignored.
    if (edition.empty() && version.empty() && lscache.empty()) return {};
    return opreg::Fail("invalid_parameter", "edition",
                       "--edition, --litespeed-version and --lscache only apply to the litespeed provider");
  }
  if (!edition.empty()) node.LiteSpeed.Edition = edition;
  // The default applies only when neither this call nor the record names an edition, so a stored
  // one survives a switch without --edition.
  if (node.LiteSpeed.Edition.empty()) node.LiteSpeed.Edition = "ols";
  if (!version.empty()) node.LiteSpeed.Version = version;
  // Anything but "on" or "off", including empty, leaves the cache setting as stored.
  if (lscache == "on") node.LiteSpeed.LSCache = true;
  if (lscache == "off") node.LiteSpeed.LSCache = false;
  return {};
}

base::Result<NodeView> nodeShow(opreg::Ctx&, const NodeShowParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return nodeViewOf(*node);
}

// The plan's steps run strictly in turn, and the first failure ends the setup without undoing the
// earlier ones. The view is taken from the plan's own record after the last step.
base::Result<NodeView> nodeSetup(opreg::Ctx& ctx, const NodeSetupParams& p) {
  auto plan = PlanSetup(p);
  if (!plan) return base::Fail(plan.error());
  if (base::Error err = plan->Harden(ctx)) return base::Fail(err);
  if (base::Error err = plan->InstallRoles(ctx, false)) return base::Fail(err);
  if (base::Error err = plan->Finish(ctx)) return base::Fail(err);
  ctx.Logf("setup complete. Verify with: kelvctl doctor");
  return nodeViewOf(plan->Node);
}

base::Result<NodeView> nodeRoleAdd(opreg::Ctx& ctx, const NodeRoleAddParams& p) {
  // The DNS options are resolved before the root check and the load, so a bad combination is
  // refused first.
  auto primaries = primariesFor(p.DNSMode, p.DNSPrimary, p.DNSPrimaryHost, p.DNSPrimaryCat);
  if (!primaries) return base::Fail(primaries.error());
  auto node = loadForChange();
  if (!node) return base::Fail(node.error());
  const roleOptions o{.ClamAV = p.ClamAV,
                      .DBSeries = p.DBSeries,
                      .DNSMode = p.DNSMode,
                      .Primaries = std::move(*primaries),
                      .BackupTarget = p.Target,
                      .BackupEndpoint = p.Endpoint,
                      .BackupRepo = p.Repo};
  if (base::Error err = addRole(ctx, *node, p.Role, o)) return base::Fail(err);
  if (base::Error err = applyAndReconcile(ctx, *node)) return base::Fail(err);
  // Runs last, once the role is added and applied; an unreachable repository cannot fail the
  // operation.
  if (p.Role == "backup") ensureBackupRepo(ctx, *node);
  return nodeViewOf(*node);
}

base::Result<NodeView> nodeRoleRemove(opreg::Ctx& ctx, const NodeRoleRemoveParams& p) {
  auto node = loadForChange();
  if (!node) return base::Fail(node.error());
  if (!node->HasRole(p.Role)) return base::Fail(notServed(p.Role));
  // The check has to come before the record is edited, because a refusal must leave the role and
  // its placement as they were.
  if (base::Error err = roleIsUnused(*node, p.Role)) return base::Fail(err);
  std::erase(node->Roles, p.Role);
  // The placement entry goes with the role, so no setting remains for a role the node does not
  // have.
  node->Placement.erase(p.Role);
  // The record is saved before the system is changed. If applying then fails, the role is already
  // gone from the record, and nodeReconcile applies that stored state again.
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = applyAndReconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("role %s removed — its packages stay installed; remove them with apt if you want the space", p.Role);
  if (p.Role == "backup")
    ctx.Logf("the timers are gone; the repository and its snapshots are untouched, and %s still holds the password",
             "/etc/kelvra/secrets/backup.env");
  return nodeViewOf(*node);
}

base::Result<NodeView> nodeRolePlacement(opreg::Ctx& ctx, const NodeRolePlacementParams& p) {
  auto node = loadForChange();
  if (!node) return base::Fail(node.error());
  if (!node->HasRole(p.Role)) return base::Fail(notServed(p.Role));
  if (p.Role == "mail" && p.Placeable == "off")
    return base::Fail(
        opreg::Fail("invalid_parameter", "role", "the mail role is what a mail server is for; it cannot be internal"));
  if (p.Placeable != "on" && p.Placeable != "off")
    return base::Fail(opreg::Fail("invalid_parameter", "placeable", "placeable is on or off"));
  const bool want = p.Placeable == "on";
  // Asking for the current state is a success that writes nothing, so repeating the call is
  // harmless.
  if (node->RolePlaceable(p.Role) == want) {
    ctx.Logf("the %s role is already %s", p.Role, placementWord(want));
    return nodeViewOf(*node);
  }
  // Only the record changes here: placement needs neither a firewall apply nor a reconcile.
  node->SetRolePlaceable(p.Role, want);
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  ctx.Logf("the %s role is now %s — the panel reads it on its next refresh of this node", p.Role, placementWord(want));
  return nodeViewOf(*node);
}

// Switches the provider in a fixed order: install packages, save the record, reconcile, confirm
// that it serves, and only then clean up the old provider.
base::Result<NodeView> nodeWebserver(opreg::Ctx& ctx, const NodeWebserverParams& p) {
  auto node = loadForChange();
  if (!node) return base::Fail(node.error());
  if (base::Error err = applyLiteSpeedParams(*node, p.Provider, p.Edition, p.Version, p.LSCache))
    return base::Fail(err);
  const SetupHooks& setup = setupHooks();
  const NodeHooks& h = nodeHooks();
  // All three slots are required up front, so the switch cannot stop halfway for lack of one. The
  // option edits above exist only in memory at this point and are dropped with the refusal.
  if (!setup.ensureWebserverPackages || !h.webserverServing || !h.cleanupWebserverProvider)
    return base::Fail(base::New("the web server switch is not built yet"));
  // Runs while the record still names the old provider; a failed installation returns before the
  // new name is saved.
  if (base::Error err = setup.ensureWebserverPackages(ctx, *node, p.Provider)) return base::Fail(err);
  node->Webserver = p.Provider;
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = reconcile(ctx, *node)) return base::Fail(err);
  if (p.Provider == "litespeed") {
    ctx.Logf("webserver provider is now litespeed (%s); PHP now resolves to the lsphp SAPI",
             node->LiteSpeed.Enterprise() ? "LiteSpeed Enterprise" : "OpenLiteSpeed");
  } else {
    std::string shown = p.Provider;
    // Changes the logged name only: "a_b" is shown as "a+b", while the record keeps the
    // underscore.
    std::replace(shown.begin(), shown.end(), '_', '+');
    ctx.Logf("webserver provider is now %s", shown);
  }
  // Not serving yet is a warning and the call still succeeds, with the record already on the new
  // provider. Running it again passes through all steps, since an unchanged provider is not
  // skipped, and so reaches the clean-up.
  if (base::Error err = h.webserverServing(*node)) {
    ctx.Warnf("the new provider is not serving yet (%v) — the previous provider's packages and configuration were "
              "left in place; re-run this command once it does",
              err);
    return nodeViewOf(*node);
  }
  if (base::Error err = h.cleanupWebserverProvider(ctx, *node, p.KeepPackages)) return base::Fail(err);
  return nodeViewOf(*node);
}

// Applies the stored record again without editing it, which also finishes a change whose apply
// step failed after its save.
base::Result<NodeView> nodeReconcile(opreg::Ctx& ctx, const NodeReconcileParams&) {
  auto node = loadForChange();
  if (!node) return base::Fail(node.error());
  if (base::Error err = applyAndReconcile(ctx, *node)) return base::Fail(err);
  ctx.Logf("configuration re-rendered (roles: %s)", textfmt::Join(node->Roles, ","));
  return nodeViewOf(*node);
}

}  // namespace kelvra::lifecycle
