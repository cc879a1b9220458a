// Application restore points over the fixture recipe in a temporary root
// (plain copies on this machine's filesystem; the database half runs in the
// bed): taking, listing, pruning, putting back, and what a link planted in
// the account's tree can do to either.
#include "apps/snapshot.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "apps/fixture_testing.hpp"
#include "apps/ops.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/account.hpp"
#include "testsupport/deeptree.hpp"
#include "testsupport/failure_text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::apps {
namespace {

namespace fs = std::filesystem;
using kelvra::testing::said;

// bob's shop.test carries the fixture "phpbb" in its forum/ directory;
// carol's blog.test one in its root.
class AppRestorePoints : public ::testing::Test {
 protected:
  void SetUp() override {
    phpbb_ = apps::testing::Fixture({.Slug = "phpbb", .Name = "phpBB"});
    phpbb_->spec = {.Paths = {"."}, .Excluded = {"files", "cache/keep.txt"}};
    apps::testing::UseRecipes({phpbb_});
    state::NodeState node;
    node.Hostname = "node1.host.test";
    node.Webserver = "nginx";
    ASSERT_TRUE(node.Save());
    for (const char* name : {"bob", "carol"}) {
      state::Account a;
      a.Username = name;
      ASSERT_TRUE(a.Save());
    }
    for (auto [name, account] : {std::pair{"shop.test", "bob"}, {"blog.test", "carol"}}) {
      state::Domain d;
      d.Name = name;
      d.Account = account;
      d.PHP = "84";
      ASSERT_TRUE(d.Save());
    }
    for (const char* f : {"/opt/kelvra/php/84/sbin/php-fpm", "/opt/kelvra/php/84/bin/php"}) {
      kelvra::testing::WriteFile(paths::At(f), "");
      ::chmod(paths::At(f).c_str(), 0755);
    }
    forum_ = "/home/bob/domains/shop.test/public_html/forum";
    apps::testing::PlaceFixtureApp(forum_, "phpbb", "3.3.11");
    write(forum_ + "/index.php", "<?php // v1");
    write(forum_ + "/files/upload.png", "png");
    write(forum_ + "/cache/keep.txt", "kept");
    write(forum_ + "/cache/drop.txt", "dropped");
    apps::testing::PlaceFixtureApp("/home/carol/domains/blog.test/public_html", "phpbb", "3.3.10");
    admin_.Actor = "cli";
    admin_.Log = [this](const std::string& l) { logs_.push_back(l); };
    ASSERT_TRUE(appScan(admin_, {}));
    rec_ = *LoadAppRegistry()->Get("phpbb:shop.test/forum");
    auto inst = appOpenInstance(admin_, rec_);
    ASSERT_TRUE(inst) << said(inst.error());
    inst_ = std::move(*inst);
  }
  static void write(const std::string& p, const std::string& content) { kelvra::testing::WriteFile(paths::At(p), content); }
  static std::string read(const std::string& p) { return kelvra::testing::ReadFile(paths::At(p)); }
  static bool exists(const std::string& p) { return fs::exists(fs::symlink_status(paths::At(p))); }

  kelvra::testing::ScopedRoot root_;
  std::shared_ptr<apps::testing::FixtureRecipe> phpbb_;
  opreg::Ctx admin_;
  std::vector<std::string> logs_;
  std::string forum_;
  AppRecord rec_;
  appInstance inst_;
};

TEST_F(AppRestorePoints, TakeAndPutBack) {
  auto snap = appTakeSnapshot(admin_, inst_, phpbb_->spec, "update", "before phpbb 3.3.12");
  ASSERT_TRUE(snap) << said(snap.error());
  EXPECT_TRUE(snap->ID.starts_with("phpbb_shop.test_forum-")) << snap->ID;
  EXPECT_EQ(snap->ID.size(), std::string("phpbb_shop.test_forum-20250301T101500Z-abc123").size());
  EXPECT_EQ(snap->CopyMode, "copy");
  EXPECT_EQ(snap->Files, 3);  // marker, index.php, cache/drop.txt
  EXPECT_EQ(snap->Database, "");
  const std::string files = snap->Root + "/files";
  EXPECT_FALSE(fs::exists(files + "/files"));
  EXPECT_FALSE(fs::exists(files + "/cache/keep.txt"));
  EXPECT_TRUE(fs::exists(files + "/cache/drop.txt"));
  EXPECT_EQ(fs::status(snap->Root).permissions() & fs::perms::all, fs::perms(0700));
  EXPECT_EQ(logs_.back(), base::Sprintf("restore point %s: 3 files, %d B, copy", snap->ID, snap->Bytes));
  auto loaded = LoadAppSnapshot(snap->ID);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->Note, "before phpbb 3.3.12");

