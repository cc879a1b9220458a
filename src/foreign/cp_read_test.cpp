#include "foreign/cp_read.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foreign/fixture_testing.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::foreign {
namespace {

namespace fs = std::filesystem;
using testing::compress;
using testing::dir;
using testing::file;
using testing::Member;
using testing::tarOf;

const std::string kKey = "-----BEGIN PRIVATE KEY-----\nKEYDATA\n-----END PRIVATE KEY-----";
const std::string kCert1 = "-----BEGIN CERTIFICATE-----\nCERT1\n-----END CERTIFICATE-----";
const std::string kCert2 = "-----BEGIN CERTIFICATE-----\nCERT2\n-----END CERTIFICATE-----";
const std::string kCert3 = "-----BEGIN CERTIFICATE-----\nCERT3\n-----END CERTIFICATE-----";

struct Read {
  kelvra::testing::TempDir tmp;
  std::unique_ptr<Stage> stage;
  base::Result<cpArchive> got = base::Fail(base::New("not read"));

  explicit Read(std::string data, GuardLimits limits = {}) {
    auto s = Stage::open(tmp.path(), limits);
    if (!s) throw std::runtime_error(s.error().Message());
    stage = std::move(*s);
    auto in = openBackupReader(std::make_unique<testing::StringReader>(std::move(data)), "fixture", {});
    if (!in) throw std::runtime_error(in.error().Message());
    got = readCPTar(nullptr, **in, "cpmove-bob.tar.gz", *stage);
    (void)(*in)->Close();
  }
  // Every file and link below the stage, with its size or target.
  std::string tree() const { return testing::treeOf(tmp.path()); }
};

// The model as text, field by field.
std::string dump(const cpArchive& a) {
  std::ostringstream o;
  const auto list = [](const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : "|") + x;
    return s;
  };
  o << "Root=" << a.Root << "\nVersion=" << a.Version << "\nName=" << a.Name << "\nShadow=" << a.Shadow
    << "\nShell=" << a.Shell << "\nQuota=" << a.Quota << "\nSuspended=" << a.Suspended << " " << a.SuspendMsg << "\n";
  for (const auto& [k, v] : a.User) o << "User." << k << "=" << v << "\n";
  if (a.Main) {
    o << "Main=" << a.Main->MainDomain << " parked=" << list(a.Main->ParkedDomains) << " subs="
      << list(a.Main->SubDomains);
    for (const auto& [k, v] : a.Main->AddonDomains) o << " addon " << k << ":" << v;
    o << "\n";
  }
  for (const auto& [n, d] : a.Domains) {
    o << "Domain " << n << " vhost=" << (d.Vhost ? d.VhostName + "/" + d.Vhost->DocumentRoot + "/" + d.Vhost->PHPVersion : "-")
      << " zone=" << d.Zone.size() << " fwd=" << d.DomainFwd << " filters=" << d.Filters
      << " dkim=" << d.DKIMPrivate.size() << " users=" << list(d.MailUsers) << "\n";
    for (const auto& [k, v] : d.MailPasswd) o << "  passwd " << k << "=" << v << "\n";
    for (const auto& [k, v] : d.MailQuota) o << "  quota " << k << "=" << v << "\n";
    for (const auto& [k, v] : d.Aliases) o << "  alias " << k << "=" << v << "\n";
    for (const auto& [k, v] : d.Autoresponders) o << "  autoresponder " << k << "=" << v << "\n";
    if (!d.Key.empty() || !d.Cert.empty() || !d.CACert.empty())
      o << "  tls key=" << d.Key.size() << " cert=" << d.Cert.size() << " chain=" << d.CACert.size() << "\n";
  }
  o << "Cron=" << a.Cron.size() << "\nDBNames=" << list(a.DBNames) << "\n";
  for (const auto& [k, v] : a.DBCreate) o << "DBCreate." << k << "=" << v;
  o << "DBGrants=" << a.DBGrants.size() << "\nFTP=" << list(a.FTP) << "\n";
  for (const auto& u : a.Unsupported) o << "Unsupported: " << u << "\n";
  o << "DefaultMail=" << a.DefaultMail << "\n";
  for (const auto& [k, v] : a.replies) o << "reply " << k << "=" << v << "\n";
  o << "Home=" << a.HomeFiles << "/" << a.HomeBytes << " Mail=" << a.MailFiles << "/" << a.MailBytes
    << " Skipped=" << a.SkippedFiles << " LeftBehind=" << a.LeftBehindFiles << "/" << a.LeftBehindBytes << "\n";
  return o.str();
}

