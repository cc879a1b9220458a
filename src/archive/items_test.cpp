// Browsing an account archive and the dry runs of single-item restores,
// from tar files: the home listing level by level, the manifest's items
// with their sizes measured in one pass, the path and kind rules, the
// refusals, and the texts. The snapshot cache against a real repository on
// loopback, with the cache's clock moved.
#include "archive/items.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "archive/archive_testing.hpp"
#include "archive/extract.hpp"
#include "archive/item_restore.hpp"
#include "backup/restic_testing.hpp"
#include "base/paths.hpp"
#include "opreg/validator.hpp"
#include "state/account.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

using backup::testing::codeOf;
using kelvra::testing::WriteFile;

// Builds the manifest that matches kItemsTree, so each path in it must name an entry of that tree.
// Only the username follows the argument: itemsMeta("bob") still lists alice's domains, database
// and mailboxes, which is enough for the checks of whose archive it is.
AccountMeta itemsMeta(const std::string& user = "alice") {
  AccountMeta m;
  m.Format = std::string(kMetaFormat);
  m.SchemaVersion = 1;
  m.CreatedAt = "2026-12-01T10:00:00Z";
  m.Account = {.Username = user, .Type = "user", .State = "active"};
  // Three zone cases: a domain with its own zone file, one whose records live in a parent's zone,
  // and one with neither. The last never shows in the listing, and restoring its zone is refused.
  m.Domains = {{.Name = "alice.test", .ZoneFile = "dns/alice.test.zone"},
               {.Name = "www.alice.test", .ZoneInParent = "alice.test"},
               {.Name = "bare.test"}};
  // The capital S matters: a restore asked for ALICE_SHOP must find this database and answer with
  // the name as it is spelled here.
  m.Databases = {{.Name = "alice_Shop", .Dump = "db/alice_Shop.sql", .Users = {{.User = "alice_app"}, {.User = "b"}}}};
  // ann has a maildir in the tree and bob has none, so bob's restore covers the mailbox row only.
  m.Mailboxes = {{.Address = "ann@alice.test", .Domain = "alice.test", .LocalPart = "ann", .Maildir = "mail/alice.test/ann"},
                 {.Address = "bob@alice.test", .Domain = "alice.test", .LocalPart = "bob"}};
  m.Cron = "cron/crontab";
  return m;
}

// The home: directories B and public_html (with its own entry, 0750), a
// directory "nodir" without an entry of its own, files a.txt and empty.
constexpr const char* kItemsTree =
    "d('home', 0o711)\n"
    "d('home/public_html', 0o750)\n"
    "f('home/public_html/index.php', b'x' * 300)\n"
    "f('home/public_html/css/site.css', b'y' * 200)\n"
    "d('home/B')\n"
    "f('home/nodir/x', b'12345')\n"
    "f('home/a.txt', b'abc', mtime=1700000000)\n"
    "f('home/empty', b'')\n"
    "f('db/alice_Shop.sql', b'S' * 2048)\n"
    "f('mail/alice.test/ann/cur/1', b'm' * 100)\n"
    "f('mail/alice.test/ann/cur/2', b'm' * 50)\n"
    "f('dns/alice.test.zone', b'z' * 64)\n"
    "f('cron/crontab', b'* * * * * true\\n')\n";

