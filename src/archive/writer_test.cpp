/*
 * Runs the account archive writer on a throwaway node tree and judges the result from outside, by
 * listing and unpacking the file with the tar command. The fixture builds the same account for
 * each of its tests: two sites, mail, certificates, and links that lead to another site's key. The
 * tests write whole and narrowed archives and check entry order, counts, warnings and refusals. A
 * base::Error is true when it holds a failure, so ASSERT_FALSE on a write expects success. One
 * test mounts a small tmpfs and so needs the privilege to mount; a table test of SQL unescaping
 * stands apart from the fixture.
 */
#include "archive/writer.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "archive/gather.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/source_dir.hpp"
#include "archive/archive_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::archive {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// A node without roles (so no databases, mail records or zones), an
// account "alice" with two sites, certificate stores and a home.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    node.Hostname = "web1.example";
    node.IPv4 = "192.0.2.10";
    ASSERT_TRUE(node.Save());
    alice.Username = "alice";
    alice.Type = "user";
    alice.State = "active";
    alice.CreatedAt = "2026-01-01T00:00:00Z";
    alice.Limits = {.CPUPercent = 100, .MemoryMB = 1024, .TasksMax = 64, .IOWeight = 100, .DiskMB = 500,
                    .Inodes = 10000, .PHPWorkers = 4};
    ASSERT_TRUE(alice.Save());
    // Saved against name order, while the expected entries and warnings have a.example first:
    // their order cannot come from the order of saving.
    for (const char* name : {"b.example", "a.example"}) {
      state::Domain d;
      d.Name = name;
      d.Account = "alice";
      d.PHP = "8.2";
      d.CreatedAt = "2026-01-02T00:00:00Z";
      ASSERT_TRUE(d.Save());
    }
    // A site that exists on the node but belongs to bob, so a request for it in alice's name fails
    // on ownership and not because the name is unknown.
    state::Domain other;
    other.Name = "bob.example";
    other.Account = "bob";
    ASSERT_TRUE(other.Save());
    home = paths::At("/home/alice");
    WriteFile(home + "/domains/a.example/public_html/index.html", "<h1>a</h1>");
    WriteFile(home + "/domains/b.example/public_html/index.html", "<h1>b</h1>");
    // Eight bytes in one message: the source of MailFiles 1 and MailBytes 8 below. It must show up
    // under mail/ and nowhere under home/.
    WriteFile(home + "/imap/a.example/me/cur/1", "mail one");
    WriteFile(home + "/.kelvra-move/alice-web-20260101T000000Z.tar", "a staged move archive");
    WriteFile(paths::At("/etc/kelvra/ssl/a.example/fullchain.pem"), "CHAIN");
    WriteFile(paths::At("/etc/kelvra/ssl/a.example/privkey.pem"), "KEY");
    // A file in a subdirectory of the store. The expected entries hold only the two files at the
    // store's top, and this one causes no warning.
    WriteFile(paths::At("/etc/kelvra/ssl/a.example/old/privkey.pem"), "OLD");
    // Another site's key, and a link to it planted in alice's store.
    WriteFile(paths::At("/etc/kelvra/ssl/bob.example/privkey.pem"), "BOB'S KEY");
    ::symlink(paths::At("/etc/kelvra/ssl/bob.example/privkey.pem").c_str(),
              paths::At("/etc/kelvra/ssl/a.example/stolen.pem").c_str());
    ::symlink(paths::At("/etc/kelvra/ssl/bob.example").c_str(), paths::At("/etc/kelvra/ssl/b.example").c_str());
  }

  // The names stay in the order tar lists them, unsorted, so comparing the result with a vector
  // checks the order of the entries as well as their presence.
  std::vector<std::string> entries(const std::string& tar) {
    std::vector<std::string> out;
    std::string list = run({"tar", "-tf", tar});
    size_t pos = 0;
    while (pos < list.size()) {
      const size_t nl = list.find('\n', pos);
      out.push_back(list.substr(pos, nl - pos));
      pos = nl + 1;
    }
    return out;
  }

  // Members are built in this order and destroyed in reverse, so the scoped root is there before
  // the rest of the fixture and outlives it. Keep it first.
  kelvra::testing::ScopedRoot root;
  state::NodeState node;
  state::Account alice;
  std::string home;
  opreg::Ctx ctx;
};

