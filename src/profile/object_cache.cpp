/*
 * Keeps one object cache running on the node: Valkey where a package can be had, Redis otherwise,
 * with a recorded move from the one to the other. Control enters at reconcileCache, which installs
 * and starts a server or runs migrateCacheToValkey. The move takes a restore point, parks Redis on
 * a second port, starts Valkey on the first, copies the statistics keys across and writes its
 * record last. The next pass goes by that record and by which server answers on which address, so
 * an interrupted move can be taken up again. checkCacheMigration reports from the same record.
 */
#include "profile/object_cache.hpp"

#include <fcntl.h>
#include <grp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <thread>
#include <vector>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "lifecycle/reconcile.hpp"
#include "profile/cache_access.hpp"
#include "profile/tools_ledger.hpp"
#include "resp/resp.hpp"
#include "resp/users.hpp"
#include "sys/run.hpp"
#include "sys/sockowner.hpp"
#include "sys/systemd.hpp"
#include "update/packages.hpp"

namespace kelvra::profile {

namespace {

const base::Duration kCacheTimeout(30 * base::Duration::Second);
const base::Duration kSecond(base::Duration::Second);
const base::Duration kCopyBudget(900 * base::Duration::Second);
constexpr const char* kLegacyConf = "/etc/redis/redis.conf";
constexpr const char* kLegacyData = "/var/lib/redis";
constexpr const char* kRestoreRoot = "/var/lib/kelvra/cache-migrate";
constexpr int64_t kScanCount = 500;

const char* fileType(mode_t m) {
  if (S_ISDIR(m)) return "directory";
  if (S_ISFIFO(m)) return "named pipe";
  if (S_ISSOCK(m)) return "socket";
  if (S_ISCHR(m)) return "character device";
  if (S_ISBLK(m)) return "block device";
  if (S_ISLNK(m)) return "symbolic link";
  return "special file";
}

opreg::Message detailMsg(const char* key, const std::string& text, std::map<std::string, std::string> args = {}) {
  return opreg::Message{.Key = key, .Args = std::move(args), .Text = text};
}

// The waits and the copy budget read this clock, so a replacement has to move forward or a loop
// without an answer does not end.
base::Time now() { return cacheSeams().now(); }

void pause(base::Duration d) {
  if (cacheSeams().sleep) return cacheSeams().sleep(d);
  std::this_thread::sleep_for(std::chrono::nanoseconds(d.ns));
}

// Lets a caller stop the move at a named stage: an error from the seam is returned as it is, and
// with no seam set the stage passes.
base::Error checkpoint(std::string_view stage) {
  return cacheSeams().checkpoint ? cacheSeams().checkpoint(stage) : base::Error();
}

// Probes `address` at once and then once a second until it answers as
// `want` or 30 s have passed; the last answer.
std::string waitForServer(const std::string& address, std::string_view want) {
  const base::Time start = now();
  for (;;) {
    std::string name = cacheServerName(address);
    if (name == want || now().Sub(start).ns >= kCacheTimeout.ns) return name;
    pause(kSecond);
  }
}

// Whether anything on `address` answers INFO at all.
bool answersInfo(const std::string& address) {
  auto conn = resp::DialAs(address, resp::kNodeUser, kCacheTimeout);
  if (!conn) return false;
  auto [v, err] = (*conn)->Cmd("INFO", {"server"});
  (*conn)->Close();
  return !err;
}

const RE2& statisticsPattern() {
  // Matched against the whole key. RS, RH_3, BAYES_SPAM_x and learned_ids are taken; RSX and a
  // bare RS_ are not, since a suffix needs an underscore and at least one character. Keys that do
  // not match are left behind by copyBayes, so a new kind of statistics key has to be added here.
  static const RE2 re("^(?:R[SH](?:_.+)?|BAYES_[A-Z]+(?:_.+)?|learned_ids)$");
  return re;
}

std::string cutKey(const std::string& key) {
  return key.size() > 80 ? key.substr(0, 80) + "…" : key;
}

std::string droppedNote(int64_t left) {
  return base::Sprintf(
      "%d key(s) that rebuild themselves: rate-limit buckets, greylist entries, the scan history, and the sender "
      "lists the next reconcile re-renders",
      left);
}

// Copies one statistics key; the number of fields, members or values
// written, 0 for a key of another type or an empty one.
base::Result<int64_t> copyOneKey(resp::Conn& from, resp::Conn& to, const std::string& key) {
  // The type picks the read and write commands. The write goes onto whatever the new server
  // already holds under the key: hash fields of the same name are replaced, not added up, so a
  // repeated copy does not double any count.
  auto [type, err] = from.Cmd("TYPE", {key});
  if (err) return base::Fail(err);
  const std::string t = type.Text();
  if (t == "hash") {
    auto [all, herr] = from.Cmd("HGETALL", {key});
    if (herr) return base::Fail(herr);
    if (all.Arr.empty()) return 0;
    // The reply alternates field and value, so six elements are three fields. An odd count would
    // leave a field without its value, and nothing is written.
    if (all.Arr.size() % 2 != 0)
      return base::Fail(base::Errorf("HGETALL answered %d element(s), which is not field/value pairs",
                                     static_cast<int64_t>(all.Arr.size())));
    std::vector<std::string> args{"HSET", key};
    for (const resp::Value& v : all.Arr) args.push_back(v.Str);
    if (auto [_, werr] = to.Do(args); werr) return base::Fail(werr);
    return static_cast<int64_t>(all.Arr.size() / 2);
  }
  if (t == "string") {
    auto [v, gerr] = from.Cmd("GET", {key});
    if (gerr) return base::Fail(gerr);
    if (v.Null) return 0;
    if (auto [_, werr] = to.Do({"SET", key, v.Str}); werr) return base::Fail(werr);
    return 1;
  }
  if (t == "set") {
    auto [members, serr] = from.Cmd("SMEMBERS", {key});
    if (serr) return base::Fail(serr);
    if (members.Arr.empty()) return 0;
    std::vector<std::string> args{"SADD", key};
    for (const resp::Value& v : members.Arr) args.push_back(v.Str);
    if (auto [_, werr] = to.Do(args); werr) return base::Fail(werr);
    return static_cast<int64_t>(members.Arr.size());
  }
  return 0;
}

std::string restoreReadme(const state::CacheMigration& m) {
  return base::Sprintf(
      "This directory is the restore point of this server's move from Redis to Valkey, taken on %s.\n"
      "\n"
      "dump.rdb is the old server's data file, written with SAVE just before the move. Redis reads it and Valkey\n"
      "does not: the two forks' file formats parted after Redis 7.2, which is why the move copied the keys over\n"
      "the wire.\n"
      "\n"
      "Putting the server back on Redis:\n"
      "\n"
      "    systemctl stop valkey-server\n"
      "    systemctl enable --now redis-server\n"
      "    rm /var/lib/kelvra/cache-migration.json\n"
      "\n"
      "The old data directory, %s, was never emptied: Redis starts again with the data it held when it was\n"
      "stopped. While the record is gone and Redis serves on 6379, the next reconcile moves this server to\n"
      "Valkey again, with a restore point of its own.\n",
      m.At.UTC().RFC3339(), kLegacyData);
}

// Where the distribution has no Valkey: Redis installed, enabled and running
// under its own names.
base::Error keepRedisAsCache(opreg::Ctx& ctx) {
  cacheWarn(ctx,
       "this distribution offers no valkey-server package; the object cache runs on redis-server, and the move to "
       "Valkey waits until a Valkey package can be installed");
  if (!update::packageInstalled("redis-server")) {
    ctx.Logf("installing Redis, this server's object cache until Valkey can be had");
    if (base::Error err = sys::RunV("apt-get", {"install", "-y", "-qq", "redis-server"})) return err;
  }
  if (!sys::UnitExists("redis-server.service")) return {};
  if (base::Error err = sys::Enable({"redis-server"})) return err;
  // Its access list and socket first: started as the distribution ships it,
  // it would listen on a loopback port any local user may have taken.
  if (base::Error err = secureCache(ctx, redisCache())) return err;
  if (base::Error err = sys::Systemctl({"start", "redis-server"}))
    return sys::withPortHolder(base::Errorf("starting %s: %w", "redis-server", err), 6379,
                               {std::begin(resp::kStoreUsers), std::end(resp::kStoreUsers)});
  return {};
}

// The newest restore point an earlier pass left, "" when there is none.
std::string newestRestorePoint() {
  auto entries = base::ReadDir(paths::At(kRestoreRoot));
  if (!entries) return "";
  std::string newest;
  // The names are fixed-width UTC stamps from cacheRestorePoint, so the greatest string is also
  // the latest.
  for (const auto& e : *entries)
    if (e.dir && e.name > newest) newest = e.name;
  return newest.empty() ? "" : std::string(kRestoreRoot) + "/" + newest;
}

// systemctl disable redis-server, left out where the unit is disabled
// already, in systemd's own unit files and in the init script's links
// (which is what is-enabled reports for a unit with an init script): Redis
// ships one, so every disable runs update-rc.d, which reloads systemd twice
// besides the reload of the disable itself, for a unit that stays as it was.
base::Error disableLegacyCache() {
  auto said = [](sys::Captured c) { return std::string(base::ascii::TrimSpace(c.text)); };
  if (said(sys::Output("systemctl", {"show", "--property=UnitFileState", "--value", "redis-server"})) == "disabled" &&
      said(sys::Output("systemctl", {"is-enabled", "redis-server"})) == "disabled")
    return {};
  return sys::Systemctl({"disable", "redis-server"});
}

// Redis serves on the store's socket alone once the node's access list is
// in force: the move parks it and copies over the loopback as it always
// did, so it is given its old port back for the move (every dial there
// checks whose socket answers before it logs in). CONFIG SET port 6379 over
// the store's socket.
base::Error reopenLegacyPort() {
  auto conn = resp::DialAs(resp::kStoreSocket, resp::kNodeUser, kCacheTimeout);
  if (!conn) return base::Errorf("the old server does not answer on %s: %w", resp::kStoreSocket, conn.error());
  auto [_, err] = (*conn)->Cmd("CONFIG", {"SET", "port", "6379"});
  (*conn)->Close();
  if (err) return base::Errorf("opening %s on the old server for the move: %w", kCacheAddress, err);
  return {};
}

}  // namespace

CacheSeams& cacheSeams() {
  static CacheSeams seams;
  return seams;
}

// Logs in as the node's user and asks INFO. The empty string covers three cases alike: no
// connection, an error reply, and a server of another kind.
std::string cacheServerName(const std::string& address) {
  auto conn = resp::DialAs(address, resp::kNodeUser, kCacheTimeout);
  if (!conn) return "";
  auto [v, err] = (*conn)->Cmd("INFO", {"server"});
  (*conn)->Close();
  if (err) return "";
  const std::string text = v.Text();
  // Tested first because Valkey also reports a redis_version line for compatibility. In the other
  // order a Valkey would be named redis, and migrateCacheToValkey would try to move it.
  if (text.find("valkey_version:") != std::string::npos) return "valkey";
  if (text.find("redis_version:") != std::string::npos) return "redis";
  return "";
}

// Reads the Candidate line of apt-cache policy. A version there gives true; (none), a missing line
// or a failed command gives false, and reconcileCache then keeps Redis as the cache.
bool valkeyPackageAvailable() {
  auto out = sys::Output("apt-cache", {"policy", "valkey-server"});
  if (out.err) return false;
  for (std::string_view rest = out.text; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = base::ascii::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.starts_with("Candidate:")) {
      std::string_view candidate = base::ascii::TrimSpace(line.substr(10));
      return !candidate.empty() && candidate != "(none)";
    }
  }
  return false;
}

