// The object cache's move from Redis to Valkey against the real redis-server
// 7.0 and systemd of the daemon test bed. Each test runs this executable again
// inside the bed, so the code under test calls the bed's own systemctl, apt
// tools and servers directly.
//
// Debian 12 has no Valkey. Its identity cannot come from Redis, so the test
// stands one in: a valkey-server package with nothing in it (built here with
// dpkg-deb, so dpkg reports it installed), and a valkey-server.service unit
// that runs a small RESP stub on 127.0.0.1:6379. The stub answers INFO with
// a valkey_version field and forwards every other command to a second, real
// Redis on 127.0.0.1:6380 (kv-valkey-backend.service). Everything else is
// real: the Redis being moved, its unit, its data file, apt-mark and
// dpkg-statoverride. The cache asks for a login once the first pass has given
// it the node's access list: the tests' own connections log in as kelvctl.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "profile/object_cache.hpp"
#include "resp/resp.hpp"
#include "resp/users.hpp"
#include "state/account.hpp"
#include "state/cache_migration.hpp"
#include "state/domain.hpp"
#include "sys/process.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/undo.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/foreign_listener.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/registry.hpp"

namespace kelvra::profile {
namespace {

// ---- the stand-in Valkey: INFO answered as Valkey, the rest forwarded ----

struct ClientReader {
  int fd;
  std::string buf;
  size_t pos = 0;
  bool fill() {
    char b[65536];
    ssize_t n = ::read(fd, b, sizeof b);
    if (n <= 0) return false;
    buf.erase(0, pos);
    pos = 0;
    buf.append(b, static_cast<size_t>(n));
    return true;
  }
  bool line(std::string& out) {
    for (;;) {
      size_t nl = buf.find("\r\n", pos);
      if (nl != std::string::npos) {
        out = buf.substr(pos, nl - pos);
        pos = nl + 2;
        return true;
      }
      if (!fill()) return false;
    }
  }
  bool command(std::vector<std::string>& args) {
    std::string l;
    if (!line(l) || l.size() < 2 || l[0] != '*') return false;
    args.assign(std::stoul(l.substr(1)), "");
    for (std::string& a : args) {
      if (!line(l) || l.size() < 2 || l[0] != '$') return false;
      const size_t len = std::stoul(l.substr(1));
      while (buf.size() - pos < len + 2)
        if (!fill()) return false;
      a = buf.substr(pos, len);
      pos += len + 2;
    }
    return true;
  }
};

std::string encode(const resp::Value& v) {
  switch (v.Kind) {
    case '+':
    case '-': return std::string(1, v.Kind) + v.Str + "\r\n";
    case ':': return ":" + std::to_string(v.Int) + "\r\n";
    case '$': return v.Null ? "$-1\r\n" : "$" + std::to_string(v.Str.size()) + "\r\n" + v.Str + "\r\n";
    default: {
      if (v.Null) return "*-1\r\n";
      std::string s = "*" + std::to_string(v.Arr.size()) + "\r\n";
      for (const resp::Value& e : v.Arr) s += encode(e);
      return s;
    }
  }
}

void serveClient(int fd, std::string backend) {
  const base::Duration minute(60 * base::Duration::Second);
  auto conn = resp::Conn::Dial(backend, minute);
  ClientReader in{fd};
  std::vector<std::string> args;
  while (conn && in.command(args)) {
    std::string out;
    if (!args.empty() && (args[0] == "INFO" || args[0] == "info")) {
      const std::string info = "# Server\r\nredis_version:7.2.4\r\nvalkey_version:8.1.1\r\nserver_name:valkey\r\n";
      out = "$" + std::to_string(info.size()) + "\r\n" + info + "\r\n";
    } else {
      (*conn)->Extend(minute);
      auto [v, err] = (*conn)->Do(args);
      out = v.Kind ? encode(v) : "-ERR stub: " + err.Message() + "\r\n";
    }
    if (::send(fd, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) break;
  }
  ::close(fd);
}

// Run by valkey-server.service in the bed; skipped everywhere else.
TEST(ValkeyStub, Serve) {
  const char* listenOn = std::getenv("KV_STUB_LISTEN");
  const char* backend = std::getenv("KV_STUB_BACKEND");
  if (!listenOn || !backend) GTEST_SKIP() << "runs as the stand-in valkey-server unit only";
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sin.sin_port = htons(static_cast<uint16_t>(std::stoi(std::string(listenOn).substr(10))));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(fd, 64), 0);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) std::thread(serveClient, c, std::string(backend)).detach();
  }
}

