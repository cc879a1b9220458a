/*
 * Switches the node record's maintenance declaration on or off and builds the view that reports
 * it. A set request passes the root check, loads the record and validates the reason, then
 * branches on the state. Going on attempts the snapshot before saving, so a refusal leaves the
 * stored record untouched; going off saves first and checks afterwards, so failing checks never
 * bring the declaration back. Both directions and the show operation build their answer through
 * the same view function, which Text() renders for people.
 */
#include "lifecycle/maintenance_mode.hpp"

#include <cstdlib>

#include "advisor/doctor.hpp"
#include "base/fmt.hpp"
#include "lifecycle/node_hooks.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "update/probes.hpp"

namespace kelvra::lifecycle {

using base::Sprintf;

namespace {

// Compared with the trimmed reason's size(), so it counts bytes: 200 pass, 201 are refused.
constexpr size_t kReasonMax = 200;
// Must stay the opening words of the note that prepareMaintenanceSnapshot gives when no repository
// is available. maintenanceModeOn matches this prefix to let that one failure through without
// --force.
constexpr std::string_view kNoRepository = "no backup repository";

// Stands in for the result of a node hook that is not set, so an empty hook takes the ordinary
// failure path instead of being called.
base::Error notBuilt() { return base::New("the node backup is not built yet"); }

// Starts with the newline rather than ending in one, so the rendered text has no trailing newline.
// The label is padded to 19 columns: "reason" gets 13 spaces after it.
std::string line(std::string_view label, const std::string& value) { return Sprintf("\n%-19s%s", label, value); }

}  // namespace

bool maintenanceOn(const state::MaintenanceMode& mm) { return !textfmt::TrimSpace(mm.Since).empty(); }

base::Time maintenanceStartedAt(const state::MaintenanceMode& mm) {
  auto t = base::ParseRFC3339(textfmt::TrimSpace(mm.Since));
  return t ? t->UTC() : base::Time();
}

MaintenanceModeView maintenanceModeView(const std::string& since, const std::string& reason, const std::string& by,
                                        base::Time now) {
  state::MaintenanceMode mm{.Since = since, .Reason = reason, .By = by};
  MaintenanceModeView view{.On = maintenanceOn(mm), .Since = since, .Reason = reason, .By = by};
  if (!view.On) return view;
  base::Time start = maintenanceStartedAt(mm);
  // An unreadable since still counts as on. Seconds stays 0, so the text says "just now" and the
  // warning is what tells the reader that the age is unknown.
  if (start.IsZero())
    view.Warnings.push_back("the recorded start time is not a timestamp this node can read: " + since);
  else
    view.Seconds = now.Sub(start).ns / base::Duration::Second;
  return view;
}

std::string declaredBy(std::string_view by) {
  if (auto given = textfmt::TrimSpace(by); !given.empty()) return std::string(given);
  // getenv returns null when the variable is not set, hence the fallback to an empty string below.
  const char* sudo = std::getenv("SUDO_USER");
  if (auto user = textfmt::TrimSpace(sudo ? sudo : ""); !user.empty())
    return std::string(user) + " (on the machine)";
  return "root (on the machine)";
}

// Units are cut off, not rounded: 3599 gives "59m" and 3600 gives "1h00m". For 11100, 11100 / 3600
// is 3 and the remaining 300 seconds are 5 minutes, so "3h05m". Hours are the largest unit, so
// 90000 reads "25h00m". A start in the future gives a negative value and reads "just now".
std::string maintenanceAge(int64_t seconds) {
  if (seconds <= 0) return "just now";
  if (seconds < 60) return Sprintf("%ds", seconds);
  if (seconds < 3600) return Sprintf("%dm", seconds / 60);
  return Sprintf("%dh%02dm", seconds / 3600, seconds % 3600 / 60);
}

std::string MaintenanceModeView::Text() const {
  std::string out;
  if (On) {
    out = Sprintf("%-19son since %s (%s)", "maintenance mode", Since, maintenanceAge(Seconds));
    if (!Reason.empty()) out += line("reason", Reason);
    if (!By.empty()) out += line("declared by", By);
  } else {
    out = Sprintf("%-19soff", "maintenance mode");
  }
  if (!PrepareNote.empty()) out += line("snapshot", PrepareNote);
  // Without this guard a view whose checks were skipped would read as "not ok", since VerifyOK
  // starts out false.
  if (Verified) {
    out += line("checks afterwards", Sprintf("%s — %s", VerifyOK ? "ok" : "not ok", VerifyNote));
    if (!Failed.empty()) out += line("failing checks", textfmt::Join(Failed, " "));
  }
  for (const auto& w : Warnings) out += "\nwarning: " + w;
  return out;
}

// Failures come back as a note with ok left false, not as an error; maintenanceModeOn decides
// whether they stop the switch. An unset requireBackup hook counts as having no repository, while
// an unset runNodeBackup hook counts as a failed snapshot.
SnapshotOutcome prepareMaintenanceSnapshot(opreg::Ctx& ctx) {
  const NodeHooks& hooks = nodeHooks();
  auto node = hooks.requireBackup ? hooks.requireBackup() : base::Fail(notBuilt());
  if (!node)
    return {.note = Sprintf("no backup repository is configured on this machine (%s)", node.error().Message())};
  ctx.Logf("taking a node snapshot before the work starts");
  auto run = hooks.runNodeBackup ? hooks.runNodeBackup(ctx, *node) : base::Fail(notBuilt());
  if (!run) return {.note = "the node snapshot failed: " + run.error().Message()};
  std::string note = run->SnapshotID.empty() ? "taken" : Sprintf("taken (%s)", run->SnapshotID);
  if (!run->Warnings.empty()) note += " with warnings: " + textfmt::Join(run->Warnings, "; ");
  return {.ok = true, .note = note};
}

VerifyOutcome verifyAfterMaintenance(opreg::Ctx& ctx) {
  VerifyOutcome out;
  // The doctor never fails; it always gives its health record.
  advisor::NodeHealth health = advisor::nodeDoctor(ctx, {}).value_or(advisor::NodeHealth{});
  for (const auto& row : health.Checks)
    if (!row.OK) out.failed.push_back(row.Name);
  std::string doctor;
  // Either sign is enough: an unhealthy verdict with no failing row still makes the outcome not
  // ok, with a count of 0.
  if (!health.Healthy || !out.failed.empty()) {
    out.ok = false;
    doctor = Sprintf("doctor reports %d failing check(s)", out.failed.size());
  } else {
    doctor = Sprintf("doctor is clean (%d checks)", health.Checks.size());
  }
  // Runs after the doctor sentence is built, so these units do not enter its count. An inactive
  // unit shows up in the failed list but not in the note.
  for (const auto& unit : update::watchedServices())
    if (!unit.Active) {
      out.failed.push_back(unit.Unit);
      out.ok = false;
    }
  std::string sites;
  std::vector<std::string> sample = update::sampleSites(0);
  if (sample.empty()) {
    sites = "no site on this machine to probe";
  } else {
    update::SiteProbes probes = update::probeSites(sample);
    const auto probed = static_cast<int64_t>(probes.Probes.size());
    // Silent sites go into the note only, so the outcome can be not ok while the failed list is
    // empty.
    if (probes.Answered < probed) {
      out.ok = false;
      std::vector<std::string> silent;
      for (const auto& p : probes.Probes)
        if (p.Successes == 0) silent.push_back(p.Error.empty() ? p.Site : Sprintf("%s (%s)", p.Site, p.Error));
      sites = Sprintf("the synthetic checks answered on %d of %d site(s): %s", probes.Answered, probed,
                      silent.empty() ? std::string("none named") : textfmt::Join(silent, "; "));
    } else {
      sites = Sprintf("the synthetic checks passed on %d site(s)", probed);
    }
  }
  out.note = doctor + "; " + sites;
  return out;
}

base::Result<MaintenanceModeView> maintenanceModeOn(opreg::Ctx& ctx, state::NodeState& node, const std::string& reason,
                                                    const std::string& by, const NodeMaintenanceModeSetParams& p) {
  if (reason.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "reason",
                                  "say why this machine is being worked on; it is what the operator reading the "
                                  "audit row in a week has to go on"));
  // Read before the record is overwritten below, because both the snapshot choice and the kept
  // start time depend on it.
  const bool wasOn = maintenanceOn(node.MaintenanceMode);
  SnapshotOutcome snap;
  bool attempted = false;
  if (p.SkipPrepare) {
    snap.note = "skipped (--skip-prepare)";
  } else if (wasOn) {
    snap.note = "skipped — this machine was already in maintenance mode";
  } else {
    snap = prepareMaintenanceSnapshot(ctx);
    attempted = true;
  }
  // A skipped snapshot is not a failed one: it needs no --force and adds no warning.
  const bool failed = attempted && !snap.ok;
  if (failed && !p.Force && !snap.note.starts_with(kNoRepository))
    return base::Fail(opreg::Fail("precondition_failed", "backup",
                                  Sprintf("the node snapshot failed (%s), so maintenance mode is NOT on: going quiet "
                                          "without the snapshot is worse than staying noisy. Fix it, or pass "
                                          "--force to accept it",
                                          snap.note)));
  // Declaring it again while on keeps the first start time, so the age runs on, but replaces the
  // reason and the declarer.
  node.MaintenanceMode = {.Since = wasOn ? node.MaintenanceMode.Since : base::Time::Now().UTC().RFC3339(),
                          .Reason = reason, .By = declaredBy(by)};
  if (auto saved = node.Save(); !saved) return base::Fail(saved.error());
  const state::MaintenanceMode& mm = node.MaintenanceMode;
  ctx.Logf("maintenance mode on since %s — %s", mm.Since, mm.Reason);
  ctx.Logf("alarms about this machine are expected now; placement is paused by the panel");
  MaintenanceModeView view = maintenanceModeView(mm.Since, mm.Reason, mm.By, base::Time::Now());
  view.Prepared = attempted && snap.ok;
  view.PrepareNote = snap.note;
  if (failed) view.Warnings.push_back("no snapshot was taken: " + snap.note);
  return view;
}

