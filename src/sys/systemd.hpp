// systemd units through systemctl: enabling and starting in batches, with a
// per-unit fallback that names the unit to blame.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "sys/run.hpp"

namespace kelvra::sys {

// RunQ("systemctl", args).
base::Error Systemctl(const Args& args);
// systemctl daemon-reload.
base::Error DaemonReload();
// Enables the units that are not enabled.
base::Error Enable(const Args& units);
// Enables and starts the units that are not enabled, and starts the enabled
// ones that are not active.
base::Error EnableNow(const Args& units);
// Whether systemd knows the unit (systemctl cat exits with status 0).
bool UnitExists(std::string_view unit);

// The unit-file and activity states of one unit; both empty when systemctl
// did not report it.
struct unitState {
  std::string file;    // "enabled", "enabled-runtime", "disabled", "static", ...
  std::string active;  // "active", "activating", "inactive", "failed", ...
};

// Parses `systemctl show --property=Id --property=UnitFileState
// --property=ActiveState` output; a unit whose Id ends in ".service" is
// entered under both names.
std::map<std::string, unitState> parseUnitStates(std::string_view out);

}  // namespace kelvra::sys
