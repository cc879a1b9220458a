// The restore verification without daemons: the home's counts against the
// manifest, the checks the node's roles and the choices leave out, the
// refusals, and the dump of a snapshot gone on every way out.
#include "archive/verify.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "archive/archive_testing.hpp"
#include "archive/meta.hpp"
#include "backup/restic_testing.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

using backup::testing::codeOf;
using kelvra::testing::WriteFile;

// A manifest that matches what fillHome and saveRecords lay down: HomeFiles 2 and HomeBytes 8 are
// the 5-byte and 3-byte files. It also lists a mailbox and a database that no test creates, so a
// check of either would show up as an extra item.
AccountMeta verifiedMeta() {
  AccountMeta m;
  m.Format = std::string(kMetaFormat);
  m.SchemaVersion = 1;
  m.CreatedAt = "2026-12-01T10:00:00Z";
  m.Producer = "kelvctl";
  m.Account = {.Username = "vera", .Type = "user", .State = "active"};
  m.Domains = {{.Name = "vera.test", .ZoneFile = "dns/vera.test.zone"},
               {.Name = "www.vera.test", .ZoneInParent = "vera.test"}};
  m.Mailboxes = {{.Address = "ann@vera.test", .Domain = "vera.test", .LocalPart = "ann"}};
  m.Databases = {{.Name = "vera_shop", .Dump = "db/vera_shop.sql"}};
  m.Contents = {.HomeFiles = 2, .HomeBytes = 8};
  return m;
}

// A tar of meta.json for `m` at `path`.
void metaTar(const std::string& path, const AccountMeta& m, const std::string& scratch) {
  WriteFile(scratch + "/meta.json", metaJSON(m));
  // The second argument is Python source with the path pasted between single quotes, so the
  // scratch path must hold no quote or backslash. The manifest is the only entry, which is enough
  // because the verification reads nothing else from the archive.
  makeTar(path, "f('meta.json', open('" + scratch + "/meta.json', 'rb').read())");
}

// Gives each test its own root and scratch directory. The members exist before SetUp runs, so home
// is resolved with the scoped root already in place. Tests choose for themselves which of home,
// records and archive to create, since what is left out is what should be reported missing.
class Verify : public ::testing::Test {
 protected:
  void SetUp() override {
    opreg::registerValidators();
    home = paths::At("/home/vera");
    tar = tmp.path() + "/vera.tar";
  }
  // The home: two counted files (5 and 3 bytes), an empty file, a second
  // link of the first, and mail under imap/.
  void fillHome() {
    WriteFile(home + "/site/index.html", "hello");
    WriteFile(home + "/notes.txt", "abc");
    WriteFile(home + "/empty", "");
    // Counting this mail would make it 3 files and 14 bytes, so the expected 2 and 8 also prove
    // that imap/ is skipped.
    WriteFile(home + "/imap/vera.test/ann/cur/1", "a mail");
    // Fails if again.html already exists, so a test that fills the home twice must remove it in
    // between. An ASSERT in a helper returns from the helper only, not from the test.
    ASSERT_EQ(::link((home + "/site/index.html").c_str(), (home + "/site/again.html").c_str()), 0);
  }
  // Stores the node with the given roles, the account and both domains of the manifest, so the
  // account and domain checks pass and only the home or a service can be missing.
  void saveRecords(std::vector<std::string> roles) {
    state::NodeState node;
    node.Hostname = "web1.test";
    node.Roles = std::move(roles);
    ASSERT_TRUE(node.Save());
    state::Account a;
    a.Username = "vera";
    ASSERT_TRUE(a.Save());
    state::Domain d;
    d.Name = "vera.test";
    d.Account = "vera";
    ASSERT_TRUE(d.Save());
    d.Name = "www.vera.test";
    ASSERT_TRUE(d.Save());
  }
  kelvra::testing::ScopedRoot root;
  kelvra::testing::TempDir tmp;
  opreg::Ctx ctx;
  std::string home, tar;
};

