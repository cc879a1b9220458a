/*
 * Runs needrestart, turns its output into a report, and restarts the selected units through
 * systemctl. The report feeds three things: the kernel verdict, the check of the caller's
 * selection, and the restart loop. Each selected unit yields one result holding a deferral, an
 * error, a success or, on a dry run, none of these. A unit that fails to restart does not stop the
 * ones after it. The counters and the printed text are both derived from those results, so they
 * follow the same precedence.
 */
#include "update/restart.hpp"
#include "update/register.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/lines.hpp"

namespace kelvra::update {

namespace {

// Messages show this plain path, while the stat and the run use what paths::At makes of it.
constexpr const char* kNeedrestart = "/usr/sbin/needrestart";
// needrestart's list can hold this name, which restartOne sends to daemon-reexec instead of a unit
// restart. Text() compares against it too, so results for systemd must carry exactly this string.
constexpr const char* kSystemd = "systemd-manager";

// The reason must not be empty, because restartOne reads an empty reason as permission to restart.
struct neverRestart {
  const char* unit;
  const char* reason;
};
// Units are matched by their whole name, so an alias needs its own row, as ssh.service and
// sshd.service have.
constexpr neverRestart kNeverRestart[] = {
    {"kelvra-agent.service", "it is the process running this operation; restarting it would kill the call"},
    {"kelvra-panel.service", "it is the control plane that asked for this; it updates over its own route"},
    {"ssh.service", "it is the way back into this machine if anything else here goes wrong"},
    {"sshd.service", "it is the way back into this machine if anything else here goes wrong"},
    {"systemd-user", "it is a customer's own session manager, not a system service"},
};

bool listedIn(const std::vector<std::string>& list, std::string_view unit) {
  return std::find(list.begin(), list.end(), unit) != list.end();
}

}  // namespace

// Splits each line at its first colon, so a value may itself contain colons. Keys must match
// exactly, including case; unknown ones are skipped, and when a single-valued key repeats the last
// line wins.
needrestartReport parseNeedrestart(std::string_view output) {
  needrestartReport r;
  for (std::string_view line : trimmedLines(output)) {
    // Progress text such as "Scanning processes..." has no colon and is dropped here.
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = line.substr(0, colon);
    std::string value(base::ascii::TrimSpace(line.substr(colon + 1)));
    if (key == "NEEDRESTART-VER") {
      r.Version = value;
    } else if (key == "NEEDRESTART-SVC") {
      // Dropping repeats here is what keeps a unit from being restarted twice in one run.
      if (!value.empty() && !listedIn(r.Services, value)) r.Services.push_back(value);
    } else if (key == "NEEDRESTART-KCUR") {
      r.KernelCurrent = value;
    } else if (key == "NEEDRESTART-KEXP") {
      r.KernelExpected = value;
    } else if (key == "NEEDRESTART-KSTA") {
      auto n = base::ParseInt(value);
      r.KernelStatus = n ? *n : 0;
    }
  }
  // The restart loop walks this list as it stands, so sorting makes the restart order independent
  // of the order needrestart printed.
  std::sort(r.Services.begin(), r.Services.end());
  return r;
}

// Any status other than 2 or 3 leaves the verdict empty. With status 3, expected 6.1.0-18-amd64
// and current 6.1.0-17-amd64, the reason reads "a newer kernel version is installed
// (6.1.0-18-amd64) while 6.1.0-17-amd64 is running".
kernelNeed kernelVerdict(const needrestartReport& report) {
  const char* what = report.KernelStatus == 2 ? "a newer kernel ABI"
                     : report.KernelStatus == 3 ? "a newer kernel version"
                                                : nullptr;
  if (!what) return {};
  return {.Required = true,
          .Reason = base::Sprintf("%s is installed (%s) while %s is running", what, report.KernelExpected,
                                  report.KernelCurrent)};
}

base::Result<std::optional<std::vector<std::string>>> restartOnlySet(std::string_view only,
                                                                     const std::vector<std::string>& listed) {
  // This is a success holding nullopt, which callers must keep apart from a failure. A lone "," is
  // not blank, so it passes here and fails below for naming no unit.
  if (base::ascii::TrimSpace(only).empty()) return std::optional<std::vector<std::string>>();
  std::vector<std::string> selected;
  for (std::string name : textfmt::splitList(only)) {
    // The name is tried as written first, so "systemd-manager" is kept when listed. Otherwise
    // "nginx" becomes "nginx.service", while "nginx.socket" already has a dot and is left as it
    // is.
    if (!listedIn(listed, name) && name.find('.') == std::string::npos) name += ".service";
    if (!listedIn(listed, name))
      return base::Fail(opreg::Fail(
          "invalid_parameter", "only",
          base::Sprintf("%s is not on needrestart's list for this machine, so this operation will not restart it; "
                        "the list is: %s",
                        name, textfmt::Join(listed, " "))));
    selected.push_back(std::move(name));
  }
  if (selected.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "only", "name at least one unit, or leave --only out"));
  return std::optional<std::vector<std::string>>(std::move(selected));
}

