/*
 * Carries out an OS maintenance pass, or its clean-up alone, and records the outcome. A run checks
 * policy and window, refreshes the package lists, upgrades, delivers components, cleans up and
 * finally applies the reboot policy, gathering results in one MaintenanceReport. The clean-up
 * steps write to a cleanOutcome, which is copied into the report even when they fail. From there a
 * pass ends in finish or endWith, and both save the status record, so skipped, failed and dry runs
 * replace the previous record too.
 */
#include "lifecycle/maintenance_run.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "lifecycle/maintenance_records.hpp"
#include "state/maintenance_window.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/upkeep.hpp"

namespace kelvra::lifecycle {

namespace {

// Follows symlinks and looks below the configured root; a stat that fails for whatever reason
// counts as absent.
bool fileExists(const std::string& absolute) {
  struct stat st{};
  return ::stat(paths::At(absolute).c_str(), &st) == 0;
}

// The database server's data upgrade after a package upgrade: whether it ran
// and left the data current, and a warning. It belongs to the engine's series
// management; until that is on this node there is nothing to upgrade here.
std::pair<bool, std::string> databaseUpgrade(const opreg::Ctx&, const state::NodeState*, bool) { return {false, ""}; }

// RFC 3339 with seconds and the offset, in local time.
std::string stamp(const base::Time& t) { return t.Local().RFC3339(); }

}  // namespace

// ---- reboots ----

RebootNeed detectReboot() {
  // The flag file decides by being readable, even if it is empty. The kernel comparison further
  // down is the fallback for a machine without the flag.
  if (auto flag = base::ReadFile(paths::At("/run/reboot-required"))) {
    RebootNeed need{.Required = true};
    auto pkgs = base::ReadFile(paths::At("/run/reboot-required.pkgs"));
    // Package names make the best reason: a file holding "libc6 dbus" gives "libc6, dbus requires
    // it". Without names the flag's own text is used, then a fixed sentence, so a required reboot
    // always has a reason.
    if (auto names = pkgs ? textfmt::fields(*pkgs) : std::vector<std::string>{}; !names.empty()) {
      need.Reason = textfmt::Join(names, ", ") + " requires it";
    } else {
      need.Reason = std::string(textfmt::TrimSpace(*flag));
      if (need.Reason.empty()) need.Reason = "/run/reboot-required is present";
    }
    return need;
  }
  const std::string running = update::runningKernel();
  // When the running kernel or the installed packages cannot be determined, no reboot is asked
  // for: there is nothing to compare, and under the auto policy a guess could restart the machine.
  if (running.empty()) return {};
  auto packages = update::installedKernelPackages();
  if (!packages) return {};
  auto run = update::parseKernelRelease(running);
  if (!run) return {};
  // The first newer release found settles it, and it need not be the newest. With 6.8.0-40-generic
  // running and 6.8.0-45-generic installed, the reason names both. Releases that do not parse are
  // passed over.
  for (const auto& release : update::installedKernelReleases(*packages)) {
    auto k = update::parseKernelRelease(release);
    if (k && update::compareKernelReleases(*k, *run) > 0)
      return {.Required = true, .Reason = base::Sprintf("kernel %s is installed, %s is running", release, running)};
  }
  return {};
}

// Stores the need in the report before looking at the policy, so it shows up even when no reboot
// follows. A reboot takes the auto policy, an open window and a real run; failing to schedule it
// is a warning and does not fail the pass.
void applyRebootPolicy(opreg::Ctx& ctx, const state::MaintenanceConfig& m, MaintenanceReport& r, bool dryRun) {
  auto need = detectReboot();
  r.RebootRequired = need.Required;
  r.RebootReason = need.Reason;
  if (!need.Required) return;
  const std::string policy = m.RebootPolicy();
  if (policy != "auto") {
    ctx.Warnf("a reboot is required (%s) — not rebooting (reboot policy: %s)", need.Reason, policy);
    return;
  }
  // Reads the clock again instead of using the pass's start: with a window of 03:00-05:00, a run
  // begun at 04:50 that ends at 05:10 must not reboot. This also holds for a run forced with
  // --now. A window that does not parse counts as closed.
  auto window = state::ParseMaintenanceWindow(m.WindowSpec());
  if (!window || !window->Contains(base::Time::Now())) {
    ctx.Warnf("a reboot is required (%s) but the window has closed — not rebooting", need.Reason);
    return;
  }
  if (dryRun) {
    ctx.Logf("would reboot in one minute (reboot policy: auto, inside the window)");
    return;
  }
  ctx.Warnf("rebooting in one minute (reboot policy: auto) — cancel with: shutdown -c");
  // The one-minute delay matters here: the caller saves the status record after this returns.
  if (base::Error err = sys::RunQ("shutdown", {"-r", "+1", "Kelvra maintenance: reboot after an OS update"})) {
    ctx.Warnf("could not schedule the reboot: %v", err);
    return;
  }
  // Means scheduled, not done, and is set only once shutdown has accepted the request.
  r.Rebooted = true;
}

// ---- upgrades ----

base::Error runFullUpgrade(opreg::Ctx& ctx, const state::NodeState& node, MaintenanceReport& r, bool dryRun) {
  auto pending = update::pendingUpgrades();
  if (!pending) return pending.error();
  // Only the OS share is upgraded here; component delivery is a later step of the run. Refused
  // packages become warnings and do not stop the others.
  auto split = update::splitByDelivery(node, *pending);
  for (const auto& refusal : split.Refusals) {
    r.Warnings.push_back("not installed: " + refusal);
    ctx.Warnf("not installed: %s", refusal);
  }
  r.Upgraded.clear();
  // Filled before apt-get runs, so after a dry run or a failed upgrade the list holds what was
  // planned, not what was installed.
  for (const auto& c : split.OS) r.Upgraded.push_back(c.Name);
  if (r.Upgraded.empty()) {
    ctx.Logf("no pending upgrades");
    return {};
  }
  if (dryRun) {
    ctx.Logf("would upgrade %d package(s): %s", r.Upgraded.size(), joinSpace(r.Upgraded));
    return {};
  }
  ctx.Logf("upgrading %d package(s): %s", r.Upgraded.size(), joinSpace(r.Upgraded));
  // Naming the packages keeps refused ones off the command line, and --only-upgrade keeps apt from
  // newly installing a named package that is not there.
  std::vector<std::string> args = {"install", "--only-upgrade", "-y", "-qq"};
  args.insert(args.end(), r.Upgraded.begin(), r.Upgraded.end());
  return sys::RunV("apt-get", args);
}

// Takes the names from unattended-upgrade's verbose output: "Packages that will be upgraded: curl
// openssl" gives curl and openssl. Output without such a line gives an empty list, not an error.
std::vector<std::string> securityUpgradedPackages(std::string_view output) {
  static const RE2 re(R"((?m)^Packages that will be upgraded:\s*(.*)$)");
  std::string group;
  if (!RE2::PartialMatch(output, re, &group)) return {};
  return textfmt::fields(group);
}

base::Error runSecurityUpgrade(opreg::Ctx& ctx, MaintenanceReport& r, bool dryRun) {
  if (!fileExists("/usr/bin/unattended-upgrade")) {
    ctx.Logf("installing unattended-upgrades");
    if (base::Error err = sys::RunV("apt-get", {"install", "-y", "-qq", "unattended-upgrades"})) return err;
  }
  std::vector<std::string> args = {"-v"};
  if (dryRun) args.push_back("--dry-run");
  // Standard error is merged into the captured output, so the log shows both and the package line
  // is found on either stream.
  sys::Completed done = sys::Execute({.program = "/usr/bin/unattended-upgrade", .args = args,
                                      .env = sys::nonInteractiveEnv(), .out = sys::Stream::Capture,
                                      .err = sys::Stream::Merge});
  // A view into done.out, so done has to outlive the loop and the parsing below.
  const std::string_view out = textfmt::TrimSpace(done.out);
  size_t start = 0;
  // The trimmed text has no final newline, so the last line ends at the end of the text. Moving
  // past that end is what stops the loop.
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(start, nl - start);
    if (!textfmt::TrimSpace(line).empty()) ctx.Logf("unattended-upgrade: %s", line);
    start = nl + 1;
  }
  // Checked after the output has been logged, so that a failed run still leaves its explanation in
  // the log. Unlike in runFullUpgrade, Upgraded is set only on success.
  if (done.err) return base::Errorf("unattended-upgrade: %v", done.err);
  r.Upgraded = securityUpgradedPackages(out);
  return {};
}

