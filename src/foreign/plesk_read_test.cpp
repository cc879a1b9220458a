/*
 * Tests reading a Plesk backup from a tar and from a directory, using small backups built in
 * memory. The PleskRead fixture owns a temporary staging directory; its tar and directory methods
 * run one read and keep the result, which tree, spooled and failure turn into text to compare.
 * exportMembers describes one full export, and kTree and kSpooled state what must be left of it,
 * so the same expectations serve both readers. The remaining tests build their own backups for
 * refusals, limits, links and names that climb.
 */
#include "foreign/plesk_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "foreign/fixture_testing.hpp"
#include "homedoor/opennamed.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::foreign {
namespace plesk_read_test {

namespace fs = std::filesystem;
using testing::compress;
using testing::dir;
using testing::file;
using testing::Member;
using testing::symlink;
using testing::tarOf;

// Ends in a slash, so it serves both as the cid's path in the manifest and as a prefix for member
// names. It must stay above the constants that use it, since constants of one file are initialised
// in the order they stand.
const std::string kDomainDir = "clients/c1/domains/example.com/";

// The smallest manifest that yields a subscription: one domain with a hosting system user and one
// cid. Extra goes in just before the end of the domain, and rootAttrs into the root tag, so it
// needs a leading space.
std::string manifest(const std::string& extra = "", const std::string& rootAttrs = "") {
  return "<migration-dump dump-version=\"18.0.52\"" + rootAttrs +
         "><clients><client login=\"c1\"><domains><domain name=\"example.com\"><phosting><preferences><sysuser "
         "name=\"exuser\"/></preferences><content><cid type=\"user-data\" path=\"" +
         kDomainDir + "\"><content-file>backup_user-data_2401011200.tgz</content-file></cid></content></phosting>" +
         extra + "</domain></domains></client></clients></migration-dump>";
}

// The two helpers give the nested archives different compressions, so one export covers both
// ".tgz" and ".tzst".
std::string gz(const std::vector<Member>& m) { return compress(tarOf(m), "gzip"); }
std::string zst(const std::vector<Member>& m) { return compress(tarOf(m), "zstd"); }

// A full export: the top manifest, a deeper one, every kind of content
// archive, and what a reader drops.
std::vector<Member> exportMembers(const std::string& root) {
  // Neither a file, a directory nor a link. It must be missing from the tree without raising
  // SkippedLinks.
  Member fifo{.name = "httpdocs/fifo", .type = Member::Type::Fifo};
  // Two bodies are not archives at all: the logs (1000 bytes) and "sqldump_1" (24 bytes) would
  // fail if they were opened, so a successful read shows they were only counted. The deeper
  // manifest is stored but never parsed. "dump.xml" and "backup_info_x.zip" are dropped without
  // being counted.
  return {
      file(root + "backup_info_2401011200.xml", manifest()),
      file(root + "clients/c1/backup_info_2401011200.xml", "<not-read/>"),
      file(root + kDomainDir + "backup_user-data_2401011200.tgz",
           gz({dir("httpdocs/"), file("httpdocs/index.html", "<h1>hi</h1>"), symlink("httpdocs/passwd", "/etc/passwd"),
               symlink("httpdocs/home", "index.html"), file("../../../escaped.txt", "x"),
               testing::hardlink("httpdocs/hard", "httpdocs/index.html"), fifo})),
      file(root + kDomainDir + "backup_mail_2401011200.tzst",
           zst({file("info/Maildir/cur/1.eml", "Subject: hi\n\nhello\n"), file("info/Maildir/dovecot.index.cache", "c"),
                file("info/Maildir/maildirsize", "0"), file("info/settings", "s")})),
      file(root + kDomainDir + "databases/wp_1/backup_sqldump_2401011200.tgz", gz({file("wp_1", "CREATE TABLE t;\n")})),
      file(root + kDomainDir + "backup_privatekey_2401011200.tar", tarOf({file("key.pem", "KEY")})),
      file(root + kDomainDir + "backup_logs_2401011200.tgz", std::string(1000, 'l')),
      file(root + kDomainDir + "backup_sqldump_1_2401011200.tgz", std::string(24, 's')),
      file(root + "dump.xml", "<x/>"),
      file(root + "backup_info_x.zip", "zip"),
  };
}

struct PleskRead {
  // Declared before stage and so destroyed after it: the directory outlives the Stage working in
  // it.
  kelvra::testing::TempDir tmp;
  std::unique_ptr<Stage> stage;
  // Starts as an error, so a test that forgets to read anything cannot pass as a success.
  base::Result<pleskArchive> got = base::Fail(base::New("not read"));

