// The addon operations and the cPGuard driver in the bed, run in-process
// inside it (the test binary runs itself there) as root: the vendor's files
// come from an HTTPS server on the bed's loopback whose test CA joins the
// bed's trust store, the firewall is the bed's real nftables, and the node
// reconcile runs with only the addons' step doing anything in this binary.
//
// cPGuard itself cannot be installed here, so a contract fake stands in for
// its installer: it lays out /opt/cpguard (an uninstaller, its PHP as a link
// to php8.2, an agent process that ignores TERM), /etc/cron.d/cpguard, the
// user "cpguard", and a /usr/bin/cpgcli that answers the calls the node
// makes, keeping its state under /var/lib/cpgfake.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "addons/addon.hpp"
#include "addons/cpguard.hpp"
#include "addons/ops.hpp"
#include "addons/preflight.hpp"
#include "addons/register.hpp"
#include "addons/vendors.hpp"
#include "base/files.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/https_files.hpp"
#include "testsupport/inbed.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "sys/digest.hpp"

namespace kelvra::addons {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using kelvra::testing::HttpsFiles;
using kelvra::testing::InBed;
using kelvra::testing::ShellInBed;

std::string sh(const std::string& script) {
  sys::Completed r = ShellInBed(script);
  return r.out;
}

constexpr const char* kFakeCLI = R"FAKE(#!/bin/bash
# cpgcli, as far as the node uses it; every call is logged.
S=/var/lib/cpgfake
mkdir -p $S
echo "$*" >> $S/calls
case "$1 $2" in
  "--version ") printf '\033[1mcPGuard\033[0m (development build)\n' ;;
  "scanner --status")
    if pgrep -x cpguard-agent >/dev/null; then printf '\033[32mscanner:\033[0m service is running\n'
    else echo 'scanner: service is stopped'; fi ;;
  "watch --all") printf '\033[33mWatched directories:\033[0m\n'; cat $S/watched 2>/dev/null; true ;;
  "watch --add") echo "$3" >> $S/watched ;;
  "standalone-conf --update") cp /opt/cpguard/cpguard.ini $S/ini-read ;;
  *) echo "unknown command: $*"; exit 2 ;;
esac
)FAKE";

std::string installerScript() {
  return std::string(R"FAKE(#!/bin/bash
set -e
echo "$1" >> /var/log/cpgfake-installs
mkdir -p /opt/cpguard/app/setup /opt/cpguard/cpg-php-fpm/bin /opt/cpguard/bin /etc/cpguard /var/lib/cpgfake
ln -sfn /usr/bin/php8.2 /opt/cpguard/cpg-php-fpm/bin/php
echo '<?php file_put_contents("/var/log/cpgfake-uninstalls", "uninstalled\n", FILE_APPEND);' \
  > /opt/cpguard/app/setup/uninstall.php
echo '* * * * * root /opt/cpguard/bin/cpguard-agent -c true' > /etc/cron.d/cpguard
id cpguard >/dev/null 2>&1 || useradd -r -M -s /usr/sbin/nologin cpguard
cp /usr/bin/bash /opt/cpguard/bin/cpguard-agent
cat > /usr/bin/cpgcli <<'EOF'
)FAKE") + kFakeCLI + R"FAKE(EOF
chmod 755 /usr/bin/cpgcli
setsid /opt/cpguard/bin/cpguard-agent -c 'trap "" TERM; while :; do sleep 1; done' </dev/null >/dev/null 2>&1 &
printf '\033[32mcPGuard installed\033[0m\n'
)FAKE";
}

constexpr const char* kFailingInstaller = R"FAKE(#!/bin/bash
mkdir -p /opt/cpguard/app
for i in $(seq 1 30); do echo "step $i"; done
echo 'cannot reach the licence server' >&2
exit 7
)FAKE";

