#include "testsupport/wordpress.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "base/ascii.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::testing {

namespace {

// The bash function unpack_wordpress DIR [ROOT] of scripts/wordpress-tree.sh:
// Debian's WordPress tree, without Debian's wp-config.php, dereferenced into
// DIR; it prints the packaged upstream version. And wordpress_tree DIR, the
// same tree for the bed's sites: unpacked once per bed into a kept copy,
// then copied from there (a plain tree of files: the links are resolved).
std::string unpackFunction() {
  // The version file is moved into place only after unpacking succeeded, so a kept copy cut short
  // is removed and made again. `|| return` is needed because bash turns `set -e` off inside
  // $(...), where kCopy calls the function; without it a failed unpack would be recorded as done.
  return ReadFile(std::string(KELVRA_SOURCE_DIR) + "/scripts/wordpress-tree.sh") + "\n" + R"~(
wordpress_tree() {
  local kept=/var/cache/kelvra-bed-wordpress
  if [ ! -s "$kept.version" ]; then
    rm -rf "$kept"
    unpack_wordpress "$kept" >"$kept.part" || return
    mv "$kept.part" "$kept.version"
  fi
  install -d "$1"
  cp -r "$kept/." "$1/"
  cat "$kept.version"
}
)~";
}

// bash -s ACCOUNT DOCROOT; prints "version database user password".
constexpr const char* kCopy = R"~(set -euo pipefail
account=$1 docroot=$2
systemctl start mariadb.service
id -u "$account" >/dev/null 2>&1 || useradd -m -U -s /bin/bash "$account"
install -d -m 0700 /etc/kelvra/accounts
[ -e "/etc/kelvra/accounts/$account.yaml" ] ||
  printf 'username: %s\ntype: user\nstate: active\ncreated_at: "2026-01-01T00:00:00Z"\n' "$account" \
    >"/etc/kelvra/accounts/$account.yaml"
version=$(wordpress_tree "$docroot")