  explicit PleskRead(GuardLimits limits = {}) {
    auto s = Stage::open(tmp.path(), limits);
    // A constructor cannot use the ASSERT macros, so a stage that does not open ends the test with
    // an exception.
    if (!s) throw std::runtime_error(s.error().Message());
    stage = std::move(*s);
  }
  PleskRead& tar(const std::string& data, bool noMail = false, bool noDB = false) {
    testing::StringReader in(data);
    got = readPleskTar(nullptr, in, "backup.tar", *stage, noMail, noDB);
    return *this;
  }
  PleskRead& directory(const std::string& path, bool noMail = false, bool noDB = false) {
    auto dir = homedoor::OpenNamedDir(path);
    if (!dir) {
      // Keeps the error of opening just as it came, which lets failure() tell it from a refusal by
      // the reader.
      got = base::Fail(dir.error());
      return *this;
    }
    got = readPleskDir(nullptr, *dir, *stage, noMail, noDB);
    return *this;
  }
  // Every file and link below the spool.
  std::string tree() const { return testing::treeOf(tmp.path() + "/plesk-src"); }
  // Spooled keys with their kinds and directories relative to the stage.
  std::string spooled() const {
    // The lookup with at() throws when a key of Spooled is missing from SpooledKinds, so a gap
    // between the two tables fails the test. Cutting the temporary path and its slash leaves text
    // that is the same on every run.
    std::string out;
    for (const auto& [k, v] : got->Spooled) {
      out += k + " " + got->SpooledKinds.at(k) + " " + v.substr(tmp.path().size() + 1) + "\n";
    }
    return out;
  }
  // Gives the bare message only for the expected code and field. Anything else gets a prefix, so a
  // wrong code fails the comparison even when the message is right.
  std::string failure() const {
    if (got) return "no failure";
    const auto* f = base::As<opreg::Failure>(got.error());
    if (!f) return "plain error: " + got.error().Message();
    if (f->Code != "invalid_archive" || f->Field != "file") return f->Code + " on " + f->Field + ": " + f->Message;
    return f->Message;
  }
};

// Uses lstat, so a link shows its own mode. A missing path gives 0, which differs from the modes
// 0600 and 0700 expected here.
uint32_t modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The members unpacked into a directory, as a copied export is.
void unpackInto(const std::string& root, const std::vector<Member>& members) {
  // Makes only directories and plain files, and parents as needed; links and pipes among the
  // members are passed over.
  for (const Member& m : members) {
    const fs::path p = fs::path(root) / m.name;
    if (m.type == Member::Type::Dir) {
      fs::create_directories(p);
    } else if (m.type == Member::Type::File) {
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary) << m.body;
    }
  }
}

// The number after a path is its size, such as 11 for "<h1>hi</h1>" and 19 for the mail message.
// Missing on purpose are the pipe, the hard link, the link to "/etc/passwd", and the mail members
// that pleskMailMember turns away. "escaped.txt" lies inside the archive's own directory although
// its name climbs three levels.
const std::string kTree =
    "backup_info_2401011200.xml " + std::to_string(manifest().size()) + "\n" +
    "clients/c1/backup_info_2401011200.xml 11\n" + kDomainDir +
    "backup_mail_2401011200.tzst.d/info/Maildir/cur/1.eml 19\n" + kDomainDir +
    "backup_privatekey_2401011200.tar.d/key.pem 3\n" + kDomainDir +
    "backup_user-data_2401011200.tgz.d/escaped.txt 1\n" + kDomainDir +
    "backup_user-data_2401011200.tgz.d/httpdocs/home -> index.html\n" + kDomainDir +
    "backup_user-data_2401011200.tgz.d/httpdocs/index.html 11\n" + kDomainDir +
    "databases/wp_1/backup_sqldump_2401011200.tgz.d/wp_1 16\n";

