// WordPress restore points on a real WordPress and MariaDB in the daemon
// test bed, through the test-bed binary's command line as root. WP-CLI is
// the stand-in of tests/wpcli (WP-CLI itself is not packaged for Debian and
// cannot be fetched here); its `db export -` and `db import -` run the
// bed's mariadb-dump and mariadb with the site's own login, and it records
// the export's arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/wordpress.hpp"
#include "wpupdate/point_ops.hpp"
#include "wpupdate/snapshot.hpp"

namespace kelvra::wpupdate {
namespace {

using testing::Bed;
using testing::BedResult;

constexpr const char* kDomain = "press.example";
constexpr const char* kAccount = "press";

// The cases share one WordPress site, set up once for the suite, and its files and database carry
// over from case to case. Each case therefore puts in place the content it compares, and takes its
// own restore point before changing anything.
class WPPointsBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files() = testing::ManagedWordPress(Bed::Shared(), kAccount, kDomain);
    // An empty password means there is no usable login, so the suite stops here instead of failing
    // later in each case.
    ASSERT_FALSE(files().Password.empty());
  }
  // A static inside a function is built on first use, and returning a reference lets the suite's
  // set-up assign the site that the cases read afterwards.
  static testing::WordPressFiles& files() {
    static testing::WordPressFiles f;
    return f;
  }
  // For commands whose answer is a JSON record. Cases that expect a refusal, or read the plain
  // text listing, run the command themselves to get at its status, output and error text.
  template <class T>
  static T run(const std::vector<std::string>& args) {
    return testing::KelvctlJSON<T>(Bed::Shared(), args);
  }
  static std::string site(const std::string& rel) { return testing::ManagedDocroot(kAccount, kDomain) + "/" + rel; }
  // Directory and file both end up owned by the site's account, as the site's own files would be,
  // whoever wrote them.
  static void put(const std::string& rel, const std::string& content) {
    Bed& b = Bed::Shared();
    b.Exec({"install", "-d", "-o", kAccount, "-g", kAccount, site(rel.substr(0, rel.rfind('/')))});
    b.WriteFile(site(rel), content);
    b.Exec({"chown", std::string(kAccount) + ":" + kAccount, site(rel)});
  }
  // A failed cat gives "(missing)", so a case can tell an absent file from an empty one.
  static std::string read(const std::string& rel) {
    BedResult r = Bed::Shared().Exec({"cat", site(rel)});
    return r.status == 0 ? r.out : "(missing)";
  }
  // Returns standard output alone and does not look at the status. A single value comes back with
  // its line end, hence comparisons such as "Shop\n".
  static std::string sql(const std::string& q) {
    return Bed::Shared().Exec({"mysql", "--protocol=socket", "-N", "-B", "-e", q}).out;
  }
  static std::string blogname() {
    return sql("SELECT option_value FROM " + files().Database + ".wp_options WHERE option_name = 'blogname'");
  }
};

