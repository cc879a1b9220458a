#pragma once

namespace kelvra::wp {

// wp.list. The WordPress recipe adds wp.install (registerWPInstall) once its
// installer fills the InstallVia slot.
void registerWordPress();
void registerWPInstall();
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
