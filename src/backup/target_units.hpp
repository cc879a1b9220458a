// The backup server on the machine: the packages, the service account
// kelvra-restic, the directories and logins file rest-server needs, the
// seven units (rest-server, its certificate watch, the retention pass and
// the panel watch) written, enabled and removed to follow the record, and
// the opening of the server's port for the clients' sources.
//
// Every function runs inside a mutating operation (under the node write
// lock) and runs its commands one after another; only targetFirewallPort,
// which reads the record, is also called while the firewall model is being
// read.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "firewall/model.hpp"
#include "opreg/ctx.hpp"
#include "backup/target.hpp"
#include "state/backup_target.hpp"

namespace kelvra::backup {

inline constexpr const char* kRestServerBinary = "/usr/bin/restic-rest-server";
inline constexpr const char* kTargetCacheRoot = "/var/cache/kelvra/restic-target";

// The managed units in the order they are written or removed.
inline constexpr const char* kTargetUnits[] = {
    "kelvra-rest-server.service",         "kelvra-rest-server-cert.path",     "kelvra-rest-server-cert.service",
    "kelvra-backup-target-prune.service", "kelvra-backup-target-prune.timer", "kelvra-backup-target-watch.service",
    "kelvra-backup-target-watch.timer"};

// The record's pair, else the agent's certificate and key.
struct TLSPair {
  std::string cert, key;
};
TLSPair targetTLSPair(const state::BackupTargetConfig& c);

std::string restServerUnit(const state::BackupTargetConfig& c, const std::string& cert, const std::string& key);
std::string restServerCertPathUnit(const TLSPair& pair);
std::string restServerCertServiceUnit();
std::string targetOneshotUnit(std::string_view description, std::string_view words);
std::string targetPruneTimerUnit(const std::string& calendar);
std::string targetWatchTimerUnit();
// The running program with links resolved, unless that fails or it is a
// test binary: then /usr/bin/kelvctl.
std::string kelvctlPath();
// The path of a test binary the seam below hands in, for kelvctlPath's rule.
std::string kelvctlPathFrom(const base::Result<std::string>& self);

base::Error ensureTargetPackages(opreg::Ctx& ctx);
// The first file of the pair in use that cannot be examined.
base::Error checkTargetTLS(const state::BackupTargetConfig& c);
// Asks a running rest-server to read its logins again; warns when it does not.
void reloadRestServer(opreg::Ctx& ctx);
base::Error ensureTargetCacheRoot();
base::Result<TargetAccount> ensureTargetAccount();
base::Error ensureTargetDirs(const state::BackupTargetConfig& c, int uid, int gid);
void stopDistroRestServer();

// Converges the units (and, with `firewall`, the node firewall) to the record.
base::Error applyTargetWith(opreg::Ctx& ctx, const state::BackupTargetConfig& c, bool firewall);
// The node reconcile's step: nothing when nothing is wanted or present, a
// warning when serving is on without rest-server, else applyTargetWith
// without the firewall.
base::Error reconcileBackupTarget(opreg::Ctx& ctx);
// The server's port for the record's usable sources, IPv4 first; none when
// off, unreadable, or no source is left.
std::optional<firewall::Port> targetFirewallPort(const opreg::Ctx* ctx);

}  // namespace kelvra::backup