  // The update breaks the site in place, adds files, changes excluded ones.
  write(forum_ + "/index.php", "<?php // broken");
  write(forum_ + "/new.php", "new");
  write(forum_ + "/files/second.png", "2");
  write(forum_ + "/cache/keep.txt", "kept, changed");
  fs::create_directories(paths::At(forum_ + "/../forum.kelvra-restoring/leftover"));
  logs_.clear();
  ASSERT_FALSE(appRestoreSnapshot(admin_, inst_, *snap, false));
  EXPECT_EQ(read(forum_ + "/index.php"), "<?php // v1");
  EXPECT_FALSE(exists(forum_ + "/new.php"));
  EXPECT_EQ(read(forum_ + "/files/upload.png"), "png");
  EXPECT_EQ(read(forum_ + "/files/second.png"), "2");
  EXPECT_EQ(read(forum_ + "/cache/keep.txt"), "kept, changed");
  EXPECT_EQ(read(forum_ + "/cache/drop.txt"), "dropped");
  EXPECT_FALSE(exists(forum_ + ".kelvra-restoring"));
  EXPECT_EQ(logs_, (std::vector<std::string>{"restored . on phpbb:shop.test/forum from " + snap->ID}));

  // A path the restore point holds no copy of.
  AppSnapshot odd = *snap;
  odd.Paths = {"nothing"};
  EXPECT_EQ(said(appRestoreSnapshot(admin_, inst_, odd, false)),
            "not_found/snapshot: restore point " + snap->ID + " has no copy of nothing");
}

TEST_F(AppRestorePoints, DatabasesNeedARecordedOne) {
  const size_t before = ListAppSnapshots("")->size();
  auto snap = appTakeSnapshot(admin_, inst_, {.Paths = {"."}, .Database = true}, "update", "");
  ASSERT_FALSE(snap);
  EXPECT_EQ(said(snap.error()),
            "no_database/app: phpbb:shop.test/forum has no database recorded, so a restore point cannot hold one; "
            "attach it again after `kelvctl app scan` or install it through the panel");
  EXPECT_EQ(ListAppSnapshots("")->size(), before);
  EXPECT_TRUE(fs::is_empty(paths::At("/var/lib/kelvra/apps/snapshots")));

  auto empty = appTakeSnapshot(admin_, inst_, {}, "manual", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->CopyMode, "");
  EXPECT_EQ(empty->Files, 0);
  EXPECT_TRUE(fs::exists(empty->Root + "/snapshot.json"));

  AppSnapshot withDump = *empty;
  withDump.Database = "database.sql.gz";
  EXPECT_EQ(said(appRestoreSnapshot(admin_, inst_, withDump, true)),
            "no_database/app: phpbb:shop.test/forum has no database recorded, so the dump in " + empty->ID +
                " cannot be put back");
  EXPECT_FALSE(appRestoreSnapshot(admin_, inst_, withDump, false));
}

TEST_F(AppRestorePoints, FiveKeptPerInstallation) {
  AppRecord blog = *LoadAppRegistry()->Get("phpbb:blog.test");
  auto other = appOpenInstance(admin_, blog);
  ASSERT_TRUE(other);
  auto theirs = appTakeSnapshot(admin_, *other, {.Paths = {"."}}, "update", "");
  ASSERT_TRUE(theirs);
  std::vector<std::string> ours;
  for (int i = 0; i < 6; i++) {
    auto s = appTakeSnapshot(admin_, inst_, {.Paths = {"index.php"}}, "update", "");
    ASSERT_TRUE(s) << said(s.error());
    // Distinct creation times, oldest first.
    AppSnapshot back = *s;
    back.CreatedAt = base::Time::Unix(1700000000 + i);
    ASSERT_FALSE(SaveAppSnapshot(back));
    ours.push_back(s->ID);
  }
  // Pruning ran after each take: the sixth take pruned what had been newest
  // then oldest; prune again now that times are set.
  appPruneSnapshots(admin_, "phpbb:shop.test/forum");
  auto left = ListAppSnapshots("phpbb:shop.test/forum");
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 5u);
  EXPECT_TRUE(ListAppSnapshots("phpbb:blog.test")->size() == 1u);
  EXPECT_FALSE(fs::exists(appSnapshotsRoot() + "/" + ours[0]));
}

