#pragma once

namespace kelvra::wp {

// wp.list and wp.install (which the application recipes' WordPress install
// serves through the InstallVia slot of hooks.hpp).
void registerWordPress();
// wp.scan, wp.sites, wp.attach, wp.detach.
void registerWPRegistry();
// wp.inspect, wp.updates, wp.verify, wp.health.
void registerWPCard();
// wp.vuln.sync, wp.vuln.list, wp.vuln.status.
void registerWPVuln();
// wp.screenshot.
void registerWPScreenshot();
// wp.update, wp.plugin.deactivate, wp.plugin.activate.
void registerWPRemediate();
// wp.cron, wp.cron.set, wp.cron.run.
void registerWPCron();
// wp.harden.list, wp.harden.apply, wp.harden.revert.
void registerWPHarden();
// wp.toggles, wp.maintenance, wp.debug, wp.indexing, wp.protect.
void registerWPToggle();
// wp.login.
void registerWPLogin();
// The vulnerability matcher for the advisor.
void registerAdvisorHooks();

}  // namespace kelvra::wp
