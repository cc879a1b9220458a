/*
 * Checks the cPanel mapping at two levels. One test packs a whole sample archive into a tar, reads
 * it into a staging tree, maps it and compares the report with a golden file; the others fill a
 * cpArchive or cpDomain by hand and call one mapping step with a table of cases. Steps write into
 * a shared importMapping and AccountMeta, so the tests look at the returned value, the collected
 * warnings and notes, and the files left in the stage. The document-root links are tested apart
 * from that fixture, in a child process with its own /home and its own passwd and group files.
 */
#include "foreign/cp_map.hpp"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "account/account.hpp"
#include "base/json.hpp"
#include "foreign/fixture_testing.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "state/node.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::foreign::cpmaptest {
namespace {

namespace fs = std::filesystem;
using testing::compress;
using testing::dir;
using testing::file;
using testing::Member;
using testing::tarOf;

// SetUp hands this to setImportClock, so whatever the mapping derives from the current time is the
// same on every run and can be compared with fixed text.
constexpr int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z

using testing::readText;
// Each entry ends in a newline, so comparing the joined text checks the wording, the number and
// the order of the lines at once. An empty list gives an empty string.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += s + "\n";
  return out;
}

// A substring match against any line: it says nothing of how many lines match or where they stand.
// Tests that care about that compare sizes or use join.
bool has(const std::vector<std::string>& lines, std::string_view part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

// Each test gets a fresh root, an open stage below it and the fixed clock. Tests that loop over
// cases keep the same stage throughout, so a case that leaves files behind must clear them or use
// names that do not clash.
class CPMap : public ::testing::Test {
 protected:
  void SetUp() override {
    opreg::registerValidators();
    setImportClock([] { return kNow; });
    // The directory may not exist yet, so a first failure is answered by creating it and trying
    // once more. If that fails too, the exception makes the test fail here, before its body can
    // use a null stage.
    auto s = Stage::open(root.path() + "/stage");
    if (!s) {
      fs::create_directories(root.path() + "/stage");
      s = Stage::open(root.path() + "/stage");
    }
    if (!s) throw std::runtime_error(s.error().Message());
    stage = std::move(*s);
  }
  // The clock is set through a free function and would outlive the fixture, so it is taken back
  // for tests that run later in the same process.
  void TearDown() override { setImportClock(nullptr); }

  // PHP 74 is left out of the installed series on purpose: the vhosts that ask for ea-php74 depend
  // on it being missing. Tests that need other settings change their own copy.
  static importOptions options() {
    return {.Owner = "admin", .PHPDefault = "83", .NodeIPv4 = "203.0.113.7", .PHPSeries = {"81", "82", "83"}};
  }
  // A file that does not exist reads as the text "<missing>", so a test can check for absence with
  // an ordinary comparison.
  std::string staged(const std::string& rel) const { return readText(stage->path() + "/" + rel); }
  // Packs the members into a tar in memory and sends it through the real reader, so the returned
  // cpArchive and the files in the stage come from the same unpacking. The archive must be mapped
  // with this same stage, because its dumps and mail are already lying there.
  base::Result<cpArchive> read(const std::vector<Member>& members) {
    auto in = openBackupReader(std::make_unique<testing::StringReader>(tarOf(members)), "fixture", {});
    if (!in) return base::Fail(in.error());
    auto a = readCPTar(nullptr, **in, "cpmove-bob.tar.gz", *stage);
    (void)(*in)->Close();
    return a;
  }

  kelvra::testing::ScopedRoot root;  // the node record read for the engine
  // Declared after root, so it is destroyed first, while the directory it lives in still belongs
  // to the test.
  std::unique_ptr<Stage> stage;
};

// An account "bob" with a main domain, an addon served by a subdomain, a
// parked name and one the node refuses, a subdomain on a missing PHP series,
// mailboxes good and bad, forwarders, an autoresponder, the default
// address's mail, three databases with grants, a crontab and an extra FTP
// login.
std::vector<Member> bobArchive() {
  const std::string r = "cpmove-bob/";
  // Several members are meant to collide. The dumps bob_wp and wp both lead to the name bob_wp
  // under the account's prefix, so the second becomes bob_wp2. The vhost of add.b.example serves
  // add.example, and s.b.example asks for PHP 74, which options() does not offer. The grants hold
  // one user with a native hash, one with another plugin's hash, and root. A change here changes
  // the golden file as well.
  return {
      dir(r),
      file(r + "version", "pkgacct version: 10\narchive version: 4\n"),
      file(r + "cp/bob", "USER=bob\nDNS=b.example\nIP=192.0.2.10\nCONTACTEMAIL=bob@mail.example\nOWNER=res1\n"
                         "BWLIMIT=1000\n"),
      file(r + "shadow", "$6$salt$hash\n"),
      file(r + "shell", "/bin/sh\n"),
      file(r + "quota", "2048M\n"),
      file(r + "userdata/main", "main_domain: b.example\naddon_domains:\n  add.example: add.b.example\n"
                                "parked_domains:\n  - park.example\n  - Bad_Name\nsub_domains:\n  - add.b.example\n"
                                "  - s.b.example\n"),
      file(r + "userdata/b.example", "servername: b.example\ndocumentroot: /home/bob/public_html\n"
                                     "phpversion: ea-php82\nhomedir: /home/bob\nip: 192.0.2.10\n"),
      file(r + "userdata/add.b.example", "servername: add.b.example\ndocumentroot: /home/bob/public_html/add\n"
                                         "phpversion: inherit\nhomedir: /home/bob\nipv6: 2001:db8::10\n"),
      file(r + "userdata/s.b.example", "documentroot: /home/bob/s\nphpversion: ea-php74\n"),
      file(r + "dnszones/b.example.db", "$TTL 300\n@ IN A 192.0.2.10\nwww IN A 192.0.2.10\n"),
      file(r + "va/b.example", "sales: info@b.example, out@other.example,, :fail: no\n*: :blackhole:\n"
                               "steal@victim.example: me@x.example\nlocal: bob\n"
                               "auto@b.example: |/usr/local/cpanel/bin/autorespond auto@b.example /home/bob/.autorespond 36\n"),
      file(r + "vf/b.example", "rule1\nrule2\n"),
      file(r + "cron/bob", "MAILTO=\"\"\n0 * * * * /home/bob/bin/job.sh\n"
                           "@daily /usr/local/cpanel/scripts/x\n"),
      file(r + "mysql/bob_wp.sql", "CREATE TABLE a (id int);\n"),
      file(r + "mysql/wp.sql", "CREATE TABLE b (id int);\n"),
      file(r + "mysql/bad-name.sql", "CREATE TABLE c (id int);\n"),
      file(r + "mysql.sql",
           "GRANT USAGE ON *.* TO 'bob_u'@'localhost' IDENTIFIED BY PASSWORD '*0123456789ABCDEF0123456789ABCDEF01234567';\n"
           "GRANT ALL PRIVILEGES ON `bob\\_wp`.* TO 'bob_u'@'localhost';\n"
           "GRANT ALL PRIVILEGES ON `wp`.* TO `bob_c`@`%` IDENTIFIED WITH caching_sha2_password AS 'x';\n"
           "GRANT ALL PRIVILEGES ON `bob_wp`.* TO 'root'@'localhost' IDENTIFIED BY PASSWORD "
           "'*0123456789ABCDEF0123456789ABCDEF01234567';\n"),
      file(r + "proftpdpasswd", "bob:$1$x:1000\nupload@b.example:$1$y\n"),
      file(r + "homedir/public_html/index.html", "<h1>b</h1>"),
      file(r + "homedir/public_html/add/index.html", "<h1>add</h1>"),
      file(r + "homedir/etc/b.example/shadow", "info:$6$m$n:1::\nold:abcdefghijklm:1::\n.hidden:$6$m$n:1::\n"),
      file(r + "homedir/etc/b.example/passwd", "info:x:1:1::/home/bob/mail/b.example/info:/bin/false\nghost:x\n"),
      file(r + "homedir/etc/b.example/quota", "info:1024000\n"),
      file(r + "homedir/.autorespond/auto@b.example", "Subject: Away\r\nFrom: bob\r\n\r\nI am away.\r\n%from%\r\n"),
      file(r + "homedir/mail/b.example/info/cur/1.eml", "Subject: hi\n\nhello\n"),
      file(r + "homedir/mail/cur/2.eml", "Subject: default\n\nmail\n"),
      file(r + "homedir/tmp/scratch", "12345"),
  };
}

// The one test here that runs reading and mapping together. The report covers the manifest and its
// messages, while the checks after it cover the stage, which must agree with the names in the
// manifest.
TEST_F(CPMap, ArchiveBecomesTheGoldenManifest) {
  auto a = read(bobArchive());
  ASSERT_TRUE(a) << a.error().Message();
  auto m = cpToMeta(nullptr, *a, *stage, options());
  ASSERT_TRUE(m) << m.error().Message();
  const std::string golden = std::string(KELVRA_SOURCE_DIR) + "/src/foreign/testdata/cp_bob.golden";
  const std::string got = testing::mappingReport(*m);
  // With the variable set, the new report is written before the comparison reads the file, so that
  // run compares the report with itself. The changed golden file then has to be read by a person.
  if (std::getenv("KELVRA_UPDATE_GOLDEN")) kelvra::testing::WriteFile(golden, got);
  EXPECT_EQ(got, readText(golden));

  // What the manifest names is in the stage; what it does not is gone.
  EXPECT_EQ(staged("db/bob_wp.sql"), "CREATE TABLE a (id int);\n");
  // The dump has to move with the database: wp was renamed to bob_wp2, so its text is found under
  // the new name and nothing is left under db/wp.sql.
  EXPECT_EQ(staged("db/bob_wp2.sql"), "CREATE TABLE b (id int);\n");
  EXPECT_EQ(staged("db/wp.sql"), "<missing>");
  // The crontab is staged word for word, with its variable line and with the job that calls a
  // cPanel script.
  EXPECT_EQ(staged("cron/crontab"), "MAILTO=\"\"\n0 * * * * /home/bob/bin/job.sh\n@daily /usr/local/cpanel/scripts/x\n");
  // Mail from the top of the old mail directory waits at mail/@default until the mapping moves it
  // to a mailbox named after the archive's account, here bob, at the main domain. The holding
  // place must be gone afterwards.
  EXPECT_EQ(staged("mail/b.example/bob/Maildir/cur/2.eml"), "Subject: default\n\nmail\n");
  EXPECT_FALSE(fs::exists(stage->path() + "/mail/@default"));
  EXPECT_NE(staged("dns/b.example.zone"), "<missing>");
}

TEST_F(CPMap, AccountNameAndAccountRecord) {
  struct Case {
    // The refused names show the limits: a capital letter, two characters, and seventeen
    // characters. A name given in the options takes precedence, so the archive name "Bob" does no
    // harm once "carl" is given. Blanks around the archive's own name are trimmed.
    std::string archiveName, given, want;  // want empty: invalid_account
  } cases[] = {
      {"Bob", "", ""}, {"bo", "", ""}, {"abcdefghijklmnopq", "", ""}, {"Bob", "carl", "carl"}, {" bob ", "", "bob"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.archiveName + "/" + c.given);
    cpArchive a;
    a.Name = c.archiveName;
    importOptions o = options();
    o.Account = c.given;
    // Nothing but the name is set, so the accepted cases also show that an archive without domains
    // still maps, with a warning instead of an error.
    auto m = cpToMeta(nullptr, a, *stage, o);
    if (c.want.empty()) {
      ASSERT_FALSE(m);
      // The caller gets a typed failure with a code and a field, not just a message, so both are
      // part of what must stay stable.
      const auto* f = base::As<opreg::Failure>(m.error());
      ASSERT_TRUE(f);
      EXPECT_EQ(f->Code, "invalid_account");
      EXPECT_EQ(f->Field, "account");
    } else {
      ASSERT_TRUE(m) << m.error().Message();
      EXPECT_EQ(m->Meta.Account.Username, c.want);
      EXPECT_TRUE(has(m->Warnings, "the archive does not name a main domain"));
    }
  }
}

TEST_F(CPMap, QuotaShellAndSuspension) {
  struct Quota {
    std::string text;
    int64_t mb;
    // The number must be whole, with at most the M suffix as shown. "2 GB", a negative number and
    // a value too large for 64 bits become 0, which means no limit, and that is why they must give
    // a warning instead of a note.
    bool warned;
  } quotas[] = {{"2048M", 2048, false}, {"unlimited", 0, false}, {"UNLIMITED", 0, false}, {"0", 0, false},
                {"", 0, false},         {"2 GB", 0, true},        {"-5", 0, true},         {"99999999999999999999", 0, true}};
  for (const Quota& q : quotas) {
    SCOPED_TRACE(q.text);
    cpArchive a;
    a.Quota = q.text;
    importMapping m;
    EXPECT_EQ(cpQuotaMB(a, m), q.mb);
    // Exactly one line comes out for each quota: a warning for text that cannot be read, otherwise
    // a note. That holds for an empty quota too.
    EXPECT_EQ(m.Warnings.size(), q.warned ? 1u : 0u);
    EXPECT_EQ(m.Notes.size(), q.warned ? 0u : 1u);
  }
  struct Shell {
    // Only a real login shell is carried over, and it becomes /bin/bash whatever shell the source
    // named. cPanel's jailshell and an empty shell both become nologin, without a note about shell
    // access.
    std::string shell, want, note;
  } shells[] = {{"/usr/local/cpanel/bin/jailshell", "/usr/sbin/nologin", ""},
                {"", "/usr/sbin/nologin", ""},
                {"/bin/sh", "/bin/bash", "the account had shell access on the source (sh)"}};
  for (const Shell& s : shells) {
    cpArchive a;
    a.Shell = s.shell;
    a.Shadow = "$6$x$y";
    a.Quota = "1";
    importMapping m;
    EXPECT_EQ(cpAccount(a, "bob", m, options()).Shell, s.want);
    EXPECT_EQ(has(m.Notes, "shell access"), !s.note.empty());
    if (!s.note.empty()) {
      EXPECT_TRUE(has(m.Notes, s.note));
    }
  }
  cpArchive a;
  a.Suspended = true;
  // One hundred bytes of reason are cut to eighty with an ellipsis after them, which the expected
  // note below spells out. Shadow stays empty here, so the same call also gives the warning about
  // the missing password hash.
  a.SuspendMsg = std::string(100, 'r');
  importMapping m;
  const auto acct = cpAccount(a, "bob", m, options());
  EXPECT_EQ(acct.State, "suspended");
  EXPECT_TRUE(has(m.Notes, "(" + std::string(80, 'r') + "…) and is imported suspended"));
  EXPECT_TRUE(has(m.Warnings, "the archive carries no unix password hash; bob gets no password"));
}

// Without userdata/main the DNS entry of the user file names the main domain. It goes first, the
// others follow sorted by name, and each of those counts as a subdomain because nothing says
// otherwise.
TEST_F(CPMap, DomainPlanWithoutUserdataMainAndInAnyOrder) {
  cpArchive a;
  a.User = {{"DNS", "m.example"}};
  for (const char* n : {"z.example", "m.example", "a.example"}) a.domain(n);
  importMapping m;
  const cpPlan plan = cpDomainPlan(a, m);
  EXPECT_EQ(plan.order, (std::vector<std::string>{"m.example", "a.example", "z.example"}));
  EXPECT_EQ(a.Domains["m.example"].Kind, "main");
  EXPECT_EQ(a.Domains["a.example"].Kind, "sub");
  EXPECT_TRUE(has(m.Warnings, "the archive has no userdata/main"));
}

TEST_F(CPMap, PHPVersionsAndDocumentRoots) {
  struct Case {
    // A series needs two digits, written together or with a dot, in either letter case: "8.1"
    // gives 81 and "EA-PHP83" gives 83. "alt-php8" and "ea-php8x" have only one digit, and
    // "inherit" names no version, so the caller has to choose the default.
    std::string php, series;  // series empty: none found
  } phps[] = {{"ea-php81", "81"}, {"alt-php8", ""}, {"ea-php8x", ""}, {"php74", "74"},
              {"8.1", "81"},      {"inherit", ""},  {"", ""},          {"EA-PHP83", "83"}};
  for (const Case& c : phps) {
    SCOPED_TRACE(c.php);
    cpDomain d;
    d.Vhost = cpVhost{.PHPVersion = c.php};
    const PHPSeries got = cpPHPVersion(d);
    EXPECT_EQ(got.ok ? got.series : "", c.series);
  }
  // A domain without a vhost record must give no series, not a crash on the empty optional.
  EXPECT_FALSE(cpPHPVersion(cpDomain{}).ok);
  struct Root {
    // The home directory is cut from the front when the vhost names it, with or without a trailing
    // slash. With no home given, /home/ and the next path part are cut, so /home/other/www/x/
    // gives www/x, but /home2/olduser stays whole. A root elsewhere keeps its full path without
    // the leading slash, and so does a root that is the home itself, since cutting it would leave
    // nothing.
    std::string root, home, want;  // want empty: none
  } roots[] = {{"/home/olduser/public_html/shop", "/home/olduser", "public_html/shop"},
               {"/home/olduser/public_html", "/home/olduser/", "public_html"},
               {"/home2/olduser/public_html", "", "home2/olduser/public_html"},
               {"/home/other/www/x/", "", "www/x"},
               {"/var/www/html", "/home/olduser", "var/www/html"},
               {"", "/home/olduser", ""},
               {"/home/olduser", "/home/olduser", "home/olduser"}};
  for (const Root& r : roots) {
    SCOPED_TRACE(r.root);
    cpDomain d;
    d.Vhost = cpVhost{.DocumentRoot = r.root, .HomeDir = r.home};
    EXPECT_EQ(cpDocRoot(d).value_or(""), r.want);
  }
}

TEST_F(CPMap, PHPSkipFallbackAndDefault) {
  cpArchive a;
  cpPlan plan;
  cpDomain d;
  d.Name = "s.example";
  d.Vhost = cpVhost{.DocumentRoot = "/home/bob/s", .PHPVersion = "ea-php74", .HomeDir = "/home/bob"};
  importMapping m;
  archive::AccountMetaDomain out;
  // The three calls share one mapping and one output record, so the message counts below add up
  // over them. This first call must refuse the domain, because 74 is not installed and no fallback
  // is allowed.
  EXPECT_FALSE(cpDomain2Meta(nullptr, a, d, plan, m, *stage, options(), {}, out));
  EXPECT_EQ(m.SkippedDomains["s.example"], "the archive asks for PHP 74, which is not installed on this node");
  importOptions fb = options();
  fb.PHPFallback = true;
  ASSERT_TRUE(cpDomain2Meta(nullptr, a, d, plan, m, *stage, fb, {}, out));
  EXPECT_EQ(out.PHP, "83");
  ASSERT_TRUE(m.warnMsgs);
  // Counted after both calls: the refused domain went to SkippedDomains, so the single entry
  // belongs to the fallback from 74 to 83.
  EXPECT_EQ(m.warnMsgs->size(), 1u);
  // A version that cannot be read is treated differently from a missing series: the website is
  // imported with the default even without the fallback option, and a warning says so.
  d.Vhost->PHPVersion = "alt-php8";
  ASSERT_TRUE(cpDomain2Meta(nullptr, a, d, plan, m, *stage, options(), {}, out));
  EXPECT_EQ(out.PHP, "83");
  EXPECT_TRUE(has(m.Warnings, "s.example: the archive names no PHP version for this website"));
}

TEST_F(CPMap, MailboxesAliasesAndAutoresponders) {
  cpArchive a;
  cpDomain d;
  d.Name = "b.example";
  // Thirteen characters without a $ prefix are a traditional DES hash. That mailbox is still
  // created, but with "{CRYPT}*", which no password matches. The names "../x" and "a b" are
  // refused, since a mailbox name also becomes a directory name in the stage.
  d.MailPasswd = {{"des", "abcdefghijklm"}, {"info", "$6$a$b"}, {"../x", "$6$a$b"}, {"a b", "$6$a$b"}};
  d.MailQuota = {{"info", 5000}};
  // ghost is listed but has no hash, so it gives a warning and no mailbox.
  d.MailUsers = {"info", "ghost"};
  // One destination list mixes every outcome: an address of the same domain becomes an alias, one
  // elsewhere a forward, the empty entry between the two commas vanishes, and ":blackhole:" and
  // the bare name bob end as notes. So two records come from five entries.
  d.Aliases = {{"*", ":fail: no such user"}, {"sales", "x@b.example,, y@else.example, :blackhole:, bob"},
               {"other@victim.example", "me@else.example"}};
  // The numbers are hours and the manifest counts days, rounded up: 12 gives 1, 36 gives 2 and 48
  // gives 2. The last three have a fault in the message or the address instead and must not reach
  // the manifest.
  d.Autoresponders = {{"a12@b.example", 12}, {"a36@b.example", 36}, {"a48@b.example", 48},
                      {"nofile@b.example", 0}, {"empty@b.example", 0}, {"x@victim.example", 0}};
  for (const char* n : {"a12@b.example", "a36@b.example", "a48@b.example"}) a.replies[n] = "Subject: S\n\nbody\n";
  // A line holding nothing but a placeholder is dropped from the message, so this file has a
  // subject but no text left.
  a.replies["empty@b.example"] = "Subject: S\n\n%from%\n";
  archive::AccountMeta meta;
  importMapping m;
  cpMail2Meta(a, d, meta, m);
  ASSERT_EQ(meta.Mailboxes.size(), 2u);
  EXPECT_EQ(meta.Mailboxes[0].Address, "des@b.example");
  EXPECT_EQ(meta.Mailboxes[0].PasswordHash, "{CRYPT}*");
  // No quota entry exists for this mailbox, and 0 stands for that.
  EXPECT_EQ(meta.Mailboxes[0].QuotaBytes, 0);
  EXPECT_EQ(meta.Mailboxes[1].PasswordHash, "{SHA512-CRYPT}$6$a$b");
  EXPECT_EQ(meta.Mailboxes[1].QuotaBytes, 5000);
  EXPECT_EQ(meta.Mailboxes[1].Maildir, "mail/b.example/info");
  EXPECT_TRUE(has(m.Warnings, "(traditional DES crypt)"));
  EXPECT_TRUE(has(m.Warnings, "b.example: a mailbox with the name \"../x\" cannot be created here"));
  EXPECT_TRUE(has(m.Warnings, "b.example: a mailbox with the name \"a b\" cannot be created here"));
  EXPECT_TRUE(has(m.Warnings, "ghost@b.example is listed as a mailbox in the archive but has no password hash"));

  ASSERT_EQ(meta.Aliases.size(), 2u);
  EXPECT_EQ(meta.Aliases[0].Source, "sales@b.example");
  EXPECT_EQ(meta.Aliases[0].Kind, "alias");
  EXPECT_EQ(meta.Aliases[1].Destination, "y@else.example");
  EXPECT_EQ(meta.Aliases[1].Kind, "forward");
  EXPECT_TRUE(has(m.Notes, "uses cPanel's \":blackhole:\" instruction"));
  EXPECT_TRUE(has(m.Notes, "alias \"sales\" -> \"bob\" names a local account"));
  EXPECT_TRUE(has(m.Notes, "the alias \"other@victim.example\" is not an address of b.example"));

  std::vector<std::string> got;
  for (const auto& ar : meta.Autoresponders) got.push_back(ar.Address + " " + std::to_string(ar.Interval));
  EXPECT_EQ(got, (std::vector<std::string>{"a12@b.example 1", "a36@b.example 2", "a48@b.example 2"}));
  // Rounding 12 hours up to one day passes without a note, while 36 hours becoming two days is
  // reported.
  EXPECT_FALSE(has(m.Notes, "a12@b.example repeated"));
  EXPECT_TRUE(has(m.Notes, "the autoresponder for a36@b.example repeated every 36 hour(s) on the source; Kelvra "
                           "counts days, so it repeats every 2"));
  EXPECT_TRUE(has(m.Warnings, "the autoresponder for nofile@b.example has no message file"));
  EXPECT_TRUE(has(m.Warnings, "the autoresponder for empty@b.example has no message text"));
  EXPECT_TRUE(has(m.Warnings, "the autoresponder for x@victim.example is not an address of b.example"));
}

TEST_F(CPMap, CatchAllForms) {
  struct Case {
    std::string dest;
    // The catch-all "*" is written with the source "@b.example". ":fail:" drops out without a
    // word, while ":blackhole:" leaves a note, because mail that used to vanish silently is now
    // treated in another way.
    size_t aliases, notes;
  } cases[] = {{":fail: no", 0, 0}, {":blackhole:", 0, 1}, {"catch@else.example", 1, 0}};
  for (const Case& c : cases) {
    cpDomain d;
    d.Name = "b.example";
    archive::AccountMeta meta;
    importMapping m;
    cpAlias2Meta(d, "*", c.dest, meta, m);
    ASSERT_EQ(meta.Aliases.size(), c.aliases) << c.dest;
    EXPECT_EQ(m.Notes.size(), c.notes) << c.dest;
    if (c.aliases) { EXPECT_EQ(meta.Aliases[0].Source, "@b.example"); }
  }
}

TEST_F(CPMap, ReplyMessageFiles) {
  struct Case {
    // A first line that is no header makes the whole text the message, even when a Subject line
    // follows later. A subject that is only a placeholder gives way to the standard one. CRLF
    // becomes LF, the final line end goes, and %from% is removed only when it fills a line by
    // itself: "see %from% here" stays.
    std::string data, subject, message;
  } cases[] = {
      {"Subject: Away\nFrom: x\n\nBack soon.\n", "Away", "Back soon."},
      {"Back soon.\nSubject: no\n", "Out of office", "Back soon.\nSubject: no"},
      {"Subject: %subject%\n\nbody", "Out of office", "body"},
      {"Subject: A\r\n\r\nline\r\n%from%\r\n%email%\r\nsee %from% here\r\n", "A", "line\nsee %from% here"},
      {"Subject: A\nFrom: b\n", "A", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(cpReplyMessage(c.data), std::make_pair(c.subject, c.message));
  }
}

TEST_F(CPMap, DefaultAddressMail) {
  struct Case {
    std::string main, name, existing, warning;  // warning empty: imported
  } cases[] = {
      {"b.example", "olduser", "", ""},
      {"", "olduser", "", "does not say which domain is the main one"},
      {"../b.example", "olduser", "", "does not say which domain is the main one"},
      {"b.example", "olduser", "olduser", "already exists as a mailbox of its own"},
      {"b.example", "../x", "", "a mailbox with the name \"../x\" cannot be created here"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.main + " " + c.name);
    // Each case stages the mail again, because the call either moves it or removes it.
    ASSERT_FALSE(stage->writeFile("mail/@default/Maildir/cur/1", "m"));
    cpArchive a;
    a.Name = c.name;
    a.DefaultMail = true;
    if (!c.existing.empty()) a.domain(c.main).MailPasswd[c.existing] = "$6$a$b";
    cpPlan plan;
    plan.main = c.main;
    archive::AccountMeta meta;
    meta.Account.Username = "newuser";
    meta.Account.PasswordHash = "$6$a$b";
    importMapping m;
    cpDefaultAddress2Meta(a, plan, meta, m, *stage);
    // Must hold in the failing cases too: mail that no mailbox refers to may not stay in the
    // stage.
    EXPECT_FALSE(fs::exists(stage->path() + "/mail/@default"));
    if (c.warning.empty()) {
      ASSERT_EQ(meta.Mailboxes.size(), 1u);
      EXPECT_EQ(meta.Mailboxes[0].Address, "olduser@b.example");
      EXPECT_EQ(meta.Mailboxes[0].PasswordHash, "{SHA512-CRYPT}$6$a$b");
      EXPECT_EQ(staged("mail/b.example/olduser/Maildir/cur/1"), "m");
      EXPECT_TRUE(m.Warnings.empty()) << join(m.Warnings);
    } else {
      EXPECT_TRUE(meta.Mailboxes.empty());
      EXPECT_TRUE(has(m.Warnings, c.warning)) << join(m.Warnings);
    }
    // The moved mail would otherwise still lie under mail/b.example when the next case moves its
    // own there.
    ASSERT_FALSE(stage->remove("mail"));
  }
}

// The old prefix is swapped for the new one, a name without a prefix gets one, and a name already
// under the new prefix stays. "newuserwp" lacks the underscore and becomes newuser_wp. When the
// result is taken, numbers are tried from 2 upwards.
TEST_F(CPMap, TargetDatabaseNames) {
  struct Case {
    std::string name, source, account;
    std::set<std::string> taken;
    std::string want;
  } cases[] = {
      {"olduser_wp", "olduser", "newuser", {}, "newuser_wp"},
      {"wp", "olduser", "newuser", {"newuser_wp"}, "newuser_wp2"},
      {"newuserwp", "olduser", "newuser", {}, "newuser_wp"},
      {"newuser_wp", "olduser", "newuser", {}, "newuser_wp"},
      {"olduser_wp", "olduser", "olduser", {}, "olduser_wp"},
  };
  for (const Case& c : cases) EXPECT_EQ(cpTargetDBName(c.name, c.source, c.account, c.taken), c.want) << c.name;
  std::set<std::string> all{"newuser_wp"};
  // Two-digit numbers are used up here, so the search must go on to 100 instead of stopping or
  // returning a taken name.
  for (int i = 2; i <= 99; i++) all.insert("newuser_wp" + std::to_string(i));
  EXPECT_EQ(cpTargetDBName("wp", "olduser", "newuser", all), "newuser_wp100");
}

TEST_F(CPMap, DatabasesNeverShareAName) {
  // blog comes first and would become newuser_blog, the old name of the
  // database still to come; every numbered form of wp up to 99 is taken.
  cpArchive a;
  a.Name = "olduser";
  a.DBNames = {"blog", "newuser_blog", "newuser_blog", "wp"};  // a repeated member maps once
  for (int i = 2; i <= 99; i++) a.DBNames.push_back("newuser_wp" + std::to_string(i));
  a.DBNames.push_back("newuser_wp");
  // With "newuser_" in front this has 68 characters, and MariaDB and MySQL allow 64 in a database
  // name. It must be reported and left out, not shortened.
  a.DBNames.push_back(std::string(60, 'x'));
  std::sort(a.DBNames.begin(), a.DBNames.end());
  // Each dump contains its own old name, so after the renames the text tells which database really
  // ended up under which new name.
  for (const std::string& n : a.DBNames) ASSERT_FALSE(stage->writeFile("db/" + n + ".sql", n));
  archive::AccountMeta meta;
  meta.Account.Username = "newuser";
  importMapping m;
  ASSERT_FALSE(cpDatabases2Meta(a, meta, m, *stage));
  std::set<std::string> names;
  for (const auto& db : meta.Databases) {
    EXPECT_TRUE(names.insert(db.Name).second) << db.Name;
    EXPECT_TRUE(db.Restricted);
  }
  std::map<std::string, std::string> byOld;
  for (const auto& db : meta.Databases) byOld[staged(db.Dump)] = db.Name;
  // blog has to give way although it is mapped first: newuser_blog belongs to a database that
  // already has that name, and moving blog's dump there would overwrite the other one. wp finds
  // the plain name and the numbers 2 to 99 reserved in the same way and gets 100.
  EXPECT_EQ(byOld["blog"], "newuser_blog2");
  EXPECT_EQ(byOld["newuser_blog"], "newuser_blog");
  EXPECT_EQ(byOld["wp"], "newuser_wp100");
  EXPECT_EQ(byOld["newuser_wp"], "newuser_wp");
  EXPECT_EQ(byOld["newuser_wp7"], "newuser_wp7");
  EXPECT_EQ(meta.Databases.size(), a.DBNames.size() - 2);  // the repeat and the 68-character one
  EXPECT_TRUE(has(m.Warnings, "NOT IMPORTED — the database \"" + std::string(60, 'x') + "\""));
  EXPECT_TRUE(has(m.Warnings, "the database blog is imported as newuser_blog2"));
}

TEST_F(CPMap, GrantLines) {
  struct Account {
    // The account may follow GRANT, CREATE USER, SET PASSWORD FOR or ALTER USER, in either letter
    // case, quoted in three ways or bare. A missing host counts as localhost. Both ways of
    // escaping a quote are undone: 'it''s' gives it's, and 'a\'b' gives a'b.
    std::string line, user, host;
  } accounts[] = {
      {"GRANT USAGE ON *.* TO 'u1'@'localhost'", "u1", "localhost"},
      {"GRANT USAGE ON *.* TO `u1`@`localhost`", "u1", "localhost"},
      {"GRANT USAGE ON *.* TO u1@localhost IDENTIFIED BY PASSWORD '*AB'", "u1", "localhost"},
      {"GRANT USAGE ON *.* TO 'u1'", "u1", "localhost"},
      {"CREATE USER IF NOT EXISTS 'it''s'@'%'", "it's", "%"},
      {"SET PASSWORD FOR 'a\\'b'@'h' = '*00'", "a'b", "h"},
      {"alter user \"u2\"@\"10.0.0.1\" identified by 'plain'", "u2", "10.0.0.1"},
  };
  for (const Account& c : accounts) {
    SCOPED_TRACE(c.line);
    const cpGrantee g = cpGrantAccount(c.line);
    ASSERT_TRUE(g.ok);
    EXPECT_EQ(g.user, c.user);
    EXPECT_EQ(g.host, c.host);
  }
  EXPECT_FALSE(cpGrantAccount("DROP USER 'x'").ok);
  // A quote that never closes must fail the whole line, or the rest of the statement would be
  // taken for the user name.
  EXPECT_FALSE(cpGrantAccount("GRANT ALL ON db.* TO 'unclosed").ok);
  struct Hash {
    // Only a value starting with * in a native-password clause counts as a hash. Plain text, a
    // PASSWORD() call and another plugin's string give nothing, so a clear password never reaches
    // the mapping. Length is not checked here: "*ABC" passes and is refused later by
    // cpCreateUserStatement.
    std::string line, want;  // want empty: none
  } hashes[] = {
      {"GRANT USAGE ON *.* TO 'u'@'h' IDENTIFIED BY PASSWORD '*ABC'", "*ABC"},
      {"CREATE USER 'u'@'h' IDENTIFIED WITH mysql_native_password AS '*DEF'", "*DEF"},
      {"CREATE USER 'u'@'h' IDENTIFIED VIA mysql_native_password USING '*123'", "*123"},
      {"GRANT USAGE ON *.* TO 'u'@'h' IDENTIFIED BY 'plain-text'", ""},
      {"SET PASSWORD FOR 'u'@'h' = '*456'", "*456"},
      {"SET PASSWORD FOR 'u'@'h' = PASSWORD('plain')", ""},
      {"SET PASSWORD FOR 'u'@'h' = 'plain'", ""},
      {"CREATE USER 'u'@'h' IDENTIFIED WITH caching_sha2_password AS 'x'", ""},
  };
  for (const Hash& c : hashes) EXPECT_EQ(cpGrantHash(c.line).value_or(""), c.want) << c.line;
  struct Schema {
    // The schema in a grant is a pattern. An escaped underscore is a plain character, so `a\_b` is
    // the database a_b, but an unescaped % could match many databases and gives none, as does *.*.
    // A grant on a single table still names its database.
    std::string line, want;
  } schemas[] = {
      {"GRANT ALL PRIVILEGES ON `a\\_b`.* TO 'u'", "a_b"},
      {"GRANT ALL PRIVILEGES ON `a\\_b%`.* TO 'u'", ""},
      {"GRANT ALL PRIVILEGES ON *.* TO 'u'", ""},
      {"GRANT SELECT ON plain.* TO 'u'", "plain"},
      {"GRANT SELECT ON `db`.`table` TO 'u'", "db"},
  };
  for (const Schema& c : schemas) EXPECT_EQ(cpGrantSchema(c.line).value_or(""), c.want) << c.line;
}

TEST_F(CPMap, UsersOfTheGrantsFile) {
  cpArchive a;
  a.Name = "bob";
  a.DBNames = {"bob_shop", "bob_wp"};
  // Three users, three outcomes: bob_u has a native hash and is rebuilt, bob_s has a hash that
  // cannot be reused, and bobby lies outside the prefix, which is "bob_" with the underscore and
  // not just "bob".
  a.DBGrants =
      "GRANT USAGE ON *.* TO 'bob_u'@'localhost' IDENTIFIED BY PASSWORD '*0123456789abcdef0123456789ABCDEF01234567';\n"
      "GRANT ALL PRIVILEGES ON `bob\\_wp`.* TO 'bob_u'@'localhost';\n"
      "GRANT ALL PRIVILEGES ON `bob_shop`.* TO 'bob_s'@'localhost' IDENTIFIED WITH caching_sha2_password AS 'x';\n"
      "GRANT ALL PRIVILEGES ON `bob_wp`.* TO 'bobby'@'localhost' IDENTIFIED BY PASSWORD "
      "'*0123456789abcdef0123456789ABCDEF01234567';\n";
  for (const std::string& n : a.DBNames) ASSERT_FALSE(stage->writeFile("db/" + n + ".sql", n));
  archive::AccountMeta meta;
  meta.Account.Username = "bob";
  importMapping m;
  ASSERT_FALSE(cpDatabases2Meta(a, meta, m, *stage));
  ASSERT_EQ(meta.Databases.size(), 2u);
  // The only user of bob_shop was dropped, so the database is imported without one, and the
  // warning below says that nobody reaches it.
  EXPECT_TRUE(meta.Databases[0].Users.empty());
  ASSERT_EQ(meta.Databases[1].Users.size(), 1u);
  const auto& u = meta.Databases[1].Users[0];
  EXPECT_EQ(u.CreateUser, "CREATE USER IF NOT EXISTS 'bob_u'@'localhost' IDENTIFIED VIA mysql_native_password USING "
                          "'*0123456789abcdef0123456789ABCDEF01234567'");
  // The underscore is escaped because MariaDB reads a bare one in a database grant as any single
  // character: `bob_wp` would also cover a database called bobxwp.
  EXPECT_EQ(u.Grants, std::vector<std::string>{"GRANT ALL PRIVILEGES ON `bob\\_wp`.* TO 'bob_u'@'localhost'"});
  EXPECT_TRUE(has(m.Warnings, "the database user bob_s@localhost could not be carried over: the archive stores its "
                              "password as empty"));
  EXPECT_TRUE(has(m.Warnings, "no database user in the archive reaches bob_shop"));
  EXPECT_TRUE(has(m.Warnings, "the database user bobby@localhost is not imported: its name is outside the bob_ prefix"));
  EXPECT_TRUE(m.Notes.empty());
  importMapping none;
  // Grants without a single dump give one note, as there is no database for the users to be
  // attached to.
  cpArchive grantsOnly;
  grantsOnly.DBGrants = a.DBGrants;
  ASSERT_FALSE(cpDatabases2Meta(grantsOnly, meta, none, *stage));
  EXPECT_TRUE(has(none.Notes, "the archive carries database grants but no dumps"));
}

TEST_F(CPMap, CreateUserClauseOfTheEngine) {
  const std::string hash = "*0123456789ABCDEF0123456789ABCDEF01234567";
  // No node record has been saved yet, and the MariaDB form of the clause is used.
  EXPECT_EQ(cpCreateUserStatement("u", "h", hash).value_or(""),
            "CREATE USER IF NOT EXISTS 'u'@'h' IDENTIFIED VIA mysql_native_password USING '" + hash + "'");
  // The engine is read from the node record under the test's own root, so saving one switches
  // later calls to the MySQL form. The record is written halfway through, which makes the order of
  // these two checks matter.
  state::NodeState node;
  node.Database.Engine = "mysql";
  ASSERT_TRUE(node.Save());
  EXPECT_EQ(cpCreateUserStatement("o'n", "%", hash).value_or(""),
            "CREATE USER IF NOT EXISTS 'o''n'@'%' IDENTIFIED WITH mysql_native_password AS '" + hash + "'");
  // A native hash is a star and forty hexadecimal digits. The second value has the right length,
  // 41, but no star, and the third ends in G. The check also keeps quotes out of the statement,
  // since no other character gets through.
  for (const char* bad : {"*0123", "0123456789ABCDEF0123456789ABCDEF012345678", "*0123456789ABCDEF0123456789ABCDEF0123456G",
                          "", "$6$a$b"})
    EXPECT_FALSE(cpCreateUserStatement("u", "h", bad)) << bad;
}

TEST_F(CPMap, CrontabAndReport) {
  cpArchive a;
  a.Name = "olduser";
  // Two variable lines are not jobs: the file is staged all the same, but no job is counted and no
  // note appears.
  a.Cron = "MAILTO=x@y.example\nSHELL=/bin/bash\n";
  archive::AccountMeta meta;
  meta.Account.Username = "newuser";
  importMapping m;
  ASSERT_FALSE(cpCron2Stage(a, meta, *stage, m));
  EXPECT_EQ(meta.Cron, "cron/crontab");
  EXPECT_TRUE(m.Notes.empty());
  // This line contains an equals sign and is still a job, because its first word is a schedule. It
  // also names the old home, which no longer exists under the new account name, so it is counted
  // in the warning as well.
  a.Cron = "@reboot X=1 /home/olduser/run.sh\n";
  ASSERT_FALSE(cpCron2Stage(a, meta, *stage, m));
  EXPECT_EQ(join(m.Notes), "1 cron job(s) imported\n");
  EXPECT_TRUE(has(m.Warnings, "1 cron job(s) name the old home directory /home/olduser; the account is newuser here"));

  cpArchive r;
  r.Unsupported = {"a finding", "b finding"};
  r.FTP = {"f1", "f2"};
  r.LeftBehindFiles = 2;
  r.LeftBehindBytes = 2048;
  r.SkippedFiles = 3;
  importMapping rm;
  // The whole lists are compared, so wording and order are fixed: the reader's findings first,
  // then the FTP logins, then the main domain missing from the empty plan. The 2048 bytes appear
  // as 2.0 KiB.
  cpReportUnsupported(r, cpPlan{}, rm);
  EXPECT_EQ(join(rm.Warnings),
            "NOT IMPORTED — a finding\nNOT IMPORTED — b finding\n"
            "NOT IMPORTED — 2 extra FTP login(s) (f1, f2). Kelvra has no FTPS role yet; the account's own SFTP login "
            "works, and their passwords stayed in the archive\n"
            "the archive does not name a main domain; check the imported websites against the source before the "
            "cutover\n");
  EXPECT_EQ(join(rm.Notes),
            "2 file(s) (2.0 KiB) in the home's tmp/ and logs/ were left on the source: cPanel's scratch space and its "
            "log archive, which this node writes for itself\n"
            "3 file(s) inside the maildirs were left behind: index and quota state written by the source's IMAP "
            "server, which mean nothing here\n");
}

// ---- document-root links, in a private mount namespace ---------------------------

// Runs body in a child with tmpfs over /home and private copies of passwd
// and group that hold the account "cpacct" (uid and gid 4711); the child's
// text (empty when it passed) comes back.
std::string withPrivateHome(const std::function<std::string()>& body) {
  kelvra::testing::TempDir tmp;
  const std::string passwd = tmp.path() + "/passwd", group = tmp.path() + "/group";
  // The entry is added to a copy, so the account resolves inside the child while the machine's own
  // passwd file is left alone. Lookups by name need this, since the links must end up with uid and
  // gid 4711.
  kelvra::testing::WriteFile(passwd, readText("/etc/passwd") + "cpacct:x:4711:4711::/home/cpacct:/usr/sbin/nologin\n");
  kelvra::testing::WriteFile(group, readText("/etc/group") + "cpacct:x:4711:\n");
  return testing::inPrivateMounts([&]() -> std::string {
    // The tmpfs hides the real /home, and the two bind mounts lay the copies over the system
    // files. The first mount that fails stops the chain, so errno still belongs to it when the
    // text is built.
    if (::mount("tmpfs", "/home", "tmpfs", 0, "size=16m") != 0 ||
        ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0)
      return std::string("private home: ") + std::strerror(errno);
    return body();
  });
}

archive::AccountMetaDomain site(std::string name, std::string docroot) {
  archive::AccountMetaDomain d;
  d.Name = std::move(name);
  d.DocRoot = std::move(docroot);
  return d;
}

// Six websites cover the outcomes: two are linked, one keeps its own files, one points out of the
// home, one has no directory at the source and one names no root. Mounting needs root, which is
// checked first so that its absence gives a clear message.
TEST(CPLinkDocRoots, LinksOwnedByTheAccountAndNeverOutOfTheHome) {
  ASSERT_EQ(::geteuid(), 0u) << "the private mount namespace needs root";
  opreg::registerValidators();
  const std::string failed = withPrivateHome([]() -> std::string {
    std::string bad;
    // The body runs in a child, where a failed gtest check would not reach the parent. Failures
    // are gathered as text and the body carries on, so one run shows all of them.
    const auto expect = [&](bool ok, const std::string& what) {
      if (!ok) bad += what + "\n";
    };
    const std::string home = "/home/cpacct";
    // These files are made by root, so an owner of 4711 on a link later can only have been set by
    // the function under test.
    fs::create_directories(home + "/public_html/shop");
    kelvra::testing::WriteFile(home + "/public_html/index.html", "main");
    kelvra::testing::WriteFile(home + "/public_html/shop/index.html", "shop");
    kelvra::testing::WriteFile(home + "/kept/index.html", "kept");
    fs::create_directories(home + "/domains/main.example/public_html");  // empty: replaced
    // A directory that already has content must win over the link, even though the website's
    // document root exists as well.
    kelvra::testing::WriteFile(home + "/domains/kept.example/public_html/own.html", "own");
    // The target of ../outside/public_html really exists, so the refusal of up.example comes from
    // its place outside the home and not from a missing directory.
    fs::create_directories("/home/outside/public_html");
    kelvra::testing::WriteFile("/home/outside/public_html/x", "x");

    archive::AccountMeta meta;
    meta.Account.Username = "cpacct";
    meta.Domains = {site("main.example", "public_html"), site("shop.example", "public_html/shop"),
                    site("kept.example", "kept"), site("up.example", "../outside/public_html"),
                    site("none.example", "missing"), site("nodocroot.example", "")};
    archive::AccountRestoreResult r;
    std::vector<std::string> log;
    opreg::Ctx ctx;
    ctx.Log = [&log](const std::string& l) { log.push_back(l); };
    cpLinkDocRoots(&ctx, meta, r);

    for (const char* d : {"main.example", "shop.example"}) {
      const std::string link = home + "/domains/" + d + "/public_html";
      struct stat st{};
      // lstat looks at the link itself; stat would follow it and report the type and owner of the
      // target.
      expect(::lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode), link + " is a link");
      expect(st.st_uid == 4711 && st.st_gid == 4711, link + " belongs to the account");
    }
    expect(fs::read_symlink(home + "/domains/shop.example/public_html") == home + "/public_html/shop", "shop target");
    expect(!fs::is_symlink(home + "/domains/kept.example/public_html"), "a non-empty directory is kept");
    expect(!fs::exists(home + "/domains/up.example"), "a docroot out of the home is never linked");
    // Just the links that were made become items. The kept directory, the two missing roots and
    // the website without a root add none.
    expect(r.Items.size() == 2 && r.Items[0].Kind == "docroot" && r.Items[0].Name == "main.example" &&
               r.Items[0].Action == "created" && r.Items[0].Detail == "linked to public_html",
           "the items");
    expect(log.size() == 2 && log[0] == "main.example serves from the cPanel document root /home/cpacct/public_html",
           "the log");
    // The complete text is compared, so it also shows that kept.example and nodocroot.example give
    // no warning. The path outside the home appears in resolved form, without the "..".
    expect(join(r.Warnings) ==
               "up.example has no document root in the archive (looked for /home/outside/public_html); it is served "
               "from an empty directory\n"
               "none.example has no document root in the archive (looked for /home/cpacct/missing); it is served from "
               "an empty directory\n",
           "the warnings:\n" + join(r.Warnings));

    // A restored home whose domains/ leads out of it.
    fs::remove_all(home + "/domains");
    // Now the domains directory itself leads out of the home. The document root is valid, so only
    // the refusal to follow this link keeps the new directories from being made in /home/outside.
    fs::create_directory_symlink("/home/outside", home + "/domains");
    archive::AccountRestoreResult r2;
    meta.Domains = {site("evil.example", "public_html")};
    // This call passes no context, so it also covers running without a log.
    cpLinkDocRoots(nullptr, meta, r2);
    expect(r2.Items.empty(), "no item through the link");
    expect(r2.Warnings.size() == 1 && r2.Warnings[0].starts_with("evil.example: "), "the warning: " + join(r2.Warnings));
    expect(!fs::exists("/home/outside/evil.example"), "nothing made outside the home");
    return bad;
  });
  // The text holds every failed expectation, or the reason the mounts failed, and gtest prints it
  // when it is not empty.
  EXPECT_EQ(failed, "");
}

}  // namespace
}  // namespace kelvra::foreign::cpmaptest