// ---- the tests, inside the bed ----

std::string sh(const std::string& script) {
  sys::Completed done = testing::ShellInBed(script);
  return done.out + done.errout;
}

void writeFile(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644, {.dir_mode = 0755}));
}

// The stand-in Valkey package and units, once per bed.
void installStandInValkey() {
  if (sh("dpkg-query -W -f '${Status}' valkey-server 2>/dev/null") == "install ok installed") return;
  writeFile("/tmp/kv-valkey-pkg/DEBIAN/control",
            "Package: valkey-server\nVersion: 8.1.1-kvtest\nArchitecture: all\n"
            "Maintainer: kelvra tests <tests@kelvra.test>\nDescription: stand-in for Valkey in the tests\n");
  writeFile("/etc/systemd/system/kv-valkey-backend.service",
            "[Unit]\nDescription=the real Redis behind the stand-in Valkey\n"
            "[Service]\nExecStart=/usr/bin/redis-server --port 6380 --bind 127.0.0.1 --save \"\" --appendonly no "
            "--dir /tmp\n");
  writeFile("/etc/systemd/system/valkey-server.service",
            "[Unit]\nDescription=stand-in Valkey: a RESP stub in front of a second Redis\n"
            "Requires=kv-valkey-backend.service\nAfter=kv-valkey-backend.service\n"
            "[Service]\nEnvironment=KV_STUB_LISTEN=127.0.0.1:6379 KV_STUB_BACKEND=127.0.0.1:6380\n"
            "ExecStart=" + testing::selfPath() + " --gtest_filter=ValkeyStub.Serve\n"
            "[Install]\nWantedBy=multi-user.target\n");
  std::string out = sh("dpkg-deb --build /tmp/kv-valkey-pkg /tmp/kv-valkey.deb >/dev/null && dpkg -i /tmp/kv-valkey.deb "
                       ">/dev/null && systemctl daemon-reload && echo ok");
  ASSERT_EQ(out, "ok\n") << out;
}

// Where Redis serves before a move: on its port, or on the store's socket
// alone once the node's access list is in force.
std::string legacyAddress() {
  return cacheServerName(kCacheAddress) == "redis" ? kCacheAddress : resp::kStoreSocket;
}

// Both servers stopped and empty, no record, no restore point, Redis serving
// again with the statistics and 10,000 other keys.
void freshRedis() {
  sh("systemctl stop valkey-server kv-valkey-backend redis-server; systemctl disable valkey-server redis-server;"
     "rm -rf /var/lib/kelvra/cache-migration.json /var/lib/kelvra/cache-migrate");
  std::string out = sh("systemctl start kv-valkey-backend redis-server && echo ok");
  ASSERT_EQ(out, "ok\n") << out;
  auto conn = resp::DialAs(legacyAddress(), resp::kNodeUser, base::Duration(30 * base::Duration::Second));
  ASSERT_TRUE(conn);
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"FLUSHALL"},
           {"HSET", "RS", "learns", "600", "spam_count", "3"},
           {"HSET", "RH", "learns", "400"},
           {"SET", "BAYES_SPAM_TOKEN_abc", "5"},
           {"SET", "BAYES_HAM", "x"},
           {"SADD", "BAYES_SETS", "a", "b", "c"},
           {"SADD", "learned_ids", "id1", "id2"},
           {"RPUSH", "RS_list", "1", "2"},
           {"ZADD", "RH_zset", "1", "a"},
           {"EVAL", "for i=1,10000 do redis.call('SET','filler:'..i,i) end", "0"},
       }) {
    auto [v, err] = (*conn)->Do(cmd);
    ASSERT_FALSE(err) << cmd[0] << ": " << err.Message();
  }
  (*conn)->Close();
  // The stand-in's backend starts empty.
  auto backend = resp::DialAs("127.0.0.1:6380", resp::kNodeUser, base::Duration(30 * base::Duration::Second));
  ASSERT_TRUE(backend);
  (*backend)->Cmd("FLUSHALL");
  (*backend)->Close();
}

resp::Value onServer(const std::string& address, std::vector<std::string> cmd) {
  auto conn = resp::DialAs(address, resp::kNodeUser, base::Duration(30 * base::Duration::Second));
  if (!conn) return {};
  auto [v, err] = (*conn)->Do(cmd);
  (*conn)->Close();
  return v;
}

