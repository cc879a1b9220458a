/*
 * Builds trees of files, links, FIFOs and directories under a ScopedRoot's path, gives parts of
 * them to two account uids, and checks what root gets when it opens, reads or makes something
 * there by name. Setup goes through placeFile and check, and since both change owners the tests
 * need the right to chown. Most tests then loop over a table whose rows pair a path with the
 * refusal kind expected, a null kind meaning success. Refusals are matched with base::Is on the
 * kind, so a row does not depend on the wording. Tests of relative names also change the process's
 * working directory and $PWD, through standIn, which restores both.
 */
#include "homedoor/named.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/oserror.hpp"
#include "homedoor/door.hpp"
#include "homedoor/opennamed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::homedoor {
namespace {

namespace named {

// Two distinct uids, neither of them root's, used as gids too. chown takes plain numbers, so no
// such accounts need to exist on the machine.
constexpr int kAli = 4242, kOther = 4343;

// A file of uid's with the content.
void placeFile(const std::string& path, const std::string& content, int uid) {
  // The tests chown directories such as /home/ali right after this call without a mkdir of their
  // own, so they count on WriteFile to make missing parents. Only the file itself changes owner
  // here; a directory that is to be an account's needs its own chown.
  testing::WriteFile(path, content);
  ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(uid), static_cast<gid_t>(uid)), 0) << path;
}

// Setup calls are chained with && by the callers, which stops at the first that fails, so the
// errno printed is that call's.
void check(bool ok, const std::string& what) { ASSERT_TRUE(ok) << what << ": " << base::ErrnoText(errno); }

