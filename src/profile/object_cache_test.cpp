#include "profile/object_cache.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/paths.hpp"
#include "profile/tools_ledger.hpp"
#include "state/cache_migration.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::profile {
namespace {

TEST(CacheMigrationRecord, RoundTripAndMode) {
  testing::ScopedRoot root;
  auto none = state::LoadCacheMigration();
  // No record yet is a successful load holding an empty optional, which callers must keep apart
  // from a failed load. The end of this test covers the failing side.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Nanoseconds and a drop from 1000 to 900 learns are chosen so that a rounded timestamp or
  // swapped counters would show up after the round trip.
  state::CacheMigration m{.At = *base::ParseRFC3339("2026-12-14T05:30:00.123456789Z"),
                          .From = "redis-server 5:7.0.15-1", .To = "valkey-server 8.1.1",
                          .RestorePoint = "/var/lib/kelvra/cache-migrate/20261214T053000Z",
                          .Bayes = {.Present = true, .LearnsBefore = 1000, .LearnsAfter = 900, .Retrained = true,
                                    .Reason = "r"}};
  ASSERT_FALSE(state::SaveCacheMigration(m));
  const std::string path = paths::At("/var/lib/kelvra/cache-migration.json");
  const std::string text = testing::ReadFile(path);
  // Pins the layout on disk: two-space indent, "at" before "from", the full nanosecond fraction
  // and a final newline.
  EXPECT_TRUE(text.starts_with("{\n  \"at\": \"2026-12-14T05:30:00.123456789Z\",\n  \"from\": ")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = state::LoadCacheMigration();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->Bayes.LearnsAfter, 900);
  // 900 learns after 1000 is a loss, so not preserved. A record with no Bayes data counts as
  // preserved because nothing was lost, and 5 after 5 does as well.
  EXPECT_FALSE((*back)->Bayes.Preserved());
  EXPECT_TRUE(state::CacheBayes{}.Preserved());
  EXPECT_TRUE((state::CacheBayes{.Present = true, .LearnsBefore = 5, .LearnsAfter = 5}.Preserved()));
  // Truncated JSON has to be an error. Reported as an empty optional, it would look like a server
  // that never migrated.
  testing::WriteFile(path, "{\"at\": ");
  EXPECT_FALSE(state::LoadCacheMigration());
}

TEST(ObjectCache, LegacyConfStaysReadable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::ScopedRoot root;
  testing::WriteFile(paths::At("/etc/redis/redis.conf"), "port 6379\n");
  ::chmod(paths::At("/etc/redis/redis.conf").c_str(), 0600);
  // The function gets the unprefixed path and still changes the file under the scoped root, so it
  // applies the root itself. Mode 0600 becomes 0640: group read is added and nothing is opened to
  // others.
  ASSERT_FALSE(keepLegacyCacheConfReadable("/etc/redis/redis.conf", "root"));
  struct stat st{};
  ASSERT_EQ(::stat(paths::At("/etc/redis/redis.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A missing file and an unknown group both count as nothing to do, not as errors.
  EXPECT_FALSE(keepLegacyCacheConfReadable("/etc/redis/missing.conf", "root"));
  EXPECT_FALSE(keepLegacyCacheConfReadable("/etc/redis/redis.conf", "no-such-group-kv"));
  // The link target is relative, so it resolves to the regular redis.conf beside it. The call must
  // still refuse, which shows that links are rejected even when they lead to a file it would
  // accept directly.
  ASSERT_EQ(::symlink("redis.conf", paths::At("/etc/redis/link.conf").c_str()), 0);
  base::Error link = keepLegacyCacheConfReadable("/etc/redis/link.conf", "root");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link.Message().starts_with("not opened as a plain file, so left as it is: ")) << link.Message();
  // A plain blocking open of a FIFO for reading waits until a writer appears. Getting an error
  // back here therefore also shows that the call does not hang.
  ASSERT_EQ(::mkfifo(paths::At("/etc/redis/fifo.conf").c_str(), 0600), 0);
  base::Error fifo = keepLegacyCacheConfReadable("/etc/redis/fifo.conf", "root");
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo.Message(), "is a named pipe, not a regular file; left as it is");
}

TEST(ObjectCache, ServerNameFromInfo) {
  // Each $ header is the byte count of the body: 10 for the "# Server" line plus 22 for the
  // version line gives 32, and 21 + 22 + 8 gives 51. An edited body needs a new count. The second
  // reply carries both version fields, and valkey_version must win over redis_version.
  const std::vector<std::string> replies = {"$32\r\n# Server\r\nredis_version:7.0.15\r\n\r\n",
                                            "$51\r\nredis_version:7.2.4\r\nvalkey_version:8.1.1\r\nx:1234\r\n\r\n",
                                            "-ERR no\r\n"};
  // Declared outside the block so the address outlives the server. The last check then asks an
  // address where the server has gone, and expects the same empty name as for an error reply.
  std::string addr;
  {
    // One reply is used up per request, so the three calls below must stay in the order of the
    // list. A fourth request would make at() throw.
    size_t answered = 0;
    kelvra::testing::LoopbackServer server(
        [&](const std::string&) { return replies.at(answered++); }, 0, kelvra::testing::LoopbackTurn::EachRead);
    addr = server.address();
    EXPECT_EQ(cacheServerName(addr), "redis");
    EXPECT_EQ(cacheServerName(addr), "valkey");
    EXPECT_EQ(cacheServerName(addr), "");
  }
  EXPECT_EQ(cacheServerName(addr), "");
}

TEST(ObjectCache, DoctorRow) {
  testing::ScopedRoot root;
  sys::StandIns standins;
  // dpkg knows the packages listed in $PKGS, each at version 8.1.1.
  const std::string pkgs = standins.dir() + "/pkgs";
  testing::WriteFile(pkgs, "valkey-server\n");
  // The third argument is the output format and picks the branch. A format mentioning Package is a
  // query over several names: it prints one line per installed package and exits 0 even if none
  // match. Otherwise the fourth argument is a single package, and exit 1 means not installed. grep
  // -x matches whole lines, so a partial name does not count as installed.
  standins.Add("dpkg-query", "PKGS='" + pkgs + "'\n"
                             "case \"$3\" in\n"
                             "  *Package*) shift 3; for p in \"$@\"; do grep -qx \"$p\" \"$PKGS\" && printf '%s\\tinstall ok installed\\n' \"$p\"; done; exit 0 ;;\n"
                             "  *) grep -qx \"$4\" \"$PKGS\" && printf 'install ok installed\\t8.1.1' || exit 1 ;;\n"
                             "esac");
  standins.Add("systemctl", "exit 0");
  // Without roles the row reports no cache even though the package list already holds
  // valkey-server, so the node's roles decide this and not the installed package.
  state::NodeState node;
  auto none = checkCacheMigration(node);
  EXPECT_TRUE(none.OK);
  EXPECT_EQ(none.Detail, "this server runs no object cache");
  ASSERT_EQ(none.DetailMsgs.size(), 1u);
  EXPECT_EQ(none.DetailMsgs[0].Key, "check.detail.cache-none");

  node.Roles = {"mail"};
  auto bare = checkCacheMigration(node);
  EXPECT_TRUE(bare.OK);
  EXPECT_EQ(bare.Detail, "Valkey 8.1.1");
  EXPECT_TRUE(bare.DetailMsgs.empty());

  state::CacheMigration m{.At = *base::ParseRFC3339("2026-12-14T05:30:00Z"), .RestorePoint = "/rp",
                          .Bayes = {.Present = true, .LearnsBefore = 1000, .LearnsAfter = 1000}};
  ASSERT_FALSE(state::SaveCacheMigration(m));
  EXPECT_EQ(checkCacheMigration(node).Detail, "Valkey 8.1.1 — moved off Redis on 2026-12-14 with all 1000 learns");
  // Losing learns is a warning and not a failure: OK stays true while Warn is set, and the message
  // carries the restore point as its path argument.
  m.Bayes.LearnsAfter = 900;
  m.Bayes.Reason = "the classifier reports 900 learns and the old server reported 1000";
  ASSERT_FALSE(state::SaveCacheMigration(m));
  auto retrained = checkCacheMigration(node);
  EXPECT_TRUE(retrained.OK);
  EXPECT_TRUE(retrained.Warn);
  EXPECT_EQ(retrained.DetailMsgs.at(0).Key, "check.detail.cache-bayes-retrained");
  EXPECT_EQ(retrained.DetailMsgs.at(0).Args.at("path"), "/rp");
  // Clearing the Bayes part leaves only the move and its date in the row, with no claim about
  // learns.
  m.Bayes = {};
  ASSERT_FALSE(state::SaveCacheMigration(m));
  EXPECT_EQ(checkCacheMigration(node).Detail, "Valkey 8.1.1 — moved off Redis on 2026-12-14");

  // Exit status 3 is what systemctl is-active gives for a unit that is not running.
  standins.Add("systemctl", "exit 3");
  auto down = checkCacheMigration(node);
  EXPECT_FALSE(down.OK);
  EXPECT_EQ(down.DetailMsgs.at(0).Key, "check.detail.cache-down");
  // systemctl still answers 3 at this point, so this also fixes the precedence: an unreadable
  // record is reported ahead of a stopped service.
  testing::WriteFile(paths::At("/var/lib/kelvra/cache-migration.json"), "not json");
  auto unreadable = checkCacheMigration(node);
  EXPECT_FALSE(unreadable.OK);
  EXPECT_EQ(unreadable.DetailMsgs.at(0).Key, "check.detail.cache-record-unreadable");

  // Where the distribution has no Valkey, Redis is the cache and the row says so.
  ASSERT_EQ(::unlink(paths::At("/var/lib/kelvra/cache-migration.json").c_str()), 0);
  testing::WriteFile(pkgs, "redis-server\n");
  standins.Add("systemctl", "exit 0");
  auto redis = checkCacheMigration(node);
  EXPECT_TRUE(redis.OK);
  EXPECT_EQ(redis.Detail, "Redis 8.1.1 (this distribution offers no Valkey package yet)");
  standins.Add("systemctl", "exit 3");
  EXPECT_FALSE(checkCacheMigration(node).OK);
}

TEST(ObjectCache, ValkeyPackageFromTheCandidate) {
  sys::StandIns standins;
  struct Case {
    std::string policy;
    bool available;
  } cases[] = {
      {"valkey-server:\n  Installed: (none)\n  Candidate: 8.1.1+dfsg1-1\n  Version table:\n", true},
      {"valkey-server:\n  Installed: (none)\n  Candidate: (none)\n", false},
      {"", false},
  };
  for (const Case& c : cases) {
    testing::WriteFile(standins.dir() + "/policy", c.policy);
    standins.Add("apt-cache", "cat '" + standins.dir() + "/policy'");
    EXPECT_EQ(valkeyPackageAvailable(), c.available) << c.policy;
  }
}

TEST(ObjectCache, SurfacesRenamedFromRedisToValkey) {
  struct Case {
    std::string name;
    std::vector<std::string> tools, ledger;
    bool valkeyConfExists, renderedValkeyExists;
    std::vector<std::string> wantTools, wantLedger;
    std::string wantConf;  // content of dropins/valkey.conf afterwards
    bool redisConfLeft;
  } cases[] = {
      {"all renamed", {"redis", "wp-cli"}, {"redis"}, false, false, {"valkey", "wp-cli"}, {"valkey"}, "old\n", false},
      {"a second valkey entry", {"valkey", "redis"}, {"valkey", "redis"}, false, false, {"valkey", "valkey"},
       {"valkey", "valkey"}, "old\n", false},
      {"targets kept", {"wp-cli"}, {}, true, true, {"wp-cli"}, {}, "new\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedRoot root;
    // The file on disk names no tools, while the node in memory gets the case's tools. That
    // difference is what later reveals whether the rename saved the node.
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: h.test\n");
    state::NodeState node;
    node.Hostname = "h.test";
    node.Tools = c.tools;
    if (!c.ledger.empty()) { ASSERT_FALSE(saveToolLedger(c.ledger)); }
    testing::WriteFile(paths::At("/etc/kelvra/dropins/redis.conf"), "old\n");
    testing::WriteFile(paths::At("/etc/kelvra/rendered/dropins/redis/0.conf"), "old\n");
    if (c.valkeyConfExists) testing::WriteFile(paths::At("/etc/kelvra/dropins/valkey.conf"), "new\n");
    if (c.renderedValkeyExists) testing::WriteFile(paths::At("/etc/kelvra/rendered/dropins/valkey/0.conf"), "new\n");
    std::vector<std::string> logs;
    opreg::Ctx ctx;
    ctx.Log = [&](const std::string& l) { logs.push_back(l); };
    ASSERT_FALSE(renameCacheSurfaces(ctx, node));
    EXPECT_EQ(node.Tools, c.wantTools);
    auto saved = state::LoadNode();
    ASSERT_TRUE(saved);
    // When no tool is renamed the saved list is still empty, as first written, which proves
    // node.yaml was left alone. Otherwise the renamed list must have reached the disk.
    EXPECT_EQ(saved->Tools, c.tools == c.wantTools ? std::vector<std::string>{} : c.wantTools);
    EXPECT_EQ(loadToolLedger(), c.wantLedger);
    EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/dropins/valkey.conf")), c.wantConf);
    EXPECT_EQ(::access(paths::At("/etc/kelvra/dropins/redis.conf").c_str(), F_OK) == 0, c.redisConfLeft);
    // This is the directory, not the file in it: after a move the whole redis directory must be
    // gone.
    EXPECT_EQ(::access(paths::At("/etc/kelvra/rendered/dropins/redis").c_str(), F_OK) == 0, c.redisConfLeft);
    EXPECT_EQ(testing::ReadFile(paths::At("/etc/kelvra/rendered/dropins/valkey/0.conf")), c.wantConf);
    const bool toolsRenamed = c.tools != c.wantTools;
    // Logged once per run however many tools there are, and not at all when nothing was renamed.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "the object-cache tool is now called valkey in node.yaml"),
              toolsRenamed ? 1 : 0);
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "the object-cache drop-in moved from the redis target to the valkey one"),
              c.redisConfLeft ? 0 : 1);
  }
}