// The bed's side of every test: the HTTPS server with its CA trusted, the
// vendor settings pointing at it, a node with the web and mail roles and
// the addon operations registered.
class AddonBed {
 public:
  AddonBed() {
    files.Put("/cpguard_install.sh", installerScript());
    files.Put("/failing_install.sh", kFailingInstaller);
    sys::Completed trust = ShellInBed("cat " + files.caFile() + " >> /etc/ssl/certs/ca-certificates.crt");
    EXPECT_FALSE(trust.err) << trust.errout;
    pointAt("/cpguard_install.sh");
    state::NodeState node{.Hostname = "node1.bed.test", .Roles = {"web", "mail"}, .ACMEEmail = "ops@bed.test"};
    EXPECT_TRUE(node.Save());
    static bool registered = false;
    if (!registered) {
      registerAddons();
      registerAddonHooks();
      testing::FillReconcileSteps();
      registered = true;
    }
  }
  void pointAt(const std::string& path, const std::string& sha256 = "") {
    testing::WriteFile(std::string(kVendorsFile), "downloads:\n    cpguard-installer:\n        url: " + files.base() +
                                                      path + "\n" +
                                                      (sha256.empty() ? "" : "        sha256: " + sha256 + "\n"));
  }

  HttpsFiles files;
  std::vector<std::string> log, warnings;
  opreg::Ctx ctx{.Log = [this](const std::string& l) { log.push_back(l); },
                 .Warn = [this](const std::string& l) { warnings.push_back(l); }};
};

std::string ruleset9098() {
  return sh("nft list ruleset | grep -w 9098 || true");
}

const opreg::Failure* failure(const base::Error& err) { return base::As<opreg::Failure>(err); }

bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(AddonsInBed, InstallAllowReinstallAndRemoveCPGuard) {
  if (!InBed()) return;
  sh("rm -rf /var/log/cpgfake-* /var/lib/cpgfake");
  AddonBed bed;

  // Install: the preflight passes, the installer runs with the rendered
  // ini, the record is saved and the agent port opens to the management
  // addresses only.
  auto view = addonInstall(bed.ctx, {.Addon = "cpguard"});
  ASSERT_TRUE(view) << view.error().Message() << "\n" << testing::ReadFile("/var/log/cpgfake-installs");
  EXPECT_TRUE(view->Installed);
  EXPECT_TRUE(view->Running);
  EXPECT_EQ(view->ExitCode(), 0);
  EXPECT_EQ(sh("cat /var/log/cpgfake-installs"), "/etc/kelvra/rendered/cpguard/cpguard.ini\n");
  EXPECT_EQ(sh("ls /tmp | grep -c kelvra-cpguard- || true"), "0\n");
  EXPECT_TRUE(contains(bed.log, "installing cpguard"));
  EXPECT_TRUE(contains(bed.log, "cpguard  installed"));
  auto node = state::LoadNode();
  ASSERT_TRUE(node);
  const Addon* rec = node->FindAddon("cpguard");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Version, "");
  EXPECT_FALSE(rec->Installed.empty());
  EXPECT_EQ(rec->Setting("domains"), "/etc/kelvra/rendered/cpguard/domains.json");
  ASSERT_EQ(rec->Ports.size(), 1u);
  EXPECT_EQ(rec->Ports[0].AllowFrom, vendorSettingsOrDefaults().CPGuardManagement);
  EXPECT_THAT(ruleset9098(), HasSubstr(rec->Ports[0].AllowFrom[0]));
  // The installer was handed the rendered files but left the product's ini
  // its own: the reconcile after it copies the rendered one into
  // /opt/cpguard and makes the product re-read it, once.
  EXPECT_EQ(sh("grep -c '^standalone-conf --update$' /var/lib/cpgfake/calls"), "1\n");
  EXPECT_EQ(sh("cat /opt/cpguard/cpguard.ini"), sh("cat /etc/kelvra/rendered/cpguard/cpguard.ini"));
  EXPECT_EQ(sh("cat /var/lib/cpgfake/ini-read"), sh("cat /etc/kelvra/rendered/cpguard/cpguard.ini"));
  EXPECT_EQ(sh("cat /etc/kelvra/rendered/cpguard/domains.json"), "[]\n");

  auto status = addonStatus(bed.ctx, {.Addon = "cpguard"});
  ASSERT_TRUE(status);
  EXPECT_THAT(status->Text(), HasSubstr("service    cpguard-agent (cron-supervised, not a systemd unit) (running)"));
  EXPECT_THAT(status->Text(), HasSubstr("port       9098/tcp agent \xE2\x80\x94 not listening, reachable from "));
  EXPECT_TRUE(status->Preflight.empty());
  auto list = addonList(bed.ctx, {});
  ASSERT_TRUE(list);
  ASSERT_FALSE(list->Addons.empty());
  EXPECT_EQ(list->Addons[0].Name, "cpguard");
  EXPECT_THAT(list->Text(), HasSubstr("cpguard        installed  -         9098/tcp"));

  // Again: nothing to do, nothing run.
  const std::string installs = sh("cat /var/log/cpgfake-installs");
  ASSERT_TRUE(addonInstall(bed.ctx, {.Addon = "cpguard"}));
  EXPECT_EQ(bed.log.back(), "cpguard is already present (-) \xE2\x80\x94 nothing to do");

  // --allow alone: the allowlist and the firewall change, the driver and
  // the reconcile do not run.
  sh("rm -f /var/lib/cpgfake/calls");
  auto allowed = addonInstall(bed.ctx, {.Addon = "cpguard", .Allow = "192.0.2.50, 198.51.100.0/24"});
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_EQ(bed.log.back(), "cpguard is already present (-); the firewall allowlist was updated");
  EXPECT_EQ(sh("cat /var/log/cpgfake-installs"), installs);
  EXPECT_THAT(sh("cat /var/lib/cpgfake/calls"), Not(HasSubstr("standalone-conf")));
  std::string rules = ruleset9098();
  EXPECT_THAT(rules, HasSubstr("192.0.2.50"));
  EXPECT_THAT(rules, HasSubstr("198.51.100.0/24"));
  EXPECT_THAT(rules, Not(HasSubstr(vendorSettingsOrDefaults().CPGuardManagement[0])));

  // addon allow: by label, a missing label, and closed again.
  ASSERT_TRUE(addonAllow(bed.ctx, {.Addon = "cpguard", .From = "203.0.113.9", .Label = "agent"}));
  EXPECT_EQ(bed.log.back(), "cpguard: reachable from 203.0.113.9");
  EXPECT_THAT(ruleset9098(), HasSubstr("203.0.113.9"));
  EXPECT_THAT(ruleset9098(), Not(HasSubstr("192.0.2.50")));
  auto noLabel = addonAllow(bed.ctx, {.Addon = "cpguard", .From = "203.0.113.10", .Label = "ui"});
  ASSERT_FALSE(noLabel);
  EXPECT_EQ(failure(noLabel.error())->Field, "label");
  EXPECT_EQ(noLabel.error().Message(), "cpguard has no port labelled \"ui\"");
  auto badFrom = addonAllow(bed.ctx, {.Addon = "cpguard", .From = "panel.example.com"});
  ASSERT_FALSE(badFrom);
  EXPECT_EQ(failure(badFrom.error())->Field, "allow");
  ASSERT_TRUE(addonAllow(bed.ctx, {.Addon = "cpguard", .From = ""}));
  EXPECT_EQ(bed.log.back(), "cpguard: the allowlist is empty; its ports are closed from outside");
  EXPECT_EQ(ruleset9098(), "");

  // --force with a failing installer: the driver's Remove undoes it and the
  // stored record stays as it was.
  const std::string before = sh("cat /etc/kelvra/node.yaml");
  bed.pointAt("/failing_install.sh");
  auto forced = addonInstall(bed.ctx, {.Addon = "cpguard", .Force = true});
  ASSERT_FALSE(forced);
  EXPECT_THAT(forced.error().Message(), HasSubstr("the cPGuard installer failed: exit status 7\n"));
  EXPECT_THAT(forced.error().Message(), HasSubstr("step 30\ncannot reach the licence server"));
  EXPECT_THAT(forced.error().Message(), Not(HasSubstr("step 5\n")));
  EXPECT_TRUE(contains(bed.warnings, "warning: cpguard failed to install; undoing what it left behind"));
  EXPECT_EQ(sh("cat /etc/kelvra/node.yaml"), before);
  EXPECT_EQ(sh("ls -d /opt/cpguard /etc/cron.d/cpguard /usr/bin/cpgcli 2>/dev/null || true"), "");
  EXPECT_EQ(sh("pgrep -x cpguard-agent || true"), "");

  // Install again over the kept record, then remove for good: the
  // uninstaller runs, the agent that ignores TERM is killed, and nothing
  // of the product stays.
  bed.pointAt("/cpguard_install.sh");
  ASSERT_TRUE(addonInstall(bed.ctx, {.Addon = "cpguard", .Force = true}));
  EXPECT_NE(sh("pgrep -x cpguard-agent"), "");
  bed.warnings.clear();
  auto removed = addonRemove(bed.ctx, {.Addon = "cpguard"});
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(removed->Installed);
  EXPECT_TRUE(removed->Preflight.empty());
  EXPECT_EQ(bed.log.back(), "cpguard removed; its ports are closed again");
  EXPECT_TRUE(contains(bed.log, "stopping 1 cPGuard process(es)"));
  EXPECT_EQ(bed.warnings, std::vector<std::string>{});
  // Once for the failed install, once now.
  EXPECT_EQ(sh("cat /var/log/cpgfake-uninstalls"), "uninstalled\nuninstalled\n");
  EXPECT_EQ(sh("pgrep -x cpguard-agent || true"), "");
  EXPECT_EQ(sh("ls -d /opt/cpguard /etc/cpguard /etc/cron.d/cpguard /usr/bin/cpgcli /etc/kelvra/rendered/cpguard "
               "2>/dev/null; id cpguard 2>/dev/null; true"),
            "");
  EXPECT_EQ(ruleset9098(), "");
  node = state::LoadNode();
  ASSERT_TRUE(node);
  EXPECT_FALSE(node->HasAddon("cpguard"));
  auto again = addonRemove(bed.ctx, {.Addon = "cpguard"});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "cpguard is not installed on this node");

  // --keep-packages: the record goes, the product stays.
  ASSERT_TRUE(addonInstall(bed.ctx, {.Addon = "cpguard", .Allow = "192.0.2.60"}));
  EXPECT_THAT(ruleset9098(), HasSubstr("192.0.2.60"));
  ASSERT_TRUE(addonRemove(bed.ctx, {.Addon = "cpguard", .KeepPackages = true}));
  EXPECT_TRUE(contains(bed.log, "--keep-packages: cpguard stays installed, this node only forgets it"));
  EXPECT_EQ(sh("ls /usr/bin/cpgcli /etc/cron.d/cpguard"), "/etc/cron.d/cpguard\n/usr/bin/cpgcli\n");
  EXPECT_EQ(ruleset9098(), "");
  // Leave the bed as it was found.
  EXPECT_FALSE(cpguardAddon().Remove(bed.ctx, *node, {}));
}