struct Captured {
  std::vector<std::string> logs, warnings;
  opreg::Ctx ctx;
  Captured() {
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
  }
  std::string all() const {
    std::string s;
    for (const auto& l : logs) s += "log: " + l + "\n";
    for (const auto& w : warnings) s += "warn: " + w + "\n";
    return s;
  }
};

state::NodeState mailNode() {
  state::NodeState node;
  node.Hostname = "bed.host.test";
  node.Roles = {"mail"};
  return node;
}

std::string unitState(const std::string& unit) {
  return sh("systemctl is-active " + unit + "; systemctl is-enabled " + unit);
}

class ObjectCacheInBed : public ::testing::Test {
 protected:
  // The move looks for a server coming up every 50 ms rather than every
  // second: the bed's servers answer within a fraction of one. Its 30 s
  // limits still run on the real clock.
  void SetUp() override {
    cacheSeams().sleep = [](base::Duration) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  }
  void TearDown() override { cacheSeams() = CacheSeams{}; }
};

// The store as on Debian 12 itself, whatever a test before left: no package
// source offers Valkey (the tools' tests' own source, which carries a
// stand-in, is set aside until the scope ends), the stand-in Valkey another
// test moved the cache to (which holds 6379 until it stops) stopped and its
// package gone, no record of a move, and Redis stopped and disabled.
struct NoValkeyPackage {
  NoValkeyPackage() {
    sh("mv /etc/apt/sources.list.d/kelvra-tools.list /etc/apt/kelvra-tools.list.aside 2>/dev/null; true");
    sh("systemctl stop valkey-server kv-valkey-backend >/dev/null 2>&1; systemctl disable valkey-server >/dev/null "
       "2>&1; dpkg -r valkey-server >/dev/null 2>&1; rm -f /var/lib/kelvra/cache-migration.json; systemctl stop "
       "redis-server; systemctl disable redis-server");
  }
  testing::Undo sourceBack{[] {
    sh("test ! -e /etc/apt/kelvra-tools.list.aside || "
       "mv /etc/apt/kelvra-tools.list.aside /etc/apt/sources.list.d/kelvra-tools.list");
  }};
};

TEST_F(ObjectCacheInBed, RedisStaysTheCacheWhereNoValkeyPackageExists) {
  if (!testing::InBed()) return;
  NoValkeyPackage debian12;
  ASSERT_FALSE(valkeyPackageAvailable());
  Captured c;
  state::NodeState node = mailNode();
  base::Error err = reconcileCache(c.ctx, node);
  ASSERT_FALSE(err) << err.Message() << c.all();
  ASSERT_EQ(c.warnings.size(), 1u) << c.all();
  EXPECT_EQ(c.warnings[0],
            "[kelvra] warning: this distribution offers no valkey-server package; the object cache runs on "
            "redis-server, and the move to Valkey waits until a Valkey package can be installed");
  EXPECT_EQ(unitState("redis-server"), "active\nenabled\n");
  // On the store's socket, in its directory, and on no TCP port.
  EXPECT_EQ(cacheServerName(resp::kStoreSocket), "redis");
  EXPECT_EQ(cacheServerName(kCacheAddress), "");
  EXPECT_EQ(sh("stat -c '%a %U:%G' /run/kelvra-store"), "750 redis:_rspamd\n");
  EXPECT_FALSE(state::LoadCacheMigration()->has_value());
  EXPECT_EQ(checkCacheMigration(node).Detail.substr(0, 6), "Redis ");

  // No mail role and no cache tool: nothing is touched.
  sh("systemctl stop redis-server");
  state::NodeState bare;
  ASSERT_FALSE(reconcileCache(c.ctx, bare));
  EXPECT_EQ(sh("systemctl is-active redis-server"), "inactive\n");
}

