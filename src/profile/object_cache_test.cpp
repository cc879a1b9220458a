#include "profile/object_cache.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/paths.hpp"
#include "state/cache_migration.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::profile {
namespace {

TEST(CacheMigrationRecord, RoundTripAndMode) {
  testing::ScopedRoot root;
  auto none = state::LoadCacheMigration();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  state::CacheMigration m{.At = *base::ParseRFC3339("2026-12-14T05:30:00.123456789Z"),
                          .From = "redis-server 5:7.0.15-1", .To = "valkey-server 8.1.1",
                          .RestorePoint = "/var/lib/kelvra/cache-migrate/20261214T053000Z",
                          .Bayes = {.Present = true, .LearnsBefore = 1000, .LearnsAfter = 900, .Retrained = true,
                                    .Reason = "r"}};
  ASSERT_FALSE(state::SaveCacheMigration(m));
  const std::string path = paths::At("/var/lib/kelvra/cache-migration.json");
  const std::string text = testing::ReadFile(path);
  EXPECT_TRUE(text.starts_with("{\n  \"at\": \"2026-12-14T05:30:00.123456789Z\",\n  \"from\": ")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = state::LoadCacheMigration();
  ASSERT_TRUE(back && back->has_value());
  EXPECT_EQ((*back)->Bayes.LearnsAfter, 900);
  EXPECT_FALSE((*back)->Bayes.Preserved());
  EXPECT_TRUE(state::CacheBayes{}.Preserved());
  EXPECT_TRUE((state::CacheBayes{.Present = true, .LearnsBefore = 5, .LearnsAfter = 5}.Preserved()));
  testing::WriteFile(path, "{\"at\": ");
  EXPECT_FALSE(state::LoadCacheMigration());
}

TEST(ObjectCache, LegacyConfStaysReadable) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testing::ScopedRoot root;
  testing::WriteFile(paths::At("/etc/redis/redis.conf"), "port 6379\n");
  ::chmod(paths::At("/etc/redis/redis.conf").c_str(), 0600);
  ASSERT_FALSE(keepLegacyCacheConfReadable("/etc/redis/redis.conf", "root"));
  struct stat st{};
  ASSERT_EQ(::stat(paths::At("/etc/redis/redis.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_FALSE(keepLegacyCacheConfReadable("/etc/redis/missing.conf", "root"));
  EXPECT_FALSE(keepLegacyCacheConfReadable("/etc/redis/redis.conf", "no-such-group-kv"));
  ASSERT_EQ(::symlink("redis.conf", paths::At("/etc/redis/link.conf").c_str()), 0);
  base::Error link = keepLegacyCacheConfReadable("/etc/redis/link.conf", "root");
  ASSERT_TRUE(link);
  EXPECT_TRUE(link.Message().starts_with("not opened as a plain file, so left as it is: ")) << link.Message();
  ASSERT_EQ(::mkfifo(paths::At("/etc/redis/fifo.conf").c_str(), 0600), 0);
  base::Error fifo = keepLegacyCacheConfReadable("/etc/redis/fifo.conf", "root");
  ASSERT_TRUE(fifo);
  EXPECT_EQ(fifo.Message(), "is a named pipe, not a regular file; left as it is");
}

TEST(ObjectCache, ServerNameFromInfo) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof sin;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
  const std::vector<std::string> replies = {"$32\r\n# Server\r\nredis_version:7.0.15\r\n\r\n",
                                            "$51\r\nredis_version:7.2.4\r\nvalkey_version:8.1.1\r\nx:1234\r\n\r\n",
                                            "-ERR no\r\n"};
  std::thread server([&] {
    for (const auto& r : replies) {
      int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      char buf[256];
      (void)::recv(c, buf, sizeof buf, 0);
      (void)::send(c, r.data(), r.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  });
  EXPECT_EQ(cacheServerName(addr), "redis");
  EXPECT_EQ(cacheServerName(addr), "valkey");
  EXPECT_EQ(cacheServerName(addr), "");
  server.join();
  ::close(fd);
  EXPECT_EQ(cacheServerName(addr), "");
}

TEST(ObjectCache, DoctorRow) {
  testing::ScopedRoot root;
  sys::StandIns standins;
  standins.Add("dpkg-query", "printf 'install ok installed\\t8.1.1'");
  standins.Add("systemctl", "exit 0");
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
  m.Bayes.LearnsAfter = 900;
  m.Bayes.Reason = "the classifier reports 900 learns and the old server reported 1000";
  ASSERT_FALSE(state::SaveCacheMigration(m));
  auto retrained = checkCacheMigration(node);
  EXPECT_TRUE(retrained.OK);
  EXPECT_TRUE(retrained.Warn);
  EXPECT_EQ(retrained.DetailMsgs.at(0).Key, "check.detail.cache-bayes-retrained");
  EXPECT_EQ(retrained.DetailMsgs.at(0).Args.at("path"), "/rp");
  m.Bayes = {};
  ASSERT_FALSE(state::SaveCacheMigration(m));
  EXPECT_EQ(checkCacheMigration(node).Detail, "Valkey 8.1.1 — moved off Redis on 2026-12-14");

  standins.Add("systemctl", "exit 3");
  auto down = checkCacheMigration(node);
  EXPECT_FALSE(down.OK);
  EXPECT_EQ(down.DetailMsgs.at(0).Key, "check.detail.cache-down");
  testing::WriteFile(paths::At("/var/lib/kelvra/cache-migration.json"), "not json");
  auto unreadable = checkCacheMigration(node);
  EXPECT_FALSE(unreadable.OK);
  EXPECT_EQ(unreadable.DetailMsgs.at(0).Key, "check.detail.cache-record-unreadable");
}

}  // namespace
}  // namespace kelvra::profile