// Gives each test a node, the account alice and the path of one shared archive. The helpers list()
// and dry() call the real entry points with that archive, so a test states only what differs.
class Items : public ::testing::Test {
 protected:
  void SetUp() override {
    opreg::registerValidators();
    // Only the web role, so the listing marks the database, the mailboxes and the zone as
    // unavailable. A test that needs them saves the node again with more roles.
    state::NodeState node{.Hostname = "web1.test", .Roles = {"web"}};
    ASSERT_TRUE(node.Save());
    state::Account a{.Username = "alice", .Type = "user", .State = "active"};
    ASSERT_TRUE(a.Save());
    // The first test to run builds the archive and later ones reuse it. Its directory is a
    // function static, which lives until the program ends; in tmp it would belong to the first
    // test alone.
    if (!suiteTar) {
      static kelvra::testing::TempDir keep;
      suiteTar = new std::string(archive(itemsMeta(), "alice.tar", keep.path()));
    }
    tar = *suiteTar;
  }
  // Writes the manifest to a file and has the tar script read it from there, which spares quoting
  // the JSON inside the script. The directory must not contain a single quote, as it is spliced
  // into a quoted string. A second archive in the same directory needs another name, or it
  // replaces the first.
  std::string archive(const AccountMeta& m, const std::string& name = "alice.tar", std::string dir = "") {
    // A default argument cannot use the member tmp, so an empty directory stands for it.
    if (dir.empty()) dir = tmp.path();
    const std::string meta = dir + "/meta.json";
    WriteFile(meta, metaJSON(m));
    const std::string path = dir + "/" + name;
    makeTar(path, "f('meta.json', open('" + meta + "', 'rb').read())\n" + kItemsTree);
    return path;
  }
  // Lists as alice whatever Account the caller set. A File that is given is kept, so the tests of
  // bad archives pass theirs through here.
  base::Result<BackupItemList> list(BackupItemsParams p) {
    p.Account = "alice";
    // Without a File, backupItems looks for a snapshot instead, as the ItemCache test shows.
    if (p.File.empty()) p.File = tar;
    return backupItems(ctx, p);
  }
  // DryRun is fixed to true here, so no test in this suite restores anything.
  base::Result<ItemRestoreResult> dry(const std::string& kind, const std::string& name) {
    return backupRestoreItem(ctx, {.Account = "alice", .File = tar, .Kind = kind, .Name = name, .DryRun = true});
  }
  // Keeps the order of the listing, so comparing the result checks the sorting as well as the
  // items.
  std::vector<std::string> names(const BackupItemList& l) {
    std::vector<std::string> out;
    for (const BackupItem& it : l.Items) out.push_back(it.Kind + ":" + it.Name);
    return out;
  }
  // One archive for the whole suite: read only.
  inline static std::string* suiteTar = nullptr;
  // Declared first, so it is set up before the other members and before SetUp saves any state, and
  // is torn down last.
  kelvra::testing::ScopedRoot root;
  kelvra::testing::TempDir tmp;
  opreg::Ctx ctx;
  std::string tar;
};

// Spaces, backslashes, doubled slashes and dot segments are cleaned away, and ".." cannot climb
// above the home: "../x" becomes "x". A leading /home/alice is dropped only when something follows
// it; alone it is read as the relative path home/alice.
TEST(ItemRelPath, CleansIntoTheHome) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/", ""},
      {".", ""},
      {"./", ""},
      {" public_html/ ", "public_html"},
      {"/home/alice/public_html/", "public_html"},
      {"public_html/../public_html", "public_html"},
      {"public_html\\index.php", "public_html/index.php"},
      {"./public_html/index.php", "public_html/index.php"},
      {"/home/alice", "home/alice"},
      {"../x", "x"},
      {"a//b/./c/", "a/b/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(itemRelPath(in), want) << in;
}

