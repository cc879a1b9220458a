/*
 * Puts the descriptor-based directory and file helpers to work in a directory owned by an
 * unprivileged uid, where symbolic links, hard links, FIFOs and other users' files have been
 * planted. Each test builds its own Tree, plants its entries, calls the helpers, and then looks
 * with seen() both at the entry named and at root's canaries or the link's target outside the
 * directory. A helper that followed a link or accepted a foreign inode would show up as a changed
 * canary or as a file made outside. The setup gives files to other uids, which takes root.
 */
#include "homedoor/tree.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/oserror.hpp"
#include "homedoor/opennamed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::homedoor {
namespace {

constexpr int kDaemon = 4242, kOther = 4343;

// ASSERT_TRUE may stand only in a function that returns void, so the constructor of Tree needs
// this helper too. A failure ends check alone, not the test that called it.
void check(bool ok, const std::string& what) { ASSERT_TRUE(ok) << what << ": " << base::ErrnoText(errno); }

// A snapshot for comparing before and after. An entry that is not there equals the default value,
// so every field then reads false or zero.
struct Seen {
  bool there = false;
  mode_t mode = 0;
  uid_t uid = 0;
  off_t size = 0;
  bool operator==(const Seen&) const = default;
};

Seen seen(const std::string& path) {
  struct stat st {};
  // lstat, so a symbolic link reports itself and never its target. Any failure reads as "not
  // there", not only a missing name.
  if (::lstat(path.c_str(), &st) != 0) return {};
  // The file type is dropped from the mode. A directory's own size depends on the file system, so
  // only a regular file has its size kept; a nonzero size therefore also proves that the entry is
  // a regular file.
  return {true, st.st_mode & 07777, st.st_uid, S_ISREG(st.st_mode) ? st.st_size : 0};
}

// A daemon's directory below root's own: <root>/var/d, owned by the daemon,
// beside a canary directory and a canary file of root's.
struct Tree {
  testing::ScopedRoot root;
  // These are built from root, which must stay declared before them.
  std::string base = root.path() + "/var", dir = base + "/d", canary = root.path() + "/canary",
              canaryFile = root.path() + "/canary.conf";
  Tree() {
    // The chain stops at the first call that fails, so the errno printed belongs to that call.
    check(::mkdir(base.c_str(), 0755) == 0 && ::mkdir(dir.c_str(), 0750) == 0 &&
              ::chown(dir.c_str(), kDaemon, kDaemon) == 0 && ::mkdir(canary.c_str(), 0755) == 0,
          "tree");
    // Seven bytes, the size OpenFileIn's test expects to find again.
    testing::WriteFile(canaryFile, "root's\n");
    check(::chmod(canaryFile.c_str(), 0600) == 0, "canary file");
  }
  // The target need not exist: symlink stores the text as given, which is how the tests plant
  // dangling links.
  void link(const std::string& target, const std::string& name) {
    check(::symlink(target.c_str(), (dir + "/" + name).c_str()) == 0, name);
  }
};

TEST(MakeTreeDir, MakesByDescriptorAndFollowsNoLinkOfTheDaemons) {
  Tree t;
  t.link(t.canary, "tmp");
  t.link(t.root.path() + "/nowhere", "dangling");
  testing::WriteFile(t.dir + "/file", "x");
  const Seen canary = seen(t.canary);

  // Neither tickets nor webmail is there yet, so one call has to make both levels. The new
  // directory starts as root's with mode 0700, and the step after it hands it over through the
  // descriptor returned.
  auto made = MakeTreeDir(t.dir + "/tickets/webmail", 0700);
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(seen(t.dir + "/tickets/webmail"), (Seen{true, 0700, 0, 0}));
  ASSERT_EQ(SetDirAt(made->get(), t.dir + "/tickets/webmail", 0750, kDaemon, kDaemon), nullptr);
  EXPECT_EQ(seen(t.dir + "/tickets/webmail"), (Seen{true, 0750, kDaemon, 0}));
  // The call asks for 0700, but the directory was set to 0750 above and must keep that.
  EXPECT_TRUE(MakeTreeDir(t.dir + "/tickets/webmail", 0700)) << "one there is taken as it is";
  EXPECT_EQ(seen(t.dir + "/tickets/webmail").mode, 0750u);

  struct Case {
    // said names the component that stopped the walk, not the whole path asked for: for
    // tmp/roundcube the message speaks of tmp.
    std::string what, path;
    const base::Error* refusal;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"a link at the name", t.dir + "/tmp", &ErrLink(), t.dir + "/tmp: is a symbolic link; refusing to follow it"},
      {"a link on the way", t.dir + "/tmp/roundcube", &ErrLink(),
       t.dir + "/tmp: is a symbolic link; refusing to follow it"},
      {"a dangling link on the way", t.dir + "/dangling/x", &ErrLink(),
       t.dir + "/dangling: is a symbolic link; refusing to follow it"},
      {"a file at the name", t.dir + "/file", &ErrNotDir(), t.dir + "/file: is not a directory"},
      {"a file on the way", t.dir + "/file/x", &ErrNotDir(), t.dir + "/file: is not a directory"},
  };
  for (const Case& c : cases) {
    auto got = MakeTreeDir(c.path, 0700);
    ASSERT_FALSE(got) << c.what;
    // The error has to match both the general refusal and its particular reason, so callers can
    // test for either.
    EXPECT_TRUE(base::Is(got.error(), ErrRefused()) && base::Is(got.error(), *c.refusal)) << c.what;
    EXPECT_EQ(got.error().Message(), c.said) << c.what;
    // The same paths must also fail for the call that only opens.
    auto opened = OpenTreeDir(c.path);
    EXPECT_FALSE(opened) << c.what;
  }
  EXPECT_EQ(seen(t.canary), canary);
  // Had the link been followed, roundcube would now stand inside root's canary directory.
  EXPECT_FALSE(seen(t.canary + "/roundcube").there);
  EXPECT_FALSE(seen(t.root.path() + "/nowhere").there);
  // A name that is absent must be told apart from one that was refused.
  EXPECT_TRUE(Missing(OpenTreeDir(t.dir + "/none").error()));
  EXPECT_FALSE(seen(t.dir + "/none").there) << "OpenTreeDir makes nothing";
}