TEST(AddonsInBed, DownloadsAreCheckedBeforeAnythingRuns) {
  if (!InBed()) return;
  AddonBed bed;
  sh("rm -f /var/log/cpgfake-installs");
  bed.pointAt("/cpguard_install.sh", std::string(64, '0'));
  auto pinned = addonInstall(bed.ctx, {.Addon = "cpguard"});
  ASSERT_FALSE(pinned);
  EXPECT_THAT(pinned.error().Message(),
              HasSubstr("downloading " + bed.files.base() + "/cpguard_install.sh: its SHA-256 is "));
  EXPECT_THAT(pinned.error().Message(), HasSubstr(", the setting expects " + std::string(64, '0')));
  EXPECT_EQ(sh("ls /var/log/cpgfake-installs /usr/bin/cpgcli 2>/dev/null || true"), "");
  EXPECT_FALSE(state::LoadNode()->HasAddon("cpguard"));

  // A plain http: URL to another host is refused before curl runs.
  testing::WriteFile(std::string(kVendorsFile),
                     "downloads:\n    cpguard-installer:\n        url: http://vendor.example/cpguard_install.sh\n");
  bed.files.ClearRequests();
  auto plain = addonInstall(bed.ctx, {.Addon = "cpguard"});
  ASSERT_FALSE(plain);
  ASSERT_NE(failure(plain.error()), nullptr);
  EXPECT_EQ(failure(plain.error())->Code, "invalid_parameter");
  EXPECT_EQ(failure(plain.error())->Field, "downloads.cpguard-installer.url");
  EXPECT_FALSE(state::LoadNode()->HasAddon("cpguard"));

  // The right digest runs it.
  bed.pointAt("/cpguard_install.sh", *sys::fileSHA256((testing::WriteFile("/tmp/ref.sh", installerScript()), "/tmp/ref.sh")));
  auto view = addonInstall(bed.ctx, {.Addon = "cpguard"});
  ASSERT_TRUE(view) << view.error().Message();
  ASSERT_TRUE(addonRemove(bed.ctx, {.Addon = "cpguard"}));
}

