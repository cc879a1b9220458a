// Installing the customer database engine (MariaDB in one of its series, or
// Oracle MySQL) and the small probes and steps around it.
//
// installEngine leaves the engine as every other database part expects it:
// its packages installed from the product's mirror (the other engine's
// removed), its data directory initialised, /etc/mysql/my.cnf pointing at
// its own file, /etc/mysql/conf.d/kelvra.cnf in place, the service enabled
// and answering on its socket, and root@localhost on socket authentication.
// Every step is safe to repeat; an error leaves what was done before it.
//
// Callers hold the node write lock (mutating operations, the reconcile), so
// two installs never overlap within the program. Nothing is kept in memory
// between calls.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/db.hpp"
#include "state/node.hpp"
#include "update/packages.hpp"

namespace kelvra::dbserver {

// The 19 bytes of the policy file that denies every service start.
inline constexpr std::string_view kPolicyDeny = "#!/bin/sh\nexit 101\n";

// Paths (under paths::At).
std::string policyRCDPath();      // /usr/sbin/policy-rc.d
std::string dbSourcePath();       // /etc/apt/sources.list.d/kelvra-db.sources
std::string dbPinPath();          // /etc/apt/preferences.d/kelvra-db.pref
std::string dbConfigPath();       // /etc/mysql/conf.d/kelvra.cnf
std::string dbRootDefaultsPath(); // /run/kelvra/db-root.cnf
std::string dbMigrateDir();       // /var/lib/kelvra/db-migrate

// The current UTC time as YYYYMMDD-HHMMSS.
std::string utcStamp();

// Installs the engine of `spec` (steps in order; the first error ends it).
// The node record only feeds the configuration file.
base::Error installEngine(const opreg::Ctx& ctx, const state::NodeState& node, const state::DBEngineSpec& spec);

// Runs `run` while package scripts may not start services (policy-rc.d
// answering 101); another program's policy file is left in force.
base::Error withServiceStartsDenied(const opreg::Ctx& ctx, const std::function<base::Error()>& run);
// Removes our policy file left behind by an interrupted install.
void clearOrphanedPolicyRCD(const opreg::Ctx& ctx);

// The MariaDB install line: the record's server packages, the three core
// packages, then the installed MariaDB-family packages except the
// version-named ones of other series; no repeats.
std::vector<std::string> mariadbFamilyPackages(const state::DBEngineSpec& spec);
// The install line from the installed packages (sorted) the line builds on.
std::vector<std::string> mariadbFamilyPackagesFrom(const state::DBEngineSpec& spec,
                                                   const std::vector<std::string>& installed);

// The installed Debian version of a package; empty when it is not installed
// (also when only its configuration files are left).
using update::installedPackageVersion;
// "major.minor" of the installed first server package while the service is
// active; else empty.
std::string servingDBSeries(const state::DBEngineSpec& spec);

// The mirrored apt source, present exactly when the engine's series has a suite.
base::Error ensureDBSource(const opreg::Ctx& ctx, const state::DBEngineSpec& spec);
// The deb822 source text for a spec under the update settings: their
// repository URL as written and their keyring (RepoKeyring).
std::string dbSourceText(const state::DBEngineSpec& spec, const state::UpdatesConfig& cfg);
// The series pin, present exactly for MariaDB with a suite.
base::Error ensureDBPin(const opreg::Ctx& ctx, const state::DBEngineSpec& spec);
std::string dbPinText(const state::DBEngineSpec& spec);

// Points /etc/mysql/my.cnf at the engine's file; problems are warnings.
void selectMyCnf(const opreg::Ctx& ctx, const state::DBEngineSpec& spec);
// Initialises the data directory when its marker is missing.
base::Error ensureDataDir(const opreg::Ctx& ctx, const state::DBEngineSpec& spec);
// Moves a data directory without its marker to
// db-migrate/incomplete-<name>-<stamp>.
base::Error clearIncompleteDataDir(const opreg::Ctx& ctx, const state::DBEngineSpec& spec);
// Clears the expiry a package removal put on the mysql system account.
base::Error repairEngineAccount(const opreg::Ctx& ctx);
// The MySQL package's root password preseed (on standard input) and the
// temporary root defaults file.
base::Error preseedMySQLRoot(const opreg::Ctx& ctx);
// The debconf selections for a root password.
std::string mysqlPreseedSelections(std::string_view password);
// root@localhost on the engine's socket plugin; removes db-root.cnf on every
// way out.
base::Error ensureRootSocketAuth(const opreg::Ctx& ctx, const state::DBEngineSpec& spec);
// Stops that engine's unit when it exists.
base::Error stopEngine(const opreg::Ctx& ctx, std::string_view engine);

// How waitForEngine tells time and asks the engine; tests replace both.
struct EngineWaitSeams {
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::steady_clock::duration)> sleep;  // default: this thread sleeps
  std::function<base::Error()> probe;                              // default: the socket probe below
};
inline constexpr base::Duration kEngineWait = base::Duration(90LL * 1000 * 1000 * 1000);
// Waits until the engine answers (mysqladmin ping with db-root.cnf when it
// exists, else SELECT 1 over the socket), one probe a second, 90 s at most.
base::Error waitForEngine(const state::DBEngineSpec& spec, const EngineWaitSeams& seams = {});
// The probe waitForEngine makes by default.
base::Error probeEngine();

// ---- the database step of the node-wide reconcile ----

// The pass that keeps every account's grants exact and its logins at their
// effective limits; the customer databases fill it in at start-up (they are
// built on this server).
using DBLimitsPass = base::Error (*)(const opreg::Ctx& ctx, const state::NodeState& node,
                                     const std::vector<state::Account>& accounts);
void SetDBLimitsPass(DBLimitsPass pass);

// Converges the engine to the node record: package source and pin, no
// leftover policy file, kelvra.cnf, the access file, the tuning addon's
// include, the service (installed when its unit is missing or does not
// start, started when stopped, restarted with rollback when a configuration
// changed), root on the socket, and last the limits pass.
base::Error reconcileDatabase(const opreg::Ctx& ctx, const state::NodeState& node,
                              const std::vector<state::Account>& accounts);
// reconcileDatabase as the reconcile's Database step.
void registerDBServerSteps();

// Renders /etc/mysql/conf.d/kelvra.cnf (directory made 0755).
base::Error renderDBConfig(const state::NodeState& node);
base::Result<bool> renderDBConfigChanged(const state::NodeState& node);
// The text of that file for a node.
base::Result<std::string> dbConfigText(const state::NodeState& node);

// The pieces with sep between them; none before the first piece that is
// not empty, so leading empty pieces leave no separator behind.
inline std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const std::string& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

}  // namespace kelvra::dbserver
