// The tool step and the tool operations against the real apt, dpkg and
// systemd of the daemon test bed. Each test runs this executable again
// inside the bed, so the code under test calls the bed's own apt-get and
// systemctl.
//
// The node's package mirror cannot be reached from the bed, and Debian lacks
// several of the catalogue's packages, so the test builds stand-ins under
// the catalogue's names with dpkg-deb (kelvra-node22, kelvra-node24,
// kelvra-python313, kelvra-imapsync, docker.io with a docker.service that
// only sleeps, docker-compose-v2, and valkey-server, which Debian 12 does not
// have, running the bed's redis-server) and serves them from a local package
// source, versioned above Debian's own docker.io. apt installs and removes
// them for real; Debian's own git, already in the image, is the one real
// package.
#include <gtest/gtest.h>

#include "appengine/catalog.hpp"
#include "base/files.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry_testing.hpp"
#include "profile/tool_ops.hpp"
#include "profile/tools.hpp"
#include "profile/tools_ledger.hpp"
#include "testsupport/inbed.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "wp/runner.hpp"

namespace kelvra::profile {
namespace {

using Names = std::vector<std::string>;

// Builds the stand-in packages into /srv/kelvra-tools and makes it a source,
// once per bed: the packages and their source are the same for every test,
// and no test changes them. Then clears what a test before left.
constexpr const char* kToolSource = R"SH(set -e
repo=/srv/kelvra-tools
if [ ! -f $repo/.made ]; then
rm -rf $repo /tmp/kt; mkdir -p $repo /tmp/kt
pkg() {  # name, then "path:content" pairs; a path under /lib/systemd is a unit
  name=$1; shift; d=/tmp/kt/$name; mkdir -p $d/DEBIAN
  printf 'Package: %s\nVersion: 99:1.0-kelvra1\nArchitecture: all\nMaintainer: Kelvra tests <t@kelvra.test>\nDescription: stand-in\n' $name >$d/DEBIAN/control
  for f in "$@"; do p=${f%%:*}; mkdir -p $d$(dirname $p); printf '%b' "${f#*:}" >$d$p; chmod 0755 $d$p; done
  if [ -d $d/lib/systemd ]; then
    chmod 0644 $d/lib/systemd/system/*
    printf '#!/bin/sh\nsystemctl daemon-reload || true\n' >$d/DEBIAN/postinst
    cp $d/DEBIAN/postinst $d/DEBIAN/postrm; chmod 0755 $d/DEBIAN/postinst $d/DEBIAN/postrm
  fi
  dpkg-deb --root-owner-group -Zgzip --build $d $repo/${name}_1.0-kelvra1_all.deb >/dev/null
}
for s in 22 24; do
  pkg kelvra-node$s "/opt/kelvra/node/$s/bin/node:#!/bin/sh\necho v$s.0.0\n" "/opt/kelvra/node/$s/bin/npm:#!/bin/sh\n"
done
pkg kelvra-python313 "/opt/kelvra/python/313/bin/python3:#!/bin/sh\necho Python 3.13\n"
pkg kelvra-imapsync "/usr/bin/imapsync:#!/bin/sh\n"
pkg docker.io "/usr/bin/docker:#!/bin/sh\n" \
  "/lib/systemd/system/docker.service:[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n"
pkg docker-compose-v2 "/usr/libexec/docker/cli-plugins/docker-compose:#!/bin/sh\n"
pkg valkey-server "/usr/bin/valkey-server:#!/bin/sh\nexec /usr/bin/redis-server \"\$@\"\n" \
  "/lib/systemd/system/valkey-server.service:[Service]\nExecStart=/usr/bin/valkey-server --port 6390 --save '' --appendonly no\n[Install]\nWantedBy=multi-user.target\n"
cd $repo
for f in *.deb; do dpkg-deb -f $f; printf 'Filename: ./%s\nSize: %s\nSHA256: %s\n\n' $f $(stat -c %s $f) $(sha256sum $f | cut -d' ' -f1); done >Packages
printf 'Origin: Kelvra tests\nSHA256:\n %s %s Packages\n' $(sha256sum Packages | cut -d' ' -f1) $(stat -c %s Packages) >Release
echo 'deb [trusted=yes] file:/srv/kelvra-tools ./' >/etc/apt/sources.list.d/kelvra-tools.list
apt-get update -qq -o Dir::Etc::sourcelist=sources.list.d/kelvra-tools.list -o Dir::Etc::sourceparts=- \
  -o APT::Get::List-Cleanup=0
touch $repo/.made
fi
rm -rf /tmp/kt /etc/kelvra/rendered/tools.yaml /etc/profile.d/kelvra-tools.sh
# What the object cache's tests leave of their own stand-in Valkey.
systemctl stop valkey-server kv-valkey-backend >/dev/null 2>&1 || true
rm -f /etc/systemd/system/valkey-server.service /etc/systemd/system/kv-valkey-backend.service
dpkg --purge valkey-server >/dev/null 2>&1 || true
systemctl daemon-reload; systemctl reset-failed valkey-server >/dev/null 2>&1 || true
)SH";

sys::Completed toolSh(const std::string& script) { return testing::ShellInBed(script); }
std::string toolOut(const std::string& script) { return toolSh(script).out; }

std::string toolFailure(const base::Error& err) {
  auto f = base::As<opreg::Failure>(err);
  return (f ? f->Code + "@" + f->Field + ": " : "plain: ") + err.Message();
}

class ToolsInBed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("KELVRA_IN_BED")) return;
    sys::Completed r = toolSh(kToolSource);
    ASSERT_FALSE(r.err) << r.out << r.errout << r.err.Message();
    ctx.Log = [this](const std::string& l) { log.push_back(l); };
    ctx.Warn = [this](const std::string& l) { log.push_back(l); };
  }
  // node.yaml, saved: the operations load it.
  state::NodeState node(const std::string& yaml) {
    testing::WriteFile("/etc/kelvra/node.yaml", "hostname: tools.bed.test\n" + yaml);
    auto n = state::LoadNode();
    EXPECT_TRUE(n) << n.error().Message();
    return n ? *n : state::NodeState{};
  }
  bool installed(const std::string& pkg) {
    return toolOut("dpkg-query -W -f '${Status}' " + pkg + " 2>/dev/null") == "install ok installed";
  }
  opreg::Ctx ctx;
  Names log;
};

TEST_F(ToolsInBed, ConvergesWithRealAptAndRemovesOnlyWhatItInstalled) {
  if (!testing::InBed()) return;
  // The distribution's git, not listed: left alone.
  ASSERT_FALSE(reconcileTools(&ctx, node("tools: []\n")));
  EXPECT_TRUE(installed("git"));

  // Listed: recorded, and the runtimes put on the login shells' PATH.
  ASSERT_FALSE(reconcileTools(&ctx, node("tools: [git, node, node@22, python@313, imapsync]\n")));
  EXPECT_EQ(loadToolLedger(), (Names{"git", "imapsync", "node@22", "node@24", "python@313"}));
  for (const char* p : {"kelvra-node22", "kelvra-node24", "kelvra-python313", "kelvra-imapsync"})
    EXPECT_TRUE(installed(p)) << p;
  EXPECT_NE(std::find(log.begin(), log.end(), "tool git is available (/usr/bin/git)"), log.end());
  EXPECT_EQ(toolOut("su -l -s /bin/bash nobody -c 'node; command -v python3; echo $PATH' 2>/dev/null"),
            "v22.0.0\n/usr/bin/python3\n/nonexistent/.npm-global/bin:/nonexistent/.local/bin:/usr/local/bin:/usr/bin:/bin:"
            "/usr/local/games:/usr/games:/opt/kelvra/node/22/bin:/opt/kelvra/node/24/bin:/opt/kelvra/python/313/bin\n")
      << "the runtimes come after the system's own directories, the older series first";
  EXPECT_EQ(toolOut("bash -lc 'echo $npm_config_prefix'"), "/root/.npm-global\n");

  // A second run changes nothing and logs nothing.
  log.clear();
  ASSERT_FALSE(reconcileTools(&ctx, node("tools: [git, node, node@22, python@313, imapsync]\n")));
  EXPECT_TRUE(log.empty()) << log.front();

  // Unlisted: removed with their runtime directories; node@20 of an older
  // catalogue is forgotten with its files kept.
  ASSERT_FALSE(saveToolLedger({"git", "imapsync", "node@20", "node@22", "node@24", "python@313"}));
  ASSERT_FALSE(toolSh("mkdir -p /opt/kelvra/node/20/bin && touch /opt/kelvra/node/20/bin/node").err);
  log.clear();
  ASSERT_FALSE(reconcileTools(&ctx, node("tools: [node@24]\n")));
  EXPECT_EQ(log, (Names{"tool git removed", "tool imapsync removed", "tool node@22 removed",
                        "tool python@313 removed"}));
  EXPECT_EQ(loadToolLedger(), (Names{"node@24"}));
  for (const char* p : {"git", "kelvra-imapsync", "kelvra-node22", "kelvra-python313"}) EXPECT_FALSE(installed(p)) << p;
  EXPECT_TRUE(installed("kelvra-node24"));
  EXPECT_EQ(toolOut("ls /opt/kelvra/node; test -e /opt/kelvra/python/313 || echo gone"), "20\n24\ngone\n");

  // A malformed ledger owns nothing.
  testing::WriteFile("/etc/kelvra/rendered/tools.yaml", "installed: [node@24\n");
  ASSERT_FALSE(reconcileTools(&ctx, node("tools: []\n")));
  EXPECT_TRUE(installed("kelvra-node24"));
  EXPECT_EQ(toolOut("cat /etc/kelvra/rendered/tools.yaml; ls /etc/profile.d/kelvra-tools.sh 2>&1 >/dev/null | wc -l"),
            "installed: []\n1\n");
  ASSERT_FALSE(toolSh("apt-get remove -y -qq kelvra-node24 >/dev/null").err);
}

// The operations in-process, with the node reconcile reduced to the tool step.
TEST_F(ToolsInBed, DockerOnlyOnASingleTenantNode) {
  if (!testing::InBed()) return;
  opreg::ResetRegistryForTesting();
  lifecycle::SetStep(lifecycle::Step::Tools,
                     [](lifecycle::ReconcileInput& in) { return reconcileTools(&in.ctx, in.node); });
  testing::FillReconcileSteps();
  node("tools: []\n");
  ASSERT_FALSE(toolSh("rm -rf /etc/kelvra/accounts && mkdir -p /etc/kelvra/accounts && "
                  "echo 'username: ann' >/etc/kelvra/accounts/ann.yaml")
                   .err);
  auto refused = toolAdd(ctx, {.Tool = "docker"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(toolFailure(refused.error()).substr(0, 70),
            "invalid_state@tool: docker may only be installed on a node marked sing");
  EXPECT_EQ(base::ReadFile("/etc/kelvra/node.yaml").value_or(""), "hostname: tools.bed.test\ntools: []\n");

  auto marked = toolSingleTenant(ctx, {.State = "on"});
  ASSERT_TRUE(marked) << marked.error().Message();
  auto added = toolAdd(ctx, {.Tool = "docker"});
  ASSERT_TRUE(added) << toolFailure(added.error());
  EXPECT_EQ(added->Text(), "docker installed — /usr/bin/docker");
  EXPECT_TRUE(installed("docker.io") && installed("docker-compose-v2"));
  EXPECT_EQ(toolOut("systemctl is-enabled docker; systemctl is-active docker"), "enabled\nactive\n");

  auto shared = toolSingleTenant(ctx, {.State = "off"});
  ASSERT_TRUE(shared) << toolFailure(shared.error());
  EXPECT_EQ(shared->Text(), "node shared");
  EXPECT_NE(std::find(log.begin(), log.end(), "tool docker is removed with the single-tenant marker"), log.end());
  EXPECT_FALSE(installed("docker.io") || installed("docker-compose-v2"));
  EXPECT_EQ(toolOut("systemctl is-active docker"), "inactive\n");
  EXPECT_TRUE(loadToolLedger().empty());
  ASSERT_FALSE(toolSh("rm -rf /etc/kelvra/accounts").err);
  lifecycle::SetStep(lifecycle::Step::Tools, nullptr);
}

TEST_F(ToolsInBed, ValkeyRunsAsAServiceAndLeavesDisabled) {
  if (!testing::InBed()) return;
  ASSERT_FALSE(reconcileTools(&ctx, node("tools: [valkey]\n"))) << "";
  EXPECT_TRUE(installed("valkey-server"));
  EXPECT_EQ(toolOut("systemctl is-enabled valkey-server; systemctl is-active valkey-server"), "enabled\nactive\n");
  EXPECT_EQ(loadToolLedger(), (Names{"valkey"}));
  ASSERT_FALSE(reconcileTools(&ctx, node("tools: []\n")));
  EXPECT_FALSE(installed("valkey-server"));
  EXPECT_EQ(toolOut("systemctl is-active valkey-server; ls /etc/systemd/system/multi-user.target.wants/ | grep -c valkey"),
            "inactive\n0\n");
}

// The phar is a stand-in made here (the real release cannot be fetched from
// the bed), fetched through the address and digest settings by the real curl.
TEST_F(ToolsInBed, WPCLIRunsThePharWithTheNewestPHPAndLeavesItBehind) {
  if (!testing::InBed()) return;
  ASSERT_FALSE(toolSh("rm -rf /opt/kelvra/php /usr/local/lib/kelvra /usr/local/bin/wp; mkdir -p /srv/wp-cli && "
                  "printf '<?php echo \"stand-in WP-CLI on PHP \", PHP_MAJOR_VERSION, PHP_MINOR_VERSION, \"\\\\n\";' "
                  ">/srv/wp-cli/wp-cli.phar")
                   .err);
  auto sums = appengine::appFileDigests("/srv/wp-cli/wp-cli.phar", {"sha512", "sha256"});
  ASSERT_TRUE(sums);
  const std::string yaml = "tools: [wp-cli]\nwordpress:\n  wp_cli_url: file:///srv/wp-cli/wp-cli.phar\n"
                           "  wp_cli_sha512: \"" + (*sums)[0] + "\"\n  wp_cli_sha256: \"" + (*sums)[1] + "\"\n";

  // Debian's PHP on the image is hidden: no interpreter at all.
  ASSERT_FALSE(toolSh("mv /usr/bin/php /usr/bin/php.hidden").err);
  base::Error none = reconcileTools(&ctx, node(yaml));
  ASSERT_FALSE(toolSh("mv /usr/bin/php.hidden /usr/bin/php").err);
  EXPECT_EQ(toolFailure(none), "invalid_state@tool: installing tool wp-cli: wp-cli needs a PHP interpreter and this node "
                           "has none — install one with `kelvctl php add 84`");
  EXPECT_EQ(toolOut("cmp /srv/wp-cli/wp-cli.phar /usr/local/lib/kelvra/wp-cli-2.12.0.phar && echo same"), "same\n")
      << "fetched and verified first";

  // A series of the node's own, laid out over Debian's 8.2, wins over /usr/bin/php.
  ASSERT_FALSE(toolSh("mkdir -p /opt/kelvra/php/84/bin /opt/kelvra/php/84/sbin && "
                  "ln -sfn /usr/sbin/php-fpm8.2 /opt/kelvra/php/84/sbin/php-fpm && "
                  "ln -sfn /usr/bin/php8.2 /opt/kelvra/php/84/bin/php")
                   .err);
  ASSERT_FALSE(reconcileTools(&ctx, node(yaml))) << "";
  EXPECT_EQ(toolOut("cat /usr/local/bin/wp"),
            wpCLIWrapperText("/opt/kelvra/php/84/bin/php", std::string(wp::kWPCLIPhar)));
  EXPECT_EQ(toolOut("su -s /bin/sh nobody -c 'wp --info'"), "stand-in WP-CLI on PHP 82\n");

  ASSERT_FALSE(reconcileTools(&ctx, node("tools: []\n")));
  EXPECT_EQ(toolOut("ls /usr/local/bin/wp /usr/local/lib/kelvra/wp-cli-2.12.0.phar 2>/dev/null"),
            "/usr/local/lib/kelvra/wp-cli-2.12.0.phar\n")
      << "only the wrapper goes";
  ASSERT_FALSE(toolSh("rm -rf /opt/kelvra/php /usr/local/lib/kelvra").err);
}

}  // namespace
}  // namespace kelvra::profile