// ---- clean-up ----

base::Error cleanPackages(opreg::Ctx& ctx, bool dryRun, cleanOutcome& out) {
  // Asks apt for its removal list without changing anything, so that the whole list can be checked
  // first.
  auto listed = update::simulateRemoval({"autoremove", "--purge"});
  if (!listed) return listed.error();
  if (listed->empty()) {
    ctx.Logf("no unused packages to remove");
    return {};
  }
  // If the kernel packages cannot be listed this stays empty, and then any kernel package in apt's
  // list stops the step.
  std::vector<std::string> allowed;
  if (auto kernels = update::installedKernelPackages()) {
    auto plan = update::kernelPlan(update::installedKernelReleases(*kernels), update::runningKernel());
    allowed = update::kernelPackagesFor(*kernels, plan.Removable, {});
  }
  // One objection drops the whole step, because the autoremove command below takes no names and a
  // single package could not be left out. It returns without an error, so the kernel clean-up
  // still gets its turn.
  for (const auto& p : *listed) {
    if (p.starts_with("kelvra-")) {
      out.Warnings.push_back(
          base::Sprintf("autoremove wanted to remove %s, a Kelvra package — skipped the whole step", p));
      ctx.Warnf("autoremove skipped: it wanted to remove the Kelvra package %s", p);
      return {};
    }
    if (update::kernelPackageRelease(p) && std::find(allowed.begin(), allowed.end(), p) == allowed.end()) {
      out.Warnings.push_back(base::Sprintf(
          "autoremove wanted to remove kernel package %s, which the retention rule keeps — skipped the whole step", p));
      ctx.Warnf("autoremove skipped: it wanted to remove the kernel package %s", p);
      return {};
    }
  }
  out.Removed = *listed;
  if (dryRun) {
    ctx.Logf("would remove %d unused package(s): %s", out.Removed.size(), joinSpace(out.Removed));
    return {};
  }
  ctx.Logf("removing %d unused package(s): %s", out.Removed.size(), joinSpace(out.Removed));
  return sys::RunV("apt-get", {"autoremove", "--purge", "-y", "-qq"});
}