TEST_F(Items, TheTopLevelAndTheManifestItemsInTwoPasses) {
  // The counter runs on across tests, so only the difference counts.
  const int64_t before = archiveScans();
  auto l = list({});
  ASSERT_TRUE(l) << codeOf(l.error());
  EXPECT_EQ(archiveScans() - before, 2) << "one pass for the home level, one for every size";
  EXPECT_EQ(l->Account, "alice");
  EXPECT_EQ(l->Source, tar);
  EXPECT_EQ(l->Archive, tar);
  EXPECT_EQ(l->CreatedAt, "2026-12-01T10:00:00Z");
  // Directories come first, then files, each in byte order, which puts B before nodir. The
  // manifest's items follow by kind. bare.test is absent because it has neither a zone file nor a
  // parent zone.
  EXPECT_EQ(names(*l), (std::vector<std::string>{"dir:B", "dir:nodir", "dir:public_html", "file:a.txt", "file:empty",
                                                 "database:alice_Shop", "mailbox:ann@alice.test",
                                                 "mailbox:bob@alice.test", "zone:alice.test", "zone:www.alice.test",
                                                 "cron:alice"}));
  const auto& it = l->Items;
  // nodir is known only through home/nodir/x, so it has no mode or time to report, yet its one
  // file of 5 bytes is counted.
  EXPECT_EQ(it[1].Mode, "0000");  // no entry of its own
  EXPECT_TRUE(it[1].Modified.empty());
  EXPECT_EQ(it[1].Files, 1);
  EXPECT_EQ(it[1].Bytes, 5);
  EXPECT_EQ(it[2].Mode, "0750");
  EXPECT_EQ(it[2].Files, 2);
  // 300 bytes of index.php plus 200 of css/site.css: the size covers the whole subtree, though the
  // listing shows one level.
  EXPECT_EQ(it[2].Bytes, 500);
  EXPECT_EQ(it[2].Detail, "2 file(s)");
  EXPECT_EQ(it[2].Path, "home/public_html");
  EXPECT_EQ(it[2].Target, "/home/alice/public_html");
  EXPECT_EQ(it[3].Modified, minuteOf(base::Time::Unix(1700000000)));
  // Nothing lies at that path in alice's home yet, so a restore would create the file.
  EXPECT_EQ(it[3].Action, "created");
  EXPECT_EQ(it[5].Bytes, 2048);
  EXPECT_EQ(it[5].Path, "db/alice_Shop.sql");
  EXPECT_EQ(it[5].TargetMsg->Key, "backup.item.target.dbServer");
  // This node has none of db, mail and dns.
  EXPECT_EQ(it[5].Action, "unavailable");
  EXPECT_EQ(it[5].Detail, "2 database user(s); this node has no db role");
  EXPECT_EQ(it[6].Files, 2);
  // The two messages of ann, 100 and 50 bytes.
  EXPECT_EQ(it[6].Bytes, 150);
  EXPECT_EQ(it[6].Target, "/home/alice/imap/alice.test/ann");
  EXPECT_EQ(it[6].Detail, "2 file(s), password hash preserved; this node has no mail role");
  EXPECT_EQ(it[7].Detail, "no maildir in this backup — the mailbox row only; this node has no mail role");
  EXPECT_EQ(it[8].Detail, "this node has no dns role");
  EXPECT_EQ(it[8].Bytes, 64);
  EXPECT_EQ(it[8].TargetMsg->Args.at("domain"), "alice.test");
  // Having no zone of its own outweighs the missing dns role: the action is skipped, not
  // unavailable.
  EXPECT_EQ(it[9].Action, "skipped");
  EXPECT_EQ(it[9].Detail, "records live in the zone alice.test");
  EXPECT_EQ(it[9].Bytes, 0);
  EXPECT_EQ(it[10].Target, "the crontab of alice");
  // Five stars each followed by a space make 10 bytes, "true" 4 and the line break 1.
  EXPECT_EQ(it[10].Bytes, 15);

  const std::string text = l->Text();
  EXPECT_TRUE(text.starts_with(tar.empty() ? "" : "alice in " + tar + "\ntaken         2026-12-01T10:00:00Z\n\n"))
      << text;
  EXPECT_NE(text.find("KIND      ITEM                                           SIZE RESTORE IS   DETAIL"),
            std::string::npos)
      << text;
  // An item without a detail keeps the padding of the column before it, hence the spaces ahead of
  // the line break.
  EXPECT_NE(text.find("\nfile      empty                                           0 B created      \n"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with("\n\nkelvctl backup restore item alice --kind <kind> --name <item> --dry-run")) << text;
}

// Giving any Path limits the listing to one directory of the home and leaves out the manifest's
// items, even when the path cleans to an empty string.
TEST_F(Items, PathsListOneDirectoryOnly) {
  for (const char* top : {"/", ".", "./"}) {
    auto l = list({.Path = top});
    ASSERT_TRUE(l) << codeOf(l.error());
    // Three directories and two files; the same call without a Path returns eleven items.
    EXPECT_EQ(names(*l).size(), 5u) << top << ": no databases, mailboxes, zones or crontab";
    EXPECT_EQ(l->Path, "");
  }
  for (const char* same : {"/home/alice/public_html/", "public_html", "public_html/../public_html"}) {
    auto l = list({.Path = same});
    ASSERT_TRUE(l) << codeOf(l.error());
    EXPECT_EQ(l->Path, "public_html");
    // Names stay relative to the home, not to the listed directory, so they can be passed on to a
    // restore as they are. site.css is a level deeper and appears only through css, which has no
    // entry of its own.
    EXPECT_EQ(names(*l), (std::vector<std::string>{"dir:public_html/css", "file:public_html/index.php"})) << same;
    EXPECT_NE(l->Text().find("\ndirectory     public_html\n"), std::string::npos);
  }
  // A path that names a file is found but has nothing below it: an empty listing, not an error.
  auto file = list({.Path = "a.txt"});
  ASSERT_TRUE(file);
  EXPECT_TRUE(file->Items.empty());
  EXPECT_TRUE(file->Text().ends_with("\n\nnothing of that kind in this backup"));
  // A path selects home entries only, so asking for databases under it matches nothing and still
  // succeeds.
  auto kind = list({.Kind = "database", .Path = "public_html"});
  ASSERT_TRUE(kind);
  EXPECT_TRUE(kind->Items.empty());
  // The hint names the directory one level above the missing path; for a top-level name that is
  // "." for the home.
  EXPECT_EQ(codeOf(list({.Path = "public_html/gone/deeper"}).error()),
            "not_found/path: public_html/gone/deeper is not in this backup (kelvctl backup items alice --path "
            "public_html/gone)");
  EXPECT_EQ(codeOf(list({.Path = "gone"}).error()),
            "not_found/path: gone is not in this backup (kelvctl backup items alice --path .)");
  // A Kind without a Path filters the full listing, leaving just the home's top-level directories.
  auto dirs = list({.Kind = "dir"});
  ASSERT_TRUE(dirs);
  EXPECT_EQ(names(*dirs), (std::vector<std::string>{"dir:B", "dir:nodir", "dir:public_html"}));
}

TEST_F(Items, TheArchiveMustBeTheAccounts) {
  // The manifest's username is compared without regard to case, so an archive of "Alice" serves
  // the account alice.
  EXPECT_TRUE(list({.File = archive(itemsMeta("Alice"), "capital.tar")}));
  EXPECT_EQ(codeOf(list({.File = archive(itemsMeta("bob"), "bob.tar")}).error()),
            "account_mismatch/account: this archive holds account \"bob\", not \"alice\"");
  EXPECT_EQ(codeOf(list({.File = tmp.path() + "/none.tar"}).error()),
            "not_found/file: stat " + tmp.path() + "/none.tar: no such file or directory");
  WriteFile(tmp.path() + "/junk.tar", "not a tar");
  // Only the start is compared; the rest is the reason the archive could not be read.
  EXPECT_TRUE(codeOf(list({.File = tmp.path() + "/junk.tar"}).error()).starts_with("invalid_archive/file: "));
}

// Results come back in the order of the request, one for each path, and the paths may overlap:
// "home" covers three of the others. A trailing slash or a leading "./" makes no difference.
TEST_F(Items, MeasuringSeveralEntriesInOnePass) {
  const int64_t before = archiveScans();
  auto m = measureSubtrees(tar, {"home/public_html/", "./home/a.txt", "home/nodir", "home/gone", "home"});
  ASSERT_TRUE(m);
  EXPECT_EQ(archiveScans() - before, 1);
  const auto& r = *m;
  EXPECT_TRUE(r[0].Found && r[0].Dir);
  EXPECT_EQ(r[0].Files, 2);
  EXPECT_EQ(r[0].Mode, 0750u);
  EXPECT_TRUE(r[1].Found && !r[1].Dir);
  EXPECT_EQ(r[1].Bytes, 3);
  EXPECT_TRUE(r[2].Found && r[2].Dir);
  // A directory known only from the files below it has no time of its own, and 0 says so.
  EXPECT_EQ(r[2].ModTime, 0);
  // A path that is not in the archive is reported in its own result and does not fail the call.
  EXPECT_FALSE(r[3].Found);
  // index.php, site.css, nodir/x, a.txt and empty; directories are not counted.
  EXPECT_EQ(r[4].Files, 5);
}

TEST_F(Items, DryRunsOfHomeItems) {
  // 1024 bytes on disk against 300 in the archive, so the detail shows both sizes and cannot mix
  // them up.
  WriteFile(paths::At("/home/alice/public_html/index.php"), std::string(1024, 'n'));
  // A file the archive does not hold, the sort that the directory's detail promises to keep.
  WriteFile(paths::At("/home/alice/public_html/new-since.php"), "n");
  // Three spellings of one file must lead to the same item, named by its cleaned path.
  for (const char* same : {"/home/alice/public_html/index.php", "public_html\\index.php", "./public_html/index.php"}) {
    auto r = dry("file", same);
    ASSERT_TRUE(r) << codeOf(r.error());
    ASSERT_EQ(r->Items.size(), 1u);
    EXPECT_EQ(r->Items[0].Name, "public_html/index.php");
    EXPECT_EQ(r->Items[0].Action, "overwritten");
    EXPECT_EQ(r->Items[0].Detail, "300 B; replaces the 1.0 KiB that is there now");
    EXPECT_EQ(r->Items[0].Target, "/home/alice/public_html/index.php");
  }
  auto dir = dry("dir", "public_html");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->Items[0].Detail,
            "2 file(s), 500 B; replaces what is there now (files added since the backup are kept)");
  EXPECT_EQ(dir->Items[0].Files, 2);
  // B is in the archive but not in the live home, so it is created, and an empty directory counts
  // 0 files.
  auto created = dry("dir", "B");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Items[0].Action, "created");
  EXPECT_EQ(created->Items[0].Detail, "0 file(s), 0 B");
  EXPECT_EQ(dir->Text(),
            "restore item(s) of alice from " + tar +
                " (dry run — nothing was written)\n  dir       public_html                              overwritten  "
                "2 file(s), 500 B; replaces what is there now (files added since the backup are kept)\n"
                "            /home/alice/public_html");

  // Each wrong request gets its own text with the next step to take. "/" and "." are valid paths
  // that mean the whole home and are refused as such under either kind, while a name of blanks
  // counts as not given.
  const std::pair<std::pair<const char*, const char*>, const char*> refusals[] = {
      {{"file", "public_html"}, "invalid_parameter/kind: public_html is a directory in this backup — use --kind dir"},
      {{"dir", "a.txt"}, "invalid_parameter/kind: a.txt is a file in this backup — use --kind file"},
      {{"file", "/"},
       "invalid_parameter/name: the whole home directory is not an item — restore the account (kelvctl backup restore "
       "account alice) or name a path inside it"},
      {{"dir", "."},
       "invalid_parameter/name: the whole home directory is not an item — restore the account (kelvctl backup restore "
       "account alice) or name a path inside it"},
      {{"file", "public_html/gone.php"},
       "not_found/name: public_html/gone.php is not in this backup (kelvctl backup items alice --path public_html)"},
      {{"files", "a.txt"},
       "invalid_parameter/kind: \"files\" is not an item kind; the six are file, dir, database, mailbox, zone, cron"},
      {{"file", "  "}, "parameter_required/name: name the item: --name <path|database|address|zone>"},
  };
  for (const auto& [in, want] : refusals) EXPECT_EQ(codeOf(dry(in.first, in.second).error()), want) << in.second;
  // Nothing was staged.
  EXPECT_FALSE(std::filesystem::exists(paths::At("/var/lib/kelvra/restore")));
}