TEST(GiveAt, GivesTheEntryItselfAndRefusesWhatLeadsElsewhere) {
  Tree t;
  testing::WriteFile(t.dir + "/store.db", "db");
  check(::chown((t.dir + "/store.db").c_str(), kDaemon, kDaemon) == 0, "store");
  t.link(t.canaryFile, "store.db-wal");
  // A hard link is no symbolic link, so refusing to follow links does not stop it. It shares the
  // canary's inode, and a chown through this name would give away root's file.
  check(::link(t.canaryFile.c_str(), (t.dir + "/store.db-shm").c_str()) == 0, "hard link");
  check(::mkfifo((t.dir + "/fifo").c_str(), 0644) == 0, "fifo");
  auto dir = OpenTreeDir(t.dir);
  ASSERT_TRUE(dir) << dir.error().Message();
  const Seen canary = seen(t.canaryFile);

  EXPECT_EQ(GiveAt(dir->get(), "store.db", t.dir + "/store.db", 0600, kOther, kOther), nullptr);
  // The size of 2 is that of "db": the content stays while owner and mode change.
  EXPECT_EQ(seen(t.dir + "/store.db"), (Seen{true, 0600, kOther, 2}));
  // If one of the first two went through, canary.conf would become the daemon's and writable by
  // everyone, which the checks after the loop would show.
  for (const char* name : {"store.db-wal", "store.db-shm", "fifo"}) {
    base::Error e = GiveAt(dir->get(), name, t.dir + "/" + name, 0666, kDaemon, kDaemon);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_TRUE(base::Is(e, ErrRefused())) << name << ": " << e.Message();
    EXPECT_TRUE(e.Message().starts_with(t.dir + "/" + name + ": ")) << e.Message();
  }
  EXPECT_EQ(seen(t.canaryFile).uid, 0u);
  EXPECT_EQ(seen(t.canaryFile).mode, canary.mode);
  base::Error gone = GiveAt(dir->get(), "none", t.dir + "/none", 0600, kDaemon, kDaemon);
  EXPECT_TRUE(Missing(gone)) << gone.Message();
}

TEST(WriteFileAt, ReplacesWhateverStoodAtTheNameAndGivesTheFileFirst) {
  Tree t;
  t.link(t.canaryFile, "ticket.json");
  t.link(t.root.path() + "/made-by-root", "dangling.json");
  check(::mkfifo((t.dir + "/fifo.json").c_str(), 0644) == 0, "fifo");
  auto dir = OpenTreeDir(t.dir);
  ASSERT_TRUE(dir);
  const Seen canary = seen(t.canaryFile);

  // A live link, a dangling link, a FIFO and a free name must all end as a regular file of three
  // bytes, the length of the text.
  for (const char* name : {"ticket.json", "dangling.json", "fifo.json", "new.json"}) {
    auto wrote = WriteFileAt(dir->get(), name, t.dir + "/" + name, "{}\n", 0600, kDaemon, kDaemon);
    ASSERT_TRUE(wrote) << name << ": " << wrote.error().Message();
    EXPECT_TRUE(*wrote) << name;
    EXPECT_EQ(seen(t.dir + "/" + name), (Seen{true, 0600, kDaemon, 3})) << name;
  }
  // The link itself was replaced, so its target keeps owner, mode and size.
  EXPECT_EQ(seen(t.canaryFile), canary);
  EXPECT_EQ(kelvra::testing::MustRead(t.canaryFile), "root's\n");
  EXPECT_FALSE(seen(t.root.path() + "/made-by-root").there);

  // The same text, mode and owner: left alone; another mode: written anew.
  auto again = WriteFileAt(dir->get(), "new.json", t.dir + "/new.json", "{}\n", 0600, kDaemon, kDaemon);
  ASSERT_TRUE(again);
  // False tells the caller that nothing had to be written.
  EXPECT_FALSE(*again);
  auto root = WriteFileAt(dir->get(), "new.json", t.dir + "/new.json", "{}\n", 0644, -1, -1);
  ASSERT_TRUE(root);
  EXPECT_TRUE(*root);
  EXPECT_EQ(seen(t.dir + "/new.json").mode, 0644u);
  auto list = base::ReadDir(t.dir);
  ASSERT_TRUE(list);
  // The four names of the loop; a leftover temporary would make it five.
  EXPECT_EQ(list->size(), 4u) << "no temporary is left";
}

