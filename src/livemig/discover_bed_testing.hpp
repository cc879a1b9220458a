// Test-only: the source's trees, logins and databases for discovery and the
// probes, laid down once per source bed beside the suite's other fixtures
// (source_bed_setup.hpp):
// - srcdisc (bash, password kSourcePassword), its home cPanel-like with
//   domains/ as well: public_html (WordPress, naming shop_wp) with the
//   nested public_html/blog, domains/Shop.Example.COM/public_html, crm
//   (Laravel, DB_DATABASE=crm), site (Joomla, joomla_site) and site2;
// - /srv/lmda, DirectAdmin-like: domains/Deep.Example.NET/public_html with
//   a small tmpfs mounted at media;
// - /srv/lmmany, 61 generated document roots in no panel's layout;
// - srcroot (home "/"), srcbare (PATH without rsync and mysqldump) and
//   srcquiet (a login shell that prints nothing), which take the keys in
//   /etc/ssh/lm-keys/<user> (written as root, authorizeAsRoot);
// - FTP logins srcftpd (password kSourcePassword; INDEX.PHP in public_html,
//   public_html/blog, Site.Test, a directory named index.html) and srcftpe
//   (an empty login directory);
// - MariaDB: shop_wp (two InnoDB tables, five rows, a view) and MySQL_Data
//   (one MyISAM table, one row), read by disc (kDiscPassword); sysonly
//   (kDiscPassword) reads the system schemas only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "livemig/conn.hpp"
#include "livemig/source_bed_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::livemig {

inline constexpr const char* kDiscPassword = "disc-pw-61";
inline constexpr size_t kDaMediaBytes = 100000;