// Each line is key, kind and directory, in the sorted order of the map, so "databases/" follows
// the "backup_" names.
const std::string kSpooled =
    kDomainDir + "backup_mail_2401011200.tzst mail plesk-src/" + kDomainDir + "backup_mail_2401011200.tzst.d\n" +
    kDomainDir + "backup_privatekey_2401011200.tar privatekey plesk-src/" + kDomainDir +
    "backup_privatekey_2401011200.tar.d\n" + kDomainDir + "backup_user-data_2401011200.tgz user-data plesk-src/" +
    kDomainDir + "backup_user-data_2401011200.tgz.d\n" + kDomainDir +
    "databases/wp_1/backup_sqldump_2401011200.tgz sqldump plesk-src/" + kDomainDir +
    "databases/wp_1/backup_sqldump_2401011200.tgz.d\n";

TEST(PleskRead, ExportTarWithAndWithoutEnclosingDirectoryAndUnpacked) {
  // Covers no enclosing directory, a named one, and names that start with "./", which must not
  // count as a root.
  for (const std::string root : {"", "export/", "./"}) {
    PleskRead r;
    std::vector<Member> members = exportMembers(root);
    // Puts the directory itself first, so the root is taken from a bare "export" and that member
    // is then passed over.
    if (root == "export/") members.insert(members.begin(), dir("export/"));
    r.tar(tarOf(members));
    ASSERT_TRUE(r.got) << root << ": " << r.got.error().Message();
    EXPECT_EQ(r.got->Root, root == "export/" ? "export" : "") << root;
    EXPECT_EQ(r.tree(), kTree) << root;
    EXPECT_EQ(r.spooled(), kSpooled) << root;
    EXPECT_EQ(r.got->Manifests,
              (std::vector<std::string>{"backup_info_2401011200.xml", "clients/c1/backup_info_2401011200.xml"}));
    EXPECT_EQ(r.got->LeftBehindArchives, 2);
    // The packed sizes of the logs and the "sqldump_1" archive: 1000 + 24.
    EXPECT_EQ(r.got->LeftBehindBytes, 1024);
    // Only the link to "/etc/passwd" counts; the one to "index.html" stays in its tree.
    EXPECT_EQ(r.got->SkippedLinks, 1);
    ASSERT_EQ(r.got->Domains.size(), 1u);
    EXPECT_EQ(r.got->Domains[0].Client, "c1");
    EXPECT_EQ(r.got->Dump.DumpVersion, "18.0.52");
    const std::string spool = r.tmp.path() + "/plesk-src";
    EXPECT_EQ(modeOf(spool), 0700u);
    EXPECT_EQ(modeOf(spool + "/backup_info_2401011200.xml"), 0600u);
    EXPECT_EQ(modeOf(spool + "/clients"), 0700u);
    EXPECT_EQ(modeOf(spool + "/" + kDomainDir + "backup_user-data_2401011200.tgz.d"), 0700u);
    // The climbing member must not land at the top of the stage, above the spool.
    EXPECT_FALSE(fs::exists(r.tmp.path() + "/escaped.txt"));
    const pleskCid& cid = r.got->Domains[0].Domain->Phosting->Content[0];
    // Joins the cid from the manifest to the unpacked directory, which works only if the keys of
    // Spooled have the form that key() gives.
    EXPECT_EQ(r.got->spooledFor(cid), spool + "/" + kDomainDir + "backup_user-data_2401011200.tgz.d");
    EXPECT_EQ(stagedFileCount(r.got->spooledFor(cid)).files, 2);
    // "index.html" with 11 bytes and "escaped.txt" with 1; the link "home" is in the directory but
    // is not counted.
    EXPECT_EQ(stagedFileCount(r.got->spooledFor(cid)).bytes, 12);
  }
  kelvra::testing::TempDir exported;
  const std::string backupDir = exported.path() + "/backup-2401";
  // The content archives stay packed; only the outer tar is undone, as it would be for a copied
  // export. The nested links survive inside them, so one skipped link is expected here too.
  unpackInto(backupDir, exportMembers(""));
  PleskRead r;
  r.directory(backupDir);
  ASSERT_TRUE(r.got) << r.got.error().Message();
  // The directory reader never looks for an enclosing directory, whatever the directory is called.
  EXPECT_EQ(r.got->Root, "");
  EXPECT_EQ(r.tree(), kTree);
  EXPECT_EQ(r.spooled(), kSpooled);
  EXPECT_EQ(r.got->LeftBehindArchives, 2);
  EXPECT_EQ(r.got->SkippedLinks, 1);
}