TEST_F(ObjectCacheInBed, MovesOnceWithARestorePoint) {
  if (!testing::InBed()) return;
  installStandInValkey();
  freshRedis();
  const bool hadOverride = !sh("dpkg-statoverride --list /etc/redis/redis.conf").empty();
  Captured c;
  state::NodeState node = mailNode();
  base::Error err = reconcileCache(c.ctx, node);
  ASSERT_FALSE(err) << err.Message() << c.all();
  EXPECT_TRUE(c.warnings.empty()) << c.all();

  auto rec = state::LoadCacheMigration();
  ASSERT_TRUE(rec && rec->has_value());
  const state::CacheMigration& m = **rec;
  EXPECT_EQ(m.From, "redis-server " + sh("dpkg-query -W -f '${Version}' redis-server"));
  EXPECT_EQ(m.To, "valkey-server 8.1.1-kvtest");
  EXPECT_EQ(m.RestorePoint, "/var/lib/kelvra/cache-migrate/" + m.At.UTC().Format("20060102T150405Z"));
  EXPECT_TRUE(m.Bayes.Present);
  EXPECT_EQ(m.Bayes.LearnsBefore, 1000);
  EXPECT_EQ(m.Bayes.LearnsAfter, 1000);
  EXPECT_FALSE(m.Bayes.Retrained);
  EXPECT_EQ(m.Dropped, std::vector<std::string>{
                           "10002 key(s) that rebuild themselves: rate-limit buckets, greylist entries, the scan "
                           "history, and the sender lists the next reconcile re-renders"});
  EXPECT_EQ(m.Notes, (std::vector<std::string>{"6 statistics key(s) copied",
                                                "redis-server is stopped and disabled; its data is still in /var/lib/redis"}));

  // The restore point: 0700, its files 0600, the data file as SAVE wrote it.
  EXPECT_EQ(sh("stat -c %a " + m.RestorePoint + " " + m.RestorePoint + "/README " + m.RestorePoint + "/dump.rdb"),
            "700\n600\n600\n");
  EXPECT_EQ(sh("head -c 5 " + m.RestorePoint + "/dump.rdb"), "REDIS");
  const std::string readme = kelvra::testing::MustRead(m.RestorePoint + "/README");
  EXPECT_NE(readme.find("taken on " + m.At.UTC().RFC3339()), std::string::npos) << readme;
  EXPECT_NE(readme.find("Putting the server back on Redis:\n\n    systemctl stop valkey-server\n"
                        "    systemctl enable --now redis-server\n    rm /var/lib/kelvra/cache-migration.json\n"),
            std::string::npos)
      << readme;

  // Valkey holds the statistics and nothing else; Redis is stopped, disabled,
  // kept installed, and its configuration readable by its group.
  EXPECT_EQ(onServer("127.0.0.1:6380", {"HGET", "RS", "learns"}).Str, "600");
  EXPECT_EQ(onServer("127.0.0.1:6380", {"SCARD", "BAYES_SETS"}).Int, 3);
  EXPECT_EQ(onServer("127.0.0.1:6380", {"GET", "BAYES_SPAM_TOKEN_abc"}).Str, "5");
  EXPECT_EQ(onServer("127.0.0.1:6380", {"EXISTS", "filler:1", "RS_list", "RH_zset"}).Int, 0);
  EXPECT_EQ(onServer("127.0.0.1:6380", {"TTL", "RS"}).Int, -1);
  EXPECT_EQ(unitState("redis-server"), "inactive\ndisabled\n");
  EXPECT_EQ(unitState("valkey-server"), "active\nenabled\n");
  EXPECT_EQ(sh("apt-mark showmanual redis-server"), "redis-server\n");
  EXPECT_EQ(sh("dpkg-statoverride --list /etc/redis/redis.conf"), "");
  if (hadOverride) { EXPECT_EQ(sh("stat -c %U:%G:%a /etc/redis/redis.conf"), "root:redis:640\n"); }
  EXPECT_EQ(checkCacheMigration(node).Detail,
            "Valkey 8.1.1-kvtest — moved off Redis on " + m.At.UTC().Format("2006-01-02") + " with all 1000 learns");

  // Once recorded, a pass only enables and starts Valkey.
  sh("systemctl stop valkey-server");
  Captured again;
  ASSERT_FALSE(reconcileCache(again.ctx, node)) << again.all();
  EXPECT_TRUE(again.logs.empty()) << again.all();
  EXPECT_EQ((*state::LoadCacheMigration())->At.RFC3339Nano(), m.At.RFC3339Nano());
  EXPECT_EQ(sh("ls /var/lib/kelvra/cache-migrate | wc -l"), "1\n");
  EXPECT_EQ(unitState("valkey-server"), "active\nenabled\n");
}

