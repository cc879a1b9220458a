/*
 * Runs the home directory functions against real files in a temporary tree and checks both the
 * result and what was left alone. Each sandbox has a base and a sibling directory that stands for
 * everything outside; tests take a snapshot of the outside inodes after their setup, make the
 * calls and compare again. Errors are compared by full text or with base::Is. The tests on the
 * HomeFS fixture are skipped outside a private node, while the pure path test runs anywhere.
 */
#include "account/homefs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

#include "account/account_testing.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::account {
namespace {

// Both differ from 0 and from each other, so a missing chown or swapped ids show up against files
// the tests create as root.
constexpr int kUid = 4242, kGid = 4343;

// Holds only existence, owner, group and mode. Times and link counts are left out on purpose of
// comparison: adding a directory inside the base changes those, yet must not count as a change to
// the base.
struct Meta {
  bool exists = false;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool operator==(const Meta&) const = default;
};

// lstat describes a link itself, so tests can see that a link is still a link. A missing path
// gives the default value, which compares equal to another missing path.
Meta meta(const std::string& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return {};
  return {true, st.st_uid, st.st_gid, st.st_mode};
}

// A trusted base (the "home") beside places it must never touch.
struct Sandbox {
  Sandbox() {
    base_ = tmp_.path() + "/home";
    other_ = tmp_.path() + "/other";
    ::mkdir(base_.c_str(), 0711);
    ::mkdir(other_.c_str(), 0700);
    ::mkdir((other_ + "/inner").c_str(), 0750);
  }
  // Every inode outside the base that a wrong walk could reach, and the base.
  std::vector<Meta> snapshot() const {
    std::vector<Meta> out;
    // other/x and /etc/x need not exist: they are the names a walk through a link would create,
    // and exists turning true would reveal it.
    for (const auto& p : {tmp_.path(), other_, other_ + "/inner", other_ + "/x", std::string("/etc"),
                          std::string("/etc/x"), base_})
      out.push_back(meta(p));
    return out;
  }
  // The entry belongs to the user running the test, and its mode is subject to the umask. A failed
  // assertion here leaves only this helper, not the calling test.
  void mkdir(const std::string& rel, mode_t mode) { ASSERT_EQ(::mkdir((base_ + "/" + rel).c_str(), mode), 0) << rel; }
  // The target comes first, as with symlink, and is stored as given, so a relative one counts from
  // the directory that holds the link.
  void link(const std::string& target, const std::string& rel) {
    ASSERT_EQ(::symlink(target.c_str(), (base_ + "/" + rel).c_str()), 0) << rel;
  }
  Meta at(const std::string& rel) const { return meta(base_ + "/" + rel); }

