/*
 * Checks how a Plesk subscription is mapped onto an account manifest, first piece by piece and
 * then as a whole import. The early tests feed one inline manifest through the parser, build the
 * host list from it and hand that to the planner and the closing report. The account and
 * certificate tests build their inputs by hand and run the openssl program for an independent
 * result. The last tests pack an export into an in-memory tar, read it into a temporary stage and
 * run pleskToMeta over it, then compare the staged tree with the manifest. Notes and warnings are
 * compared as whole sentences, so rewording one in the mapper means changing it here too.
 */
#include "foreign/plesk_map.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "foreign/fixture_testing.hpp"
#include "opreg/failure.hpp"
#include "opreg/validator.hpp"
#include "sys/process.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::foreign {
namespace plesk_map_test {

// A subscription with a site (dotted name), a subdomain (bare label), a
// subdomain with only a <www-root>, a nameless site, and source addresses
// in both forms, repeated.
const char* kManifest = R"(<migration-dump><dump-info><cp-description><directories vhosts="/srv/vhosts/"/></cp-description></dump-info>
<domain name=" Example.COM "><properties><ip><ip-address>192.0.2.9</ip-address></ip><ip ip-address="2001:db8::1"/></properties>
<phosting www-root="/srv/vhosts/example.com/httpdocs"><preferences><sysuser name="ex"><scheduled-tasks><task/><task/><task/></scheduled-tasks></sysuser>
<pdir name="plesk-stat"><pduser name="a"/></pdir><pdir name="private"><pduser name="a"/><pduser name="b"/></pdir></preferences>
<sites><site name="Shop.Example.NET"><properties><ip><ip-address>192.0.2.10</ip-address></ip><ip><ip-address>192.0.2.9</ip-address></ip></properties>
<phosting www-root="httpdocs/shop/../shop/"/></site><site name=" "/></sites>
<subdomains><subdomain name="blog"><phosting www-root="/etc/outside"/></subdomain><subdomain name="docs"><www-root>docs</www-root></subdomain></subdomains>
</phosting></domain></migration-dump>)";

// The hosts point into the domain reached through m, so m has to live as long as they do; keeping
// both in one struct ties their lifetimes together.
struct Parsed {
  pleskManifest m;
  pleskArchive a;
  std::vector<pleskHost> hosts;
};

// Throws on a parse error instead of asserting, since gtest's ASSERT macros work only in functions
// returning void.
Parsed parse() {
  Parsed p;
  auto m = parsePleskManifest(kManifest);
  if (!m) throw std::runtime_error(m.error().Message());
  p.m = std::move(*m);
  // The planner takes the vhosts directory from the archive's Dump, so without this copy the
  // webspace would fall back to /var/www/vhosts and the /srv/vhosts roots in the manifest would
  // lie outside it.
  p.a.Dump = p.m.Dump;
  // Built only after the manifest has been moved into p, so that the hosts point into p.m and not
  // into the local result.
  p.hosts = pleskHosts(*p.m.Domains.at(0).Domain);
  return p;
}

// The expected list pins four rules: names are trimmed and lower-cased, the main domain comes
// first, then sites, then subdomains, a bare label such as "blog" gets the main domain appended,
// and the site whose name is blank is dropped.
TEST(PleskHosts, OrderNamesAndAddresses) {
  const Parsed p = parse();
  std::vector<std::string> names;
  // Folds three facts into one string per host: the name, a "*" for the main domain and a suffix
  // when Phosting is null. That no suffix is expected for docs.example.com shows that its bare
  // <www-root> was given a hosting record.
  for (const auto& h : p.hosts) names.push_back(h.Name + (h.Main ? "*" : "") + (h.Phosting ? "" : " (no hosting)"));
  EXPECT_EQ(names, (std::vector<std::string>{"example.com*", "shop.example.net", "blog.example.com",
                                             "docs.example.com"}));
  EXPECT_EQ(wwwRoot(p.hosts[3].Phosting), "docs");
  EXPECT_EQ(pleskOldIPs(p.hosts), (std::vector<std::string>{"192.0.2.10", "192.0.2.9", "2001:db8::1"}));
  EXPECT_EQ(pleskParentOf(p.hosts[0], p.hosts), "");
  // Belonging to the subscription does not make a host a child: shop.example.net does not end in
  // ".example.com", so it has no parent by name.
  EXPECT_EQ(pleskParentOf(p.hosts[1], p.hosts), "");
  EXPECT_EQ(pleskParentOf(p.hosts[2], p.hosts), "example.com");
  // A copy keeps the record made for a bare <www-root>.
  const std::vector<pleskHost> copied = p.hosts;
  // Phosting points at the record held by the shared pointer in own, not into the host itself, so
  // it stays valid when the vector is copied.
  EXPECT_EQ(wwwRoot(copied[3].Phosting), "docs");
}