TEST(PleskRead, OptionsLeaveMailAndDatabasesPacked) {
  PleskRead noMail;
  noMail.tar(tarOf(exportMembers("")), true, false);
  ASSERT_TRUE(noMail.got) << noMail.got.error().Message();
  // Web files, private key and database dump remain. The mail archive joins the two that are left
  // behind in any case, which makes 3.
  EXPECT_EQ(noMail.got->SpooledKinds.size(), 3u);
  EXPECT_FALSE(noMail.got->SpooledKinds.contains(kDomainDir + "backup_mail_2401011200.tzst"));
  EXPECT_EQ(noMail.got->LeftBehindArchives, 3);
  PleskRead noDB;
  noDB.tar(tarOf(exportMembers("")), false, true);
  ASSERT_TRUE(noDB.got) << noDB.got.error().Message();
  EXPECT_FALSE(noDB.got->SpooledKinds.contains(kDomainDir + "databases/wp_1/backup_sqldump_2401011200.tgz"));
  EXPECT_TRUE(noDB.got->SpooledKinds.contains(kDomainDir + "backup_user-data_2401011200.tgz"));
  // Again two plus one, this time the database dump.
  EXPECT_EQ(noDB.got->LeftBehindArchives, 3);
  // Asks for kinds that the export does not contain, since each option covers several names.
  EXPECT_TRUE(noDB.got->skipKind("db"));
  EXPECT_FALSE(noDB.got->skipKind("mailbox"));
  EXPECT_TRUE(noMail.got->skipKind("domainmail"));
}

TEST(PleskRead, ManifestChoiceAndReKeying) {
  {
    PleskRead r;
    // The broken manifest lies deeper and is never parsed, so the read succeeds. The order of
    // members matters: were one below "a/" first, "a" would be taken for the root and
    // "backup_info_2.xml" refused as outside it.
    r.tar(tarOf({file("backup_info_2.xml", manifest()), file("a/backup_info_1.xml", "<broken"),
                 file("a/backup_user-data_2401011200.tgz", gz({file("f", "x")}))}));
    ASSERT_TRUE(r.got) << r.got.error().Message();
    EXPECT_EQ(r.got->Manifests, (std::vector<std::string>{"backup_info_2.xml", "a/backup_info_1.xml"}));
    // The chosen manifest has no directory, so the key keeps its "a/".
    EXPECT_TRUE(r.got->Spooled.contains("a/backup_user-data_2401011200.tgz"));
  }
  {
    // A directory has no enclosing-directory detection, so the manifest
    // may sit below the top.
    kelvra::testing::TempDir exported;
    unpackInto(exported.path(), {file("sub/backup_info_1.xml", manifest()),
                                 file("sub/clients/c/backup_user-data_2401011200.tgz", gz({file("f", "x")})),
                                 file("other/backup_db_2401011200.tgz", gz({file("d", "x")}))});
    PleskRead r;
    r.directory(exported.path());
    ASSERT_TRUE(r.got) << r.got.error().Message();
    // The key below "sub/" loses that part while its directory keeps it. The archive under
    // "other/" lies outside the manifest's directory, so its key stays whole.
    EXPECT_EQ(r.spooled(), "clients/c/backup_user-data_2401011200.tgz user-data "
                           "plesk-src/sub/clients/c/backup_user-data_2401011200.tgz.d\n"
                           "other/backup_db_2401011200.tgz db plesk-src/other/backup_db_2401011200.tgz.d\n");
  }
}

