// The cPanel and Plesk sources' names, listings and directory sources; their
// remote scripts run against a real sshd in imports_bed.
#include <gtest/gtest.h>

#include <filesystem>

#include "imports/cp_source.hpp"
#include "imports/plesk_source.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::imports {
namespace panel_source_test {

namespace fs = std::filesystem;

// Joins the User fields in listing order, so one string comparison checks both which accounts were
// found and how they were sorted. An empty list gives an empty string.
std::string users(const std::vector<importSourceAccount>& list) {
  std::string out;
  for (const auto& a : list) out += (out.empty() ? "" : " ") + a.User;
  return out;
}

using kelvra::testing::failureOf;

// Subscription names are checked with the node's domain validator, which
// the program registers at start.
class PleskNames : public ::testing::Test {
 protected:
  // gtest calls this before each test of the fixture, so the registration runs several times in
  // one process and has to stand being repeated.
  void SetUp() override { opreg::registerValidators(); }
};

// An empty expected user means that the name must be refused. The date of a backup- name is not
// held to a format, since "backup-x_y.tar" gives "y", but a user has to follow the underscore:
// "backup-x.tar" and "backup-a_.tar.gz" both fail.
TEST(CPArchiveNames, Table) {
  for (const auto& [name, user] : std::vector<std::pair<std::string, std::string>>{
           {"cpmove-alice.tar.gz", "alice"},
           {"cpmove-alice.tar.zst", "alice"},
           {"cpmove-a.b.tgz", "a.b"},
           {"backup-6.5.2024_10-31-05_bob.tar.gz", "bob"},
           {"backup-1.1.2024_00-00-00_bob.tar.bz2", "bob"},
           {"backup-x_y.tar", "y"},
           {"alice.tar.gz", ""},
           {"backup-x.tar", ""},
           {"backup-2024.tar.gz", ""},
           {"backup-a_.tar.gz", ""},
           {"cpmove-alice.zip", ""}}) {
    const cpArchiveFile f = cpArchiveName(name);
    // Folds a refusal into the empty string, so that accepted and refused names share one table.
    EXPECT_EQ(f.OK ? f.User : "", user) << name;
  }
}

TEST(CPDirSource, ListsArchivesSkipsTheRest) {
  kelvra::testing::TempDir dir;
  for (const char* n : {"cpmove-alice.tar.gz", "backup-1.1.2024_00-00-00_bob.tar.zst", "notes.txt"}) {
    // The seven bytes of "archive" are what the "7 B" in the check row and the 7 in Bytes below
    // come from.
    kelvra::testing::WriteFile(dir.path() + "/" + n, "archive");
  }
  // The name alone would pass as an archive of carol. Her absence from the listing shows that a
  // directory is passed over whatever it is called.
  fs::create_directories(dir.path() + "/cpmove-carol.tar");
  cpDirSource src(dir.path());
  auto list = src.List(nullptr);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(users(*list), "alice bob");
  // Index 1 is bob because the list is sorted by user. Ref has to be the full path, as Check and
  // Fetch get nothing else to find the file by.
  EXPECT_EQ((*list)[1].Ref, dir.path() + "/backup-1.1.2024_00-00-00_bob.tar.zst");
  auto rows = src.Check(nullptr, (*list)[0]);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Resource, "archive");
  EXPECT_EQ((*rows)[0].Detail, "7 B");
  auto f = src.Fetch(nullptr, (*list)[0], "/unused");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Label, "cpmove-alice.tar.gz");
  EXPECT_EQ(f->Bytes, 7);
  // Checks that an opener was set without calling it, so the dummy content never has to be a real
  // archive.
  EXPECT_TRUE(f->Open);

  // A directory without archives is a failure and not an empty list. Its code, empty_source, keeps
  // it apart from the path below that does not exist, which gives not_found.
  kelvra::testing::TempDir empty;
  auto none = cpDirSource(empty.path()).List(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(failureOf(none.error())->Code, "empty_source");
  EXPECT_EQ(none.error().Message(), empty.path() + " holds no cPanel archives (expected files named "
                                                   "cpmove-<user>.tar.gz or backup-<date>_<user>.tar.gz)");
  auto missing = cpDirSource(empty.path() + "/x").List(nullptr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(failureOf(missing.error())->Code, "not_found");
  cpPkgacctSource pk({.Target = "root@old.example"}, "/home/kelvra_migrate");
  cpUserSource us({.Target = "bob@old.example"}, "bob");
  EXPECT_EQ(pk.Describe(), "root@old.example (cPanel pkgacct)");
  EXPECT_EQ(us.Describe(), "bob@old.example (cPanel account backup)");
  // Both server sources are serialised, while the directory source is not.
  EXPECT_TRUE(pk.Serialised() && us.Serialised());
  EXPECT_FALSE(src.Serialised() || pk.ReusesStage() || us.ReusesStage());
  // Each source refuses a presync with the same code, and the message opens with the mode's own
  // name, so a wrong mode string shows up here too.
  for (const auto& [presync, mode] : std::vector<std::pair<base::Result<int64_t>, std::string>>{
           {src.Presync(nullptr, {}, ""), "dir"}, {pk.Presync(nullptr, {}, ""), "pkgacct"},
           {us.Presync(nullptr, {}, ""), "user"}}) {
    ASSERT_FALSE(presync);
    EXPECT_EQ(failureOf(presync.error())->Code, "no_presync");
    EXPECT_TRUE(presync.error().Message().starts_with("a " + mode + " source has no delta")) << mode;
  }
}

// The fields are user, creator, domain and a suspended flag, parted by tabs. The rows for system
// and root, the one with a blank user and the one with two fields are dropped. The carriage return
// after zed's empty flag must not count as a value, or zed would read as suspended; alice's "1"
// does count. The input has zed first, so the result also shows the sorting.
TEST(CPUserList, Parsing) {
  const auto list = parseCPUserList("zed\tres\tzed.example\t\r\nsystem\t\t\t\nroot\troot\t\t\n"
                                    " alice \troot\talice.example\t1\n\t\t\t\nshort\tx\n");
  EXPECT_EQ(users(list), "alice zed");
  EXPECT_EQ(list[0].Creator, "root");
  EXPECT_EQ(list[0].Domain, "alice.example");
  EXPECT_TRUE(list[0].Suspended);
  EXPECT_FALSE(list[1].Suspended);
}

// A subscription may hold underscores itself, as "a_b.example" does. A stamp needs ten digits, so
// "240501120" with nine is refused. The .zip name is accepted at this level; turning zip files
// away is left to the directory listing.
TEST(PleskArchiveNames, Table) {
  for (const auto& [name, sub] : std::vector<std::pair<std::string, std::string>>{
           {"backup_example.com_2405011200.tar", "example.com"},
           {"backup_example.com_2405011200_2405021200.tar", "example.com"},
           {"backup_example.com_2405011200", "example.com"},
           {"backup_a_b.example_2405011200.tgz", "a_b.example"},
           {"backup_example.com_2405011200.zip", "example.com"},
           {"backup_example.com.tar", ""},
           {"backup_example.com_240501120.tar", ""},
           {"example.com_2405011200.tar", ""}}) {
    const pleskExportName n = pleskArchiveName(name);
    EXPECT_EQ(n.OK ? n.Subscription : "", sub) << name;
  }
}

// Builds a small manifest with one domain element for each name, so the length of the argument
// decides whether a directory counts as a single subscription. The names go in unescaped and must
// hold no XML special characters.
std::string manifestOf(const std::vector<std::string>& domains) {
  std::string out = "<migration-dump>";
  for (const auto& d : domains) {
    out += "<domain name=\"" + d + "\"><phosting><preferences><sysuser name=\"u\"/></preferences></phosting></domain>";
  }
  return out + "</migration-dump>";
}

// Each entry takes one route through List: accepted by file name, accepted by manifest, accepted
// by directory name after the manifest gave none, skipped with a warning, or skipped silently.
TEST_F(PleskNames, DirListingWarnsAboutWhatItCannotRead) {
  kelvra::testing::TempDir dir;
  const std::string d = dir.path();
  kelvra::testing::WriteFile(d + "/backup_one.example_2405011200.tar", "tar");
  // Differs from the file above in case alone, which takes a case-sensitive file system. A file's
  // name is not lowercased before validation, so this one is warned about and does not turn up as
  // a second one.example.
  kelvra::testing::WriteFile(d + "/backup_One.example_2405011200.tar", "tar");
  kelvra::testing::WriteFile(d + "/site.zip", "zip");
  kelvra::testing::WriteFile(d + "/notes.txt", "notes");
  fs::create_directories(d + "/backup_two.example_2405011200/clients");
  // The blanks and capitals have to be gone from the listed name, which is two.example.
  kelvra::testing::WriteFile(d + "/backup_two.example_2405011200/backup_info_2405011200.xml",
                             manifestOf({" Two.Example "}));
  // No manifest at its top: skipped without a word, whatever its name.
  fs::create_directories(d + "/backup_three.example_2405011200/clients");
  kelvra::testing::WriteFile(d + "/backup_three.example_2405011200/clients/backup_info_1.xml", manifestOf({"x.example"}));
  // Two subscriptions: the directory's own name decides.
  fs::create_directories(d + "/backup_four.example_2405011200");
  kelvra::testing::WriteFile(d + "/backup_four.example_2405011200/backup_info_1.xml",
                             manifestOf({"a.example", "b.example"}));
  // A DOCTYPE, and a name that carries no subscription: skipped with a warning.
  fs::create_directories(d + "/export");
  kelvra::testing::WriteFile(d + "/export/backup_info_1.xml", "<!DOCTYPE x>" + manifestOf({"five.example"}));
  // The shortest manifest path is read.
  fs::create_directories(d + "/six");
  kelvra::testing::WriteFile(d + "/six/backup_info_22.xml", manifestOf({"wrong.example"}));
  kelvra::testing::WriteFile(d + "/six/backup_info_1.xml", manifestOf({"six.example"}));

  std::vector<std::string> warnings;
  opreg::Ctx ctx;
  ctx.Warn = [&](const std::string& line) { warnings.push_back(line); };
  pleskDirSource src(d);
  auto list = src.List(&ctx);
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(users(*list), "four.example one.example six.example two.example");
  EXPECT_EQ((*list)[1].Ref, d + "/backup_one.example_2405011200.tar");
  EXPECT_EQ((*list)[1].Domain, "one.example");
  EXPECT_EQ((*list)[3].Ref, d + "/backup_two.example_2405011200");
  // The whole vector is compared, so the number and the order of the warnings count as well as
  // their text. Neither notes.txt nor backup_three.example may add a line.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "warning: backup_One.example_2405011200.tar is not named after a subscription "
                          "(backup_<domain>_<stamp>.tar) and is skipped; the name becomes a directory here",
                          "warning: export holds a manifest but no single subscription could be read from it; it is "
                          "skipped",
                          "warning: site.zip is a zip export, which this import does not read; unpack it into a "
                          "directory and run again"}));

  // After sorting, index 3 is the unpacked directory two.example and index 1 the tar file of
  // one.example, so both branches of Check and Fetch are run.
  auto rows = src.Check(nullptr, (*list)[3]);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Detail, "unpacked backup directory");
  rows = src.Check(nullptr, (*list)[1]);
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Detail, "3 B");
  auto dirFetch = src.Fetch(nullptr, (*list)[3], "/unused");
  ASSERT_TRUE(dirFetch);
  ASSERT_TRUE(dirFetch->Dir);
  EXPECT_EQ(dirFetch->Dir->path, (*list)[3].Ref);
  // A fetch result carries either Dir or Open, and here the opener must be unset. The file fetch
  // below has it the other way round.
  EXPECT_FALSE(dirFetch->Open);
  EXPECT_EQ(dirFetch->Label, "backup_two.example_2405011200");
  auto fileFetch = src.Fetch(nullptr, (*list)[1], "/unused");
  ASSERT_TRUE(fileFetch);
  EXPECT_TRUE(fileFetch->Open);
  EXPECT_FALSE(fileFetch->Dir);
  // A path that does not exist is no error of the directory step; it passes on to the file rules,
  // and those report not_found.
  auto gone = src.Fetch(nullptr, {.User = "x", .Ref = d + "/gone"}, "/unused");
  ASSERT_FALSE(gone);
  EXPECT_EQ(failureOf(gone.error())->Code, "not_found");

  kelvra::testing::TempDir empty;
  auto none = pleskDirSource(empty.path()).List(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), empty.path() + " holds no Plesk backups (expected files named "
                                                   "backup_<subscription>_<yymmddhhmm>.tar, or unpacked backup "
                                                   "directories)");
}