// A link the account planted on the way to an item tells the dry run and
// the listing nothing of what it points at: a place that holds the file
// and one that holds nothing answer alike.
TEST_F(Items, APlantedLinkOnTheWayIsNoOracle) {
  const std::string outside = paths::At("/etc/elsewhere");
  WriteFile(outside + "/index.php", std::string(4096, 's'));
  // The link below needs its parent directory to exist.
  std::filesystem::create_directories(paths::At("/home/alice"));
  std::vector<std::string> seen;
  // The first target holds a real index.php, the second does not exist and leaves the link
  // dangling. Any difference between the two answers would tell the account which of the two it
  // had hit.
  for (const std::string& target : {outside, paths::At("/etc/nothing-here")}) {
    // Removes the link of the round before, not what it points at; creating a link over an
    // existing one fails. In the first round there is nothing to remove.
    std::filesystem::remove(paths::At("/home/alice/public_html"));
    std::filesystem::create_directory_symlink(target, paths::At("/home/alice/public_html"));
    auto r = dry("file", "public_html/index.php");
    ASSERT_TRUE(r) << codeOf(r.error());
    ASSERT_EQ(r->Items.size(), 1u);
    auto l = list({.Path = "public_html"});
    ASSERT_TRUE(l) << codeOf(l.error());
    std::string listed;
    for (const BackupItem& it : l->Items) listed += it.Name + "=" + it.Action + ";";
    // Action, detail and listing go into one string, so a difference in any of them shows.
    seen.push_back(r->Items[0].Action + " | " + r->Items[0].Detail + " | " + listed);
  }
  EXPECT_EQ(seen[0], seen[1]);
  // The 300 B come from the archive. The 4096 bytes behind the link are not mentioned, unlike the
  // 1.0 KiB reported for a plain file in the home, and the action is overwritten even where the
  // link leads nowhere.
  EXPECT_EQ(seen[0], "overwritten | 1 file(s), 300 B; replaces what is there now | public_html/css=overwritten;"
                     "public_html/index.php=overwritten;");
}