TEST(PleskRead, BackupLevelRefusals) {
  const std::string userData = kDomainDir + "backup_user-data_2401011200.tgz";
  struct Case {
    const char* name;
    std::string tar;
    std::string want;
  };
  // Cut at 5000 bytes, behind both headers but inside the 20000 bytes of the second body, which is
  // why the message counts 2 members.
  std::string truncated = tarOf({file("backup_info_1.xml", manifest()), file("big", std::string(20000, 'x'))});
  truncated.resize(5000);
  // Each case gives the start of the expected message. The incremental archives have empty bodies,
  // so the name alone must refuse them, and the one for logs comes without a manifest, which shows
  // the refusal happens while routing and before finish. The value " AES " must be trimmed and
  // lowered to "aes". An entity declaration is refused even inside a comment.
  const std::vector<Case> cases = {
      {"empty", tarOf({}), "backup.tar holds no tar members at all"},
      {"not a tar", std::string(2048, 'j'), "backup.tar is not a readable tar archive: "},
      {"cut short", truncated, "backup.tar ends early or is corrupt after 2 member(s): "},
      {"outside the root", tarOf({dir("export/"), file("export/backup_info_1.xml", manifest()), file("other/file", "")}),
       "backup.tar holds \"other/file\" outside the backup directory \"export\""},
      {"no manifest", tarOf({file("clients/x", "")}),
       "backup.tar has no backup_info XML — this is not a Plesk backup (pleskbackup writes one)"},
      {"incremental", tarOf({file("backup_info_1.xml", manifest()),
                             file("backup_user-data_2401011200_2401021200.tzst", "")}),
       "backup_user-data_2401011200_2401021200.tzst is an incremental archive (a delta against an earlier export "
       "this reader does not have); make a full export and import that"},
      {"incremental of a kind not read", tarOf({file("backup_logs_2401011200_2401021200.tgz", "")}),
       "backup_logs_2401011200_2401021200.tgz is an incremental archive"},
      {"encrypted", tarOf({file("backup_info_1.xml", manifest("", " encryption-type=\" AES \""))}),
       "backup.tar is a password-protected backup (encryption-type \"aes\"): its passwords cannot be read here. "
       "Export it again on the source without PLESK_BACKUP_PASSWORD set, over SSH, and import that file"},
      {"configuration only", tarOf({file("backup_info_1.xml", manifest("", " content-included=\"False\""))}),
       "backup.tar is a configuration-only backup (content-included=\"false\"): it carries no websites, mail or "
       "databases. Export a full backup"},
      {"no subscription", tarOf({file("backup_info_1.xml", "<migration-dump><domain name=\"a\"/></migration-dump>")}),
       "backup.tar holds no subscription: no <domain> with a hosting system user in backup_info_1.xml"},
      {"not XML", tarOf({file("backup_info_1.xml", "<migration-dump>")}),
       "backup_info_1.xml: the manifest is not readable as XML: XML syntax error on line 1: no element found"},
      {"entity in a comment", tarOf({file("backup_info_1.xml", "<!-- <!ENTITY a 'b'> -->" + manifest())}),
       "backup_info_1.xml declares a DOCTYPE or entities; a Plesk manifest has neither, so it is not read"},
      {"broken content archive", tarOf({file("backup_info_1.xml", manifest()), file(userData, gz({file("f", "x")}).substr(0, 30))}),
       userData + ": "},
  };
  for (const Case& c : cases) {
    PleskRead r;
    r.tar(c.tar);
    // Compares only the start, because some messages go on with the text of a lower layer.
    EXPECT_TRUE(r.failure().starts_with(c.want)) << c.name << ": " << r.failure();
  }
  // Trimmed and lowered, these give "none" or nothing, and both mean unencrypted. The backups hold
  // a manifest alone, so a content archive that it names but the tar lacks does not fail the read.
  for (const char* enc : {"NONE", " ", "none"}) {
    PleskRead r;
    r.tar(tarOf({file("backup_info_1.xml", manifest("", std::string(" encryption-type=\"") + enc + "\""))}));
    EXPECT_TRUE(r.got) << enc << ": " << r.failure();
  }
}

