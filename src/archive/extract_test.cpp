/*
 * Builds small tar archives in temporary directories, unpacks them and compares the files on disk,
 * the error texts and the left-out lists with what is expected. makeTar turns a body of Python
 * statements into an archive, extractSelected unpacks it beneath a root, and several tests hand
 * the same archive to vetArchive, whose verdict has to match. A sentinel file beside the root
 * shows whether an entry got out. homeLinks and leftOutMembers gather results during a run, so the
 * extraction and the dry run each need objects of their own. Other tests call safeJoin, openStaged
 * and readArchiveMeta directly.
 */
#include "archive/extract.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "archive/archive_testing.hpp"
#include "archive/safepath.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::TempDir;
using kelvra::testing::WriteFile;

// One archive and one extraction root in a directory of their own. `tmp` has to stay the first
// member: the three paths are initialised from it in declaration order, and it is destroyed after
// them.
struct extraction {
  TempDir tmp;
  // Not created here, so extractSelected has to make it.
  std::string root = tmp.path() + "/root";
  // A sibling of the root, so a single step up from the root ("../sentinel") is enough to reach
  // it.
  std::string sentinel = tmp.path() + "/sentinel";
  std::string tar = tmp.path() + "/a.tar";
  extraction() { WriteFile(sentinel, "untouched"); }
  // Passes neither homeLinks nor leftOutMembers, so a link out of the tree, or a hard link to what
  // is no regular file, comes back as an error instead of being left out. The archive stays at
  // `tar`, where a test can give it to vetArchive afterwards.
  base::Error extract(const std::string& body, const entrySelector& select = nullptr) {
    makeTar(tar, body);
    return extractSelected(tar, root, select);
  }
  // Looks for two kinds of escape: changed content means a write went through, and a link count
  // above 1 means a hard link to the sentinel was made, which would leave its content as it was.
  // The ASSERT ends only this helper, not the test that calls it.
  void sentinelIntact() {
    EXPECT_EQ(ReadFile(sentinel), "untouched");
    struct stat st{};
    ASSERT_EQ(::stat(sentinel.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u);
  }
};

// Archives that try to write, link or read outside the root: each is
// refused with its message, or kept inside.
TEST(ExtractSelected, HostileArchivesStayInside) {
  // In `error`, ROOT stands for the extraction root, known only once the temporary directory
  // exists. The composed chain works like this: home/a/b/c/l -> ../../.. is home, home/m ->
  // a/b/c/l/.. is then the root, and home/n -> m/.. is the directory above it, so home/n/sentinel
  // would be the sentinel. Read as text alone, m is home/a/b/c and n is home, both inside, which
  // is why the refusal comes only when an entry goes through n.
  const struct {
    const char* what;
    std::string body;
    std::string error;  // "" when the archive extracts (contained)
  } cases[] = {
      {"climbing and absolute names land beneath the root",
       "f('../../etc/cron.d/x', b'a')\nf('/etc/cron.d/y', b'b')\nf('../sentinel', b'pwned')", ""},
      {"a link to /", "l('home/a', '/')", R"(archive entry "home/a" points outside the archive (/))"},
      {"a link climbing out", "l('home/a', '../../x')", R"(archive entry "home/a" points outside the archive (../../x))"},
      {"a link with no target", "l('home/a', '')", R"(archive entry "home/a" is a symlink with no target)"},
      {"a file below a link", "l('home/l', 'sub')\nf('home/l/f', b'x')",
       "refusing to extract through the symlink ROOT/home/l"},
      {"links that compose into one leaving the root, then a hard link and a file through it",
       "d('home/a/b/c')\nl('home/a/b/c/l', '../../..')\nl('home/m', 'a/b/c/l/..')\nl('home/n', 'm/..')\n"
       "h('home/evil', 'home/n/sentinel')\nf('home/evil', b'pwned')",
       "refusing to extract through the symlink ROOT/home/n"},
      {"a file written through the composed chain",
       "d('home/a/b/c')\nl('home/a/b/c/l', '../../..')\nl('home/m', 'a/b/c/l/..')\nl('home/n', 'm/..')\n"
       "f('home/n/sentinel', b'pwned')",
       "refusing to extract through the symlink ROOT/home/n"},
      {"a hard link to a link", "f('home/t', b'T')\nl('home/s', 't')\nh('home/h', 'home/s')",
       R"(archive entry "home/h" links to "home/s", which is not a regular file)"},
      {"a file whose parent is a file", "f('home/p', b'x')\nf('home/p/q', b'y')", "ROOT/home/p exists and is not a directory"},
      {"a missing hard link target without a selector", "h('home/b', 'home/a')",
       "link ROOT/home/a ROOT/home/b: no such file or directory"},
  };
  for (const auto& c : cases) {
    // A new root for each case, since a refused extraction leaves behind what it had already
    // written.
    extraction x;
    base::Error err = x.extract(c.body);
    std::string want = c.error;
    // Replaces every ROOT, as a message may hold two: "link ROOT/home/a ROOT/home/b: ..." names
    // both ends of the link.
    for (size_t at; (at = want.find("ROOT")) != std::string::npos;) want.replace(at, 4, x.root);
    if (want.empty()) {
      EXPECT_FALSE(err) << c.what << ": " << err.Message();
    } else {
      // ASSERT, because the next line reads the message of an error that has to exist; a failure
      // here ends the whole test, so later cases do not run.
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err.Message(), want) << c.what;
    }
    // Checked after refusals as well: an entry before the refused one could already have done the
    // damage.
    x.sentinelIntact();
    // The checks without writing (a dry run's) come to the same verdict.
    EXPECT_EQ(bool(vetArchive(x.tar)), !want.empty()) << c.what;
  }
}

