#include "foreign/da_map.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <fstream>
#include <sstream>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "foreign/fixture_testing.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/zone_import.hpp"

namespace kelvra::foreign {
namespace {

using testing::compress;
using testing::dir;
using testing::file;
using testing::Member;
using testing::tarOf;

constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

using testing::readText;
std::string testdata(const std::string& name) {
  return std::string(KELVRA_SOURCE_DIR) + "/src/foreign/testdata/" + name;
}

class DAMap : public ::testing::Test {
 protected:
  void SetUp() override {
    opreg::registerValidators();
    setImportClock([] { return kNow; });
    auto s = Stage::open(tmp.path());
    if (!s) throw std::runtime_error(s.error().Message());
    stage = std::move(*s);
  }
  void TearDown() override { setImportClock(nullptr); }

  static importOptions options() {
    return {.Owner = "admin", .PHPDefault = "83", .NodeIPv4 = "203.0.113.7", .PHPSeries = {"82", "83"}};
  }
  std::string slurp(const std::string& rel) const { return readText(tmp.path() + "/" + rel); }
  uint32_t mode(const std::string& rel) const {
    struct stat st;
    return ::lstat((tmp.path() + "/" + rel).c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  kelvra::testing::TempDir tmp;
  std::unique_ptr<Stage> stage;
};

// A DirectAdmin user backup with two importable domains, one whose PHP
// series is missing, one without a certificate, one with a name the node
// refuses, and the mail, FTP, cron and database settings around them.
std::vector<Member> userBackup() {
  const std::string zone =
      "$TTL 3600\n"
      "@ IN SOA ns1.old.example. hostmaster.b.example. 2024010101 3600 600 1209600 300\n"
      "@ IN NS ns1.old.example.\n"
      "@ IN A 192.0.2.5\n"
      "www IN CNAME b.example.\n"
      "mail IN A 192.0.2.1\n"
      "@ IN MX 10 mail.b.example.\n"
      "@ IN TXT \"v=spf1 a mx ip4:192.0.2.5 ~all\"\n"
      "default._domainkey IN TXT \"v=DKIM1; k=rsa; p=MIGf\"\n";
  const std::string home = compress(tarOf({file("notes.txt", "kept\n"), dir("private/"),
                                           file("private/a.txt", "a")}),
                                    "zstd");
  return {
      file("backup/user.conf",
           "username=bob\nname=robert\ndomain=b.example\nip=192.0.2.5\nserverip=192.0.2.1\nquota=2048\n"
           "inode=unlimited\nssh=ON\nsuspended=no\nns1=ns1.old.example\nns2=ns2.old.example\nbandwidth=10000\n"),
      file("backup/.shadow", "bob:$6$salt$hash:19000:0:99999:7:::\n"),
      file("backup/crontab.conf",
           "MAILTO=bob@b.example\nPATH=/usr/local/php82/bin:/usr/local/bin:/usr/bin:/bin:/usr/local/sbin:/sbin\n"
           "0 * * * * php /home/bob/cron.php\n@daily /home/bob/clean.sh\n"
           "*/5 * * * * curl -s https://b.example/?run=1\n# a comment\n"),
      file("backup/backup_options.list", "domain\nemail\ndatabase\n"),
      file("backup/b.example/domain.conf",
           "domain=b.example\nip=192.0.2.5\nphp1_select=8.2\nssl=ON\nlocal_domain=1\n"),
      file("backup/b.example/subdomain.list", "blog\nShop\n"),
      file("backup/b.example/domain.pointers",
           "alias.example=pointer\nredir.example=REDIRECT\nBad_Alias.example=pointer\n"),
      file("backup/b.example/b.example.db", zone),
      file("backup/b.example/domain.key", readText(testdata("b.example.key"))),
      file("backup/b.example/domain.cert", readText(testdata("b.example.cert"))),
      file("backup/b.example/email/passwd",
           "info:$6$x$y\nsales:{SHA512-CRYPT}$6$a$b\nold:$apr1$zz$yy\n.hidden:$6$q$r\n"),
      file("backup/b.example/email/quota", "info:100\nsales:5\n"),
      file("backup/b.example/email/aliases", "team:info@b.example, someone@other.example ,bob\n"),
      file("backup/b.example/email/email.conf", "catchall=:fail:\n"),
      file("backup/b.example/email/autoresponder.conf", "sales=subject=Hi&text=\nempty=subject=x\n"),
      file("backup/b.example/email/reply/sales.msg", "  Back soon\n"),
      file("backup/b.example/email/vacation.conf",
           "info=text=On holiday&startyear=2025&startmonth=7&startday=5\n"),
      file("backup/b.example/ftp.passwd", "bob=type=system&passwd=x\nuploader=type=user&passwd=y\n"),
      file("backup/b.example/email/dkim.private.key", "-----BEGIN RSA PRIVATE KEY-----\nMIIB\n-----END RSA PRIVATE KEY-----\n"),
      file("backup/a.example/domain.conf", "domain=a.example\nphp1_select=7.4\nip=198.51.100.7\n"),
      file("backup/a.example/email/passwd", "gone:$6$x$y\n"),
      file("backup/a.example/subdomain.list", "lost\n"),
      file("backup/c.example/domain.conf", "domain=c.example\nssl=ON\nsuspended=yes\n"),
      file("backup/c.example/email/email.conf", "catchall=bob@b.example\n"),
      file("backup/c.example/ftp.passwd", "uploader=type=user\n"),
      file("backup/Ex.COM/domain.conf", "domain=Ex.COM\nphp1_select=8.2\n"),
      file("backup/Ex.COM/Ex.COM.db", "@ IN A 192.0.2.5\n"),
      file("backup/Ex.COM/email/passwd", "x:$6$x$y\n"),
      file("backup/bob_wp.sql", "CREATE TABLE wp (id int);\n"),
      file("backup/bob_gz.sql.gz", compress("CREATE TABLE gz (id int);\n", "gzip")),
      file("backup/legacy.sql", "CREATE TABLE l (id int);\n"),
      file("backup/bad-name.sql", "CREATE TABLE b (id int);\n"),
      file("backup/home.tar.gz", home),
      file("domains/b.example/public_html/index.html", "<h1>b</h1>"),
      file("domains/b.example/public_html/.htaccess",
           "RewriteEngine on\nRewriteCond  %{HTTP_REFERER} !^$\nRewriteRule \\.(jpg)$ - [F]\n"),
      file("imap/b.example/info/Maildir/cur/1.eml", "Subject: hi\n\nhello\n"),
  };
}

TEST_F(DAMap, UserBackupBecomesTheGoldenManifestInEveryCompression) {
  const std::string golden = testdata("da_bob.golden");
  const std::string plain = tarOf(userBackup());
  for (const char* program : {"", "gzip", "zstd"}) {
    SCOPED_TRACE(program);
    kelvra::testing::TempDir dir;
    auto st = Stage::open(dir.path());
    ASSERT_TRUE(st);
    const std::string data = *program ? compress(plain, program) : plain;
    auto in = openBackupReader(std::make_unique<testing::StringReader>(data), "fixture", {});
    ASSERT_TRUE(in);
    auto a = readDATar(nullptr, **in, "user.admin.bob.tar", **st);
    ASSERT_TRUE(a) << a.error().Message();
    (void)(*in)->Close();
    auto m = daToMeta(nullptr, *a, **st, options());
    ASSERT_TRUE(m) << m.error().Message();
    const std::string got = testing::mappingReport(*m);
    if (std::getenv("KELVRA_UPDATE_GOLDEN") && !*program) kelvra::testing::WriteFile(golden, got);
    EXPECT_EQ(got, readText(golden));

    // What the manifest names is in the stage, as the restore reads it.
    const std::string root = dir.path() + "/";
    EXPECT_NE(readText(root + "db/bob_gz.sql"), "<missing>");
    EXPECT_EQ(readText(root + "cron/crontab").back(), '\n');
    EXPECT_NE(readText(root + "ssl/b.example/fullchain.pem"), "<missing>");
    EXPECT_NE(readText(root + "dkim/b.example/kelvra.key"), "<missing>");
    EXPECT_EQ(readText(root + "home/notes.txt"), "kept\n");
    EXPECT_EQ(readText(root + "mail/b.example/info/Maildir/cur/1.eml"), "Subject: hi\n\nhello\n");
    auto zone = zone::readZoneText(readText(root + "dns/b.example.zone"), "b.example.", "staged");
    ASSERT_TRUE(zone) << zone.error().Message();
    EXPECT_EQ(zone->size(), 8u);
    // Nothing of the refused or skipped domains was staged.
    for (const char* rel : {"dns/Ex.COM.zone", "dns/a.example.zone", "ssl/c.example", "dkim/Ex.COM"}) {
      struct stat sb;
      EXPECT_NE(::lstat((root + rel).c_str(), &sb), 0) << rel;
    }
  }
}

TEST_F(DAMap, StagedFilesKeepTheirModes) {
  auto in = openBackupReader(std::make_unique<testing::StringReader>(tarOf(userBackup())), "fixture", {});
  ASSERT_TRUE(in);
  auto a = readDATar(nullptr, **in, "user.admin.bob.tar", *stage);
  ASSERT_TRUE(a);
  ASSERT_TRUE(daToMeta(nullptr, *a, *stage, options()));
  const struct {
    const char* rel;
    uint32_t mode;
  } cases[] = {{"cron", 0700},          {"cron/crontab", 0600},     {"dns", 0700},
               {"dns/b.example.zone", 0600}, {"dkim/b.example", 0750}, {"dkim/b.example/kelvra.key", 0640},
               {"ssl/b.example", 0755}, {"ssl/b.example/privkey.pem", 0600}, {"db", 0700}};
  for (const auto& c : cases) EXPECT_EQ(mode(c.rel), c.mode) << c.rel;
}

// One domain "b.example" with PHP 8.2 and the account "bob", changed per case.
daArchive smallArchive() {
  daArchive a;
  a.User = {{"username", "bob"}, {"domain", "b.example"}, {"quota", "100"}};
  a.Shadow = "$6$s$h";
  daDomain& d = a.Domains["b.example"];
  d.Name = "b.example";
  d.Conf = {{"php1_select", "8.2"}};
  return a;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// A hostile backup's names never reach a staging path or a record.
TEST_F(DAMap, NamesTheNodeCannotTakeAreLeftOutWithAWarning) {
  const auto addDomain = [](daArchive& a, const std::string& name) -> daDomain& {
    daDomain& d = a.Domains[name];
    d.Name = name;
    d.Conf = {{"php1_select", "8.2"}, {"ssl", "on"}};
    d.Zone = "@ IN A 192.0.2.5\n";
    d.MailPasswd = {{"info", "$6$x$y"}};
    d.Subdomains = {"www"};
    d.DKIMPrivate = "key";
    return d;
  };
  const struct {
    const char* name;
    std::function<void(daArchive&)> change;
    std::string warning;
    std::function<void(const importMapping&)> check;
  } cases[] = {
      {"domain with capitals", [&](daArchive& a) { addDomain(a, "Ex.COM"); },
       "\"Ex.COM\" is not a valid domain name and is not imported",
       [](const importMapping& m) {
         EXPECT_EQ(m.Meta.Domains.size(), 1u);
         EXPECT_TRUE(m.SkippedDomains.empty());
         for (const auto& box : m.Meta.Mailboxes) EXPECT_NE(box.Domain, "Ex.COM");
       }},
      {"domain of dots", [&](daArchive& a) { addDomain(a, "..."); },
       "\"...\" is not a valid domain name and is not imported",
       [](const importMapping& m) { EXPECT_EQ(m.Meta.Domains.size(), 1u); }},
      {"domain with a line break", [&](daArchive& a) { addDomain(a, "x.example\nevil"); },
       "\"x.example\\nevil\" is not a valid domain name and is not imported",
       [](const importMapping& m) { EXPECT_EQ(m.Meta.Domains.size(), 1u); }},
      {"pointer", [](daArchive& a) { a.Domains["b.example"].Pointers = {{"ok.example", false}, {"../../x", false}}; },
       "b.example: the domain alias \"../../x\" is not a valid domain name and is not imported",
       [](const importMapping& m) {
         ASSERT_EQ(m.Meta.Domains.at(0).Aliases.size(), 1u);
         EXPECT_EQ(m.Meta.Domains.at(0).Aliases[0].Name, "ok.example");
       }},
      {"mailbox climbing out", [](daArchive& a) { a.Domains["b.example"].MailPasswd = {{"../../c", "$6$x$y"}}; },
       "b.example: a mailbox with the name \"../../c\" cannot be created here and is not imported",
       [](const importMapping& m) { EXPECT_TRUE(m.Meta.Mailboxes.empty()); }},
      {"mailbox with a slash", [](daArchive& a) { a.Domains["b.example"].MailPasswd = {{"a/b", "$6$x$y"}}; },
       "b.example: a mailbox with the name \"a/b\" cannot be created here and is not imported",
       [](const importMapping& m) { EXPECT_TRUE(m.Meta.Mailboxes.empty()); }},
      {"mailbox with a blank", [](daArchive& a) { a.Domains["b.example"].MailPasswd = {{"a b", "$6$x$y"}, {"ok", "$6$x$y"}}; },
       "b.example: a mailbox with the name \"a b\" cannot be created here and is not imported",
       [](const importMapping& m) {
         ASSERT_EQ(m.Meta.Mailboxes.size(), 1u);
         EXPECT_EQ(m.Meta.Mailboxes[0].Maildir, "mail/b.example/ok");
       }},
      {"mailbox of another domain", [](daArchive& a) { a.Domains["b.example"].MailPasswd = {{"x@other.example", "$6$x$y"}}; },
       "b.example: a mailbox with the name \"x@other.example\" cannot be created here and is not imported",
       [](const importMapping& m) { EXPECT_TRUE(m.Meta.Mailboxes.empty()); }},
      {"hidden mailbox", [](daArchive& a) { a.Domains["b.example"].MailPasswd = {{".", "$6$x$y"}}; },
       "b.example: a mailbox with the name \".\" cannot be created here and is not imported",
       [](const importMapping& m) { EXPECT_TRUE(m.Meta.Mailboxes.empty()); }},
      {"database name", [](daArchive& a) { a.DBNames = {"bob_ok", "bob_x;DROP", "..", std::string(65, 'a')}; },
       "NOT IMPORTED — the database \"bob_x;DROP\" has a name this node cannot use (letters, digits and underscores "
       "only, at most 64)",
       [](const importMapping& m) {
         ASSERT_EQ(m.Meta.Databases.size(), 1u);
         EXPECT_EQ(m.Meta.Databases[0].Name, "bob_ok");
         EXPECT_EQ(m.Warnings.size(), 3u);
       }},
      {"every database restricted", [](daArchive& a) { a.DBNames = {"bob_a", "other", "bob_a"}; }, "",
       [](const importMapping& m) {
         ASSERT_EQ(m.Meta.Databases.size(), 2u);
         for (const auto& db : m.Meta.Databases) EXPECT_TRUE(db.Restricted) << db.Name;
         EXPECT_EQ(base::ToJSON(m.Meta.Databases[0]), R"({"name":"bob_a","dump":"db/bob_a.sql","restricted":true})");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kelvra::testing::TempDir dir;
    auto st = Stage::open(dir.path());
    ASSERT_TRUE(st);
    daArchive a = smallArchive();
    c.change(a);
    auto m = daToMeta(nullptr, a, **st, options());
    ASSERT_TRUE(m) << m.error().Message();
    if (!c.warning.empty()) {
      EXPECT_TRUE(hasLine(m->Warnings, c.warning)) << testing::mappingReport(*m);
    }
    c.check(*m);
    // Only the valid domain's own files exist.
    for (const auto& [name, _] : a.Domains) {
      if (name == "b.example") continue;
      for (const char* top : {"dns", "ssl", "dkim"}) {
        struct stat sb;
        EXPECT_NE(::lstat((dir.path() + "/" + std::string(top) + "/" + name).c_str(), &sb), 0);
      }
    }
  }
}

TEST_F(DAMap, AccountNameAndLimits) {
  const struct {
    const char* name;
    StringTable user;
    std::string given;
    std::string username;  // empty: refused
    int64_t disk, inodes;
    bool unlimitedNote;
  } cases[] = {
      {"name when no username", {{"name", " robert "}, {"quota", "5"}}, "", "robert", 5, 0, false},
      {"options first", {{"username", "bob"}}, "alice", "alice", 0, 0, true},
      {"digit first", {{"username", "1bob"}}, "", "", 0, 0, false},
      {"too short", {{"username", "bo"}}, "", "", 0, 0, false},
      {"too long", {{"username", "abcdefghijklmnopq"}}, "", "", 0, 0, false},
      {"capital", {{"username", "Bob"}}, "", "", 0, 0, false},
      {"quota unlimited", {{"username", "bob"}, {"quota", "unlimited"}, {"inode", "unlimited"}}, "", "bob", 0, 0, true},
      {"quota negative", {{"username", "bob"}, {"quota", "-5"}, {"inode", "7000"}}, "", "bob", 0, 7000, true},
      {"quota empty", {{"username", "bob"}, {"quota", ""}, {"inode", "-1"}}, "", "bob", 0, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daArchive a;
    a.User = c.user;
    a.Shadow = "$6$s$h";
    importOptions o = options();
    o.Account = c.given;
    auto m = daToMeta(nullptr, a, *stage, o);
    if (c.username.empty()) {
      ASSERT_FALSE(m);
      const opreg::Failure* f = base::As<opreg::Failure>(m.error());
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->Code, "invalid_account");
      EXPECT_EQ(f->Field, "account");
      EXPECT_NE(f->Message.find("is not a valid Kelvra account name"), std::string::npos);
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Meta.Account.Username, c.username);
    EXPECT_EQ(m->Meta.Account.Limits.DiskMB, c.disk);
    EXPECT_EQ(m->Meta.Account.Limits.Inodes, c.inodes);
    EXPECT_EQ(m->Meta.Account.Limits.MemoryMB, 1024);
    EXPECT_EQ(hasLine(m->Notes, "disk quota is unlimited in the backup; the account is imported without a disk limit"),
              c.unlimitedNote);
  }
}

TEST_F(DAMap, AccountNotes) {
  const struct {
    StringTable user;
    std::string shadow;
    std::vector<std::string> notes;
    std::vector<std::string> warnings;
    std::string state, shell;
  } cases[] = {
      {{{"bandwidth", "UNLIMITED"}, {"quota", "1"}}, "$6$s$h", {}, {}, "active", "/usr/sbin/nologin"},
      {{{"bandwidth", "500"}, {"quota", "1"}, {"ssh", "yes"}},
       "$6$s$h",
       {"bandwidth limit 500 MB in the backup — Kelvra meters bandwidth but does not cap it; set the cap in the "
        "hosting package"},
       {},
       "active",
       "/bin/bash"},
      {{{"suspended", "yes"}, {"quota", "1"}, {"ns1", " ns1.x.example "}},
       "",
       {"the account is suspended in the backup and is imported suspended",
        "the account used nameservers ns1.x.example / ; imported zones are served by this node's set instead"},
       {"the backup carries no unix password hash; bob gets no password and cannot log in until one is set"},
       "suspended",
       "/usr/sbin/nologin"},
  };
  for (const auto& c : cases) {
    daArchive a;
    a.User = c.user;
    a.Shadow = c.shadow;
    importMapping m;
    const archive::AccountMetaAccount acct = daAccount(a, "bob", options(), m);
    EXPECT_EQ(m.Notes, c.notes);
    EXPECT_EQ(m.Warnings, c.warnings);
    EXPECT_EQ(acct.State, c.state);
    EXPECT_EQ(acct.Shell, c.shell);
    EXPECT_EQ(acct.Owner, "admin");
    EXPECT_EQ(acct.Type, "user");
  }
}

TEST_F(DAMap, PHPSeriesDecidesWhetherADomainIsImported) {
  daArchive a = smallArchive();
  daDomain& d = a.Domains["b.example"];
  d.Conf["php1_select"] = "7.4";
  d.MailPasswd = {{"info", "$6$x$y"}};
  d.Aliases = {{"team", "info@b.example"}};
  d.Autoresponders = {{"info", {{"text", "away"}}}};
  d.Subdomains = {"blog"};
  auto off = daToMeta(nullptr, a, *stage, options());
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->Meta.Domains.empty());
  EXPECT_TRUE(off->Meta.Mailboxes.empty() && off->Meta.Aliases.empty() && off->Meta.Autoresponders.empty());
  EXPECT_EQ(off->SkippedDomains.at("b.example"), "the backup asks for PHP 74, which is not installed on this node");
  EXPECT_FALSE(off->warnMsgs);

  importOptions o = options();
  o.PHPFallback = true;
  auto on = daToMeta(nullptr, a, *stage, o);
  ASSERT_TRUE(on);
  ASSERT_EQ(on->Meta.Domains.size(), 2u);
  EXPECT_EQ(on->Meta.Domains[0].PHP, "83");
  EXPECT_EQ(on->Meta.Domains[1].PHP, "83");  // the subdomain takes the parent's resolved series
  ASSERT_TRUE(on->warnMsgs);
  EXPECT_EQ(on->warnMsgs->begin()->second.Key, "import.warn.phpFallback");
  EXPECT_TRUE(on->SkippedDomains.empty());
}

// Aliases and autoresponders are keyed by their address: a row the backup
// names at another domain would take over that domain's mail here.
TEST_F(DAMap, MailRowsAtOtherDomainsAreRefused) {
  struct Case {
    std::string name;
    std::string address;  // empty: refused
  } cases[] = {
      {"team", "team@b.example"},
      {"team@b.example", "team@b.example"},
      {"boss@victim.example", ""},
      {"boss@b.example.victim.example", ""},
      {"boss@victim.example@b.example", ""},
      {"@b.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    daDomain d;
    d.Name = "b.example";
    d.Aliases = {{c.name, "info@b.example"}};
    d.Autoresponders = {{c.name, {{"text", "gone"}}}};
    archive::AccountMeta meta;
    importMapping m;
    daMail2Meta(d, meta, m);
    if (c.address.empty()) {
      EXPECT_TRUE(meta.Aliases.empty());
      EXPECT_TRUE(meta.Autoresponders.empty());
      EXPECT_EQ(m.Notes, std::vector<std::string>{"b.example: the alias \"" + c.name +
                                                  "\" is not an address of b.example and is not imported"});
      EXPECT_EQ(m.Warnings, std::vector<std::string>{"the autoresponder for " + c.name +
                                                     " is not an address of b.example and was not imported"});
      continue;
    }
    ASSERT_EQ(meta.Aliases.size(), 1u);
    EXPECT_EQ(meta.Aliases[0].Source, c.address);
    ASSERT_EQ(meta.Autoresponders.size(), 1u);
    EXPECT_EQ(meta.Autoresponders[0].Address, c.address);
    EXPECT_TRUE(m.Notes.empty() && m.Warnings.empty());
  }
}

TEST_F(DAMap, SubdomainsMailAndAutoresponders) {
  daDomain d;
  d.Name = "b.example";
  d.MailPasswd = {{"info", "$6$x$y"}, {"big", "$6$x$y"}};
  d.MailQuota = {{"info", 3}, {"big", std::numeric_limits<int64_t>::max()}};
  d.Aliases = {{"team", "info@b.example,x@other.example,bob"}};
  d.EmailConf = {{"catchall", ":blackhole:"}};
  d.Vacations = {{"info", {{"text", "gone"}, {"startyear", "2025"}, {"startmonth", "7"}, {"startday", "5"}}},
                 {"x@b.example", {{"text", "gone"}, {"startyear", "25"}, {"startmonth", "7"}, {"startday", "5"},
                                  {"endyear", "2025"}, {"endmonth", "2"}, {"endday", "30"}}}};
  archive::AccountMeta meta;
  importMapping m;
  daMail2Meta(d, meta, m);
  ASSERT_EQ(meta.Mailboxes.size(), 2u);
  EXPECT_EQ(meta.Mailboxes[0].Address, "big@b.example");
  EXPECT_EQ(meta.Mailboxes[0].QuotaBytes, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(meta.Mailboxes[1].QuotaBytes, 3 * 1048576);
  EXPECT_EQ(meta.Mailboxes[1].PasswordHash, "{SHA512-CRYPT}$6$x$y");
  ASSERT_EQ(meta.Aliases.size(), 2u);
  EXPECT_EQ(meta.Aliases[0].Kind, "alias");
  EXPECT_EQ(meta.Aliases[0].Source, "team@b.example");
  EXPECT_EQ(meta.Aliases[1].Kind, "forward");
  EXPECT_EQ(m.Notes, std::vector<std::string>{
                         "b.example: alias \"team\" -> \"bob\" is DirectAdmin's own system entry and is not imported"});
  ASSERT_EQ(meta.Autoresponders.size(), 2u);
  EXPECT_EQ(meta.Autoresponders[0].Starts, "2025-07-05");
  EXPECT_EQ(meta.Autoresponders[0].Ends, "");
  EXPECT_EQ(meta.Autoresponders[0].Subject, "Out of office");
  EXPECT_EQ(meta.Autoresponders[1].Address, "x@b.example");
  EXPECT_EQ(meta.Autoresponders[1].Starts, "");  // two-digit year
  EXPECT_EQ(meta.Autoresponders[1].Ends, "");    // no 30 February

  archive::AccountMetaDomain parent;
  parent.Name = "b.example";
  parent.PHP = "82";
  importMapping s;
  EXPECT_FALSE(daSubdomain2Meta("Shop", parent, s));
  EXPECT_EQ(s.Warnings, std::vector<std::string>{"subdomain \"Shop\" of b.example is not a valid domain name and is "
                                                 "not imported"});
  auto blog = daSubdomain2Meta("blog", parent, s);
  ASSERT_TRUE(blog);
  EXPECT_EQ(base::ToJSON(*blog), R"({"name":"blog.b.example","php":"82","parent":"b.example","docroot_style":"da",)"
                                 R"("ssl":false,"mail":"remote","zone_in_parent":"b.example",)"
                                 R"("created_at":"2026-01-01T00:00:00Z"})");
}

TEST_F(DAMap, CrontabDatabasesAndFTP) {
  daArchive a = smallArchive();
  a.Cron = "\n MAILTO=x@b.example\nPATH=/usr/local/php81/bin:/usr/bin:/bin:/usr/local/bin:/usr/sbin:/sbin:/opt/more\n"
           "0 1 * * * /a\n*/2 * * * * /b\n5 * * * * wget -q https://b.example/?x=1\n";
  a.DBNames = {"bob_z", "legacy", "bob_a"};
  a.Domains["b.example"].FTP = {{"bob", {{"type", "system"}}}, {"up", {{"type", "user"}}}};
  daDomain& other = a.Domains["c.example"];
  other.Name = "c.example";
  other.FTP = {{"up", {}}, {"alt", {{"type", "user"}}}};
  auto m = daToMeta(nullptr, a, *stage, options());
  ASSERT_TRUE(m);
  EXPECT_TRUE(hasLine(m->Notes, "2 cron job(s) imported")) << testing::mappingReport(*m);
  EXPECT_TRUE(hasLine(m->Warnings,
                      "the crontab's PATH names the source server's PHP (PATH=/usr/local/php81/bin:/usr/bin:/bin:/usr/"
                      "local/bin:/usr/sbin:/sbin…); jobs that call `php` unqualified will use this node's default — "
                      "check them with `crontab -l -u bob`"))
      << testing::mappingReport(*m);
  EXPECT_EQ(m->Meta.Cron, "cron/crontab");
  EXPECT_EQ(slurp("cron/crontab"), std::string(base::ascii::TrimSpace(a.Cron)) + "\n");
  EXPECT_EQ(a.DBNames, (std::vector<std::string>{"bob_a", "bob_z", "legacy"}));
  EXPECT_TRUE(hasLine(m->Notes, "database legacy does not carry the bob_ prefix; it is imported under the name the "
                                "backup used"));
  EXPECT_EQ(daFTPAccounts(a), (std::vector<std::string>{"alt", "up", "up"}));

  // No dump although databases were asked for; and a crontab that cannot
  // be staged fails the mapping.
  daArchive b = smallArchive();
  b.Options = {"database"};
  b.Cron = "0 * * * * /x\n";
  kelvra::testing::TempDir dir;
  auto st = Stage::open(dir.path());
  ASSERT_TRUE(st);
  ASSERT_EQ(::symlink("/tmp", (dir.path() + "/cron").c_str()), 0);
  auto failed = daToMeta(nullptr, b, **st, options());
  ASSERT_FALSE(failed);
  b.Cron.clear();
  auto none = daToMeta(nullptr, b, **st, options());
  ASSERT_TRUE(none);
  EXPECT_TRUE(hasLine(none->Notes, "the backup was taken with databases included but holds no dump — the account "
                                   "had none"));
  EXPECT_EQ(none->Meta.Cron, "");
}

TEST_F(DAMap, SwitchesLeaveTheirPartsOut) {
  daArchive a = smallArchive();
  daDomain& d = a.Domains["b.example"];
  d.Zone = "@ IN A 192.0.2.5\n";
  d.MailPasswd = {{"info", "$6$x$y"}};
  d.DKIMPrivate = "key";
  a.DBNames = {"bob_a"};
  importOptions o = options();
  o.NoMail = o.NoDNS = o.NoDatabases = true;
  auto m = daToMeta(nullptr, a, *stage, o);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Meta.Mailboxes.empty());
  EXPECT_TRUE(m->Meta.Databases.empty());
  EXPECT_EQ(m->Meta.Domains.at(0).ZoneFile, "");
  EXPECT_EQ(m->Meta.Domains.at(0).DNS, "");
  EXPECT_EQ(slurp("dkim/b.example/kelvra.key"), "<missing>");
  EXPECT_EQ(slurp("dns/b.example.zone"), "<missing>");

  // A zone that does not parse leaves the domain without one.
  d.Zone = "@ IN A nonsense\n";
  auto bad = daToMeta(nullptr, a, *stage, options());
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Meta.Domains.at(0).ZoneFile, "");
  EXPECT_TRUE(std::any_of(bad->Warnings.begin(), bad->Warnings.end(), [](const std::string& w) {
    return w.starts_with("b.example: the zone file could not be prepared and is not imported: parsing the zone: ");
  })) << testing::mappingReport(*bad);
}

}  // namespace
}  // namespace kelvra::foreign