TEST_F(Items, DryRunsOfTheManifestItems) {
  // Without the db role a database is refused, dry run or not.
  EXPECT_EQ(codeOf(dry("database", "ALICE_SHOP").error()),
            "role_required/: this node has no database role, so alice_Shop cannot be loaded here");
  // The same node with all the roles; the next call already sees the saved state.
  state::NodeState node{.Hostname = "web1.test", .Roles = {"web", "db", "mail", "dns"}};
  ASSERT_TRUE(node.Save());
  auto db = dry("database", "ALICE_SHOP");
  ASSERT_TRUE(db) << codeOf(db.error());
  EXPECT_EQ(db->Items[0].Name, "alice_Shop");
  EXPECT_EQ(db->Items[0].Detail, "2.0 KiB dump, 2 database user(s)");
  EXPECT_EQ(db->Items[0].Target, "database alice_Shop");
  EXPECT_EQ(db->Items[0].TargetMsg->Key, "backup.item.target.database");

  // Addresses are trimmed and lowered before they are looked up.
  auto mb = dry("mailbox", " BOB@alice.test ");
  ASSERT_TRUE(mb) << codeOf(mb.error());
  EXPECT_EQ(mb->Items[0].Detail, "the mailbox row only — this backup carries no maildir for it");
  auto ann = dry("mailbox", "ann@alice.test");
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->Items[0].Detail, "2 message file(s), 150 B, password hash preserved");

  // An account has one crontab, so the name given is ignored and the account's name is returned.
  auto cron = dry("cron", "whatever");
  ASSERT_TRUE(cron);
  EXPECT_EQ(cron->Items[0].Name, "alice");
  EXPECT_EQ(cron->Items[0].Target, "crontab of alice");

  // The names in the messages are the normalized ones: the address is in lower case, and the zone
  // has lost its capitals and its final dot. A domain in the manifest without a zone file is told
  // apart from one the manifest does not know.
  const std::pair<std::pair<const char*, const char*>, const char*> refusals[] = {
      {{"database", "other_db"},
       "not_found/name: this backup holds no database \"other_db\" (kelvctl backup items alice --kind database)"},
      {{"mailbox", "Zed@alice.test"},
       "not_found/name: this backup holds no mailbox \"zed@alice.test\" (kelvctl backup items alice --kind mailbox)"},
      {{"zone", "WWW.Alice.Test."},
       "invalid_parameter/name: www.alice.test has no zone of its own: its records live in alice.test — restore that "
       "zone instead"},
      {{"zone", "bare.test"}, "invalid_archive/name: this backup carries no zone file for bare.test"},
      {{"zone", "nope.test"}, "not_found/name: this backup holds no domain \"nope.test\" (kelvctl backup items alice "
                              "--kind zone)"},
  };
  for (const auto& [in, want] : refusals) EXPECT_EQ(codeOf(dry(in.first, in.second).error()), want) << in.second;
}