TEST_F(WPPointsBed, FullLeavesUploadsOutAndPutsTheRestBack) {
  // The photo exists before the restore point and is changed after it. As uploads are left out,
  // the restore must keep the newer text.
  put("wp-content/uploads/2026/photo.txt", "old photo");
  auto snap = run<WPSnapshot>({"wp", "snapshot", kDomain, "--note", "  before the test  "});
  EXPECT_EQ(snap.Paths, (std::vector<std::string>{"."}));
  EXPECT_EQ(snap.Excluded.front(), "wp-content/uploads");
  EXPECT_EQ(snap.CopyMode, "copy");
  EXPECT_EQ(snap.Database, "database.sql.gz");
  EXPECT_EQ(snap.Reason, "manual");
  // The spaces around the note given on the command line are trimmed, while those inside it stay.
  EXPECT_EQ(snap.Note, "before the test");
  // test gives 1 for a path that does not exist and a higher status for an error of its own, so
  // the exact value is compared.
  EXPECT_EQ(Bed::Shared().Exec({"test", "-e", snap.Root + "/files/wp-content/uploads/2026/photo.txt"}).status, 1);
  // The dump holds the site's data, so the directory is open to its owner alone (700) and the dump
  // is readable by its owner alone (600).
  EXPECT_EQ(Bed::Shared().Exec({"stat", "-c", "%a", snap.Root, snap.Root + "/database.sql.gz"}).out, "700\n600\n");
  BedResult dump = Bed::Shared().Sh("zcat " + snap.Root + "/database.sql.gz");
  EXPECT_NE(dump.out.find("CREATE TABLE `wp_options`"), std::string::npos) << dump.out.substr(0, 400);
  EXPECT_NE(dump.out.find("INSERT INTO `wp_options`"), std::string::npos);

  put("wp-content/uploads/2026/photo.txt", "new photo");
  // A plugin added after the restore point. It has to be gone afterwards, which shows that the
  // restore replaces the tree and does not merely copy files over it.
  put("wp-content/plugins/late/late.php", "<?php\n/*\nPlugin Name: Late\n*/\n");
  put("index.php", "<?php // broken");
  ASSERT_EQ(sql("UPDATE " + files().Database + ".wp_options SET option_value = 'changed' WHERE option_name = 'blogname'"), "");
  // The site is given in capitals to show that the domain is matched without regard to case.
  auto back = run<WPRestoreResult>({"wp", "restore", snap.ID, "--site", "PRESS.example"});
  EXPECT_TRUE(back.Files);
  EXPECT_TRUE(back.Database);
  EXPECT_EQ(read("wp-content/plugins/late/late.php"), "(missing)");
  EXPECT_EQ(read("wp-content/uploads/2026/photo.txt"), "new photo");
  EXPECT_NE(read("index.php"), "<?php // broken");
  EXPECT_EQ(blogname(), "Shop\n");
  // Also proves that index.php is there: the comparison of its content above would pass for a
  // missing file as well.
  EXPECT_EQ(Bed::Shared().Exec({"stat", "-c", "%U", site("index.php")}).out, std::string(kAccount) + "\n");
  // The card describes the restored site.
  BedResult sites = testing::Kelvctl(Bed::Shared(), {"wp", "sites", "--site", kDomain});
  EXPECT_NE(sites.out.find("\"checked_at\""), std::string::npos) << sites.out;
}

TEST_F(WPPointsBed, EverythingBringsTheUploadsBack) {
  put("wp-content/uploads/2026/kept.txt", "as taken");
  auto snap = run<WPSnapshot>({"testbed", "wp-point", "take", "--site", kDomain, "--scope", "everything"});
  ASSERT_FALSE(snap.ID.empty());
  // The uploads must not be on the exclusion list. The other cases' default scope puts them there.
  EXPECT_EQ(std::find(snap.Excluded.begin(), snap.Excluded.end(), "wp-content/uploads"), snap.Excluded.end());
  put("wp-content/uploads/2026/kept.txt", "changed");
  put("wp-content/uploads/2026/added.txt", "added");
  // With the database off, the case rests on the files alone.
  run<WPRestoreResult>({"wp", "restore", snap.ID, "--database", "off"});
  EXPECT_EQ(read("wp-content/uploads/2026/kept.txt"), "as taken");
  // A file added since the restore point disappears, so in this scope the uploads are replaced
  // like the rest of the tree and not merged.
  EXPECT_EQ(read("wp-content/uploads/2026/added.txt"), "(missing)");
}

TEST_F(WPPointsBed, DatabaseOnlyAndTheListing) {
  auto snap = run<WPSnapshot>({"wp", "snapshot", kDomain, "--files", "off"});
  // Without files there are no paths, no copy mode and no files directory. The empty values are
  // how a reader of the record can tell a database-only restore point.
  EXPECT_TRUE(snap.Paths.empty());
  EXPECT_EQ(snap.CopyMode, "");
  EXPECT_EQ(snap.Files, 0);
  EXPECT_EQ(Bed::Shared().Exec({"test", "-e", snap.Root + "/files"}).status, 1);
  // Run without --json, because the text listing itself is under test here.
  BedResult text = Bed::Shared().Exec({"env", "KELVCTL_TESTBED_CLI=1", Bed::Shared().TestbedBinary(), "wp", "snapshots",
                                       "--site", kDomain});
  EXPECT_NE(text.out.find(snap.ID), std::string::npos) << text.out;
  const std::string line = text.out.substr(text.out.find(snap.ID), 90);
  EXPECT_NE(line.find(" db "), std::string::npos) << line;
  // No part is named, so the restore takes what the restore point holds: the database, and no
  // files.
  auto back = run<WPRestoreResult>({"wp", "restore", snap.ID});
  EXPECT_FALSE(back.Files);
  EXPECT_TRUE(back.Database);
  // Turning off the one part this restore point has is accepted and restores nothing, whereas
  // taking a restore point with both parts off is refused below.
  auto off = run<WPRestoreResult>({"wp", "restore", snap.ID, "--database", "off"});
  EXPECT_FALSE(off.Files);
  EXPECT_FALSE(off.Database);
  BedResult both = testing::Kelvctl(Bed::Shared(), {"wp", "snapshot", kDomain, "--files", "off", "--database", "off"});
  EXPECT_NE(both.status, 0);
  EXPECT_NE(both.err.find("would restore nothing"), std::string::npos) << both.err;
}

