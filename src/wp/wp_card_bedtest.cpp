// The card operations on a real WordPress and MariaDB in the daemon test
// bed, run by the test-bed binary's command line as root: wp.inspect
// through the WP-CLI stand-in of tests/wpcli (WP-CLI itself is not packaged
// for Debian and cannot be fetched here), wp.verify, and wp.health against
// Apache serving the site on the bed's loopback through PHP-FPM as the
// site's account.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/wordpress.hpp"
#include "wp/cardops.hpp"
#include "wp/sites.hpp"

namespace kelvra::wp {
namespace {

using testing::Bed;
using testing::BedResult;

// The account and domain also appear as plain text in the Apache script below, so a change here
// has to be made there as well.
constexpr const char* kDomain = "shop.example";
constexpr const char* kAccount = "shop";

// Apache on 127.0.0.1:80 for the site, PHP through a pool of the account;
// /moved answers 301 and /down 503.
constexpr const char* kApache = R"~(set -e
cat >/etc/php/8.2/fpm/pool.d/shop.conf <<'EOF'
[shop]
user = shop
group = shop
listen = /run/php/shop.sock
listen.owner = www-data
listen.group = www-data
pm = ondemand
pm.max_children = 4
EOF
{ systemctl reset-failed php8.2-fpm 2>/dev/null || true; systemctl restart php8.2-fpm; }
a2enmod -q proxy_fcgi rewrite >/dev/null
cat >/etc/apache2/sites-available/shop.conf <<'EOF'
<VirtualHost 127.0.0.1:80>
  ServerName shop.example
  DocumentRoot /home/shop/domains/shop.example/public_html
  <Directory /home/shop/domains/shop.example/public_html>
    Require all granted
    AllowOverride None
    DirectoryIndex index.php
  </Directory>
  <FilesMatch "\.php$">
    SetHandler "proxy:unix:/run/php/shop.sock|fcgi://localhost"
  </FilesMatch>
  RewriteEngine on
  RewriteRule ^/moved$ / [R=301,L]
  RewriteRule ^/down$ - [R=503,L]
</VirtualHost>
EOF
a2ensite -q shop >/dev/null
chmod o+x /home/shop /home/shop/domains /home/shop/domains/shop.example
grep -q ' shop.example$' /etc/hosts || echo '127.0.0.1 shop.example' >>/etc/hosts
systemctl restart apache2
)~";

// The suite builds one managed site, gives it a known plugin and theme, serves it, and cuts the
// registry down to that site. The cases then run the command line and compare its JSON with what
// was put in place. They share the site, so a case that changes a file, the stored address or the
// database service puts it back itself.
class WPCardBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    files() = testing::ManagedWordPress(b, kAccount, kDomain);
    ASSERT_FALSE(files().Password.empty());
    const std::string content = testing::ManagedDocroot(kAccount, kDomain) + "/wp-content";
    // WordPress takes a plugin's name and version from this header comment, and
    // InspectFillsTheCardAndSeesAnEditedCoreFile expects the same values on the card. Nothing
    // activates the plugin, which is why its status there is "inactive".
    b.WriteFile(content + "/plugins/kelvra-probe/kelvra-probe.php",
                "<?php\n/*\nPlugin Name: Kelvra Probe\nVersion: 1.2.0\n*/\n");
    // A theme's header is read from style.css. The index.php written next makes it a complete
    // theme, as WordPress treats one without a main template as broken.
    b.WriteFile(content + "/themes/kelvra-theme/style.css", "/*\nTheme Name: Kelvra Theme\nVersion: 0.3\n*/\n");
    b.WriteFile(content + "/themes/kelvra-theme/index.php", "<?php\n");
    // Hands the written files to the account, as PHP-FPM runs under it.
    ASSERT_EQ(b.Exec({"chown", "-R", std::string(kAccount) + ":" + kAccount, content}).status, 0);
    BedResult up = b.Sh(kApache);
    ASSERT_EQ(up.status, 0) << up.out << up.err << b.Diagnose("apache2.service");
    // The cases count every site of the registry: the sites other suites of
    // the bed attached are set aside until this suite ends.
    kept() = std::make_unique<testing::KeptInBed>(b, std::vector<std::string>{kRegistry});
    // Rewrites the registry with the entry of kDomain alone, after the copy above has been taken.
    // The flags matter to setURL: pretty printing puts the space after "url": that its pattern
    // expects, and slashes stay unescaped so addresses remain plain text.
    BedResult alone = b.Exec({"php8.2", "-r",
                              "$f = $argv[1]; $r = json_decode(file_get_contents($f), true); "
                              "$r['sites'] = array_intersect_key($r['sites'], [$argv[2] => 1]); "
                              "file_put_contents($f, json_encode($r, JSON_PRETTY_PRINT | JSON_UNESCAPED_SLASHES));",
                              kRegistry, kDomain});
    ASSERT_EQ(alone.status, 0) << alone.out << alone.err;
  }
  // Dropping the object ends the time the registry is set aside, while the bed is still there for
  // the suites that follow.
  static void TearDownTestSuite() { kept().reset(); }
  static std::unique_ptr<testing::KeptInBed>& kept() {
    static std::unique_ptr<testing::KeptInBed> k;
    return k;
  }
  static constexpr const char* kRegistry = "/var/lib/kelvra/wp/registry.json";
  static testing::WordPressFiles& files() {
    static testing::WordPressFiles f;
    return f;
  }
  template <class T>
  static T run(const std::vector<std::string>& args) {
    return testing::KelvctlJSON<T>(Bed::Shared(), args);
  }
  // Replaces the address in the stored record with sed. '#' is the delimiter because addresses
  // contain slashes, so the address passed in may not contain '#' or '&'. The registry holds one
  // site during this suite, so no other site's address is touched.
  static void setURL(const std::string& url) {
    BedResult r = Bed::Shared().Sh("sed -i 's#\"url\": \"[^\"]*\"#\"url\": \"" + url + "\"#' /var/lib/kelvra/wp/registry.json");
    ASSERT_EQ(r.status, 0) << r.err;
  }
  // A core file covered by WordPress's checksums, which the inspect case edits and restores.
  static std::string core() { return testing::ManagedDocroot(kAccount, kDomain) + "/wp-includes/functions.php"; }
};

