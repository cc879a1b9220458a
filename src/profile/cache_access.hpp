// Who may use the node's object caches. The node's store (Valkey, or Redis
// where the distribution has none, on 127.0.0.1:6379) is started with an
// access list of ours: a connection that does not log in may do nothing,
// and only kelvctl and the spam filter log in there, as their own users
// (resp/users.hpp). No account shares it: the node's keys have a bound no
// customer's keys count against.
//
// Every hosting account has a server of its own (kelvra-cache@<account>,
// the same program): in the account's slice, so its memory is hers, within
// a bound of its own, evicting only its own keys least recently used first,
// listening on no port, only on a socket under /run/kelvra-cache/<account>/
// that the account's group alone may open, where the account logs in as
// herself and reaches the keys "<account>:*" only, with none of the
// commands that configure or watch the server. So one account's keys evict
// nobody else's, and neither the node's nor another account's. Each account
// finds its login (socket, user, password, prefix) in
// ~/.config/kelvra/object-cache.ini (its own, 0600), where its sites' object
// caches read it.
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

// The node's access list: the spam filter, then kelvctl, each with the
// SHA-256 of its secret (the list holds no secret itself).
std::string cacheAccessList(const CacheLogin& filter, const CacheLogin& node);
// The store's memory bound for a machine of `memoryMB` (0: unknown): a
// tenth of it, at least 64 MB and at most 4 GB (256 MB when unknown).
int64_t cacheMaxMemoryMB(int64_t memoryMB);

// The access list of an account's own server: nobody without a login, the
// account to its own keys.
std::string accountCacheList(const CacheLogin& account);
// The bound of an account's server for an account of `accountMemoryMB` (0:
// none set): a sixteenth of it, at least 16 MB and at most 1 GB (64 MB
// without one).
int64_t accountCacheMaxMemoryMB(int64_t accountMemoryMB);
// The template unit of the accounts' servers (kelvra-cache@.service), and
// the drop-in that sets one server's bound.
std::string accountCacheUnit(const CacheServer& server);
std::string accountCacheBound(int64_t maxMemoryMB);

// The unit drop-in that starts `server` with the access list, the memory
// bound and an eviction policy that takes only keys with an expiry: the
// node's own (the spam filter's statistics and the sender lists) have none
// and are never dropped, whatever a profile's configuration file says; the
// filter's buckets, which expire, go least recently used first.
std::string cacheAccessDropIn(const CacheServer& server, int64_t maxMemoryMB);
// The tmpfiles entry of the store's socket directory (resp::kStoreDir):
// the server's user makes the socket there, `clientGroup` enters.
std::string storeDirTmpfiles(const CacheServer& server, const std::string& clientGroup);
// The text of an account's login file (resp::kAccountLoginFile).
std::string accountCacheIni(const CacheLogin& login);

// Writes the access list and the drop-in, and brings the running server
// onto them: a restart when the drop-in changed, else ACL LOAD when the list
// did; then every account's server (started, restarted when what it reads
// changed, stopped when the account is gone) and login file. Nothing is
// done for a server whose unit does not exist or whose program is not
// installed.
base::Error secureCache(opreg::Ctx& ctx, const CacheServer& server);

// A warning of the object cache's steps, in the node's warning form.
template <class... A>
void cacheWarn(opreg::Ctx& ctx, std::string_view format, const A&... args) {
  ctx.Warnf("[kelvra] warning: %s", base::Sprintf(format, args...));
}

}  // namespace kelvra::profile