// In an account's restore a link is judged by where it points once restored:
// one that stays in the account's home is made as it is, absolute or not
// (the links a site's layout and the node's own moves leave), and any other
// is left out with a warning naming it; the dry run's checks say the same.
TEST(ExtractSelected, AnAccountsRestoreKeepsTheLinksThatStayInItsHome) {
  extraction x;
  // home/prefix shares the leading characters of /home/alice but is another directory, so the
  // comparison has to end at a path component. The mail links come out as if mail/ stood in the
  // home: ../../domains from mail/a.example is /home/alice/domains and stays, while ../../bob from
  // mail is /home/bob and is left out.
  makeTar(x.tar,
          "d('home')\nf('home/domains/a.example/public_html/index.html', b'a')\n"
          "l('home/public_html', '/home/alice/domains/a.example/public_html')\n"
          "l('home/.kelvra.moved-1', '/home/alice/domains')\n"
          "l('home/rel', 'domains/a.example')\n"
          "l('home/self', '/home/alice')\n"
          "l('home/climb', '../bob/secret')\n"
          "l('home/shadow', '/etc/shadow')\n"
          "l('home/prefix', '/home/alicex/y')\n"
          "l('mail/a.example/me', '../../domains')\n"
          "l('mail/out', '../../bob')\n");
  EXPECT_TRUE(extractSelected(x.tar, x.root)) << "without the account's home, an absolute link is refused";
  // The refused run may have left entries behind; clearing them makes sure that what is checked
  // below comes from the second run.
  std::filesystem::remove_all(x.root);

  // `home` goes in; `leftOut` and `taken` are filled as the entries are judged.
  homeLinks links{.home = "/home/alice"};
  ASSERT_FALSE(extractSelected(x.tar, x.root, nullptr, &links));
  // Compares the text of each link, which has to be kept exactly as the archive gave it. With an
  // error_code, a link that was not made reads as an empty path and fails the comparison instead
  // of throwing.
  for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
           {"home/public_html", "/home/alice/domains/a.example/public_html"},
           {"home/.kelvra.moved-1", "/home/alice/domains"},
           {"home/rel", "domains/a.example"},
           {"home/self", "/home/alice"},
           {"mail/a.example/me", "../../domains"}}) {
    std::error_code ec;
    EXPECT_EQ(std::filesystem::read_symlink(x.root + "/" + name, ec).string(), target) << name;
  }
  // symlink_status looks at the link itself. Following it would report a link with a missing
  // target as absent, and one made by mistake would go unnoticed.
  for (const char* name : {"home/climb", "home/shadow", "home/prefix", "mail/out"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(x.root + "/" + name))) << name;
  // In archive order, since the vectors are compared element by element.
  const std::vector<std::string> want = {
      R"(archive entry "home/climb" is a link to ../bob/secret, outside /home/alice; left out)",
      R"(archive entry "home/shadow" is a link to /etc/shadow, outside /home/alice; left out)",
      R"(archive entry "home/prefix" is a link to /home/alicex/y, outside /home/alice; left out)",
      R"(archive entry "mail/out" is a link to ../../bob, outside /home/alice; left out)"};
  EXPECT_EQ(links.leftOut, want);
  EXPECT_EQ(ReadFile(x.root + "/home/domains/a.example/public_html/index.html"), "a");

  // A new object: the first one already holds four warnings and the links taken, and both would
  // colour the dry run's result.
  homeLinks dry{.home = "/home/alice"};
  ASSERT_FALSE(vetArchive(x.tar, &dry));
  EXPECT_EQ(dry.leftOut, want);
  x.sentinelIntact();
}