// The parent set by the plan comes from directories, not from names, so it can differ from what
// pleskParentOf returns for the same host.
TEST(PleskHosts, DocumentRootPlan) {
  Parsed p = parse();
  importMapping m;
  pleskPlanDocroots(p.hosts, "example.com", p.a, m);
  struct Want {
    std::string docroot, parent;
  };
  // In host order: the absolute main root loses the /srv/vhosts/example.com/ prefix;
  // "httpdocs/shop/../shop/" is normalised to httpdocs/shop, which lies inside httpdocs and so
  // gets example.com as parent despite its other name; /etc/outside stays unknown; docs is a
  // sibling of httpdocs, so nothing encloses it.
  const std::vector<Want> want = {{"httpdocs", ""}, {"httpdocs/shop", "example.com"}, {"", ""}, {"docs", ""}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(p.hosts[i].docroot, want[i].docroot) << p.hosts[i].Name;
    EXPECT_EQ(p.hosts[i].parent, want[i].parent) << p.hosts[i].Name;
    EXPECT_EQ(p.hosts[i].nested, !want[i].parent.empty()) << p.hosts[i].Name;
  }
  EXPECT_EQ(m.Warnings, (std::vector<std::string>{
                            "blog.example.com: the document root /etc/outside is outside the subscription's webspace "
                            "(/srv/vhosts/example.com/); the website is imported with an empty document root"}));

  // Without a vhosts directory the webspace is Plesk's default; a root that
  // climbs is folded back inside it.
  struct Case {
    std::string root, docroot;
  };
  // A path is first matched against the webspace and then cleaned, with ".." stopping at the
  // webspace root: "x/../../../etc" climbs past the root twice and still ends as "etc". An empty
  // result stands for the webspace root itself ("." or the bare prefix) as well as for a root in
  // another domain's directory.
  for (const Case& c : std::vector<Case>{{"/var/www/vhosts/a.example/x/../../../etc", "etc"},
                                         {"../../etc/passwd", "etc/passwd"},
                                         {"/var/www/vhosts/a.example/", ""},
                                         {".", ""},
                                         {"/var/www/vhosts/b.example/x", ""}}) {
    pleskPhosting ph;
    ph.WWWRoot = c.root;
    std::vector<pleskHost> hosts(1);
    hosts[0].Name = "a.example";
    hosts[0].Phosting = &ph;
    importMapping none;
    pleskPlanDocroots(hosts, "a.example", pleskArchive{}, none);
    EXPECT_EQ(hosts[0].docroot, c.docroot) << c.root;
  }
}

// The fixture has three <task/> elements and two protected directories, of which "plesk-stat" must
// go unmentioned while "private" is reported with its two users.
TEST(PleskReport, WhatStaysBehind) {
  const Parsed p = parse();
  pleskArchive a = p.a;
  a.LeftBehindArchives = 2;
  // 3 << 20 is 3145728 bytes, printed as "3.0 MiB" in the note.
  a.LeftBehindBytes = 3 << 20;
  a.SkippedLinks = 1;
  importMapping m;
  pleskReportRest(a, *p.m.Domains[0].Domain, p.hosts, m);
  EXPECT_EQ(m.Warnings,
            (std::vector<std::string>{
                "NOT IMPORTED — 3 scheduled task(s) of the system user; Plesk's task format is not read yet. Re-create "
                "them with `kelvctl cron` after the cutover",
                "NOT IMPORTED — example.com: the protected directory \"private\" (2 user(s)); the backup carries no "
                "reusable password file for it. Protect it again with an .htaccess/.htpasswd pair"}));
  EXPECT_EQ(m.Notes, (std::vector<std::string>{
                         "2 archive(s) (3.0 MiB) of the source panel's own logs, statistics and web-server "
                         "configuration were left on the source; this node writes its own",
                         "1 symlink(s) in the backup pointed outside the tree they arrived in (a CloudLinux CageFS "
                         "tree does this) and were not recreated"}));
  // With nothing left behind the report adds no line at all, not even one with a zero count.
  importMapping quiet;
  pleskReportRest(pleskArchive{}, pleskDomain{}, {}, quiet);
  EXPECT_TRUE(quiet.Warnings.empty());
  EXPECT_TRUE(quiet.Notes.empty());
}