// Renames first, even on a node that wants no cache, then leaves a node alone that has neither the
// mail role nor a cache tool. From there the record decides: with one, or with no Redis installed,
// Valkey is merely started; otherwise the move runs. On the Valkey path the access rules are
// applied last, once the server's place is settled.
base::Error reconcileCache(opreg::Ctx& ctx, state::NodeState& node) {
  if (base::Error err = renameCacheSurfaces(ctx, node)) return err;
  if (!node.HasRole("mail") && !node.HasTool("valkey") && !node.HasTool("redis")) return {};
  if (!update::packageInstalled("valkey-server")) {
    if (!valkeyPackageAvailable()) return keepRedisAsCache(ctx);
    ctx.Logf("installing Valkey, this server's object cache");
    if (base::Error err = sys::RunV("apt-get", {"install", "-y", "-qq", "valkey-server"})) return err;
  }
  auto record = state::LoadCacheMigration();
  // A record that cannot be read stops the pass; taking it for a missing one could start the move
  // a second time.
  if (!record) return record.error();
  if (record->has_value() || !update::packageInstalled("redis-server")) {
    if (base::Error err = startCache(ctx, false)) return err;
  } else if (base::Error err = migrateCacheToValkey(ctx)) {
    return err;
  }
  return secureCache(ctx, valkeyCache());
}