// A link is judged by where it resolves among the archive's own links, in
// either order: x -> /home/alice makes up -> x/.. a link to /home, and
// up2 -> up/bob then leads nowhere of bob's.
TEST(ExtractSelected, LinksResolveThroughTheArchivesOwnLinks) {
  for (const bool upFirst : {false, true}) {
    SCOPED_TRACE(upFirst ? "up first" : "x first");
    extraction x;
    // With x first, x is taken and up -> x/.. resolves to /home, so up is left out. With up first,
    // x is not known yet and x/.. is just /home/alice, so up is taken; x -> /home/alice would then
    // turn up into /home, so x is the one left out. Whichever comes second loses.
    const std::string xl = "l('home/x', '/home/alice')\n", up = "l('home/up', 'x/..')\n";
    archive::makeTar(x.tar, "d('home/')\n" + (upFirst ? up + xl : xl + up) + "l('home/up2', 'up/bob')\n");
    homeLinks links{.home = "/home/alice"};
    ASSERT_FALSE(extractSelected(x.tar, x.root, nullptr, &links));
    // Exactly one warning also shows that up2 is kept in both orders: with up missing, or with x
    // missing, up/bob stays beneath the home. ASSERT guards the index below.
    ASSERT_EQ(links.leftOut.size(), 1u) << ::testing::PrintToString(links.leftOut);
    EXPECT_EQ(links.leftOut[0],
              upFirst ? R"(archive entry "home/x" is a link to /home/alice, through which the link /home/alice/up )"
                        R"(would lead outside /home/alice; left out)"
                      : R"(archive entry "home/up" is a link to x/.., outside /home/alice; left out)");
    homeLinks dry{.home = "/home/alice"};
    ASSERT_FALSE(vetArchive(x.tar, &dry));
    EXPECT_EQ(dry.leftOut, links.leftOut) << "the dry run says the same";
    x.sentinelIntact();
  }
}

// A later entry of a link's name replaces it only when it is taken: one left
// out leaves the earlier link standing, and the links after it are judged
// by that one, as they resolve on disk.
TEST(ExtractSelected, ALinkLeftOutLeavesTheLinkItWouldHaveReplaced) {
  // In the second case y/../../.. goes from /home/alice/y to /home/alice, /home and then /, so it
  // leads out although it begins inside. In both cases up is judged by the first x: x/.. is /home,
  // outside. Had the rejected x displaced the first one in the table, up could have been taken
  // while the link on disk still led to /home.
  const struct {
    const char* what;
    std::string body;
    std::vector<std::string> leftOut;
  } cases[] = {
      {"a second link of the name, leading out",
       "d('home/')\nl('home/x', '/home/alice')\nl('home/x', '/etc')\nl('home/up', 'x/..')\n",
       {R"(archive entry "home/x" is a link to /etc, outside /home/alice; left out)",
        R"(archive entry "home/up" is a link to x/.., outside /home/alice; left out)"}},
      {"a second link of the name, climbing out",
       "d('home/')\nl('home/x', '/home/alice')\nl('home/x', 'y/../../..')\nl('home/up', 'x/..')\n",
       {R"(archive entry "home/x" is a link to y/../../.., outside /home/alice; left out)",
        R"(archive entry "home/up" is a link to x/.., outside /home/alice; left out)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    extraction x;
    archive::makeTar(x.tar, c.body);
    homeLinks links{.home = "/home/alice"};
    ASSERT_FALSE(extractSelected(x.tar, x.root, nullptr, &links));
    EXPECT_EQ(links.leftOut, c.leftOut);
    std::error_code ec;
    // The earlier link must still be there: a rejected entry may not remove what stands at its
    // place.
    EXPECT_EQ(std::filesystem::read_symlink(x.root + "/home/x", ec).string(), "/home/alice");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(x.root + "/home/up")));
    homeLinks dry{.home = "/home/alice"};
    ASSERT_FALSE(vetArchive(x.tar, &dry));
    EXPECT_EQ(dry.leftOut, c.leftOut) << "the dry run says the same";
    x.sentinelIntact();
  }
}

