// Source discovery between the linked beds, against the source's trees,
// MariaDB, proftpd and Dovecot (discover_bed_testing.hpp): over SSH with the
// migration's key (a cPanel-like home, a DirectAdmin-like one across a
// mounted file system, 61 document roots, a login landing in "/"), and
// degraded over FTP and the MySQL port.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "livemig/discover_bed_testing.hpp"
#include "livemig/discover_testing.hpp"
#include "livemig/mail.hpp"
#include "livemig/record_testing.hpp"
#include "state/domain.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {

void prepareSourceMail();  // mail_bedtest.cpp

namespace {

const std::string kDiscTenPass = "p\"w\\x #;{}";

struct dbRow {
  std::string name, note;
  std::vector<std::string> engines;
  int64_t tables, rows;
  bool operator==(const dbRow&) const = default;
};
void PrintTo(const dbRow& r, std::ostream* os) {
  *os << r.name << " (" << r.note << ") " << ::testing::PrintToString(r.engines) << " " << r.tables << "/" << r.rows;
}
std::vector<dbRow> rowsOf(const LiveDiscovery& d) {
  std::vector<dbRow> out;
  for (const LiveDatabase& db : d.Databases) out.push_back({db.Name, db.Note, db.Engines, db.Tables, db.Rows});
  return out;
}
std::vector<std::string> pathsOf(const LiveDiscovery& d) {
  std::vector<std::string> out;
  for (const LiveSite& s : d.Sites) out.push_back(s.Path);
  return out;
}

liveMySQLCredential discLogin(std::string password = kDiscPassword) {
  return {.Host = kSourceAddr, .User = "disc", .Password = std::move(password)};
}

// A migration of web1 whose key srcdisc accepts.
struct DiscoverNode : KeyedMigration {
  DiscoverNode() {
    auto keys = authorizedKeypair(m, ssh("srcdisc"));
    EXPECT_TRUE(keys) << keys.error().Message();
    if (keys) publicLine = keys->publicLine;
  }
  static liveCredentials ssh(std::string user) {
    liveCredentials c;
    c.SSH = liveSSHCredential{.Host = kSourceAddr, .User = std::move(user), .Password = kSourcePassword};
    return c;
  }
};

TEST(LiveDiscoverBed, OverSSH) {
  ASSERT_NO_FATAL_FAILURE(prepareSourceMail());
  ASSERT_NO_FATAL_FAILURE(prepareDiscoverySource());
  if (!OnLinkedNode()) return;
  DiscoverNode n;

  // The login's own home: public_html and domains, so cPanel.
  liveCredentials c = DiscoverNode::ssh("srcdisc");
  c.MySQL = discLogin();
  c.IMAP = {{.Host = "imap.source.test", .User = "empty@source.test", .Pass = "not-the-password",
             .Provider = "gmail", .Dest = "emp@shop.test"},
            {.Host = "imap.source.test", .User = "ten@source.test", .Pass = kDiscTenPass, .Provider = "Gmail",
             .Dest = "ann@shop.test"}};
  std::vector<std::string> lines;
  auto d = discoverWithLog(n.m, c, "", {}, false, &lines);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Method, "ssh");
  EXPECT_EQ(d->Panel, "cpanel");
  EXPECT_EQ(d->Home, "/home/srcdisc");
  const std::string h = "/home/srcdisc/";
  // public_html/blog lies inside public_html; site2 is no part of site.
  ASSERT_EQ(pathsOf(*d), (std::vector<std::string>{h + "crm", h + "domains/Shop.Example.COM/public_html",
                                                   h + "public_html", h + "site", h + "site2"}));
  struct Want {
    std::string domain, app;
    int64_t files;
  } want[] = {{"", "laravel", 3}, {"shop.example.com", "", 1}, {"", "wordpress", 3}, {"", "joomla", 2}, {"", "", 1}};
  for (size_t i = 0; i < d->Sites.size(); i++) {
    const LiveSite& s = d->Sites[i];
    EXPECT_EQ(s.Domain, want[i].domain) << s.Path;
    EXPECT_EQ(s.App, want[i].app) << s.Path;
    EXPECT_EQ(s.Files, want[i].files) << s.Path;
    EXPECT_GT(s.Bytes, 0) << s.Path;
    EXPECT_EQ(s.Note, "") << s.Path;
  }
  // shop_wp is named by wp-config.php and listed by the server: once, with
  // the configuration's note; crm and joomla_site do not exist there.
  EXPECT_EQ(rowsOf(*d), (std::vector<dbRow>{
                            {"MySQL_Data", "visible to the source's database login", {"MyISAM×1"}, 1, 1},
                            {"crm", "named in a site's configuration", {}, 0, 0},
                            {"joomla_site", "named in a site's configuration", {}, 0, 0},
                            {"shop_wp", "named in a site's configuration", {"InnoDB×2", "VIEW×1"}, 3, 5},
                        }));
  ASSERT_EQ(d->Mailboxes.size(), 2u);
  const LiveMailbox& failed = d->Mailboxes[0];
  EXPECT_EQ(failed.Address, "empty@source.test");
  EXPECT_EQ(failed.Dest, "emp@shop.test");
  EXPECT_EQ(failed.Folders, 0);
  EXPECT_TRUE(failed.Note.starts_with("could not log in: ")) << failed.Note;
  EXPECT_EQ(failed.Note.find("not-the-password"), std::string::npos) << failed.Note;
  const LiveMailbox& ten = d->Mailboxes[1];
  EXPECT_EQ(ten.Address, "ten@source.test");
  EXPECT_EQ(ten.Folders, 3);    // Work answers no STATUS: listed, counted, no messages
  EXPECT_EQ(ten.Messages, 10);
  EXPECT_EQ(ten.Note, "");
  // The provider's note for the mailbox that was read, none for the other.
  EXPECT_EQ(d->Warnings, std::vector<std::string>{"ten@source.test: " + throttleFor("", "gmail").Note});
  EXPECT_EQ(d->Zones, std::vector<std::string>{"shop.example.com"});
  EXPECT_EQ(d->Unsupported.size(), 5u);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "reading /home/srcdisc on the source");
  EXPECT_EQ(lines.back(), "discovery (ssh): 5 site(s), 4 database(s), 2 mailbox(es), 1 zone(s)");

  // 61 roots in no panel's layout: 60 listed; no database login here.
  liveCredentials bare = DiscoverNode::ssh("srcdisc");
  d = discoverWithLog(n.m, bare, "/srv/lmmany", {"bad_name.test"}, false);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Panel, "generic");
  ASSERT_EQ(d->Sites.size(), 60u);
  EXPECT_EQ(d->Sites.front().Path, "/srv/lmmany/r01");
  EXPECT_EQ(d->Sites.back().Path, "/srv/lmmany/r60");
  EXPECT_EQ(d->Sites.back().Files, 1);
  ASSERT_EQ(d->Warnings.size(), 2u) << ::testing::PrintToString(d->Warnings);
  EXPECT_EQ(d->Warnings[0],
            "more than 60 document roots were found; the first 60 are listed and the rest can be added to the plan "
            "by hand");
  EXPECT_TRUE(d->Warnings[1].starts_with("the source's database server could not be listed, so only the databases "
                                         "named in site configuration are shown: "))
      << d->Warnings[1];
  EXPECT_TRUE(d->Databases.empty());
  EXPECT_TRUE(d->Zones.empty());  // the given zone is no domain, and no root names one

  // DirectAdmin-like, a home given with blanks; the tmpfs under media is
  // sized only with deep, and counted in files either way.
  d = discoverWithLog(n.m, bare, "  /srv/lmda  ", {" Shop.Example.COM.", "bad_name.test"}, false);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Home, "/srv/lmda");
  EXPECT_EQ(d->Panel, "directadmin");
  ASSERT_EQ(d->Sites.size(), 1u);
  EXPECT_EQ(d->Sites[0].Path, "/srv/lmda/domains/Deep.Example.NET/public_html");
  EXPECT_EQ(d->Sites[0].Domain, "deep.example.net");
  EXPECT_EQ(d->Sites[0].Files, 2);
  EXPECT_EQ(d->Zones, std::vector<std::string>{"shop.example.com"});
  auto deep = discoverWithLog(n.m, bare, "/srv/lmda", {}, true);
  ASSERT_TRUE(deep) << deep.error().Message();
  ASSERT_EQ(deep->Sites.size(), 1u);
  EXPECT_EQ(deep->Sites[0].Files, 2);
  EXPECT_GE(deep->Sites[0].Bytes - d->Sites[0].Bytes, static_cast<int64_t>(kDaMediaBytes));
  EXPECT_EQ(deep->Zones, std::vector<std::string>{"deep.example.net"});

  // "/" is no home, whether the login lands there or it is named.
  ASSERT_NO_FATAL_FAILURE(authorizeAsRoot(n.m, n.publicLine, "srcroot"));
  liveCredentials atRoot = DiscoverNode::ssh("srcroot");
  for (auto [creds, home] : {std::pair{&atRoot, ""}, std::pair{&bare, " / "}}) {
    auto bad = discoverWithLog(n.m, *creds, home, {}, false);
    ASSERT_FALSE(bad) << creds->SSH->User;
    auto* f = base::As<opreg::Failure>(bad.error());
    ASSERT_TRUE(f) << bad.error().Message();
    EXPECT_EQ(f->Code, "invalid_parameter");
    EXPECT_EQ(f->Field, "home");
    EXPECT_EQ(f->Message, "the source login lands in \"/\", which is not a home directory — name one with --home");
  }
}

