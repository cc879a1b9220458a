// Test-only: the one bed every recipe's bed tests share (suite recipes_bed,
// Debian 12 with PHP 8.2, MariaDB and Apache). A test derives its fixture
// from RecipeBed and begins with `if (!kelvra::testing::InBed()) return;`:
// outside the bed that runs the test inside it (testsupport/inbed.hpp),
// where its body drives the recipe in this process as root, against the
// bed's real /etc/kelvra, /var/lib/kelvra and /home.
//
// Once per bed, from outside (RecipeBed::SetUpTestSuite): MariaDB started,
// Debian's PHP 8.2 laid out as the node's /opt/kelvra/php/82, Debian's
// WordPress tree unpacked into kWordPressTree (its version, whatever the
// image's package holds, kept for WordPressTreeVersion), and the WP-CLI stand-in of
// tests/wpcli packed at the pinned WP-CLI path (WP-CLI itself is packaged
// neither for Debian nor anywhere this bed can reach, so a recipe's WP-CLI
// calls, their arguments and its handling of the answers are what a test
// against it shows, not WP-CLI's own behaviour).
//
// Inside: BedSite makes an account's website with an empty document root,
// StageReleasesFrom lets the installer stage a release from a tree in the
// bed instead of the mirror. Every test uses an account and domain of its
// own, so the suites of all recipes run one after another in one bed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "appengine/catalog.hpp"
#include "appengine/stage.hpp"
#include "apps/fixture_testing.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "apps/recipe.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "wp/site.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/wordpress.hpp"

namespace kelvra::recipes::testing {

// Debian's WordPress as it comes in the image's package, without Debian's
// wp-config.php, owned by root: a release tree to stage.
inline constexpr const char* kWordPressTree = "/srv/recipes/wordpress";
// The packaged upstream version of that tree, one line, as the image holds it.
inline constexpr const char* kWordPressVersionFile = "/srv/recipes/wordpress.version";
// The SHA-256 of the packed WP-CLI stand-in, for node.yaml's pin.
inline constexpr const char* kStandInDigestFile = "/srv/recipes/wp-cli.sha256";

// Inside the bed: /bin/sh -c script; a failure fails the calling test and
// gives "".
inline std::string BedShell(const std::string& script) {
  sys::Completed c = kelvra::testing::ShellInBed(script);
  EXPECT_FALSE(c.err) << script << "\n" << c.out << c.errout;
  return c.err ? "" : c.out;
}

// Inside the bed: one statement (or several) as MariaDB's root over the
// socket, the rows tab-separated without column names.
inline std::string BedSQL(const std::string& sql) {
  sys::Command c{.program = "mysql", .args = {"--protocol=socket", "-N", "-B", "-e", sql}};
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Capture;
  sys::Completed r = sys::Execute(c);
  EXPECT_FALSE(r.err) << sql << "\n" << r.errout;
  return r.out;
}

// A file of a fixture tree (mode 0644), its directories made (0755).
inline void PutFile(const std::string& path, const std::string& text) {
  ASSERT_FALSE(base::MkdirAll(base::DirOf(path), 0755));
  ASSERT_TRUE(base::WriteFileAtomic(path, text, 0644, {.sync = false}));
}

class RecipeBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("KELVRA_IN_BED")) return;
    static bool ready = false;  // once per bed, for every recipe's suite
    if (ready) return;
    ready = true;
    kelvra::testing::Bed& b = kelvra::testing::Bed::Shared();
    kelvra::testing::BedResult up = b.Sh(std::string("set -e; systemctl start mariadb.service\n") +
                                         kelvra::testing::kBedPHP82Layout);
    ASSERT_EQ(up.status, 0) << up.out << up.err << b.Diagnose("mariadb.service");
    const std::string version = kelvra::testing::UnpackWordPress(b, kWordPressTree);
    ASSERT_FALSE(version.empty());
    b.WriteFile(kWordPressVersionFile, version + "\n");
    const std::string digest = kelvra::testing::InstallWPCLIStandIn(b);
    ASSERT_FALSE(digest.empty());
    b.WriteFile(kStandInDigestFile, digest + "\n");
  }
};

// Inside the bed: the version of kWordPressTree, as the image's package
// gives it; "" (and the calling test failed) when the suite's set-up did not
// record it.
inline std::string WordPressTreeVersion() {
  const std::string v(base::ascii::TrimSpace(base::ReadFile(kWordPressVersionFile).value_or("")));
  EXPECT_FALSE(v.empty()) << "the suite's set-up recorded no WordPress version";
  return v;
}

struct BedSiteInfo {
  std::string Account, Domain, Docroot;
};

