// ModSecurity 2 inside Apache, the engine of the "apache" and
// "nginx_apache" web servers: the pinned kelvra-modsecurity2 package, the
// module switched on and off with a2enmod, the checks that Apache loads it
// and that the running Apache has it mapped, and the engine's part of the
// rendered files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::waf {

inline constexpr const char* kModSec2Package = "kelvra-modsecurity2";
inline constexpr const char* kModSec2Version = "2.9.14+kelvra1";
inline constexpr const char* kModSec2Release = "2.9.14";
inline constexpr const char* kModSec2Module = "kelvra_security2";

// The module file, its load file, the enabled load file and Apache's enabled
// unique_id load file, in that order. Tests point them elsewhere.
extern std::vector<std::string> modsec2Paths;

// Reads a whole file; the maps checks take one so tests can hand theirs.
using FileReader = std::function<base::Result<std::string>(const std::string& path)>;
base::Result<std::string> readSystemFile(const std::string& path);
// /proc/<pid>/maps through the reader; absent when the id is not a number
// above 1 (0 is a stopped unit) or the file cannot be read.
std::optional<std::string> processMaps(std::string_view pid, const FileReader& read);
// `systemctl show -p MainPID --value <unit>`, trimmed; "" when it fails.
std::string mainPIDOf(std::string_view unit);

// Module file and load file both exist.
bool modsec2Installed();
// The installed package version, or "".
std::string modsec2InstalledVersion();
// "<status> <version>" from dpkg-query: the version when the package is
// installed, else "".
std::string modsec2ParseInstalled(std::string_view output);
bool modsec2NeedsInstall(std::string_view installed, bool present);
base::Error ensureModSec2Installed(opreg::Ctx& ctx);

// a2enmod kelvra_security2, then unique_id; whether anything changed.
base::Result<bool> modsec2Enable();
// a2dismod kelvra_security2 while it is enabled.
base::Result<bool> modsec2Disable();

// Whether the running Apache has the module mapped.
bool modsec2Running();
bool modsec2MapsHaveModule(std::string_view pid, const FileReader& read);
// Whether Apache's configuration loads security2_module and unique_id_module.
base::Error modsec2Check();
base::Error modsec2CheckModules(std::string_view dump);

// The engine block of main.conf.
std::string modsec2EngineConf();
// A website's file, and whether it needs one.
std::pair<std::string, bool> modsec2DomainConf(const state::NodeState& node, const state::Domain& site);
// The credential-sanitising action of main.conf.
std::string modsec2SanitiseConf();

// /etc/kelvra/rendered/waf/main.conf when ModSecurity 2 is in force, else "".
std::string modsec2GlobalInclude(const state::NodeState& node);
// The site's own firewall file under ModSecurity 2, else "".
std::string modsec2VhostInclude(const state::NodeState& node, const state::Domain& site);

}  // namespace kelvra::waf
