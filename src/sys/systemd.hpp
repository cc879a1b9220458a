// systemd units through systemctl: enabling and starting in batches, with a
// per-unit fallback that names the unit to blame.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sys/run.hpp"

namespace kelvra::sys {

// The documentation site every unit the program writes names on its
// Documentation= line.
inline constexpr const char* kUnitDocumentation = "https://docs.kelvra.io/node";

// RunQ("systemctl", args).
base::Error Systemctl(const Args& args);
// systemctl daemon-reload.
base::Error DaemonReload();
// Enables the units that are not enabled. `inactive`, when given, receives
// the units systemd reported neither active nor reloading beforehand (those
// `systemctl is-active` fails for; enabling starts none), so a caller need
// not ask again.
base::Error Enable(const Args& units, Args* inactive = nullptr);
// Enables and starts the units that are not enabled, and starts the enabled
// ones that are not active. `started`, when given, receives the units this
// call started: those systemd reported inactive or failed beforehand, which
// now run the configuration on disk, so a caller need not reload them.
base::Error EnableNow(const Args& units, Args* started = nullptr);
// Whether EnableNow of the units runs `systemctl enable --now`, which
// reloads systemd by itself before it starts anything: systemd reports one
// of them not enabled. A caller that wrote unit files then needs no
// daemon-reload of its own first. False when systemctl cannot say.
bool EnableReloads(const Args& units);
// EnableNow after the caller wrote unit files: systemd reads them (one
// daemon-reload) before any of the units starts. Where a unit is still to be
// enabled, the reload is the one `systemctl enable --now` runs by itself
// before it starts anything, and the enabled units that are not running start
// after it; where none is, systemctl daemon-reload runs first. `started` as
// for EnableNow.
base::Error ReloadAndEnableNow(const Args& units, Args* started = nullptr);
// Disables and stops (disable --now) the units that are enabled or not yet
// stopped; those systemd reports disabled and inactive or failed are left
// alone, so a reconcile repeats no disable (and no init-script reload).
base::Error DisableNow(const Args& units);
// A program's own timer: writes the service and the timer unit files (mode
// 0644, each only when its content differs), and enables and starts
// `timerUnit`: through ReloadAndEnableNow when either was written, so systemd
// reads them first, else through EnableNow. The first failure
// ends it and is returned.
base::Error InstallTimer(const std::string& servicePath, std::string_view service, const std::string& timerPath,
                         std::string_view timer, const std::string& timerUnit);
// Whether such a timer is in place: its file exists and UnitEnabled.
bool TimerInPlace(const std::string& timerPath, const std::string& timerUnit);
// Whether `systemctl is-enabled --quiet <unit>` succeeds, answered without
// systemctl where the files already say so: the unit's file on the search
// path settles that systemd loads it (as for UnitExists) and a link of the
// unit's name in a .wants, .requires or .upholds directory of
// /etc/systemd/system or /run/systemd/system leads to that very file; and
// false where the search path holds nothing of the unit (as for UnitExists).
bool UnitEnabled(std::string_view unit);
// Whether systemd knows the unit (systemctl cat exits with status 0),
// answered without systemctl where the unit's file in the search path
// already says so.
bool UnitExists(std::string_view unit);
// Whether `systemctl is-enabled <unit>` prints "masked" or "masked-runtime",
// answered without systemctl where the search path settles it: the unit's
// first entry there is /dev/null or an empty file (masked), a non-empty file
// (not masked), or nothing of the unit is there (as for UnitExists).
bool UnitMasked(std::string_view unit);

// Timed undos: a transient timer and service "<unit>.timer"/"<unit>.service"
// that run argv once, `seconds` after arming, and are collected afterwards:
// exactly `systemd-run --collect --unit <unit> --on-active=<seconds>
// --timer-property=AccuracySec=1s <argv...>` (on time to the second) through
// RunQ, whose failure is returned. Callers disarm an earlier timer of
// the same name first.
base::Error ArmTransientTimer(std::string_view unit, int64_t seconds, const Args& argv);
// `systemctl stop <unit>.timer`, then `systemctl reset-failed <unit>.timer
// <unit>.service`; both results are ignored.
void DisarmTransientTimer(std::string_view unit);
// The running program's executable with links resolved (/proc/self/exe), for
// a timer that calls the program back.
base::Result<std::string> SelfExecutable();

// The unit-file and activity states of one unit; both empty when systemctl
// did not report it.
struct unitState {
  std::string file;    // "enabled", "enabled-runtime", "disabled", "static", ...
  std::string active;  // "active", "activating", "inactive", "failed", ...
  // What `systemctl is-enabled` succeeds for.
  bool enabled() const {
    for (std::string_view s : {"enabled", "enabled-runtime", "static", "alias", "indirect", "generated"})
      if (file == s) return true;
    return false;
  }
  // What `systemctl is-active` succeeds for.
  bool running() const { return active == "active" || active == "reloading"; }
};

// The states of the units from one `systemctl show`; empty where systemctl
// failed.
std::map<std::string, unitState> UnitStates(const Args& units);

// Parses `systemctl show --property=Id --property=UnitFileState
// --property=ActiveState` output; a unit whose Id ends in ".service" is
// entered under both names.
std::map<std::string, unitState> parseUnitStates(std::string_view out);

}  // namespace kelvra::sys