base::Result<MaintenanceModeView> maintenanceModeOff(opreg::Ctx& ctx, state::NodeState& node,
                                                     const NodeMaintenanceModeSetParams& p) {
  // Copied before the section is cleared, because the log line after the save still needs the old
  // start time.
  const state::MaintenanceMode old = node.MaintenanceMode;
  node.MaintenanceMode = {};
  if (auto saved = node.Save(); !saved) return base::Fail(saved.error());
  if (maintenanceOn(old)) ctx.Logf("maintenance mode off (it was on since %s)", old.Since);
  else ctx.Logf("maintenance mode was already off");
  MaintenanceModeView view = maintenanceModeView("", "", "", base::Time::Now());
  if (p.SkipVerify) return view;
  VerifyOutcome checks = verifyAfterMaintenance(ctx);
  view.Verified = true;
  // Failing checks are reported in the view and as a logged warning; the operation itself still
  // succeeds.
  view.VerifyOK = checks.ok;
  view.VerifyNote = checks.note;
  view.Failed = checks.failed;
  if (checks.ok) ctx.Logf("after maintenance: %s", checks.note);
  else ctx.Warnf("after maintenance: %s", checks.note);
  return view;
}

base::Result<MaintenanceModeView> nodeMaintenanceModeShow(opreg::Ctx&, const NodeMaintenanceModeShowParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  const state::MaintenanceMode& mm = node->MaintenanceMode;
  return maintenanceModeView(mm.Since, mm.Reason, mm.By, base::Time::Now());
}