// Several counts are derived rather than plain sizes. Aliases of Kind "forward" are counted as
// forwarders and the rest as aliases, so five entries with two forwards give 2 and 3. "parked"
// adds up the domains' own aliases, while "zones" and "certificates" count domains whose ZoneFile
// or SSLDir is set.
TEST(PleskReport, Counts) {
  archive::AccountMeta meta;
  meta.Domains.resize(3);
  meta.Domains[0].Aliases.resize(2);
  meta.Domains[0].ZoneFile = "zones/a.db";
  meta.Domains[1].SSLDir = "ssl/b";
  meta.Aliases.resize(5);
  meta.Aliases[0].Kind = "forward";
  meta.Aliases[3].Kind = "forward";
  meta.Mailboxes.resize(4);
  meta.Contents.HomeFiles = 7;
  pleskArchive a;
  a.LeftBehindArchives = 1;
  const std::map<std::string, int64_t> want = {
      {"domains", 3},   {"parked", 2},       {"mailboxes", 4},  {"forwarders", 2}, {"aliases", 3},
      {"autoresponders", 0}, {"databases", 0}, {"zones", 1}, {"certificates", 1}, {"home_files", 7},
      {"mail_files", 0}, {"not_imported", 1}};
  EXPECT_EQ(pleskCounts(meta, a), want);
  // The keys are there even for an empty import, so a reader of the counts can rely on finding
  // them.
  EXPECT_EQ(pleskCounts(archive::AccountMeta{}, pleskArchive{}).size(), 12u);
}

// Builds a subscription with just a system user. An empty limit adds no disk_space entry, whereas
// an empty quota is still stored as an empty string; both have to be read as "not given".
pleskDomain withSysuser(const std::string& limit, const std::string& quota, const std::string& shell = "",
                        pleskPassword pw = {}) {
  pleskDomain s;
  if (!limit.empty()) s.Limits.push_back({"disk_space", limit});
  s.Phosting.emplace();
  s.Phosting->Sysuser.emplace();
  s.Phosting->Sysuser->Name = "ex";
  s.Phosting->Sysuser->Quota = quota;
  s.Phosting->Sysuser->Shell = shell;
  s.Phosting->Sysuser->Password = pw;
  return s;
}

// The disk_space limit comes first and the system user's quota is the fallback, used when the
// limit sets no bound. Bytes are rounded up to MiB: 1048577 is one byte over 1 MiB and gives 2,
// and a quota of 10 bytes gives 1. Only "0", "-1" and an absent value mean unlimited; "-5" and
// "10G" are warned about as unreadable, though the result is 0 for them too.
TEST(PleskAccount, QuotaFromTheLimitOrTheSystemUser) {
  struct Case {
    std::string limit, quota;
    int64_t mib;
    std::string line;  // the note or warning
  };
  const std::vector<Case> cases = {
      {" 1073741824 ", "", 1024, "disk quota 1024 MB, from the subscription's disk_space limit (Plesk counts bytes)"},
      {"1048577", "5", 2, "disk quota 2 MB, from the subscription's disk_space limit (Plesk counts bytes)"},
      {"-1", "10", 1, "disk quota 1 MB, from the system user's quota (Plesk counts bytes)"},
      {"0", "-1", 0, "disk quota is unlimited in the backup; the account is imported without a disk limit"},
      {"", "", 0, "disk quota is unlimited in the backup; the account is imported without a disk limit"},
      {"9223372036854775807", "", 8796093022208,
       "disk quota 8796093022208 MB, from the subscription's disk_space limit (Plesk counts bytes)"},
      {"10G", "", 0, "the disk quota in the backup is \"10G\", which is not a number of bytes; the account is "
                     "imported without a disk limit — set one with `kelvctl account set`"},
      {"-5", "", 0, "the disk quota in the backup is \"-5\", which is not a number of bytes; the account is imported "
                    "without a disk limit — set one with `kelvctl account set`"},
  };
  for (const Case& c : cases) {
    importMapping m;
    EXPECT_EQ(pleskQuotaMB(withSysuser(c.limit, c.quota), m), c.mib) << c.limit << "|" << c.quota;
    std::vector<std::string> lines = m.Notes;
    // Notes and warnings are joined so that the comparison also proves that exactly one line was
    // written, whichever list it went to.
    lines.insert(lines.end(), m.Warnings.begin(), m.Warnings.end());
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.limit << "|" << c.quota;
  }
}

