#include "foreign/plesk_map.hpp"

#include <gtest/gtest.h>

#include "sys/process.hpp"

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

struct Parsed {
  pleskManifest m;
  pleskArchive a;
  std::vector<pleskHost> hosts;
};

Parsed parse() {
  Parsed p;
  auto m = parsePleskManifest(kManifest);
  if (!m) throw std::runtime_error(m.error().Message());
  p.m = std::move(*m);
  p.a.Dump = p.m.Dump;
  p.hosts = pleskHosts(*p.m.Domains.at(0).Domain);
  return p;
}

TEST(PleskHosts, OrderNamesAndAddresses) {
  const Parsed p = parse();
  std::vector<std::string> names;
  for (const auto& h : p.hosts) names.push_back(h.Name + (h.Main ? "*" : "") + (h.Phosting ? "" : " (no hosting)"));
  EXPECT_EQ(names, (std::vector<std::string>{"example.com*", "shop.example.net", "blog.example.com",
                                             "docs.example.com"}));
  EXPECT_EQ(wwwRoot(p.hosts[3].Phosting), "docs");
  EXPECT_EQ(pleskOldIPs(p.hosts), (std::vector<std::string>{"192.0.2.10", "192.0.2.9", "2001:db8::1"}));
  EXPECT_EQ(pleskParentOf(p.hosts[0], p.hosts), "");
  EXPECT_EQ(pleskParentOf(p.hosts[1], p.hosts), "");
  EXPECT_EQ(pleskParentOf(p.hosts[2], p.hosts), "example.com");
  // A copy keeps the record made for a bare <www-root>.
  const std::vector<pleskHost> copied = p.hosts;
  EXPECT_EQ(wwwRoot(copied[3].Phosting), "docs");
}

TEST(PleskHosts, DocumentRootPlan) {
  Parsed p = parse();
  importMapping m;
  pleskPlanDocroots(p.hosts, "example.com", p.a, m);
  struct Want {
    std::string docroot, parent;
  };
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

TEST(PleskReport, WhatStaysBehind) {
  const Parsed p = parse();
  pleskArchive a = p.a;
  a.LeftBehindArchives = 2;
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
  importMapping quiet;
  pleskReportRest(pleskArchive{}, pleskDomain{}, {}, quiet);
  EXPECT_TRUE(quiet.Warnings.empty());
  EXPECT_TRUE(quiet.Notes.empty());
}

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
  EXPECT_EQ(pleskCounts(archive::AccountMeta{}, pleskArchive{}).size(), 12u);
}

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
    lines.insert(lines.end(), m.Warnings.begin(), m.Warnings.end());
    EXPECT_EQ(lines, std::vector<std::string>{c.line}) << c.limit << "|" << c.quota;
  }
}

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
  EXPECT_EQ(done.out, *h + "\n");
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
    if (c.pw.Type.find("rypt") != std::string::npos && c.hashed) EXPECT_EQ(acct.PasswordHash, cryptHash);
    std::vector<std::string> lines;
    for (const auto& l : m.Notes) {
      if (!l.starts_with("disk quota") && !l.starts_with("the system user had shell")) lines.push_back(l);
    }
    lines.insert(lines.end(), m.Warnings.begin(), m.Warnings.end());
    EXPECT_EQ(lines, c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line}) << c.pw.Type;
  }
  importMapping m;
  pleskAccount(withSysuser("", "", "/bin/sh"), "ex", m, {});
  EXPECT_EQ(m.Notes[1], "the system user had shell access on the source (/bin/sh); the account gets a shell here too");
  importMapping skipped;
  skipped.SkippedDomains = {{"b.example", "not a valid domain name"}, {"a.example", "its parent domain was not imported"}};
  EXPECT_EQ(pleskSkipReasons(skipped), "a.example: its parent domain was not imported; b.example: not a valid domain name");
}

}  // namespace plesk_map_test
}  // namespace kelvra::foreign