// A directory on the way to the installation swapped for a link that leads
// out of the home: the restore fails and nothing is written there.
TEST_F(AppRestorePoints, LinksOutOfTheHomeAreRefused) {
  auto snap = appTakeSnapshot(admin_, inst_, {.Paths = {"."}}, "update", "");
  ASSERT_TRUE(snap);
  const std::string outside = "/srv/elsewhere";
  fs::create_directories(paths::At(outside + "/forum"));
  fs::rename(paths::At("/home/bob/domains/shop.test/public_html"), paths::At("/home/bob/domains/shop.test/moved"));
  fs::create_directory_symlink(paths::At(outside), paths::At("/home/bob/domains/shop.test/public_html"));
  base::Error err = appRestoreSnapshot(admin_, inst_, *snap, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("is a symbolic link"), std::string::npos) << err.Message();
  EXPECT_TRUE(fs::is_empty(paths::At(outside + "/forum")));
  // Taking one through the link is refused the same way.
  auto take = appTakeSnapshot(admin_, inst_, {.Paths = {"."}}, "update", "");
  ASSERT_FALSE(take);
  EXPECT_NE(take.error().Message().find("is a symbolic link"), std::string::npos);

  // A link planted inside the tree where a file was is saved as a link.
  fs::remove(paths::At("/home/bob/domains/shop.test/public_html"));
  fs::rename(paths::At("/home/bob/domains/shop.test/moved"), paths::At("/home/bob/domains/shop.test/public_html"));
  kelvra::testing::WriteFile(paths::At("/etc/shadow-like"), "root:hash");
  fs::remove(paths::At(forum_ + "/index.php"));
  fs::create_symlink(paths::At("/etc/shadow-like"), paths::At(forum_ + "/index.php"));
  auto planted = appTakeSnapshot(admin_, inst_, {.Paths = {"."}}, "update", "");
  ASSERT_TRUE(planted) << said(planted.error());
  EXPECT_TRUE(fs::is_symlink(planted->Root + "/files/index.php"));
}

// A chain of 3,000 directories in the installation (its path far past
// PATH_MAX) under a descriptor limit far below its depth: the restore point
// holds all of it, and putting it back brings back all of it. Under a limit
// the walk cannot keep, taking fails and leaves nothing, and putting back
// fails and leaves the live tree as it was.
TEST_F(AppRestorePoints, ADeepTreeIsTakenAndPutBackWholeOrNotAtAll) {
  namespace kt = kelvra::testing;
  const std::string deep = paths::At(forum_ + "/deep");
  ASSERT_TRUE(kt::MakeChain(deep, 3000, 500));
  ASSERT_TRUE(kt::WriteDeep(deep, kt::ChainRel(3000), "bottom.php", "<?php // v1"));
  const size_t before = ListAppSnapshots("")->size();
  {
    kt::DescriptorLimit starved(8);
    ASSERT_TRUE(starved.ok());
    auto cut = appTakeSnapshot(admin_, inst_, phpbb_->spec, "update", "");
    ASSERT_FALSE(cut) << "a restore point came back under a limit its walk cannot keep";
  }
  EXPECT_EQ(ListAppSnapshots("")->size(), before);
  EXPECT_TRUE(fs::is_empty(paths::At("/var/lib/kelvra/apps/snapshots")));

  AppSnapshot snap;
  {
    kt::DescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    auto taken = appTakeSnapshot(admin_, inst_, phpbb_->spec, "update", "");
    ASSERT_TRUE(taken) << said(taken.error());
    snap = *taken;
  }
  EXPECT_EQ(snap.Files, 3 + 7 + 1);  // marker, index.php, cache/drop.txt; the chain's f and bottom.php
  EXPECT_EQ(kt::ReadDeep(snap.Root + "/files/deep", kt::ChainRel(3000, "bottom.php")), "<?php // v1");

  ASSERT_TRUE(kt::WriteDeep(deep, kt::ChainRel(3000), "bottom.php", "<?php // broken"));
  ASSERT_TRUE(kt::WriteDeep(deep, kt::ChainRel(1500), "new.php", "new"));
  {
    // Enough for the restore point's own walk, not for the copy's two.
    kt::DescriptorLimit starved(26);
    ASSERT_TRUE(starved.ok());
    base::Error err = appRestoreSnapshot(admin_, inst_, snap, false);
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("was left as it was"), std::string::npos) << err.Message();
  }
  EXPECT_EQ(kt::ReadDeep(deep, kt::ChainRel(3000, "bottom.php")), "<?php // broken");
  EXPECT_EQ(kt::ReadDeep(deep, kt::ChainRel(1500, "new.php")), "new");
  EXPECT_FALSE(exists(forum_ + ".kelvra-restoring"));
  {
    kt::DescriptorLimit limit(64);
    ASSERT_TRUE(limit.ok());
    base::Error err = appRestoreSnapshot(admin_, inst_, snap, false);
    ASSERT_FALSE(err) << err.Message();
  }
  EXPECT_EQ(kt::ReadDeep(deep, kt::ChainRel(3000, "bottom.php")), "<?php // v1");
  EXPECT_EQ(kt::ReadDeep(deep, kt::ChainRel(1500, "new.php")), "(missing)");
  EXPECT_EQ(kt::ReadDeep(deep, kt::ChainRel(2500, "f")), "2500");
  EXPECT_EQ(read(forum_ + "/files/upload.png"), "png");
  EXPECT_FALSE(exists(forum_ + ".kelvra-restoring"));
}