// Removes the kernels that the retention plan gives up, after two checks: no package may belong to
// the running kernel, and apt may not remove more than was named. A failed check leaves a warning
// and removes nothing, but is not an error.
base::Error cleanKernels(opreg::Ctx& ctx, bool dryRun, cleanOutcome& out) {
  auto kernels = update::installedKernelPackages();
  if (!kernels) return kernels.error();
  const std::string running = update::runningKernel();
  auto plan = update::kernelPlan(update::installedKernelReleases(*kernels), running);
  // Set ahead of the early returns, so the report names the kept kernels even when nothing is
  // removed.
  out.KernelsKept = plan.Kept;
  if (!plan.Note.empty()) {
    out.Warnings.push_back(plan.Note);
    ctx.Warnf("%s", plan.Note);
  }
  if (plan.Removable.empty()) {
    ctx.Logf("kernels: keeping %s, nothing to remove", joinSpace(plan.Kept));
    return {};
  }
  auto packages = update::kernelPackagesFor(*kernels, plan.Removable, plan.Kept);
  // A second guard, independent of the plan: with 6.8.0-40-generic running,
  // linux-image-6.8.0-40-generic stops the step. The test for an empty release is needed because
  // an empty string is found in every name.
  for (const auto& p : packages)
    if (!running.empty() && p.find(running) != std::string::npos) {
      out.Warnings.push_back(base::Sprintf("refusing to remove %s: it belongs to the running kernel %s", p, running));
      ctx.Warnf("kernel cleanup aborted: %s belongs to the running kernel", p);
      return {};
    }
  if (packages.empty()) return {};
  std::vector<std::string> args = {"purge"};
  args.insert(args.end(), packages.begin(), packages.end());
  // Purging a package also takes whatever depends on it. If removing an old image would pull out
  // linux-generic as well, that name turns up as extra and nothing is purged.
  auto actual = update::simulateRemoval(args);
  if (!actual) return actual.error();
  if (auto extra = update::unexpectedRemovals(packages, *actual); !extra.empty()) {
    out.Warnings.push_back(base::Sprintf(
        "kernel cleanup would also remove %s — skipped, remove them by hand if that is what you want", joinSpace(extra)));
    ctx.Warnf("kernel cleanup skipped: apt would also remove %s", joinSpace(extra));
    return {};
  }
  // Set after the checks, so a skipped clean-up reports no removed kernels; a purge that fails
  // afterwards still leaves them listed.
  out.KernelsRemoved = plan.Removable;
  if (dryRun) {
    ctx.Logf("would remove kernel(s) %s (%d package(s)); keeping %s", joinSpace(plan.Removable), packages.size(),
             joinSpace(plan.Kept));
    return {};
  }
  ctx.Logf("removing kernel(s) %s; keeping %s", joinSpace(plan.Removable), joinSpace(plan.Kept));
  args = {"purge", "-y", "-qq"};
  args.insert(args.end(), packages.begin(), packages.end());
  return sys::RunV("apt-get", args);
}

