// The JetBackup, Installatron and Releem drivers through the addon
// operations in the bed, run in-process inside it as root (the test binary
// runs itself there). The vendors' files come from an HTTPS server on the
// bed's loopback whose test CA joins the bed's trust store.
//
// None of the three products is in Debian, so contract fakes stand in for
// what the vendors ship, each doing only what the node relies on:
//   - JetBackup: a local apt repository signed with a key the test makes,
//     served from the bed's disk, holding "jetapps" (a /usr/bin/jetapps that
//     installs or removes a package through apt) and "jetbackup5-linux"
//     (carrying jetbackup5.service); the "jetapps-repo" package that adds its
//     sources comes over HTTPS. The node's own steps (key, repository
//     package, suite pin, simulation, apt, systemd) are the real ones.
//   - Installatron: a repair script run by the bed's real PHP 8.2, standing
//     in for the node's PHP runtimes.
//   - Releem: an installer that records its environment and lays out an
//     agent and its unit; the login is made on the bed's real MariaDB.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "addons/addon.hpp"
#include "addons/installatron.hpp"
#include "addons/jetbackup.hpp"
#include "addons/ops.hpp"
#include "addons/register.hpp"
#include "addons/releem.hpp"
#include "addons/vendors.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "testsupport/https_files.hpp"
#include "testsupport/inbed.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "textfmt/text.hpp"

namespace kelvra::addons::drivers_bed {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using kelvra::testing::HttpsFiles;
using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;

std::string sh(const std::string& script) {
  sys::Completed r = ShellInBed(script);
  EXPECT_FALSE(r.err) << script << "\n" << r.out << r.errout;
  return r.out;
}

const opreg::Failure* failure(const base::Error& err) { return base::As<opreg::Failure>(err); }

bool logged(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The HTTPS server with its CA trusted, vendors.yaml naming it for the given
// downloads, the node record and the addon operations registered.
class DriverBed {
 public:
  DriverBed(const state::NodeState& node, const std::map<std::string, std::string>& downloads,
            const std::string& extra = "") {
    sys::Completed trust = ShellInBed("cat " + files.caFile() + " >> /etc/ssl/certs/ca-certificates.crt");
    EXPECT_FALSE(trust.err) << trust.errout;
    std::string yaml = "downloads:\n";
    for (const auto& [key, path] : downloads) yaml += "    " + key + ":\n        url: " + files.base() + path + "\n";
    testing::WriteFile(std::string(kVendorsFile), yaml + extra);
    EXPECT_TRUE(node.Save());
    static bool registered = false;
    if (!registered) {
      registerAddons();
      registerAddonHooks();
      testing::FillReconcileSteps();
      registered = true;
    }
  }
  void clear() { log.clear(), warnings.clear(); }

  HttpsFiles files;
  std::vector<std::string> log, warnings;
  opreg::Ctx ctx{.Log = [this](const std::string& l) { log.push_back(l); },
                 .Warn = [this](const std::string& l) { warnings.push_back(l); }};
};

// The bed's /etc/os-release as a file naming that codename (none for ""),
// the image's link put back afterwards.
struct Release {
  void set(const std::string& codename) {
    sh("rm -f /etc/os-release && printf 'NAME=Ubuntu\\n%s\\n' '" +
       (codename.empty() ? std::string() : "VERSION_CODENAME=" + codename) + "' > /etc/os-release");
  }
  ~Release() { sh("ln -sfn ../usr/lib/os-release /etc/os-release"); }
};

// The JetApps repository: a signing key, the repository package, and two
// suites under file:/srv/jetapps. On "noble" JetBackup installs; on "jammy"
// it needs a library the release does not have, as JetApps' packages do on
// releases they were not built for.
constexpr const char* kJetAppsRepo = R"SH(
set -e
W=/tmp/jetapps-build; rm -rf $W /srv/jetapps; mkdir -p $W
export GNUPGHOME=$W/gnupg; mkdir -m 0700 $GNUPGHOME
gpg --batch --quiet --passphrase '' --quick-gen-key 'Kelvra bed JetApps <repo@bed.test>' ed25519 sign never
gpg --armor --export > $W/jetapps.key
R=/srv/jetapps/repo.jetapps.test/ubuntu
deb() {  # name version suite depends; the tree in $W/$1
  mkdir -p $W/$1/DEBIAN $R/pool/$3
  printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: bed <bed@bed.test>\nDescription: bed stand-in\n' $1 $2 > $W/$1/DEBIAN/control
  [ -n "$4" ] && echo "Depends: $4" >> $W/$1/DEBIAN/control
  dpkg-deb -Zgzip --build $W/$1 $R/pool/$3/$1_$2_all.deb >/dev/null
}
mkdir -p $W/jetapps-repo/etc/apt/sources.list.d
echo 'deb [signed-by=/usr/share/keyrings/jetapps-archive-keyring.gpg] file:/srv/jetapps/repo.jetapps.test/ubuntu focal/base main' \
  > $W/jetapps-repo/etc/apt/sources.list.d/jetapps-kelvra.list
deb jetapps-repo 1.0 any ""
mv $R/pool/any/jetapps-repo_1.0_all.deb $W/jetapps-repo.deb
mkdir -p $W/jetapps/usr/bin
cat > $W/jetapps/usr/bin/jetapps <<'JETAPPS'
#!/bin/bash
echo "$*" >> /var/log/jetapps-fake.calls
case "$1" in
  --install) apt-get install -y -qq "$2" && systemctl daemon-reload ;;
  --remove) apt-get remove -y -qq "$2" && systemctl daemon-reload ;;
  *) echo "jetapps: unknown command $1"; exit 2 ;;