TEST(LiveDiscoverBed, WithoutAShell) {
  ASSERT_NO_FATAL_FAILURE(prepareDiscoverySource());
  if (!OnLinkedNode()) return;
  KeyedMigration n;
  const std::string noShell =
      "there is no shell on this source, so the inventory is what FTP, IMAP and the database port show. Sizes are "
      "approximate and nothing outside the FTP login's own directory can be seen.";
  const std::string ftpNote = "found by FTP listing; size unknown until the first pass";

  liveCredentials c;
  c.FTP = liveFTPCredential{.Host = kSourceAddr, .Port = 2121, .User = "srcftpd", .Password = kSourcePassword,
                            .TLS = "none"};
  c.MySQL = discLogin();
  auto d = discoverWithLog(n.m, c, "", {}, false);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Method, "degraded");
  EXPECT_EQ(d->Panel, "generic");
  EXPECT_EQ(d->Home, ".");
  // INDEX.PHP marks public_html; blog lies inside it; trap/index.html is a
  // directory; notes has no marker.
  ASSERT_EQ(pathsOf(*d), (std::vector<std::string>{"Site.Test", "public_html"}));
  EXPECT_EQ(d->Sites[0].Domain, "site.test");
  EXPECT_EQ(d->Sites[1].Domain, "");
  for (const LiveSite& s : d->Sites) {
    EXPECT_EQ(s.Note, ftpNote);
    EXPECT_EQ(s.Files, 0);
    EXPECT_EQ(s.App, "");
  }
  EXPECT_EQ(rowsOf(*d), (std::vector<dbRow>{
                            {"MySQL_Data", "visible over MySQL/TCP", {"MyISAM×1"}, 1, 1},
                            {"shop_wp", "visible over MySQL/TCP", {"InnoDB×2", "VIEW×1"}, 3, 5},
                        }));
  EXPECT_EQ(d->Warnings, std::vector<std::string>{noShell});
  EXPECT_EQ(d->Zones, std::vector<std::string>{"site.test"});
  ASSERT_EQ(d->Unsupported.size(), 6u);
  EXPECT_EQ(d->Unsupported.back(),
            "file ownership and permissions from the source — the FTP path has none, so modes are normalised to "
            "755/644 here");

  // FTP alone: no database will migrate.
  c.MySQL.reset();
  d = discoverWithLog(n.m, c, "", {}, false);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Sites.size(), 2u);
  EXPECT_EQ(d->Warnings, (std::vector<std::string>{noShell,
                                                   "no database credentials were given, so no database will migrate. "
                                                   "Add MySQL-over-TCP credentials if the source has any."}));

  // A refused database login and no FTP login: no panel, only zones.
  liveCredentials db;
  db.MySQL = discLogin("wrong-pw-3");
  d = discoverWithLog(n.m, db, "", {"Example.ORG."}, false);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Panel, "");
  EXPECT_EQ(d->Home, "");
  ASSERT_EQ(d->Warnings.size(), 3u) << ::testing::PrintToString(d->Warnings);
  EXPECT_TRUE(d->Warnings[1].starts_with("the source database port answered but the login failed: "))
      << d->Warnings[1];
  EXPECT_EQ(d->Warnings[1].find("wrong-pw-3"), std::string::npos);
  EXPECT_EQ(d->Warnings[2],
            "nothing was found on the source. Check the login lands in the right home directory, or name one with "
            "--home");
  EXPECT_EQ(d->Zones, std::vector<std::string>{"example.org"});

  // A zone the source offers that is another account's here is left out,
  // saying whose it is.
  state::Domain bobs;
  bobs.Name = "bob.test";
  bobs.Account = "bob";
  ASSERT_TRUE(bobs.Save());
  d = discoverWithLog(n.m, db, "", {"bob.test", "Example.ORG."}, false);
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_EQ(d->Zones, std::vector<std::string>{"example.org"});
  EXPECT_NE(std::find(d->Warnings.begin(), d->Warnings.end(),
                      "bob.test belongs to bob, not to web1; the zone is left out"),
            d->Warnings.end())
      << ::testing::PrintToString(d->Warnings);
}

}  // namespace
}  // namespace kelvra::livemig