TEST_F(WPCardBed, InspectFillsTheCardAndSeesAnEditedCoreFile) {
  // The assertions step through the optional parts one by one, because an empty list or a missing
  // card must end the case before it is dereferenced.
  auto res = run<WPInspectResult>({"wp", "inspect", "--site", kDomain});
  ASSERT_TRUE(res.Sites);
  ASSERT_EQ(res.Sites->size(), 1u);
  const WPRecord& rec = res.Sites->front();
  ASSERT_TRUE(rec.Card);
  const WPCard& c = *rec.Card;
  EXPECT_EQ(c.CoreVersion, files().Version);
  EXPECT_EQ(c.Integrity, "ok") << base::ToJSON(c);
  EXPECT_EQ(c.PHP, "8.2");
  EXPECT_TRUE(c.Errors.empty()) << base::ToJSON(c.Errors);
  auto plugin = Component(rec.Card, "plugin", "kelvra-probe");
  ASSERT_TRUE(plugin) << base::ToJSON(c.Plugins);
  EXPECT_EQ(plugin->Name, "Kelvra Probe");
  EXPECT_EQ(plugin->Version, "1.2.0");
  EXPECT_EQ(plugin->Status, "inactive");
  EXPECT_FALSE(plugin->AutoUpdate);  // written as a boolean by the stand-in
  auto theme = Component(rec.Card, "theme", "kelvra-theme");
  ASSERT_TRUE(theme) << base::ToJSON(c.Themes);
  EXPECT_EQ(theme->Version, "0.3");
  // Stored: the list answers from it.
  auto listed = run<WPSiteList>({"wp", "sites"});
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_TRUE(listed[0].Card);
  EXPECT_EQ(listed[0].Card->CoreVersion, files().Version);

  // The original is saved with its mode and times first, and "&&" keeps the edit from happening
  // without that copy. The added line is a PHP comment, so the checksum changes while the file
  // goes on working.
  Bed::Shared().Sh("cp -p " + core() + " /root/functions.php.orig && echo '// edited' >> " + core());
  auto edited = run<WPInspectResult>({"wp", "inspect", "--site", kDomain});
  ASSERT_TRUE(edited.Sites && edited.Sites->front().Card);
  // The inspection reports the verdict and also the file, in the words of WP-CLI's checksum
  // warning.
  EXPECT_EQ(edited.Sites->front().Card->Integrity, "modified");
  EXPECT_EQ(edited.Sites->front().Card->IntegrityFiles,
            (std::vector<std::string>{"File doesn't verify against checksum: wp-includes/functions.php"}));

  // wp.verify sees the same and leaves the stored cards alone.
  const std::string before = Bed::Shared().Exec({"sha256sum", "/var/lib/kelvra/wp/registry.json"}).out;
  // The file is put back after the hash was taken, while the stored card still says "modified". An
  // "ok" from verify must then come from a new check and not from the card, and the unchanged hash
  // shows that verify did not write its verdict to the registry.
  Bed::Shared().Sh("cp -p /root/functions.php.orig " + core());
  auto verdicts = run<WPVerify>({"wp", "verify"});
  ASSERT_EQ(verdicts.size(), 1u);
  EXPECT_EQ(verdicts[0].Status, "ok");
  EXPECT_EQ(Bed::Shared().Exec({"sha256sum", "/var/lib/kelvra/wp/registry.json"}).out, before);
}