// The salt is random, so the hash can't be compared with a fixed string; it is recomputed with the
// salt it carries.
TEST(PleskAccount, PlainPasswordsAreHashedAsCryptSHA512) {
  auto h = pleskUnixHash("s3cret pass");
  ASSERT_TRUE(h) << h.error().Message();
  ASSERT_TRUE(h->starts_with("$6$")) << *h;
  // openssl recomputes the hash from its own salt.
  const std::string salt = h->substr(3, h->find('$', 3) - 3);
  sys::Command cmd;
  cmd.program = "openssl";
  cmd.args = {"passwd", "-6", "-salt", salt, "-stdin"};
  cmd.input = "s3cret pass";
  cmd.out = sys::Stream::Capture;
  const sys::Completed done = sys::Execute(cmd);
  ASSERT_FALSE(done.err) << done.errout;
  // openssl ends its output with a newline, which the hash itself doesn't have.
  EXPECT_EQ(done.out, *h + "\n");
  // A blank password is refused as empty before control characters are looked for, which is why "
  // \t" gets the first message although a tab is a control character. DEL (0x7f) counts as one
  // too.
  for (const auto& [pw, err] : std::vector<std::pair<std::string, std::string>>{
           {"", "empty password"},
           {" \t", "empty password"},
           {"a\nb", "the password holds a control character, which nothing here can be given"},
           {std::string("a\x7f", 2), "the password holds a control character, which nothing here can be given"}}) {
    auto bad = pleskUnixHash(pw);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), err);
  }
}

// The password type is trimmed and compared without regard to case, and the shell is trimmed as
// well. An empty shell and /bin/false both become /usr/sbin/nologin. A password that can't be used
// never fails the import: the hash stays empty and a line says why.
TEST(PleskAccount, ShellAndPasswordForms) {
  struct Case {
    std::string shell;
    pleskPassword pw;
    std::string wantShell;
    bool hashed;
    std::string line;  // the note or warning about the password
  };
  const std::string cryptHash = "$6$saltsalt$Y9WmV3Qm2bJ5o2kQp8q0hQ6l1h3W8m0o1k6e7l5p2q9s4t8u0v3w1x5y7z9a2b4c6d8e0f1g3h5j7k9l1m3n5";
  const std::vector<Case> cases = {
      {"/bin/bash", {"plain", "pw"}, "/bin/bash", true,
       "the system user's password was readable in the backup and is hashed here; ex keeps it"},
      {" /usr/sbin/nologin ", {" CRYPT ", " " + cryptHash + " "}, "/usr/sbin/nologin", true, ""},
      {"/bin/false", {"crypt", "abJnggxhB/yWI"}, "/usr/sbin/nologin", false,
       "the system user's password hash is of a form this node cannot use (traditional DES crypt); ex gets no "
       "password until one is set"},
      {"", {"aes", "x"}, "/usr/sbin/nologin", false,
       "the system user's password is encrypted with the source server's own key in the backup and cannot be "
       "carried over; ex gets no password until one is set (export the backup without PLESK_BACKUP_PASSWORD to "
       "carry it)"},
      {"", {"plain", ""}, "/usr/sbin/nologin", false,
       "the system user's password could not be hashed (empty password); ex gets no password until one is set"},
      {"", {"", ""}, "/usr/sbin/nologin", false,
       "the backup carries no usable password for the system user; ex gets no password until one is set"},
  };
  for (const Case& c : cases) {
    importMapping m;
    const importOptions opts{.Owner = "res1"};
    const auto acct = pleskAccount(withSysuser("", "", c.shell, c.pw), "ex", m, opts);
    EXPECT_EQ(acct.Username, "ex");
    EXPECT_EQ(acct.Type, "user");
    EXPECT_EQ(acct.Owner, "res1");
    EXPECT_EQ(acct.State, "active");
    EXPECT_EQ(acct.Limits.DiskMB, 0);
    EXPECT_EQ(acct.Limits.Inodes, 0);
    EXPECT_EQ(acct.Shell, c.wantShell) << c.shell;
    EXPECT_EQ(!acct.PasswordHash.empty(), c.hashed) << c.pw.Type;
    if (c.pw.Type.find("rypt") != std::string::npos && c.hashed) { EXPECT_EQ(acct.PasswordHash, cryptHash); }
    // The quota note is always written, since these subscriptions have no limit, and a login shell
    // adds another. Both are filtered out so that only the line about the password is compared.
    std::vector<std::string> lines;
    for (const auto& l : m.Notes) {
      if (!l.starts_with("disk quota") && !l.starts_with("the system user had shell")) lines.push_back(l);
    }
    lines.insert(lines.end(), m.Warnings.begin(), m.Warnings.end());
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.pw.Type;
  }
  importMapping m;
  pleskAccount(withSysuser("", "", "/bin/sh"), "ex", m, {});
  // Index 1 because the quota note is written first; swapping the two steps in the mapper would
  // break this check.
  EXPECT_EQ(m.Notes[1], "the system user had shell access on the source (/bin/sh); the account gets a shell here too");
  importMapping skipped;
  // Listed as b before a, to show that the reasons come out sorted by name.
  skipped.SkippedDomains = {{"b.example", "not a valid domain name"}, {"a.example", "its parent domain was not imported"}};
  EXPECT_EQ(pleskSkipReasons(skipped), "a.example: its parent domain was not imported; b.example: not a valid domain name");
}