// A server on a loopback port that answers each command with `answer`.
struct ScriptedServer : kelvra::testing::LoopbackServer {
  explicit ScriptedServer(std::function<std::string(const std::string& request)> answer)
      : LoopbackServer(std::move(answer), 0, kelvra::testing::LoopbackTurn::EachRead) {}
};

// What real Redis cannot be made to do: a SCAN of the wrong shape, a copy
// that outlasts its budget. Stand-in servers, scripted per command.
TEST(ObjectCache, CopyStopsOnAMisshapenScanAndAtItsBudget) {
  // Budget time comes from this variable through the seam, so fifteen minutes can pass without
  // waiting.
  base::Time fake = base::Time::Unix(1'800'000'000);
  cacheSeams().now = [&] { return fake; };
  struct Case {
    std::string name;
    std::string scanReply;
    int64_t secondsPerScan;
    std::string error;
    std::vector<std::string> dropped;
  } cases[] = {
      {"three elements", "*3\r\n$1\r\n0\r\n*0\r\n:1\r\n", 0, "SCAN answered 3 element(s)", {}},
      {"not an array", "+OK\r\n", 0, "SCAN answered 0 element(s)", {}},
      {"out of time", "*2\r\n$2\r\n17\r\n*1\r\n$4\r\nrate\r\n", 500,
       "the copy did not finish within 15m0s; 0 key(s) had been copied",
       {"2 key(s) that rebuild themselves: rate-limit buckets, greylist entries, the scan history, and the sender "
        "lists the next reconcile re-renders"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer oldServer([&](const std::string&) {
      // The clock moves before the reply is returned, so the copier sees the later time as soon as
      // it has the answer.
      fake = fake.Add(base::Duration(c.secondsPerScan * base::Duration::Second));
      return c.scanReply;
    });
    ScriptedServer newServer([](const std::string&) { return std::string("+OK\r\n"); });
    opreg::Ctx ctx;
    BayesCopy copy = copyBayes(ctx, oldServer.address(), newServer.address());
    ASSERT_TRUE(copy.err);
    EXPECT_EQ(copy.err.Message(), c.error);
    EXPECT_EQ(copy.dropped, c.dropped);
    EXPECT_FALSE(copy.cut);
  }
  // The clock lambda refers to a local variable of this test, so it must not stay installed for
  // the tests that follow.
  cacheSeams() = CacheSeams{};
}

TEST(ObjectCache, CopyErrorNamesALongKeyCut) {
  // The 11-character prefix plus 89 makes 100, matching the $100 header in the reply below.
  const std::string key = "BAYES_SPAM_" + std::string(89, 'k');
  ASSERT_EQ(key.size(), 100u);
  ScriptedServer oldServer([&](const std::string& req) -> std::string {
    // Cursor 0 ends the scan after this one key. Every other command sent to the old server fails,
    // so the copy breaks on the key itself.
    if (req.find("SCAN") != std::string::npos)
      return "*2\r\n$1\r\n0\r\n*1\r\n$100\r\n" + key + "\r\n";
    return "-ERR gone\r\n";
  });
  ScriptedServer newServer([](const std::string&) { return std::string("+OK\r\n"); });
  opreg::Ctx ctx;
  BayesCopy copy = copyBayes(ctx, oldServer.address(), newServer.address());
  ASSERT_TRUE(copy.err);
  // The message keeps the first 80 characters, the prefix and 69 of the k's, then an ellipsis. The
  // leading minus of the error reply is dropped.
  EXPECT_EQ(copy.err.Message(), "copying \"" + key.substr(0, 80) + "…\": ERR gone");
}

}  // namespace
}  // namespace kelvra::profile