std::vector<Member> account(const std::string& nestedProgram) {
  const std::string nested = compress(
      tarOf({dir("homedir/"), file("homedir/nested.txt", "nested"), file("homedir/mail/new/3", "three")}),
      nestedProgram);
  return {
      file("version", "pkgacct version: 10\n\narchive version: 4\n"),
      file("homedir.tar.gz", nested),  // before cp/<user>: expanded at the end all the same
      // Before cp/<user> too: the account's own login is not known yet.
      file("proftpdpasswd", "bob:$1$x:1000\nbob_logs:x\nftp:x\nanonymous:x\nupload@b.example:$1$y\nzz:$1$z\n"),
      file("cp/bob", "USER=bob\ndns=b.example\n# comment\nPLAN = gold\nnoequals\n"),
      file("shadow", "$6$salt$hash\n"),
      file("shell", " /bin/bash \n"),
      file("quota", "2048\n"),
      file("suspendinfo", "\n  unpaid invoice\nsecond line\n"),
      file("userdata/main", "main_domain: b.example\naddon_domains:\n  add.example: add.b.example\n"
                            "parked_domains:\n  - park.example\nsub_domains:\n  - add.b.example\nextra: 1\n"),
      file("userdata/b.example_SSL", "documentroot: /home/bob/ssl_root\nphpversion: ea-php81\n"),
      file("userdata/b.example", "servername: b.example\ndocumentroot: /home/bob/public_html\nphpversion: ea-php82\n"
                                 "unknown_key: [1, 2]\n"),
      file("userdata/s.b.example_SSL", "documentroot: /home/bob/s\n"),
      file("userdata/b.example.cache", "junk: ["),
      file("userdata/cache", "junk: ["),
      file("userdata/x.php-fpm.yaml", "junk: ["),
      file("userdata/broken.example", "key: [unclosed\n"),
      file("dnszones/b.example.db", "$TTL 300\n@ IN A 192.0.2.1\n"),
      file("va/b.example", "info@b.example: bob@other.example\nauto@b.example: |/usr/local/cpanel/bin/autorespond "
                           "auto@b.example /home/bob/.autorespond 8\nprog@b.example: |/home/bob/bin/handler --flag\n"
                           ": nothing\n"),
      file("vad/b.example", "\n  *: elsewhere@other.example\nsecond\n"),
      file("vf/b.example", "# filters\nrule1\n\nrule2\n"),
      file("cron/bob", "MAILTO=\"\"\n0 * * * * /bin/true\n"),
      file("cron/blank", "   \n"),
      file("apache_tls/b.example", "junk\n" + kKey + "\nbetween\n" + kCert1 + "\n" + kCert2 + "\n" + kCert3 + "\n"),
      file("ssl/certs/old.example.crt", kCert1 + "\n"),
      file("ssl/private/old.example.key", kKey + "\n"),
      file("ssl/certs/nodot.crt", kCert1),
      file("domainkeys/private/b.example", kKey),
      file("mysql/bob_wp.sql", "CREATE TABLE wp (id int);\n"),
      file("mysql/bob_wp.create", "CREATE DATABASE `bob_wp`;\n"),
      file("mysql/shop/x.sql", "ignored"),
      file("mysql/aaa.sql", "CREATE TABLE a (id int);\n"),
      file("mysql.sql", "GRANT USAGE ON *.* TO 'bob'@'localhost';\n"),
      file("psql/one", "x"),
      file("psql/two", "y"),
      file("mm/list", "z"),
      file("homedir/public_html/index.html", "<h1>cp</h1>"),
      file("homedir/mail/cur/1", "one"),
      file("homedir/mail/b.example/info/cur/2", "two"),
      file("homedir/mail/b.example/info/dovecot.index.log", "idx"),
      file("homedir/mail/maildirsize", "99"),
      file("homedir/etc/b.example/shadow", "info:$6$m$h:1:2\nsales::0\nlonely\n"),
      file("homedir/etc/b.example/passwd", "info:x:1:2\nsales:x\ninfo:x\n"),
      file("homedir/etc/b.example/quota", "info:1048576\nsales:\nneg:-5\n"),
      file("homedir/etc/passwd", "root:x"),
      file("homedir/tmp/x", "tmpdata"),
      file("homedir/logs/access.log", "12345"),
      file("homedir/.autorespond/auto@b.example", "From: auto\n\nI am away\n"),
  };
}