// A self-signed certificate for `host`, valid `days` days, and its key.
struct TestCert {
  std::string cert, key;
};
// Puts the host in both the common name and the subject alternative name. Validity starts when the
// command runs, so for certificates made in one test the number of days decides which expires
// last. The key is left without a passphrase so that openssl has nothing to prompt for.
TestCert makeCert(const std::string& host, int days) {
  kelvra::testing::TempDir dir;
  sys::Command cmd;
  cmd.program = "openssl";
  cmd.args = {"req",    "-x509",    "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-subj",
              "/CN=" + host, "-addext", "subjectAltName=DNS:" + host, "-days", std::to_string(days), "-keyout",
              dir.path() + "/k.pem", "-out", dir.path() + "/c.pem"};
  cmd.err = sys::Stream::Capture;
  const sys::Completed done = sys::Execute(cmd);
  if (done.err) throw std::runtime_error(done.errout);
  // Both files are read into strings while dir is still in scope, so the result doesn't depend on
  // the temporary directory.
  return {kelvra::testing::ReadFile(dir.path() + "/c.pem"), kelvra::testing::ReadFile(dir.path() + "/k.pem")};
}

TEST(PleskCerts, PickTheMatchingOneExpiringLast) {
  const TestCert other = makeCert("other.example", 90);
  const TestCert short1 = makeCert("a.example", 30);
  const TestCert long1 = makeCert("a.example", 60);
  // Fixes the host's name at a.example, so that only the records and their order vary between the
  // checks.
  const auto pick = [](std::vector<pleskCert> certs) {
    pleskHost h;
    h.Name = "a.example";
    h.Certs = std::move(certs);
    return pleskPickCert(h);
  };
  // The matching one, listed second.
  auto got = pick({{"o", other.cert, other.key, ""}, {"s", short1.cert, short1.key, "CHAIN"}});
  EXPECT_TRUE(got.found);
  EXPECT_EQ(got.Name, "s");
  EXPECT_EQ(got.CACert, "CHAIN");
  // The later expiry wins; of equal expiry the first.
  EXPECT_EQ(pick({{"s", short1.cert, short1.key, ""}, {"l", long1.cert, long1.key, ""}}).Name, "l");
  // The same certificate under two names gives an exact tie, which two separately made ones might
  // miss by a second.
  EXPECT_EQ(pick({{"l1", long1.cert, long1.key, ""}, {"l2", long1.cert, long1.key, ""}}).Name, "l1");
  // None matches, or none parses: the first.
  EXPECT_EQ(pick({{"o", other.cert, other.key, ""}, {"o2", other.cert, other.key, ""}}).Name, "o");
  // Being a candidate takes only a certificate and a key that aren't blank; text that doesn't
  // parse still qualifies for the fallback to the first record.
  EXPECT_EQ(pick({{"x", "junk", "key", ""}, {"y", "junk2", "key", ""}}).Name, "x");
  // A record without a key is no candidate, even alone.
  EXPECT_FALSE(pick({{"nokey", long1.cert, " ", ""}}).found);
  // The keyless record matches the host's name and is listed first, yet it loses to a certificate
  // for another name, because records without a key are dropped before any matching.
  EXPECT_EQ(pick({{"nokey", long1.cert, "", ""}, {"o", other.cert, other.key, ""}}).Name, "o");
}

// A read export: the subscription with two sites and a nested subdomain,
// its webspace archive holding their roots, left-behind state, a "domains"
// directory beside a "plesk-domains" one, and the mapped result.
struct Mapped {
  // Declared first and so destroyed last, after the stage that works inside it.
  kelvra::testing::TempDir tmp;
  std::unique_ptr<Stage> stage;
  // Both results start out as failures, so a test that stops early shows which step was not
  // reached: when reading fails, mapped still says "not mapped".
  base::Result<pleskArchive> read = base::Fail(base::New("not read"));
  base::Result<importMapping> mapped = base::Fail(base::New("not mapped"));

