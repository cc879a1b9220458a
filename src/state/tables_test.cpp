/*
 * Pins the node's fixed tables to known sizes and members, and checks the PHP lookups against
 * files that the tests create themselves. The table checks need no set-up, while each PHP test
 * opens a ScopedRoot before it writes through paths::At. The registry lookup is called again after
 * a file is added, so its result must follow the file tree.
 */
#include "state/tables.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "state/php.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::state {
namespace {

TEST(StateTables, PackagesPatternsAndRunIDs) {
  EXPECT_EQ(ComponentPackages().size(), 79u);
  EXPECT_TRUE(std::is_sorted(ComponentPackages().begin(), ComponentPackages().end()));
  EXPECT_TRUE(IsComponentPackage("nginx"));
  EXPECT_TRUE(IsComponentPackage("kelvra-lsphp56"));
  EXPECT_FALSE(IsComponentPackage("nginx-full"));
  EXPECT_FALSE(IsComponentPackage(""));
  EXPECT_TRUE(IsDeliveredComponentPackage("rspamd"));
  EXPECT_FALSE(IsDeliveredComponentPackage("postfix"));

  auto& p = Patterns();
  // RE2 does not throw on a bad pattern but keeps the error for ok(), so a typo in a table would
  // otherwise show up only as text that fails to match.
  for (auto* re : {&p.Username, &p.DBName, &p.FTPLogin}) EXPECT_TRUE(re->ok()) << re->pattern();
  EXPECT_TRUE(re2::RE2::FullMatch("alice", p.Username));
  EXPECT_FALSE(re2::RE2::FullMatch("Alice", p.Username));
  for (auto* re : SecretPatterns()) EXPECT_TRUE(re->ok()) << re->pattern();
  for (auto& r : ForbiddenRules()) EXPECT_TRUE(r.Pattern->ok()) << r.Name;
  EXPECT_EQ(DropinTargets().size(), 7u);
  EXPECT_EQ(DropinTargets().at("fpm").SummaryKey, "dropin.fpm.summary");
  EXPECT_LT(WAFLevel("detect"), WAFLevel("block"));

  EXPECT_TRUE(validRunID("run-1"));
  EXPECT_EQ(validRunID("").error().Message(), "run id must not be empty");
  // The message escapes the backslash, so the three characters a\b come out as a\\b between the
  // quotes; the other ids appear unchanged.
  for (std::string bad : {".", "..", "a/b", "a\\b"})
    EXPECT_EQ(validRunID(bad).error().Message(), "\"" + (bad == "a\\b" ? std::string("a\\\\b") : bad) + "\" is not a valid run id");
}

TEST(StatePHP, Registry) {
  testing::ScopedRoot root;
  auto touch = [&](const std::string& p) { testing::WriteFile(paths::At(p), ""); };
  touch("/usr/sbin/php-fpm8.5");
  touch("/opt/kelvra/php/83/sbin/php-fpm");
  // The directory name 8 gives no series key: of the three binaries placed, just 83 and 85 reach
  // the registry.
  touch("/opt/kelvra/php/8/sbin/php-fpm");
  touch("/opt/kelvra/php/83/lib/php/extensions/no-debug-zts/redis.so");
  touch("/opt/kelvra/php/83/lib/php/extensions/no-debug-zts/apcu.so");
  auto reg = PHPRegistryFor("fpm");
  ASSERT_EQ(reg.size(), 2u);
  EXPECT_EQ(reg["83"].Dot, "8.3");
  EXPECT_EQ(reg["83"].Package, "kelvra-php83");
  EXPECT_EQ(reg["83"].ServiceType, "simple");
  EXPECT_EQ(reg["85"].Package, "php8.5-fpm");
  EXPECT_EQ(phpPrefixOf(reg["85"]), "");
  EXPECT_TRUE(PHPBuildExtensions(reg["85"]).empty());
  EXPECT_EQ(phpPrefixOf(reg["83"]), "/opt/kelvra/php/83");
  // The names come back sorted and without .so, although redis.so was created first.
  EXPECT_EQ(PHPBuildExtensions(reg["83"]), (std::vector<std::string>{"apcu", "redis"}));
  // With both builds of 8.5 present, the node's own replaces the distribution's under the same
  // key.
  touch("/opt/kelvra/php/85/sbin/php-fpm");
  EXPECT_EQ(PHPRegistryFor("fpm")["85"].Package, "kelvra-php85");
  touch("/usr/local/lsws/lsphp74/bin/lsphp");
  auto ls = PHPRegistryFor("lsphp");
  ASSERT_EQ(ls.size(), 1u);
  EXPECT_EQ(ls["74"].Package, "lsphp74");
  EXPECT_EQ(ls["74"].Binary, "/usr/local/lsws/lsphp74/bin/lsphp");
}

TEST(StatePHP, CommandLineOfASeries) {
  testing::ScopedRoot root;
  // The mode matters: a binary without its execute bit counts as absent, as series 84 with 0644
  // shows.
  auto place = [&](const std::string& p, mode_t mode) {
    testing::WriteFile(paths::At(p), "#!/bin/sh\n");
    ::chmod(paths::At(p).c_str(), mode);
  };
  place("/usr/bin/php8.2", 0755);
  place("/usr/bin/php8.3", 0755);
  place("/opt/kelvra/php/83/bin/php", 0755);
  place("/opt/kelvra/php/84/bin/php", 0644);
  struct Case {
    std::string ver, want;
  } cases[] = {
      {"82", "/usr/bin/php8.2"},             // the distribution's only
      {"83", "/opt/kelvra/php/83/bin/php"},  // the node's build wins
      {"84", ""},                            // not executable
      {"85", ""},                            // none at all
      {"8.2", ""},                           // a key, not a dotted series
      {"../../usr/bin/php8.2", ""},          // never a path
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PHPCLIFor(c.ver), c.want) << c.ver;
}

}  // namespace
}  // namespace kelvra::state
