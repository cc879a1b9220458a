// Restarting the services that still run code an update replaced: needrestart
// in batch mode names the systemd units, which are restarted one at a time
// in name order (systemd itself is re-executed). The agent, the panel, the
// SSH daemon and users' session managers are never restarted, each with its
// reason. Also tells whether a newer kernel waits for a reboot. Runs under
// the node write lock like every mutation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::update {

struct NodeRestartServicesParams {
  bool DryRun = false;
  std::string Only;
};
KV_RECORD(NodeRestartServicesParams,
          KV_FIELD(DryRun, R"(json:"dry_run" cli:"dry-run" doc:"Report which services would be restarted and restart nothing")"),
          KV_FIELD(Only, R"(json:"only" cli:"only" doc:"Comma-separated units to restart, all of which must be on needrestart's list")"));

// One unit acted on; "systemd-manager" stands for systemd itself.
struct ServiceRestart {
  std::string Unit;
  bool Restarted = false;
  std::string Deferred;  // why it was left alone
  int64_t PIDBefore = 0;
  int64_t PIDAfter = 0;
  std::string Error;
};
KV_RECORD(ServiceRestart, KV_FIELD(Unit, R"(json:"unit")"), KV_FIELD(Restarted, R"(json:"restarted")"),
          KV_FIELD(Deferred, R"(json:"deferred,omitempty")"), KV_FIELD(PIDBefore, R"(json:"pid_before,omitempty")"),
          KV_FIELD(PIDAfter, R"(json:"pid_after,omitempty")"), KV_FIELD(Error, R"(json:"error,omitempty")"));

struct RestartServicesView {
  bool DryRun = false;
  bool Available = false;  // /usr/sbin/needrestart is installed
  std::string Version;
  std::optional<std::vector<std::string>> Listed;  // null when needrestart listed nothing
  std::optional<std::vector<ServiceRestart>> Results;
  int64_t Restarted = 0;
  int64_t Deferred = 0;
  int64_t Failed = 0;
  bool RebootRequired = false;
  std::string RebootReason;
  std::string KernelCurrent;
  std::string KernelExpected;
  std::vector<std::string> Warnings;

  std::string Text() const;
};
KV_RECORD(RestartServicesView, KV_FIELD(DryRun, R"(json:"dry_run")"), KV_FIELD(Available, R"(json:"available")"),
          KV_FIELD(Version, R"(json:"version,omitempty")"), KV_FIELD(Listed, R"(json:"listed")"),
          KV_FIELD(Results, R"(json:"results")"), KV_FIELD(Restarted, R"(json:"restarted")"),
          KV_FIELD(Deferred, R"(json:"deferred")"), KV_FIELD(Failed, R"(json:"failed")"),
          KV_FIELD(RebootRequired, R"(json:"reboot_required")"),
          KV_FIELD(RebootReason, R"(json:"reboot_reason,omitempty")"),
          KV_FIELD(KernelCurrent, R"(json:"kernel_current,omitempty")"),
          KV_FIELD(KernelExpected, R"(json:"kernel_expected,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

// needrestart -b, read: the NEEDRESTART-VER, -SVC (once each, sorted),
// -KSTA (0 when absent or not a number), -KCUR and -KEXP lines.
struct needrestartReport {
  std::string Version;
  std::vector<std::string> Services;
  int64_t KernelStatus = 0;
  std::string KernelCurrent;
  std::string KernelExpected;
};
needrestartReport parseNeedrestart(std::string_view output);

struct kernelNeed {
  bool Required = false;
  std::string Reason;
};
// Status 2 (a newer ABI) and 3 (a newer version) need a reboot.
kernelNeed kernelVerdict(const needrestartReport& report);

// The units of `only` (comma-separated; ".service" added to a bare name not
// listed as it is), all of which must be listed; nullopt when `only` is
// blank, meaning every listed unit. Fails with invalid_parameter on "only".
base::Result<std::optional<std::vector<std::string>>> restartOnlySet(std::string_view only,
                                                                     const std::vector<std::string>& listed);

// The reason a unit is never restarted, or "".
std::string_view neverRestartReason(std::string_view unit);
ServiceRestart restartOne(const opreg::Ctx& ctx, const std::string& unit, bool dryRun);
ServiceRestart reexecSystemd(const opreg::Ctx& ctx, bool dryRun);
// systemctl show <unit> --property=MainPID --value; 0 when unreadable.
int64_t mainPID(const std::string& unit);
// Fills the three counters from the results.
void countRestarts(RestartServicesView& view);

base::Result<RestartServicesView> nodeRestartServices(opreg::Ctx& ctx, const NodeRestartServicesParams& p);

}  // namespace kelvra::update