// With only the web role no service is asked, which leaves the home as the one check whose outcome
// varies between cases.
TEST_F(Verify, TheHomeAgainstTheManifest) {
  saveRecords({"web"});
  const struct {
    const char* what;
    bool withHome;
    // The file count drives the result; the byte count appears in the detail alone, as 2048 does
    // in "2.0 KiB".
    int64_t files, bytes;  // what the manifest recorded
    bool found;
    std::string detail;
  } cases[] = {
      {"as many files as the backup held", true, 2, 8, true, "2 file(s), 8 B (backup held 2, 8 B)"},
      {"more files than the backup held", true, 1, 5, true, "2 file(s), 8 B (backup held 1, 5 B)"},
      {"one file fewer", true, 3, 2048, false, "2 of 3 file(s), 8 B of 2.0 KiB"},
      {"no home and none recorded", false, 0, 0, true, "0 file(s), 0 B (backup held 0, 0 B)"},
      {"no home where the backup held files", false, 2, 8, false, "0 of 2 file(s), 0 B of 8 B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Cases with and without a home alternate, and a leftover second link would make the next
    // fillHome fail.
    std::filesystem::remove_all(home);
    if (c.withHome) fillHome();
    AccountMeta m = verifiedMeta();
    m.Contents.HomeFiles = c.files;
    m.Contents.HomeBytes = c.bytes;
    metaTar(tar, m, tmp.path());
    auto v = backupRestoreVerify(ctx, {.Account = "vera", .File = tar});
    ASSERT_TRUE(v) << codeOf(v.error());
    // Must be an ASSERT, as the index 3 below is valid only with four checks.
    ASSERT_EQ(v->Checks.size(), 4u) << "account, two domains, home; no service role, no service checks";
    const RestoreVerifyItem& h = v->Checks[3];
    EXPECT_EQ(h.Kind, "home");
    EXPECT_EQ(h.Name, home);
    EXPECT_EQ(h.Found, c.found);
    EXPECT_EQ(h.Detail, c.detail);
    // The account and domain records all exist, so the verdict follows the home alone.
    EXPECT_EQ(v->OK, c.found);
    EXPECT_EQ(v->Missing, c.found ? 0 : 1);
  }
}

TEST_F(Verify, EveryCheckPassingAndTheText) {
  saveRecords({"web", "dns"});
  fillHome();
  AccountMeta m = verifiedMeta();
  // Swaps the www entry for one that also names a zone file, so that only its ZoneInParent can
  // keep it from getting a zone check.
  m.Domains.pop_back();
  m.Domains.push_back({.Name = "www.vera.test", .ZoneFile = "dns/x.zone", .ZoneInParent = "vera.test"});
  metaTar(tar, m, tmp.path());
  // The zone of vera.test is asked for and not served here; the name in its
  // parent's zone gets no check, whatever its zone_file says.
  auto v = backupRestoreVerify(ctx, {.Account = "vera", .File = tar});
  ASSERT_TRUE(v) << codeOf(v.error());
  // One account, two domains, the home and a single zone.
  ASSERT_EQ(v->Checks.size(), 5u);
  EXPECT_EQ(v->Checks[4].Kind, "zone");
  EXPECT_EQ(v->Checks[4].Name, "vera.test");
  EXPECT_FALSE(v->Checks[4].Found);
  EXPECT_EQ(v->Missing, 1);
  EXPECT_TRUE(v->Text().starts_with("verify vera against " + tar + " — 1 item(s) missing\n")) << v->Text();

  // --no-dns: every check passes.
  v = backupRestoreVerify(ctx, {.Account = "vera", .File = tar, .NoDNS = true});
  ASSERT_TRUE(v) << codeOf(v.error());
  EXPECT_TRUE(v->OK);
  EXPECT_EQ(v->Missing, 0);
  // The whole text is compared, including the spaces that padding leaves after "present" where
  // there is no detail, and the absence of a newline at the end. The home line is formatted here
  // because its path depends on the test's root.
  EXPECT_EQ(v->Text(), "verify vera against " + tar + "\n" +
                           "  account   vera                               present   \n"
                           "  domain    vera.test                          present   \n"
                           "  domain    www.vera.test                      present   \n" +
                           base::Sprintf("  home      %-34s present   2 file(s), 8 B (backup held 2, 8 B)", home));
  // The account's entry closes right after "found": an empty detail is left out of the JSON.
  EXPECT_NE(base::ToJSON(*v).find("\"ok\":true,\"missing\":0,\"checks\":[{\"kind\":\"account\",\"name\":\"vera\","
                                  "\"found\":true},"),
            std::string::npos)
      << base::ToJSON(*v);
}

// The services' checks come only with the node's role and without the
// choice that skips them: each case counts what it leaves out as nothing.
TEST_F(Verify, ServiceChecksFollowTheRolesAndTheChoices) {
  fillHome();
  metaTar(tar, verifiedMeta(), tmp.path());
  const struct {
    // Apart from the plain web node, each case pairs a role with the choice that cancels it, so no
    // mail, database or DNS service has to answer.
    std::vector<std::string> roles;
    BackupRestoreVerifyParams p;
  } cases[] = {
      {{"web"}, {}},
      {{"mail"}, {.NoMail = true}},
      {{"db"}, {.NoDB = true}},
      {{"dns"}, {.NoDNS = true}},
      {{"mail", "db", "dns"}, {.NoMail = true, .NoDB = true, .NoDNS = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.roles.front());
    // The node is loaded from its saved state on each call, so the roles must be stored before it.
    saveRecords(c.roles);
    // A copy, since the table is const and the archive's path is known only at run time.
    BackupRestoreVerifyParams p = c.p;
    p.Account = "vera";
    p.File = tar;
    auto v = backupRestoreVerify(ctx, p);
    ASSERT_TRUE(v) << codeOf(v.error());
    EXPECT_EQ(v->Checks.size(), 4u);
    EXPECT_TRUE(v->OK);
  }
}

// No account or domain record is saved here, only a node without roles. The missing items are
// reported in a successful result, while the wrong account, an absent file and an unreadable one
// each end in an error.
TEST_F(Verify, MissingRecordsAndRefusals) {
  fillHome();
  metaTar(tar, verifiedMeta(), tmp.path());
  state::NodeState node;
  ASSERT_TRUE(node.Save());
  auto v = backupRestoreVerify(ctx, {.Account = "vera", .File = tar});
  ASSERT_TRUE(v) << codeOf(v.error());
  // The account and its two domains; the home is filled and passes.
  EXPECT_EQ(v->Missing, 3);
  EXPECT_EQ(v->Checks[0].Detail, "account \"vera\" does not exist");
  // Domain checks carry no detail, unlike the account's, which quotes the load error.
  EXPECT_EQ(v->Checks[1].Detail, "");
  EXPECT_TRUE(v->Text().starts_with("verify vera against " + tar + " — 3 item(s) missing\n"
                                    "  account   vera                               missing   account \"vera\" does "
                                    "not exist\n"))
      << v->Text();

  // The archive's own username is compared before any record is looked up, so bob's lack of an
  // account here does not matter.
  EXPECT_EQ(codeOf(backupRestoreVerify(ctx, {.Account = "bob", .File = tar}).error()),
            "account_mismatch/account: this archive holds account \"vera\", not \"bob\"");
  EXPECT_EQ(codeOf(backupRestoreVerify(ctx, {.Account = "vera", .File = tmp.path() + "/none.tar"}).error()),
            "not_found/file: stat " + tmp.path() + "/none.tar: no such file or directory");
  WriteFile(tmp.path() + "/junk.tar", "not a tar");
  // Only the code and field are fixed; the text after them comes from the manifest reader.
  EXPECT_TRUE(codeOf(backupRestoreVerify(ctx, {.Account = "vera", .File = tmp.path() + "/junk.tar"}).error())
                  .starts_with("invalid_archive/file: "));
  EXPECT_EQ(accountVerifyDetail(base::New("first\nsecond")), "first");
  EXPECT_EQ(accountVerifyDetail({}), "");
}

// From snapshots in a real repository on loopback: the newest of the
// account's, and the dump removed after a mismatch too.
class VerifyFromSnapshot : public backup::testing::RestRepoTest {};

// Covers the two ways out once a dump exists, a finished verification and a refusal after the
// manifest is read, and then a snapshot that can't be found.
TEST_F(VerifyFromSnapshot, TheDumpGoesOnEveryWayOut) {
  opreg::registerValidators();
  kelvra::testing::TempDir scratch;
  const std::string dir = paths::At("/var/lib/kelvra/backup/accounts/vera");
  std::filesystem::create_directories(dir);
  const std::string tar = dir + "/vera-20261201T100000Z.tar";
  seed();
  ASSERT_TRUE(backup::ensureRepo(ctx, b));
  metaTar(tar, verifiedMeta(), scratch.path());
  backup::resticSummary sum;
  // Naming neither a file nor a snapshot below makes the lookup depend on the account tag given
  // here.
  ASSERT_FALSE(backup::resticBackup(ctx, b, {tar}, {"kelvra", "account", "account:vera"}, {}, false, sum));
  // Bob's snapshot holds vera's archive.
  ASSERT_FALSE(backup::resticBackup(ctx, b, {tar}, {"kelvra", "account", "account:bob"}, {}, false, sum));

  auto v = backupRestoreVerify(ctx, {.Account = "vera"});
  ASSERT_TRUE(v) << codeOf(v.error());
  EXPECT_TRUE(v->Source.starts_with("snapshot ")) << v->Source;
  EXPECT_FALSE(v->OK);  // nothing of vera is on this node
  EXPECT_EQ(v->Checks.front().Kind, "account");
  const std::string restore = paths::At("/var/lib/kelvra/restore");
  // is_empty throws if the directory does not exist, so this also shows that the restore directory
  // was created and then cleared.
  EXPECT_TRUE(std::filesystem::is_empty(restore));

  // The mismatch is noticed only after the dump is fetched and read, so this return relies on the
  // cleanup guard.
  EXPECT_EQ(codeOf(backupRestoreVerify(ctx, {.Account = "bob"}).error()),
            "account_mismatch/account: this archive holds account \"vera\", not \"bob\"");
  EXPECT_TRUE(std::filesystem::is_empty(restore)) << "no dump left behind";
  // Fails within the fetch, before there is a manifest to read, and that error is passed on
  // unchanged.
  EXPECT_EQ(codeOf(backupRestoreVerify(ctx, {.Account = "vera", .From = "ffffffff"}).error()),
            "not_found/snapshot: no snapshot \"ffffffff\" in this repository (kelvctl backup list)");
}

}  // namespace
}  // namespace kelvra::archive