TEST(AppendFileAt, WritesNothingThroughALinkOrIntoAnothersFile) {
  Tree t;
  const std::string planted = t.root.path() + "/preload";
  // The link dangles on purpose: an open with O_CREAT that followed it would make root's file at
  // planted.
  t.link(planted, "audit.log");
  testing::WriteFile(t.dir + "/other.log", "other\n");
  check(::chown((t.dir + "/other.log").c_str(), kOther, kOther) == 0, "other");
  check(::mkfifo((t.dir + "/fifo.log").c_str(), 0644) == 0, "fifo");
  auto dir = OpenTreeDir(t.dir);
  ASSERT_TRUE(dir);

  for (const char* name : {"audit.log", "other.log", "fifo.log"}) {
    base::Error e = AppendFileAt(dir->get(), name, t.dir + "/" + name, "line\n", 0640, kDaemon, kDaemon);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_TRUE(base::Is(e, ErrRefused())) << name << ": " << e.Message();
  }
  EXPECT_FALSE(seen(planted).there);
  EXPECT_EQ(kelvra::testing::MustRead(t.dir + "/other.log"), "other\n");

  ASSERT_EQ(AppendFileAt(dir->get(), "new.log", t.dir + "/new.log", "one\n", 0640, kDaemon, kDaemon), nullptr);
  EXPECT_EQ(seen(t.dir + "/new.log"), (Seen{true, 0640, kDaemon, 4}));
  // Asks for 0600 on a log made with 0640, to show that the mode counts only when the file is
  // created.
  ASSERT_EQ(AppendFileAt(dir->get(), "new.log", t.dir + "/new.log", "two\n", 0600, kDaemon, kDaemon), nullptr);
  EXPECT_EQ(kelvra::testing::MustRead(t.dir + "/new.log"), "one\ntwo\n");
  EXPECT_EQ(seen(t.dir + "/new.log").mode, 0640u) << "an existing log keeps its mode";
  EXPECT_NE(AppendFileAt(dir->get(), "new.log", t.dir + "/new.log", "three\n", 0640, kOther, kOther), nullptr)
      << "the daemon's log is no other user's";
}

TEST(OpenFileIn, OpensOnlyTheDaemonsOwnFile) {
  Tree t;
  t.link(t.canaryFile, "link");
  // A plain read-only open of a FIFO waits for a writer, so a blocking open would hang the test
  // here.
  check(::mkfifo((t.dir + "/fifo").c_str(), 0644) == 0, "fifo");
  check(::link(t.canaryFile.c_str(), (t.dir + "/second").c_str()) == 0, "second name");
  testing::WriteFile(t.dir + "/other", "other\n");
  check(::chown((t.dir + "/other").c_str(), kOther, kOther) == 0, "other");
  testing::WriteFile(t.dir + "/own", "own\n");
  check(::chown((t.dir + "/own").c_str(), kDaemon, kDaemon) == 0, "own");
  auto dir = OpenTreeDir(t.dir);
  ASSERT_TRUE(dir);

  struct Case {
    const char* name;
    // Empty where only the kind of the error is checked, not its wording.
    std::string message;
  } cases[] = {
      {"link", t.dir + "/link: is a symbolic link; refusing to follow it"},
      {"fifo", ""},
      {"second", ""},
      {"other", ""},
  };
  for (const Case& c : cases) {
    auto fd = OpenFileIn(dir->get(), c.name, t.dir + "/" + c.name, kDaemon);
    ASSERT_FALSE(fd) << c.name;
    EXPECT_TRUE(base::Is(fd.error(), ErrRefused())) << c.name << ": " << fd.error().Message();
    if (!c.message.empty()) {
      EXPECT_EQ(fd.error().Message(), c.message);
    }
  }
  EXPECT_EQ(seen(t.canaryFile), (Seen{true, 0600, 0, 7}));

  struct stat st {};
  // The last argument receives the stat of the opened file, which saves the caller a second look
  // by name.
  auto own = OpenFileIn(dir->get(), "own", t.dir + "/own", kDaemon, &st);
  ASSERT_TRUE(own) << own.error().Message();
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kDaemon));
  auto text = ReadOpened(own->get(), t.dir + "/own", 100);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, "own\n");
}

}  // namespace
}  // namespace kelvra::homedoor
