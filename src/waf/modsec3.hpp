// The ModSecurity 3 connector in nginx, the engine of the "nginx" web
// server. An nginx module loads only into the release it was built for, so
// the package is picked from a table by the running release, held against
// upgrades, checked against that release, and tried in a configuration test
// before nginx is told to load it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "opreg/message.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "waf/modsec2.hpp"

namespace kelvra::waf {

inline constexpr const char* kModSec3Package = "kelvra-nginx-modsecurity";
inline constexpr const char* kModSec3Release = "3.0.16";
inline constexpr const char* kModSec3LibDir = "/usr/lib/kelvra/modsecurity3/";

// The connector module, its built-for file and nginx's load file, in that
// order. Tests point them elsewhere.
extern std::vector<std::string> modsec3Paths;
// nginx release -> the package version built for it.
extern std::map<std::string, std::string> modsec3Connectors;

// `nginx -v`: its standard output and error together, with the run's error.
extern std::function<base::Result<std::string>()> modsec3VersionQuery;
// `nginx -t -q -g <directive>`, quietly.
extern std::function<base::Error(const std::string& directive)> modsec3LoadProbe;

// The release in `nginx -v` output, or "".
std::string modsec3ParseNginxVersion(std::string_view output);
// The nginx release inside a package version, or "".
std::string modsec3NginxOf(std::string_view version);

base::Result<std::string> modsec3NginxVersion();
base::Result<std::string> modsec3PackageFor(std::string_view release);
std::string modsec3InstalledVersion();
// The built-for file, trimmed; "" when unreadable.
std::string modsec3BuiltFor();
// The module exists and the built-for file names a release.
bool modsec3Installed();
bool modsec3NeedsInstall(std::string_view installed, std::string_view wanted, bool present);
base::Error ensureModSec3Installed(opreg::Ctx& ctx);
base::Error modsec3CheckNginx();
base::Error modsec3CompareBuilt(std::string_view builtFor, std::string_view running);

std::string modsec3LoadLine();
std::string modsec3LoadConf();
base::Error modsec3ProbeLoad();
// Writes nginx's load file; whether it wrote.
base::Result<bool> modsec3Enable();
// Removes it; whether it was there.
base::Result<bool> modsec3Disable();

std::string modsec3EngineConf();
std::pair<std::string, bool> modsec3DomainConf(const state::NodeState& node, const state::Domain& site);

// /etc/kelvra/rendered/waf/main.conf when ModSecurity 3 is in force, else "".
std::string modsec3GlobalRules(const state::NodeState& node);
// "" when ModSecurity 3 is not in force, "off" for a site whose mode is off, else "on".
std::string modsec3VhostEngine(const state::NodeState& node, const state::Domain& site);
// The site's own firewall file under ModSecurity 3, else "".
std::string modsec3VhostInclude(const state::NodeState& node, const state::Domain& site);

std::vector<opreg::Message> modsec3EngineNotes();
// What the status view says about the node's engine.
std::vector<opreg::Message> wafEngineNotes(const state::NodeState& node);

// Whether the running nginx still maps a connector that was replaced on disk.
bool modsec3Stale();
bool modsec3MapsStale(std::string_view pid, const FileReader& read);

}  // namespace kelvra::waf