TEST_F(WPPointsBed, NoTablespacesOnlyOnAMySQLNode) {
  Bed& b = Bed::Shared();
  b.Exec({"rm", "-f", "/tmp/wpcli-export-args"});
  run<WPSnapshot>({"wp", "snapshot", kDomain, "--files", "off"});
  // Puts a database section with the mysql engine at the top of the node's configuration. The next
  // command must pick it up from there.
  ASSERT_EQ(b.Sh("sed -i '1i database:\\n  engine: mysql' /etc/kelvra/node.yaml").status, 0);
  run<WPSnapshot>({"wp", "snapshot", kDomain, "--files", "off"});
  // Taken out again before the comparison, so a mismatch does not leave later cases on a node set
  // to mysql.
  b.Sh("sed -i '/^database:$/,/^  engine: mysql$/d' /etc/kelvra/node.yaml");
  // First line from the export before the engine was set, second from the one after it; they
  // differ in --no-tablespaces alone.
  EXPECT_EQ(b.Exec({"cat", "/tmp/wpcli-export-args"}).out,
            "--single-transaction --skip-lock-tables --quick --default-character-set=utf8mb4\n"
            "--single-transaction --skip-lock-tables --quick --default-character-set=utf8mb4 --no-tablespaces\n");
}

TEST_F(WPPointsBed, ASixthTakePrunesOnlyThatSitesOldest) {
  Bed& b = Bed::Shared();
  // Another site's restore point, older than all of this site's.
  b.Exec({"install", "-d", "-m", "0700", "/var/lib/kelvra/wp/snapshots/other.example-20200101T000000Z-aaaaaa"});
  // A hand-written record is enough for the listing. Its date in 2020 makes it the first to go if
  // pruning went by age across sites.
  b.WriteFile("/var/lib/kelvra/wp/snapshots/other.example-20200101T000000Z-aaaaaa/snapshot.json",
              R"({"id":"other.example-20200101T000000Z-aaaaaa","site":"other.example","account":"other",)"
              R"("created_at":"2020-01-01T00:00:00Z","reason":"manual","root":"/var/lib/kelvra/wp/snapshots/)"
              R"(other.example-20200101T000000Z-aaaaaa","copy_mode":"","bytes":0,"files":0})");
  std::vector<WPSnapshot> taken;
  // Restore points left by earlier cases do no harm: the limit is five for the site, and the last
  // five takes of this loop push out whatever is older.
  for (int i = 0; i < 6; i++) taken.push_back(run<WPSnapshot>({"wp", "snapshot", kDomain, "--files", "off"}));
  auto mine = run<WPSnapshotList>({"wp", "snapshots", "--site", kDomain});
  ASSERT_EQ(mine.size(), 5u);
  for (const WPSnapshot& s : mine) EXPECT_NE(s.ID, taken[0].ID);
  // The listing is newest first, so the sixth take leads and the first one, taken[0], has been
  // pruned.
  EXPECT_EQ(mine.front().ID, taken[5].ID);
  EXPECT_EQ(run<WPSnapshotList>({"wp", "snapshots", "--site", "other.example"}).size(), 1u);
}