base::Error renameCacheSurfaces(opreg::Ctx& ctx, state::NodeState& node) {
  auto rename = [](std::vector<std::string>& tools) {
    bool changed = false;
    for (std::string& t : tools) {
      if (t == "redis") {
        t = "valkey";
        changed = true;
      }
    }
    return changed;
  };
  if (rename(node.Tools)) {
    if (auto saved = node.Save(); !saved) return saved.error();
    ctx.Logf("the object-cache tool is now called valkey in node.yaml");
  }
  if (std::vector<std::string> ledger = loadToolLedger(); rename(ledger)) {
    if (base::Error err = saveToolLedger(std::move(ledger))) return err;
  }
  auto exists = [](const std::string& p) {
    struct stat st{};
    return ::lstat(paths::At(p).c_str(), &st) == 0;
  };
  auto move = [&](const std::string& from, const std::string& to) -> base::Result<bool> {
    // Moves only where the source exists and the target does not. An existing target is kept, and
    // the old file then stays where it was.
    if (!exists(from) || exists(to)) return false;
    if (::rename(paths::At(from).c_str(), paths::At(to).c_str()) != 0)
      return base::Fail(base::PathError("rename", paths::At(from), errno));
    return true;
  };
  auto conf = move("/etc/kelvra/dropins/redis.conf", "/etc/kelvra/dropins/valkey.conf");
  if (!conf) return conf.error();
  if (*conf) ctx.Logf("the object-cache drop-in moved from the redis target to the valkey one");
  if (auto rendered = move("/etc/kelvra/rendered/dropins/redis", "/etc/kelvra/rendered/dropins/valkey"); !rendered)
    return rendered.error();
  return {};
}