  kelvra::testing::TempDir tmp_;
  std::string base_, other_;
};

// Inheriting from Sandbox gives each test its own tree and lets it call mkdir, link and at
// directly.
class HomeFS : public ::testing::Test, public Sandbox {
 protected:
  void SetUp() override {
    // The tests chown files to foreign ids, which needs privilege, and aim links at /etc, so they
    // run only where InPrivateNode agrees.
    if (!testing::InPrivateNode()) GTEST_SKIP() << testing::SkipReason();
  }
};

// One row of the table: setup prepares the tree, then rel, mode and scope go to ensureDirBeneath.
// setup and check may be null, and check runs for error rows as well if given.
struct Case {
  std::string name;
  std::function<void(Sandbox&)> setup;
  std::string rel;
  uint32_t mode;
  OwnScope scope;
  std::string error;  // expected text with <base> for the base; empty: success
  std::function<void(Sandbox&)> check;
};

TEST_F(HomeFS, EnsureDirBeneathEdgeCases) {
  // Expected state of a directory handed to the account; the type bit is included because Meta
  // keeps the whole st_mode.
  auto own = [](mode_t m) { return Meta{true, kUid, kGid, S_IFDIR | m}; };
  const std::vector<Case> cases = {
      {"repeated separators and dots", nullptr, "a//b/./c", 0750, ownNewOnly, "",
       [&](Sandbox& t) {
         // New directories are made with the mode less the umask; only the
         // final one is set exactly.
         EXPECT_EQ(t.at("a"), own(0750));
         // The intermediate directories match the full 0750 only because a usual umask such as 022
         // clears none of its bits; no fchmod reaches them.
         EXPECT_EQ(t.at("a/b"), own(0750));
         EXPECT_EQ(t.at("a/b/c"), own(0750));
       }},
      {"new only keeps an existing directory", [](Sandbox& t) { t.mkdir("x", 0700); }, "x/y", 0711, ownNewOnly, "",
       [&](Sandbox& t) {
         // Owner 0:0 and 0700 survive because ownNewOnly touches nothing that mkdirat reported as
         // existing.
         EXPECT_EQ(t.at("x"), (Meta{true, 0, 0, S_IFDIR | 0700}));
         // y must appear below x only, not directly in the base.
         EXPECT_EQ(t.at("y").exists, false);
         EXPECT_EQ(t.at("x/y"), own(0711));
       }},
      {"new only leaves an existing final directory", [](Sandbox& t) { t.mkdir("x", 0700); }, "x", 0711, ownNewOnly,
       "", [&](Sandbox& t) { EXPECT_EQ(t.at("x"), (Meta{true, 0, 0, S_IFDIR | 0700})); }},
      {"whole path adopts existing directories", [](Sandbox& t) { t.mkdir("x", 0700); }, "x/y", 0750, ownWholePath,
       "",
       [&](Sandbox& t) {
         // The existing parent changes owner but keeps 0700, since the requested 0750 is meant for
         // the last directory alone.
         EXPECT_EQ(t.at("x"), own(0700));
         EXPECT_EQ(t.at("x/y"), own(0750));
       }},
      {"whole path sets the mode of an existing final directory",
       [](Sandbox& t) { t.mkdir("x", 0777); }, "x", 0700, ownWholePath, "",
       [&](Sandbox& t) { EXPECT_EQ(t.at("x"), own(0700)); }},
      {"mode 0 chmods nothing", [](Sandbox& t) { t.mkdir("x", 0700); }, "x/new", 0, ownWholePath, "",
       [&](Sandbox& t) {
         // Mode 0 turns off only the fchmod; under ownWholePath the owner still changes.
         EXPECT_EQ(t.at("x"), own(0700));
         // The default 0755 passes through mkdirat unchanged under umask 022, and nothing corrects
         // it afterwards.
         EXPECT_EQ(t.at("x/new"), own(0755));
       }},
      {"special bits are dropped", nullptr, "s", 07775, ownNewOnly, "",
       [&](Sandbox& t) { EXPECT_EQ(t.at("s"), own(0775)); }},
      {"relative link inside the home is followed",
       [](Sandbox& t) {
         t.mkdir("a", 0755);
         // The target does not exist yet. The first walk stops at the link, and the second takes
         // shared, x from the base and creates both.
         t.link("../shared", "a/link");
       },
       "a/link/x", 0700, ownNewOnly, "",
       [&](Sandbox& t) {
         EXPECT_EQ(t.at("shared"), own(0700));
         EXPECT_EQ(t.at("shared/x"), own(0700));
         // Following the link must not replace it with a directory.
         EXPECT_TRUE(S_ISLNK(t.at("a/link").mode));
       }},
      {"absolute link inside the home is followed", [](Sandbox& t) { t.link(t.base_ + "/sh2", "abs"); }, "abs/y",
       0750, ownWholePath, "",
       [&](Sandbox& t) {
         // An absolute target is made relative to the base, so <base>/sh2 followed by y becomes
         // the walk sh2, y.
         EXPECT_EQ(t.at("sh2/y"), own(0750));
         EXPECT_TRUE(S_ISLNK(t.at("abs").mode));
       }},
      {"link to the home itself", [](Sandbox& t) { t.link(t.base_, "self"); }, "self/x", 0700, ownWholePath,
       "<base>/self: is a symbolic link; refusing to follow it out of the home directory", nullptr},
      {"link to /etc", [](Sandbox& t) { t.link("/etc", "etc"); }, "etc/x", 0700, ownWholePath,
       "<base>/etc: is a symbolic link; refusing to follow it out of the home directory", nullptr},
      {"link to another home", [](Sandbox& t) { t.link("../other", "o"); }, "o/inner/x", 0700, ownWholePath,
       "<base>/o: is a symbolic link; refusing to follow it out of the home directory", nullptr},
      {"links pointing at each other",
       [](Sandbox& t) {
         // The walk over l1, x becomes l2, x, then l1, x again, until the 17 walks are used up.
         // The error then names the requested path l1/x, not one of the links.
         t.link("l2", "l1");
         t.link("l1", "l2");
       },
       "l1/x", 0700, ownWholePath, "<base>/l1/x: too many levels of symbolic links", nullptr},
      {"a file where a directory is expected",
       [](Sandbox& t) { kelvra::testing::WriteFile(t.base_ + "/f", "x"); }, "f/x", 0700, ownWholePath,
       "<base>/f: is not a directory", nullptr},
      {"nothing named", nullptr, "a/..", 0700, ownWholePath, "<base>: no directory below it was named", nullptr},
      {"empty", nullptr, "", 0700, ownWholePath, "<base>: no directory below it was named", nullptr},
      {"absolute rel", nullptr, "/tmp/x", 0700, ownWholePath, "\"/tmp/x\" leaves <base>", nullptr},
      {"climbing rel", nullptr, "a/../../x", 0700, ownWholePath, "\"a/../../x\" leaves <base>", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh tree for each row, separate from the fixture's own, so no row sees directories left
    // by another.
    Sandbox sb;
    if (c.setup) c.setup(sb);
    // Taken after setup, so that what the row itself prepares belongs to the baseline.
    const auto before = sb.snapshot();
    base::Error err = ensureDirBeneath(sb.base_, c.rel, kUid, kGid, c.mode, c.scope);
    std::string want = c.error;
    // The temporary path is known only at run time. 6 is the length of "<base>", and the first
    // occurrence is replaced, which is enough because no row has two.
    if (size_t p = want.find("<base>"); p != std::string::npos) want.replace(p, 6, sb.base_);
    EXPECT_EQ(err ? err.Message() : "", want);
    if (c.check) c.check(sb);
    EXPECT_EQ(sb.snapshot(), before) << "an inode outside the base (or the base) changed";
  }
}

// ensureDirBeneath puts the path in front of its errors; callers must still be able to tell the
// causes apart with base::Is.
TEST_F(HomeFS, ErrorValuesSurviveWrapping) {
  link("/etc", "etc");
  kelvra::testing::WriteFile(base_ + "/f", "x");
  EXPECT_TRUE(base::Is(ensureDirBeneath(base_, "etc/x", kUid, kGid, 0, ownNewOnly), errSymlinkOutOfHome()));
  // The file is the last component here: mkdirat reports EEXIST, the open gives ENOTDIR, and
  // fstatat shows it is no link.
  EXPECT_TRUE(base::Is(ensureDirBeneath(base_, "f", kUid, kGid, 0, ownNewOnly), errNotDirectory()));
  EXPECT_TRUE(base::Is(noFollowErr(base::Errorf("x: %w", base::Errno(ELOOP))), errSymlinkOutOfHome()));
  EXPECT_TRUE(base::Is(noFollowErr(base::Errno(ENOTDIR)), errNotDirectory()));
}

TEST_F(HomeFS, BaseMustBeARealDirectory) {
  EXPECT_EQ(ensureDirBeneath(base_ + "/missing", "a", kUid, kGid, 0, ownNewOnly).Message(),
            base_ + "/missing: no such file or directory");
  // ensureDirBeneath does not look at a failed base a second time, so a link there is reported by
  // the ENOTDIR of the open, unlike a link below the base.
  ASSERT_EQ(::symlink(other_.c_str(), (tmp_.path() + "/lhome").c_str()), 0);
  const auto before = snapshot();
  EXPECT_EQ(ensureDirBeneath(tmp_.path() + "/lhome", "a", kUid, kGid, 0, ownWholePath).Message(),
            tmp_.path() + "/lhome: is not a directory");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(HomeFS, HandOverDir) {
  mkdir("d", 0700);
  link(other_, "l");
  // Mode 0 changes the owner and keeps the 0700 the directory was made with.
  EXPECT_EQ(handOverDir(base_ + "/d", kUid, kGid, 0), nullptr);
  EXPECT_EQ(at("d"), (Meta{true, kUid, kGid, S_IFDIR | 0700}));
  // 02751 & 0777 is 0751: the set-group-id bit is dropped.
  EXPECT_EQ(handOverDir(base_ + "/d", kUid, kGid, 02751), nullptr);
  EXPECT_EQ(at("d").mode, S_IFDIR | 0751);
  // The link points at other_, which the snapshot covers, so a followed link would show as a
  // changed owner or mode there.
  const auto before = snapshot();
  EXPECT_EQ(handOverDir(base_ + "/l", kUid, kGid, 0700).Message(),
            base_ + "/l: is a symbolic link; refusing to follow it out of the home directory");
  EXPECT_EQ(handOverDir(base_ + "/none", kUid, kGid, 0700).Message(), base_ + "/none: no such file or directory");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(HomeFS, FilesBeneath) {
  mkdir("d", 0700);
  auto wrote = writeFileBeneath(base_, "d/f", "one\n", 0600, kUid, kGid);
  ASSERT_TRUE(wrote) << wrote.error().Message();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(at("d/f"), (Meta{true, kUid, kGid, S_IFREG | 0600}));
  EXPECT_EQ(kelvra::testing::ReadFile(base_ + "/d/f"), "one\n");
  // The call asks for 0644 and 0:0, so a needless rewrite would show in the check that follows.
  EXPECT_FALSE(*writeFileBeneath(base_, "d/f", "one\n", 0644, 0, 0)) << "same bytes: untouched, mode and owner kept";
  EXPECT_EQ(at("d/f"), (Meta{true, kUid, kGid, S_IFREG | 0600}));

  // A link at the file's name is replaced, its target left alone; a link on
  // the way is refused.
  kelvra::testing::WriteFile(other_ + "/x", "outside\n");
  link(other_ + "/x", "d/g");
  link(other_, "l");
  // Taken once other/x exists, and compared only after the writes, the handover and their
  // refusals, so it covers them together.
  const auto before = snapshot();
  EXPECT_TRUE(*writeFileBeneath(base_, "d/g", "two\n", 0600, kUid, kGid));
  // A regular file now stands where the link was, because the rename replaced the name and not
  // what it pointed to.
  EXPECT_EQ(at("d/g"), (Meta{true, kUid, kGid, S_IFREG | 0600}));
  EXPECT_EQ(kelvra::testing::ReadFile(other_ + "/x"), "outside\n");
  EXPECT_EQ(writeFileBeneath(base_, "l/x", "three\n", 0600, kUid, kGid).error().Message(),
            base_ + "/l: is a symbolic link; refusing to follow it out of the home directory");
  EXPECT_EQ(handOverEntriesBeneath(base_, "l", kUid, kGid).Message(),
            base_ + "/l: is a symbolic link; refusing to follow it out of the home directory");
  EXPECT_EQ(removeFileBeneath(base_, "l/x").error().Message(),
            base_ + "/l: is a symbolic link; refusing to follow it out of the home directory");
  EXPECT_EQ(kelvra::testing::ReadFile(other_ + "/x"), "outside\n");

  // One level handed over; a link in the directory changes owner itself only.
  link(other_ + "/x", "d/h");
  // f goes back to root and the new ids are one higher, so each owner checked below can only come
  // from this handover.
  ASSERT_EQ(::chown((base_ + "/d/f").c_str(), 0, 0), 0);
  EXPECT_EQ(handOverEntriesBeneath(base_, "d", kUid + 1, kGid + 1), nullptr);
  EXPECT_EQ(at("d").uid, uid_t(kUid + 1));
  EXPECT_EQ(at("d/f").uid, uid_t(kUid + 1));
  // at reads the link itself; other/x, its target, is covered by the snapshot comparison that
  // follows.
  EXPECT_EQ(at("d/h").uid, uid_t(kUid + 1));
  EXPECT_EQ(snapshot(), before);

  // Only the link goes; the next read shows its target still holds the same bytes.
  EXPECT_TRUE(*removeFileBeneath(base_, "d/h"));
  EXPECT_FALSE(at("d/h").exists);
  EXPECT_EQ(kelvra::testing::ReadFile(other_ + "/x"), "outside\n");
  EXPECT_FALSE(*removeFileBeneath(base_, "d/h")) << "missing: no error";
  EXPECT_FALSE(*removeFileBeneath(base_, "none/h")) << "missing directory: no error";
}

// A file an account names for root to read: everything outside the home,
// named so or through a link, existing or not, gets the one refusal; inside,
// the account's own files open and a missing one is the system's error.
TEST_F(HomeFS, OwnedFilesAnswerAlikeForEverythingOutside) {
  mkdir("d", 0700);
  // Both files get the account's uid because openOwnedFile demands it; roots.tar below keeps its
  // creator's and is refused although it lies inside the home.
  for (const char* f : {"own.tar", "d/own.tar"}) {
    kelvra::testing::WriteFile(base_ + "/" + f, "mine\n");
    ASSERT_EQ(::chown((base_ + "/" + f).c_str(), kUid, kGid), 0);
  }
  kelvra::testing::WriteFile(base_ + "/roots.tar", "root's\n");
  kelvra::testing::WriteFile(other_ + "/x", "outside\n");
  link(other_ + "/x", "out");
  // Dangling on purpose: it must get the same answer as out, whose target exists, so the caller
  // learns nothing about what is there.
  link(other_ + "/none", "gone");
  link(other_, "outdir");
  link("../other/x", "climb");
  link("d/own.tar", "in");
  link(base_ + "/d", "indir");
  // Nothing writes to it, so a blocking open would hang the test. Opened non-blocking, it fails
  // the regular file check instead.
  ASSERT_EQ(::mkfifo((base_ + "/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    // The two system errors differ in form: a missing file is reported by the final open with the
    // word "open", a missing directory by openDirBeneath with the path alone.
    std::string want;  // "ok", "refused" or the system's error
  } cases[] = {
      {other_ + "/x", "refused"},
      {other_ + "/none", "refused"},
      {other_ + "/inner/none", "refused"},
      {base_ + "/../other/x", "refused"},
      {"../other/x", "refused"},
      {"../other/none", "refused"},
      {"out", "refused"},
      {"gone", "refused"},
      {"climb", "refused"},
      {"outdir/x", "refused"},
      {"outdir/none", "refused"},
      {"roots.tar", "refused"},
      {"fifo", "refused"},
      {"d", "refused"},
      {"own.tar", "ok"},
      {base_ + "/d/own.tar", "ok"},
      {"in", "ok"},
      {"indir/own.tar", "ok"},
      {"none.tar", "open " + base_ + "/none.tar: no such file or directory"},
      {"nodir/none.tar", base_ + "/nodir: no such file or directory"},
  };
  const auto before = snapshot();
  for (const Case& c : cases) {
    auto f = openOwnedFile(base_, kUid, c.path);
    if (c.want == "ok") {
      ASSERT_TRUE(f) << c.path << ": " << f.error().Message();
      char buf[16] = {};
      // "mine\n" is 5 bytes. The zeroed buffer is larger, so the text is terminated when it is
      // compared as a string.
      EXPECT_EQ(::read(f->fd, buf, sizeof buf), 5) << c.path;
      EXPECT_EQ(std::string(buf), "mine\n") << c.path;
      ::close(f->fd);
      continue;
    }
    ASSERT_FALSE(f) << c.path;
    if (c.want == "refused")
      EXPECT_TRUE(base::Is(f.error(), ErrNotOwnedFile())) << c.path << ": " << f.error().Message();
    else
      EXPECT_EQ(f.error().Message(), c.want) << c.path;
  }
  // Neither the accepted nor the refused names may change anything: openOwnedFile only reads.
  EXPECT_EQ(snapshot(), before);
}

TEST(HomeFSPaths, MustRelAndClean) {
  // The trailing slash of the base disappears in cleaning and does not count as a component.
  EXPECT_EQ(mustRel("/home/bob/", "/home/bob/a/b"), "a/b");
  EXPECT_EQ(mustRel("/home/bob", "/home/bob"), ".");
  EXPECT_EQ(mustRel("/home/bob", "/etc"), "../../etc");
  // The shared beginning "bob" must not match as text: only home is common, which leaves one step
  // up.
  EXPECT_EQ(mustRel("/home/bob", "/home/bobby"), "../bobby");
  // An absolute base and a relative target cannot be related, so the result is the "..", which
  // componentsBelow refuses.
  EXPECT_EQ(mustRel("/home/bob", "rel"), "..");
  EXPECT_EQ(cleanPath("a//b/./c/../d/"), "a/b/d");
  // Above the root there is nothing, so a leading ".." is dropped from an absolute path, while the
  // relative one below keeps both.
  EXPECT_EQ(cleanPath("/../x"), "/x");
  EXPECT_EQ(cleanPath("../../x"), "../../x");
}

// The account swaps a directory for a link to /etc while the walk runs: the
// call may fail, but nothing outside the home changes.
TEST_F(HomeFS, SwapRaceNeverEscapes) {
  const std::string d = base_ + "/d", asDir = base_ + "/d.dir", asLink = base_ + "/d.link";
  ASSERT_EQ(::mkdir(asDir.c_str(), 0755), 0);
  ASSERT_EQ(::symlink("/etc", asLink.c_str()), 0);
  // d starts as the link to /etc, so even a walk that runs before the thread's first step meets a
  // name that leads outside.
  ASSERT_EQ(::symlink("/etc", d.c_str()), 0);
  const auto before = snapshot();
  // A file that exists in /etc, kept beside the snapshot, which covers only the directory itself
  // and the name x in it.
  const Meta etcPasswd = meta("/etc/passwd");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // Renames are atomic: d is always either the directory or the link.
    for (int i = 0; !stop.load(); i++) {
      ::rename(asDir.c_str(), d.c_str());        // d becomes the directory (the link is replaced)
      ::symlink("/etc", asLink.c_str());
      ::rename(d.c_str(), asDir.c_str());        // the directory steps aside
      ::rename(asLink.c_str(), d.c_str());       // d becomes the link
      ::symlink("/etc", asLink.c_str());
    }
  });
  int ok = 0, refused = 0;
  for (int i = 0; i < 3000; i++) {
    // Success and failure are both accepted; the test judges what happened outside the base, not
    // the result of a single call.
    base::Error err = ensureDirBeneath(base_, "d/x/y", kUid, kGid, 0700, ownWholePath);
    err ? refused++ : ok++;
  }
  // Set before join, because the thread leaves its loop only when it sees the flag.
  stop = true;
  swapper.join();
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(meta("/etc/passwd"), etcPasswd);
  // Without a single refusal the calls never met the link, and the unchanged snapshot would prove
  // nothing.
  EXPECT_GT(refused, 0) << "the race never hit a link";
  RecordProperty("walks_completed", ok);
}

}  // namespace
}  // namespace kelvra::account