// Inside the bed: the system user `account` (made when missing), the node
// record (Apache, roles web and db, WP-CLI pinned to the stand-in), the
// account record and the website `domain` on PHP 8.2 without TLS, with an
// empty document root /home/<account>/domains/<domain>/public_html owned by
// the account (whatever was there is removed). The WP-CLI stand-in's call
// log of the account is emptied.
inline BedSiteInfo BedSite(const std::string& account, const std::string& domain) {
  BedSiteInfo s{account, domain, "/home/" + account + "/domains/" + domain + "/public_html"};
  BedShell(base::Sprintf(
      "set -e; id -u %s >/dev/null 2>&1 || useradd -m -U -s /bin/sh %s; rm -rf %s; "
      "install -d -o %s -g %s %s; rm -f /tmp/wpcli-calls-%s.log",
      account, account, s.Docroot, account, account, s.Docroot, account));
  auto saved = apps::testing::SaveInstallSite(account, domain, "82", {"web", "db"});
  EXPECT_TRUE(saved) << (saved ? "" : saved.error().Message());
  auto node = state::LoadNode();
  EXPECT_TRUE(node);
  if (!node) return s;
  node->Webserver = "apache";
  auto digest = base::ReadFile(kStandInDigestFile);
  EXPECT_TRUE(digest) << "the suite's set-up did not run";
  if (digest) node->WordPress.WPCLISHA256 = std::string(base::ascii::TrimSpace(*digest));
  auto again = node->Save();
  EXPECT_TRUE(again) << (again ? "" : again.error().Message());
  return s;
}

// Inside the bed: an installation request for the website's `dir` at `url`,
// on the bed's PHP 8.2 and MariaDB socket, with the database <account>_<stem>
// (login the same, password "db-secret-long"), the title "Bob's Shop" and the
// administrator address bob@<domain>; the test sets what it needs besides.
inline apps::AppInstallRequest InstallRequestFor(const BedSiteInfo& s, const std::string& dir, const std::string& url,
                                                 const std::string& stem) {
  apps::AppInstallRequest req;
  req.Domain = state::LoadDomain(s.Domain).value_or(state::Domain{});
  req.Account = state::LoadAccount(s.Account).value_or(state::Account{});
  req.Dir = dir;
  req.URL = url;
  req.DB = {.Database = s.Account + "_" + stem, .User = s.Account + "_" + stem, .Password = "db-secret-long"};
  req.DBSocket = wp::wpDBSocket();
  req.Title = "Bob's Shop";
  req.AdminEmail = "bob@" + s.Domain;
  req.PHP = {.bin = "/opt/kelvra/php/82/bin/php", .dot = "8.2", .xy = "82"};
  return req;
}

// Inside the bed: the installer stages every release from a copy of `tree`
// (a directory in the bed), as `version`, instead of fetching it from the
// mirror; each staging gets a copy of its own, which the installer removes
// again. Undone by ForgetStagedReleases (call it at the end of the test).
inline void StageReleasesFrom(const std::string& tree, const std::string& version) {
  appengine::appSetMirrorOverrideForTesting(
      {.SelectRelease = [version](std::string_view, std::string_view) -> base::Result<appengine::AppRelease> {
         return appengine::AppRelease{.Version = version};
       },
       .StageRelease = [tree](opreg::Ctx&, const appengine::AppRelease& r,
                              std::string_view) -> base::Result<appengine::appStagedRelease> {
         sys::Completed c = kelvra::testing::ShellInBed(
             "set -e; install -d -m 0700 /var/lib/kelvra/apps/stage; d=$(mktemp -d /var/lib/kelvra/apps/stage/bed-XXXXXX); "
             "cp -a '" + tree + "' \"$d/tree\"; printf %s \"$d\"");
         if (c.err) return base::Fail(base::Errorf("copying %s: %s", tree, c.errout));
         return appengine::appStagedRelease::ForTesting(c.out + "/tree", r, c.out);
       }});
}
inline void ForgetStagedReleases() { appengine::appSetMirrorOverrideForTesting({}); }