// Nothing live is replaced on the strength of a restore point that lost a
// file, and when the excluded content cannot be carried into the restored
// copy the live tree stays as it was, the content already carried moved
// back.
TEST_F(AppRestorePoints, WhatIsNotWholeNeverReplacesTheLiveTree) {
  auto snap = appTakeSnapshot(admin_, inst_, phpbb_->spec, "update", "");
  ASSERT_TRUE(snap) << said(snap.error());
  write(forum_ + "/index.php", "<?php // broken");
  write(forum_ + "/new.php", "new");
  fs::remove(snap->Root + "/files/cache/drop.txt");
  EXPECT_EQ(said(appRestoreSnapshot(admin_, inst_, *snap, false)),
            "restore point " + snap->ID + " is not whole: it recorded 3 files and holds 2, so nothing was restored");
  EXPECT_EQ(read(forum_ + "/index.php"), "<?php // broken");
  EXPECT_TRUE(exists(forum_ + "/new.php"));

  // A restore point taken while cache was a file, put back over a tree
  // where cache is a directory holding the excluded keep.txt.
  fs::remove_all(paths::At(forum_ + "/cache"));
  write(forum_ + "/cache", "a file now");
  auto asFile = appTakeSnapshot(admin_, inst_, phpbb_->spec, "update", "");
  ASSERT_TRUE(asFile) << said(asFile.error());
  fs::remove(paths::At(forum_ + "/cache"));
  write(forum_ + "/cache/keep.txt", "kept");
  write(forum_ + "/files/second.png", "2");
  base::Error err = appRestoreSnapshot(admin_, inst_, *asFile, false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("carrying the excluded content over"), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("was left as it was"), std::string::npos) << err.Message();
  EXPECT_EQ(read(forum_ + "/index.php"), "<?php // broken");
  EXPECT_EQ(read(forum_ + "/cache/keep.txt"), "kept");
  EXPECT_EQ(read(forum_ + "/files/upload.png"), "png");
  EXPECT_EQ(read(forum_ + "/files/second.png"), "2");
  EXPECT_TRUE(exists(forum_ + "/new.php"));
  EXPECT_FALSE(exists(forum_ + ".kelvra-restoring"));
}