// A pass cut short at each stage, as a killed process would leave it; the
// next pass takes it up and ends with the statistics on Valkey and a record.
TEST_F(ObjectCacheInBed, ResumesAPassCutShortAtAnyStage) {
  if (!testing::InBed()) return;
  installStandInValkey();
  struct Case {
    std::string stage;
    std::string heldAfterCut;  // who answers on 6379 and on 6399 after the cut
    std::string resumeLog;     // the line the second pass starts with
  } cases[] = {
      {"saved", "redis/", "moving this server's object cache from Redis to Valkey"},
      {"parked", "/redis", "Redis is parked on 127.0.0.1:6399 from an earlier pass; putting it back before moving again"},
      {"started", "valkey/redis",
       "Valkey holds 127.0.0.1:6379 and Redis is still parked on 127.0.0.1:6399; a previous pass stopped before the "
       "statistics were copied. Copying them again"},
      {"copying", "valkey/redis",
       "Valkey holds 127.0.0.1:6379 and Redis is still parked on 127.0.0.1:6399; a previous pass stopped before the "
       "statistics were copied. Copying them again"},
      {"recording", "valkey/",
       "Valkey already holds 127.0.0.1:6379; a previous pass moved this server. Recording it rather than migrating "
       "again"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.stage);
    freshRedis();
    cacheSeams().checkpoint = [&](std::string_view stage) {
      return stage == tc.stage ? base::Errorf("cut at %s", stage) : base::Error();
    };
    Captured first;
    state::NodeState node = mailNode();
    base::Error err = reconcileCache(first.ctx, node);
    ASSERT_TRUE(err) << first.all();
    EXPECT_EQ(err.Message(), "cut at " + tc.stage);
    EXPECT_FALSE(state::LoadCacheMigration()->has_value());
    EXPECT_EQ(cacheServerName(kCacheAddress) + "/" + cacheServerName(kParkingAddress), tc.heldAfterCut);

    cacheSeams().checkpoint = nullptr;
    Captured second;
    err = reconcileCache(second.ctx, node);
    ASSERT_FALSE(err) << err.Message() << second.all();
    ASSERT_FALSE(second.logs.empty());
    EXPECT_EQ(second.logs[0], tc.resumeLog) << second.all();
    auto rec = state::LoadCacheMigration();
    ASSERT_TRUE(rec && rec->has_value());
    EXPECT_EQ((*rec)->Bayes.LearnsAfter, 1000) << second.all();
    EXPECT_TRUE((*rec)->Bayes.Preserved()) << second.all();
    EXPECT_EQ(onServer("127.0.0.1:6380", {"SCARD", "learned_ids"}).Int, 2);
    EXPECT_EQ(cacheServerName(kCacheAddress) + "/" + cacheServerName(kParkingAddress), "valkey/");
    EXPECT_EQ(unitState("redis-server"), "inactive\ndisabled\n");
    if (tc.stage == "recording") {
      EXPECT_EQ((*rec)->Notes,
                std::vector<std::string>{"the move was completed by an earlier pass that did not get to write this record"});
      EXPECT_EQ((*rec)->Bayes.LearnsBefore, 1000);
    }
  }
}

TEST_F(ObjectCacheInBed, StatisticsThatDoNotComeAcrossMarkTheFilterRetrained) {
  if (!testing::InBed()) return;
  installStandInValkey();
  const std::string longKey = "RS_" + std::string(97, 'k');
  struct Case {
    std::string name;
    bool blockLongKey;  // the key already holds a list on Valkey, so HSET fails
    bool loseLearns;    // the classifier reports fewer learns after the copy
    std::string reason, warning;
  } cases[] = {
      {"a key that cannot be written", true, false,
       "copying \"" + longKey.substr(0, 80) + "…\": WRONGTYPE Operation against a key holding the wrong kind of value",
       "[kelvra] warning: the spam filter's learned statistics did not come across (copying \""},
      {"fewer learns afterwards", false, true, "the classifier reports 900 learns and the old server reported 1000",
       "[kelvra] warning: the spam filter kept 900 of 1000 learns; it will learn the rest again."},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    freshRedis();
    onServer(legacyAddress(), {"HSET", longKey, "f", "v"});
    if (tc.blockLongKey) onServer("127.0.0.1:6380", {"RPUSH", longKey, "x"});
    if (tc.loseLearns) {
      cacheSeams().checkpoint = [](std::string_view stage) {
        if (stage == "copied") onServer("127.0.0.1:6380", {"HSET", "RS", "learns", "500"});
        return base::Error();
      };
    }
    Captured c;
    state::NodeState node = mailNode();
    base::Error err = reconcileCache(c.ctx, node);
    cacheSeams().checkpoint = nullptr;
    ASSERT_FALSE(err) << err.Message() << c.all();
    ASSERT_EQ(c.warnings.size(), 1u) << c.all();
    EXPECT_TRUE(c.warnings[0].starts_with(tc.warning)) << c.warnings[0];
    auto rec = state::LoadCacheMigration();
    ASSERT_TRUE(rec && rec->has_value());
    EXPECT_TRUE((*rec)->Bayes.Retrained);
    EXPECT_EQ((*rec)->Bayes.Reason, tc.reason);
    if (tc.blockLongKey) { EXPECT_NE(c.warnings[0].find((*rec)->RestorePoint), std::string::npos); }
    EXPECT_EQ(cacheServerName(kCacheAddress), "valkey");
    advisor::NodeCheck row = checkCacheMigration(node);
    EXPECT_TRUE(row.OK);
    EXPECT_TRUE(row.Warn);
    EXPECT_EQ(row.DetailMsgs.at(0).Key, "check.detail.cache-bayes-retrained");
  }
}

