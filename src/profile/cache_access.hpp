// Who may use the node's object cache. The store (Valkey, or Redis where the
// distribution has none) is started with an access list of ours: a
// connection that does not log in may do nothing, kelvctl and the spam filter
// log in as their own users (resp/users.hpp), and every hosting account has
// a user of its own that reaches only the keys "<account>:*" and none of the
// commands that list, flush or configure the store or watch other clients.
// Each account finds its login in ~/.config/kelvra/object-cache.ini (its own,
// 0600), where its sites' object caches read it.
//
// Runs inside the object cache step under the node write lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fmt.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::profile {

// A server the access list is written for: its unit, its program and
// configuration as the distribution's unit starts them, and the directory
// and group through which it reads the list.
struct CacheServer {
  const char* unit;  // "redis-server"
  const char* program;
  const char* conf;
  const char* dir;
  const char* group;
};
const CacheServer& redisCache();
const CacheServer& valkeyCache();

struct CacheLogin {
  std::string user;
  std::string secret;
};

// The access list: the spam filter, kelvctl, then the accounts, each with
// the SHA-256 of its secret (the list holds no secret itself).
std::string cacheAccessList(const CacheLogin& filter, const CacheLogin& node, const std::vector<CacheLogin>& accounts);
// The store's memory bound for a machine of `memoryMB` (0: unknown): a
// tenth of it, at least 64 MB and at most 4 GB (256 MB when unknown).
int64_t cacheMaxMemoryMB(int64_t memoryMB);
// The unit drop-in that starts `server` with the access list, the memory
// bound and an eviction policy that takes only keys with an expiry: the
// node's own (the spam filter's statistics and the sender lists) have none
// and are never dropped, whatever a profile's configuration file says; the
// object caches' entries and the filter's buckets, which expire, go least
// recently used first. The server has no bound per user, so an account that
// writes keys without an expiry can fill the store up to the bound, where
// writes without one are refused for every client.
std::string cacheAccessDropIn(const CacheServer& server, int64_t maxMemoryMB);
// The text of an account's login file (resp::kAccountLoginFile).
std::string accountCacheIni(const CacheLogin& login);

// Writes the access list, the drop-in and every account's login file, and
// brings the running server onto them: a restart when the drop-in changed,
// else ACL LOAD when the list did. Nothing is done for a server whose unit
// does not exist or whose program is not installed.
base::Error secureCache(opreg::Ctx& ctx, const CacheServer& server);

// A warning of the object cache's steps, in the node's warning form.
template <class... A>
void cacheWarn(opreg::Ctx& ctx, std::string_view format, const A&... args) {
  ctx.Warnf("[kelvra] warning: %s", base::Sprintf(format, args...));
}

}  // namespace kelvra::profile
