#include "app/registration.hpp"
#include "app/mailsec_hooks.hpp"

#include "account/account.hpp"
#include "account/brand.hpp"
#include "account/cron_ops.hpp"
#include "account/ftp.hpp"
#include "account/ftp_ops.hpp"
#include "account/isolation.hpp"
#include "addons/register.hpp"
#include "advisor/refresh.hpp"
#include "agent/denylist.hpp"
#include "api/roles.hpp"
#include "apps/register.hpp"
#include "appengine/stage.hpp"
#include "archive/register.hpp"
#include "archive/safepath.hpp"
#include "backup/register.hpp"
#include "db/db.hpp"
#include "db/db_users.hpp"
#include "db/detail.hpp"
#include "db/export.hpp"
#include "db/hosts.hpp"
#include "db/import.hpp"
#include "db/limits.hpp"
#include "db/maint.hpp"
#include "db/register.hpp"
#include "dbserver/engine.hpp"
#include "dbserver/nodestore_migrate.hpp"
#include "dbserver/nodestore_upgrade.hpp"
#include "dbserver/peers.hpp"
#include "dbserver/series.hpp"
#include "dbserver/switch.hpp"
#include "dbserver/tuner.hpp"
#include "files/register.hpp"
#include "firewall/handover.hpp"
#include "firewall/register.hpp"
#include "ip/dns_follow.hpp"
#include "ip/ladder.hpp"
#include "ip/register.hpp"
#include "dns/replication.hpp"
#include "dns/replication_health.hpp"
#include "dns/role.hpp"
#include "dns/status.hpp"
#include "dnsrecord/preflight.hpp"
#include "dnsrecord/records.hpp"
#include "dns/tsig.hpp"
#include "git/register.hpp"
#include "health/advisor_timer.hpp"
#include "health/register.hpp"
#include "health/snooze.hpp"
#include "imports/register.hpp"
#include "lifecycle/maintenance_mode.hpp"
#include "lifecycle/maintenance_policy.hpp"
#include "lifecycle/node_lock.hpp"
#include "lifecycle/node_ops.hpp"
#include "lifecycle/preflight_net.hpp"
#include "lifecycle/reconcile.hpp"
#include "lifecycle/services.hpp"
#include "livemig/register.hpp"
#include "profile/dropin_ops.hpp"
#include "profile/object_cache.hpp"
#include "profile/profile_ops.hpp"
#include "profile/tool_ops.hpp"
#include "profile/tools.hpp"
#include "mail/mail_domains.hpp"
#include "mail/mailbox.hpp"
#include "mail/register.hpp"
#include "mailsec/security.hpp"
#include "mailbox/register.hpp"
#include "mailbox/schema.hpp"
#include "mailsec/mail_exposure.hpp"
#include "mailsec/mail_reports.hpp"
#include "mailsec/mail_senders.hpp"
#include "mailsec/mail_track.hpp"
#include "mailsec/register.hpp"
#include "opreg/validator.hpp"
#include "pages/register.hpp"
#include "php/register.hpp"
#include "recipes/register.hpp"
#include "ssh/register.hpp"
#include "stats/register.hpp"
#include "ssl/store.hpp"
#include "ssl/register.hpp"
#include "telemetry/register.hpp"
#include "update/node_update.hpp"
#include "update/platform.hpp"
#include "update/register.hpp"
#include "userbackup/register.hpp"
#include "waf/register.hpp"
#include "web/litespeed_ops.hpp"
#include "web/register.hpp"
#include "webapps/converge.hpp"
#include "webapps/pma_remote.hpp"
#include "webapps/register.hpp"
#include "webapps/webapps.hpp"
#include "wp/register.hpp"
#include "wpupdate/register.hpp"
#include "zone/dnssec_check.hpp"
#include "zone/dnssec_ops.hpp"
#include "zone/nameservers.hpp"
#include "zone/provider_ops.hpp"
#include "zone/register.hpp"
#include "zone/template.hpp"
#include "zone/vanity.hpp"
#include "zone/zone_ops.hpp"