base::Result<MaintenanceModeView> nodeMaintenanceModeSet(opreg::Ctx& ctx, const NodeMaintenanceModeSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  std::string reason(textfmt::TrimSpace(p.Reason));
  // Applies to both states, so an overlong reason is refused with "off" too, where the reason is
  // otherwise unused.
  if (reason.size() > kReasonMax)
    return base::Fail(opreg::Fail("invalid_parameter", "reason",
                                  Sprintf("a reason is at most %d characters; this one is %d", kReasonMax,
                                          reason.size())));
  if (p.State == "on") return maintenanceModeOn(ctx, *node, reason, p.By, p);
  if (p.State == "off") return maintenanceModeOff(ctx, *node, p);
  return base::Fail(opreg::Fail("invalid_parameter", "state", Sprintf("state is on or off, not %q", p.State)));
}

// The two operations share one path and differ by method. On the command line the set name is the
// beginning of the show name, and "status" is not among the values its state argument lists.
void registerMaintenanceMode() {
  opreg::Register<NodeMaintenanceModeShowParams, MaintenanceModeView>(
      {.Name = "node.maintenance.mode.show", .Summary = "Say whether this machine is in maintenance mode",
       .Method = "GET", .Path = "/v1/node/maintenance/mode", .CLI = "node maintenance-mode status",
       .Aliases = {"maintenance-mode status"}},
      nodeMaintenanceModeShow);
  opreg::Register<NodeMaintenanceModeSetParams, MaintenanceModeView>(
      {.Name = "node.maintenance.mode.set", .Summary = "Put this machine into maintenance mode, or take it out",
       .Method = "POST", .Path = "/v1/node/maintenance/mode", .CLI = "node maintenance-mode",
       .Aliases = {"maintenance-mode"}, .Mutates = true, .AIHidden = true},
      nodeMaintenanceModeSet);
}

}  // namespace kelvra::lifecycle