// Links come back from a restore point as the account's, as its home is,
// whoever the saved link belongs to.
// A restored link is the account's as the user database has her, whoever
// her home says it belongs to: an account of a real user (nobody), her home
// given to ids the user database does not hold.
TEST_F(AppRestorePoints, RestoredLinksBelongToTheAccount) {
  auto ids = sys::userIDs("nobody");
  ASSERT_TRUE(ids) << said(ids.error());
  state::Account a;
  a.Username = "nobody";
  ASSERT_TRUE(a.Save());
  state::Domain d;
  d.Name = "own.test";
  d.Account = "nobody";
  d.PHP = "84";
  ASSERT_TRUE(d.Save());
  const std::string site = "/home/nobody/domains/own.test/public_html";
  apps::testing::PlaceFixtureApp(site, "phpbb", "3.3.11");
  write(site + "/index.php", "<?php // v1");
  {
    homedoor::Fd homes(::open(paths::At("/home").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(homes.get(), 0);
    ASSERT_FALSE(homedoor::ChownAt(homes.get(), "nobody", paths::At("/home/nobody"), 4321, 4322, false));
  }
  fs::create_symlink("index.php", paths::At(site + "/link.php"));
  ASSERT_TRUE(appScan(admin_, {}));
  auto inst = appOpenInstance(admin_, *LoadAppRegistry()->Get("phpbb:own.test"));
  ASSERT_TRUE(inst) << said(inst.error());
  auto snap = appTakeSnapshot(admin_, *inst, phpbb_->spec, "update", "");
  ASSERT_TRUE(snap) << said(snap.error());
  fs::remove(paths::At(site + "/link.php"));
  ASSERT_FALSE(appRestoreSnapshot(admin_, *inst, *snap, false));
  struct stat st {};
  ASSERT_EQ(::lstat(paths::At(site + "/link.php").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(static_cast<int>(st.st_uid), ids->uid);
  EXPECT_EQ(static_cast<int>(st.st_gid), ids->gid);
  EXPECT_EQ(fs::read_symlink(paths::At(site + "/link.php")), "index.php");
}

TEST_F(AppRestorePoints, Operations) {
  auto first = appTakeSnapshot(admin_, inst_, {.Paths = {"index.php"}}, "update", "");
  ASSERT_TRUE(first);
  AppRecord blog = *LoadAppRegistry()->Get("phpbb:blog.test");
  auto other = appOpenInstance(admin_, blog);
  ASSERT_TRUE(other);
  auto theirs = appTakeSnapshot(admin_, *other, {.Paths = {"."}}, "update", "");
  ASSERT_TRUE(theirs);

  auto mine = appSnapshots(admin_, {.Instance = "phpbb:shop.test/forum"});
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(appSnapshots(admin_, {})->size(), 2u);
  EXPECT_EQ(said(appSnapshots(admin_, {.Instance = "phpbb:none.test"}).error()),
            "not_found/instance: phpbb:none.test is not a managed application");
  opreg::Ctx carol{.Actor = "user:carol"};
  auto hers = appSnapshots(carol, {});
  ASSERT_TRUE(hers);
  ASSERT_EQ(hers->size(), 1u);
  EXPECT_EQ((*hers)[0].ID, theirs->ID);
  EXPECT_FALSE(appSnapshots(carol, {.Account = "bob"}));
  EXPECT_EQ(said(appSnapshots(carol, {.Instance = "phpbb:shop.test/forum"}).error()),
            "not_found/instance: phpbb:shop.test/forum is not a managed application");
  EXPECT_EQ(AppSnapshotList{}.Text(), "RESTORE POINTS\n  (none)");
  AppSnapshotList shown;
  shown.push_back({.ID = "phpbb_a-20250301T101500Z-abc123", .Reason = "update", .Database = "database.sql.gz",
                   .Bytes = 2048});
  EXPECT_EQ(shown.Text(),
            "RESTORE POINTS\n  phpbb_a-20250301T101500Z-abc123                update       files+db  2.0 KiB  never");

  struct Case {
    AppRestoreParams p;
    std::string want;
  } cases[] = {
      {{.Snapshot = " nope ", .Instance = "phpbb:shop.test/forum"},
       "not_found/snapshot:  nope  is not a restore point on this node"},
      {{.Snapshot = theirs->ID, .Instance = "phpbb:shop.test/forum"},
       "not_found/snapshot: restore point " + theirs->ID + " does not belong to phpbb:shop.test/forum"},
      {{.Snapshot = first->ID, .Instance = "shop.test"},
       "invalid_parameter/instance: \"shop.test\" is not an installation id; they look like `wordpress:example.com` "
       "or `phpbb:example.com/forum`"},
  };
  for (const Case& c : cases) {
    auto r = appRestore(admin_, c.p);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(said(r.error()), c.want);
  }
  write(forum_ + "/index.php", "changed");
  auto done = appRestore(admin_, {.Snapshot = first->ID, .Instance = "PHPBB:Shop.Test/Forum", .Database = "on"});
  ASSERT_TRUE(done) << said(done.error());
  EXPECT_FALSE(done->Database);
  EXPECT_EQ(done->Text(), "[kelvra] phpbb:shop.test/forum: restored files from " + first->ID);
  EXPECT_EQ(read(forum_ + "/index.php"), "<?php // v1");
}

}  // namespace
}  // namespace kelvra::apps
