// The presets' rendered drop-ins against the real daemons of the test bed:
// MariaDB 10.11 reads the mariadb texts (mariadbd parses every option for
// --verbose --help and refuses an unknown one) and Redis 7.0 takes the valkey
// texts. (The sysctl keys are checked on the host: the bed's network namespace
// hides the kernel-wide net.core keys.) Valkey is not in Debian 12; it reads
// maxmemory and maxmemory-policy the same way Redis does, so Redis checks them.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "testsupport/inbed.hpp"
#include "profile/profile.hpp"
#include "sys/process.hpp"

namespace kelvra::profile {
namespace {

TEST(PresetsInBed, RenderedDropinsAreAcceptedByTheDaemons) {
  if (!testing::InBed()) return;
  int port = 6500;
  for (const std::string& name : ProfileNames()) {
    for (int64_t memory : {4096, 1024}) {
      SCOPED_TRACE(name + " at " + std::to_string(memory) + " MB");
      auto p = LoadNodeProfile(name);
      ASSERT_TRUE(p) << p.error().Message();
      auto r = Resolve(*p, memory);
      ASSERT_TRUE(r) << r.error().Message();
      for (const auto& [target, text] : r->Dropins) {
        const std::string file = "/tmp/kv-preset-" + target + ".conf";
        ASSERT_TRUE(base::WriteFileAtomic(file, text, 0644));
        if (target == "mariadb") {
          sys::Completed c = kelvra::testing::ShellInBed("mariadbd --defaults-file=" + file +
                                                         " --user=mysql --verbose --help 2>&1 >/dev/null");
          EXPECT_FALSE(c.err) << c.out << c.errout << text;
        } else if (target == "valkey") {
          ++port;
          const std::string p = std::to_string(port);
          sys::Completed c = kelvra::testing::ShellInBed("redis-server " + file + " --port " + p +
                                " --bind 127.0.0.1 --daemonize yes --save '' --dir /tmp --pidfile /tmp/kv-" + p +
                                ".pid && sleep 0.5 && redis-cli -p " + p + " CONFIG GET maxmemory-policy && redis-cli -p " +
                                p + " CONFIG GET maxmemory; redis-cli -p " + p + " SHUTDOWN NOSAVE >/dev/null");
          ASSERT_FALSE(c.err) << c.out << c.errout;
          const int64_t percent = name == "wordpress" ? 10 : 15;
          const int64_t mb = *memPct(memory, percent);
          EXPECT_NE(c.out.find("maxmemory\n" + std::to_string(mb * 1024 * 1024) + "\n"), std::string::npos) << c.out;
          EXPECT_NE(c.out.find("volatile-lru"), std::string::npos) << c.out;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kelvra::profile