// What root is told to read by name, planted in ali's home and outside any
// home: each hostile form is refused before a byte is read, in no time.
TEST(ReadNamed, RefusesWhatAnAccountPlants) {
  testing::ScopedRoot root;
  const std::string home = root.path() + "/home/ali", bob = root.path() + "/home/bob";
  const std::string out = root.path() + "/srv";
  placeFile(home + "/zone.db", "ordinary\n", kAli);
  placeFile(bob + "/secret.db", "bob's\n", kOther);
  placeFile(out + "/zone.db", "outside\n", 0);
  // The homes become their accounts' only now, after the files are in them. Nothing under /srv is
  // chowned as a directory, so that half of the table shows what happens in a place that is not an
  // account's.
  check(::chown(home.c_str(), kAli, kAli) == 0 && ::chown(bob.c_str(), kOther, kOther) == 0, "homes");
  // Neither FIFO has a writer, so a plain blocking open for reading would wait without end.
  check(::mkfifo((home + "/fifo").c_str(), 0644) == 0 && ::mkfifo((out + "/fifo").c_str(), 0644) == 0, "mkfifo");
  // The same entries go into both places, so the table can show that a home and a directory
  // elsewhere refuse them alike.
  for (const std::string& d : {home, out}) {
    check(::symlink("/dev/zero", (d + "/zero").c_str()) == 0, "zero");
    check(::symlink("/etc/shadow", (d + "/shadow").c_str()) == 0, "shadow");
    check(::symlink((bob + "/secret.db").c_str(), (d + "/bob").c_str()) == 0, "bob");
    const int fd = ::open((d + "/sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // The size is set without writing data: 100 << 30 is 107374182400 bytes of apparent size with
    // next to nothing on disk. The int64_t is needed because the shift would overflow an int.
    check(fd >= 0 && ::ftruncate(fd, int64_t(100) << 30) == 0 && ::fchown(fd, kAli, kAli) == 0, "sparse");
    ::close(fd);
  }
  // Here the link is a directory on the way, and the last name, secret.db, is an ordinary file. A
  // check of the last name alone would let both of these through.
  check(::symlink(bob.c_str(), (home + "/bobdir").c_str()) == 0, "bobdir");
  check(::symlink(bob.c_str(), (out + "/bobdir").c_str()) == 0, "bobdir");

  struct Case {
    std::string what, path;
    const base::Error* refusal;  // nullptr: read
    std::string content;
  };
  // The name that climbs is read, because /home/ali/../bob/secret.db comes to /home/bob/secret.db,
  // bob's own file reached below bob's home with no link on the way. The links to that same file
  // are refused. The sparse files are over the cap of 1 << 20 bytes by a factor of 102400.
  const std::vector<Case> cases = {
      {"a FIFO in a home", home + "/fifo", &ErrNotFile(), ""},
      {"a link to /dev/zero in a home", home + "/zero", &ErrLink(), ""},
      {"a link to /etc/shadow in a home", home + "/shadow", &ErrLink(), ""},
      {"a link to another home's file", home + "/bob", &ErrLink(), ""},
      {"a link to another home on the way", home + "/bobdir/secret.db", &ErrLink(), ""},
      {"a name that climbs into another home", home + "/../bob/secret.db", nullptr, "bob's\n"},
      {"a sparse 100 GB file in a home", home + "/sparse", &ErrTooLarge(), ""},
      {"the ordinary file of a home", home + "/zone.db", nullptr, "ordinary\n"},
      {"a FIFO elsewhere", out + "/fifo", &ErrNotFile(), ""},
      {"a link to /dev/zero elsewhere", out + "/zero", &ErrLink(), ""},
      {"a link to /etc/shadow elsewhere", out + "/shadow", &ErrLink(), ""},
      {"a link elsewhere into a home", out + "/bob", &ErrLink(), ""},
      {"a directory elsewhere that is a link into a home", out + "/bobdir/secret.db", &ErrLink(), ""},
      {"a sparse 100 GB file elsewhere", out + "/sparse", &ErrTooLarge(), ""},
      {"a device", "/dev/zero", &ErrNotFile(), ""},
      {"a directory", out, &ErrNotFile(), ""},
      {"the ordinary file elsewhere", out + "/zone.db", nullptr, "outside\n"},
  };
  for (const Case& c : cases) {
    // The clock catches a refusal that comes only after work: reading /dev/zero up to a limit,
    // going through the sparse file, or waiting on a FIFO.
    const auto start = std::chrono::steady_clock::now();
    auto got = ReadNamed(c.path, 1 << 20);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.what;
    if (!c.refusal) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, c.content) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what << " was read";
    EXPECT_TRUE(base::Is(got.error(), *c.refusal)) << c.what << ": " << got.error().Message();
  }
}

// The working directory entered as a shell enters it: "." and $PWD, both
// put back at the end.
class standIn {
 public:
  // pwd has three meanings: nullptr removes $PWD, "" sets it to dir, and other text is set as it
  // stands, even if it names another directory. When dir is a link, chdir follows it while $PWD
  // keeps the link's name, which is the difference the relative-name tests turn on. The checks are
  // EXPECT because gtest's fatal assertions return from the function, which does not compile in a
  // constructor or destructor.
  explicit standIn(const std::string& dir, const char* pwd = "") {
    EXPECT_TRUE(::getcwd(cwd_, sizeof cwd_));
    // Copied into a string, since a later setenv may invalidate what getenv returned.
    if (const char* old = ::getenv("PWD")) oldPWD_ = old;
    EXPECT_EQ(::chdir(dir.c_str()), 0) << dir;
    if (pwd == nullptr)
      ::unsetenv("PWD");
    else
      ::setenv("PWD", *pwd ? pwd : dir.c_str(), 1);
  }
  // The working directory and the environment belong to the whole process, so a test keeps this
  // object in a small block and does its assertions after the block has ended.
  ~standIn() {
    EXPECT_EQ(::chdir(cwd_), 0);
    if (oldPWD_)
      ::setenv("PWD", oldPWD_->c_str(), 1);
    else
      ::unsetenv("PWD");
  }

 private:
  // Taken before the chdir, as an absolute path, so the way back does not depend on where the test
  // went.
  char cwd_[4096] = {};
  // Empty when $PWD was not set at all, which is restored as unset rather than as an empty value.
  std::optional<std::string> oldPWD_;
};

TEST(ReadNamed, HoldsAFileToTheCapAndTakesRelativeNames) {
  testing::ScopedRoot root;
  // One byte more than the first cap. The cap is inclusive: 4097 bytes are refused at 4096 and
  // read at 4097.
  placeFile(root.path() + "/srv/big", std::string(4097, 'x'), 0);
  auto big = ReadNamed(root.path() + "/srv/big", 4096);
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrTooLarge())) << big.error().Message();
  EXPECT_TRUE(ReadNamed(root.path() + "/srv/big", 4097));

  // Declared outside the block so that the result outlives standIn; the placeholder failure is
  // overwritten by the read.
  base::Result<std::string> rel = base::Fail(base::New("not read"));
  {
    standIn here(root.path() + "/srv");
    rel = ReadNamed("big", 8192);
  }
  ASSERT_TRUE(rel) << rel.error().Message();
  EXPECT_EQ(rel->size(), 4097u);
  auto missing = ReadNamed(root.path() + "/srv/none", 8192);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Missing(missing.error())) << missing.error().Message();
  // A missing file is an ordinary failure and not a refusal, so its text begins with "open" and
  // the path as given.
  EXPECT_EQ(missing.error().Message(), "open " + root.path() + "/srv/none: no such file or directory");
  // A descriptor the caller holds, named through /proc/self/fd.
  const int held = ::open((root.path() + "/srv/big").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // On Linux this name is itself a link to the open file, yet it is taken, unlike other links at a
  // last name. The descriptor must stay open until the read is done, because the name is gone once
  // it is closed.
  auto viaFd = ReadNamed("/proc/self/fd/" + std::to_string(held), 8192);
  ::close(held);
  ASSERT_TRUE(viaFd) << viaFd.error().Message();
  EXPECT_EQ(viaFd->size(), 4097u);
  ASSERT_EQ(::mkfifo((root.path() + "/srv/fifo").c_str(), 0600), 0);
  // O_NONBLOCK lets this open return although no writer exists. The descriptor route does not get
  // around the type check: a FIFO held open is refused like one named directly.
  const int pipe = ::open((root.path() + "/srv/fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(pipe, 0);
  auto viaPipe = ReadNamed("/proc/self/fd/" + std::to_string(pipe), 8192);
  ::close(pipe);
  ASSERT_FALSE(viaPipe);
  EXPECT_TRUE(base::Is(viaPipe.error(), ErrNotFile())) << viaPipe.error().Message();

  // A path below a home takes the way through its door, and the failure must still read the same
  // as for the missing file in /srv above.
  auto gone = ReadNamed(root.path() + "/home/ali/none", 8192);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "open " + root.path() + "/home/ali/none: no such file or directory");
}


// Root stands in ali's folder that is a link to bob's home: a relative name
// is judged from "/" by the way root came, so the link is refused rather
// than bob's file read; without a $PWD that names "." no relative name is
// taken at all, and her own folder's file is hers to give.
TEST(ReadNamed, ARelativeNameIsJudgedByTheWayRootCameIn) {
  testing::ScopedRoot root;
  const std::string ali = root.path() + "/home/ali", bob = root.path() + "/home/bob";
  placeFile(bob + "/private.txt", "bob's\n", kOther);
  placeFile(ali + "/own/private.txt", "ali's\n", kAli);
  check(::chown(ali.c_str(), kAli, kAli) == 0 && ::chown(bob.c_str(), kOther, kOther) == 0, "homes");
  // placeFile gave only the file to ali, so the folder is handed over separately.
  check(::chown((ali + "/own").c_str(), kAli, kAli) == 0, "own");
  check(::symlink(bob.c_str(), (ali + "/proj").c_str()) == 0, "proj");
  struct Case {
    std::string what, dir;
    const char* pwd;  // "" the directory itself, nullptr none
    const base::Error* refusal;
    std::string content;
  };
  const std::string through = ali + "/proj", own = ali + "/own";
  // In the first row "." is bob's home but $PWD says /home/ali/proj, so the name becomes
  // /home/ali/proj/private.txt and the walk meets the link. In the third row $PWD names ali's own
  // folder while "." is bob's home; a private.txt exists in both, and neither is read because the
  // two disagree.
  const std::vector<Case> cases = {
      {"her link to bob's home as the way in", through, through.c_str(), &ErrLink(), ""},
      {"no $PWD", bob, nullptr, &ErrOutside(), ""},
      {"a $PWD of another directory", bob, own.c_str(), &ErrOutside(), ""},
      {"her own folder", own, "", nullptr, "ali's\n"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = base::Fail(base::New("not read"));
    {
      // standIn must still be alive during the read, since both "." and $PWD are consulted then.
      standIn here(c.dir, c.pwd);
      got = ReadNamed("private.txt", 1 << 20);
    }
    if (!c.refusal) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(*got, c.content) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what << " read " << *got;
    EXPECT_TRUE(base::Is(got.error(), *c.refusal)) << c.what << ": " << got.error().Message();
  }
}

// A directory named to be read whole (an unpacked backup): opened by the
// rules of a named file and handed out with the owner its files must have.
TEST(OpenNamedDir, OpensAsAFileIsOpenedAndTellsWhoseItIs) {
  testing::ScopedRoot root;
  const std::string ali = root.path() + "/home/ali", srv = root.path() + "/srv";
  placeFile(ali + "/pb/backup_info_1.xml", "x", kAli);
  placeFile(srv + "/export/backup_info_1.xml", "x", 0);
  placeFile(srv + "/tmp/hers/backup_info_1.xml", "x", kAli);
  check(::chown(ali.c_str(), kAli, kAli) == 0 && ::chown((ali + "/pb").c_str(), kAli, kAli) == 0, "ali");
  // chmod is used for the sticky bit and the open mode because the umask does not apply to it.
  check(::chmod((srv + "/tmp").c_str(), 01777) == 0 && ::chown((srv + "/tmp/hers").c_str(), kAli, kAli) == 0, "tmp");
  check(::mkdir((srv + "/tmp/hers/bobs").c_str(), 0755) == 0 &&
            ::chown((srv + "/tmp/hers/bobs").c_str(), kOther, kOther) == 0,
        "bobs");
  check(::symlink((srv + "/export").c_str(), (ali + "/linked").c_str()) == 0, "linked");
  // Root makes both links and keeps them, but they stand in directories of ali's, and there even a
  // link owned by root is not followed.
  check(::symlink((srv + "/export").c_str(), (srv + "/tmp/hers/up").c_str()) == 0, "up");
  struct Case {
    std::string what, path;
    const base::Error* refusal;
    // Compared only when the directory opens; the 0 in the refused rows is never looked at.
    int owner;
  };
  // The owner expected follows from the place: pb and hers give ali's uid, and export, where root
  // alone can write, gives kAnyOwner. The directory bobs belongs to kOther but lies below one of
  // ali's, so it fits neither. The sticky directory has no single account whose files it could be
  // said to hold, hence ErrShared.
  const std::vector<Case> cases = {
      {"her directory in her home", ali + "/pb", nullptr, kAli},
      {"the node's own directory", srv + "/export", nullptr, kAnyOwner},
      {"her directory in a sticky one", srv + "/tmp/hers", nullptr, kAli},
      {"her link at the last name", ali + "/linked", &ErrLink(), 0},
      {"her link on the way", srv + "/tmp/hers/up", &ErrLink(), 0},
      {"another's directory in her tree", srv + "/tmp/hers/bobs", &ErrOwner(), 0},
      {"the sticky directory itself", srv + "/tmp", &ErrShared(), 0},
      {"a file", srv + "/export/backup_info_1.xml", &ErrNotDir(), 0},
  };
  for (const Case& c : cases) {
    auto got = OpenNamedDir(c.path);
    if (!c.refusal) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(got->owner, c.owner) << c.what;
      EXPECT_TRUE(S_ISDIR(got->st.st_mode)) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what << " was opened";
    EXPECT_TRUE(base::Is(got.error(), *c.refusal)) << c.what << ": " << got.error().Message();
  }
}

// Outside the homes: a directory an account owns or can write (a sticky one
// such as /tmp lends nothing but root's own entries) is the account's, and
// nothing in it is followed; the node's own links are.
TEST(OpenNamed, FollowsNoLinkWhereAnAccountCanWrite) {
  testing::ScopedRoot root;
  const std::string srv = root.path() + "/srv", tmp = srv + "/tmp", ali = srv + "/ali", open = srv + "/open";
  placeFile(srv + "/etc/pass", "the node's\n", 0);
  placeFile(ali + "/own", "ali's\n", kAli);
  check(::mkdir(tmp.c_str(), 0755) == 0 && ::chmod(tmp.c_str(), 01777) == 0, "tmp");
  // Writable by anyone and without the sticky bit, so here even an entry owned by root could have
  // been put in place or swapped by an account.
  check(::mkdir(open.c_str(), 0777) == 0 && ::chmod(open.c_str(), 0777) == 0, "open");
  check(::chown(ali.c_str(), kAli, kAli) == 0, "ali");
  placeFile(tmp + "/ali.tar", "ali's archive\n", kAli);
  placeFile(open + "/bob", "bob's\n", kOther);
  // lchown changes the link itself; chown would follow it and give srv/etc to ali. This link and
  // rootlink have the same target and directory and differ only in owner, which decides between
  // refused and followed.
  check(::symlink((srv + "/etc").c_str(), (tmp + "/alilink").c_str()) == 0 &&
            ::lchown((tmp + "/alilink").c_str(), kAli, kAli) == 0,
        "alilink");
  check(::symlink((srv + "/etc").c_str(), (tmp + "/rootlink").c_str()) == 0, "rootlink");
  // Relative to the link's own directory, so srv/ali/../etc comes to srv/etc.
  check(::symlink("../etc", (ali + "/up").c_str()) == 0, "up");
  check(::symlink((srv + "/etc").c_str(), (open + "/etc").c_str()) == 0, "open/etc");
  check(::symlink("etc", (srv + "/etclink").c_str()) == 0, "etclink");
  // From here on the inode of etc/pass has two names. It is still read through rootlink and
  // etclink, so the rule of a single name applies where an account can write and not in the node's
  // own directories.
  check(::link((srv + "/etc/pass").c_str(), (ali + "/pass").c_str()) == 0, "hard link");

  struct Case {
    std::string what, path;
    const base::Error* refusal;  // nullptr: read
    std::string content;
    // The expected NamedFile::account, compared only in rows that open.
    bool account;
  };
  const std::vector<Case> cases = {
      {"an account's link in a sticky directory", tmp + "/alilink/pass", &ErrLink(), "", false},
      {"root's link in a sticky directory", tmp + "/rootlink/pass", nullptr, "the node's\n", false},
      {"an account's file in a sticky directory", tmp + "/ali.tar", nullptr, "ali's archive\n", true},
      {"a link in an account's directory", ali + "/up/pass", &ErrLink(), "", false},
      {"a second name of root's file in an account's directory", ali + "/pass", &ErrOwner(), "", false},
      {"an account's file in its directory", ali + "/own", nullptr, "ali's\n", true},
      {"a link in a directory anyone can write", open + "/etc/pass", &ErrLink(), "", false},
      {"a file in a directory anyone can write", open + "/bob", nullptr, "bob's\n", true},
      {"the node's own link", srv + "/etclink/pass", nullptr, "the node's\n", false},
  };
  for (const Case& c : cases) {
    auto got = OpenNamed(c.path, 1 << 20);
    if (!c.refusal) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().Message();
      EXPECT_EQ(got->account, c.account) << c.what;
      // Reading the same path must agree with opening it. A failed read turns into "?", which
      // matches no row's content, so it shows as a mismatch.
      EXPECT_EQ(ReadNamed(c.path, 1 << 20).value_or("?"), c.content) << c.what;
      continue;
    }
    ASSERT_FALSE(got) << c.what << " was opened";
    EXPECT_TRUE(base::Is(got.error(), *c.refusal)) << c.what << ": " << got.error().Message();
  }
}

// A FIFO root made in the node's own directory is an administrator piping a
// backup in: a stream may take it. One in a place an account can write,
// or of an account's, is refused like any FIFO.
TEST(OpenNamed, TakesRootsOwnPipeOnlyInTheNodesDirectories) {
  testing::ScopedRoot root;
  const std::string srv = root.path() + "/srv", tmp = srv + "/tmp";
  placeFile(srv + "/x", "x", 0);
  check(::mkdir(tmp.c_str(), 0755) == 0 && ::chmod(tmp.c_str(), 01777) == 0, "tmp");
  check(::mkfifo((srv + "/pipe").c_str(), 0600) == 0 && ::mkfifo((tmp + "/alipipe").c_str(), 0600) == 0 &&
            ::chown((tmp + "/alipipe").c_str(), kAli, kAli) == 0,
        "fifos");
  // The cap of -1 means none. Nobody writes to this FIFO, so the test gets past this line only if
  // looking does not wait for a writer.
  auto looked = OpenNamed(srv + "/pipe", -1, Pipes::look);
  ASSERT_TRUE(looked) << looked.error().Message();
  EXPECT_TRUE(S_ISFIFO(looked->st.st_mode));
  EXPECT_FALSE(looked->account);
  // With the pipes argument left at its default the very same FIFO is refused, so a caller has to
  // ask for one.
  auto refused = OpenNamed(srv + "/pipe", -1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNotFile())) << refused.error().Message();
  // Asking with Pipes::look does not help here: the FIFO is ali's and stands in a sticky
  // directory.
  auto planted = OpenNamed(tmp + "/alipipe", -1, Pipes::look);
  ASSERT_FALSE(planted);
  EXPECT_TRUE(base::Is(planted.error(), ErrNotFile())) << planted.error().Message();
  EXPECT_FALSE(ReadNamed(srv + "/pipe", 1 << 20)) << "a whole read never takes a pipe";
}