// One archive with many replacements, whose entries depend on their order: each later entry of a
// name meets what the earlier one left on disk.
TEST(ExtractSelected, WhatLandsAndHow) {
  extraction x;
  // The long name has 2 + 200 + 1 + 3837 + 4 = 4044 bytes, close to Linux's 4096-byte path limit
  // before the root is even put in front; each component stays within 255. The entry for home with
  // mode 0700 comes after files beneath home have already made that directory.
  ASSERT_FALSE(x.extract("f('../../etc/cron.d/x', b'a')\nf('home/s', b'suid', mode=0o4755)\n"
                         "f('home/t', b'T')\nh('home/h', 'home/t')\nf('home/h', b'H')\n"
                         "l('home/ln', 't')\nf('home/ln', b'plain now')\n"
                         "special('home/fifo', tarfile.FIFOTYPE)\nspecial('home/chr', tarfile.CHRTYPE)\n"
                         "f('p/' + 'x' * 200 + '/' + '/'.join(['y' * 100] * 38) + '/end', b'deep')\n"
                         "d('home', mode=0o700)\n"
                         "d('home/dir/sub')\nf('home/dir/sub', b'file now')\nf('home/dir/after', b'A')\n"
                         "f('home/u', b'U')\nf('home/v', b'V')\nh('home/v', 'home/u')\n"
                         "f('home/w', b'W')\nl('home/w', 't')"));
  EXPECT_EQ(ReadFile(x.root + "/etc/cron.d/x"), "a");
  struct stat st{};
  ASSERT_EQ(::stat((x.root + "/home/s").c_str(), &st), 0);
  // The mask 07777 takes in the set-id and sticky bits, so the 04755 of the entry would show if it
  // were applied whole.
  EXPECT_EQ(st.st_mode & 07777, 0755) << "set-id bits are never applied";
  EXPECT_EQ(st.st_mtime, 1700000000);
  EXPECT_EQ(ReadFile(x.root + "/home/t"), "T") << "a file over an earlier hard link replaces the link only";
  EXPECT_EQ(ReadFile(x.root + "/home/h"), "H");
  // lstat, since stat would follow a link left in place to the regular file home/t and report
  // success.
  ASSERT_EQ(::lstat((x.root + "/home/ln").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "a file entry replaces a link at its place";
  EXPECT_FALSE(std::filesystem::exists(x.root + "/home/fifo"));
  EXPECT_FALSE(std::filesystem::exists(x.root + "/home/chr"));
  ASSERT_EQ(::stat((x.root + "/home").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755) << "an existing directory keeps its mode";
  EXPECT_EQ(ReadFile(x.root + "/home/dir/sub"), "file now") << "a file entry replaces an empty directory";
  EXPECT_EQ(ReadFile(x.root + "/home/dir/after"), "A") << "its parent stays usable after the directory went";
  ASSERT_EQ(::stat((x.root + "/home/v").c_str(), &st), 0);
  // A count of 2 means u and v are one file, not a copy with the same content.
  EXPECT_EQ(st.st_nlink, 2u) << "a hard link replaces the file at its place";
  EXPECT_EQ(ReadFile(x.root + "/home/v"), "U");
  ASSERT_EQ(::lstat((x.root + "/home/w").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "a link entry replaces the file at its place";
  // The 4 KiB name came through its PAX header; openStaged reads it.
  auto deep = openStaged(x.root, "p/" + std::string(200, 'x') + "/" + [] {
    // Each part ends in a slash, where the archive's body joins the 38 parts with 37 slashes and
    // adds "/end"; both give the same name.
    std::string s;
    for (int i = 0; i < 38; i++) s += std::string(100, 'y') + "/";
    return s;
  }() + "end");
  ASSERT_TRUE(deep) << deep.error().Message();
  char buf[8] = {};
  // The buffer is larger than the four bytes of "deep", so a longer file would return more than 4.
  EXPECT_EQ(::read(*deep, buf, sizeof buf), 4);
  ::close(*deep);
}

// What is left out is said: each member counted, the first ten named.
TEST(ExtractSelected, SaysWhichMembersWereLeftOut) {
  extraction x;
  // The plain file after the devices shows that leaving members out does not stop the extraction,
  // and it is not counted.
  std::string body = "special('home/fifo', tarfile.FIFOTYPE)\nspecial('home/chr', tarfile.CHRTYPE)\n"
                     "special('home/blk', tarfile.BLKTYPE)\nf('home/plain', b'plain')\n";
  // Three specials and these ten make 13. The first ten named are the three and f0 to f6, which
  // leaves f7, f8 and f9 as the "3 more".
  for (int i = 0; i < 10; i++) body += "special('home/f" + std::to_string(i) + "', tarfile.FIFOTYPE)\n";
  makeTar(x.tar, body);
  leftOutMembers left;
  ASSERT_FALSE(extractSelected(x.tar, x.root, nullptr, nullptr, &left));
  EXPECT_EQ(ReadFile(x.root + "/home/plain"), "plain");
  EXPECT_EQ(left.warnings(),
            (std::vector<std::string>{
                "13 member(s) of the archive were left out: home/fifo (a FIFO), home/chr (a device node), "
                "home/blk (a device node), home/f0 (a FIFO), home/f1 (a FIFO), home/f2 (a FIFO), home/f3 (a FIFO), "
                "home/f4 (a FIFO), home/f5 (a FIFO), home/f6 (a FIFO) and 3 more"}));
  EXPECT_TRUE(leftOutMembers().warnings().empty());
}

// In a restore, a hard link to what the archive does not hold as a file (a
// link left out for leaving the home, a link, a name outside its tree, a
// directory) is itself left out and said, and the rest comes back; the dry
// run's checks say the same.
TEST(ExtractSelected, ARestoreLeavesOutAHardLinkToWhatIsNoFile) {
  extraction x;
  // home/out is a symbolic link out of the home, so it goes to links.leftOut, and the count of
  // four below covers the hard links alone. home/twin shows that a hard link to a real file is
  // still made, and home/after that the entries after the left-out ones are still unpacked.
  makeTar(x.tar,
          "f('home/kept', b'K')\nl('home/out', '/etc/shadow')\nh('home/to-left-out', 'home/out')\n"
          "f('home/t', b'T')\nl('home/s', 't')\nh('home/to-link', 'home/s')\n"
          "h('home/to-outside', '../../etc/passwd')\nd('home/dir')\nh('home/to-dir', 'home/dir')\n"
          "h('home/twin', 'home/kept')\nf('home/after', b'A')");
  homeLinks links{.home = "/home/alice"};
  leftOutMembers left;
  ASSERT_FALSE(extractSelected(x.tar, x.root, nullptr, &links, &left));
  EXPECT_EQ(ReadFile(x.root + "/home/twin"), "K");
  EXPECT_EQ(ReadFile(x.root + "/home/after"), "A");
  for (const char* gone : {"to-left-out", "to-link", "to-outside", "to-dir"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(x.root + "/home/" + gone))) << gone;
  const std::vector<std::string> said{
      "4 member(s) of the archive were left out: home/to-left-out (a hard link), home/to-link (a hard link), "
      "home/to-outside (a hard link), home/to-dir (a hard link)"};
  EXPECT_EQ(left.warnings(), said);
  x.sentinelIntact();
  // Both collectors are new, so the dry run has to reach the four members by itself.
  homeLinks dryLinks{.home = "/home/alice"};
  leftOutMembers dry;
  ASSERT_FALSE(vetArchive(x.tar, &dryLinks, &dry));
  EXPECT_EQ(dry.warnings(), said);
}

TEST(ExtractSelected, ASelectedHardLinkGetsItsUnselectedTargetsContent) {
  extraction x;
  // The selector takes only the link, so there is no home/a on disk to link to, and the content
  // has to be read from the archive again.
  ASSERT_FALSE(x.extract("f('home/a', b'content', mode=0o640, mtime=1600000000)\nh('home/b', 'home/a')",
                         [](std::string_view name) { return name == "home/b"; }));
  EXPECT_FALSE(std::filesystem::exists(x.root + "/home/a"));
  EXPECT_EQ(ReadFile(x.root + "/home/b"), "content");
  // Mode and time are those given to home/a, so the second pass takes them from the target's entry
  // along with its content.
  struct stat st{};
  ASSERT_EQ(::stat((x.root + "/home/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
  EXPECT_EQ(st.st_mtime, 1600000000);
}

// Entries libarchive reports as regular files though their own header says
// otherwise (contiguous, or a type nobody defined) are left out, under
// every header form that may precede them; plain files beside them land.
TEST(ExtractSelected, OnlyTrueRegularFilesAreWritten) {
  // 186 bytes, more than the 100 of a tar header's name field, so PAX and GNU archives put an
  // extra header before the entry. The type that counts is the one in the member's own header,
  // after that extra one.
  const std::string longName = "home/" + std::string(120, 'n') + "/" + std::string(60, 'm');
  // Sets the type byte directly and always writes data with a matching size, so the reader has to
  // skip the content of a left-out member correctly to find the next header.
  const char* helper =
      "def typed(name, kind, data):\n"
      "  i = tarfile.TarInfo(name); i.type = kind; i.size = len(data); i.mode = 0o644; t.addfile(i, io.BytesIO(data))\n";
  for (const char* format : {"PAX_FORMAT", "GNU_FORMAT", "USTAR_FORMAT"}) {
    SCOPED_TRACE(format);
    extraction x;
    // USTAR has no extension header to put before an entry, so the long-name pair would test
    // nothing new there.
    const bool longNames = std::string_view(format) != "USTAR_FORMAT";
    makeTar(x.tar,
            std::string(helper) + "typed('home/contig', tarfile.CONTTYPE, b'contiguous')\n" +
                "typed('home/unknown', b'Z', b'unknown type')\n" + "f('home/plain', b'plain')\n" +
                "typed('home/oldstyle', tarfile.AREGTYPE, b'old')\n" +
                (longNames ? "typed('" + longName + "', tarfile.CONTTYPE, b'long')\nf('" + longName + "2', b'L')\n"
                           : std::string()),
            format);
    // Succeeds without a leftOutMembers: unlike a bad hard link, such a member is no refusal when
    // nobody asks to be told.
    ASSERT_FALSE(extractSelected(x.tar, x.root));
    EXPECT_FALSE(std::filesystem::exists(x.root + "/home/contig"));
    EXPECT_FALSE(std::filesystem::exists(x.root + "/home/unknown"));
    EXPECT_EQ(ReadFile(x.root + "/home/plain"), "plain");
    // AREGTYPE is the zero type byte with which old tar archives mark a regular file, so it has to
    // be accepted.
    EXPECT_EQ(ReadFile(x.root + "/home/oldstyle"), "old");
    if (longNames) {
      EXPECT_FALSE(std::filesystem::exists(x.root + "/" + longName));
      // Right after a left-out member of almost the same name, so the rejected type must not carry
      // over to the next entry.
      EXPECT_EQ(ReadFile(x.root + "/" + longName + "2"), "L");
    }
  }
}

// Names joined beneath a root: climbing names land inside it, and the root
// "/" takes no entry but itself.
TEST(SafeJoin, NamesLandBeneathTheRootOnly) {
  // "a/../../b" goes into a, back to the root, and stays there at the second "..", which gives
  // /st/b. Beneath "/" the same clamping would yield real system paths such as /etc/passwd, so
  // only names that come down to "/" itself are accepted.
  const struct {
    std::string root, name, want;  // want "" for a refusal
  } cases[] = {
      {"/st", "../../x", "/st/x"},
      {"/st", "a/../../b", "/st/b"},
      {"/st", "/etc/passwd", "/st/etc/passwd"},
      {"/", "etc/passwd", ""},
      {"/", "../../etc/cron.d/x", ""},
      {"/", "/", "/"},
      {"/", "..", "/"},
  };
  for (const auto& c : cases) {
    auto got = safeJoin(c.root, c.name);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.root << " " << c.name << " -> " << *got;
      // The message quotes the name as it was given, before any cleaning.
      EXPECT_EQ(got.error().Message(), "archive entry \"" + c.name + "\" escapes the extraction directory");
    } else {
      ASSERT_TRUE(got) << c.root << " " << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.root << " " << c.name;
    }
  }
  // Even a plain relative target is refused here.
  EXPECT_TRUE(checkLinkTarget("/", "a", "b")) << "no link is made beneath the root /";
}

TEST(ExtractSelected, ATruncatedArchiveEndsWithTheReadersError) {
  extraction x;
  // The cut at 20000 bytes falls inside the 100000 bytes of content, so the header still reads
  // well and the error comes while the data is being copied.
  makeTar(x.tar, "f('home/a', b'x' * 100000)");
  ::truncate(x.tar.c_str(), 20000);
  base::Error err = extractSelected(x.tar, x.root);
  ASSERT_TRUE(err);
  // Leaves out the first letter, so that "Truncated" and "truncated" both match.
  EXPECT_NE(err.Message().find("runcated"), std::string::npos) << err.Message();
}

// dblink leads to a directory inside the root and is refused all the same: the rule is no link at
// all, not merely none that leads out.
TEST(OpenStaged, OnlyPlainFilesWithNoLinkOnTheWay) {
  TempDir d;
  WriteFile(d.path() + "/outside", "secret");
  WriteFile(d.path() + "/root/db/x.sql", "dump");
  ::symlink((d.path() + "/outside").c_str(), (d.path() + "/root/db/link.sql").c_str());
  ::symlink((d.path() + "/root/db").c_str(), (d.path() + "/root/dblink").c_str());
  auto ok = openStaged(d.path() + "/root", "db/x.sql");
  ASSERT_TRUE(ok);
  ::close(*ok);
  // A link as the last component is reported as not being a plain file; one on the way, as with
  // dblink below, is named as the symlink refused.
  auto link = openStaged(d.path() + "/root", "db/link.sql");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().Message(), d.path() + "/root/db/link.sql is not a plain file");
  auto via = openStaged(d.path() + "/root", "dblink/x.sql");
  ASSERT_FALSE(via);
  EXPECT_EQ(via.error().Message(), "refusing to extract through the symlink " + d.path() + "/root/dblink");
  // A directory opens no better than a link when a file is asked for.
  EXPECT_FALSE(openStaged(d.path() + "/root", "db"));
}

TEST(ReadArchiveMeta, TheAcceptanceRule) {
  // In a raw string the \n stays two characters, which Python then reads as a newline inside the
  // bytes literal.
  const std::string meta = R"(f('meta.json', b'{"format":"kelvra-account-backup","schema_version":1,"account":{"username":"ann"}}\n'))";
  // `error` is only the beginning of the message, as the JSON parser's own words may follow. The
  // ./meta.json case also shows that a missing schema_version and text after the JSON object are
  // accepted. The schema 2 case has no account, yet it is the version that is reported.
  const struct {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"first", meta + "\nf('home/x', b'1')", ""},
      {"in the middle", "f('home/x', b'1')\n" + meta + "\nf('ssl/y', b'2')", ""},
      {"last", "f('home/x', b'1')\n" + meta, ""},
      {"as ./meta.json", R"(f('./meta.json', b'{"format":"kelvra-account-backup","account":{"username":"ann"}} trailing'))", ""},
      {"only in a directory", R"(f('home/meta.json', b'{}'))",
       "a.tar has no meta.json — this is not a Kelvra account backup"},
      {"another format", R"(f('meta.json', b'{"format":"other","account":{"username":"ann"}}'))",
       R"(archive format is "other", expected "kelvra-account-backup")"},
      {"schema 2", R"(f('meta.json', b'{"format":"kelvra-account-backup","schema_version":2}'))",
       "archive schema version 2 is newer than this kelvctl understands (1)"},
      {"not JSON", R"(f('meta.json', b'nope'))", "cannot read meta.json: "},
  };
  for (const auto& c : cases) {
    TempDir d;
    makeTar(d.path() + "/a.tar", c.body);
    // Called without `shown`, so messages name the archive from `path`, by its last component:
    // "a.tar has no meta.json".
    auto m = readArchiveMeta(d.path() + "/a.tar");
    if (c.error.empty()) {
      ASSERT_TRUE(m) << c.what << ": " << m.error().Message();
      EXPECT_EQ(m->Account.Username, "ann") << c.what;
    } else {
      ASSERT_FALSE(m) << c.what;
      EXPECT_TRUE(m.error().Message().starts_with(c.error)) << c.what << ": " << m.error().Message();
    }
  }
}

}  // namespace
}  // namespace kelvra::archive