TEST_F(ObjectCacheInBed, RefusesACacheItDoesNotKnowAndPutsRedisBackWhenValkeyFails) {
  if (!testing::InBed()) return;
  installStandInValkey();
  // Redis installed but stopped, nothing on either port: refused every time.
  freshRedis();
  sh("systemctl stop redis-server");
  state::NodeState node = mailNode();
  for (int pass = 0; pass < 2; ++pass) {
    Captured c;
    base::Error err = reconcileCache(c.ctx, node);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(),
              "the object cache on 127.0.0.1:6379 does not answer as Redis or Valkey; refusing to migrate a server "
              "whose cache is not the one this move is for");
  }
  EXPECT_FALSE(state::LoadCacheMigration()->has_value());

  // Valkey's unit starts and nothing listens: Redis comes back on 6379, no record.
  freshRedis();
  sh("mkdir -p /run/systemd/system/valkey-server.service.d && printf '[Service]\\nExecStart=\\nExecStart=/bin/sleep "
     "600\\n' > /run/systemd/system/valkey-server.service.d/broken.conf && systemctl daemon-reload");
  base::Time fake = base::Time::Now();
  cacheSeams().now = [&] { return fake; };
  cacheSeams().sleep = [&](base::Duration d) {
    fake = fake.Add(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };
  Captured c;
  base::Error err = reconcileCache(c.ctx, node);
  sh("rm -rf /run/systemd/system/valkey-server.service.d; systemctl daemon-reload; systemctl stop valkey-server");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "nothing that answers INFO holds 127.0.0.1:6379 after Valkey was started");
  EXPECT_NE(c.all().find("warn: [kelvra] warning: Valkey did not start; putting Redis back on 127.0.0.1:6379\n"),
            std::string::npos)
      << c.all();
  EXPECT_NE(c.all().find("log: redis-server is back on 127.0.0.1:6379\n"), std::string::npos) << c.all();
  EXPECT_EQ(cacheServerName(kCacheAddress), "redis");
  EXPECT_EQ(unitState("redis-server"), "active\nenabled\n");
  EXPECT_FALSE(state::LoadCacheMigration()->has_value());
}