db=${account}_wp
password=$(openssl rand -hex 12)
mysql <<SQL
CREATE DATABASE \`$db\`;
CREATE USER '$db'@'localhost' IDENTIFIED BY '$password';
GRANT ALL ON \`$db\`.* TO '$db'@'localhost';
SQL
{
  printf "<?php\ndefine('DB_NAME', '%s');\ndefine('DB_USER', '%s');\ndefine('DB_PASSWORD', '%s');\n" "$db" "$db" "$password"
  printf "define('DB_HOST', 'localhost');\ndefine('DB_CHARSET', 'utf8mb4');\ndefine('DB_COLLATE', '');\n"
  for k in AUTH_KEY SECURE_AUTH_KEY LOGGED_IN_KEY NONCE_KEY AUTH_SALT SECURE_AUTH_SALT LOGGED_IN_SALT NONCE_SALT; do
    printf "define('%s', '%s');\n" "$k" "$(openssl rand -hex 32)"
  done
  printf "\$table_prefix = 'wp_';\n"
  printf "/* That's all, stop editing! Happy publishing. */\n"
  printf "if (!defined('ABSPATH')) define('ABSPATH', __DIR__ . '/');\nrequire_once ABSPATH . 'wp-settings.php';\n"
} >"$docroot/wp-config.php"
chown -R "$account:$account" "$docroot"
chmod 0640 "$docroot/wp-config.php"

install -d /opt/kelvra/php/82/bin
ln -sfn /usr/bin/php8.2 /opt/kelvra/php/82/bin/php
echo "$version $db $db $password"
)~";

// bash -s ACCOUNT DOMAIN
constexpr const char* kServe = R"~(set -e
set -u
install -d /run/kelvra/php
cat >/etc/php/8.2/fpm/pool.d/$1.conf <<POOL
[$1]
user = $1
group = $1
listen = /run/kelvra/php/$1-82.sock
listen.owner = www-data
listen.group = www-data
pm = ondemand
pm.max_children = 4
request_slowlog_timeout = 20s
slowlog = /var/log/php8.2-fpm-$1.slow.log
request_terminate_timeout = 120s
POOL
# The suites of one bed serve their sites in quick succession: the start
# limit's count goes first, or systemd refuses a restart within its window.
systemctl reset-failed php8.2-fpm 2>/dev/null || true
systemctl restart php8.2-fpm
a2enmod -q proxy_fcgi rewrite autoindex >/dev/null
cat >/etc/apache2/sites-available/$2.conf <<SITE
<VirtualHost 127.0.0.1:80>
  ServerName $2
  DocumentRoot /home/$1/domains/$2/public_html
  <Directory /home/$1/domains/$2/public_html>
    Require all granted
    AllowOverride All
    Options +Indexes +FollowSymLinks
    DirectoryIndex index.php
  </Directory>
  <FilesMatch "\.php$">
    SetHandler "proxy:unix:/run/kelvra/php/$1-82.sock|fcgi://localhost"
  </FilesMatch>
</VirtualHost>
SITE
a2ensite -q $2 >/dev/null
chmod o+x /home/$1 /home/$1/domains /home/$1/domains/$2
grep -q " $2\$" /etc/hosts || echo "127.0.0.1 $2" >>/etc/hosts
systemctl restart apache2
)~";

// bash -s ACCOUNT DOCROOT SLUG VERSION WHERE BODY
constexpr const char* kPlugin = R"~(set -e
account=$1; docroot=$2; slug=$3; version=$4; where=$5; body=$6
d=$(mktemp -d)
mkdir -p "$d/$slug" /srv/wpcli/plugins
printf '<?php\n/*\nPlugin Name: %s\nVersion: %s\n*/\n%s\n' "$slug" "$version" "$body" >"$d/$slug/$slug.php"
(cd "$d" && php8.2 -r '$z = new ZipArchive(); $z->open($argv[1], ZipArchive::CREATE | ZipArchive::OVERWRITE);
  $z->addFile($argv[2] . "/" . $argv[2] . ".php"); $z->close();' "/srv/wpcli/plugins/$slug-$version.zip" "$slug")
if [ "$where" = install ]; then
  rm -rf "$docroot/wp-content/plugins/$slug"; cp -r "$d/$slug" "$docroot/wp-content/plugins/"
  chown -R "$account:$account" "$docroot/wp-content/plugins/$slug"
fi
rm -rf "$d"
)~";

}  // namespace

// The zip is made in both modes, the copy in the site only with `install`, where it replaces the
// plugin's old directory. Slug "foo" at version "1.2" gives /srv/wpcli/plugins/foo-1.2.zip holding
// foo/foo.php, so several versions can lie side by side. `body` is PHP code and follows the plugin
// header unchanged.
bool WordPressPlugin(Bed& bed, const std::string& account, const std::string& docroot, const std::string& slug,
                     const std::string& version, bool install, const std::string& body) {
  BedResult r = bed.Exec({"bash", "-s", "--", account, docroot, slug, version, install ? "install" : "zip", body}, kPlugin);
  if (r.status != 0) ADD_FAILURE() << "making plugin " << slug << " " << version << " failed: " << r.out << r.err;
  return r.status == 0;
}

// Works once per account: an existing user and account file are kept, but CREATE DATABASE fails on
// a name that is taken, and the script stops there. On failure the result's fields are empty.
WordPressFiles CopyWordPress(Bed& bed, const std::string& account, const std::string& docroot) {
  WordPressFiles out;
  // The script quotes them, but the names go into SQL and a PHP file as they are.
  const auto lowerOrDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The account becomes a system user, a file name and, as in "shop_wp", the database and its
  // user. "shop2" passes; "2shop", "Shop", "my-shop" and a name of 17 characters do not.
  const bool plainAccount = !account.empty() && account.size() <= 16 && account[0] >= 'a' && account[0] <= 'z' &&
                            std::all_of(account.begin(), account.end(), lowerOrDigit);
  if (!plainAccount || docroot.empty() || docroot[0] != '/' ||
      docroot.find_first_of("'\"\\$`\n") != std::string::npos) {
    ADD_FAILURE() << "unusable account or document root: " << account << " " << docroot;
    return out;
  }
  BedResult r = bed.Exec({"bash", "-s", "--", account, docroot}, unpackFunction() + kCopy);
  if (r.status != 0) {
    ADD_FAILURE() << "copying WordPress failed: " << r.err << bed.Diagnose("mariadb.service");
    return out;
  }
  // The script's last line has four words, for account "shop" the version, "shop_wp" twice and 24
  // hex digits. Password is read last, so when it is set the other three are too; callers can test
  // it alone.
  std::istringstream in(r.out);
  in >> out.Version >> out.Database >> out.User >> out.Password;
  if (out.Password.empty()) ADD_FAILURE() << "copying WordPress printed " << r.out;
  return out;
}

