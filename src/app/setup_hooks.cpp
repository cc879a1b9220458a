// The role installs and checks that base setup and addRole reach through
// lifecycle::setupHooks(), what the setup plan and the node operations reach
// through lifecycle::nodeHooks(), and the node doctor's rows: each from the
// subsystem that owns it.
#include "app/registration.hpp"
#include "account/account.hpp"
#include "account/ftp.hpp"
#include "advisor/doctor.hpp"
#include "backup/node_backup.hpp"
#include "backup/repository.hpp"
#include "backup/restic.hpp"
#include "backup/role.hpp"
#include "db/client.hpp"
#include "dbserver/engine.hpp"
#include "dbserver/series.hpp"
#include "dns/api.hpp"
#include "dns/role.hpp"
#include "dns/status.hpp"
#include "firewall/desired.hpp"
#include "firewall/geoip.hpp"
#include "firewall/watch.hpp"
#include "lifecycle/node_hooks.hpp"
#include "lifecycle/setup.hpp"
#include "mail/mail_role.hpp"
#include "profile/apply.hpp"
#include "profile/object_cache.hpp"
#include "profile/profile_check.hpp"
#include "profile/tools_ledger.hpp"
#include "state/db.hpp"
#include "web/litespeed_install.hpp"
#include "web/webserver_switch.hpp"
#include "web/webserver.hpp"

namespace kelvra::app {

// Fills the table by plain assignment and installs nothing itself: the functions run when
// lifecycle calls a slot. Running it twice leaves the same functions in place. The lambdas capture
// nothing, so each call works from the node and options passed to it, not from values read at
// registration.
void registerSetupHooks() {
  lifecycle::SetupHooks& h = lifecycle::setupHooks();
  h.reconcileFail2ban = [](opreg::Ctx& ctx, const state::NodeState& node) { return firewall::reconcileFail2ban(&ctx, node); };
  h.quotaActive = account::QuotaActive;
  // Hands back the ID of the resolved spec, not the string the caller passed in. An error from the
  // lookup goes through unchanged.
  h.requireInstallableSeries = [](std::string_view series) -> base::Result<std::string> {
    auto spec = dbserver::requireInstallableSeries(series);
    if (!spec) return base::Fail(spec.error());
    return spec->ID;
  };
  // The spec is worked out from the node at call time, as in engineLabel below, so for one node
  // state the label and the installed engine come from the same spec.
  h.installEngine = [](opreg::Ctx& ctx, const state::NodeState& node) {
    return dbserver::installEngine(ctx, node, state::DBSpec(node));
  };
  h.engineLabel = [](const state::NodeState& node) { return state::DBSpec(node).Label; };
  h.installRoleDNS = [](opreg::Ctx& ctx, const state::NodeState& node, const lifecycle::roleOptions& o) {
    return dns::installRoleDNS(ctx, node, o.DNSMode, o.Primaries);
  };
  // The node is a mutable reference here and in installRoleBackup, so these installs can change
  // the caller's state; the DNS and engine hooks take it const.
  h.installRoleMail = [](opreg::Ctx& ctx, state::NodeState& node, bool clamav) {
    return mail::installRoleMail(ctx, node, clamav);
  };
  h.installRoleFTP = account::installRoleFTP;
  h.installRoleBackup = [](opreg::Ctx& ctx, state::NodeState& node, const lifecycle::roleOptions& o) {
    return backup::installRoleBackup(ctx, node, o.BackupTarget, o.BackupEndpoint, o.BackupRepo);
  };
  h.ensureWebserverPackages = [](opreg::Ctx& ctx, const state::NodeState& node, const std::string& provider) {
    return web::ensureWebserverPackages(ctx, node, provider);
  };
  h.configureApache = web::configureApache;
  h.installGeoIPTimer = firewall::InstallGeoIPTimer;
  h.applyRoleTools = profile::applyRoleTools;
}

// Fills two tables: lifecycle's node hooks through h, and at the end two rows of the advisor's
// doctor hooks.
void registerNodeHooks() {
  lifecycle::NodeHooks& h = lifecycle::nodeHooks();
  h.loadProfileFor = profile::setupProfileFor;
  h.nodeProfileDrift = profile::nodeProfileDrift;
  h.applyFirewall = [](opreg::Ctx& ctx, const state::NodeState& node) {
    auto applied = firewall::ApplyFirewall(&ctx, node);
    // The hook reports failure alone: a success value is dropped and becomes an empty Error, which
    // tests as false.
    return applied ? base::Error() : applied.error();
  };
  h.ensureLiteSpeedInstalled = web::ensureLiteSpeedInstalled;
  h.webserverServing = web::webserverServing;
  h.cleanupWebserverProvider = web::cleanupWebserverProvider;
  // An empty list means the listing worked and found no databases; a failed listing comes back as
  // an error, so the two can't be confused.
  h.customerDatabases = []() -> base::Result<std::vector<std::string>> {
    auto list = db::dbList();
    if (!list) return base::Fail(list.error());
    std::vector<std::string> names;
    for (const db::DBView& d : *list) names.push_back(d.Name);
    return names;
  };
  // Each step needs the one before: the role holds the settings the API client is built from, and
  // the client lists the zones. Three zones give 3, and 0 is a successful count, never a failed
  // step.
  h.servedZones = []() -> base::Result<int64_t> {
    auto role = dns::requireDNSRole();
    if (!role) return base::Fail(role.error());
    auto api = dns::pdnsAPI(role->dns);
    if (!api) return base::Fail(api.error());
    auto zones = api->listZones();
    if (!zones) return base::Fail(zones.error());
    return static_cast<int64_t>(zones->size());
  };
  h.ensureRepo = backup::ensureRepo;
  h.requireBackup = []() -> base::Result<state::NodeState> {
    auto gate = backup::requireBackup();
    if (!gate) return base::Fail(gate.error());
    // Node is a member of the local result, which a plain return would copy; gate isn't read after
    // the move.
    return std::move(gate->Node);
  };
  h.runNodeBackup = [](opreg::Ctx& ctx, const state::NodeState& node) -> base::Result<lifecycle::NodeSnapshot> {
    auto run = backup::runNodeBackup(ctx, node, false, node.Backup);
    if (!run) return base::Fail(run.error());
    // Warnings travel with the snapshot ID, so a run that succeeded with warnings still counts as
    // a success and the caller has to look at them.
    return lifecycle::NodeSnapshot{.SnapshotID = run->SnapshotID, .Warnings = run->Warnings};
  };

  advisor::doctorHooks().cacheMigration = profile::checkCacheMigration;
  advisor::doctorHooks().profile = profile::checkProfile;
}

}  // namespace kelvra::app