// The returned view points at string literals in the table, so it stays valid for the life of the
// program.
std::string_view neverRestartReason(std::string_view unit) {
  for (const neverRestart& n : kNeverRestart)
    if (unit == n.unit) return n.reason;
  return {};
}

// systemd itself reports 0 for a unit without a main process, so 0 does not tell that case from a
// failed query.
int64_t mainPID(const std::string& unit) {
  sys::Captured out = sys::Output("systemctl", {"show", unit, "--property=MainPID", "--value"});
  if (out.err) return 0;
  auto pid = base::ParseInt(textfmt::TrimSpace(out.text));
  return pid ? *pid : 0;
}

// systemd stays PID 1 across a re-exec, so both PIDs are constants and only Restarted or Error
// tells the outcome.
ServiceRestart reexecSystemd(const opreg::Ctx& ctx, bool dryRun) {
  ServiceRestart r{.Unit = kSystemd, .PIDBefore = 1, .PIDAfter = 1};
  if (dryRun) {
    ctx.Logf("would re-execute systemd (systemctl daemon-reexec)");
    return r;
  }
  ctx.Logf("re-executing systemd (systemctl daemon-reexec)");
  if (base::Error err = sys::RunQ("systemctl", {"daemon-reexec"})) {
    r.Error = "daemon-reexec: " + err.Message();
    ctx.Warnf("re-executing systemd failed: %v", err);
    return r;
  }
  r.Restarted = true;
  return r;
}

// The never-restart check comes before the dry-run branch, so a dry run reports the same deferrals
// as a real one. systemd is split off before mainPID, since its name here is not a unit to query.
ServiceRestart restartOne(const opreg::Ctx& ctx, const std::string& unit, bool dryRun) {
  if (std::string_view reason = neverRestartReason(unit); !reason.empty()) {
    ctx.Warnf("not restarting %s: %s", unit, reason);
    return {.Unit = unit, .Deferred = std::string(reason)};
  }
  if (unit == kSystemd) return reexecSystemd(ctx, dryRun);
  ServiceRestart r{.Unit = unit, .PIDBefore = mainPID(unit)};
  if (dryRun) {
    ctx.Logf("would restart %s", unit);
    return r;
  }
  ctx.Logf("restarting %s", unit);
  // The failure travels inside the result rather than as an error, and PIDAfter stays 0.
  if (base::Error err = sys::RunQ("systemctl", {"restart", unit})) {
    r.Error = err.Message();
    ctx.Warnf("restarting %s failed: %v", unit, err);
    return r;
  }
  r.PIDAfter = mainPID(unit);
  r.Restarted = true;
  return r;
}

// Each result lands in at most one counter, with a deferral ahead of an error and an error ahead
// of a restart. A dry-run entry that was not deferred lands in none. Resetting first makes a
// repeated call give the same numbers.
void countRestarts(RestartServicesView& view) {
  view.Restarted = view.Deferred = view.Failed = 0;
  if (!view.Results) return;
  for (const ServiceRestart& r : *view.Results) {
    if (!r.Deferred.empty()) ++view.Deferred;
    else if (!r.Error.empty()) ++view.Failed;
    else if (r.Restarted) ++view.Restarted;
  }
}