TEST_F(PleskNames, DirManifestsTooLargeOrLinkedAreNotRead) {
  kelvra::testing::TempDir dir;
  const std::string big = dir.path() + "/backup_info_1.xml";
  std::string data = manifestOf({"big.example"});
  // Pads with blanks before the closing tag up to 64 MiB plus one byte, 67108865 in all. The
  // manifest stays well formed and still names one valid domain, so its size is the one reason
  // left for the empty answer.
  data.insert(data.size() - std::string("</migration-dump>").size(), std::string((size_t{64} << 20) + 1 - data.size(), ' '));
  kelvra::testing::WriteFile(big, data);
  auto door = homedoor::Door::Open(dir.path());
  ASSERT_TRUE(door) << door.error().Message();
  EXPECT_EQ(pleskDirSubscription(*door, {"backup_info_1.xml"}), "");
  kelvra::testing::WriteFile(dir.path() + "/real.xml", manifestOf({"linked.example"}));
  // The link points to a good manifest in the same directory. Reading real.xml directly below
  // gives its name, which shows that the link is refused and not the content.
  fs::create_symlink(dir.path() + "/real.xml", dir.path() + "/backup_info_2.xml");
  EXPECT_EQ(pleskDirSubscription(*door, {"backup_info_2.xml"}), "");
  EXPECT_EQ(pleskDirSubscription(*door, {"real.xml"}), "linked.example");
}

// Seven lines leave two accounts: the blank line, "not a name" and the dotless "x" are dropped,
// and the three spellings of a.example become one. The order of the input is not kept, since
// b.example came first.
TEST_F(PleskNames, ListOnceEachLowercasedAndValid) {
  const auto list = parsePleskSubscriptionList("b.example\r\nA.EXAMPLE\n\na.example\n  a.example  \nnot a name\nx\n");
  EXPECT_EQ(users(list), "a.example b.example");
  EXPECT_EQ(list[0].Domain, "a.example");
  EXPECT_EQ(list[0].UserType, "user");
  pleskNativeSource src({.Target = "root@plesk.example"}, "/root/kelvra_migrate");
  EXPECT_EQ(src.Describe(), "root@plesk.example (native Plesk backup)");
  EXPECT_TRUE(src.Serialised());
  auto pre = src.Presync(nullptr, {}, "");
  ASSERT_FALSE(pre);
  EXPECT_TRUE(pre.error().Message().starts_with("a native source has no delta"));
}

}  // namespace panel_source_test
}  // namespace kelvra::imports