// With wait false it returns once systemctl has. With wait true it goes on to probe the cache
// address until Valkey answers there, which the move needs before it can copy.
base::Error startCache(opreg::Ctx& ctx, bool wait) {
  (void)ctx;
  if (!sys::UnitExists("valkey-server.service")) return {};
  if (base::Error err = sys::Enable({"valkey-server"})) return err;
  if (base::Error err = sys::Systemctl({"start", "valkey-server"}))
    return sys::withPortHolder(base::Errorf("starting %s: %w", "valkey-server", err), 6379,
                               {std::begin(resp::kStoreUsers), std::end(resp::kStoreUsers)});
  if (!wait) return {};
  const base::Time start = now();
  for (;;) {
    const std::string name = cacheServerName(kCacheAddress);
    if (name == "redis") return base::Errorf("%s still holds %s after Valkey was started", "redis-server", kCacheAddress);
    if (name == "valkey") return {};
    if (now().Sub(start).ns >= kCacheTimeout.ns) break;
    pause(kSecond);
  }
  // One more probe after the limit catches a server that came up late, and picks the wording
  // otherwise: Redis, a foreign server, or silence.
  const std::string last = cacheServerName(kCacheAddress);
  if (last == "valkey") return {};
  if (last == "redis") return base::Errorf("%s still holds %s after Valkey was started", "redis-server", kCacheAddress);
  if (answersInfo(kCacheAddress)) return base::Errorf("something that is neither Redis nor Valkey holds %s", kCacheAddress);
  return base::Errorf("nothing that answers INFO holds %s after Valkey was started", kCacheAddress);
}

