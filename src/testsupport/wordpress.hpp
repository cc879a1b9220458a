// A real WordPress site in a bed: Debian's wordpress package sits in the bed
// image's apt archive without being installed (installing it would pull in
// Apache's PHP module), so the site is made from the archived packages.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {

struct WordPressFiles {
  std::string Database, User, Password;  // the site's own database and login
  std::string Version;                   // the packaged upstream version ("6.1.17" of 6.1.17+dfsg1-0+deb12u1)
};

// Starts MariaDB, makes the system user `account` and its account file when
// missing, unpacks the archived wordpress package with the packages the image
// holds only in its archive into a scratch directory, copies
// /usr/share/wordpress from there dereferenced into `docroot` (owned by the
// account) with a plain wp-config.php for a new database and login, and links
// /opt/kelvra/php/82/bin/php to php8.2. WordPress is not installed yet: the
// caller runs "core install". On an error the calling test fails and the
// fields are empty.
WordPressFiles CopyWordPress(Bed& bed, const std::string& account, const std::string& docroot);

// Debian's WordPress tree (the archived package, as CopyWordPress takes it)
// without Debian's wp-config.php, copied into `dir` in the bed, owned by
// root; the packaged upstream version, or "" after failing the calling test.
std::string UnpackWordPress(Bed& bed, const std::string& dir);

// Where the node keeps WP-CLI, and where the stand-in goes.
inline constexpr const char* kStandInPhar = "/usr/local/lib/kelvra/wp-cli-2.12.0.phar";
// The WP-CLI stand-in of tests/wpcli packed into kStandInPhar (mode 0755);
// its SHA-256, for node.yaml's pin, or "" after failing the calling test.
std::string InstallWPCLIStandIn(Bed& bed);

// A managed WordPress site for the site operations run by the test-bed
// binary: the WP-CLI stand-in of tests/wpcli packed into the pinned program
// file with node.yaml's pin naming its digest, WordPress copied into
// /home/<account>/domains/<domain>/public_html and installed (siteurl
// http://<domain>), the domain's file (PHP 8.2), /srv/wpcli/checksums.json
// made from the pristine core files (once per bed: every site's core is the
// same copy), and the site attached.
WordPressFiles ManagedWordPress(Bed& bed, const std::string& account, const std::string& domain);
// The document root ManagedWordPress uses.
std::string ManagedDocroot(const std::string& account, const std::string& domain);
// Apache on the bed's 127.0.0.1:80 for a site ManagedWordPress made (or a
// copy of one on another domain of the account), its directory with
// AllowOverride All and Options +Indexes, PHP through the account's PHP-FPM
// pool (one per account, written again on each call, on the node's socket
// for the account's pool on 8.2 and with Debian's opcache settings), the
// name in
// /etc/hosts. False (and
// the calling test failed) when a step fails.
// A request that runs over 20 s leaves PHP's backtrace in the pool's slow
// log and is ended after 120 s, so a hung page fails fast and says where.
bool ServeWordPress(Bed& bed, const std::string& account, const std::string& domain);
// The names in the bed's /etc/hosts on 127.0.0.1, as ServeWordPress puts a
// site's there: where a copy is made on one of them, the look at the new
// copy that ends the clone is answered by the loopback's Apache at once
// instead of failing to resolve five times over 8 s. False (and the calling
// test failed) when one could not be written.
bool NamesOnLoopback(Bed& bed, const std::vector<std::string>& names);
// What tells why a page failed: the pool's slow log of ServeWordPress (empty
// when no request was slow), the last lines of Apache's error log (a backend
// timeout or refusal), of PHP-FPM's journal (a pool that died or was full)
// and MariaDB's process list (a query waiting on a lock: MariaDB waits a day
// for a table's metadata lock).
std::string WordPressServerLogs(Bed& bed, const std::string& account);
// A plugin <slug>/<slug>.php with that Version header and `body` after it,
// packed as /srv/wpcli/plugins/<slug>-<version>.zip, where the WP-CLI
// stand-in's updates take it from; with `install` it also goes into the
// site's plugins, the account's. False (and the calling test failed) when a
// step fails.
bool WordPressPlugin(Bed& bed, const std::string& account, const std::string& docroot, const std::string& slug,
                     const std::string& version, bool install, const std::string& body = "");
// Updates on offer, as WordPress.org would announce them: the option
// standin_updates that the WP-CLI stand-in reads ({slug: version}; `items`
// are the PHP array's items, "" for none), written as update_option() stores
// it, serialized, straight into the wp_options table of `database`, without
// a WordPress load. False (and the calling test failed) when a step fails.
bool OfferWordPressUpdates(Bed& bed, const std::string& database, const std::string& items);
// The test-bed binary's command line, as root, with --json.
BedResult Kelvctl(Bed& bed, const std::vector<std::string>& args);
// Its answer read as T; a failed run or an answer that is not T fails the
// calling test.
template <class T>
T KelvctlJSON(Bed& bed, const std::vector<std::string>& args) {
  BedResult r = Kelvctl(bed, args);
  T out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  if (auto d = base::UnmarshalJSON(r.out, out); !d) ADD_FAILURE() << "not JSON: " << r.out << r.err;
  return out;
}

}  // namespace kelvra::testing