base::Result<RestartServicesView> nodeRestartServices(opreg::Ctx& ctx, const NodeRestartServicesParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  RestartServicesView view{.DryRun = p.DryRun};
  const std::string tool = paths::At(kNeedrestart);
  struct stat st;
  // A missing tool is an answer, not a failure: the view goes back with Available false and one
  // warning.
  if (::stat(tool.c_str(), &st) != 0) {
    view.Warnings.push_back(base::Sprintf("%s is not installed", kNeedrestart));
    return view;
  }
  view.Available = true;
  sys::Captured out = sys::Output(tool, {"-b"});
  // A failing exit status alone does not stop the operation; only empty output does, and the run
  // error is then added to the message.
  if (out.text.empty())
    return base::Fail(opreg::Fail(
        "tool_failed", "",
        base::Sprintf("needrestart -b produced nothing%s, so which services are running replaced code is unknown",
                      out.err ? " (" + out.err.Message() + ")" : std::string())));
  needrestartReport report = parseNeedrestart(out.text);
  // The version line serves as proof of the format. Without this check, unrelated output would
  // parse to an empty list and read as "nothing to restart".
  if (report.Version.empty())
    return base::Fail(opreg::Fail(
        "tool_failed", "",
        base::Sprintf("needrestart -b did not report its version, so its output is not the batch format this reads: %s",
                      textfmt::firstLine(out.text))));
  view.Version = report.Version;
  if (!report.Services.empty()) view.Listed = report.Services;
  view.KernelCurrent = report.KernelCurrent;
  view.KernelExpected = report.KernelExpected;
  kernelNeed need = kernelVerdict(report);
  view.RebootRequired = need.Required;
  view.RebootReason = need.Reason;
  if (report.KernelStatus == 0)
    view.Warnings.push_back("needrestart could not tell whether the running kernel is the newest installed one");
  // The whole selection is checked before the loop, so one unlisted name fails the call with
  // nothing restarted.
  auto selection = restartOnlySet(p.Only, report.Services);
  if (!selection) return base::Fail(selection.error());
  std::vector<ServiceRestart> results;
  // Walking the report rather than the selection keeps name order, and a unit named twice in
  // `only` is still handled once.
  for (const std::string& unit : report.Services)
    if (!*selection || listedIn(**selection, unit)) results.push_back(restartOne(ctx, unit, p.DryRun));
  if (!results.empty()) view.Results = std::move(results);
  countRestarts(view);
  return view;
}

std::string RestartServicesView::Text() const {
  if (!Available)
    return "needrestart is not installed on this machine, so which services are running replaced code cannot be "
           "answered here";
  std::vector<std::string> lines;
  const size_t listed = Listed ? Listed->size() : 0;
  lines.push_back(base::Sprintf("needrestart %s: %d service(s) running replaced code", Version, listed) +
                  (DryRun ? " (dry run — nothing was restarted)" : ""));
  // The branches use the same precedence as countRestarts, so the lines agree with the counters.
  for (const ServiceRestart& r : Results ? *Results : std::vector<ServiceRestart>{}) {
    if (!r.Deferred.empty())
      lines.push_back(base::Sprintf("  deferred   %-32s %s", r.Unit, r.Deferred));
    else if (!r.Error.empty())
      lines.push_back(base::Sprintf("  FAILED     %-32s %s", r.Unit, r.Error));
    else if (r.Unit == kSystemd)
      lines.push_back(base::Sprintf("  %-10s %s (systemctl daemon-reexec)", DryRun ? "would re-execute" : "re-executed",
                                    r.Unit));
    else if (DryRun)
      lines.push_back(base::Sprintf("  would restart %s", r.Unit));
    else
      lines.push_back(base::Sprintf("  restarted  %-32s pid %d -> %d", r.Unit, r.PIDBefore, r.PIDAfter));
  }
  if (RebootRequired) lines.push_back(base::Sprintf("reboot required: %s", RebootReason));
  for (const std::string& w : Warnings) lines.push_back("warning: " + w);
  // A warning or error message may end in newlines, which are stripped so the text ends on its
  // last visible line.
  std::string text = textfmt::Join(lines, "\n");
  while (text.ends_with('\n')) text.pop_back();
  return text;
}

void registerRestartServices() {
  // Mutates is fixed at registration, so it covers dry runs as well.
  opreg::Register<NodeRestartServicesParams, RestartServicesView>(
      {.Name = "node.restart.services", .Summary = "Restart the services still running code an update replaced",
       .Method = "POST", .Path = "/v1/node/restart-services", .CLI = "node restart-services", .Mutates = true,
       .AIHidden = true},
      nodeRestartServices);
}

}  // namespace kelvra::update
