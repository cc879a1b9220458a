/*
 * Writes the access lists, systemd settings and login files of a node's shared object cache and of
 * the separate cache server each hosting account gets. secureCache drives it: it gathers the
 * secrets, sets up the shared server, passes the accounts to accountCaches, then writes login
 * files into the homes and sweeps out unused secrets. The text builders only return strings. Files
 * go through helpers that report whether the content changed, and those flags decide what is
 * reloaded or restarted, so an unchanged run disturbs no running server.
 */
#include "profile/cache_access.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "account/encoding.hpp"
#include "account/homefs.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "profile/site_caches.hpp"
#include "resp/users.hpp"
#include "state/account.hpp"
#include "sys/account.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/systemd.hpp"

namespace kelvra::profile {

namespace {

constexpr const char* kListName = "kelvra-users.acl";
constexpr const char* kDropInName = "50-kelvra-access.conf";
// accountCaches also unlinks this name before it removes a gone account's drop-in directory, so
// writing and cleaning up must agree on it.
constexpr const char* kBoundName = "50-kelvra-bound.conf";
const base::Duration kDialTimeout(30 * base::Duration::Second);

// The spam filter keeps Bayes statistics, sender lists, rate-limit buckets,
// greylist entries and its history under many prefixes of its own: all keys,
// but nothing that configures, saves or stops the server.
constexpr const char* kFilterRules = "~* &* +@all -@admin";
// Unlike the filter's rules these keep @admin, which loadList depends on: ACL LOAD belongs to that
// category.
constexpr const char* kNodeRules = "~* &* +@all";
// An account: its own keys and channels none; nothing that lists or flushes
// keys beyond its own, reads other clients' commands or the slow log, or
// drops the scripts and functions the spam filter loaded. INFO stays: the
// object-cache plugins show it.
constexpr const char* kAccountRules =
    "resetchannels +@all -@dangerous -@pubsub +info -scan -randomkey -script|flush -script|kill -function";

// Returned without paths::At, because the path is also written into the unit text; callers that
// open the file add the root themselves.
std::string listPath(const CacheServer& s) { return std::string(s.dir) + "/" + kListName; }

// An access list takes a password as "#" plus its SHA-256 in hex, so the secret itself does not
// appear in the file.
std::string hashOf(const CacheLogin& l) { return account::hexLower(account::sha256(l.secret)); }

// The accounts that get a cache of their own: every one whose name is no
// node user's.
std::vector<const state::Account*> cacheAccounts(opreg::Ctx& ctx, const std::vector<state::Account>& accounts) {
  // The pointers lead into the caller's vector, which must stay alive and unchanged while they are
  // used.
  std::vector<const state::Account*> out;
  for (const state::Account& a : accounts) {
    // An account named like one of the store's own users would ask for the same secret under the
    // same name, so it is left out with a warning.
    if (a.Username == resp::kFilterUser || a.Username == resp::kNodeUser ||
        resp::userSecretPath(a.Username).empty()) {
      cacheWarn(ctx, "account %s has no object cache: the name is the store's own", a.Username);
      continue;
    }
    out.push_back(&a);
  }
  return out;
}

// maxMemoryMB is the bound for the cache server, as worked out by accountCacheMaxMemoryMB, not the
// account's own memory limit.
struct AccountCache {
  CacheLogin login;
  int64_t maxMemoryMB = 0;
};

constexpr const char* kAccountUnitPrefix = "kelvra-cache@";
constexpr const char* kAccountListPrefix = "kelvra-account-";

std::string accountListPath(const CacheServer& s, const std::string& account) {
  // accountCacheUnit spells this file name out again in its --aclfile option; the two have to
  // change together.
  return std::string(s.dir) + "/" + kAccountListPrefix + account + ".acl";
}

// Every account's own server: the template unit, each account's access list
// and bound, the servers started (again, when what they read changed), and
// the servers of accounts that are gone stopped with their files. A server
// that does not start is the account's loss, not the node's: it is warned
// about and the others go on.
base::Error accountCaches(opreg::Ctx& ctx, const CacheServer& server, const std::vector<AccountCache>& caches, int gid) {
  const std::string units = paths::At("/etc/systemd/system");
  sys::ChangeResult tmpl =
      sys::WriteFileIfChanged(units + "/" + kAccountUnitPrefix + ".service", accountCacheUnit(server), 0644);
  if (tmpl.err) return tmpl.err;
  bool reload = tmpl.changed;
  // Whatever is on disk but not in these sets is cleared away below. Accounts skipped for having
  // no unix user are not added, so leftovers under their names go too.
  std::set<std::string> keepUnits, keepLists;
  sys::Args wanted, changed;
  for (const AccountCache& c : caches) {
    // Its server runs with the account's group, which the unix user brings.
    if (!sys::userIDs(c.login.user)) continue;
    const std::string name = kAccountUnitPrefix + c.login.user + ".service";
    keepUnits.insert(name + ".d");
    keepLists.insert(std::string(kAccountListPrefix) + c.login.user + ".acl");
    // Root owns the list and the cache server's group may read it, which is how the instance gets
    // at it.
    sys::ChangeResult list = sys::WriteOwnedFileIfChanged(paths::At(accountListPath(server, c.login.user)),
                                                          accountCacheList(c.login), 0640,
                                                          sys::UnixIDs{.uid = 0, .gid = gid});
    if (list.err) return list.err;
    sys::ChangeResult bound =
        sys::WriteFileIfChanged(units + "/" + name + ".d/" + kBoundName, accountCacheBound(c.maxMemoryMB), 0644);
    if (bound.err) return bound.err;
    // Only unit files and drop-ins call for a daemon-reload; systemd does not read the access
    // list.
    reload |= bound.changed;
    wanted.push_back(name);
    // All instances share the template, so a change there marks every one of them, while a list or
    // bound marks just its own.
    if (tmpl.changed || list.changed || bound.changed) changed.push_back(name);
  }

  sys::Args gone;
  if (auto entries = base::ReadDir(units))
    for (const base::DirEntry& e : *entries)
      if (e.name.starts_with(kAccountUnitPrefix) && e.name.ends_with(".service.d") && !keepUnits.contains(e.name))
        gone.push_back(e.name.substr(0, e.name.size() - 2));
  if (!gone.empty()) {
    // The servers are stopped before their files are taken away. A failure to stop them is only a
    // warning, and the files go all the same.
    if (base::Error err = sys::DisableNow(gone)) cacheWarn(ctx, "stopping the object caches of removed accounts: %v", err);
    for (const std::string& name : gone) {
      const std::string dir = units + "/" + name + ".d";
      (void)::unlink((dir + "/" + kBoundName).c_str());
      // rmdir takes only an empty directory, so one holding somebody else's drop-in stays and is
      // reported. It will be found again on the next run.
      if (::rmdir(dir.c_str()) != 0 && errno != ENOENT) cacheWarn(ctx, "%v", base::PathError("remove", dir, errno));
    }
    reload = true;
  }
  // Access lists are swept on their own, by file name, so one is found even when its drop-in
  // directory is already gone. The shared list, kelvra-users.acl, does not match the prefix.
  if (auto entries = base::ReadDir(paths::At(server.dir)))
    for (const base::DirEntry& e : *entries)
      if (e.name.starts_with(kAccountListPrefix) && e.name.ends_with(".acl") && !keepLists.contains(e.name))
        (void)::unlink(paths::At(std::string(server.dir) + "/" + e.name).c_str());

  // This has to come before the units are enabled, or systemd would start them from the
  // definitions it loaded earlier.
  if (reload)
    if (base::Error err = sys::DaemonReload()) return err;
  if (wanted.empty()) return {};
  sys::Args started;
  if (base::Error err = sys::EnableNow(wanted, &started)) cacheWarn(ctx, "the accounts' object caches: %v", err);
  sys::Args restart;
  // A server just started has already read the new files. With a and b changed and only b in
  // started, only a is restarted.
  for (const std::string& name : changed)
    if (std::find(started.begin(), started.end(), name) == started.end()) restart.push_back(name);
  if (!restart.empty()) {
    restart.insert(restart.begin(), "restart");
    if (base::Error err = sys::Systemctl(restart)) cacheWarn(ctx, "restarting the accounts' object caches: %v", err);
  }
  return {};
}

// The account's login file in its home, written as the account's own file
// through a walk that follows no link out of the home.
base::Error writeAccountIni(const CacheLogin& login) {
  auto ids = sys::userIDs(login.user);
  if (!ids) return ids.error();
  const std::string home = paths::At("/home/" + login.user);
  const std::string dir = base::DirOf(resp::kAccountLoginFile);
  // Modes 0700 for the directory and 0600 for the file keep the password from other accounts on
  // the node.
  if (base::Error err = account::ensureDirBeneath(home, dir, ids->uid, ids->gid, 0700, account::ownNewOnly)) return err;
  auto w = account::writeFileBeneath(home, resp::kAccountLoginFile, accountCacheIni(login), 0600, ids->uid, ids->gid);
  return w ? base::Error() : w.error();
}

// ACL LOAD as kelvctl; false when the running server did not take it.
bool loadList() {
  auto conn = resp::DialAs("127.0.0.1:6379", resp::kNodeUser, kDialTimeout);
  // A failed connection and an error reply both end as false, and secureCache answers either with
  // a restart.
  if (!conn) return false;
  auto [v, err] = (*conn)->Cmd("ACL", {"LOAD"});
  (*conn)->Close();
  return !err;
}

}  // namespace

const CacheServer& redisCache() {
  // The values are unit, program, configuration file, directory and group. accountCacheUnit uses
  // the group's name as the unix user as well. Being static, the object can be held by reference
  // for the life of the program.
  static const CacheServer s{"redis-server", "/usr/bin/redis-server", "/etc/redis/redis.conf", "/etc/redis", "redis"};
  return s;
}

const CacheServer& valkeyCache() {
  static const CacheServer s{"valkey-server", "/usr/bin/valkey-server", "/etc/valkey/valkey.conf", "/etc/valkey",
                             "valkey"};
  return s;
}

std::string cacheAccessList(const CacheLogin& filter, const CacheLogin& node) {
  std::string out = base::Sprintf("user %s on #%s %s\n", filter.user, hashOf(filter), kFilterRules);
  out += base::Sprintf("user %s on #%s %s\n", node.user, hashOf(node), kNodeRules);
  return out;
}

std::string accountCacheList(const CacheLogin& account) {
  // Rules apply from left to right, so +info after -@dangerous gives that one command back. For
  // web1 the key pattern is ~web1:*, and the default user is off, so a client has to log in.
  return base::Sprintf("user default off\nuser %s on #%s ~%s:* %s\n", account.user, hashOf(account), account.user,
                       kAccountRules);
}

int64_t accountCacheMaxMemoryMB(int64_t accountMemoryMB) {
  // A limit of zero or less gives 64 MB. Otherwise it is a sixteenth, kept within 16 and 1024: 512
  // gives 32, 128 gives 8 and is raised to 16, 32768 gives 2048 and is cut to 1024.
  if (accountMemoryMB <= 0) return 64;
  return std::clamp<int64_t>(accountMemoryMB / 16, 16, 1024);
}

std::string accountCacheUnit(const CacheServer& s) {
  // %%i leaves a literal %i, which systemd replaces with the instance name, so one text serves all
  // accounts. Port 0 turns TCP off, leaving the socket. With saving and the append-only file both
  // off, a restart empties the cache. The memory variable comes from the drop-in that
  // accountCacheBound builds, which must therefore be in place before the start.
  return base::Sprintf(
      "# Kelvra \xE2\x80\x94 generated by kelvctl. The object cache of one hosting account (the\n"
      "# instance's name): a server of its own in the account's slice, within the bound its drop-in\n"
      "# sets, evicting only the account's own keys, reached only through its socket, which the\n"
      "# account's group alone may open.\n"
      "[Unit]\n"
      "Description=Object cache of hosting account %%i\n"
      "After=network.target\n"
      "\n"
      "[Service]\n"
      "Type=notify\n"
      "User=%s\n"
      "Group=%%i\n"
      "SupplementaryGroups=%s\n"
      "Slice=kelvra-%%i.slice\n"
      "RuntimeDirectory=kelvra-cache/%%i\n"
      "RuntimeDirectoryMode=0750\n"
      "UMask=0007\n"
      "ExecStart=%s --port 0 --unixsocket %s/%%i/cache.sock --unixsocketperm 660 --aclfile %s/kelvra-account-%%i.acl "
      "--maxmemory ${KELVRA_CACHE_MAXMEMORY} --maxmemory-policy allkeys-lru --save \"\" --appendonly no "
      "--dir %s/%%i --supervised systemd --daemonize no\n"
      "Restart=on-failure\n"
      "NoNewPrivileges=yes\n"
      "ProtectSystem=strict\n"
      "ProtectHome=yes\n"
      "PrivateTmp=yes\n"
      "PrivateDevices=yes\n"
      "ProtectProc=invisible\n"
      "\n"
      "[Install]\n"
      "WantedBy=multi-user.target\n",
      s.group, s.group, s.program, resp::kAccountCacheRun, s.dir, resp::kAccountCacheRun);
}

std::string accountCacheBound(int64_t maxMemoryMB) {
  // Kept apart from the template so that a new limit for one account restarts only that account's
  // server.
  return base::Sprintf(
      "# Kelvra \xE2\x80\x94 generated by kelvctl. The account's object cache holds at most %d MB.\n"
      "[Service]\n"
      "Environment=KELVRA_CACHE_MAXMEMORY=%dmb\n",
      maxMemoryMB, maxMemoryMB);
}

int64_t cacheMaxMemoryMB(int64_t memoryMB) {
  // A tenth of the node's memory, kept within 64 and 4096: 2048 gives 204, 512 gives 51 and is
  // raised to 64, 65536 is cut to 4096. A size of zero or less gives 256.
  if (memoryMB <= 0) return 256;
  return std::clamp<int64_t>(memoryMB / 10, 64, 4096);
}

std::string cacheAccessDropIn(const CacheServer& s, int64_t maxMemoryMB) {
  // The empty ExecStart= clears the packaged command; without it the unit would have two, which
  // systemd refuses for this kind of service. Options after the configuration file override what
  // that file says.
  return base::Sprintf(
      "# Kelvra \xE2\x80\x94 generated by kelvctl. The object cache starts with the node's access list\n"
      "# (%s), so no connection uses it without logging in, within %d MB, evicting\n"
      "# only keys that expire: the node's own keys have no expiry and stay.\n"
      "[Service]\n"
      "ExecStart=\n"
      "ExecStart=%s %s --supervised systemd --daemonize no --aclfile %s --maxmemory %dmb "
      "--maxmemory-policy volatile-lru\n",
      listPath(s), maxMemoryMB, s.program, s.conf, listPath(s), maxMemoryMB);
}

std::string accountCacheIni(const CacheLogin& login) {
  // The prefix, "web1:" for web1, must match the key pattern in accountCacheList, or the account
  // would be denied the very keys its sites write.
  return base::Sprintf(
      "; Kelvra \xE2\x80\x94 generated by kelvctl. The object cache of account %s: a server of its own,\n"
      "; reached through the socket, logged in to as this user; its keys begin with the prefix.\n"
      "socket = %s\n"
      "user = %s\n"
      "password = \"%s\"\n"
      "prefix = \"%s:\"\n",
      login.user, resp::accountCacheSocket(login.user), login.user, login.secret, login.user);
}

// Trouble with the shared server, the secrets or the access lists ends the run with an error,
// while a login file that cannot be written costs only that account.
base::Error secureCache(opreg::Ctx& ctx, const CacheServer& server) {
  // The drop-in starts the distribution's program: a unit that runs
  // something else is not one this list is for.
  if (!sys::UnitExists(std::string(server.unit) + ".service") || ::access(paths::At(server.program).c_str(), X_OK) != 0)
    return {};
  auto filter = resp::userSecret(resp::kFilterUser);
  if (!filter) return filter.error();
  auto node = resp::userSecret(resp::kNodeUser);
  if (!node) return node.error();
  auto accounts = state::ListAccounts();
  if (!accounts) return accounts.error();
  std::vector<AccountCache> caches;
  // Names the secret files still in use, for the sweep at the end. A secret that cannot be read
  // returns early, so an incomplete set does not reach RemoveStale.
  std::set<std::string> keep{std::string(resp::kFilterUser) + ".pass", std::string(resp::kNodeUser) + ".pass"};
  for (const state::Account* a : cacheAccounts(ctx, *accounts)) {
    auto secret = resp::userSecret(a->Username);
    if (!secret) return secret.error();
    caches.push_back({{a->Username, *secret}, accountCacheMaxMemoryMB(a->Limits.MemoryMB)});
    keep.insert(a->Username + ".pass");
  }

  auto group = sys::groupID(server.group);
  if (!group) return group.error();
  // Written before the drop-in that points to it, since a server started with --aclfile does not
  // come up when that file is missing.
  sys::ChangeResult list = sys::WriteOwnedFileIfChanged(paths::At(listPath(server)),
                                                        cacheAccessList({resp::kFilterUser, *filter}, {resp::kNodeUser, *node}),
                                                        0640, sys::UnixIDs{.uid = 0, .gid = *group});
  if (list.err) return list.err;
  const std::string dropIn = "/etc/systemd/system/" + std::string(server.unit) + ".service.d/" + kDropInName;
  sys::ChangeResult unit =
      sys::WriteFileIfChanged(paths::At(dropIn), cacheAccessDropIn(server, cacheMaxMemoryMB(sys::MemTotalMB())), 0644);
  if (unit.err) return unit.err;
  // The restart makes the server read the access list as well, so a changed list needs no step of
  // its own here.
  if (unit.changed) {
    if (base::Error err = sys::DaemonReload()) return err;
    ctx.Logf("the object cache now asks every client to log in; restarting %s", server.unit);
    if (base::Error err = sys::Systemctl({"restart", server.unit}))
      return base::Errorf("restarting %s: %w", server.unit, err);
  } else if (list.changed && !loadList()) {
    // When only the list changed, ACL LOAD takes it into the running server and the cached keys
    // survive; the restart is for when that fails.
    if (base::Error err = sys::Systemctl({"restart", server.unit}))
      return base::Errorf("restarting %s: %w", server.unit, err);
  }

  if (base::Error err = accountCaches(ctx, server, caches, *group)) return err;
  for (const AccountCache& c : caches) {
    // An account whose unix user is not made yet has no home to hold it.
    if (!sys::userIDs(c.login.user)) continue;
    // The account's sites are moved only after its login file is in place; on failure the loop
    // goes on to the next account.
    if (base::Error err = writeAccountIni(c.login)) {
      cacheWarn(ctx, "the object-cache login of %s was not written: %v", c.login.user, err);
      continue;
    }
    moveSiteCaches(ctx, c.login.user);
  }
  if (sys::ChangeResult stale = sys::RemoveStale(paths::At(resp::kSecretDir), keep); stale.err)
    cacheWarn(ctx, "%s: %v", resp::kSecretDir, stale.err);
  return {};
}

}  // namespace kelvra::profile