TEST(PleskRead, NamesAndKinds) {
  struct Kind {
    const char* base;
    const char* kind;
    bool incremental;
  };
  // The edges of the pattern: a name with no suffix still matches, a stamp of nine digits does
  // not, and neither does an empty kind. "sqldump_1" keeps its number, which is why that archive
  // is not read as a database dump.
  for (const Kind& k : std::vector<Kind>{{"backup_user-data_2401011200.tgz", "user-data", false},
                                         {"backup_user-data_2401011200_2401021200.tzst", "user-data", true},
                                         {"backup_sqldump_1_2401011200.tgz", "sqldump_1", false},
                                         {"backup_mail_2401011200.tar.zst", "mail", false},
                                         {"backup_db_2401011200.tar.gz", "db", false},
                                         {"backup_logs_2401011200", "logs", false},
                                         {"backup_info_x.zip", "", false},
                                         {"backup_x_240101120.tgz", "", false},
                                         {"backup__2401011200.tgz", "", false},
                                         {"dump.xml", "", false}}) {
    const pleskKind got = pleskArchiveKind(k.base);
    EXPECT_EQ(got.kind, k.kind) << k.base;
    EXPECT_EQ(got.incremental, k.incremental) << k.base;
  }
  // A bare "export" is its own root. Anything that starts with "backup_" gives none, even when it
  // is a directory.
  for (const auto& [name, root] : std::vector<std::pair<std::string, std::string>>{
           {"export/backup_info_2401011200.xml", "export"},
           {"export", "export"},
           {"backup_info_2401011200.xml", ""},
           {"clients/c1/x", ""},
           {"dump-header/x", ""},
           {".discovered/x", ""},
           {"backup_20240101/x", ""}}) {
    EXPECT_EQ(pleskRootPrefix(name), root) << name;
  }
  // "Maildir" must be the second element, so "Maildir/cur/1" fails. The names of index files are
  // dropped in subfolders as well.
  for (const auto& [path, staged] : std::vector<std::pair<std::string, bool>>{{"info/Maildir/cur/1.eml", true},
                                                                             {"info/Maildir", true},
                                                                             {"info/Maildir/.Sent/cur/2", true},
                                                                             {"info/Maildir/dovecot.index.cache", false},
                                                                             {"info/Maildir/dovecot-uidlist", false},
                                                                             {"info/Maildir/maildirsize", false},
                                                                             {"info/Maildir/.Sent/maildirfolder", false},
                                                                             {"info/Maildir/courierimapuiddb", false},
                                                                             {"info/settings", false},
                                                                             {"Maildir/cur/1", false}}) {
    EXPECT_EQ(pleskMailMember(path), staged) << path;
  }
}

TEST(PleskRead, ManifestSizeLimit) {
  // Padding inside the root element keeps the manifest valid at any size.
  const auto sized = [](size_t size) {
    std::string m = manifest();
    const size_t close = m.rfind("</migration-dump>");
    // The length is worked out before the insert takes place, so the result has exactly the wanted
    // size.
    m.insert(close, std::string(size - m.size(), ' '));
    return m;
  };
  kelvra::testing::TempDir exported;
  // The limit itself, 67108864 bytes, must pass and one byte more must fail, which pins the
  // comparison in routeMember.
  for (const auto& [size, ok] : std::vector<std::pair<size_t, bool>>{{size_t{64} << 20, true},
                                                                     {(size_t{64} << 20) + 1, false}}) {
    const std::string d = exported.path() + "/b" + std::to_string(size);
    unpackInto(d, {file("backup_info_1.xml", sized(size))});
    PleskRead r;
    r.directory(d);
    if (ok) {
      EXPECT_TRUE(r.got) << r.failure();
    } else {
      // One byte over still prints as 64.0 MiB. The directory in front comes from walkError, as
      // the refusal happens during the walk.
      EXPECT_EQ(r.failure(), d + ": backup_info_1.xml is 64.0 MiB, far larger than any Plesk manifest; refusing to "
                                 "read it");
    }
  }
  PleskRead r;
  // The same size in a tar gives the message without a directory in front.
  r.tar(tarOf({file("backup_info_1.xml", sized((size_t{64} << 20) + 1))}));
  EXPECT_EQ(r.failure(), "backup_info_1.xml is 64.0 MiB, far larger than any Plesk manifest; refusing to read it");
}