// Packages go first, and an error there keeps the kernel step from running. Results gathered up to
// that point stay in the outcome.
base::Error cleanNode(opreg::Ctx& ctx, bool dryRun, bool packages, bool kernels, cleanOutcome& out) {
  if (packages)
    if (base::Error err = cleanPackages(ctx, dryRun, out)) return err;
  if (kernels) return cleanKernels(ctx, dryRun, out);
  return {};
}

// ---- status and report ----

base::Error saveMaintenanceStatus(const base::Time& started, const MaintenanceReport& r) {
  // The finish time is taken here, so this belongs at the very end of a pass. The reboot reason is
  // not part of the record; it lives in the report alone.
  MaintenanceStatus st{.StartedAt = stamp(started), .FinishedAt = stamp(base::Time::Now()), .Trigger = r.Trigger,
                       .Action = r.Action, .Mode = r.Mode, .DryRun = r.DryRun, .Skipped = r.Skipped,
                       .Upgraded = r.Upgraded, .Delivered = r.Delivered, .DBUpgraded = r.DBUpgraded,
                       .Removed = r.Removed, .KernelsRemoved = r.KernelsRemoved, .KernelsKept = r.KernelsKept,
                       .RebootRequired = r.RebootRequired, .Rebooted = r.Rebooted, .Warnings = r.Warnings};
  return st.Save();
}