// Each account's keys live in a server of her own, in her slice and within
// her own bound: ali writing ten times her bound evicts only her own keys,
// while the node's key in the node's store and bob's in his server stay.
// She can reach neither of them.
TEST_F(ObjectCacheInBed, AnAccountsFillEvictsNobodyElsesKeys) {
  if (!testing::InBed()) return;
  NoValkeyPackage debian12;
  for (const char* user : {"ali", "bob"}) {
    sh(std::string("id ") + user + " >/dev/null 2>&1 || useradd --create-home " + user);
    state::Account a;
    a.Username = user;
    a.Type = "user";
    a.Limits.MemoryMB = 256;  // a cache of 16 MB
    ASSERT_TRUE(a.Save());
  }
  Captured c;
  state::NodeState node = mailNode();
  base::Error err = reconcileCache(c.ctx, node);
  ASSERT_FALSE(err) << err.Message() << c.all();
  EXPECT_EQ(sh("systemctl is-active kelvra-cache@ali.service kelvra-cache@bob.service"), "active\nactive\n")
      << c.all() << sh("journalctl -u kelvra-cache@ali.service --no-pager | tail -20");
  EXPECT_EQ(sh("systemctl show -P Slice kelvra-cache@ali.service; stat -c '%a %U:%G' /run/kelvra-cache/ali "
               "/run/kelvra-cache/ali/cache.sock"),
            "kelvra-ali.slice\n750 redis:ali\n660 redis:ali\n");

  auto secret = [](const char* user) { return resp::existingUserSecret(user); };
  const std::string node_cli =
      "REDISCLI_AUTH='" + secret(resp::kNodeUser) + "' redis-cli -s /run/kelvra-store/store.sock --no-auth-warning "
      "--user kelvra-node ";
  auto as = [&](const char* user, const std::string& command) {
    return sh(std::string("setpriv --reuid=") + user + " --regid=" + user + " --clear-groups env REDISCLI_AUTH='" +
              secret(user) + "' redis-cli --no-auth-warning --user " + user + " " + command + " 2>&1");
  };
  const std::string aliSock = "-s /run/kelvra-cache/ali/cache.sock ", bobSock = "-s /run/kelvra-cache/bob/cache.sock ";
  ASSERT_EQ(sh(node_cli + "SET kelvra:node-key kept"), "OK\n");
  ASSERT_EQ(as("bob", bobSock + "SET bob:key kept"), "OK\n");

  // 160 MB in 64 KiB values, 4 MB a call.
  for (int i = 0; i < 40; i++)
    ASSERT_EQ(as("ali", aliSock + "EVAL \"for n = 1, 64 do redis.call('SET', KEYS[1] .. ARGV[1] .. ':' .. n, "
                                  "string.rep('x', 65536)) end\" 1 ali:fill: " + std::to_string(i)),
              "\n")
        << i;
  EXPECT_EQ(sh(node_cli + "GET kelvra:node-key"), "kept\n");
  EXPECT_EQ(as("bob", bobSock + "GET bob:key"), "kept\n");
  const std::string stats = as("ali", aliSock + "INFO stats");
  const size_t evicted = stats.find("evicted_keys:");
  ASSERT_NE(evicted, std::string::npos) << stats;
  EXPECT_GT(std::atoll(stats.c_str() + evicted + 13), 0) << stats;

  // Neither the node's store nor bob's server lets her in.
  EXPECT_EQ(as("ali", "-h 127.0.0.1 -p 6379 GET kelvra:node-key").find("kept"), std::string::npos);
  EXPECT_NE(as("ali", "-s /run/kelvra-store/store.sock GET kelvra:node-key").find("Permission denied"),
            std::string::npos);
  EXPECT_NE(as("ali", bobSock + "GET bob:key").find("Permission denied"), std::string::npos);

  // A removed account's server goes with it.
  sh("rm -f /etc/kelvra/accounts/ali.yaml /etc/kelvra/accounts/bob.yaml; userdel -r ali; userdel -r bob");
  ASSERT_FALSE(reconcileCache(c.ctx, node)) << c.all();
  EXPECT_EQ(sh("systemctl is-active kelvra-cache@ali.service kelvra-cache@bob.service; ls /etc/redis | grep -c "
               "kelvra-account"),
            "inactive\ninactive\n0\n");
  sh("systemctl stop redis-server; systemctl disable redis-server");
}

// Any local user may bind the store's old port while it is down: with the
// store stopped, ali's listener on 127.0.0.1:6379 is handed nothing by the
// cache step (which starts the store again on its socket, where it answers)
// nor by a client dialling the old port, which finds her there and names
// her; the store, started as the distribution ships it, would have failed
// on her port.
TEST_F(ObjectCacheInBed, HerListenerOnTheStoresPortIsHandedNoPassword) {
  if (!testing::InBed()) return;
  // Whatever a case before left on the store's old port goes first.
  NoValkeyPackage debian12;
  sh("id ali >/dev/null 2>&1 || useradd --create-home ali");
  testing::Undo gone([] { sh("userdel -r ali >/dev/null 2>&1; systemctl stop redis-server; systemctl disable redis-server"); });
  sh("systemctl stop redis-server");
  const uid_t ali = static_cast<uid_t>(std::stoul(sh("id -u ali")));
  testing::ForeignListener hers(ali, 6379);
  ASSERT_EQ(hers.port(), 6379);

  Captured c;
  state::NodeState node = mailNode();
  base::Error err = reconcileCache(c.ctx, node);
  ASSERT_FALSE(err) << err.Message() << c.all() << sh("journalctl -u redis-server --no-pager | tail -20");
  EXPECT_EQ(sh("systemctl is-active redis-server"), "active\n");
  EXPECT_EQ(cacheServerName(resp::kStoreSocket), "redis");
  const std::string secret = resp::existingUserSecret(resp::kNodeUser);
  ASSERT_FALSE(secret.empty());
  auto tcp = resp::DialAs(kCacheAddress, resp::kNodeUser, base::Duration(5 * base::Duration::Second));
  ASSERT_FALSE(tcp);
  EXPECT_EQ(tcp.error().Message(), base::Sprintf("127.0.0.1:6379 is answered by uid %d (ali), not by root or redis or "
                                                 "valkey: the store's password is not sent",
                                                 static_cast<int64_t>(ali)));
  EXPECT_EQ(cacheServerName(kCacheAddress), "");
  EXPECT_EQ(hers.received(), "") << "she is handed nothing, the password least of all";
  // The store answers the node on its socket with the password.
  EXPECT_EQ(onServer(resp::kStoreSocket, {"PING"}).Str, "PONG");
}