  // An empty webspace list leaves the inner archive out of the export while the manifest goes on
  // naming it; that is how the case of a missing archive is made.
  Mapped(const std::string& manifest, const std::vector<testing::Member>& webspace, importOptions opts) {
    auto s = Stage::open(tmp.path());
    if (!s) throw std::runtime_error(s.error().Message());
    stage = std::move(*s);
    std::vector<testing::Member> members{testing::file("backup_info_2401011200.xml", manifest)};
    if (!webspace.empty()) {
      // The member's path has to equal the <cid> path plus the <content-file> name in the
      // manifest, or the webspace would not be found.
      members.push_back(testing::file("clients/c/domains/example.com/backup_user-data_2401011200.tgz",
                                      testing::compress(testing::tarOf(webspace), "gzip")));
    }
    testing::StringReader in(testing::tarOf(members));
    opreg::registerValidators();  // the account and domain rules the program registers at start
    read = readPleskTar(nullptr, in, "backup.tar", *stage, false, false);
    if (!read) return;
    mapped = pleskToMeta(nullptr, *read, read->Domains.at(0), *stage, opts);
  }
};

// The php argument is the whole attribute text of the main site's <scripting> element. The three
// websites cover three ways to state PHP: a version on the main site, a handler id on the shop and
// "off" on the blog. The blog's root lies inside httpdocs, which makes it nested; the shop's is
// separate.
std::string subscriptionXML(const std::string& php = "php_version=\"8.2\"", const std::string& user = "exuser") {
  return "<migration-dump dump-version=\"18.0.52\"><clients><client login=\"cust\"><domains><domain name=\"Example.com\">"
         "<properties><ip><ip-address>192.0.2.9</ip-address></ip><ip><ip-address>2001:db8::9</ip-address></ip>"
         "</properties><preferences><domain-alias name=\"Alias.example\"/><domain-alias name=\"bad_alias\"/>"
         "</preferences><limits-and-permissions><limit name=\"disk_space\">1048577</limit></limits-and-permissions>"
         "<phosting www-root=\"/var/www/vhosts/example.com/httpdocs\" wapp=\"WordPress\"><limits-and-permissions>"
         "<scripting php=\"true\" " + php + " cgi=\"true\"/></limits-and-permissions><preferences><sysuser name=\"" +
         user + "\" shell=\"/bin/false\"><password type=\"plain\">pw</password></sysuser></preferences><content><cid "
         "type=\"user-data\" path=\"clients/c/domains/example.com\"><content-file>backup_user-data_2401011200.tgz"
         "</content-file></cid></content><sites><site name=\"shop.example.net\"><phosting www-root=\"shop\">"
         "<limits-and-permissions><scripting php=\"true\" php_handler_id=\"plesk-php81-fpm\"/></limits-and-permissions>"
         "</phosting></site></sites><subdomains><subdomain name=\"blog\"><phosting www-root=\"httpdocs/blog\">"
         "<limits-and-permissions><scripting php=\"off\"/></limits-and-permissions></phosting></subdomain>"
         "</subdomains></phosting></domain></domains></client></clients></migration-dump>";
}

// The contents are short because their sizes are added up in the expectations: the files under
// logs and conf make the 2 files and 11 bytes left behind, and the other six make the 21 bytes
// staged. The empty .ssh directory adds a name to the note but no file.
std::vector<testing::Member> webspace() {
  return {testing::file("httpdocs/index.html", "main"),     testing::file("httpdocs/blog/index.html", "blog"),
          testing::file("shop/index.php", "<?php"),          testing::file("logs/access_log", "0123456789"),
          testing::file("conf/vhost.conf", "x"),            testing::dir(".ssh/"),
          testing::file("domains/old.txt", "old"),          testing::file("plesk-domains/kept.txt", "kept"),
          testing::file("private/notes.txt", "n")};
}

