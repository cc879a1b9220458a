/*
 * Publishes the WordPress operations through the operation registry and gives the advisor access
 * to the vulnerability matcher. Each opreg::Register call ties a parameter type, a result type and
 * a handler to a name, an HTTP route and a command line; the handlers run later, when an operation
 * is called. Operations may share a path as long as their methods differ. Every POST and DELETE
 * entry here sets Mutates and Unlocked, and no GET entry sets either, so a new operation should be
 * sorted into one of these two groups first.
 */
#include "wp/register.hpp"

#include "advisor/hooks.hpp"
#include "opreg/registry.hpp"
#include "wp/cardops.hpp"
#include "wp/cron.hpp"
#include "wp/hardenops.hpp"
#include "wp/login.hpp"
#include "wp/ops.hpp"
#include "wp/remediate.hpp"
#include "wp/screenshot.hpp"
#include "wp/sites.hpp"
#include "wp/toggle.hpp"
#include "wp/vuln.hpp"
#include "wp/vulnsync.hpp"

namespace kelvra::wp {

// The two operations share /v1/wordpress and are told apart by method: GET lists and POST
// installs. The handler's signature has to fit the two template types, a const reference to the
// first and a Result of the second.
void registerWordPress() {
  // This listing reads the disk and therefore also shows installations nobody has attached;
  // wp.sites below is the one limited to managed sites. It names no Roles, unlike wp.sites.
  opreg::Register<WPListParams, WPList>({.Name = "wp.list",
                                         .Summary = "List WordPress installations",
                                         .Method = "GET",
                                         .Path = "/v1/wordpress",
                                         .CLI = "wp list"},
                                        wpList);
  // ReturnsSecret belongs here because WPInstallResult carries the new administrator password in
  // clear. This is also the only entry marked Billable. Registration succeeds even while the
  // InstallVia slot is empty; a call then answers "unavailable".
  opreg::Register<WPInstallParams, WPInstallResult>({.Name = "wp.install",
                                                     .Summary = "Install and provision WordPress on a domain",
                                                     .Method = "POST",
                                                     .Path = "/v1/wordpress",
                                                     .CLI = "wp install",
                                                     .Mutates = true,
                                                     .Unlocked = true,
                                                     .Billable = true,
                                                     .ReturnsSecret = true},
                                                    wpInstall);
}

// Until this has run, the advisor's vulnList slot is not filled from here. Calling it again merely
// assigns an equivalent function.
void registerAdvisorHooks() {
  // The lambda captures nothing, so it can outlive this call without holding a dangling reference.
  // It translates between the two modules' types, which lets the advisor work with
  // advisor::vulnReport and stay unaware of the WordPress report.
  advisor::advisorHooks().vulnList = [](opreg::Ctx& ctx) -> base::Result<advisor::vulnReport> {
    // Default parameters mean the advisor adds no filter of its own; the caller's context is
    // passed through unchanged.
    auto report = wpVulnList(ctx, WPVulnParams{});
    // A failed match is returned as an error and not as an empty report, which would read as a
    // node without findings.
    if (!report) return base::Fail(report.error());
    // Unmeasured and the feed's timestamp travel along with the findings, so the advisor can tell
    // what the report rests on.
    advisor::vulnReport out{.Unmeasured = report->Unmeasured, .FeedGeneratedAt = report->FeedGeneratedAt};
    // Only site, account and severity are handed over. The braces fill the advisor's finding by
    // position, so the order here must follow the field order of that type.
    for (const WPFinding& f : report->Findings) out.Findings.push_back({f.Site, f.Account, f.Severity});
    return out;
  };
}

// These operations deal with the set of managed sites. The three that change it are AIHidden and
// name no Roles; the listing is open to the "user" role.
void registerWPRegistry() {
  opreg::Register<WPScanParams, WPScanResult>(
      {.Name = "wp.scan",
       .Summary = "Find WordPress installations and bring them under management",
       .Method = "POST",
       .Path = "/v1/wordpress/scan",
       .CLI = "wp scan",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpScan);
  // Shares its path with wp.attach below: GET reads the collection and POST adds one site to it.
  opreg::Register<WPSitesParams, WPSiteList>({.Name = "wp.sites",
                                              .Summary = "List the WordPress sites under management, with their site card",
                                              .Method = "GET",
                                              .Path = "/v1/wordpress/sites",
                                              .CLI = "wp sites",
                                              .Roles = {"user"}},
                                             wpSites);
  // The single-site counterpart of wp.scan, with its own parameter and result types.
  opreg::Register<WPAttachParams, WPAttachResult>({.Name = "wp.attach",
                                                   .Summary = "Bring one WordPress installation under management",
                                                   .Method = "POST",
                                                   .Path = "/v1/wordpress/sites",
                                                   .CLI = "wp attach",
                                                   .Mutates = true,
                                                   .Unlocked = true,
                                                   .AIHidden = true},
                                                  wpAttach);
  // The only DELETE route in this file, and the only path with a placeholder: {site} stands for
  // the site to detach.
  opreg::Register<WPDetachParams, WPDetachResult>(
      {.Name = "wp.detach",
       .Summary = "Stop managing a WordPress site (the installation is left alone)",
       .Method = "DELETE",
       .Path = "/v1/wordpress/sites/{site}",
       .CLI = "wp detach",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpDetach);
}

// One operation here re-measures the site card and three are plain reads. Only the reads name the
// "user" role.
void registerWPCard() {
  // Measuring counts as a change here: the entry is a POST with Mutates set, unlike the reads that
  // follow, so it must not be turned into a GET for convenience.
  opreg::Register<WPInspectParams, WPInspectResult>(
      {.Name = "wp.inspect",
       .Summary = "Re-measure the site card of one or more WordPress sites",
       .Method = "POST",
       .Path = "/v1/wordpress/inspect",
       .CLI = "wp inspect",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpInspect);
  opreg::Register<WPUpdatesParams, WPUpdates>(
      {.Name = "wp.updates",
       .Summary = "List the WordPress core, plugin and theme updates available",
       .Method = "GET",
       .Path = "/v1/wordpress/updates",
       .CLI = "wp updates",
       .Roles = {"user"}},
      wpUpdates);
  opreg::Register<WPVerifyParams, WPVerify>({.Name = "wp.verify",
                                             .Summary = "Verify WordPress core files against the published checksums",
                                             .Method = "GET",
                                             .Path = "/v1/wordpress/verify",
                                             .CLI = "wp verify",
                                             .Roles = {"user"}},
                                            wpVerify);
  opreg::Register<WPHealthParams, WPHealth>(
      {.Name = "wp.health",
       .Summary = "Probe whether WordPress sites boot, reach their database and serve HTTP",
       .Method = "GET",
       .Path = "/v1/wordpress/health",
       .CLI = "wp health",
       .Roles = {"user"}},
      wpHealth);
}

// The feed is handled in three steps with separate operations: sync brings it onto the node, list
// matches it against the sites, and status describes the local copy.
void registerWPVuln() {
  opreg::Register<WPVulnSyncParams, WPVulnSyncResult>(
      {.Name = "wp.vuln.sync",
       .Summary = "Fetch the mirrored WordPress vulnerability feed onto this node",
       .Method = "POST",
       .Path = "/v1/wordpress/vulnerabilities/sync",
       .CLI = "wp vuln sync",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpVulnSync);
  // The command is the shorter "wp vuln", without "list", so the command line cannot be derived
  // from the operation's name. The same handler also feeds the advisor hook above.
  opreg::Register<WPVulnParams, WPVulnReport>(
      {.Name = "wp.vuln.list",
       .Summary = "Match the vulnerability feed against every managed WordPress site",
       .Method = "GET",
       .Path = "/v1/wordpress/vulnerabilities",
       .CLI = "wp vuln",
       .Roles = {"user"}},
      wpVulnList);
  // Unlike wp.vuln.list this read names no Roles, so the role list keeps its default; the two
  // entries are not interchangeable in who they are declared for.
  opreg::Register<WPVulnStatusParams, WPVulnStatusResult>(
      {.Name = "wp.vuln.status",
       .Summary = "Report the state, sources and attribution of the local vulnerability feed",
       .Method = "GET",
       .Path = "/v1/wordpress/vulnerabilities/status",
       .CLI = "wp vuln status"},
      wpVulnStatus);
}

// Declared with the same flags as wp.inspect: a POST that mutates, is AIHidden and names no Roles.
void registerWPScreenshot() {
  opreg::Register<WPScreenshotParams, WPScreenshotResult>(
      {.Name = "wp.screenshot",
       .Summary = "Capture a thumbnail of each managed WordPress site",
       .Method = "POST",
       .Path = "/v1/wordpress/screenshot",
       .CLI = "wp screenshot",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpScreenshot);
}

// All three operations change a site's software or its plugin state, and none of them names the
// "user" role.
void registerWPRemediate() {
  opreg::Register<WPUpdateParams, WPUpdateResult>(
      {.Name = "wp.update",
       .Summary = "Update WordPress core, a plugin or a theme on one site",
       .Method = "POST",
       .Path = "/v1/wordpress/update",
       .CLI = "wp update",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpUpdateOp);
  // Deactivate and activate use the same parameter and result types, so the compiler would accept
  // the two handlers swapped. Check the name, path and handler together when editing either entry.
  opreg::Register<WPPluginStateParams, WPPluginStateResult>(
      {.Name = "wp.plugin.deactivate",
       .Summary = "Deactivate a plugin (the files stay in place)",
       .Method = "POST",
       .Path = "/v1/wordpress/plugin/deactivate",
       .CLI = "wp plugin deactivate",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpPluginDeactivateOp);
  opreg::Register<WPPluginStateParams, WPPluginStateResult>({.Name = "wp.plugin.activate",
                                                             .Summary = "Activate a plugin",
                                                             .Method = "POST",
                                                             .Path = "/v1/wordpress/plugin/activate",
                                                             .CLI = "wp plugin activate",
                                                             .Mutates = true,
                                                             .Unlocked = true,
                                                             .AIHidden = true},
                                                            wpPluginActivateOp);
}

// GET and POST on /v1/wordpress/cron read and change the same setting, while running due events
// has a path of its own.
void registerWPCron() {
  opreg::Register<WPCronParams, WPCronStatus>({.Name = "wp.cron",
                                               .Summary = "Report how each WordPress site's scheduled tasks are run",
                                               .Method = "GET",
                                               .Path = "/v1/wordpress/cron",
                                               .CLI = "wp cron",
                                               .Roles = {"user"}},
                                              wpCronStatusOp);
  // Designated initialisers must follow the declaration order of the struct, which is why Roles
  // sits between Mutates and Unlocked. This is one of the few changing operations that names the
  // "user" role.
  opreg::Register<WPCronSetParams, WPCronSetResult>(
      {.Name = "wp.cron.set",
       .Summary = "Run a site's scheduled tasks from the system instead of from page loads",
       .Method = "POST",
       .Path = "/v1/wordpress/cron",
       .CLI = "wp cron set",
       .Mutates = true,
       .Roles = {"user"},
       .Unlocked = true,
       .AIHidden = true},
      wpCronSetOp);
  // Without Roles, in contrast to wp.cron.set: changing how the tasks are run is declared for
  // users, running them on demand is not.
  opreg::Register<WPCronRunParams, WPCronRunResult>({.Name = "wp.cron.run",
                                                     .Summary = "Run the WordPress events that are due now",
                                                     .Method = "POST",
                                                     .Path = "/v1/wordpress/cron/run",
                                                     .CLI = "wp cron run",
                                                     .Mutates = true,
                                                     .Unlocked = true,
                                                     .AIHidden = true},
                                                    wpCronRunOp);
}

// Reading the measures is declared for the "user" role; applying and reverting are not, and both
// are AIHidden.
void registerWPHarden() {
  opreg::Register<WPHardenListParams, WPHardenList>(
      {.Name = "wp.harden.list",
       .Summary = "List the WordPress hardening measures and which are applied",
       .Method = "GET",
       .Path = "/v1/wordpress/hardening",
       .CLI = "wp harden",
       .Roles = {"user"}},
      wpHardenList);
  // Apply and revert return the same WPHardenResult but take different parameter types, so
  // exchanging their handlers would not compile.
  opreg::Register<WPHardenApplyParams, WPHardenResult>(
      {.Name = "wp.harden.apply",
       .Summary = "Apply one WordPress hardening measure, or a whole set",
       .Method = "POST",
       .Path = "/v1/wordpress/hardening/apply",
       .CLI = "wp harden apply",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpHardenApply);
  opreg::Register<WPHardenRevertParams, WPHardenResult>(
      {.Name = "wp.harden.revert",
       .Summary = "Take back one reversible WordPress hardening measure",
       .Method = "POST",
       .Path = "/v1/wordpress/hardening/revert",
       .CLI = "wp harden revert",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true},
      wpHardenRevert);
}

// One read reports the switches together, and four operations each set one of them. The four share
// WPToggleResult but have their own parameter types.
void registerWPToggle() {
  opreg::Register<WPTogglesParams, WPToggles>(
      {.Name = "wp.toggles",
       .Summary = "Read the maintenance, debug, indexing and password switches of a site",
       .Method = "GET",
       .Path = "/v1/wordpress/toggles",
       .CLI = "wp toggles",
       .Roles = {"user"}},
      wpTogglesOp);
  // Maintenance and indexing carry the same flags: both name the "user" role and neither is
  // AIHidden. Debug and protect are the reverse on both points.
  opreg::Register<WPMaintenanceParams, WPToggleResult>({.Name = "wp.maintenance",
                                                        .Summary = "Switch WordPress maintenance mode on or off",
                                                        .Method = "POST",
                                                        .Path = "/v1/wordpress/maintenance",
                                                        .CLI = "wp maintenance",
                                                        .Mutates = true,
                                                        .Roles = {"user"},
                                                        .Unlocked = true},
                                                       wpMaintenanceOp);
  opreg::Register<WPDebugParams, WPToggleResult>({.Name = "wp.debug",
                                                  .Summary = "Switch the WordPress debug flags on or off",
                                                  .Method = "POST",
                                                  .Path = "/v1/wordpress/debug",
                                                  .CLI = "wp debug",
                                                  .Mutates = true,
                                                  .Unlocked = true,
                                                  .AIHidden = true},
                                                 wpDebugOp);
  opreg::Register<WPIndexingParams, WPToggleResult>({.Name = "wp.indexing",
                                                     .Summary = "Allow or discourage search-engine indexing",
                                                     .Method = "POST",
                                                     .Path = "/v1/wordpress/indexing",
                                                     .CLI = "wp indexing",
                                                     .Mutates = true,
                                                     .Roles = {"user"},
                                                     .Unlocked = true},
                                                    wpIndexingOp);
  // ReturnsSecret is set here and on none of the other switches. Keep it as long as the result can
  // contain a password.
  opreg::Register<WPProtectParams, WPToggleResult>(
      {.Name = "wp.protect",
       .Summary = "Put a WordPress site behind an HTTP password, or take it out",
       .Method = "POST",
       .Path = "/v1/wordpress/protect",
       .CLI = "wp protect",
       .Mutates = true,
       .Unlocked = true,
       .AIHidden = true,
       .ReturnsSecret = true},
      wpProtectOp);
}

// The returned link carries its key in the query (?k=...), so whoever holds the result can sign
// in; hence ReturnsSecret. It is the one secret-returning entry that also names the "user" role.
void registerWPLogin() {
  opreg::Register<WPLoginParams, WPLoginResult>(
      {.Name = "wp.login",
       .Summary = "Mint a one-time administrator login link for a WordPress site",
       .Method = "POST",
       .Path = "/v1/wordpress/login",
       .CLI = "wp login",
       .Mutates = true,
       .Roles = {"user"},
       .Unlocked = true,
       .AIHidden = true,
       .ReturnsSecret = true},
      wpLoginOp);
}

}  // namespace kelvra::wp
