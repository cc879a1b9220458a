// The runner's work directory and configuration file, and the pinned WP-CLI
// fetched through the real curl from file:// URLs. Processes started by the
// runner are tested in the bed (wp_bed).
#include "wp/runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "appengine/catalog.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/failure_testing.hpp"

namespace kelvra::wp {
namespace {

// Gives each test a root of its own with a home for "nobody", an account that normally exists and
// can own the work directory.
class WPRunnerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running as well.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the work directory to an account";
    ::mkdir(paths::At("/home").c_str(), 0755);
    ::mkdir(home().c_str(), 0755);
    acc.Username = "nobody";
  }
  std::string home() const { return paths::At("/home/nobody"); }
  // paths::At resolves below this root, so /home and /etc in these tests are not the machine's
  // own.
  testing::ScopedRoot root;
  state::Account acc;
};

TEST_F(WPRunnerFiles, WorkDirectorySecretsAndClose) {
  auto r = newWPRunner(acc, "php", "system", "", "/x/wp-cli.phar", "/srv/site");
  ASSERT_TRUE(r) << r.error().Message();
  WPRunner& run = **r;
  const std::string dir = run.workDir();
  // rfind with position 0 tests for a prefix; the rest of the name is random.
  EXPECT_EQ(dir.rfind(home() + "/.kelvra-wp-", 0), 0u) << dir;
  struct stat st;
  // lstat, so that a link to a directory would not be taken for the directory.
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(run.socket(), "/run/mysqld/mysqld.sock") << "no database server answers here";
  // Written by newWPRunner itself, before the test calls writeSecrets.
  EXPECT_EQ(testing::ReadFile(dir + "/wp-cli.yml"), "apache_modules:\n  - mod_rewrite\n");
  ASSERT_EQ(::stat((dir + "/wp-cli.yml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, 65534u);

  // An error converts to true, so ASSERT_FALSE means the write succeeded. dbpass is listed before
  // dbcharset here to show that the file does not follow the order given.
  ASSERT_FALSE(run.writeSecrets({{"core install", {{"admin_password", "p4ss"}}}, {"config create", {{"dbpass", "d"}, {"dbcharset", "utf8"}}}}));
  // Sections and keys come out in the map's byte order: "config create" before "core install"
  // because n sorts before r, and "dbcharset" before "dbpass".
  const std::string good = "apache_modules:\n  - mod_rewrite\nconfig create:\n  dbcharset: \"utf8\"\n  dbpass: \"d\"\n"
                           "core install:\n  admin_password: \"p4ss\"\n";
  EXPECT_EQ(testing::ReadFile(dir + "/wp-cli.yml"), good);
  // One value for each character refusedInValue rejects.
  for (std::string bad : {"it's", "a\"b", "a\\b", "a\nb", "a\rb", "a\tb"}) {
    base::Error err = run.writeSecrets({{"config create", {{"dbpass", bad}}}});
    ASSERT_TRUE(err);
    // The message does not repeat the refused value.
    EXPECT_EQ(err.Message(), "a generated credential contains characters this config writer refuses");
    EXPECT_EQ(testing::ReadFile(dir + "/wp-cli.yml"), good) << "the earlier file stays";
  }

  // The account plants a link where root writes: it is replaced, never followed.
  const std::string victim = paths::At("/etc/victim");
  testing::WriteFile(victim, "root's own\n");
  ::unlink((dir + "/wp-cli.yml").c_str());
  ASSERT_EQ(::symlink(victim.c_str(), (dir + "/wp-cli.yml").c_str()), 0);
  ASSERT_FALSE(run.writeSecrets({}));
  EXPECT_EQ(testing::ReadFile(victim), "root's own\n");
  ASSERT_EQ(::lstat(victim.c_str(), &st), 0);
  // Still owned by root, so neither the content nor the change of owner went through the link.
  EXPECT_EQ(st.st_uid, 0u);
  ASSERT_EQ(::lstat((dir + "/wp-cli.yml").c_str(), &st), 0);
  // The rename put a regular file in the place of the link itself.
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // Links and directories in the tree are removed, never followed out of it.
  testing::WriteFile(paths::At("/etc/keep/file"), "x");
  // "cache" is a link out of the tree and "packages" a real nested one: close has to unlink the
  // first without entering it and descend into the second.
  ASSERT_EQ(::symlink(paths::At("/etc/keep").c_str(), (dir + "/cache").c_str()), 0);
  testing::WriteFile(dir + "/packages/a/b/c", "x");
  run.close();
  EXPECT_NE(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(testing::ReadFile(paths::At("/etc/keep/file")), "x");
  run.close();  // twice is harmless
}

TEST_F(WPRunnerFiles, EnvironmentAndCommandLine) {
  acc.Username = "nobody";
  auto r = newWPRunner(acc, "/opt/kelvra/php/84/bin/php", "8.4", "84", "/p/wp.phar", "/srv/site");
  ASSERT_TRUE(r) << r.error().Message();
  const std::string dir = (*r)->workDir();
  // HOME is the plain path while the WP_CLI paths use the rooted work directory. Comparing the
  // whole vector also catches any extra variable.
  EXPECT_EQ((*r)->environment(),
            (std::vector<std::string>{"HOME=/home/nobody", "USER=nobody",
                                      "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8",
                                      "WP_CLI_CONFIG_PATH=" + dir + "/wp-cli.yml", "WP_CLI_CACHE_DIR=" + dir + "/cache",
                                      "WP_CLI_PACKAGES_DIR=" + dir + "/packages", "WP_CLI_DISABLE_AUTO_CHECK_UPDATE=1"}));
  // Fixes the order as well as the content: PHP settings, the phar, the runner's own options, then
  // the caller's arguments.
  EXPECT_EQ((*r)->commandLine({"core", "version"}),
            (std::vector<std::string>{"-d", "memory_limit=512M", "-d", "detect_unicode=0", "-d",
                                      "mysqli.default_socket=/run/mysqld/mysqld.sock", "-d",
                                      "pdo_mysql.default_socket=/run/mysqld/mysqld.sock", "/p/wp.phar",
                                      "--path=/srv/site", "--no-color", "core", "version"}));
}

TEST_F(WPRunnerFiles, UnknownUserAndLinkedHome) {
  acc.Username = "no-such-user-here";
  // The user lookup fails before the home is opened, so the missing home of this user plays no
  // part.
  EXPECT_NE(newWPRunner(acc, "php", "system", "", "p", "/s").error().Message().find("unix user no-such-user-here not found"),
            std::string::npos);
  // SetUp made this home and it is still empty, since the first attempt stopped early; rmdir needs
  // it empty before the link can take its name.
  acc.Username = "nobody";
  ::rmdir(home().c_str());
  ASSERT_EQ(::symlink(paths::At("/etc").c_str(), home().c_str()), 0);
  EXPECT_FALSE(newWPRunner(acc, "php", "system", "", "p", "/s")) << "a home that is a link is not entered";
}

// The pinned program file fetched with the real curl from file:// URLs.
TEST(EnsureWPCLI, DownloadChecksAndKeeps) {
  // No fixture and no root needed here: ensureWPCLI gives no file to another account.
  testing::ScopedRoot root;
  testing::TempDir src;
  const std::string good = src.path() + "/good.phar", other = src.path() + "/other.phar";
  testing::WriteFile(good, "<?php echo 'stand-in WP-CLI';\n");
  testing::WriteFile(other, "<?php echo 'something else';\n");
  // Results come in the order asked for, so (*sums)[0] is the SHA-512 and (*sums)[1] the SHA-256
  // throughout.
  auto sums = appengine::appFileDigests(good, {"sha512", "sha256"});
  ASSERT_TRUE(sums);
  // Rewrites the node file between steps; the pin is read again on each check. An empty SHA-256
  // falls back to the built-in one, an empty SHA-512 means it is not checked.
  auto node = [&](const std::string& url, const std::string& sha512, const std::string& sha256) {
    testing::WriteFile(paths::At("/etc/kelvra/node.yaml"),
                       "hostname: n1.example\nwordpress:\n  wp_cli_url: \"" + url + "\"\n  wp_cli_sha512: \"" + sha512 +
                           "\"\n  wp_cli_sha256: \"" + sha256 + "\"\n");
  };
  std::vector<std::string> log;
  opreg::Ctx ctx;
  ctx.Log = [&](const std::string& l) { log.push_back(l); };
  const std::string phar = paths::At(std::string(kWPCLIPhar));

  // The built-in SHA-256 (the real release's) refuses the stand-in.
  node("file://" + good, "", "");
  // No SHA-512 is configured, so the message shows the SHA-256 pair.
  EXPECT_EQ(failure(ensureWPCLI(ctx).error()),
            "checksum_mismatch/: the downloaded WP-CLI does not match its pinned checksum (got " + (*sums)[1] +
                ", expected " + std::string(kWPCLISHA256) + "); nothing was installed");
  EXPECT_NE(::access(phar.c_str(), F_OK), 0);

  // Both digests are given because the built-in SHA-256 would otherwise still be required and
  // refuse this file.
  node("file://" + good, (*sums)[0], (*sums)[1]);
  log.clear();
  auto got = ensureWPCLI(ctx);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, phar);
  // Exactly one line, so one call made one download.
  EXPECT_EQ(log, std::vector<std::string>{"fetching WP-CLI 2.12.0"});
  struct stat st;
  ASSERT_EQ(::stat(phar.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(wpPharVerified(phar).ok);
  EXPECT_EQ(wpPharVerified(phar).sha512, (*sums)[0]);
  log.clear();
  // Path, size and modification time are unchanged, so the remembered digests answer and curl is
  // not started.
  ASSERT_TRUE(ensureWPCLI(ctx));
  EXPECT_TRUE(log.empty()) << "an intact file is not fetched again";

  // A truncated file is fetched again and replaced.
  ASSERT_EQ(::truncate(phar.c_str(), 5), 0);
  // The new size of 5 bytes no longer fits the remembered key, so the file is hashed again and
  // fails the pin.
  EXPECT_FALSE(wpPharVerified(phar).ok);
  ASSERT_TRUE(ensureWPCLI(ctx));
  EXPECT_EQ(testing::ReadFile(phar), testing::ReadFile(good));

  // A failed download keeps the old file, leaves no temporary behind.
  ASSERT_EQ(::truncate(phar.c_str(), 5), 0);
  node("file://" + src.path() + "/missing.phar", (*sums)[0], "");
  auto failed = ensureWPCLI(ctx);
  ASSERT_FALSE(failed);
  // Only the start is compared, because the random temporary name follows "-o".
  EXPECT_EQ(failure(failed.error()).rfind("download_failed/: WP-CLI 2.12.0 could not be downloaded from file://" +
                                              src.path() + "/missing.phar: curl -fsSL --max-time 180 -o ",
                                          0),
            0u)
      << failure(failed.error());
  // Still the truncated file: a failed download neither replaces nor deletes what is installed,
  // even when that fails the pin itself.
  EXPECT_EQ(testing::ReadFile(phar).size(), 5u);
  // Another file with the SHA-512 set and matching nothing.
  node("file://" + other, (*sums)[0], "");
  // The download itself works this time and the digests refuse it. The empty SHA-256 brings the
  // built-in one back, and this file matches neither.
  EXPECT_EQ(failure(ensureWPCLI(ctx).error()).rfind("checksum_mismatch/: ", 0), 0u);
  EXPECT_EQ(testing::ReadFile(phar).size(), 5u);
  // Covers the failed download and the refused one together: a temporary surviving from either
  // would be listed beside the phar.
  for (const auto& e : std::filesystem::directory_iterator(base::DirOf(phar)))
    EXPECT_EQ(e.path().string(), phar) << "no download left behind";
}

}  // namespace
}  // namespace kelvra::wp
