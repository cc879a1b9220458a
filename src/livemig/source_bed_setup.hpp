// Test and benchmark support: the old server of the live-migration beds. A
// second Debian 12 bed, "source", is joined to the node bed by a private
// link (192.0.2.1 and 192.0.2.2); setUpSource makes its daemons once:
// - sshd on 192.0.2.1:22: srcpw logs in with a password or a key, srckey
//   with public keys only, srchost (whose commands find ~/bin first and who
//   may use sudo) with either; all three have kSourcePassword;
// - proftpd for srcftp (password kFTPPassword, which holds lftp's command
//   separators): plain on 2121, explicit TLS on 21, implicit TLS on 990;
// - MariaDB on 192.0.2.1:3306 with the login migr (kMySQLPassword) on every
//   database whose name begins with "src".
#pragma once

#include <stdexcept>
#include <string>
#include <tuple>

#include "testsupport/bed.hpp"

namespace kelvra::livemig {

// The scripts below repeat this address as plain text in the sshd, proftpd and MariaDB settings
// and in the port check, so a new value has to be changed there too.
inline constexpr const char* kSourceAddr = "192.0.2.1";
// Holds a quote and a space, so code that puts it into a command without proper quoting fails. The
// environment line in setUpSource spells it out again, and the two must stay equal.
inline constexpr const char* kSourcePassword = "S3cr'et pw";
inline constexpr const char* kFTPPassword = "a;!touch /tmp/lftp-marker";
inline constexpr const char* kMySQLPassword = "migr-pw-42";

// Every file name contains the port, so three servers can run side by side. The passive range is
// 40000 plus the port and the 20 ports after it: 42121 to 42141 for 2121, 40021 to 40041 for 21,
// and 40990 to 41010 for 990. They don't overlap.
inline std::string proftpdConf(int port, bool tls, bool implicit) {
  const std::string p = std::to_string(port);
  std::string c = "ServerName \"lm\"\nServerType standalone\nDefaultServer on\nPort " + p +
                  "\nDefaultAddress 192.0.2.1\nSocketBindTight on\nUseIPv6 off\nUser nobody\nGroup nogroup\n"
                  "PidFile /run/lmftp-" + p + ".pid\nScoreboardFile /run/lmftp-" + p + ".score\n"
                  "DelayTable /run/lmftp-" + p + ".delay\nSystemLog /run/lmftp-" + p + ".log\n"
                  "WtmpLog off\nRequireValidShell off\nUseReverseDNS off\nDefaultRoot ~\n"
                  "AuthOrder mod_auth_unix.c\nPassivePorts " + std::to_string(40000 + port) + " " +
                  std::to_string(40000 + port + 20) + "\n<Directory ~>\n  AllowOverwrite on\n</Directory>\n";
  // Without TLS the module isn't loaded at all, and the implicit argument has no effect.
  if (tls) {
    c += "ModulePath /usr/lib/proftpd\nLoadModule mod_tls.c\nTLSEngine on\nTLSProtocol TLSv1.2 TLSv1.3\n"
         "TLSRSACertificateFile /etc/ssl/certs/ssl-cert-snakeoil.pem\n"
         "TLSRSACertificateKeyFile /etc/ssl/private/ssl-cert-snakeoil.key\nTLSRequired on\nTLSVerifyClient off\n"
         "TLSLog /run/lmftp-" + p + ".tls.log\n";
    // Both variants accept a data connection that doesn't resume the TLS session of the control
    // connection. Implicit mode starts TLS at once, before any FTP command.
    c += implicit ? "TLSOptions NoSessionReuseRequired UseImplicitSSL\n" : "TLSOptions NoSessionReuseRequired\n";
  }
  return c;
}

// Builds one shell script and runs it in a single call. Users, tables and rows are created only
// where they are absent, so a second run on the same bed gets through and just restarts the
// daemons.
inline void setUpSource(testing::Bed& b) {
  // The raw string needs the SH delimiter because the script itself contains a closing bracket
  // followed by a quote. In the SQL part the here-document is unquoted so that $MYPW is filled in,
  // which is why the backquotes there are escaped.
  std::string script = std::string(R"SH(set -e
for u in srcpw srckey srcftp srchost; do id $u >/dev/null 2>&1 || useradd -m -s /bin/bash $u; done
printf '%s\n' "srcpw:$PW" "srckey:$PW" "srcftp:$FTPPW" "srchost:$PW" | chpasswd
# srchost's commands find its own stand-ins first; it may use sudo.
mkdir -p /home/srchost/bin; chown srchost:srchost /home/srchost/bin
echo 'srchost ALL=(ALL) NOPASSWD: ALL' > /etc/sudoers.d/srchost
ssh-keygen -A >/dev/null
cat > /etc/ssh/sshd_config.d/lm.conf <<'EOF'
ListenAddress 192.0.2.1
PasswordAuthentication yes
KbdInteractiveAuthentication no
Match User srckey
  PasswordAuthentication no
Match User srchost
  SetEnv PATH=/home/srchost/bin:/usr/local/bin:/usr/bin:/bin
EOF
systemctl restart ssh.service
mkdir -p '/home/srcftp/site/-odd name;!x'
echo hello > '/home/srcftp/site/-odd name;!x/index.html'
chown -R srcftp:srcftp /home/srcftp
cat > /etc/mysql/mariadb.conf.d/99-lm.cnf <<'EOF'
[mysqld]
bind-address = 192.0.2.1
skip-name-resolve
EOF
systemctl restart mariadb
mysql <<EOF
CREATE DATABASE IF NOT EXISTS srcdb;
CREATE TABLE IF NOT EXISTS srcdb.t1 (id INT PRIMARY KEY);
INSERT IGNORE INTO srcdb.t1 VALUES (1),(2),(3);
CREATE USER IF NOT EXISTS 'migr'@'%' IDENTIFIED BY '$MYPW';
GRANT ALL PRIVILEGES ON \`src%\`.* TO 'migr'@'%';
GRANT SELECT ON mysql.proc TO 'migr'@'%';
CREATE DATABASE IF NOT EXISTS srcempty;
CREATE DATABASE IF NOT EXISTS srcbig;
CREATE TABLE IF NOT EXISTS srcdb.m1 (id INT) ENGINE=MyISAM;
CREATE TABLE IF NOT EXISTS srcdb.m2 (id INT) ENGINE=MyISAM;
CREATE TABLE IF NOT EXISTS srcdb.m3 (id INT) ENGINE=MyISAM;
CREATE TABLE IF NOT EXISTS srcdb.a1 (id INT) ENGINE=Aria;
CREATE TABLE IF NOT EXISTS srcdb.a2 (id INT) ENGINE=Aria;
INSERT INTO srcdb.m1 SELECT * FROM (SELECT 1 UNION SELECT 2) x WHERE NOT EXISTS (SELECT 1 FROM srcdb.m1);
CREATE OR REPLACE VIEW srcdb.v1 AS SELECT id FROM srcdb.t1;
CREATE TABLE IF NOT EXISTS srcdb.audit (id INT);
USE srcdb;
CREATE OR REPLACE DEFINER=root@localhost TRIGGER t1_ins AFTER INSERT ON t1 FOR EACH ROW INSERT INTO audit VALUES (NEW.id);
CREATE OR REPLACE DEFINER=root@localhost PROCEDURE twice(IN x INT) SELECT x * 2;
CREATE TABLE IF NOT EXISTS srcbig.big (id INT PRIMARY KEY AUTO_INCREMENT, pad VARCHAR(255)) ENGINE=InnoDB;
EOF
# 2^19 rows of 224 bytes, in one statement from MariaDB's sequence engine
# (doubling the table into itself copied it through a temporary table 19 times).
if [ "$(mysql -N -B -e 'SELECT COUNT(*) FROM srcbig.big')" = 0 ]; then
  mysql srcbig -e "INSERT INTO big (pad) SELECT REPEAT(MD5(seq), 7) FROM seq_1_to_524288"
fi
)SH");
  // Port, TLS and implicit TLS for each server: plain, explicit and implicit in turn.
  for (auto [port, tls, implicit] : {std::tuple{2121, false, false}, std::tuple{21, true, false},
                                     std::tuple{990, true, true}}) {
    const std::string p = std::to_string(port);
    script += "cat > /etc/lmftp-" + p + ".conf <<'EOF'\n" + proftpdConf(port, tls, implicit) + "EOF\n";
    // The first check is silent. Only if it fails does it run again with its output, which then
    // ends up in the exception, and set -e stops the script.
    script += "proftpd -t -c /etc/lmftp-" + p + ".conf >/dev/null 2>&1 || proftpd -t -c /etc/lmftp-" + p + ".conf\n";
    // A unit left from an earlier run would hold the name and the port. On the first run there is
    // none, and "|| true" keeps set -e from ending the script.
    script += "systemctl stop lmftp-" + p + " 2>/dev/null || true\n";
    // The -n option keeps proftpd in the foreground, so systemd can follow it as the unit's main
    // process.
    script += "systemd-run --unit=lmftp-" + p + " proftpd -n -c /etc/lmftp-" + p + ".conf\n";
  }
  // Waits up to about ten seconds, 100 tries 0.1 s apart, until all five ports listen. grep
  // returns 1 when it counts zero lines, so "|| true" is needed under set -e. On a timeout the
  // listening ports are printed for the error message.
  script += R"(for i in $(seq 100); do
  n=$(ss -ltn | grep -cE '192\.0\.2\.1:(22|21|990|2121|3306) ') || true
  [ "$n" -ge 5 ] && exit 0; sleep 0.1
done
ss -ltn; exit 1
)";
  // A single quote can't stand inside single quotes, so the string is closed, an escaped quote
  // added and the string opened again. The MariaDB password is inserted from its constant and so
  // must not contain a quote.
  const std::string env = std::string("export PW=") + "'S3cr'\\''et pw' FTPPW='a;!touch /tmp/lftp-marker' MYPW='" +
                          kMySQLPassword + "'\n";
  testing::BedResult r = b.Sh(env + script);
  // Both output streams go into the message, because the port list comes on one and most tools
  // report errors on the other.
  if (r.status != 0) throw std::runtime_error("setting up the source bed: " + r.out + r.err);
}

}  // namespace kelvra::livemig