// Outside the beds: the fixtures above, once per source bed.
inline void prepareDiscoverySource() {
  if (std::getenv("KELVRA_IN_BED")) return;
  testing::Bed& b = SourceBed();
  if (b.Sh("test -e /run/lm-disc-ready").status == 0) return;
  std::string script = std::string("export PW='S3cr'\\''et pw' DPW='") + kDiscPassword + "'\n" + R"SH(set -e
id srcdisc >/dev/null 2>&1 || useradd -m -s /bin/bash srcdisc
id srcroot >/dev/null 2>&1 || useradd -M -d / -s /bin/bash srcroot
id srcbare >/dev/null 2>&1 || useradd -m -s /bin/bash srcbare
id srcquiet >/dev/null 2>&1 || useradd -m -s /bin/true srcquiet
id srcftpd >/dev/null 2>&1 || useradd -m -s /bin/bash srcftpd
id srcftpe >/dev/null 2>&1 || useradd -M -d /srv/lmftpe -s /bin/bash srcftpe
printf '%s\n' "srcdisc:$PW" "srcroot:$PW" "srcbare:$PW" "srcquiet:$PW" "srcftpd:$PW" "srcftpe:$PW" | chpasswd
mkdir -p /etc/ssh/lm-keys /srv/lmbare/bin
ln -sf /usr/bin/id /usr/bin/uname /srv/lmbare/bin/
cat > /etc/ssh/sshd_config.d/zz-lmdisc.conf <<'EOF'
Match User srcroot,srcbare,srcquiet
  AuthorizedKeysFile /etc/ssh/lm-keys/%u
Match User srcbare
  SetEnv PATH=/srv/lmbare/bin
EOF
sshd -t
systemctl restart ssh.service

h=/home/srcdisc
rm -rf $h/public_html $h/domains $h/crm $h/site $h/site2
mkdir -p $h/public_html/blog $h/domains/Shop.Example.COM/public_html $h/crm $h/site $h/site2
echo '<?php require "wp-load.php";' > $h/public_html/index.php
printf "<?php\ndefine('DB_NAME', 'shop_wp');\ndefine('DB_USER', 'wp');\n" > $h/public_html/wp-config.php
echo blog > $h/public_html/blog/index.php
echo shop > $h/domains/Shop.Example.COM/public_html/index.html
echo '<?php' > $h/crm/index.php; echo '#!/usr/bin/env php' > $h/crm/artisan
printf 'APP_NAME=crm\nDB_DATABASE=crm\n' > $h/crm/.env
echo '<?php' > $h/site/index.php
printf "<?php\nclass JConfig {\n\tpublic \$db = 'joomla_site';\n}\n" > $h/site/configuration.php
echo two > $h/site2/index.html
chown -R srcdisc:srcdisc $h

d=/srv/lmda/domains/Deep.Example.NET/public_html
mkdir -p $d/media; echo '<?php' > $d/index.php
mountpoint -q $d/media || mount -t tmpfs -o size=1m lmda $d/media
head -c )SH" + std::to_string(kDaMediaBytes) + R"SH( /dev/zero > $d/media/clip.bin

rm -rf /srv/lmmany
for i in $(seq -w 1 61); do mkdir -p /srv/lmmany/r$i; echo $i > /srv/lmmany/r$i/index.html; done

f=/home/srcftpd
rm -rf $f/public_html $f/Site.Test $f/trap $f/notes
mkdir -p $f/public_html/blog $f/Site.Test $f/trap/index.html $f/notes
echo '<?php' > $f/public_html/INDEX.PHP; echo blog > $f/public_html/blog/index.html
echo site > $f/Site.Test/index.htm; echo x > $f/trap/index.html/x.txt; echo n > $f/notes/readme.txt
chown -R srcftpd:srcftpd $f
rm -rf /srv/lmftpe; mkdir -p /srv/lmftpe; chown srcftpe:srcftpe /srv/lmftpe

mysql <<EOF
CREATE DATABASE IF NOT EXISTS shop_wp;
CREATE TABLE IF NOT EXISTS shop_wp.wp_posts (id INT PRIMARY KEY) ENGINE=InnoDB;
CREATE TABLE IF NOT EXISTS shop_wp.wp_options (id INT PRIMARY KEY) ENGINE=InnoDB;
INSERT IGNORE INTO shop_wp.wp_posts VALUES (1),(2),(3);
INSERT IGNORE INTO shop_wp.wp_options VALUES (1),(2);
CREATE OR REPLACE VIEW shop_wp.recent AS SELECT id FROM shop_wp.wp_posts;
CREATE DATABASE IF NOT EXISTS MySQL_Data;
CREATE TABLE IF NOT EXISTS MySQL_Data.t (id INT PRIMARY KEY) ENGINE=MyISAM;
INSERT IGNORE INTO MySQL_Data.t VALUES (1);
CREATE USER IF NOT EXISTS 'disc'@'%' IDENTIFIED BY '$DPW';
GRANT ALL PRIVILEGES ON shop_wp.* TO 'disc'@'%';
GRANT ALL PRIVILEGES ON \`MySQL\_Data\`.* TO 'disc'@'%';
CREATE USER IF NOT EXISTS 'sysonly'@'%' IDENTIFIED BY '$DPW';
EOF
touch /run/lm-disc-ready
)SH";
  testing::BedResult r = b.Sh(script);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

// Inside the node: a migration of web1 under a test root of its own, with
// its key pair.
struct KeyedMigration {
  kelvra::testing::ScopedRoot root;
  LiveMigration m;
  std::string publicLine;

  KeyedMigration() {
    auto made = CreateLiveMigration("web1");
    EXPECT_TRUE(made) << made.error().Message();
    if (made) m = *made;
    auto keys = liveKeypair(m);
    EXPECT_TRUE(keys) << keys.error().Message();
    if (keys) publicLine = keys->publicLine;
  }
};

// Inside the node: the migration's public key in /etc/ssh/lm-keys for each
// of the users, written as root through srchost's sudo.
inline void authorizeAsRoot(const LiveMigration& m, const std::string& publicLine, const std::string& users) {
  liveCredentials host;
  host.SSH = liveSSHCredential{.Host = kSourceAddr, .User = "srchost", .Password = kSourcePassword};
  ASSERT_FALSE(installSourceKey(nullptr, m, host, publicLine));
  auto t = liveSSH(m, host);
  ASSERT_TRUE(t) << t.error().Message();
  std::string files;
  for (size_t from = 0; from < users.size();) {
    size_t sp = users.find(' ', from);
    if (sp == std::string::npos) sp = users.size();
    files += " " + imports::shellQuote("/etc/ssh/lm-keys/" + users.substr(from, sp - from));
    from = sp + 1;
  }
  auto a = t->Output("printf '%s\\n' " + imports::shellQuote(publicLine) + " | sudo -n tee" + files + " >/dev/null");
  ASSERT_FALSE(a.err) << a.err.Message();
}

}  // namespace kelvra::livemig