const std::string kModel = R"(Root=cpmove-bob
Version=pkgacct version: 10, archive version: 4
Name=bob
Shadow=$6$salt$hash
Shell=/bin/bash
Quota=2048
Suspended=1 unpaid invoice
User.DNS=b.example
User.PLAN=gold
User.USER=bob
Main=b.example parked=park.example subs=add.b.example addon add.example:add.b.example
Domain b.example vhost=b.example//home/bob/public_html/ea-php82 zone=26 fwd=*: elsewhere@other.example filters=2 dkim=61 users=info|sales|info
  passwd info=$6$m$h
  passwd sales=
  quota info=1048576
  alias info@b.example=bob@other.example
  autoresponder auto@b.example=8
  tls key=62 cert=60 chain=120
Domain old.example vhost=- zone=0 fwd= filters=0 dkim=0 users=
  tls key=62 cert=60 chain=0
Domain s.b.example vhost=s.b.example//home/bob/s/ zone=0 fwd= filters=0 dkim=0 users=
Cron=30
DBNames=aaa|bob_wp
DBCreate.bob_wp=CREATE DATABASE `bob_wp`;
DBGrants=41
FTP=bob|bob_logs|upload@b.example|zz
Unsupported: b.example: the alias "prog@b.example" pipes mail to a program on the source (|/home/bob/bin/handler --flag); Kelvra does not run programs from mail delivery, so it was not imported
Unsupported: the account has Mailman mailing lists (mm/ in the archive); Kelvra has no mailing-list manager, so they were not imported
Unsupported: the account has PostgreSQL data (psql/ in the archive); Kelvra has no PostgreSQL role, so it was not imported
DefaultMail=1
reply auto@b.example=From: auto

I am away

Home=2/17 Mail=3/11 Skipped=2 LeftBehind=2/12
)";

const std::string kTree = R"(db/aaa.sql 25
db/bob_wp.sql 26
home/nested.txt 6
home/public_html/index.html 11
mail/@default/Maildir/cur/1 3
mail/@default/Maildir/new/3 5
mail/b.example/info/Maildir/cur/2 3
)";

std::vector<Member> wrapped(const std::vector<Member>& members, const std::string& root) {
  std::vector<Member> out{dir(root + "/")};
  for (Member m : members) {
    m.name = root + "/" + m.name;
    out.push_back(std::move(m));
  }
  return out;
}