// A WordPress site the node gave the object cache before each account had a
// server of her own logged in on the node's store: once her server runs, its
// wp-config.php is given her socket, once, keeping its owner and mode, and
// the log says so. A site that names a scheme of its own keeps it.
TEST_F(ObjectCacheInBed, AnExistingSitesCacheMovesToHerOwnServerOnce) {
  if (!testing::InBed()) return;
  NoValkeyPackage debian12;
  sh("id ali >/dev/null 2>&1 || useradd --create-home ali");
  state::NodeState node = mailNode();
  testing::Undo undo([&] {
    (void)wp::wpRegistryUpdate([](wp::WPRegistry& reg) -> base::Error {
      for (const char* path : {"", "own"}) reg.Detach(wp::WPSiteID("ali.test", path));
      return {};
    });
    sh("rm -f /etc/kelvra/accounts/ali.yaml /etc/kelvra/domains/ali.test.yaml; userdel -r ali");
    Captured gone;
    EXPECT_FALSE(reconcileCache(gone.ctx, node)) << gone.all();
    sh("systemctl stop redis-server; systemctl disable redis-server");
  });
  state::Account a;
  a.Username = "ali";
  a.Type = "user";
  ASSERT_TRUE(a.Save());
  state::Domain d;
  d.Name = "ali.test";
  d.Account = "ali";
  ASSERT_TRUE(d.Save());
  const std::string root = "/home/ali/domains/ali.test/public_html";
  const std::string login =
      "define( 'WP_REDIS_PASSWORD', [ 'ali', ( @parse_ini_file( '/home/ali/.config/kelvra/object-cache.ini' ) ?: "
      "array() )['password'] ?? '' ] );\n";
  const std::string before = "<?php\ndefine( 'WP_REDIS_PREFIX', 'ali:ali.test:' );\n" + login +
                             "require_once ABSPATH . 'wp-settings.php';\n";
  const std::string own = "<?php\ndefine( 'WP_REDIS_SCHEME', 'tls' );\n" + login;
  sh("install -d -o ali -g ali /home/ali/domains /home/ali/domains/ali.test " + root + " " + root + "/own");
  for (const auto& [file, text] : {std::pair{root + "/wp-config.php", before}, std::pair{root + "/own/wp-config.php", own}}) {
    ASSERT_TRUE(base::WriteFileAtomic(file, text, 0640));
    sh("chown ali:ali " + file);
  }
  ASSERT_FALSE(wp::wpRegistryUpdate([](wp::WPRegistry& reg) -> base::Error {
    for (const char* path : {"", "own"})
      reg.Attach({.ID = wp::WPSiteID("ali.test", path), .Domain = "ali.test", .Account = "ali", .Path = path,
                  .Source = "scan"},
                 base::Time::Now());
    return {};
  }));

  Captured c;
  ASSERT_FALSE(reconcileCache(c.ctx, node)) << c.all();
  const std::string socket = "/run/kelvra-cache/ali/cache.sock";
  EXPECT_EQ(sh("cat " + root + "/wp-config.php"),
            "<?php\ndefine( 'WP_REDIS_PREFIX', 'ali:ali.test:' );\n" + login +
                "define( 'WP_REDIS_SCHEME', 'unix' );\ndefine( 'WP_REDIS_PATH', '" + socket + "' );\n"
                "require_once ABSPATH . 'wp-settings.php';\n");
  EXPECT_EQ(sh("stat -c '%U:%G %a' " + root + "/wp-config.php"), "ali:ali 640\n");
  EXPECT_EQ(sh("cat " + root + "/own/wp-config.php"), own);
  EXPECT_NE(c.all().find("log: ali.test: the object cache now uses ali's own server (" + socket + ")"),
            std::string::npos)
      << c.all();
  EXPECT_EQ(c.all().find("ali.test/own"), std::string::npos) << c.all();
  EXPECT_EQ(sh("systemctl is-active kelvra-cache@ali.service"), "active\n");

  Captured again;
  ASSERT_FALSE(reconcileCache(again.ctx, node)) << again.all();
  EXPECT_EQ(again.all().find("own server"), std::string::npos) << again.all();
}

}  // namespace
}  // namespace kelvra::profile