TEST_F(Writer, AWholeAccountArchiveInTheFormatsOrder) {
  AccountBackupResult r;
  // The empty output path makes the writer choose the file itself, in the staging directory, which
  // nothing in SetUp has made; the empty scope leaves nothing out.
  base::Error err = writeAccountArchive(ctx, node, alice, "", {}, r);
  ASSERT_FALSE(err) << err.Message();
  const std::string staging = paths::At("/var/lib/kelvra/backup/accounts/alice");
  EXPECT_TRUE(r.Archive.starts_with(staging + "/alice-")) << r.Archive;
  EXPECT_TRUE(r.Archive.ends_with("Z.tar")) << r.Archive;
  struct stat st{};
  ASSERT_EQ(::stat(r.Archive.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(r.Bytes, st.st_size);
  ASSERT_EQ(::stat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700);

  // Directories come before what they hold. Neither home/imap/ nor home/.kelvra-move/ appears,
  // though both exist in the home, so this list also proves the skip test of the home walk.
  EXPECT_EQ(entries(r.Archive),
            (std::vector<std::string>{"home/", "home/domains/", "home/domains/a.example/",
                                      "home/domains/a.example/public_html/",
                                      "home/domains/a.example/public_html/index.html", "home/domains/b.example/",
                                      "home/domains/b.example/public_html/",
                                      "home/domains/b.example/public_html/index.html", "mail/", "mail/a.example/",
                                      "mail/a.example/me/", "mail/a.example/me/cur/", "mail/a.example/me/cur/1",
                                      "meta.json", "ssl/a.example/fullchain.pem", "ssl/a.example/privkey.pem"}));
  // Only the two index.html files count: the message is counted as mail, and the staged move
  // archive is not counted at all.
  EXPECT_EQ(r.Contents.HomeFiles, 2);
  EXPECT_EQ(r.Contents.MailFiles, 1);
  EXPECT_EQ(r.Contents.MailBytes, 8);
  // Counts stores, not files: a.example gives two entries but one certificate, and the linked
  // store of b.example gives none. The warning about a.example does not keep its plain files out.
  EXPECT_EQ(r.Contents.Certs, 1);
  // The planted links are not read: the link in a.example's store warns, the
  // store that is itself a link warns, and nobody's key is in the archive.
  ASSERT_EQ(r.Warnings.size(), 2u);
  EXPECT_TRUE(r.Warnings[0].starts_with("certificate for a.example not archived: ")) << r.Warnings[0];
  EXPECT_NE(r.Warnings[0].find("stolen.pem is not a plain file"), std::string::npos) << r.Warnings[0];
  EXPECT_TRUE(r.Warnings[1].starts_with("certificate for b.example not archived: ")) << r.Warnings[1];
  // The tar is not compressed, so a search of its raw bytes would find the key under whatever
  // entry name it had been stored.
  EXPECT_EQ(ReadFile(r.Archive).find("BOB'S KEY"), std::string::npos);

  // meta.json as a golden file, its time of writing and producer aside.
  const std::string dir = ::testing::TempDir() + "/writer-meta";
  std::filesystem::create_directories(dir);
  run({"tar", "-xf", r.Archive, "-C", dir, "meta.json"});
  std::string meta = ReadFile(dir + "/meta.json");
  const size_t at = meta.find("\"created_at\": \"");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 15 characters long, so at + 15 is the first character of the value, and
  // 20 is the length of a UTC stamp to the second. Overwriting it in place leaves the rest of the
  // JSON as written.
  meta.replace(at + 15, 20, "2026-12-16T20:00:00Z");
  const size_t prod = meta.find("\"producer\": \"kelvctl ");
  ASSERT_NE(prod, std::string::npos);
  // Here the searched text has 21 characters, and the version after it may have any length, so the
  // replacement runs up to the closing quote.
  meta.replace(prod + 21, meta.find('"', prod + 21) - (prod + 21), "VERSION");
  const std::string golden = std::string(kelvra::testing::SourceDir()) + "/src/archive/testdata/meta.json";
  // With the variable set, the golden file is rewritten first and then compared with itself, so
  // such a run proves nothing about meta.json; look at the file's diff instead.
  if (std::getenv("KELVRA_UPDATE_GOLDEN")) WriteFile(golden, meta);
  EXPECT_EQ(meta, ReadFile(golden));
}

TEST_F(Writer, AWebsiteNarrowedArchiveStartsAtItsDocumentRoot) {
  // The site is stored as a.example. Matching ignores the case of the domain, while the scope in
  // meta.json keeps the spelling that was asked for.
  auto scope = scopeForRole("web", "A.example");
  ASSERT_TRUE(scope);
  AccountBackupResult r;
  const std::string out = root.path() + "/web.tar";
  base::Error err = writeAccountArchive(ctx, node, alice, out, *scope, r);
  ASSERT_FALSE(err) << err.Message();
  // The parents home/ and home/domains/ are absent, as is mail/: the walk begins at the document
  // root itself.
  EXPECT_EQ(entries(out), (std::vector<std::string>{"home/domains/a.example/public_html/",
                                                   "home/domains/a.example/public_html/index.html", "meta.json",
                                                   "ssl/a.example/fullchain.pem", "ssl/a.example/privkey.pem"}));
  const std::string meta = run({"tar", "-xOf", out, "meta.json"});
  EXPECT_NE(meta.find("\"scope\": {\n    \"role\": \"web\",\n    \"domain\": \"A.example\"\n  }"), std::string::npos)
      << meta;
  // The other site must leave no trace, not even a warning about its linked certificate store.
  EXPECT_EQ(meta.find("b.example"), std::string::npos) << meta;

  // The account swaps its site's directory for a link to another home: the
  // narrowed walk does not follow it, and the write fails instead.
  WriteFile(paths::At("/home/bob/public_html/secret"), "bob's");
  // Bob's home has a public_html too, so the path domains/a.example/public_html still resolves
  // through the link. A walk that followed it would find the secret and succeed.
  std::filesystem::rename(home + "/domains/a.example", home + "/domains/a.old");
  ::symlink(paths::At("/home/bob").c_str(), (home + "/domains/a.example").c_str());
  AccountBackupResult swapped;
  err = writeAccountArchive(ctx, node, alice, out, *scope, swapped);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("archiving " + home + "/domains/a.example/public_html: ")) << err.Message();
  // A failed write leaves its partial file, so this looks at what was written before the refusal.
  EXPECT_EQ(ReadFile(out).find("bob's"), std::string::npos);
}

TEST_F(Writer, ScopesAndTheirFailures) {
  // Role names are matched with their case, unlike domains: "Web" is no role at all. "backup"
  // below is a role, but one that cannot be moved, and so gets a different code.
  auto bad = scopeForRole("Web", "");
  ASSERT_FALSE(bad);
  auto* f = base::As<opreg::Failure>(bad.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Code, "invalid_role");
  EXPECT_EQ(f->Message, "\"Web\" is not a service role; the five are web, db, mail, dns, backup");
  auto backup = scopeForRole("backup", "");
  ASSERT_FALSE(backup);
  EXPECT_EQ(base::As<opreg::Failure>(backup.error())->Code, "not_movable");
  auto mail = scopeForRole("mail", "");
  ASSERT_TRUE(mail);
  // A role's scope is a set of exclusions. Mail leaves out all but the mail store and the domain
  // records, which is why the archive below has no ssl/ entries although a.example has a
  // certificate.
  EXPECT_TRUE(mail->NoHome && mail->NoDB && mail->NoDNS && mail->NoSSL && mail->NoCron && !mail->NoMail &&
              !mail->NoDomains);

  AccountBackupResult r;
  base::Error err = writeAccountArchive(ctx, node, alice, root.path() + "/x.tar",
                                        {.Role = "web", .Domain = "bob.example", .NoDB = true}, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "alice does not serve bob.example");
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/x.tar")) << "nothing is written before the gather succeeds";

  // The mail role: no home, the whole mail store, the domain records.
  const std::string out = root.path() + "/mail.tar";
  ASSERT_FALSE(writeAccountArchive(ctx, node, alice, out, *mail, r));
  EXPECT_EQ(entries(out), (std::vector<std::string>{"mail/", "mail/a.example/", "mail/a.example/me/",
                                                   "mail/a.example/me/cur/", "mail/a.example/me/cur/1",
                                                   "meta.json"}));
}

TEST_F(Writer, AnOutputPathThatIsALinkIsNotFollowed) {
  const std::string target = root.path() + "/precious";
  WriteFile(target, "keep me");
  const std::string out = root.path() + "/out.tar";
  ::symlink(target.c_str(), out.c_str());
  AccountBackupResult r;
  base::Error err = writeAccountArchive(ctx, node, alice, out, {}, r);
  ASSERT_TRUE(err);
  // The result names the account even when the output could not be opened, so a caller can report
  // whose archive failed.
  EXPECT_EQ(r.Account, "alice");
  EXPECT_EQ(ReadFile(target), "keep me");
}

// An archive is weighed by the blocks the home holds before anything is
// written: one that would not fit (with the reserve kept) is refused naming
// both figures and leaves no file; a 100 GB file of nothing fits in a few
// blocks and the archive is whole.
TEST_F(Writer, AnArchiveIsWeighedByTheBlocksItHoldsBeforeItIsWritten) {
  const std::string small = root.path() + "/small";
  std::filesystem::create_directories(small);
  ASSERT_EQ(::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=2m"), 0) << "a small file system for the target";
  // A failed ASSERT returns from the test at once, so the unmount sits in a destructor, declared
  // only after the mount succeeded. MNT_DETACH takes the mount out of the tree even if something
  // still uses it.
  struct unmount {
    std::string dir;
    ~unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmountSmall{small};

  // 3 << 20 is 3,145,728 bytes of real data against a 2 MiB file system, so the need exceeds the
  // room even before a reserve is counted.
  WriteFile(home + "/dense", std::string(3 << 20, 'x'));
  AccountBackupResult r;
  base::Error err = writeAccountArchive(ctx, node, alice, small + "/a.tar", {}, r);
  ASSERT_TRUE(err);
  const auto* f = base::As<opreg::Failure>(err);
  ASSERT_TRUE(f) << err.Message();
  EXPECT_EQ(f->Code, "no_space");
  EXPECT_NE(err.Message().find("the archive of alice needs about 3.0 MiB and " + small + " has 2.0 MiB free"),
            std::string::npos)
      << err.Message();
  EXPECT_NE(::access((small + "/a.tar").c_str(), F_OK), 0) << "nothing was written";

  ::unlink((home + "/dense").c_str());
  WriteFile(home + "/sparse", "");
  // Truncating upwards sets the length to 100 GiB without allocating blocks. The dense file is
  // gone by now, so what the home holds on disk is small again.
  ASSERT_EQ(::truncate((home + "/sparse").c_str(), int64_t(100) << 30), 0);
  AccountBackupResult ok;
  ASSERT_FALSE(writeAccountArchive(ctx, node, alice, small + "/a.tar", {}, ok));
  // Under 256 KiB for a home of 100 GiB: the hole is not written out as zeros.
  EXPECT_LT(ok.Bytes, 256 << 10);
  // Contents report lengths, not blocks: the sparse file's full 100 GiB plus two pages of 10 bytes
  // each.
  EXPECT_EQ(ok.Contents.HomeBytes, (int64_t(100) << 30) + 20);
  const std::vector<std::string> names = entries(small + "/a.tar");
  EXPECT_NE(std::find(names.begin(), names.end(), "home/sparse"), names.end());
  // The certificates come after the home tree, so finding the last of them shows that writing went
  // on past the sparse file.
  EXPECT_EQ(names.back(), "ssl/a.example/privkey.pem") << "the archive is whole";
}

// Each escape is consumed as a pair from the left. In a\\nb the two backslashes become one and the
// n stays a letter, where replacing \n first would wrongly make a line break. An unknown escape
// such as \x and a lone backslash at the end are kept unchanged.
TEST(UnescapeSQLText, OnePassLeftToRight) {
  const struct {
    const char *in, *want;
  } cases[] = {{R"(a\nb)", "a\nb"},  {R"(a\\nb)", "a\\nb"}, {R"(\t\\\n)", "\t\\\n"},
               {R"(\x)", R"(\x)"},   {"end\\", "end\\"},    {R"(\\\\)", R"(\\)"}};
  for (const auto& c : cases) EXPECT_EQ(unescapeSQLText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelvra::archive