// A listening socket on 127.0.0.1:9098.
struct AgentPortTaken {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  AgentPortTaken() {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(9098), .sin_addr = {htonl(INADDR_LOOPBACK)}};
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
  }
  ~AgentPortTaken() { ::close(fd); }
};

TEST(AddonsInBed, PreflightRowsOverTheBedsMeasurements) {
  if (!InBed()) return;
  AddonBed bed;
  cpguardAddon driver;
  state::NodeState node{.Roles = {"web"}};
  {
    AgentPortTaken taken;
    AddonCheck ports = addonCheckPortsFree(node, driver);
    EXPECT_FALSE(ports.OK);
    EXPECT_EQ(ports.Detail, "something is already listening on 9098/tcp");
    auto refused = addonInstall(bed.ctx, {.Addon = "cpguard"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(failure(refused.error())->Code, "addon_preflight_failed");
    EXPECT_EQ(refused.error().Message(),
              "cpguard cannot be installed on this node:\n  ports            something is already listening on 9098/tcp");
    // A bad allowlist is refused before the preflight runs.
    auto badAllow = addonInstall(bed.ctx, {.Addon = "cpguard", .Allow = "192.0.2.1,,example.com"});
    ASSERT_FALSE(badAllow);
    EXPECT_EQ(failure(badAllow.error())->Code, "invalid_parameter");
    EXPECT_EQ(badAllow.error().Message(), "\"example.com\" is not an IP address or CIDR");
    auto unknown = addonStatus(bed.ctx, {.Addon = "cPGuard"});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(failure(unknown.error())->Code, "not_found");
    // Not installed, the view carries the preflight rows and exits 0.
    auto absent = addonStatus(bed.ctx, {.Addon = "cpguard"});
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->Preflight.size(), 5u);
    EXPECT_EQ(absent->ExitCode(), 0);
    EXPECT_THAT(absent->Text(), HasSubstr("[FAIL] ports              something is already listening on 9098/tcp"));
    // The same through the command line of the kelvctl just built.
    const std::string kelvctl = base::DirOf(base::DirOf(testing::selfPath())) + "/app/kelvctl";
    sys::Completed cli = ShellInBed(kelvctl + " addon status cpguard; echo \"exit $?\"");
    EXPECT_THAT(cli.out, HasSubstr("state      not installed\n"));
    EXPECT_THAT(cli.out, HasSubstr("[FAIL] ports              something is already listening on 9098/tcp\n"));
    EXPECT_THAT(cli.out, HasSubstr("[ ok ] os                 Ubuntu bookworm is a release cPGuard's installer knows\n"));
    EXPECT_THAT(cli.out, HasSubstr("\nexit 0\n"));
    cli = ShellInBed(kelvctl + " addon list");
    EXPECT_THAT(cli.out, HasSubstr("NAME           STATE      VERSION   PORTS                  SUMMARY\n"
                                   "cpguard        available  -         -                      cPGuard malware scanner"));
    cli = ShellInBed(kelvctl + " addon status nope");
    EXPECT_THAT(cli.errout, HasSubstr("unknown addon \"nope\" (known: cpguard, installatron, jetbackup, releem)"));
    // With the addon's record its own listener does not count.
    node.SetAddon({.Name = "cpguard"});
    EXPECT_TRUE(addonCheckPortsFree(node, driver).OK);
  }

  // The memory row over a bound /proc/meminfo.
  testing::WriteFile("/tmp/meminfo", "MemTotal:        2097151 kB\nMemFree: 1 kB\n");
  ASSERT_EQ(sh("mount --bind /tmp/meminfo /proc/meminfo && echo ok"), "ok\n");
  AddonCheck mem = addonCheckMemory(2048);
  sh("umount /proc/meminfo");
  EXPECT_FALSE(mem.OK);
  EXPECT_EQ(mem.Detail, "2047 MB, this addon needs at least 2048 MB");

  // The real df answers; a failing one counts as enough.
  EXPECT_GT(freeDiskMB("/"), 0);
  sys::StandIns bin;
  bin.Add("df", "exit 1");
  AddonCheck disk = addonCheckDisk(1 << 30);
  EXPECT_TRUE(disk.OK);
  EXPECT_EQ(disk.Detail, "could not be read; assuming it is enough");
}

}  // namespace
}  // namespace kelvra::addons