TEST_F(WPCardBed, HealthOverApacheAndTheDatabase) {
  setURL(std::string("http://") + kDomain);
  // The full path works here: the name resolves to the loopback, Apache passes PHP to the
  // account's pool, and WordPress reaches MariaDB.
  auto ok = run<WPHealth>({"wp", "health", "--site", kDomain});
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_TRUE(ok[0].Boots);
  EXPECT_TRUE(ok[0].Database);
  EXPECT_EQ(ok[0].HTTPStatus, 200) << ok[0].Detail;
  EXPECT_TRUE(ok[0].Healthy);
  EXPECT_EQ(ok[0].SiteURL, std::string("http://") + kDomain);

  setURL(std::string("http://") + kDomain + "/moved");
  // Without --site the command goes through the registry, which this suite has reduced to one
  // entry.
  auto moved = run<WPHealth>({"wp", "health"});
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].HTTPStatus, 301);  // not followed
  // A redirect counts as an answer from the site, so 301 is healthy just as 200 is.
  EXPECT_TRUE(moved[0].Healthy);

  setURL(std::string("http://") + kDomain + "/down");
  auto down = run<WPHealth>({"wp", "health"});
  ASSERT_EQ(down.size(), 1u);
  // Apache's rewrite rule answers this path itself, so the web check fails while the database is
  // up. The status number carries the finding and Detail stays empty.
  EXPECT_EQ(down[0].HTTPStatus, 503);
  EXPECT_FALSE(down[0].Healthy);
  EXPECT_EQ(down[0].Detail, "");

  // Back to the address that answered 200, so that the stopped database is what makes the next
  // check fail.
  setURL(std::string("http://") + kDomain);
  ASSERT_EQ(Bed::Shared().Exec({"systemctl", "stop", "mariadb.service"}).status, 0);
  auto nodb = run<WPHealth>({"wp", "health"});
  // Started again before the assertions, so that a failed one does not leave the bed without a
  // database for the suites after it.
  Bed::Shared().Exec({"systemctl", "start", "mariadb.service"});
  ASSERT_EQ(nodb.size(), 1u);
  EXPECT_FALSE(nodb[0].Database);
  EXPECT_FALSE(nodb[0].Healthy);
  // With the database gone, Detail has to give a reason, unlike with the 503 above.
  EXPECT_NE(nodb[0].Detail, "");
  // An unknown site is an error on the error stream and not a health record, so this call takes
  // the raw result instead of decoding JSON.
  EXPECT_NE(testing::Kelvctl(Bed::Shared(), {"wp", "health", "--site", "nope.example"}).err.find(
                "nope.example is not a managed WordPress site"),
            std::string::npos);
}

}  // namespace
}  // namespace kelvra::wp
