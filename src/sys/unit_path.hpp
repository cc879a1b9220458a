// The system manager's unit search path, highest priority first: where
// sys::UnitExists and its kin look for a unit's file (below the paths root),
// and what the tests' private node lays empty, so that no unit file the
// machine has installed shows there.
#pragma once

namespace kelvra::sys {

inline constexpr const char* kUnitSearchPath[] = {
    "/etc/systemd/system.control", "/run/systemd/system.control", "/run/systemd/transient",
    "/run/systemd/generator.early", "/etc/systemd/system",         "/etc/systemd/system.attached",
    "/run/systemd/system",          "/run/systemd/system.attached", "/run/systemd/generator",
    "/usr/local/lib/systemd/system", "/lib/systemd/system",        "/usr/lib/systemd/system",
    "/run/systemd/generator.late",
};

}  // namespace kelvra::sys
