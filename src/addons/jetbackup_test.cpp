// The JetBackup driver's pure parts: the suite rewrite of the JetApps apt
// sources, the suite pin over a rooted sources directory, and the preflight
// rows over a rooted /etc/os-release. Real package work runs in the bed.
#include "addons/jetbackup.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/paths.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::addons {
namespace {

using testing::ReadFile;
using testing::ScopedRoot;
using testing::WriteFile;

// Each case rewrites towards noble and compares the whole text, so the changed suite and the
// spacing of the lines left alone are checked together.
TEST(JetAppsRewriteSuite, PinsTheRepositorysSuiteField) {
  ScopedRoot root;  // no vendors.yaml: the built-in repository host
  struct Case {
    std::string in, want;
  } cases[] = {
      {"deb [signed-by=/usr/share/keyrings/jetapps-archive-keyring.gpg] https://repo.jetlicense.com/ubuntu jammy/base "
       "main\n",
       "deb [signed-by=/usr/share/keyrings/jetapps-archive-keyring.gpg] https://repo.jetlicense.com/ubuntu noble/base "
       "main\n"},
      // A rewritten line gets single spaces; the lines around it keep theirs.
      {"# JetApps\ndeb  https://repo.jetlicense.com/ubuntu\tfocal/stable   main\n\ndeb  http://deb.debian.org/debian "
       "bookworm/updates main",
       "# JetApps\ndeb https://repo.jetlicense.com/ubuntu noble/stable main\n\ndeb  http://deb.debian.org/debian "
       "bookworm/updates main"},
      // Already on the suite, or no "/" in the next field: kept exactly.
      {"deb  https://repo.jetlicense.com/ubuntu  noble/base main\n",
       "deb  https://repo.jetlicense.com/ubuntu  noble/base main\n"},
      {"deb  https://repo.jetlicense.com/ubuntu jammy main\n", "deb  https://repo.jetlicense.com/ubuntu jammy main\n"},
      // The host as the last field has nothing to rewrite.
      {"deb jammy/base https://repo.jetlicense.com/ubuntu", "deb jammy/base https://repo.jetlicense.com/ubuntu"},
      {"", ""},
  };
  // The input is printed on a mismatch, to tell the rows of the table apart.
  for (const Case& c : cases) EXPECT_EQ(jetappsRewriteSuite(c.in, "noble"), c.want) << c.in;

  // The host is a setting.
  WriteFile(paths::At("/etc/kelvra/vendors.yaml"), "repos:\n    jetapps: mirror.example\n");
  // With repos.jetapps set to mirror.example, the configured host takes the place of the built-in
  // one: the mirror's line moves from jammy to noble, while the repo.jetlicense.com line no longer
  // matches and keeps jammy. The setting is written after the table has run, because the table
  // relies on the built-in host.
  EXPECT_EQ(jetappsRewriteSuite("deb https://mirror.example/u jammy/base main\n"
                                "deb https://repo.jetlicense.com/ubuntu jammy/base main\n",
                                "noble"),
            "deb https://mirror.example/u noble/base main\n"
            "deb https://repo.jetlicense.com/ubuntu jammy/base main\n");
}

// Three files cover the choice the pin makes: one on another suite, one already on noble, and one
// whose name lacks the jetapps- prefix. A second run over the result must find nothing left to do.
TEST(JetAppsPin, RewritesOnlyTheSourcesThatNameAnotherSuite) {
  ScopedRoot root;
  const std::string dir = paths::At("/etc/apt/sources.list.d");
  WriteFile(dir + "/jetapps-a.list", "deb https://repo.jetlicense.com/ubuntu jammy/base main\n");
  ::chmod((dir + "/jetapps-a.list").c_str(), 0640);
  // Already on noble, so it must not appear in the log.
  WriteFile(dir + "/jetapps-b.list", "deb https://repo.jetlicense.com/ubuntu noble/base main\n");
  // Names the JetApps host and another suite, yet must keep its text, because its file name does
  // not start with jetapps-.
  WriteFile(dir + "/other.list", "deb https://repo.jetlicense.com/ubuntu jammy/base main\n");
  std::vector<std::string> log;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { log.push_back(l); }};
  ASSERT_FALSE(pinJetAppsSuite(ctx, "noble"));
  // Comparing the whole log, not just searching it, also proves that jetapps-b.list was not
  // reported.
  EXPECT_EQ(log, std::vector<std::string>{"pinned jetapps-a.list to the noble suite"});
  EXPECT_EQ(ReadFile(dir + "/jetapps-a.list"), "deb https://repo.jetlicense.com/ubuntu noble/base main\n");
  // The rewritten file must keep the 0640 set above; the mask 07777 drops the file type bits that
  // st_mode also carries.
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/jetapps-a.list").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ReadFile(dir + "/other.list"), "deb https://repo.jetlicense.com/ubuntu jammy/base main\n");
  // Emptied so that the second run is judged alone: a pin that rewrote files already on the suite
  // would log again here.
  log.clear();
  ASSERT_FALSE(pinJetAppsSuite(ctx, "noble"));
  EXPECT_TRUE(log.empty());
}