// Inside the bed: the node's application catalogue, listing for `slug` these
// releases, newest first; a version written with a trailing "!" is a
// security release. Undone by removing appengine::AppCatalogFile().
inline void SaveBedCatalogue(const std::string& slug, const std::vector<std::string>& versions) {
  std::string list;
  for (const std::string& v : versions) {
    const bool security = v.ends_with("!");
    list += base::Sprintf("%s{\"version\": \"%s\", \"file\": \"%s.zip\", \"sha256\": \"\", \"bytes\": 0%s, "
                          "\"released_at\": \"2026-11-01T00:00:00Z\"}",
                          list.empty() ? "" : ", ", v.substr(0, v.size() - security), slug,
                          security ? ", \"security\": true" : "");
  }
  base::Error err = appengine::SaveAppCatalog(base::Sprintf(
      "{\"format\": 1, \"channel\": \"stable\", \"generated_at\": \"2026-12-01T00:00:00Z\", \"apps\": "
      "{\"%s\": {\"name\": \"%s\", \"versions\": [%s]}}}",
      slug, slug, list));
  EXPECT_FALSE(err) << err.Message();
}

// The card line of a node whose catalogue has not been synced.
inline constexpr std::string_view kNoCatalogueLine =
    "the mirror catalogue has not been synced on this node, so no update could be looked up";

// A card as the node's catalogue shapes it: the releases the catalogue lists
// for the recipe's slug (newest first, "!" a security release; none: no
// catalogue saved), and the card's Update, Security and Errors then.
struct CardCase {
  const char* name;
  std::vector<std::string> catalogue;
  std::string update;
  bool security;
  std::vector<std::string> errors;
};

// Inside the bed: each case's catalogue saved and the recipe's card of rec
// measured: an installed-only card of `version` on the bed's PHP 8.2 with
// the case's update and errors. The catalogue is removed at the end.
inline void ExpectCards(const apps::appRecipe& recipe, const apps::AppRecord& rec, const std::string& version,
                        const std::vector<CardCase>& cases) {
  opreg::Ctx ctx;
  for (const CardCase& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(appengine::AppCatalogFile().c_str());
    if (!c.catalogue.empty()) SaveBedCatalogue(recipe.meta().Slug, c.catalogue);
    auto card = recipe.card(ctx, rec);
    ASSERT_TRUE(card) << card.error().Message();
    EXPECT_EQ(card->Version, version);
    EXPECT_EQ(card->Depth, "installed-only");
    EXPECT_EQ(card->Integrity, "not-checked");
    EXPECT_EQ(card->PHP, "82");
    EXPECT_EQ(card->Update, c.update);
    EXPECT_EQ(card->Security, c.security);
    EXPECT_EQ(card->Errors, c.errors);
    EXPECT_TRUE(card->Components.empty());
  }
  (void)::unlink(appengine::AppCatalogFile().c_str());
}

// Inside the bed: Apache (mod_rewrite on) serves the document root of
// `domain` on port 80 under its name, which resolves to 127.0.0.1, with
// .htaccess files taking effect (AllowOverride All) and no PHP handler:
// what a recipe's rewrite and denial files refuse or let through is
// Apache's own answer. The home and the website's directories are opened
// to Apache's user for that. Undone by ForgetApacheSite.
inline void ServeWithApache(const BedSiteInfo& s) {
  BedShell(base::Sprintf(
      "set -e; a2enmod -q rewrite >/dev/null; chmod o+x /home/%s /home/%s/domains /home/%s/domains/%s; "
      "chmod o+rx %s; "
      "grep -q ' %s$' /etc/hosts || echo '127.0.0.1 %s' >>/etc/hosts; "
      "printf '%%s\n' '<VirtualHost *:80>' '  ServerName %s' '  DocumentRoot %s' '  <Directory %s>' "
      "'    Options SymLinksIfOwnerMatch' '    AllowOverride All' '    Require all granted' '  </Directory>' "
      "'</VirtualHost>' >/etc/apache2/sites-available/recipe-%s.conf; "
      "a2ensite -q recipe-%s >/dev/null; systemctl restart apache2",
      s.Account, s.Account, s.Account, s.Domain, s.Docroot, s.Domain, s.Domain, s.Domain, s.Docroot, s.Docroot,
      s.Domain, s.Domain));
}
inline void ForgetApacheSite(const BedSiteInfo& s) {
  BedShell(base::Sprintf("a2dissite -q recipe-%s >/dev/null; rm -f /etc/apache2/sites-available/recipe-%s.conf; "
                         "systemctl reload-or-restart apache2",
                         s.Domain, s.Domain));
}

// Inside the bed: the status Apache answers for the URL ("000" without one).
inline std::string BedStatus(const std::string& url) {
  return BedShell("curl -s -o /dev/null -w '%{http_code}' '" + url + "' || true");
}

// Inside the bed: the WP-CLI stand-in's calls as `account`, one argument
// line each, in order.
inline std::vector<std::string> StandInCalls(const std::string& account) {
  std::vector<std::string> out;
  auto text = base::ReadFile("/tmp/wpcli-calls-" + account + ".log");
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace kelvra::recipes::testing