TEST(ReadCPTar, AccountArchiveWrappedOrNotIntoModelAndStage) {
  const struct {
    const char* name;
    std::string data;
    std::string root;
  } cases[] = {
      {"pkgacct, gzip nested home", compress(tarOf(wrapped(account("gzip"), "cpmove-bob")), "gzip"), "cpmove-bob"},
      {"own backup, zstd nested home", compress(tarOf(wrapped(account("zstd"), "backup-2024-01-01_bob")), "gzip"),
       "backup-2024-01-01_bob"},
      {"unwrapped, plain", tarOf(account("gzip")), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r(c.data);
    ASSERT_TRUE(r.got) << r.got.error().Message();
    std::string want = kModel;
    want.replace(0, std::string("Root=cpmove-bob").size(), "Root=" + c.root);
    EXPECT_EQ(dump(*r.got), want);
    EXPECT_EQ(r.tree(), kTree);
    struct stat st;
    ASSERT_EQ(::stat((r.tmp.path() + "/db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat((r.tmp.path() + "/db/bob_wp.sql").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST(ReadCPTar, Failures) {
  const std::string cp = "USER=bob\n";
  const std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
                           "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
                           "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\nf: &f [*e, *e, *e, *e, *e, *e, *e, *e, *e, *e]\n"
                           "g: [*f, *f, *f, *f, *f, *f, *f, *f, *f, *f]\n";
  const struct {
    const char* name;
    std::string data;
    std::string message;  // the start of it
  } cases[] = {
      {"not tar", std::string(2048, 'x'), "cpmove-bob.tar.gz is not a readable tar archive: "},
      {"empty", tarOf({}), "cpmove-bob.tar.gz holds no tar members at all"},
      {"outside the root", tarOf({dir("cpmove-bob/"), file("cpmove-bob/cp/bob", cp), file("other/x", "x")}),
       "cpmove-bob.tar.gz holds \"other/x\" outside the account directory \"cpmove-bob\""},
      {"no cp/<user>", tarOf({file("version", "10\n"), file("cp/bob/extra", "USER=bob\n")}),
       "cpmove-bob.tar.gz has no cp/<user> member — this is not a cPanel account archive (pkgacct writes one)"},
      {"cp/<user> without a key", tarOf({file("cp/bob", "# nothing\n")}),
       "cpmove-bob.tar.gz has no cp/<user> member — this is not a cPanel account archive (pkgacct writes one)"},
      {"userdata/main not YAML", tarOf({file("cp/bob", cp), file("userdata/main", "a: [\n")}),
       "userdata/main is not readable as YAML: "},
      {"userdata/main alias bomb", tarOf({file("cp/bob", cp), file("userdata/main", bomb)}),
       "userdata/main is not readable as YAML: "},
      {"oversized settings", tarOf({file("cp/bob", cp), file("va/b.example", std::string(5000, 'x'))}),
       "va/b.example is 4.9 KiB, far larger than any settings file a panel writes; refusing to read it"},
      {"oversized reply", tarOf({file("cp/bob", cp), file("homedir/.autorespond/a@b.example", std::string(5000, 'x'))}),
       ".autorespond/a@b.example is 4.9 KiB, far larger than any settings file a panel writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GuardLimits small;
    small.settingsMember = 4096;
    Read r(c.data, small);
    ASSERT_FALSE(r.got);
    const auto* f = base::As<opreg::Failure>(r.got.error());
    ASSERT_NE(f, nullptr) << r.got.error().Message();
    EXPECT_EQ(f->Code, "invalid_archive");
    EXPECT_EQ(f->Field, "file");
    EXPECT_TRUE(f->Message.starts_with(c.message)) << f->Message;
  }
  // The nested home archive is gone also after a failure.
  Read r(tarOf({file("homedir.tar", tarOf({file("a", "a")})), file("version", "1")}));
  ASSERT_FALSE(r.got);
  EXPECT_EQ(r.tree(), "");
}

TEST(ReadCPTar, HostileHomeMembersStayInside) {
  kelvra::testing::TempDir outside;
  const std::string sentinel = outside.path() + "/sentinel";
  ASSERT_EQ(::mkdir(sentinel.c_str(), 0755), 0);
  const struct {
    const char* name;
    std::vector<Member> members;
    bool fails;
  } cases[] = {
      {"climbing names", {file("homedir/../../../x", "x"), file("homedir/a/../../../../y", "y")}, false},
      {"link out, then through it",
       {testing::symlink("homedir/up", "../../.."), testing::symlink("homedir/abs", sentinel),
        file("homedir/up/z", "z")},
       false},
      {"link inside, then a link chain through it",
       {dir("homedir/public_html/"), testing::symlink("homedir/in", "public_html"),
        testing::symlink("homedir/in/out", "../../.."), file("homedir/in/out/w", "w")},
       true},
      {"mail through a link", {testing::symlink("homedir/mail/b.example", sentinel),
                               file("homedir/mail/b.example/info/cur/1", "m")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Member> m = c.members;
    m.insert(m.begin(), file("cp/bob", "USER=bob\n"));
    Read r(tarOf(m));
    EXPECT_EQ(!r.got, c.fails) << (r.got ? "" : r.got.error().Message());
    EXPECT_TRUE(fs::is_empty(sentinel));
    for (const auto& e : fs::recursive_directory_iterator(r.tmp.path())) {
      if (e.is_symlink()) continue;
      const std::string rel = fs::relative(e.path(), r.tmp.path());
      EXPECT_TRUE(rel.starts_with("home") || rel.starts_with("mail") || rel.starts_with(".")) << rel;
    }
  }
}

TEST(CPFiles, SmallParsers) {
  const struct {
    std::string in;
    std::string target;
  } targets[] = {
      {"cur/1", "@default/Maildir/cur/1"},
      {".Sent/cur/1", "@default/Maildir/.Sent/cur/1"},
      {".Sent/maildirsize", "@default/Maildir/.Sent/maildirsize"},
      {"b.example/info/cur/2", "b.example/info/Maildir/cur/2"},
      {"b.example/info/.Trash/dovecot-uidlist", ""},
      {"b.example/info/courierimapsubscribed", ""},
      {"b.example/info", ""},
      {"maildirsize", ""},
      {"nodomain/info/cur/1", ""},
      {"", ""},
  };
  for (const auto& t : targets) EXPECT_EQ(cpMailTarget(t.in), t.target) << t.in;

  const struct {
    std::string dest;
    bool found;
    std::string address;
    int64_t interval;
  } pipes[] = {
      {"|/usr/local/cpanel/bin/autorespond a@b.example /home/bob/.autorespond 8", true, "a@b.example", 8},
      {"|autorespond 5 a@b.example 0 x", true, "a@b.example", 0},
      {"| autorespond a@b.example 3 7 x", true, "a@b.example", 7},
      {"|autorespond /no/address 8", false, "", 0},
      {"|/bin/handler a@b.example 8", false, "", 0},
  };
  for (const auto& p : pipes) {
    auto got = cpAutorespond(p.dest);
    ASSERT_EQ(got.has_value(), p.found) << p.dest;
    if (got) {
      EXPECT_EQ(got->address, p.address);
      EXPECT_EQ(got->interval, p.interval);
    }
  }

  const std::string ftp = "bob:x\nbob_logs:x\nftp:x\nanonymous:x\nb:x\na:x\nnocolon\n:empty\n";
  EXPECT_EQ(cpFTPLogins(ftp, "bob"), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(cpFTPLogins(ftp, ""), (std::vector<std::string>{"bob", "bob_logs", "b", "a"}));

  PEMBundle b = splitPEMBundle("x\n" + kCert1 + "\ntext\n" + kKey + "\n" + kKey + "\n" + kCert2 + "\n-----BEGIN "
                               "EC PARAMETERS-----\nP\n-----END EC PARAMETERS-----\n" + kCert3);
  EXPECT_EQ(b.key, kKey + "\n");
  EXPECT_EQ(b.cert, kCert1 + "\n");
  EXPECT_EQ(b.chain, kCert2 + "\n" + kCert3 + "\n");
  PEMBundle onlyKey = splitPEMBundle(kKey + "\n");
  EXPECT_EQ(onlyKey.key, kKey + "\n");
  EXPECT_EQ(onlyKey.cert, "");
  EXPECT_EQ(onlyKey.chain, "");
  EXPECT_EQ(splitPEMBundle("-----BEGIN CERTIFICATE-----").cert, "");           // no line break after it
  EXPECT_EQ(splitPEMBundle("-----BEGIN CERTIFICATE-----\nabc\n").cert, "");   // no closing line

  EXPECT_EQ(parseCPConf("a=1\nA = 2\n b=x=y\n"), (StringTable{{"A", "2"}, {"B", "x=y"}}));
  EXPECT_EQ(cpArchiveVersion(" 10 \n\n 4\n"), "10, 4");
  for (const char* side : {"main.cache", "x.yaml", "x.yml", "x.json", "x.transferred", "x.lock", "a.php-fpm.b"})
    EXPECT_TRUE(cpUserdataSidecar(side)) << side;
  EXPECT_FALSE(cpUserdataSidecar("b.example"));
  EXPECT_EQ(cpRootPrefix("cpmove-bob/version"), "cpmove-bob");
  EXPECT_EQ(cpRootPrefix("version"), "");
  EXPECT_EQ(cpRootPrefix("homedir/x"), "");
}

}  // namespace
}  // namespace kelvra::foreign