esac
JETAPPS
chmod 0755 $W/jetapps/usr/bin/jetapps
deb jetapps 2.1 noble ""
mkdir -p $W/jetbackup5-linux/lib/systemd/system
printf '[Unit]\nDescription=JetBackup 5 (bed stand-in)\n[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n' \
  > $W/jetbackup5-linux/lib/systemd/system/jetbackup5.service
deb jetbackup5-linux 5.3.1 noble ""
rm -rf $W/jetbackup5-linux/lib
deb jetbackup5-linux 5.3.1 jammy "libzip4-jetapps"
for s in noble jammy; do
  D=dists/$s/base; mkdir -p $R/$D/main/binary-amd64
  (cd $R && apt-ftparchive packages pool/$s > $D/main/binary-amd64/Packages)
  apt-ftparchive -o APT::FTPArchive::Release::Suite=$s/base -o APT::FTPArchive::Release::Architectures=amd64 \
    -o APT::FTPArchive::Release::Components=main release $R/$D > $W/Release
  mv $W/Release $R/$D/Release
  gpg --batch --yes --clearsign -o $R/$D/InRelease $R/$D/Release
done
gpgconf --kill gpg-agent
)SH";

TEST(AddonDriversInBed, JetBackupFromItsRepository) {
  if (!InBed()) return;
  sh(kJetAppsRepo);
  DriverBed bed({.Hostname = "node1.bed.test", .Roles = {"web"}},
                {{"jetapps-key", "/jetapps.key"}, {"jetapps-repo", "/jetapps-repo.deb"}},
                "repos:\n    jetapps: repo.jetapps.test\n");
  bed.files.Put("/jetapps.key", testing::ReadFile("/tmp/jetapps-build/jetapps.key"));
  bed.files.Put("/jetapps-repo.deb", testing::ReadFile("/tmp/jetapps-build/jetapps-repo.deb"));
  Release release;

  // Releases JetApps does not build for are refused before apt is touched.
  for (const auto& [codename, quoted] : {std::pair{"trixie", "\"trixie\""}, std::pair{"", "\"\""}}) {
    release.set(codename);
    auto refused = addonInstall(bed.ctx, {.Addon = "jetbackup"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(failure(refused.error())->Code, "addon_preflight_failed");
    EXPECT_THAT(refused.error().Message(),
                HasSubstr("JetApps publishes no repository for Ubuntu " + std::string(quoted) +
                          " (it has bionic, focal, jammy, noble)"));
    base::Error direct = ensureJetAppsRepo(bed.ctx);
    ASSERT_TRUE(direct);
    EXPECT_EQ(failure(direct)->Code, "addon_unavailable");
    EXPECT_EQ(direct.Message(), "JetApps publishes no repository for Ubuntu " + std::string(quoted));
  }
  EXPECT_EQ(sh("ls /usr/share/keyrings/jetapps-archive-keyring.gpg /etc/apt/sources.list.d/jetapps-* 2>/dev/null; true"),
            "");

  // A release whose suite cannot install the product: apt's own words, and
  // no JetApps source left behind.
  release.set("jammy");
  auto unavailable = addonInstall(bed.ctx, {.Addon = "jetbackup"});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(failure(unavailable.error())->Code, "addon_unavailable") << unavailable.error().Message();
  EXPECT_THAT(unavailable.error().Message(), HasSubstr("jetbackup5-linux cannot be installed on this node:\n"));
  EXPECT_THAT(unavailable.error().Message(), HasSubstr("\nE: Unable to correct problems, you have held broken packages."));
  EXPECT_THAT(unavailable.error().Message(),
              HasSubstr("\n\nNothing was installed. The node's own restic backup role is unaffected."));
  EXPECT_TRUE(logged(bed.log, "adding the JetApps signing key"));
  EXPECT_TRUE(logged(bed.log, "pinned jetapps-kelvra.list to the jammy suite"));
  EXPECT_TRUE(logged(bed.log, "removed the JetApps apt sources"));
  EXPECT_EQ(sh("ls /etc/apt/sources.list.d/jetapps-* 2>/dev/null; ls /usr/share/keyrings/jetapps-archive-keyring.gpg"),
            "/usr/share/keyrings/jetapps-archive-keyring.gpg\n");
  EXPECT_EQ(sh("ls /tmp | grep -c kelvra-jetapps- || true"), "0\n");
  EXPECT_FALSE(state::LoadNode()->HasAddon("jetbackup"));

  // The kept repository package would bring no sources back; purge it so
  // the install fetches it again.
  sh("dpkg -P jetapps-repo >/dev/null");
  release.set("noble");
  bed.clear();
  auto view = addonInstall(bed.ctx, {.Addon = "jetbackup"});
  ASSERT_TRUE(view) << view.error().Message() << "\n" << textfmt::Join(bed.log, "\n");
  EXPECT_FALSE(logged(bed.log, "adding the JetApps signing key"));
  EXPECT_TRUE(logged(bed.log, "installing the JetApps repository package"));
  EXPECT_TRUE(logged(bed.log, "pinned jetapps-kelvra.list to the noble suite"));
  EXPECT_TRUE(logged(bed.log, "installing jetbackup5-linux (stable tier) through the JetApps CLI"));
  EXPECT_TRUE(view->Running);
  EXPECT_EQ(view->Service, "jetbackup5.service");
  EXPECT_EQ(view->Version, "5.3.1");
  EXPECT_EQ(sh("cat /var/log/jetapps-fake.calls"), "--install jetbackup5-linux stable\n");
  EXPECT_EQ(sh("systemctl is-active jetbackup5.service; systemctl is-enabled jetbackup5.service"), "active\nenabled\n");
  EXPECT_EQ(sh("cat /etc/apt/sources.list.d/jetapps-kelvra.list"),
            "deb [signed-by=/usr/share/keyrings/jetapps-archive-keyring.gpg] "
            "file:/srv/jetapps/repo.jetapps.test/ubuntu noble/base main\n");
  const auto node = state::LoadNode();
  const Addon* rec = node->FindAddon("jetbackup");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Setting("unit"), "jetbackup5.service");
  EXPECT_EQ(rec->Setting("ui"), "https://node1.bed.test:3035/");
  ASSERT_EQ(rec->Ports.size(), 1u);
  EXPECT_TRUE(rec->Ports[0].AllowFrom.empty());  // the UI stays closed
  EXPECT_EQ(sh("nft list ruleset | grep -w 3035 || true"), "");

  // The node reconcile puts the pin back.
  sh("sed -i 's| noble/base | focal/base |' /etc/apt/sources.list.d/jetapps-kelvra.list");
  bed.clear();
  ASSERT_FALSE(reconcileJetBackup(bed.ctx, *node));
  EXPECT_EQ(bed.log, std::vector<std::string>{"pinned jetapps-kelvra.list to the noble suite"});
  bed.clear();
  ASSERT_FALSE(reconcileJetBackup(bed.ctx, *node));
  EXPECT_TRUE(bed.log.empty());

  // Removal: the unit stops, the product goes with its sources; the keyring
  // and the JetApps tool stay.
  auto removed = addonRemove(bed.ctx, {.Addon = "jetbackup"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(bed.warnings.empty()) << textfmt::Join(bed.warnings, "\n");
  EXPECT_EQ(sh("systemctl is-active jetbackup5.service || true"), "inactive\n");
  EXPECT_EQ(jetbackupVersion(), "");
  EXPECT_EQ(sh("ls /etc/apt/sources.list.d/jetapps-* 2>/dev/null; ls /usr/share/keyrings/jetapps-archive-keyring.gpg "
               "/usr/bin/jetapps"),
            "/usr/bin/jetapps\n/usr/share/keyrings/jetapps-archive-keyring.gpg\n");

  sh("dpkg -P jetapps jetapps-repo jetbackup5-linux >/dev/null 2>&1; "
     "rm -rf /srv/jetapps /tmp/jetapps-build /usr/share/keyrings/jetapps-archive-keyring.gpg "
     "/var/log/jetapps-fake.calls; systemctl daemon-reload");
}

// The vendor's repair script as far as the node relies on it: it installs
// the product's settings with its version and its data.
constexpr const char* kRepair = R"PHP(<?php
@mkdir('/var/installatron', 0755, true);
file_put_contents('/var/installatron/state', 'ok');
file_put_contents('/usr/local/installatron/etc/settings.ini', "[installatron]\nversion=9.1.2\n");
file_put_contents('/var/log/installatron-fake.runs', implode(' ', array_slice($argv, 1)) . "\n", FILE_APPEND);
echo "Installatron installed\n";
)PHP";

constexpr const char* kRefusingRepair = R"PHP(<?php
@mkdir('/var/installatron/partial', 0755, true);
echo "checking this node\nthis server's operating system is not supported\nAborting.\n";
)PHP";

TEST(AddonDriversInBed, InstallatronOnANodeRuntime) {
  if (!InBed()) return;
  // 84 is PHP 8.2 with its SQLite extension; 83 starts without it.
  sh("rm -rf /opt/kelvra/php /usr/local/installatron /var/installatron /var/log/installatron-fake.runs; "
     "mkdir -p /opt/kelvra/php/84/bin /opt/kelvra/php/83/bin && ln -s /usr/bin/php8.2 /opt/kelvra/php/84/bin/php && "
     "printf '#!/bin/sh\\nexec /usr/bin/php8.2 -n \"$@\"\\n' > /opt/kelvra/php/83/bin/php && "
     "chmod 755 /opt/kelvra/php/83/bin/php");
  DriverBed bed({.Hostname = "node1.bed.test", .Roles = {"web"}},
                {{"installatron-php-ini", "/php.ini"}, {"installatron-repair", "/repair"}});
  bed.files.Put("/php.ini", "; the vendor's bootstrap php.ini\n");
  bed.files.Put("/repair", kRefusingRepair);

  auto noSQLite = addonInstall(bed.ctx, {.Addon = "installatron", .PHP = "8.3"});
  ASSERT_FALSE(noSQLite);
  EXPECT_EQ(failure(noSQLite.error())->Code, "addon_preflight_failed");
  EXPECT_THAT(noSQLite.error().Message(),
              HasSubstr("/opt/kelvra/php/83/bin/php has no sqlite3 extension; Installatron stores its state in SQLite"));

  // The vendor's bootstrap refuses: nothing stays in /var/installatron.
  auto refused = addonInstall(bed.ctx, {.Addon = "installatron"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(failure(refused.error())->Code, "addon_unavailable");
  EXPECT_EQ(refused.error().Message(),
            "Installatron's bootstrap refused this node:\nchecking this node\nthis server's operating system is not "
            "supported\nAborting.\n\nNothing was installed. See docs/addons.md for the two routes around it.");
  EXPECT_EQ(sh("ls -d /var/installatron /usr/local/installatron 2>/dev/null; true"), "");
  EXPECT_FALSE(state::LoadNode()->HasAddon("installatron"));

  // 83 with its extension: the series is recorded and --force keeps it.
  sh("ln -sfn /usr/bin/php8.2 /opt/kelvra/php/83/bin/php");
  bed.files.Put("/repair", kRepair);
  bed.clear();
  auto view = addonInstall(bed.ctx, {.Addon = "installatron", .PHP = "8.3", .Hostname = "apps.bed.test"});
  ASSERT_TRUE(view) << view.error().Message();
  EXPECT_TRUE(logged(bed.log, "Installatron's runtime is kelvra-php83 (/opt/kelvra/php/83/bin/php)"));
  EXPECT_TRUE(logged(bed.log, "running Installatron's own bootstrap on kelvra-php83"));
  EXPECT_TRUE(view->Running);
  EXPECT_EQ(view->Version, "9.1.2");
  EXPECT_EQ(view->Settings, (std::map<std::string, std::string>{{"hostname", "apps.bed.test"},
                                                                {"php", "83"},
                                                                {"runtime", "/opt/kelvra/php/83/bin/php"}}));
  EXPECT_EQ(sh("readlink /usr/local/installatron/bin/run"), "/opt/kelvra/php/83/bin/php\n");
  EXPECT_THAT(sh("cat /var/log/installatron-fake.runs"), HasSubstr("-f\n"));
  bed.clear();
  ASSERT_TRUE(addonInstall(bed.ctx, {.Addon = "installatron", .Force = true}));
  EXPECT_TRUE(logged(bed.log, "running Installatron's own bootstrap on kelvra-php83"));
  EXPECT_FALSE(logged(bed.log, "Installatron's runtime is kelvra-php83 (/opt/kelvra/php/83/bin/php)"));
  state::NodeState node = *state::LoadNode();
  EXPECT_EQ(node.FindAddon("installatron")->Setting("php"), "83");

  // The node reconcile: a correct link logs nothing, a missing one comes
  // back, and a runtime that went only warns.
  bed.clear();
  ASSERT_FALSE(reconcileAddons(bed.ctx, node, {}));
  EXPECT_FALSE(logged(bed.log, "Installatron's runtime is kelvra-php83 (/opt/kelvra/php/83/bin/php)"));
  sh("rm /usr/local/installatron/bin/run");
  ASSERT_FALSE(reconcileAddons(bed.ctx, node, {}));
  EXPECT_TRUE(logged(bed.log, "Installatron's runtime is kelvra-php83 (/opt/kelvra/php/83/bin/php)"));
  sh("rm -rf /opt/kelvra/php/83");
  ASSERT_FALSE(reconcileAddons(bed.ctx, node, {}));
  EXPECT_TRUE(
      logged(bed.warnings, "warning: Installatron's runtime kelvra-php83 is not installed; its pages will not run"));

  ASSERT_TRUE(addonRemove(bed.ctx, {.Addon = "installatron"}));
  EXPECT_EQ(sh("ls -d /var/installatron /usr/local/installatron 2>/dev/null; ls /opt/kelvra/php/84/bin/php"),
            "/opt/kelvra/php/84/bin/php\n");
  sh("rm -rf /opt/kelvra/php /var/log/installatron-fake.runs");
}

// The vendor's installer: it records its environment (never its arguments,
// which carry no secret), lays out the agent and its unit, whose start
// writes the version line to the journal, and in "uninstall" mode takes the
// unit away again.
constexpr const char* kReleemInstaller = R"SH(#!/bin/bash
env | grep '^RELEEM_' | sort > /var/log/releem-fake.env
echo "args: $*" >> /var/log/releem-fake.args
if [ "$1" = uninstall ]; then
  rm -f /etc/systemd/system/releem-agent.service; systemctl daemon-reload; exit 0
fi
mkdir -p /opt/releem
printf '#!/bin/sh\nexit 0\n' > /opt/releem/releem-agent && chmod 755 /opt/releem/releem-agent
printf '[Service]\nExecStart=/bin/sh -c "echo Releem-agent version is v1.22.1; exec sleep infinity"\n[Install]\nWantedBy=multi-user.target\n' \
  > /etc/systemd/system/releem-agent.service
systemctl daemon-reload
echo "Releem-agent version is 1.22.0" >> /var/log/releem-install.log
)SH";

std::string releemLogins() {
  return sh("mysql -N -e \"SELECT COUNT(*) FROM mysql.user WHERE user='releem'\"");
}

TEST(AddonDriversInBed, ReleemOnTheBedsMariaDB) {
  if (!InBed()) return;
  sh("systemctl start mariadb && rm -f /etc/my.cnf /var/log/releem-fake.* /var/log/releem-install.log && "
     "mkdir -p /etc/kelvra/secrets && printf '# the operator\\nRELEEM_API_KEY=\"key-1\"\\n"
     "RELEEM_QUERY_OPTIMIZATION=True\\nRELEEM_HOSTNAME=\\n' > /etc/kelvra/secrets/releem.env && "
     "chmod 600 /etc/kelvra/secrets/releem.env && printf '# the administrator\\n' > /etc/my.cnf");
  DriverBed bed({.Hostname = "db1.bed.test", .Roles = {"db"}}, {{"releem-installer", "/install.sh"}});
  bed.files.Put("/install.sh", kReleemInstaller);
  const std::string grants = "mysql -N -e \"SHOW GRANTS FOR 'releem'@'localhost'\"";

  auto view = addonInstall(bed.ctx, {.Addon = "releem"});
  ASSERT_TRUE(view) << view.error().Message() << "\n" << textfmt::Join(bed.warnings, "\n");
  const std::string stored = testing::ReadFile("/etc/kelvra/secrets/releem-mysql.pass");
  ASSERT_EQ(stored.size(), 25u);
  const std::string password = stored.substr(0, 24);
  EXPECT_EQ(sh("stat -c %a /etc/kelvra/secrets/releem-mysql.pass"), "600\n");
  EXPECT_EQ(sh("mysql -u releem -p" + password + " -N -e 'SELECT 1'"), "1\n");
  // "True" is not "true": no read grant on every database. (MariaDB shows
  // REPLICATION CLIENT by its newer name.)
  EXPECT_THAT(sh(grants), HasSubstr("GRANT PROCESS, BINLOG MONITOR, SHOW VIEW ON *.* TO `releem`@`localhost`"));
  EXPECT_EQ(sh("cat /var/log/releem-fake.env"),
            "RELEEM_API_KEY=key-1\nRELEEM_CRON_ENABLE=1\nRELEEM_DB_MEMORY_LIMIT=0\nRELEEM_HOSTNAME=\n"
            "RELEEM_INSTANCE_TYPE=local\nRELEEM_MYSQL_LOGIN=releem\nRELEEM_MYSQL_MY_CNF_PATH=/etc/my.cnf\n"
            "RELEEM_MYSQL_PASSWORD=" +
                password + "\nRELEEM_MYSQL_TYPE=1\nRELEEM_QUERY_OPTIMIZATION=True\n");
  EXPECT_EQ(sh("cat /var/log/releem-fake.args"), "args: \n");
  for (const std::string& line : bed.log) EXPECT_THAT(line, Not(HasSubstr(password)));
  EXPECT_TRUE(view->Running);
  EXPECT_EQ(view->Version, "1.22.1");  // from the agent's journal
  EXPECT_EQ(view->Settings, (std::map<std::string, std::string>{{"mysql_user", "releem"},
                                                                {"tuning_dir", "/etc/mysql/releem.conf.d"}}));
  // The hand-made my.cnf gave way to the include, which the server's tools
  // follow into the tuning directory.
  sh("printf '[mysqld]\\nmax_connections = 77\\n' > /etc/mysql/releem.conf.d/z_aiops_mysql.cnf");
  EXPECT_EQ(sh("my_print_defaults --defaults-file=/etc/my.cnf mysqld"), "--max_connections=77\n");
  EXPECT_EQ(releemAddon().Runtime({}, {}).Detail, "1 recommendation file(s) applied from /etc/mysql/releem.conf.d");

  // Exactly "true" adds the read grant; a reinstall gives a new password.
  sh("sed -i 's/=True/=true/' /etc/kelvra/secrets/releem.env");
  ASSERT_TRUE(addonInstall(bed.ctx, {.Addon = "releem", .Force = true}));
  EXPECT_THAT(sh(grants), HasSubstr("GRANT SELECT, PROCESS, BINLOG MONITOR, SHOW VIEW ON *.*"));
  EXPECT_NE(testing::ReadFile("/etc/kelvra/secrets/releem-mysql.pass"), stored);

  // Removal: the uninstaller runs, the login, its password, the tuning
  // directory and the include go; the server restarts without them.
  bed.clear();
  auto removed = addonRemove(bed.ctx, {.Addon = "releem"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_TRUE(bed.warnings.empty()) << textfmt::Join(bed.warnings, "\n");
  EXPECT_TRUE(logged(bed.log, "restarting mariadb so the recommended settings stop applying"));
  EXPECT_EQ(sh("tail -n1 /var/log/releem-fake.args"), "args: uninstall\n");
  EXPECT_EQ(releemLogins(), "0\n");
  EXPECT_EQ(sh("ls -d /etc/my.cnf /etc/mysql/releem.conf.d /opt/releem /etc/kelvra/secrets/releem-mysql.pass "
               "2>/dev/null; systemctl is-active mariadb"),
            "active\n");

  // An install that stops at the download: its clean-up still drops the
  // login and takes the include and the password away; a hand-made my.cnf
  // is no business of removal.
  testing::WriteFile(std::string(kVendorsFile),
                     "downloads:\n    releem-installer:\n        url: " + bed.files.base() + "/missing.sh\n");
  bed.clear();
  auto stopped = addonInstall(bed.ctx, {.Addon = "releem"});
  ASSERT_FALSE(stopped);
  EXPECT_THAT(stopped.error().Message(), HasSubstr("downloading " + bed.files.base() + "/missing.sh"));
  EXPECT_THAT(textfmt::Join(bed.warnings, "\n"), HasSubstr("warning: could not download the Releem uninstaller ("));
  EXPECT_EQ(releemLogins(), "0\n");
  EXPECT_EQ(sh("ls /etc/my.cnf /etc/kelvra/secrets/releem-mysql.pass 2>/dev/null; true"), "");
  sh("printf '# the administrator\\n' > /etc/my.cnf");
  ASSERT_FALSE(removeReleemInclude());
  EXPECT_EQ(sh("cat /etc/my.cnf"), "# the administrator\n");
  sh("rm -f /etc/my.cnf /etc/kelvra/secrets/releem.env /var/log/releem-fake.* /var/log/releem-install.log");
}

}  // namespace
}  // namespace kelvra::addons::drivers_bed
