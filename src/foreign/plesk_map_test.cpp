#include "foreign/plesk_map.hpp"

#include <gtest/gtest.h>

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

}  // namespace plesk_map_test
}  // namespace kelvra::foreign