TEST(PleskToMeta, SubscriptionBecomesTheAccountAndItsWebsites) {
  // The installed series must include 82 and 81, or the main site and the shop would be skipped;
  // 83 is what the blog falls back to, its PHP being off.
  importOptions opts{.Owner = "admin", .PHPDefault = "83", .PHPSeries = {"82", "81", "83"}};
  Mapped r(subscriptionXML(), webspace(), opts);
  ASSERT_TRUE(r.read) << r.read.error().Message();
  ASSERT_TRUE(r.mapped) << r.mapped.error().Message();
  const importMapping& m = *r.mapped;
  const archive::AccountMeta& meta = m.Meta;
  EXPECT_EQ(meta.Format, "kelvra-account-backup");
  EXPECT_EQ(meta.Producer, "kelvctl import plesk");
  EXPECT_EQ(meta.SourceIPv4, "192.0.2.9");
  EXPECT_EQ(meta.SourceIPv6, "2001:db8::9");
  EXPECT_EQ(meta.Account.Username, "exuser");
  EXPECT_EQ(meta.Account.Limits.DiskMB, 2);
  EXPECT_TRUE(meta.Account.PasswordHash.starts_with("$6$"));
  ASSERT_EQ(meta.Domains.size(), 3u);
  EXPECT_EQ(meta.Domains[0].Name, "example.com");
  EXPECT_EQ(meta.Domains[0].PHP, "82");
  ASSERT_EQ(meta.Domains[0].Aliases.size(), 1u);
  EXPECT_EQ(meta.Domains[0].Aliases[0].Name, "alias.example");
  EXPECT_EQ(meta.Domains[1].Name, "shop.example.net");
  EXPECT_EQ(meta.Domains[1].PHP, "81");
  EXPECT_EQ(meta.Domains[1].Parent, "");
  EXPECT_EQ(meta.Domains[2].Name, "blog.example.com");
  EXPECT_EQ(meta.Domains[2].PHP, "83");
  EXPECT_EQ(meta.Domains[2].Parent, "example.com");
  EXPECT_EQ(meta.Domains[2].ZoneInParent, "example.com");
  // A nested website's files stay inside the parent's tree, so its document root is httpdocs/blog
  // with httpdocs replaced by the parent's public_html.
  EXPECT_EQ(meta.Domains[2].DocRoot, "domains/example.com/public_html/blog");

  // The webspace's own "domains" directory collides with the one the account uses, and
  // "plesk-domains" is already taken in the webspace, so it lands in plesk-domains-2.
  EXPECT_EQ(testing::treeOf(r.tmp.path() + "/home"),
            "domains/example.com/public_html/blog/index.html 4\n"
            "domains/example.com/public_html/index.html 4\n"
            "domains/shop.example.net/public_html/index.php 5\n"
            "plesk-domains-2/old.txt 3\n"
            "plesk-domains/kept.txt 4\n"
            "private/notes.txt 1\n");
  EXPECT_EQ(meta.Contents.HomeFiles, 6);
  EXPECT_EQ(meta.Contents.HomeBytes, 21);

  // Looks for one exact line anywhere in the list, so further notes or warnings don't disturb the
  // test.
  const auto has = [](const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  };
  for (const std::string& w : {
           std::string("example.com: the domain alias \"bad_alias\" is not a valid domain name and is not imported"),
           std::string("example.com had CGI switched on in Plesk; Kelvra has no CGI handler, so scripts in its cgi-bin "
                       "are served as files, not run"),
           std::string("the webspace held a directory named domains, which Kelvra uses itself; it is imported as "
                       "~/plesk-domains-2")}) {
    EXPECT_TRUE(has(m.Warnings, w)) << w << "\n" << ::testing::PrintToString(m.Warnings);
  }
  for (const std::string& n : {
           std::string("the backup was written by Plesk 18.0.52"),
           std::string("the subscription belongs to the Plesk customer \"cust\" (system user exuser)"),
           std::string("the subscription was served from 192.0.2.9, 2001:db8::9 on the source"),
           std::string("example.com: Plesk knew this website as a WordPress installation"),
           std::string("blog.example.com: PHP was switched off for this website on the source; it is served on PHP "
                       "83 here, which changes nothing for static files"),
           std::string("blog.example.com keeps its document root inside example.com's (httpdocs/blog); Kelvra's own "
                       "path is a symlink to it, so the parent's pages that link into that directory keep working"),
           std::string("example.com: the document root httpdocs becomes domains/example.com/public_html"),
           std::string("2 file(s) (11 B) in the webspace root were left on the source: .ssh, conf, logs — the source "
                       "panel's and its extensions' own state, which this node writes for itself")}) {
    EXPECT_TRUE(has(m.Notes, n)) << n << "\n" << ::testing::PrintToString(m.Notes);
  }
}