// Decides by who answers on the cache address. Redis: the full move. Valkey with Redis parked:
// only the copy is repeated. Valkey alone: the record is written and nothing is moved. Neither,
// with Redis parked: Redis is put back and the full move follows. Neither anywhere: an error.
base::Error migrateCacheToValkey(opreg::Ctx& ctx) {
  state::CacheMigration rec{.At = now().UTC(),
                            .From = "redis-server " + update::installedPackageVersion("redis-server"),
                            .To = "valkey-server " + update::installedPackageVersion("valkey-server")};
  std::string holder = cacheServerName(kCacheAddress);
  // A Redis reachable through its socket alone gets its port back first; the empty-holder case
  // below would otherwise refuse it. A parked Redis is left to that case.
  if (holder.empty() && cacheServerName(kParkingAddress) != "redis" && cacheServerName(resp::kStoreSocket) == "redis") {
    if (base::Error err = reopenLegacyPort()) return err;
    holder = cacheServerName(kCacheAddress);
  }
  bool copyAgain = false;
  if (holder == "valkey") {
    // Redis still parked beside a serving Valkey: the earlier pass was cut
    // short before the statistics came across, and the old server still
    // holds them. Anything else: it got as far as the record.
    if (cacheServerName(kParkingAddress) == "redis") {
      ctx.Logf("Valkey holds %s and Redis is still parked on %s; a previous pass stopped before the statistics were "
               "copied. Copying them again",
               kCacheAddress, kParkingAddress);
      copyAgain = true;
      // This pass takes no snapshot of its own, so the record points at the one an earlier pass
      // left.
      rec.RestorePoint = newestRestorePoint();
      if (auto learns = bayesLearns(kParkingAddress); learns && *learns > 0) {
        rec.Bayes.Present = true;
        rec.Bayes.LearnsBefore = *learns;
      }
    } else {
      ctx.Logf("Valkey already holds %s; a previous pass moved this server. Recording it rather than migrating again",
               kCacheAddress);
      rec.Notes.push_back("the move was completed by an earlier pass that did not get to write this record");
      if (auto learns = bayesLearns(kCacheAddress); learns && *learns > 0) {
        rec.Bayes.Present = true;
        // The old count can no longer be read, so both sides take the present one: with 300 learns
        // the record says 300 and 300, and checkCacheMigration sees no loss.
        rec.Bayes.LearnsBefore = rec.Bayes.LearnsAfter = *learns;
      }
      if (base::Error err = sys::Systemctl({"stop", "redis-server"})) cacheWarn(ctx, "stopping %s: %v", "redis-server", err);
      (void)disableLegacyCache();
      return state::SaveCacheMigration(rec);
    }
  } else if (holder.empty()) {
    if (cacheServerName(kParkingAddress) != "redis")
      return base::Errorf("the object cache on %s does not answer as Redis or Valkey; refusing to migrate a server whose "
                          "cache is not the one this move is for",
                          kCacheAddress);
    ctx.Logf("Redis is parked on %s from an earlier pass; putting it back before moving again", kParkingAddress);
    if (base::Error err = restoreLegacyCache(ctx))
      return base::Errorf("an earlier pass left Redis on %s and it could not be put back: %w", kParkingAddress, err);
  }

  // The order lets each stop be picked up later. After "saved" Redis still serves, so the move
  // starts over; after "parked" nobody serves and Redis is put back; after "started" Valkey serves
  // beside a parked Redis and only the copy is repeated.
  if (!copyAgain) {
    ctx.Logf("moving this server's object cache from Redis to Valkey");
    auto dir = cacheRestorePoint(ctx, rec);
    if (!dir) return base::Errorf("taking the restore point: %w", dir.error());
    rec.RestorePoint = *dir;
    if (base::Error err = checkpoint("saved")) return err;
    if (base::Error err = moveLegacyCacheAside(ctx)) return base::Errorf("moving Redis aside: %w", err);
    if (base::Error err = checkpoint("parked")) return err;
    if (base::Error err = startCache(ctx, true)) {
      cacheWarn(ctx, "Valkey did not start; putting Redis back on %s", kCacheAddress);
      if (base::Error back = restoreLegacyCache(ctx))
        return base::Errorf("valkey did not start (%v) and redis could not be put back: %w", err, back);
      return err;
    }
    if (base::Error err = checkpoint("started")) return err;
  }

  BayesCopy copy = copyBayes(ctx);
  rec.Dropped = copy.dropped;
  if (copy.err) {
    // A copy cut at a checkpoint returns without a record, so the next pass copies again. Any
    // other copy error is accepted: Retrained and the reason go into the record, the move is
    // completed, and the copy is not tried again.
    if (copy.cut) return copy.err;
    rec.Bayes.Retrained = true;
    rec.Bayes.Reason = copy.err.Message();
    cacheWarn(ctx,
         "the spam filter's learned statistics did not come across (%v). Valkey is serving and Rspamd starts learning "
         "again; the old data is kept in %s.",
         copy.err, rec.RestorePoint);
  } else if (copy.copied > 0) {
    rec.Notes.push_back(base::Sprintf("%d statistics key(s) copied", copy.copied));
  }
  if (base::Error err = checkpoint("copied")) return err;
  if (auto learns = bayesLearns(kCacheAddress)) rec.Bayes.LearnsAfter = *learns;
  state::CacheBayes& b = rec.Bayes;
  // Present is set only when learns were counted beforehand, so a classifier that had none is not
  // reported as a loss. With 200 before and 150 after, Retrained is set here; if the copy itself
  // failed, its reason is kept.
  if (b.Present && b.LearnsAfter < b.LearnsBefore && !b.Retrained) {
    b.Retrained = true;
    b.Reason = base::Sprintf("the classifier reports %d learns and the old server reported %d", b.LearnsAfter,
                             b.LearnsBefore);
    cacheWarn(ctx, "the spam filter kept %d of %d learns; it will learn the rest again.", b.LearnsAfter, b.LearnsBefore);
  }
  // Redis may stop only now, because it was the source of the copy. Failing to stop it is a
  // warning, and the move still counts as done.
  if (base::Error err = sys::Systemctl({"stop", "redis-server"})) cacheWarn(ctx, "stopping %s: %v", "redis-server", err);
  if (copyAgain) (void)disableLegacyCache();
  rec.Notes.push_back(base::Sprintf("redis-server is stopped and disabled; its data is still in %s", kLegacyData));
  if (base::Error err = checkpoint("recording")) return err;
  // Written last, since a record makes reconcileCache skip the move from then on. An error on the
  // way here leaves none, and the next pass looks at the servers again.
  if (base::Error err = state::SaveCacheMigration(rec)) return err;
  if (rec.Bayes.Preserved()) ctx.Logf("the object cache is Valkey; the spam filter kept its %d learns", rec.Bayes.LearnsAfter);
  return {};
}