std::string MaintenanceReport::Text() const {
  std::string out = Action + (DryRun ? " (dry run — nothing was changed)" : "") + "\n";
  // Empty lists produce no line, so the text shows only what happened, or in a dry run what would
  // have.
  auto add = [&](std::string_view label, const std::vector<std::string>& list) {
    if (!list.empty()) out += std::string(label) + joinSpace(list) + "\n";
  };
  if (!Skipped.empty()) out += "skipped: " + Skipped + "\n";
  add("upgraded: ", Upgraded);
  add("components delivered: ", Delivered);
  if (DBUpgraded) out += "database: mariadb-upgrade ran, the data is upgraded for the server it runs\n";
  add("removed: ", Removed);
  add("kernels removed: ", KernelsRemoved);
  add("kernels kept: ", KernelsKept);
  for (const auto& w : Warnings) out += "warning: " + w + "\n";
  if (RebootRequired)
    out += "reboot required (" + RebootReason + ") — " + (Rebooted ? "scheduled" : "not rebooting (reboot policy)") + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

namespace {

// The lists are replaced, but the warnings are appended, since earlier steps of a run may have put
// their own into the report.
void copyOutcome(const cleanOutcome& o, MaintenanceReport& r) {
  r.Removed = o.Removed;
  r.KernelsRemoved = o.KernelsRemoved;
  r.KernelsKept = o.KernelsKept;
  r.Warnings.insert(r.Warnings.end(), o.Warnings.begin(), o.Warnings.end());
}

// Records an error that ends the pass as its last warning, writes the status
// (its own failure ignored) and returns the error.
base::Result<MaintenanceReport> endWith(const base::Time& started, MaintenanceReport& r, const base::Error& err) {
  r.Warnings.push_back(err.Message());
  (void)saveMaintenanceStatus(started, r);
  return base::Fail(err);
}

// Ends a pass that had no fatal error. Here a failed write becomes the operation's error, while
// endWith ignores it in favour of the error it already has.
base::Result<MaintenanceReport> finish(const base::Time& started, MaintenanceReport& r) {
  if (base::Error err = saveMaintenanceStatus(started, r)) return base::Fail(err);
  return r;
}

}  // namespace

base::Result<MaintenanceReport> nodeMaintenanceRun(opreg::Ctx& ctx, const NodeMaintenanceRunParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Refers into the loaded node, which therefore has to stay in place until the run is over.
  const auto& m = node->Maintenance;
  // Anything but exactly "timer" counts as manual, an unset variable included.
  const char* trigger = std::getenv("KELVRA_MAINTENANCE_TRIGGER");
  MaintenanceReport r{.Action = "run", .Mode = m.Mode(),
                      .Trigger = trigger && std::string_view(trigger) == "timer" ? "timer" : "manual",
                      .DryRun = p.DryRun};
  const base::Time started = base::Time::Now();

  // The off switch is tested before --now, so --now gets past the window but not past disabled
  // updates.
  if (!m.Enabled()) {
    r.Skipped = "OS updates are disabled (maintenance.os_updates: off) — kelvctl maintenance enable";
  } else if (!p.Now) {
    auto window = state::ParseMaintenanceWindow(m.WindowSpec());
    if (!window) return base::Fail(opreg::Fail("invalid_state", "window", window.error().Message()));
    if (!window->Contains(started))
      r.Skipped = base::Sprintf("outside the maintenance window (%s); run it anyway with --now", window->Spec);
  }
  // A skipped pass is a success, and it is saved with its reason like any other.
  if (!r.Skipped.empty()) {
    ctx.Logf("%s", r.Skipped);
    return finish(started, r);
  }

  if (p.DryRun) {
    ctx.Logf("dry run: using the package lists as they are, not refreshing them");
  } else {
    ctx.Logf("refreshing package lists");
    // A failed refresh does not end the pass: the lists already on disk can still offer upgrades,
    // and the failure is kept as a warning.
    if (base::Error err = sys::RunQ("apt-get", {"update", "-qq"})) {
      r.Warnings.push_back("apt-get update failed: " + err.Message());
      ctx.Warnf("apt-get update failed, continuing with the current lists: %v", err);
    }
  }
  base::Error upgraded = m.Mode() == "security" ? runSecurityUpgrade(ctx, r, p.DryRun)
                                                : runFullUpgrade(ctx, *node, r, p.DryRun);
  // A failed upgrade ends the run at once: no delivery, no clean-up and no look at reboots, so
  // that record's RebootRequired stays false without having been checked.
  if (upgraded) return endWith(started, r, upgraded);

  // Trouble with components, whether in one of them or in the delivery as a whole, is only a
  // warning; clean-up and reboot handling still follow.
  if (auto delivery = update::deliverComponents(&ctx, *node, p.DryRun)) {
    r.Delivered = delivery->Delivered;
    for (const auto& f : delivery->Failures) {
      r.Warnings.push_back("component delivery: " + f);
      ctx.Warnf("component delivery: %s", f);
    }
  } else {
    r.Warnings.push_back("component delivery: " + delivery.error().Message());
    ctx.Warnf("component delivery: %v", delivery.error());
  }

  auto [dbUpgraded, dbWarning] = databaseUpgrade(ctx, &*node, p.DryRun);
  r.DBUpgraded = dbUpgraded;
  if (!dbWarning.empty()) {
    r.Warnings.push_back(dbWarning);
    ctx.Warnf("%s", dbWarning);
  }

  if (m.AutoremoveEnabled()) {
    cleanOutcome cleaned;
    base::Error err = cleanNode(ctx, p.DryRun, true, true, cleaned);
    // Copied before the error is looked at, so that what the clean-up did or warned about before
    // failing reaches the record.
    copyOutcome(cleaned, r);
    if (err) return endWith(started, r, err);
  }
  // Comes last so that it sees a flag file or a newer kernel that this very pass brought in.
  applyRebootPolicy(ctx, m, r, p.DryRun);
  return finish(started, r);
}

// Cleans up on request, without reading the node's policy or window. A needed reboot is reported
// but not scheduled.
base::Result<MaintenanceReport> nodeMaintenanceClean(opreg::Ctx& ctx, const NodeMaintenanceCleanParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  const base::Time started = base::Time::Now();
  MaintenanceReport r{.Action = "clean", .Trigger = "manual", .DryRun = p.DryRun};
  cleanOutcome cleaned;
  base::Error err = cleanNode(ctx, p.DryRun, !p.NoPackages, !p.NoKernels, cleaned);
  copyOutcome(cleaned, r);
  // Looked up before the clean-up's error is handled, so the record of a failed clean also says
  // whether a reboot is due.
  auto need = detectReboot();
  r.RebootRequired = need.Required;
  r.RebootReason = need.Reason;
  if (err) return endWith(started, r, err);
  return finish(started, r);
}

}  // namespace kelvra::lifecycle