// Needs root, since the files are handed to another user. Each refused file breaks one rule:
// outside the home, owned by someone else, not a regular file, or a link that leads out.
TEST_F(Items, AnAccountUsersFileMustBeItsOwnInItsHome) {
  // "nobody" stands in for an account user: a real unix user whose files
  // these are.
  state::Account a{.Username = "nobody", .Type = "user", .State = "active"};
  ASSERT_TRUE(a.Save());
  // Makes the caller an account user, which brings in the ownership rules; the other tests leave
  // the actor unset.
  ctx.Actor = "user:nobody";
  const std::string home = paths::At("/home/nobody");
  std::filesystem::create_directories(home);
  const std::string mine = home + "/mine.tar";
  std::filesystem::copy_file(archive(itemsMeta("nobody"), "n.tar"), mine);
  const std::string rootOwned = home + "/root.tar";
  // A copy belongs to the process that makes it, so this one stays root's although it lies in the
  // right home.
  std::filesystem::copy_file(mine, rootOwned);
  ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);
  // Right owner and right place, so only its type can refuse it. Opening a fifo for reading
  // without a writer blocks, so a check that did so plainly would hang here.
  ASSERT_EQ(::mkfifo((home + "/fifo.tar").c_str(), 0600), 0);
  ASSERT_EQ(::chown((home + "/fifo.tar").c_str(), 65534, 65534), 0);
  std::filesystem::create_symlink(tar, home + "/elsewhere.tar");

  auto ok = backupItems(ctx, {.Account = "nobody", .File = mine});
  ASSERT_TRUE(ok) << codeOf(ok.error());
  EXPECT_EQ(ok->Archive, mine);
  // All four get the same text, which does not say which rule was broken.
  for (const std::string& refused : {tar, rootOwned, home + "/fifo.tar", home + "/elsewhere.tar"})
    EXPECT_EQ(codeOf(backupItems(ctx, {.Account = "nobody", .File = refused}).error()),
              "forbidden/file: " + refused + " is not a file of yours inside your home directory");
  // The file is the caller's own, yet asking for another account is refused on the account.
  EXPECT_EQ(codeOf(backupItems(ctx, {.Account = "alice", .File = mine}).error()),
            "forbidden/account: account \"alice\" is not yours");
}