// A directory root writes into by name is made where no account can write,
// or refused.
TEST(MakeNamedDir, MakesItOnlyWhereNoAccountCanWrite) {
  testing::ScopedRoot root;
  const std::string srv = root.path() + "/srv", tmp = srv + "/tmp", ali = srv + "/ali";
  placeFile(srv + "/full/x", "x", 0);
  check(::mkdir(tmp.c_str(), 0755) == 0 && ::chmod(tmp.c_str(), 01777) == 0, "tmp");
  check(::mkdir(ali.c_str(), 0755) == 0 && ::chown(ali.c_str(), kAli, kAli) == 0, "ali");
  check(::mkdir((tmp + "/alis").c_str(), 0700) == 0 && ::chown((tmp + "/alis").c_str(), kAli, kAli) == 0, "alis");
  // The directory may be there already, and EEXIST is then fine. errno is read only after mkdir
  // has failed.
  check(::mkdir((root.path() + "/home").c_str(), 0755) == 0 || errno == EEXIST, "homes");
  check(::mkdir((root.path() + "/home/ali").c_str(), 0755) == 0 || errno == EEXIST, "home");
  check(::symlink((root.path() + "/home/ali").c_str(), (srv + "/intohome").c_str()) == 0, "intohome");
  check(::symlink("full", (srv + "/lnk").c_str()) == 0, "lnk");

  auto made = MakeNamedDir(srv + "/new", 0700);
  ASSERT_TRUE(made) << made.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat((srv + "/new").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so none of them may have
  // been added.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(MakeNamedDir(srv + "/new", 0700)) << "an empty one of root's is taken again";
  // A sticky directory is no bar in itself, since an account can't remove or rename root's entry
  // in it; the row for alis below shows the same place refused when the entry is ali's.
  EXPECT_TRUE(MakeNamedDir(tmp + "/fresh", 0700)) << "root's own in a sticky directory";
  auto full = MakeNamedDir(srv + "/full", 0700);
  ASSERT_FALSE(full);
  EXPECT_NE(full.error().Message().find("is not empty"), std::string::npos) << full.error().Message();

  struct Case {
    std::string what, path;
    const base::Error* refusal;
  };
  // A link gives ErrLink even where its target would be refused as shared: srv/intohome leads to
  // the home that gives ErrShared when named directly.
  const std::vector<Case> cases = {
      {"an account's directory in a sticky one", tmp + "/alis", &ErrShared()},
      {"in an account's directory", ali + "/x", &ErrShared()},
      {"in a home", root.path() + "/home/ali/x", &ErrShared()},
      {"through the node's link into a home", srv + "/intohome/x", &ErrLink()},
      {"a link at the last name", srv + "/lnk", &ErrLink()},
  };
  for (const Case& c : cases) {
    auto got = MakeNamedDir(c.path, 0700);
    ASSERT_FALSE(got) << c.what << " was made";
    EXPECT_TRUE(base::Is(got.error(), *c.refusal)) << c.what << ": " << got.error().Message();
    // A refusal must also leave nothing behind. The directory alis is left out because the setup
    // made it, and the rows with links are not checked here. Comparing addresses works because the
    // rows hold the address of the same object ErrShared() returns.
    if (c.refusal == &ErrShared() && c.path != tmp + "/alis") {
      EXPECT_NE(::access(c.path.c_str(), F_OK), 0) << c.what << " was made";
    }
  }
}

}  // namespace named
}  // namespace
}  // namespace kelvra::homedoor