TEST(PleskToMeta, WholeMappingFailures) {
  const importOptions opts{.PHPDefault = "83", .PHPSeries = {"83"}};
  // These options lack PHP 82 and 81, so the websites could not be imported either; getting the
  // account error shows that the name is checked before them.
  Mapped upper(subscriptionXML("php_version=\"8.2\"", "Web1"), webspace(), opts);
  ASSERT_FALSE(upper.mapped);
  EXPECT_EQ(base::As<opreg::Failure>(upper.mapped.error())->Code, "invalid_account");
  EXPECT_EQ(upper.mapped.error().Message(),
            "the backup's system user \"Web1\" is not a valid Kelvra account name (3-16 chars, a-z0-9, must start with "
            "a letter); import it under another name with --account");
  // PHP 5.6 is not installed: the main site is skipped, its subdomain with
  // it, and the site of another name on its own reason.
  Mapped old(subscriptionXML("php_version=\"5.6\""), webspace(),
             {.PHPDefault = "83", .PHPSeries = {"83"}});
  // The reasons come out in name order, so the subdomain is listed ahead of the parent that caused
  // it to be skipped.
  ASSERT_FALSE(old.mapped);
  EXPECT_EQ(old.mapped.error().Message(),
            "no website of the subscription example.com can be imported: blog.example.com: its parent domain was not "
            "imported; example.com: the backup asks for PHP 56, which is not installed on this node; "
            "shop.example.net: the backup asks for PHP 81, which is not installed on this node");
  // Without a webspace archive the websites come without files.
  Mapped bare(subscriptionXML(), {}, {.PHPDefault = "83", .PHPSeries = {"82", "81", "83"}});
  ASSERT_TRUE(bare.mapped) << bare.mapped.error().Message();
  EXPECT_EQ(bare.mapped->Meta.Contents.HomeFiles, 0);
  EXPECT_NE(std::find(bare.mapped->Warnings.begin(), bare.mapped->Warnings.end(),
                      "the manifest names the webspace archive clients/c/domains/example.com/"
                      "backup_user-data_2401011200.tgz, which the export does not carry; the websites are imported "
                      "without files"),
            bare.mapped->Warnings.end())
      << ::testing::PrintToString(bare.mapped->Warnings);
}

// Five sites, each with a root that needs its own treatment: one below a symlinked directory, one
// that is a symlink itself, two sharing a directory, and one whose website is refused over its PHP
// version.
TEST(PleskToMeta, WebspaceLinksSharedRootsAndRefusedSites) {
  const auto site = [](const std::string& name, const std::string& root, const std::string& php = "8.3") {
    return "<site name=\"" + name + "\"><phosting www-root=\"" + root +
           "\"><limits-and-permissions><scripting php_version=\"" + php +
           "\"/></limits-and-permissions></phosting></site>";
  };
  const std::string xml =
      "<migration-dump><domain name=\"example.com\"><phosting www-root=\"main\"><limits-and-permissions><scripting "
      "php_version=\"8.3\"/></limits-and-permissions><preferences><sysuser name=\"exuser\"/></preferences><content>"
      "<cid type=\"user-data\" path=\"clients/c/domains/example.com\"><content-file>backup_user-data_2401011200.tgz"
      "</content-file></cid></content><sites>" +
      site("a.example", "linkdir/site") + site("b.example", "lnk") + site("c.example", "shared") +
      site("d.example", "shared") + site("e.example", "site3", "5.6") + "</sites></phosting></domain></migration-dump>";
  Mapped r(xml,
           {testing::file("main/index.html", "m"), testing::file("real/site/index.html", "r"),
            testing::symlink("linkdir", "real"), testing::symlink("lnk", "real"), testing::file("shared/i", "s"),
            testing::file("site3/i", "3")},
           {.PHPDefault = "83", .PHPSeries = {"83"}});
  ASSERT_TRUE(r.mapped) << (r.read ? r.mapped.error().Message() : r.read.error().Message());
  // Links are staged as links and what they point to stays where it was. The shared directory goes
  // to c.example, the first to claim it, and d.example then finds nothing to move. The files of
  // the refused e.example are not lost: site3 is carried into home/ with the rest of the webspace.
  EXPECT_EQ(testing::treeOf(r.tmp.path() + "/home"),
            "domains/c.example/public_html/i 1\n"
            "domains/example.com/public_html/index.html 1\n"
            "linkdir -> real\n"
            "lnk -> real\n"
            "real/site/index.html 1\n"
            "site3/i 1\n");
  const std::vector<std::string> want = {
      "a.example: the document root linkdir/site is reached through a symlink in the export and is not moved; the "
      "website is served from an empty directory",
      "b.example: the webspace archive has no directory lnk for this website; it is served from an empty directory "
      "until you put files there",
      "d.example: the webspace archive has no directory shared for this website; it is served from an empty "
      "directory until you put files there"};
  for (const std::string& w : want) {
    EXPECT_NE(std::find(r.mapped->Warnings.begin(), r.mapped->Warnings.end(), w), r.mapped->Warnings.end())
        << w << "\n" << ::testing::PrintToString(r.mapped->Warnings);
  }
  EXPECT_EQ(r.mapped->SkippedDomains.at("e.example"), "the backup asks for PHP 56, which is not installed on this node");
}

}  // namespace plesk_map_test
}  // namespace kelvra::foreign
