// `kelvctl update`: the node's own product packages brought to the verified
// release of its channel, and the settings of how it updates (the channel,
// the unattended timer and its window, the OS mirror, the rollback pin).
// applyUpdates converges the updates section (apt source, component pin, OS
// mirror, timer) and is also the node-wide reconcile's updates step.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/maintenance_window.hpp"
#include "state/node.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::update {

struct NodeUpdateParams {
  std::string Channel, Auto, Window;
  bool Now = false;
  std::string OSMirror;
  bool AllowDowngrade = false;
  std::string RollbackTo;
  bool ClearPin = false;
};
KV_RECORD(NodeUpdateParams,
          KV_FIELD(Channel, R"T(json:"channel" cli:"channel" doc:"Follow this release channel from now on (default stable)")T"),
          KV_FIELD(Auto, R"T(json:"auto" cli:"auto" doc:"Turn the unattended update timer on or off; configures only, does not update")T"),
          KV_FIELD(Window, R"T(json:"window" cli:"window" doc:"Window for the unattended timer, HH:MM-HH:MM (default: the OS maintenance window)")T"),
          KV_FIELD(Now, R"T(json:"now" cli:"now" doc:"Update outside the window (a timer run declines outside it)")T"),
          KV_FIELD(OSMirror, R"T(json:"os_mirror" cli:"os-mirror" doc:"Take Ubuntu packages from the Kelvra package source instead of the Ubuntu archive")T"),
          KV_FIELD(AllowDowngrade, R"T(json:"allow_downgrade" cli:"allow-downgrade" doc:"Permit installing a version below the highest this node has accepted (recorded)")T"),
          KV_FIELD(RollbackTo, R"T(json:"rollback_to" cli:"rollback-to" doc:"Roll back to an older version the channel still carries, and pin it: <package>=<version>[,...]")T"),
          KV_FIELD(ClearPin, R"T(json:"clear_pin" cli:"clear-pin" doc:"Remove a rollback pin before updating (restored if the update fails)")T"));

struct UpdateView {
  std::string Channel;
  bool Auto = false;
  std::string Window;
  bool TimerEnabled = false;
  std::string NextRun;
  bool OSMirror = false;
  std::vector<std::string> Upgraded;
  std::string Skipped;
  std::vector<std::string> Pin, RolledBack;
  std::string Text() const;
};
KV_RECORD(UpdateView, KV_FIELD(Channel, R"(json:"channel")"), KV_FIELD(Auto, R"(json:"auto")"),
          KV_FIELD(Window, R"(json:"window")"), KV_FIELD(TimerEnabled, R"(json:"timer_enabled")"),
          KV_FIELD(NextRun, R"(json:"next_run,omitempty")"), KV_FIELD(OSMirror, R"(json:"os_mirror")"),
          KV_FIELD(Upgraded, R"(json:"upgraded,omitempty")"), KV_FIELD(Skipped, R"(json:"skipped,omitempty")"),
          KV_FIELD(Pin, R"(json:"pin,omitempty")"), KV_FIELD(RolledBack, R"(json:"rolled_back,omitempty")"));

base::Result<UpdateView> nodeUpdate(opreg::Ctx& ctx, const NodeUpdateParams& p);
// The updates section brought in line: apt source, component pin, OS mirror
// and the timer (written, or disabled and removed).
base::Error applyUpdates(const opreg::Ctx* ctx, state::NodeState& node);
// An older install whose node.yaml names no source: the URL, keyring and
// trust roots taken from kelvra.sources and saved.
base::Error ensureRepoConfig(const opreg::Ctx* ctx, state::NodeState& node);
// The installed kelvra-* packages upgraded through the verified install;
// one line per change.
base::Result<std::vector<std::string>> updatePackages(const opreg::Ctx* ctx, const state::NodeState& node,
                                                      bool allowDowngrade);
// Why a timer run declines (outside the window), or empty.
std::string updateWindowSkip(const state::NodeState& node, bool now);
UpdateView updateViewOf(const state::NodeState& node);
// The rollback pin as "<package>=<version>" texts.
std::vector<std::string> pinSummary(const opreg::Ctx* ctx);

// /etc/systemd/system/kelvra-update.{service,timer} (under the paths root).
std::string updateServicePath();
std::string updateTimerPath();
std::string updateServiceUnit();
std::string updateTimerUnit(const state::MaintenanceWindow& w);

// The release channels, "steady, stable, beta, edge".
std::string channelList();

}  // namespace kelvra::update