// The vendor repo row passes only for a codename with a JetApps suite, and its plain detail,
// message key and message arguments have to agree. The fixed positions of the other rows are
// checked along the way.
TEST(JetBackupPreflight, VendorRepoRowFollowsTheRelease) {
  ScopedRoot root;
  sys::StandIns bin;
  bin.Add("df", "exit 1");  // a disk that cannot be measured counts as enough
  const std::string noRepo =
      "JetApps publishes no repository for Ubuntu %s (it has bionic, focal, jammy, noble), and the newest of those "
      "does not substitute: its jetphp83 packages need libzip4, which %s replaced with libzip5 (2026-08-06). Until "
      "JetApps builds for this release, the node's own restic backup role is the backup path \xE2\x80\x94 kelvctl "
      "role add backup";
  // Each find returns the first placeholder still left, so the release goes in before the
  // codename.
  auto fill = [&](const std::string& release, const std::string& codename) {
    std::string t = noRepo;
    t.replace(t.find("%s"), 2, release);
    t.replace(t.find("%s"), 2, codename);
    return t;
  };
  // The release is shown in quotes and the codename bare: trixie gives "trixie" and then trixie,
  // while a file with no VERSION_CODENAME gives "" and then nothing.
  struct Case {
    std::string osRelease;
    bool ok;
    std::string detail, key, release;
  } cases[] = {
      {"NAME=Ubuntu\nVERSION_CODENAME=noble\n", true, "JetApps publishes packages for noble (suite noble)",
       "addon.check.jetappsRepo", ""},
      {"VERSION_CODENAME=\"trixie\"\n", false, fill("\"trixie\"", "trixie"), "addon.check.jetappsNoRepo",
       "\"trixie\""},
      {"NAME=Debian\n", false, fill("\"\"", ""), "addon.check.jetappsNoRepo", "\"\""},
  };
  jetbackupAddon driver;
  for (const Case& c : cases) {
    // Rewritten on each pass under the same driver object, so a codename remembered from an
    // earlier case would show up as a failure.
    WriteFile(paths::At("/etc/os-release"), c.osRelease);
    std::vector<AddonCheck> rows = driver.Preflight({.Roles = {"web"}}, {});
    // Asserted, not just expected, because the rows are indexed right below.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].Name, "memory");
    EXPECT_EQ(rows[1].Name, "disk");
    EXPECT_EQ(rows[2].Name, "ports");
    const AddonCheck& repo = rows[3];
    EXPECT_EQ(repo.Name, "vendor repo");
    EXPECT_EQ(repo.OK, c.ok) << c.osRelease;
    EXPECT_EQ(repo.Detail, c.detail);
    // The message is dereferenced next, so a missing one has to end the test here.
    ASSERT_TRUE(repo.DetailMsg);
    EXPECT_EQ(repo.DetailMsg->Key, c.key);
    EXPECT_EQ(repo.DetailMsg->Text, c.detail);
    if (!c.ok) {
      EXPECT_EQ(repo.DetailMsg->Args.at("release"), c.release);
      EXPECT_EQ(repo.DetailMsg->Args.at("suites"), "bionic, focal, jammy, noble");
    }
    // The node has only the web role; a missing backup role is reported but does not block the
    // install.
    EXPECT_TRUE(rows[4].OK);
    EXPECT_EQ(rows[4].DetailMsg->Key, "addon.check.backupRoleAbsent");
  }
  // The os-release of the last case still stands, so the vendor repo row fails here too; only the
  // backup row is looked at.
  std::vector<AddonCheck> rows = driver.Preflight({.Roles = {"backup"}}, {});
  EXPECT_EQ(rows[4].Detail, "present \xE2\x80\x94 JetBackup is installed beside it, not instead of it");
}

// The version counts only while dpkg reports the package as installed; a status line alone is not
// enough.
TEST(JetBackupVersion, OnlyOfAnInstalledPackage) {
  sys::StandIns bin;
  // dpkg-query stand-in: the status and version of jetbackup5-linux.
  bin.AddPrinter("dpkg-query");
  // Status and version are separated by a tab, and only the version comes back.
  bin.Print("install ok installed\t5.3.1-1");
  EXPECT_EQ(jetbackupVersion(), "5.3.1-1");
  bin.Print("deinstall ok config-files\t5.3.1-1");  // removed, its configuration kept
  EXPECT_EQ(jetbackupVersion(), "");
  // Exit status 1 with no output must read as not installed, not as an error.
  bin.Print("", 1);
  EXPECT_EQ(jetbackupVersion(), "");
}

}  // namespace
}  // namespace kelvra::addons