// A chain of 3,000 directories in the site (its path far past PATH_MAX),
// taken and put back by `wp snapshot` and `wp restore` under 1,024 open
// files: the restore point holds all of it and the restore brings back all
// of it. A restore point that lost a file is refused and the live tree
// stays as it was.
TEST_F(WPPointsBed, ADeepTreeUnderAThousandOpenFilesComesBackWhole) {
  Bed& b = Bed::Shared();
  const std::string top = site("deep");
  // Runs the Perl `code` in the deepest directory of the chain below `root`
  // (one process, relative steps: the path is longer than the kernel takes).
  auto atBottom = [&](const std::string& root, const std::string& code) {
    // Each step dies if its directory is missing, so a chain that came back short shows as a
    // failed status and no output. As one path, 3,000 times "/d" is 6,000 bytes, past the kernel's
    // limit of 4,096.
    return b.Exec({"perl", "-e", "chdir $ARGV[0] or die; for (1 .. 3000) { chdir 'd' or die } " + code, root});
  };
  ASSERT_EQ(b.Exec({"install", "-d", "-o", kAccount, "-g", kAccount, top}).status, 0);
  // getpwnam returns name, password, user id and group id; the first two are skipped. Each
  // directory is given to the account before stepping into it, while its relative name still
  // reaches it.
  BedResult made = b.Exec({"perl", "-e",
                 "my (undef, undef, $u, $g) = getpwnam($ARGV[1]); chdir $ARGV[0] or die; "
                 "for (1 .. 3000) { mkdir 'd' or die; chown $u, $g, 'd'; chdir 'd' or die } "
                 "open my $f, '>', 'bottom.txt' or die; print $f \"v1\\n\"; close $f; chown $u, $g, 'bottom.txt'",
                 top, kAccount});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string cat = "open my $f, '<', 'bottom.txt' or exit 1; print <$f>";
  // 1,024 open files against 3,000 levels: a walk that keeps one descriptor open per level would
  // run out about a third of the way down.
  auto limited = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"prlimit", "--nofile=1024", "env", "KELVCTL_TESTBED_CLI=1", b.TestbedBinary()};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("--json");
    return b.Exec(argv);
  };
  BedResult taken = limited({"wp", "snapshot", kDomain, "--database", "off"});
  ASSERT_EQ(taken.status, 0) << taken.out << taken.err;
  WPSnapshot snap;
  ASSERT_TRUE(base::UnmarshalJSON(taken.out, snap)) << taken.out;
  EXPECT_EQ(atBottom(snap.Root + "/files/deep", cat).out, "v1\n");

  // One changed file and one new file at the very bottom, so both putting back and removing have
  // to reach the last level.
  ASSERT_EQ(atBottom(top, "open my $f, '>', 'bottom.txt' or die; print $f \"broken\\n\"; "
                          "open my $n, '>', 'new.txt' or die")
                .status,
            0);
  BedResult back = limited({"wp", "restore", snap.ID});
  ASSERT_EQ(back.status, 0) << back.out << back.err;
  EXPECT_EQ(atBottom(top, cat).out, "v1\n");
  // A broken chain would give a non-zero status here too. The read just above has already shown
  // that the bottom can be reached.
  EXPECT_NE(atBottom(top, "exit(-e 'new.txt' ? 0 : 1)").status, 0);
  // Field 4 of lstat is the owner's user id, turned back into a name: the restore has to return
  // ownership at full depth as well.
  EXPECT_EQ(atBottom(top, "print scalar(getpwuid((lstat 'bottom.txt')[4])), \"\\n\"").out,
            std::string(kAccount) + "\n");

  // The restore point loses a file: nothing live is replaced.
  ASSERT_EQ(atBottom(top, "open my $f, '>', 'bottom.txt' or die; print $f \"broken\\n\"").status, 0);
  // Takes one file out of the restore point behind the command's back, leaving its record as it
  // was.
  ASSERT_EQ(atBottom(snap.Root + "/files/deep", "unlink 'bottom.txt' or die").status, 0);
  BedResult refused = limited({"wp", "restore", snap.ID});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("is not whole"), std::string::npos) << refused.err;
  // The live file still has the text written just before the refused restore, so the check comes
  // before anything is replaced.
  EXPECT_EQ(atBottom(top, cat).out, "broken\n");
  // Removes the deep tree, which later cases would otherwise copy along with the site, and the
  // restore point that is no longer whole.
  b.Exec({"rm", "-rf", top, snap.Root});
}

TEST_F(WPPointsBed, AnExportPastItsLimitFailsAndLeavesNoFile) {
  Bed& b = Bed::Shared();
  b.WriteFile("/srv/wpcli/export-sleep", "5");
  BedResult r = testing::Kelvctl(b, {"testbed", "wp-point", "dump", "--site", kDomain, "--out", "/root/slow.sql.gz",
                                     "--limit", "1s"});
  // Removed before the checks, so that a failing one does not leave later exports slowed down.
  b.Exec({"rm", "-f", "/srv/wpcli/export-sleep"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("did not finish within 1s"), std::string::npos) << r.err;
  // A dump cut short must not stay behind under the name of a finished one.
  EXPECT_NE(b.Exec({"test", "-e", "/root/slow.sql.gz"}).status, 0);
}

}  // namespace
}  // namespace kelvra::wpupdate