TEST(PleskRead, DirectoryWalkFollowsNoLink) {
  kelvra::testing::TempDir exported;
  const std::string elsewhere = exported.path() + "/elsewhere";
  // A complete backup that would be read without complaint if either link below were followed.
  unpackInto(elsewhere, {file("backup_info_1.xml", manifest()),
                         file("backup_user-data_2401011200.tgz", gz({file("secret", "s")}))});
  const std::string d = exported.path() + "/backup";
  fs::create_directories(d + "/clients");
  fs::create_symlink(elsewhere + "/backup_info_1.xml", d + "/backup_info_1.xml");
  fs::create_symlink(elsewhere, d + "/clients/linked");
  PleskRead r;
  r.directory(d);
  // Neither the linked manifest nor the one behind the linked directory is seen, so finish gets an
  // empty list. It names the backup by the last element, "backup".
  EXPECT_EQ(r.failure(), "backup has no backup_info XML — this is not a Plesk backup (pleskbackup writes one)");

  PleskRead missing;
  missing.directory(exported.path() + "/none");
  // The directory never opened, so no reader ran and the error is not a Failure.
  EXPECT_EQ(missing.failure(), "plain error: open " + exported.path() + "/none: no such file or directory");
}

TEST(PleskRead, HostileMemberNamesStayInTheSpool) {
  PleskRead r;
  // The second manifest climbs and ends up in "outside/", one level down, so the first stays the
  // chosen one. The archive's own name climbs to the top of the spool.
  r.tar(tarOf({file("backup_info_1.xml", manifest()), file("../../../outside/backup_info_2.xml", manifest()),
               file("a/../../backup_user-data_2401011200.tgz",
                    gz({file("../../../../../etc/cron.d/x", "x"), symlink("up", "../../../.."), file("ok", "1")}))}));
  ASSERT_TRUE(r.got) << r.failure();
  // Names inside the archive are held to its ".d" directory, so "etc/cron.d/x" appears below it.
  // The link "up" would lead out and is missing.
  EXPECT_EQ(r.tree(), "backup_info_1.xml " + std::to_string(manifest().size()) +
                          "\nbackup_user-data_2401011200.tgz.d/etc/cron.d/x 1\nbackup_user-data_2401011200.tgz.d/ok 1\n"
                          "outside/backup_info_2.xml " +
                          std::to_string(manifest().size()) + "\n");
  EXPECT_EQ(r.got->SkippedLinks, 1);
  // Lists the top of the staging directory, where anything written beside the spool would show.
  std::vector<std::string> top;
  for (const auto& e : fs::directory_iterator(r.tmp.path())) top.push_back(e.path().filename());
  EXPECT_EQ(top, (std::vector<std::string>{"plesk-src"}));
}

TEST(PleskRead, SpaceGuardStopsAContentArchive) {
  // 100 MiB of zeros pack into little, so the backup itself is small and the space runs short only
  // while the inner archive is unpacked.
  const std::string bomb = tarOf(
      {file("backup_info_1.xml", manifest()),
       file(kDomainDir + "backup_user-data_2401011200.tgz",
            compress(tarOf({{.name = "httpdocs/zeros", .zeros = int64_t{100} << 20}}), "gzip"))});
  // The callback reports by text: an empty string means the guard stopped the import as expected,
  // anything else is shown as the difference.
  EXPECT_EQ(testing::inSmallTmpfs("size=64m", [&](const std::string& root) {
              auto stage = testing::smallStage(root);
              if (!stage) return stage.error().Message();
              testing::StringReader in(bomb);
              auto got = readPleskTar(nullptr, in, "backup.tar", **stage, false, false);
              if (got) return std::string("the import was not stopped");
              // The guard's text, prefixed with the archive's path.
              const auto* f = base::As<opreg::Failure>(got.error());
              const std::string prefix = kDomainDir + "backup_user-data_2401011200.tgz: ";
              if (!f || !f->Message.starts_with(prefix)) return got.error().Message();
              // routeMember put the archive's path in front of the guard's text. It is taken off
              // and the Failure rebuilt, so the check sees the message as the guard wrote it.
              return testing::expectGuardStop(opreg::Fail(f->Code, f->Field, f->Message.substr(prefix.size())),
                                              "the staging filesystem has ");
            }),
            "");
}

}  // namespace plesk_read_test
}  // namespace kelvra::foreign