// The subtree selector also takes the directories above its path, and compares whole path parts:
// home/public_html2 shares the letters but not the part. The exact selector takes its one entry
// without parents. ancestorsWithin gives what lies strictly between base and path, outermost
// first, and nothing for a path outside the base.
TEST(ItemSelectors, SubtreeAncestorsAndExact) {
  const entrySelector sub = subtreeSelector("home/public_html/");
  for (const char* yes : {"home", "home/public_html", "./home/public_html/a", "home/public_html/x/y"})
    EXPECT_TRUE(sub(yes)) << yes;
  for (const char* no : {".", "home/public_html2", "home/other", "meta.json"}) EXPECT_FALSE(sub(no)) << no;
  const entrySelector exact = exactSelector("db/a.sql");
  EXPECT_TRUE(exact("./db/a.sql"));
  EXPECT_FALSE(exact("db"));
  EXPECT_EQ(ancestorsWithin("/home/a", "/home/a/x/y/z"), (std::vector<std::string>{"/home/a/x", "/home/a/x/y"}));
  EXPECT_TRUE(ancestorsWithin("/home/a", "/home/b/x").empty());
  EXPECT_TRUE(ancestorsWithin("/home/a", "/home/a/x").empty());
}

// The snapshot cache against a real repository.
class ItemCache : public backup::testing::RestRepoTest {
 protected:
  // The clock is shared by the whole process; resetting it here also covers a test that an ASSERT
  // ended early.
  void TearDown() override { itemCacheClock() = [] { return base::Time::Now(); }; }
};