std::string ManagedDocroot(const std::string& account, const std::string& domain) {
  return "/home/" + account + "/domains/" + domain + "/public_html";
}

// The account and its docroot must exist first: the pool runs as that user, and the script opens
// the directories above the docroot so that Apache can pass through them. PHP runs as the account
// and can read wp-config.php, which is closed to others. Calling it again rewrites the same files
// and adds no second hosts line.
bool ServeWordPress(Bed& bed, const std::string& account, const std::string& domain) {
  BedResult r = bed.Exec({"bash", "-s", "--", account, domain}, kServe);
  if (r.status != 0) ADD_FAILURE() << "serving " << domain << " failed: " << r.out << r.err << bed.Diagnose("apache2.service");
  return r.status == 0;
}

bool NamesOnLoopback(Bed& bed, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    // "-" fills $0, so the name arrives as $1. The space before and the end anchor after it keep
    // "a.test" from being taken as present because of "xa.test".
    BedResult r = bed.Exec({"bash", "-c", R"(grep -q " $1\$" /etc/hosts || echo "127.0.0.1 $1" >>/etc/hosts)", "-", name});
    if (r.status != 0) {
      ADD_FAILURE() << "putting " << name << " into /etc/hosts failed: " << r.err;
      return false;
    }
  }
  return true;
}

std::string WordPressServerLogs(Bed& bed, const std::string& account) {
  // The slow log is the one the pool of ServeWordPress writes. The timeout keeps a hung database
  // from hanging the report, and the closing `true` lets missing logs pass.
  return bed.Sh("cat /var/log/php8.2-fpm-" + account + ".slow.log 2>/dev/null; tail -n 20 /var/log/apache2/error.log "
                "2>/dev/null; journalctl -q -n 20 --no-pager -u php8.2-fpm.service 2>/dev/null; "
                "timeout 10 mysql -e 'SHOW FULL PROCESSLIST' 2>&1; true")
      .out;
}

bool OfferWordPressUpdates(Bed& bed, const std::string& database, const std::string& items) {
  // `items` is PHP source, the inside of an array literal. PHP serializes it and escapes the
  // quotes for SQL: 'a' => 1 becomes a:1:{s:1:\"a\";i:1;}. A second offer replaces the first, as
  // the row is updated when the option exists.
  BedResult row = bed.Exec({"php8.2", "-r",
                            "echo \"INSERT INTO wp_options (option_name, option_value, autoload) VALUES "
                            "('standin_updates', '\", addslashes(serialize([" + items + "])), \"', 'yes') ON DUPLICATE "
                            "KEY UPDATE option_value = VALUES(option_value);\";"});
  // The statement goes to mysql on its input, not through a shell that would expand it. When PHP
  // failed, its result stands in for the second step, so one check covers both.
  BedResult put = row.status == 0 ? bed.Exec({"mysql", "--protocol=socket", database}, row.out) : row;
  if (put.status != 0) ADD_FAILURE() << "offering " << items << " failed: " << row.out << put.err;
  return put.status == 0;
}

BedResult Kelvctl(Bed& bed, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"env", "KELVCTL_TESTBED_CLI=1", bed.TestbedBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  // Added after the caller's arguments, so callers leave it out themselves.
  argv.push_back("--json");
  return bed.Exec(argv);
}

std::string UnpackWordPress(Bed& bed, const std::string& dir) {
  if (dir.empty() || dir[0] != '/') {
    ADD_FAILURE() << "unusable directory: " << dir;
    return "";
  }
  // The script is the function's text followed by its one call; what that prints, trimmed, is the
  // version returned.
  BedResult r = bed.Exec({"bash", "-s", "--", dir},
                         unpackFunction() + "set -euo pipefail\nwordpress_tree \"$1\"\n");
  if (r.status != 0) ADD_FAILURE() << "unpacking WordPress failed: " << r.out << r.err;
  return r.status == 0 ? std::string(base::ascii::TrimSpace(r.out)) : "";
}

