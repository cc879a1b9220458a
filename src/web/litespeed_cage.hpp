// Caged PHP on LiteSpeed: on a node whose web server is LiteSpeed and whose
// account isolation is on, LiteSpeed does not start PHP itself. Every PHP
// pool (one per account and series, or one for a site with php.ini
// overrides or extensions) gets a socket unit, which only root and
// LiteSpeed's group can reach, and a service unit that systemd starts on the
// first connection: the series' lsphp, as the account, in the account's
// slice and inside the account's cage. lsphp ends itself after a quiet
// spell; the socket stays.
//
// Names: kelvra-lsphp<ver>-<pool>.socket and .service under
// /etc/systemd/system, the cage drop-in <service>.d/10-kelvra-isolation.conf,
// the socket /run/kelvra/lsphp/<pool>-<ver>.sock (a digest form when that is
// too long for a socket address), and the pool's ini directory
// /etc/kelvra/rendered/litespeed-phpini/_pools/<pool>-<ver>.
//
// The reconcile, the pruning and the ending of stray processes run inside
// the web reconcile of a mutating operation, under the node write lock; the
// pool states and the warnings are read by the isolation view. Nothing here
// keeps state between calls or starts threads.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/isolation.hpp"
#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "web/listen.hpp"
#include "webapps/served.hpp"

namespace kelvra::web {

// What one caged run rendered; the LiteSpeed virtual hosts and the pruning
// read it.
struct lsphpPlan {
  std::set<std::string> units;                   // every socket and service unit rendered
  std::set<std::string> iniDirs;                 // base names of the pool ini directories rendered
  std::map<std::string, std::string> socketFor;  // site -> its pool's socket, for sites of active accounts
};

inline constexpr std::string_view kLSPHPSocketDir = "/run/kelvra/lsphp";
inline constexpr std::string_view kLSPHPPoolsDir = "/etc/kelvra/rendered/litespeed-phpini/_pools";
// The group LiteSpeed's server runs under: the only one that may connect.
inline constexpr std::string_view kLiteSpeedGroup = "nogroup";

std::string lsphpServiceUnit(std::string_view ver, std::string_view pool);
std::string lsphpSocketUnit(std::string_view ver, std::string_view pool);
// The socket of a pool: <dir>/<pool>-<ver>.sock, or, when that is 100 bytes
// or longer, <dir>/<16 hex digits of the pool name's SHA-256>-<ver>.sock.
std::string lsphpSocketPath(std::string_view ver, std::string_view pool);
// The pool's ini directory (not below the paths root).
std::string lsphpPoolIniDir(std::string_view ver, std::string_view pool);

// The text of the pool's kelvra.ini.
std::string lsphpPoolIni(const webapps::phpPool& pool);

// The caged reconcile: renders every pool's ini file, cage drop-in, socket
// and service; reloads systemd only when a file changed; resets failed
// units; restarts each changed socket (its service stopped first); enables
// and starts every socket; try-restarts the changed services in one call.
base::Result<std::shared_ptr<const lsphpPlan>> reconcileLSPHPServices(opreg::Ctx& ctx, const state::NodeState& node,
                                                                      const std::vector<state::Domain>& servable,
                                                                      const AccountTable& table);
// Removes the units, runtime sockets and ini directories outside the plan
// (every one of them without a plan); with a plan also the per-site ini
// directories of uncaged PHP.
base::Error pruneLSPHPServices(opreg::Ctx& ctx, const lsphpPlan* plan);
// One reset-failed for the failed ones among the sockets and their services.
base::Error resetFailedLSPHP(const std::vector<std::string>& sockets);

// Base names of every kelvra-lsphp*.service and .socket under
// /etc/systemd/system, sorted.
std::vector<std::string> lsphpUnitFiles();
// The account's lsphp service units (its own pools and its sites'), sorted.
std::vector<std::string> lsphpUnitsFor(const std::string& account);
bool lsphpUnitIsAccounts(const std::string& unit, const std::string& account);

// Unit properties by unit Id, then by property name.
using unitPropTable = std::map<std::string, std::map<std::string, std::string>>;
// One `systemctl show --property=<props>` for all the units; empty when it
// fails (and when there are no units).
unitPropTable unitProps(const std::vector<std::string>& units, const std::vector<std::string>& props);
unitPropTable parseUnitProps(std::string_view text);

// The lsphp processes of the accounts that run outside a kelvra-lsphp
// control group, by account name.
std::map<std::string, std::vector<int>> strayLSPHP(const std::vector<const state::Account*>& accounts);
// Sends each of them SIGTERM, after checking again that it is still an
// uncaged lsphp.
void endStrayLSPHP(opreg::Ctx& ctx, const std::vector<const state::Account*>& accounts);

// The isolation view's records of the account's lsphp services.
std::vector<account::IsolationPool> lsphpPoolStates(const std::string& account);
// The view's node-wide warnings: sites without their PHP service, and PHP
// running outside its cage.
std::vector<std::string> litespeedCageWarnings(const std::vector<state::Account>& accounts);

}  // namespace kelvra::web
