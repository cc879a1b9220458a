// The role installs and checks that base setup and addRole reach through
// lifecycle::setupHooks(): each from the subsystem that owns it.
#include "app/registration.hpp"
#include "account/account.hpp"
#include "account/ftp.hpp"
#include "backup/role.hpp"
#include "dbserver/engine.hpp"
#include "dbserver/series.hpp"
#include "dns/role.hpp"
#include "firewall/geoip.hpp"
#include "firewall/watch.hpp"
#include "lifecycle/setup.hpp"
#include "mail/mail_role.hpp"
#include "profile/tools_ledger.hpp"
#include "state/db.hpp"
#include "web/webserver_switch.hpp"
#include "web/webserver.hpp"

namespace kelvra::app {

void registerSetupHooks() {
  lifecycle::SetupHooks& h = lifecycle::setupHooks();
  h.reconcileFail2ban = [](opreg::Ctx& ctx, const state::NodeState& node) { return firewall::reconcileFail2ban(&ctx, node); };
  h.quotaActive = account::QuotaActive;
  h.requireInstallableSeries = [](std::string_view series) -> base::Result<std::string> {
    auto spec = dbserver::requireInstallableSeries(series);
    if (!spec) return base::Fail(spec.error());
    return spec->ID;
  };
  h.installEngine = [](opreg::Ctx& ctx, const state::NodeState& node) {
    return dbserver::installEngine(ctx, node, state::DBSpec(node));
  };
  h.engineLabel = [](const state::NodeState& node) { return state::DBSpec(node).Label; };
  h.installRoleDNS = [](opreg::Ctx& ctx, const state::NodeState& node, const lifecycle::roleOptions& o) {
    return dns::installRoleDNS(ctx, node, o.DNSMode, o.Primaries);
  };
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

}  // namespace kelvra::app