std::string InstallWPCLIStandIn(Bed& bed) {
  for (const char* f : {"wp.php", "build.php"})
    bed.WriteFile(std::string("/srv/wpcli/") + f, ReadFile(std::string(KELVRA_SOURCE_DIR) + "/tests/wpcli/" + f));
  const std::string phar(kStandInPhar);
  // PHP refuses to write phar archives unless phar.readonly is off. The hash is printed last, and
  // an empty return tells ManagedWordPress to stop.
  BedResult built = bed.Sh("install -d /usr/local/lib/kelvra && php8.2 -d phar.readonly=0 /srv/wpcli/build.php " + phar +
                           " && chmod 0755 " + phar + " && sha256sum " + phar + " | cut -d' ' -f1");
  if (built.status != 0) {
    ADD_FAILURE() << "packing the WP-CLI stand-in failed: " << built.out << built.err;
    return "";
  }
  return std::string(base::ascii::TrimSpace(built.out));
}

// Up to the copy a failure ends the setup early. From the checksums on it is only recorded and the
// next steps still run, so a returned password does not prove that the core is installed or the
// site attached.
WordPressFiles ManagedWordPress(Bed& bed, const std::string& account, const std::string& domain) {
  const std::string phar(kStandInPhar);
  if (InstallWPCLIStandIn(bed).empty()) return {};
  // The old wordpress block is deleted before the new one is appended, so repeated calls leave a
  // single pin, that of the phar just packed. An existing node.yaml keeps its other lines.
  BedResult pin = bed.Sh(
      "set -e; sum=$(sha256sum " + phar + " | cut -d' ' -f1); install -d /etc/kelvra; "
      "[ -e /etc/kelvra/node.yaml ] || printf 'hostname: node1.bed.test\nroles: [web]\nwebserver: apache\n' "
      ">/etc/kelvra/node.yaml; sed -i '/^wordpress:/,/^  wp_cli_sha256:/d' /etc/kelvra/node.yaml; "
      "printf 'wordpress:\n  wp_cli_sha256: %s\n' \"$sum\" >>/etc/kelvra/node.yaml");
  if (pin.status != 0) {
    ADD_FAILURE() << "pinning the stand-in failed: " << pin.err;
    return {};
  }
  const std::string docroot = ManagedDocroot(account, domain);
  WordPressFiles files = CopyWordPress(bed, account, docroot);
  if (files.Password.empty()) return files;
  bed.WriteFile("/etc/kelvra/domains/" + domain + ".yaml",
                "name: " + domain + "\naccount: " + account + "\nphp: \"82\"\nssl: false\n", 0640);
  // The published checksums of this release, as WP-CLI would fetch them:
  // made once per bed, since every site's core is the same pristine copy.
  BedResult sums = bed.Sh("[ -s /srv/wpcli/checksums.json ] || { cd " + docroot +
                          " && find wp-admin wp-includes -type f -print0 | xargs -0 md5sum | "
                          "php8.2 -r '$o=[]; while ($l = fgets(STDIN)) { [$m, $f] = preg_split(\"/\\s+/\", trim($l), 2); "
                          "$o[$f] = $m; } echo json_encode($o);' > /srv/wpcli/checksums.json.part && "
                          "mv /srv/wpcli/checksums.json.part /srv/wpcli/checksums.json; }");
  if (sums.status != 0) ADD_FAILURE() << "making checksums.json failed: " << sums.err;
  // Run as the account, not as root, so that what the install writes belongs to the site's user.
  // It needs the database and wp-config.php that CopyWordPress made.
  BedResult install = bed.ExecAs(account, {"php8.2", phar, "--path=" + docroot, "--url=http://" + domain, "core",
                                           "install", "--title=Shop", "--admin_user=admin",
                                           "--admin_email=admin@" + domain, "--skip-email"});
  if (install.status != 0) ADD_FAILURE() << "core install failed: " << install.out << install.err;
  BedResult attach = Kelvctl(bed, {"wp", "attach", domain});
  if (attach.status != 0) ADD_FAILURE() << "wp attach failed: " << attach.out << attach.err;
  return files;
}

}  // namespace kelvra::testing