namespace kelvra::app {

namespace {

// The application recipes this build carries.
void registerAppRecipes() { recipes::registerRecipes(); }

void registerAppEngine() { apps::registerApps(registerAppRecipes); }

// position, step or operation, subsystem, operations, function
constexpr RegisterStep kPlan[] = {
    {1, "registerValidators", 1, 0, opreg::registerValidators},
    {2, "registerAccounts", 5, 6, account::registerAccounts},
    {3, "registerBrands", 5, 5, account::registerBrands},
    {4, "registerDomains", 7, 3, web::registerDomains},
    {5, "registerDocroot", 7, 4, web::registerDocroot},
    {6, "registerDomainAliases", 7, 4, web::registerDomainAliases},
    {7, "registerProtected", 7, 5, web::registerProtected},
    {8, "registerPHP", 6, 4, php::registerPHP},
    {9, "registerPHPOverrides", 6, 11, php::registerPHPOverrides},
    {10, "php.requires", 6, 1, php::registerPHPRequires},
    {11, "registerSSL", 8, 9, ssl::registerSSL},
    {12, "registerDB", 11, 4, db::registerDB},
    {13, "registerDBUsers", 11, 6, db::registerDBUsers},
    {14, "db.detail", 11, 1, db::registerDBDetail},
    {15, "registerDBMaint", 11, 3, db::registerDBMaint},
    {16, "registerDBHosts", 11, 3, db::registerDBHosts},
    {17, "registerDBPeers", 10, 3, dbserver::registerDBPeers},
    {18, "registerDBExport", 11, 1, db::registerDBExport},
    {19, "registerDBImport", 11, 2, db::registerDBImport},
    {20, "registerDBEngine", 10, 2, dbserver::registerDBEngine},
    {21, "registerDBSeries", 10, 2, dbserver::registerDBSeries},
    {22, "registerNodeStore", 10, 5, dbserver::registerNodeStore},
    {23, "node.store.upgrade", 10, 1, dbserver::registerNodeStoreUpgrade},
    {24, "registerDBLimits", 11, 3, db::registerDBLimits},
    {25, "registerWebapps", 18, 6, webapps::registerWebapps},
    {26, "registerWordPress", 32, 2, wp::registerWordPress},
    {27, "registerWPRegistry", 32, 4, wp::registerWPRegistry},
    {28, "registerWPCard", 32, 4, wp::registerWPCard},
    {29, "wp.screenshot", 32, 1, wp::registerWPScreenshot},
    {30, "registerWPVuln", 32, 3, wp::registerWPVuln},
    {31, "registerWPRemediate", 32, 3, wp::registerWPRemediate},
    {32, "registerWPPolicy", 33, 3, wpupdate::registerWPPolicy},
    {33, "registerWPHarden", 32, 3, wp::registerWPHarden},
    {34, "registerWPToggle", 32, 5, wp::registerWPToggle},
    {35, "registerWPSnapshot", 33, 4, wpupdate::registerWPSnapshot},
    {36, "registerWPSafeUpdate", 33, 2, wpupdate::registerWPSafeUpdate},
    {37, "registerWPClone", 33, 3, wpupdate::registerWPClone},
    {38, "registerWPPush", 33, 2, wpupdate::registerWPPush},
    {39, "registerWPLogin", 32, 1, wp::registerWPLogin},
    {40, "registerWPCron", 32, 3, wp::registerWPCron},
    {41, "registerWPBulk", 33, 1, wpupdate::registerWPBulk},
    {42, "registerApps", 34, 20, registerAppEngine},
    {43, "dns.status", 12, 1, dns::registerDNSStatus},
    {44, "registerDNSProviders", 13, 8, zone::registerDNSProviders},
    {45, "registerDNSZones", 13, 6, zone::registerDNSZones},
    {46, "registerDNSRecords", 14, 5, dnsrecord::registerDNSRecords},
    {47, "registerDNSSEC", 13, 4, zone::registerDNSSEC},
    {48, "dns.dnssec.check", 13, 1, zone::registerDNSSECCheck},
    {49, "registerDNSNameservers", 13, 3, zone::registerDNSNameservers},
    {50, "dns.preflight", 14, 1, dnsrecord::registerDNSPreflight},
    {51, "registerDNSNameserverManager", 13, 3, zone::registerDNSNameserverManager},
    {52, "registerDNSReplication", 12, 9, dns::registerDNSReplication},
    {53, "registerDNSTSIG", 12, 3, dns::registerDNSTSIG},
    {54, "dns.replication.status", 12, 1, dns::registerDNSReplicationStatus},
    {55, "registerMailDomains", 15, 5, mail::registerMailDomains},
    {56, "registerMailSmarthost", 16, 3, mail::registerMailSmarthost},
    {57, "registerMailRelay", 16, 3, mail::registerMailRelay},
    {58, "registerMailRelayhost", 16, 3, mail::registerMailRelayhost},
    {59, "registerPMARemote", 18, 2, webapps::registerPMARemote},
    {60, "registerMailGateway", 16, 4, mail::registerMailGateway},
    {61, "registerMailboxes", 15, 5, mail::registerMailboxes},
    {62, "registerMailSpam", 15, 5, mail::registerMailSpam},
    {63, "registerMailTrack", 17, 2, mailsec::registerMailTrack},
    {64, "registerMailQueue", 17, 6, mailsec::registerMailQueue},
    {65, "registerMailLists", 15, 11, mail::registerMailLists},
    {66, "registerMailLimits", 16, 3, mail::registerMailLimits},
    {67, "mail.senders.top", 17, 1, mailsec::registerMailSendersTop},
    {68, "registerMailSecurity", 17, 4, mailsec::registerMailSecurity},
    {69, "registerMailReports", 17, 2, mailsec::registerMailReports},
    {70, "registerRspamd", 17, 4, mailsec::registerRspamd},
    {71, "registerAliases", 15, 3, mail::registerAliases},
    {72, "registerAutoresponders", 15, 4, mail::registerAutoresponders},
    {73, "registerNode", 22, 8, lifecycle::registerNode},
    {74, "node.lock", 22, 1, lifecycle::registerNodeLock},
    {75, "node.advisor.refresh", 30, 1, advisor::registerAdvisorRefresh},
    {76, "registerAdvisorSnooze", 30, 2, health::registerAdvisorSnooze},
    {77, "registerFirewall", 19, 11, firewall::registerFirewall},
    {78, "registerFirewallProvider", 19, 2, firewall::registerFirewallProvider},
    {79, "node.preflight", 22, 1, lifecycle::registerPreflight},
    {80, "node.update", 31, 1, update::registerNodeUpdate},
    {81, "node.update.trust", 31, 1, update::registerUpdateTrust},
    {82, "registerReleaseGate", 31, 2, update::registerReleaseGate},
    {83, "node.security.report", 3, 1, agent::registerSecurityReport},
    {84, "registerSecurityDenylist", 3, 2, agent::registerSecurityDenylist},
    {85, "node.capabilities", 3, 1, api::registerCapabilities},
    {86, "node.versions", 31, 1, update::registerVersions},
    {87, "registerIPs", 21, 5, ip::registerIPs},
    {88, "registerIPAccounts", 21, 3, ip::registerIPAccounts},
    {89, "registerIPMigrations", 21, 9, ip::registerIPMigrations},
    {90, "registerMaintenance", 22, 5, lifecycle::registerMaintenance},
    {91, "registerMaintenanceMode", 22, 2, lifecycle::registerMaintenanceMode},
    {92, "node.restart.services", 31, 1, update::registerRestartServices},
    {93, "node.component.deliver", 31, 1, update::registerComponentDeliver},
    {94, "registerIsolation", 5, 2, account::registerIsolation},
    {95, "registerSSHKeys", 20, 6, ssh::registerSSHKeys},
    {96, "registerSSHD", 20, 5, ssh::registerSSHD},
    {97, "registerSSHAllow", 20, 6, ssh::registerSSHAllow},
    {98, "node.ssh.exposure", 20, 1, ssh::registerSSHExposure},
    {99, "node.mail.exposure", 17, 1, mailsec::registerMailExposure},
    {100, "registerPlatform", 31, 2, update::registerPlatform},
    {101, "registerSystemSSHKeys", 20, 3, ssh::registerSystemSSHKeys},
    {102, "registerServices", 22, 5, lifecycle::registerServices},
    {103, "registerBackup", 24, 15, archive::registerBackup},
    {104, "registerBackupTarget", 24, 9, backup::registerBackupTarget},
    {105, "backup.destination.check", 24, 1, backup::registerBackupDestCheck},
    {106, "registerUserBackups", 26, 11, userbackup::registerUserBackups},
    {107, "registerBackupItems", 25, 2, archive::registerBackupItems},
    {108, "registerFiles", 27, 9, files::registerFiles},
    {109, "registerFilesTrash", 27, 5, files::registerFilesTrash},
    {110, "registerFTP", 5, 5, account::registerFTP},
    {111, "registerCron", 5, 5, account::registerCron},
    {112, "registerGit", 27, 25, git::registerGit},
    {113, "registerStats", 29, 3, stats::registerStats},
    {114, "registerStatsReport", 29, 2, stats::registerStatsReport},
    {115, "registerUsage", 28, 3, telemetry::registerUsage},
    {116, "registerLogs", 28, 2, telemetry::registerLogs},
    {117, "registerAddons", 39, 5, addons::registerAddons},
    {118, "registerIntegrations", 39, 5, addons::registerIntegrations},
    {119, "registerCPGuard", 39, 7, addons::registerCPGuard},
    {120, "registerDBTuner", 10, 3, dbserver::registerDBTuner},
    {121, "registerLiteSpeedOps", 7, 3, web::registerLiteSpeedOps},
    {122, "registerWAF", 9, 6, waf::registerWAF},
    {123, "registerFaults", 28, 3, telemetry::registerFaults},
    {124, "registerTools", 23, 5, profile::registerTools},
    {125, "registerDropins", 23, 7, profile::registerDropins},
    {126, "registerProfiles", 23, 4, profile::registerProfiles},
    {127, "import.directadmin", 37, 1, imports::registerImportDirectAdmin},
    {128, "import.cpanel", 37, 1, imports::registerImportCPanel},
    {129, "import.plesk", 37, 1, imports::registerImportPlesk},
    {130, "registerImportBulk", 37, 6, imports::registerImportBulk},
    {131, "registerMigrateEngine", 38, 12, livemig::registerMigrateEngine},
    {132, "registerMigrateWizard", 38, 8, livemig::registerMigrateWizard},
    {133, "registerImportUploads", 37, 3, imports::registerImportUploads},
    {134, "registerMove", 25, 3, archive::registerMove},
};

// Hooks that subsystems put into lower ones' slots (reconcile steps and the
// like), run after the plan. They register no operation, so they have no
// row in it.
constexpr void (*kHooks[])() = {
    web::registerWebSteps,
    ssl::registerSSLSteps,
    // Staged releases are held to the archive subsystem's rule for link members.
    [] { appengine::appSetLinkRule(archive::checkLinkTarget); },
    // The FTP server reads the host name's certificate from the certificate store.
    [] { account::ftpCertSource() = {ssl::certDir, ssl::leafCertificate}; },
    php::registerPHPSteps,
    webapps::registerWebappsReconcile,
    // The application refresh and update timers in the node reconcile.
    apps::registerAppsReconcile,
    firewall::registerFirewallHooks,
    // The addons' step of the node-wide reconcile.
    addons::registerAddonHooks,
    // The updates section converges in every node reconcile.
    [] {
      lifecycle::SetStep(lifecycle::Step::Updates,
                         [](lifecycle::ReconcileInput& in) { return update::applyUpdates(&in.ctx, in.node); });
    },
    // The account table and the removal steps of the subsystems built on
    // accounts.
    zone::registerAccountHooks,
    // Zone backends in the node reconcile and the dns role's reconcile.
    zone::registerZoneHooks,
    // The SPF text of the zone template comes from the address subsystem.
    [] {
      zone::spfSource() = [](const state::NodeState& node, const account::AccountTable& accounts,
                             const state::Domain& d) {
        return ip::spfFor(node, ip::AccountMap(accounts.begin(), accounts.end()), &d);
      };
      // And that of mail.records, over the node's address ladder.
      mail::mailOpsHooks().spf = [](const state::NodeState& node, const state::Domain& d) {
        ip::Ladder ladder = ip::ladderOf(node);
        return ip::spfFor(node, ladder.accounts(), &d);
      };
    },
    mailbox::registerAccountHooks,
    webapps::registerAccountHooks,
    userbackup::registerAccountHooks,
    // The database export's copies to an account's own destinations.
    userbackup::registerDBHooks,
    // Customer backups' schedule units in the node reconcile, and their doctor row.
    userbackup::registerUserBackupSteps,
    telemetry::registerAccountHooks,
    // The agent's log follow streams and its fault pass.
    telemetry::registerAgentHooks,
    git::registerAccountHooks,
    // The file transfer service of the agent and the wastebasket sweep timer of the node reconcile.
    files::registerFilesHooks,
    // The staging of migration backups uploaded to the agent.
    imports::registerImportHooks,
    wpupdate::registerAccountHooks,
    wpupdate::registerWPHooks,
    // wp.install through the application installer.
    recipes::registerRecipeHooks,
    apps::registerAccountHooks,
    ssh::registerAccountHooks,
    db::registerAccountHooks,
    // The database server's reconcile step.
    dbserver::registerDBServerSteps,
    // The schema owners that create their databases in the node store.
    [] {
      dbserver::nodeStoreHooks().DNSEnsure = dns::dnsStoreEnsure;
      dbserver::nodeStoreHooks().MailEnsure = [](const opreg::Ctx& ctx) {
        return mailbox::mailStoreEnsure([&](const std::string& line) { ctx.Logf("%s", line); });
      };
    },
    // The webmail's store in the node store's migration and restore.
    webapps::registerStoreHooks,
    // Account isolation's steps and the SSH access file.
    account::registerIsolationSteps,
    // The FTP server in its reconcile step.
    account::registerFTPSteps,
    ssh::registerSSHSteps,
    // The branded system pages in the web step.
    pages::registerWebHooks,
    // OS maintenance and the drop-ins in the node-wide reconcile.
    lifecycle::registerMaintenanceSteps,
    // The advisor's hourly refresh timer in the node-wide reconcile; its
    // failure is a warning.
    [] {
      lifecycle::SetStep(lifecycle::Step::AdvisorTimer, [](lifecycle::ReconcileInput& in) {
        health::ensureAdvisorTimer(in.ctx);
        return base::Error();
      });
    },
    // The guest agent and the fstrim schedule in the node-wide reconcile.
    [] {
      lifecycle::SetStep(lifecycle::Step::Platform,
                         [](lifecycle::ReconcileInput& in) { return update::reconcilePlatform(in.ctx, in.node); });
    },
    profile::registerDropinSteps,
    profile::registerCacheSteps,
    profile::registerToolSteps,
    // Base setup's and addRole's role installs.
    registerSetupHooks,
    // The setup plan's and the node operations' reach, and the doctor's rows.
    registerNodeHooks,
    health::registerDoctorRows,
    // What the advisor's refresh and rows read of the subsystems above it.
    dns::registerAdvisorHooks,
    ssh::registerAdvisorHooks,
    mailsec::registerAdvisorHooks,
    php::registerAdvisorHooks,
    dbserver::registerAdvisorHooks,
    firewall::registerAdvisorHooks,
    apps::registerAdvisorHooks,
    wp::registerAdvisorHooks,
    // The webmail's private door in the firewall model.
    mail::registerFirewallHooks,
    // The dns role's step.
    dns::registerDNSSteps,
    // Mail security's MX hosts, certificate test, MTA-STS hosts and zone records.
    registerMailSecHooks,
    // The report collection in the agent's statistics loop.
    mailsec::registerServeHooks,
    // The statistics and visitor-report steps of the agent's statistics loop.
    stats::registerServeHooks,
};

}  // namespace

std::span<const RegisterStep> RegistrationPlan() { return kPlan; }

void RegisterAll() {
  for (const RegisterStep& step : kPlan)
    if (step.fn) step.fn();
  RegisterHooks();
}

void RegisterHooks() {
  for (auto hook : kHooks) hook();
}

}  // namespace kelvra::app
