/*
 * Feeds tar streams built in memory to readDATar and checks both of its results, the daArchive and
 * the staged files. DARead does the whole read in its constructor; a test then looks at got for
 * the model or the error, and at slurp, has and mode for the tree. fullBackup extends the shared
 * DirectAdmin layout with repeated, ignored and oddly named members. The later tests cover
 * failures, clean-up, dump names and hotlink rules, the last of these using the stage a DARead
 * leaves behind.
 */
#include "foreign/da_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "foreign/fixture_testing.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::foreign {
namespace {

using testing::compress;
using testing::dir;
using testing::file;
using testing::Member;
using testing::StringReader;
using testing::tarOf;

// A DirectAdmin backup read into a fresh stage.
struct DARead {
  // Declared before stage, so it is destroyed after it and the directory outlives the Stage opened
  // on it.
  kelvra::testing::TempDir tmp;
  std::unique_ptr<Stage> stage;
  // Starts as an error, so a value in got can only come from readDATar.
  base::Result<daArchive> got = base::Fail(base::New("not read"));

  // Trouble in opening the stage or the stream throws, which keeps it apart from a readDATar
  // error, the one kind that tests expect to find in got.
  explicit DARead(std::string data) {
    auto s = Stage::open(tmp.path());
    if (!s) throw std::runtime_error(s.error().Message());
    stage = std::move(*s);
    auto in = openBackupReader(std::make_unique<StringReader>(std::move(data)), "fixture", {});
    if (!in) throw std::runtime_error(in.error().Message());
    got = readDATar(nullptr, **in, "user.admin.bob.tar", *stage);
    (void)(*in)->Close();
  }
  std::string slurp(const std::string& rel) const {
    std::ifstream f(tmp.path() + "/" + rel);
    std::stringstream s;
    s << f.rdbuf();
    // Tests f and not s: inserting an empty file sets the failbit of s but leaves f good, so an
    // empty file gives "" and only an unreadable one gives "<missing>".
    return f ? s.str() : "<missing>";
  }
  bool has(const std::string& rel) const {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link still counts as present.
    return ::lstat((tmp.path() + "/" + rel).c_str(), &st) == 0;
  }
  uint32_t mode(const std::string& rel) const {
    struct stat st;
    // Keeps the permission bits and drops the file type; a missing path gives 0, which no expected
    // mode here equals.
    return ::lstat((tmp.path() + "/" + rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

// Starts from the small layout and appends, so the layout's own members come first in the stream.
// Several expectations below depend on that order.
std::vector<Member> fullBackup() {
  std::vector<Member> m = testing::daLayout("bob", "b.example");
  for (Member& x : m) {
    if (x.name == "backup/user.conf")
      x.body = "username=bob\ndomain=b.example\nip=192.0.2.5\nserverip=192.0.2.1, 192.0.2.5\nserveripv6=2001:db8::1\n";
  }
  const std::string gzDump = compress("CREATE TABLE gz (id int);\n", "gzip");
  // Names with "./" and "../", a second email/quota and a third bob_wp dump are here on purpose:
  // each has its own expectation in the full test.
  m.insert(m.end(), {
      file("./backup/a.example/domain.conf", "domain=a.example\nip=198.51.100.7\n"),
      file("backup/b.example/domain.pointers", "alias.example=POINTER\nredir.example = REDIRECT\nbare.example\n"),
      file("backup/b.example/subdomain.list", "blog\nshop\n"),
      file("backup/b.example/b.example.db", "$TTL 300\n"),
      file("backup/b.example/email/quota", "info:1048576\nbig:99999999999999999999\njunk:x\n"),
      file("backup/b.example/email/quota", "sales:5\n"),
      file("backup/b.example/email/reply/info.msg", "away"),
      file("backup/b.example/email/passwd", "info:$6$x$y:1\n"),
      file("backup/b.example/ftp.passwd", "bob@b.example=passwd=$1$x&path=/home/bob\n"),
      file("backup/crontab.conf", "0 * * * * /bin/true\n"),
      file("backup/bob_gz.sql.gz", gzDump),
      file("backup/bob_wp.sql.gz", gzDump),
      file("backup/nodot/x.sql", "ignored"),
      file("backup/history/a.example/x", "ignored"),
      file("backup/login_keys/k.example/x", "ignored"),
      file("backup/bob_wp.sql", "PLAIN;\n"),
      dir("imap/"),
      file("../escape.txt", "up"),
      file("./public_html/top.txt", "top"),
  });
  return m;
}

// Plain, gzip and zstd backups give the same model and tree.
TEST(ReadDATar, FullBackupInEveryCompression) {
  const std::string plain = tarOf(fullBackup());
  // The empty program name stands for the uncompressed stream.
  for (const char* program : {"", "gzip", "zstd"}) {
    SCOPED_TRACE(program);
    DARead r(*program ? compress(plain, program) : plain);
    ASSERT_TRUE(r.got) << r.got.error().Message();
    const daArchive& a = *r.got;
    EXPECT_EQ(a.User.at("username"), "bob");
    EXPECT_EQ(a.Shadow, "$6$salt$hash");
    EXPECT_EQ(a.Options, (std::vector<std::string>{"domain", "email"}));
    EXPECT_EQ(a.Cron, "0 * * * * /bin/true\n");
    // One entry for each dump member: bob_wp.sql from the layout, then the two gzip dumps, then
    // the plain bob_wp.sql at the end. x.sql is absent because its name has a directory.
    EXPECT_EQ(a.DBNames, (std::vector<std::string>{"bob_wp", "bob_gz", "bob_wp", "bob_wp"}));
    EXPECT_EQ(r.slurp("db/bob_gz.sql"), "CREATE TABLE gz (id int);\n");
    EXPECT_EQ(r.slurp("db/bob_wp.sql"), "PLAIN;\n");  // the later member wins
    EXPECT_EQ(r.mode("db"), 0700u);
    EXPECT_EQ(r.mode("db/bob_wp.sql"), 0600u);
    ASSERT_EQ(a.Domains.size(), 2u);  // history/, login_keys/ and a name without a dot are not domains
    const daDomain& b = a.Domains.at("b.example");
    EXPECT_EQ(b.Pointers, (std::vector<daPointer>{{"alias.example", false}, {"redir.example", true},
                                                  {"bare.example", false}}));
    EXPECT_EQ(b.Subdomains, (std::vector<std::string>{"blog", "shop"}));
    EXPECT_EQ(b.Zone, "$TTL 300\n");
    // "big" has twenty digits and saturates, "x" is no number and gives 0, and "sales" comes from
    // the second quota member without displacing the first one's boxes.
    EXPECT_EQ(b.MailQuota, (std::map<std::string, int64_t>{
                               {"info", 1048576}, {"big", INT64_MAX}, {"junk", 0}, {"sales", 5}}));
    EXPECT_EQ(b.Replies.at("info"), "away");
    EXPECT_EQ(b.MailPasswd.at("info"), "$6$x$y:1");
    EXPECT_EQ(b.FTP.at("bob@b.example").at("path"), "/home/bob");
    EXPECT_EQ(a.Domains.at("a.example").Conf.at("ip"), "198.51.100.7");
    // Files: the direct and the nested copy of index.html, the maildir, the
    // "../" name kept below home/, the "./" name read like any other.
    EXPECT_EQ(r.slurp("home/domains/b.example/public_html/index.html"), "<h1>da</h1>");
    EXPECT_EQ(r.slurp("mail/b.example/info/Maildir/cur/1.eml"), "Subject: hi\n\nhello\n");
    EXPECT_EQ(r.slurp("home/escape.txt"), "up");
    EXPECT_EQ(r.slurp("home/public_html/top.txt"), "top");
    EXPECT_FALSE(r.has("escape.txt"));
    // The bare imap directory entry must leave no trace, since only names below it are mail.
    EXPECT_FALSE(r.has("mail/imap"));
    // Members below backup/ are settings, and ignored ones must not fall through to the home
    // files.
    EXPECT_FALSE(r.has("home/backup"));
    EXPECT_FALSE(r.has(".nested-home.tar"));
    EXPECT_EQ(a.HomeFiles, 4);  // index.html twice, escape.txt, top.txt
    EXPECT_EQ(a.MailFiles, 1);
    EXPECT_EQ(a.MailBytes, 19);
    EXPECT_EQ(daOldIPs(a), (std::vector<std::string>{"192.0.2.1", "192.0.2.5", "198.51.100.7", "2001:db8::1"}));
    // The main domain first although it sorts after the other.
    EXPECT_EQ(daDomainNames(a), (std::vector<std::string>{"b.example", "a.example"}));
  }
}

TEST(ReadDATar, Failures) {
  // Texts are compared as prefixes, because the "not tar" and "broken dump" messages go on with
  // details from the layer below. The "no user.conf" case does hold that member, but with only a
  // comment in it, so no setting is parsed.
  const struct {
    const char* name;
    std::string data;
    const char* code;  // empty: a plain error
    const char* text;
  } cases[] = {
      {"no members", tarOf({}), "invalid_archive", "user.admin.bob.tar holds no tar members at all"},
      {"not tar", std::string(2048, 'x'), "invalid_archive", "user.admin.bob.tar is not a readable tar archive: "},
      {"no user.conf", tarOf({file("backup/user.conf", "# nothing\n"), file("domains/x", "x")}), "invalid_archive",
       "user.admin.bob.tar has no backup/user.conf — this is not a DirectAdmin user backup"},
      {"broken dump", tarOf({file("backup/user.conf", "username=bob\n"), file("backup/d.sql.gz", "not gzip")}), "",
       "database dump d.sql.gz: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DARead r(c.data);
    ASSERT_FALSE(r.got);
    // Looks at the outermost error object, which tells an opreg::Failure with code and field from
    // a plain error such as the one readMeta wraps around a broken dump.
    const auto* f = dynamic_cast<const opreg::Failure*>(r.got.error().get());
    if (*c.code) {
      ASSERT_NE(f, nullptr) << r.got.error().Message();
      EXPECT_EQ(f->Code, c.code);
      EXPECT_EQ(f->Field, "file");
    } else {
      EXPECT_EQ(f, nullptr);
    }
    EXPECT_TRUE(r.got.error().Message().starts_with(c.text)) << r.got.error().Message();
  }
}

// Settings only, no websites: no domains, no error; the nested home file is
// gone after a failure too.
TEST(ReadDATar, SettingsOnlyAndNestedRemovedOnFailure) {
  // user.conf names b.example, but no member lies below backup/b.example/, so daDomainNames must
  // not invent an entry for it.
  DARead ok(tarOf({file("backup/user.conf", "username=bob\ndomain=b.example\n")}));
  ASSERT_TRUE(ok.got);
  EXPECT_TRUE(ok.got->Domains.empty());
  EXPECT_TRUE(daDomainNames(*ok.got).empty());

  // Without user.conf the read fails after the nested archive was copied and before it is
  // expanded, so the copy must vanish when readDATar returns early.
  DARead bad(tarOf({file("backup/home.tar.gz", compress(tarOf({file("x", "x")}), "gzip"))}));
  ASSERT_FALSE(bad.got);
  EXPECT_FALSE(bad.has(".nested-home.tar"));
}

TEST(DADumpName, Table) {
  // A rejected name must come back with an empty database name as well as false; the pair is
  // compared as a whole.
  const struct {
    const char* name;
    const char* db;
    bool dump;
  } cases[] = {{"bob_wp.sql", "bob_wp", true}, {"bob_wp.sql.gz", "bob_wp", true}, {"x/bob.sql", "", false},
               {"bob.sql.bz2", "", false},     {"user.conf", "", false}};
  for (const auto& c : cases) EXPECT_EQ(daDumpName(c.name), std::make_pair(std::string(c.db), c.dump)) << c.name;
}

TEST(DAHotlink, RefererRulesAndTheWarning) {
  // a.example matches through RewriteCond, with two spaces before the variable, b.example through
  // the upper-case word in a comment, and c.example not at all.
  DARead r(tarOf({file("backup/user.conf", "username=bob\n"),
                file("domains/a.example/public_html/.htaccess", "RewriteCond  %{HTTP_REFERER} !^$\n"),
                file("domains/b.example/public_html/.htaccess", "# HOTLINK protection\n"),
                file("domains/c.example/public_html/.htaccess", "Options -Indexes\n")}));
  ASSERT_TRUE(r.got);
  // Out of order to show the sorting; d.example and "../x" have no .htaccess to read and must be
  // passed over without an error.
  const std::vector<std::string> names{"c.example", "b.example", "a.example", "d.example", "../x"};
  EXPECT_EQ(daHotlinkDomains(*r.stage, names), (std::vector<std::string>{"a.example", "b.example"}));
  importMapping m;
  daWarnHotlink(*r.stage, names, m);
  // Two domains match but share one warning, which lists them in sorted order.
  ASSERT_EQ(m.Warnings.size(), 1u);
  EXPECT_TRUE(m.Warnings[0].starts_with("hotlink configuration is NOT carried over for a.example, b.example. "));
  importMapping none;
  daWarnHotlink(*r.stage, {"c.example"}, none);
  EXPECT_TRUE(none.Warnings.empty());
}

}  // namespace
}  // namespace kelvra::foreign