base::Result<std::string> cacheRestorePoint(opreg::Ctx& ctx, state::CacheMigration& record) {
  const std::string dir = std::string(kRestoreRoot) + "/" + record.At.UTC().Format("20060102T150405Z");
  if (base::Error err = base::MkdirAll(paths::At(dir), 0700)) return base::Fail(err);
  // A mode given at creation is narrowed by the umask and does not touch a directory that exists
  // already, so it is set outright.
  if (::chmod(paths::At(dir).c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", paths::At(dir), errno));
  auto conn = resp::DialAs(kCacheAddress, resp::kNodeUser, kCacheTimeout);
  if (!conn) return base::Fail(base::Errorf("the old server does not answer on %s: %w", kCacheAddress, conn.error()));
  auto close = [&] { (*conn)->Close(); };
  // SAVE answers only once the dump is on disk, so the file read next is complete; a background
  // save would answer too early.
  if (auto [_, err] = (*conn)->Cmd("SAVE"); err) {
    close();
    return base::Fail(base::Errorf("asking the old server to write its data file: %w", err));
  }
  auto data = base::ReadFile(paths::At(std::string(kLegacyData) + "/dump.rdb"));
  if (data) {
    if (auto w = base::WriteFileAtomic(paths::At(dir + "/dump.rdb"), *data, 0600); !w) {
      close();
      return base::Fail(w.error());
    }
  } else if (!base::Is(data.error(), base::ErrNotExist())) {
    // Any read error other than a missing file ends the move here, before Redis is parked.
    close();
    return base::Fail(data.error());
  }
  if (auto learns = bayesLearns(kCacheAddress); learns && *learns > 0) {
    record.Bayes.Present = true;
    record.Bayes.LearnsBefore = *learns;
  }
  if (auto w = base::WriteFileAtomic(paths::At(dir + "/README"), restoreReadme(record), 0600); !w) {
    close();
    return base::Fail(w.error());
  }
  ctx.Logf("restore point written to %s", dir);
  close();
  return dir;
}

base::Error moveLegacyCacheAside(opreg::Ctx& ctx) {
  if (cacheServerName(kParkingAddress) == "redis") return {};
  auto conn = resp::DialAs(kCacheAddress, resp::kNodeUser, kCacheTimeout);
  if (!conn) return conn.error();
  // Moves the listener of the running server; its keys stay in memory and its configuration file
  // is unchanged. A restart therefore undoes the parking, which restoreLegacyCache relies on.
  auto [_, err] = (*conn)->Cmd("CONFIG", {"SET", "port", "6399"});
  (*conn)->Close();
  if (err) return base::Errorf("moving the old server to port 6399: %w", err);
  waitForServer(kParkingAddress, "redis");
  if (base::Error derr = disableLegacyCache()) cacheWarn(ctx, "disabling %s: %v", "redis-server", derr);
  keepLegacyCacheInstallable(ctx);
  return {};
}

// Keeps the way back to Redis open: the package is protected from autoremove, and its
// configuration stays readable by its group once the override is gone. Each failure is only a
// warning, so none of this stops the move.
void keepLegacyCacheInstallable(opreg::Ctx& ctx) {
  if (base::Error err = sys::RunQ("apt-mark", {"manual", "redis-server"}))
    cacheWarn(ctx,
         "could not mark %s manually installed; an autoremove may take it and the rollback would have to reinstall "
         "it: %v",
         "redis-server", err);
  // The list command fails when no override matches, so an error here means there is nothing to
  // drop.
  if (sys::RunQ("dpkg-statoverride", {"--list", kLegacyConf})) return;
  if (base::Error err = sys::RunQ("dpkg-statoverride", {"--remove", kLegacyConf})) {
    cacheWarn(ctx, "could not drop the statoverride on %s: %v", kLegacyConf, err);
    return;
  }
  // Removing an override leaves the file's present owner and mode as they are, so they are set
  // separately.
  if (base::Error err = keepLegacyCacheConfReadable(kLegacyConf, "redis")) {
    cacheWarn(ctx, "%s: %v", kLegacyConf, err);
    return;
  }
  ctx.Logf("the old cache server's file ownership override is dropped; %s is root:%s 0640", kLegacyConf, "redis");
}

// Used when an earlier pass left Redis parked and when Valkey did not start. The configuration's
// ownership is put right before the restart, because Redis has to read the file as it starts.
base::Error restoreLegacyCache(opreg::Ctx& ctx) {
  if (base::Error err = keepLegacyCacheConfReadable(kLegacyConf, "redis")) cacheWarn(ctx, "%s: %v", kLegacyConf, err);
  if (base::Error err = sys::Systemctl({"restart", "redis-server"})) return err;
  // Restarted, it listens where its unit says: on the store's socket alone
  // where the access list is in force, and is given its port back there.
  const base::Time start = now();
  bool back = false;
  while (!back) {
    back = cacheServerName(kCacheAddress) == "redis";
    // An empty error means the port was reopened, so back becomes true without another probe.
    if (!back && cacheServerName(resp::kStoreSocket) == "redis") back = !reopenLegacyPort();
    if (back || now().Sub(start).ns >= kCacheTimeout.ns) break;
    pause(kSecond);
  }
  if (!back) return base::Errorf("%s was restarted and Redis does not answer on %s", "redis-server", kCacheAddress);
  // Enabled again only once it answers; this reverses the disable done when it was parked.
  if (base::Error err = sys::Enable({"redis-server"})) return err;
  ctx.Logf("redis-server is back on %s", kCacheAddress);
  return {};
}

// Walks the old server's keys with SCAN and copies those that statisticsPattern accepts; the rest
// are only counted. The caller tells three outcomes apart: no error, an error with cut unset,
// which the move survives, and one with cut set, which ends the pass. The copied figure counts
// keys, not fields, and can count a key twice, since SCAN may return it twice.
BayesCopy copyBayes(opreg::Ctx& ctx, const std::string& from, const std::string& to) {
  BayesCopy out;
  auto oldConn = resp::DialAs(from, resp::kNodeUser, kCacheTimeout);
  if (!oldConn) {
    out.err = base::Errorf("the old server does not answer on %s: %w", from, oldConn.error());
    return out;
  }
  auto newConn = resp::DialAs(to, resp::kNodeUser, kCacheTimeout);
  if (!newConn) {
    (*oldConn)->Close();
    out.err = base::Errorf("the new server does not answer on %s: %w", to, newConn.error());
    return out;
  }
  resp::Conn& src = **oldConn;
  resp::Conn& dst = **newConn;
  int64_t left = 0;
  std::string cursor = "0";
  const base::Time start = now();
  auto fail = [&](base::Error err) {
    out.err = std::move(err);
    out.dropped.clear();
  };
  bool done = false;
  while (now().Sub(start).ns < kCopyBudget.ns) {
    // The limit is renewed on both connections for each batch, as the whole copy may take far
    // longer than 30 s.
    if (base::Error err = src.Extend(kCacheTimeout)) { fail(err); break; }
    if (base::Error err = dst.Extend(kCacheTimeout)) { fail(err); break; }
    auto [scan, err] = src.Cmd("SCAN", {cursor, "COUNT", std::to_string(kScanCount)});
    if (err) { fail(err); break; }
    if (scan.Kind != '*' || scan.Arr.size() != 2) {
      fail(base::Errorf("SCAN answered %d element(s)", static_cast<int64_t>(scan.Kind == '*' ? scan.Arr.size() : 0)));
      break;
    }
    cursor = scan.Arr[0].Text();
    for (const resp::Value& k : scan.Arr[1].Arr) {
      const std::string& key = k.Str;
      if (!RE2::FullMatch(key, statisticsPattern())) {
        ++left;
        continue;
      }
      auto n = copyOneKey(src, dst, key);
      if (!n) {
        fail(base::Errorf("copying %q: %w", cutKey(key), n.error()));
        // Leaves the key loop only; the test of out.err after it ends the scan.
        break;
      }
      if (*n == 0) ++left;
      else ++out.copied;
    }
    if (out.err) break;
    // A cursor of 0 marks the end but is also the starting value, so it is tested after a batch
    // and not before the first.
    if (cursor == "0") {
      ctx.Logf("%d statistics key(s) copied to Valkey, %d cache key(s) left behind", out.copied, left);
      if (left > 0) out.dropped.push_back(droppedNote(left));
      done = true;
      break;
    }
    if (base::Error err = checkpoint("copying")) {
      fail(err);
      out.cut = true;
      break;
    }
  }
  // Reached when the 900 s ran out between batches. Unlike fail, this keeps the note on the keys
  // left behind so far.
  if (!done && !out.err) {
    if (left > 0) out.dropped.push_back(droppedNote(left));
    out.err = base::Errorf("the copy did not finish within %s; %d key(s) had been copied", kCopyBudget.String(), out.copied);
  }
  src.Close();
  dst.Close();
  return out;
}

// Adds up the fields whose names start with learns in the hashes RS and RH: learns 120 in one and
// learns 80 in the other give 200. A missing hash reads as empty and adds 0, and a value that is
// not a number is skipped. A failed dial or command is an error, so callers can tell it from a
// count of 0.
base::Result<int64_t> bayesLearns(const std::string& address) {
  auto conn = resp::DialAs(address, resp::kNodeUser, kCacheTimeout);
  if (!conn) return base::Fail(conn.error());
  int64_t total = 0;
  for (const char* key : {"RS", "RH"}) {
    auto [all, err] = (*conn)->Cmd("HGETALL", {key});
    if (err) {
      (*conn)->Close();
      return base::Fail(err);
    }
    for (size_t i = 0; i + 1 < all.Arr.size(); i += 2) {
      if (!all.Arr[i].Str.starts_with("learns")) continue;
      if (auto n = base::ParseInt(base::ascii::TrimSpace(all.Arr[i + 1].Str))) total += *n;
    }
  }
  (*conn)->Close();
  return total;
}

// Gives the file to root with the group able to read it. A missing group or a missing file is no
// error, as there is then nothing to set.
base::Error keepLegacyCacheConfReadable(const std::string& path, const std::string& group) {
  std::vector<char> buf(16384);
  struct group gr{};
  struct group* found = nullptr;
  // The buffer grows fourfold from 16384 to 65536, 262144 and 1048576 bytes, where the loop stops.
  // A group that still does not fit is treated as not found.
  while (::getgrnam_r(group.c_str(), &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1 << 20))
    buf.resize(buf.size() * 4);
  if (!found) return {};
  const std::string gidText = std::to_string(found->gr_gid);
  auto gid = base::ParseInt(gidText);
  if (!gid) return base::Errorf("group %s has gid %q", group, gidText);
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // of a named pipe from waiting for a writer. The type test and both changes then go through this
  // descriptor, so they concern the same file even if the path is replaced meanwhile.
  int fd = ::open(paths::At(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return base::Errorf("not opened as a plain file, so left as it is: %w", base::Errno(errno));
  }
  struct stat st{};
  base::Error err;
  if (::fstat(fd, &st) != 0) {
    err = base::Errno(errno);
  } else if (!S_ISREG(st.st_mode)) {
    err = base::Errorf("is a %s, not a regular file; left as it is", fileType(st.st_mode));
  } else if (::fchown(fd, 0, static_cast<gid_t>(*gid)) != 0) {
    err = base::Errorf("could not be made root:%s: %w", group, base::Errno(errno));
  } else if (::fchmod(fd, 0640) != 0) {
    err = base::Errorf("could not be made 0640: %w", base::Errno(errno));
  }
  ::close(fd);
  return err;
}

// The first case that fits gives the result, so their order matters. An unreadable record or a
// stopped server sets OK to false, while lost learns set only Warn.
advisor::NodeCheck checkCacheMigration(const state::NodeState& node) {
  advisor::NodeCheck c{.Name = "object-cache", .OK = true};
  const bool wanted = node.HasRole("mail") || node.HasTool("valkey") || node.HasTool("redis");
  if (!wanted) {
    c.addDetail({detailMsg("check.detail.cache-none", "this server runs no object cache")});
    return c;
  }
  auto record = state::LoadCacheMigration();
  if (!record) {
    c.OK = false;
    c.addDetail({detailMsg("check.detail.cache-record-unreadable",
                           base::Sprintf("the migration record could not be read: %v", record.error()),
                           {{"error", record.error().Message()}})});
    return c;
  }
  // All three conditions are needed. With a record the node has already moved, so a Valkey package
  // that is gone falls through to the Valkey test below instead of Redis passing as the cache.
  if (!update::packageInstalled("valkey-server") && update::packageInstalled("redis-server") &&
      !record->has_value()) {
    // Where the distribution offers no Valkey yet, Redis is the cache.
    const std::string redis = update::installedPackageVersion("redis-server");
    if (sys::RunQ("systemctl", {"is-active", "--quiet", "redis-server"})) {
      c.OK = false;
      c.Detail = base::Sprintf("redis-server %s is not running; the spam filter has no memory and WordPress has no "
                               "object cache", redis);
    } else {
      c.Detail = base::Sprintf("Redis %s (this distribution offers no Valkey package yet)", redis);
    }
    return c;
  }
  const std::string version = update::installedPackageVersion("valkey-server");
  if (sys::RunQ("systemctl", {"is-active", "--quiet", "valkey-server"})) {
    c.OK = false;
    c.addDetail({detailMsg("check.detail.cache-down",
                           base::Sprintf("valkey-server %s is not running; the spam filter has no memory and "
                                         "WordPress has no object cache",
                                         version),
                           {{"version", version}})});
    return c;
  }
  if (!record->has_value()) {
    c.Detail = base::Sprintf("Valkey %s", version);
    return c;
  }
  const auto& m = **record;
  const auto& b = m.Bayes;
  const std::string date = m.At.UTC().Format("2006-01-02");
  // With 500 learns before and 480 after this warns; with 500 and 500 the next case reports all
  // 500. Where Present is unset there is no count to compare, and the last case names the move
  // alone.
  if (b.Present && (b.Retrained || b.LearnsAfter < b.LearnsBefore)) {
    c.Warn = true;
    c.addDetail({detailMsg("check.detail.cache-bayes-retrained",
                           base::Sprintf("Valkey %s — the spam filter was retrained when this server moved off Redis "
                                         "(%s). It learns again from live mail; the old data is in %s",
                                         version, b.Reason, m.RestorePoint),
                           {{"version", version}, {"reason", b.Reason}, {"path", m.RestorePoint}})});
  } else if (b.Present) {
    c.addDetail({detailMsg("check.detail.cache-moved-learns",
                           base::Sprintf("Valkey %s — moved off Redis on %s with all %d learns", version, date,
                                         b.LearnsAfter),
                           {{"version", version}, {"date", date}, {"learns", std::to_string(b.LearnsAfter)}})});
  } else {
    c.addDetail({detailMsg("check.detail.cache-moved", base::Sprintf("Valkey %s — moved off Redis on %s", version, date),
                           {{"version", version}, {"date", date}})});
  }
  return c;
}

// Ties reconcileCache to the Cache step, so it has to be called before a reconcile that is to
// manage the cache.
void registerCacheSteps() {
  lifecycle::SetStep(lifecycle::Step::Cache, [](lifecycle::ReconcileInput& in) { return reconcileCache(in.ctx, in.node); });
}

}  // namespace kelvra::profile