// One snapshot is listed three times: fetched at first, served from its copy at 23 hours, and
// fetched again at 25.
TEST_F(ItemCache, ReusedForADayThenFetchedAgain) {
  opreg::registerValidators();
  state::Account a{.Username = "alice", .Type = "user", .State = "active"};
  ASSERT_TRUE(a.Save());
  kelvra::testing::TempDir tmp;
  const std::string meta = tmp.path() + "/meta.json";
  WriteFile(meta, metaJSON(itemsMeta()));
  const std::string dir = paths::At("/var/lib/kelvra/backup/accounts/alice");
  std::filesystem::create_directories(dir);
  makeTar(dir + "/alice.tar", "f('meta.json', open('" + meta + "', 'rb').read())\n" + std::string(kItemsTree));
  seed();
  ASSERT_TRUE(backup::ensureRepo(ctx, b));
  backup::resticSummary sum;
  // resticBackup returns an error, so false means it worked; sum then holds the new snapshot's id.
  ASSERT_FALSE(backup::resticBackup(ctx, b, {dir + "/alice.tar"}, {"kelvra", "account", "account:alice"}, {}, false, sum));
  // Results, log lines and the name of the cached copy use the first eight characters of the id.
  const std::string id = sum.SnapshotID.substr(0, 8);
  const std::string cached = paths::At("/var/lib/kelvra/restore/items/alice-" + id + ".tar");

  auto first = backupItems(ctx, {.Account = "alice", .From = "latest"});
  ASSERT_TRUE(first) << codeOf(first.error());
  EXPECT_EQ(first->SnapshotID, id);
  EXPECT_EQ(first->Archive, cached);
  EXPECT_TRUE(first->Source.starts_with("snapshot " + id + " (")) << first->Source;
  EXPECT_NE(logs.find("fetching snapshot " + id), std::string::npos) << logs;
  logs.clear();
  // The cache's clock from the copy's own time, as the kernel stamped it.
  struct stat st{};
  ASSERT_EQ(::stat(cached.c_str(), &st), 0);
  const base::Time fetched = base::Time::Unix(st.st_mtime);
  itemCacheClock() = [fetched] { return fetched.Add(base::Duration::Seconds(23 * 3600)); };
  // Another path of the same snapshot needs no new fetch, as the copy holds the whole archive.
  auto again = backupItems(ctx, {.Account = "alice", .Path = "public_html"});
  ASSERT_TRUE(again);
  // Compares the entire log, so a fetch beside this line would fail the test.
  EXPECT_EQ(logs, "using the copy of snapshot " + id + " fetched earlier (" + cached + ")\n");
  logs.clear();
  itemCacheClock() = [fetched] { return fetched.Add(base::Duration::Seconds(25 * 3600)); };
  // A shorter prefix of the id finds the same snapshot. The copy is now older than a day, so it is
  // fetched anew.
  ASSERT_TRUE(backupItems(ctx, {.Account = "alice", .From = id.substr(0, 5)}));
  EXPECT_NE(logs.find("fetching snapshot " + id), std::string::npos) << logs;
  // Back to real time, so the directory put in the copy's place below is fresh by its age and
  // still must not pass for a copy.
  itemCacheClock() = [] { return base::Time::Now(); };

  // A fetch that fails leaves nothing behind: its copy cannot take the
  // cache name, where a directory stands.
  std::filesystem::remove(cached);
  WriteFile(cached + "/in-the-way", "x");
  logs.clear();
  auto failed = backupItems(ctx, {.Account = "alice"});
  ASSERT_FALSE(failed);
  EXPECT_NE(logs.find("fetching snapshot " + id), std::string::npos) << logs;
  // The blocking directory itself is the one entry that may remain; a partial download would show
  // up beside it.
  for (const auto& e : std::filesystem::directory_iterator(paths::At("/var/lib/kelvra/restore/items")))
    EXPECT_EQ(e.path().string(), cached) << "left behind";
}

}  // namespace
}  // namespace kelvra::archive
