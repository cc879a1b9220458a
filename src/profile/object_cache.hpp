// The node's object cache (Valkey on 127.0.0.1:6379, Redis on older nodes):
// the reconcile step that keeps it running, the one-time move from Redis to
// Valkey with its restore point, and the doctor's object-cache row. The step
// ends by putting the cache's access list in force (profile/cache_access.hpp),
// and every connection of its own logs in as kelvctl.
//
// The move is resumable: every pass finds out where the node is from the
// migration record and from which server answers on the cache address and on
// the parking address (6399, where Redis waits during the move), so a pass
// cut short at any point is taken up by the next one.
//
// Where the distribution offers no valkey-server package (Debian 12), the
// cache runs on redis-server under its own names with a warning, and the move
// waits until a Valkey package can be installed.
//
// Runs inside the node-wide reconcile under the node write lock; nothing here
// takes a lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "advisor/check.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/cache_migration.hpp"
#include "state/node.hpp"

namespace kelvra::profile {

inline constexpr const char* kCacheAddress = "127.0.0.1:6379";
inline constexpr const char* kParkingAddress = "127.0.0.1:6399";

// The reconcile step; the node-wide reconcile reports its error as
// "object cache: %w".
base::Error reconcileCache(opreg::Ctx& ctx, state::NodeState& node);

// "valkey", "redis" or "" from the server's INFO server reply (30 s).
std::string cacheServerName(const std::string& address);
// root:<group> 0640 through the opened file, never following a link; a
// missing group or file leaves everything as it is.
base::Error keepLegacyCacheConfReadable(const std::string& path, const std::string& group);
// The node doctor's "object-cache" row.
advisor::NodeCheck checkCacheMigration(const state::NodeState& node);

// Whether the distribution's package lists offer valkey-server.
bool valkeyPackageAvailable();

// Every wait of this module (the 30 s probes, the copy's budget) reads the
// clock and sleeps through here, and each stage of the move passes a
// checkpoint, so tests run the time-outs in milliseconds and can cut a move
// short where a killed process would leave it. The checkpoint's error ends
// the pass as it is.
struct CacheSeams {
  std::function<base::Time()> now = [] { return base::Time::Now(); };
  std::function<void(base::Duration)> sleep;  // unset: the real sleep
  std::function<base::Error(std::string_view stage)> checkpoint;  // "saved", "parked", "started", "copying", "copied", "recording"
};
CacheSeams& cacheSeams();

// The steps of the move, for the tests.
base::Error renameCacheSurfaces(opreg::Ctx& ctx, state::NodeState& node);
base::Error startCache(opreg::Ctx& ctx, bool wait);
base::Error migrateCacheToValkey(opreg::Ctx& ctx);
base::Result<std::string> cacheRestorePoint(opreg::Ctx& ctx, state::CacheMigration& record);
base::Error moveLegacyCacheAside(opreg::Ctx& ctx);
void keepLegacyCacheInstallable(opreg::Ctx& ctx);
base::Error restoreLegacyCache(opreg::Ctx& ctx);

struct BayesCopy {
  int64_t copied = 0;
  std::vector<std::string> dropped;
  base::Error err;
  bool cut = false;  // the checkpoint ended it, as a killed process would
};
BayesCopy copyBayes(opreg::Ctx& ctx, const std::string& from = kParkingAddress, const std::string& to = kCacheAddress);
base::Result<int64_t> bayesLearns(const std::string& address);

}  // namespace kelvra::profile

namespace kelvra::profile {
// Puts reconcileCache into the node-wide reconcile's object-cache slot.
void registerCacheSteps();
}  // namespace kelvra::profile
