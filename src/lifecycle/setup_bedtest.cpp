// Base setup inside the daemon test bed, with its real systemd,
// systemd-tmpfiles, sysctl --system and sshd -t (openssh-server). The bed is
// offline, so apt-get is a stand-in that records its call; the container's
// kernel has no quota support, so mount, quotacheck and quotaon are recording
// stand-ins too, and the firewall's watcher step is one here (its own suite
// covers it). Everything else runs for real.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "lifecycle/php85_bed_testing.hpp"
#include "lifecycle/setup.hpp"
#include "sys/process.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/inbed.hpp"
#include "testsupport/testsupport.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::lifecycle {
namespace {

std::string sh(const std::string& script) {
  sys::Completed done = testing::ShellInBed(script);
  return done.out + done.errout;
}

void standIn(const std::string& name) {
  ASSERT_TRUE(base::WriteFileAtomic("/usr/local/sbin/" + name,
                                    "#!/bin/sh\necho \"" + name + " $*\" >> /run/kv-setup-calls.log\n", 0755));
}

TEST(BaseSetupInBed, HardensTheMachineAndRollsBackARefusedSSHDropin) {
  if (!testing::InBed()) return;
  for (const char* p : {"apt-get", "mount", "quotacheck", "quotaon"}) standIn(p);
  // The bed is shared with the other suites: the stand-ins go when the test ends.
  struct Cleanup {
    ~Cleanup() { sh("rm -f /usr/local/sbin/apt-get /usr/local/sbin/mount /usr/local/sbin/quotacheck /usr/local/sbin/quotaon"); }
  } cleanup;
  setupHooks().reconcileFail2ban = [](opreg::Ctx&, const state::NodeState&) { return base::Error(); };
  setupHooks().quotaActive = [] { return false; };
  sh("rm -rf /run/kelvra /etc/ssh/sshd_config.d/50-kelvra.conf /etc/sysctl.d/90-kelvra.conf /root/.ssh;"
     "systemctl start ssh; printf 'proc /proc proc defaults 0 0\\n' > /etc/fstab");
  std::vector<std::string> warnings;
  opreg::Ctx ctx;
  ctx.Warn = [&](const std::string& l) { warnings.push_back(l); };
  state::NodeState node;

  // No root keys: no drop-in, a warning, the rest done.
  ASSERT_FALSE(baseSetup(ctx, node));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "[kelvra] warning: no authorized_keys — ssh hardening skipped");
  EXPECT_EQ(sh("stat -c '%a %U' /run/kelvra /run/kelvra/php"), "755 root\n755 root\n");
  EXPECT_EQ(sh("sysctl -n net.ipv4.tcp_syncookies fs.suid_dumpable"), "1\n0\n");
  EXPECT_EQ(sh("test -e /etc/ssh/sshd_config.d/50-kelvra.conf || echo none"), "none\n");

  // With keys the drop-in goes in and sshd accepts it.
  sh("mkdir -p /root/.ssh && echo 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJtest root@bed' > /root/.ssh/authorized_keys");
  warnings.clear();
  ASSERT_FALSE(baseSetup(ctx, node));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(sh("sshd -T 2>/dev/null | grep -E '^(maxauthtries|x11forwarding|passwordauthentication) ' | sort"),
            "maxauthtries 4\npasswordauthentication no\nx11forwarding no\n");
  EXPECT_EQ(sh("systemctl is-active ssh"), "active\n");

  // A broken sshd_config: the daemon's test refuses, the drop-in is taken out again.
  sh("rm /etc/ssh/sshd_config.d/50-kelvra.conf; cp /etc/ssh/sshd_config /tmp/sshd_config.orig;"
     "echo 'NoSuchOption yes' >> /etc/ssh/sshd_config");
  base::Error err = baseSetup(ctx, node);
  sh("cp /tmp/sshd_config.orig /etc/ssh/sshd_config");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("invalid sshd config, hardening rolled back: sshd -t: exit status 255"))
      << err.Message();
  EXPECT_NE(err.Message().find("NoSuchOption"), std::string::npos) << err.Message();
  EXPECT_EQ(sh("test -e /etc/ssh/sshd_config.d/50-kelvra.conf || echo none"), "none\n");
  const std::string calls = kelvra::testing::MustRead("/run/kv-setup-calls.log");
  EXPECT_NE(calls.find("mount -o remount,usrquota /\n"), std::string::npos) << calls;
}

// The web role installed on a bare node by the shipped role installs, with
// the real apt, dpkg and systemd of the bed; the role's PHP 8.5 packages are
// dummies from a local repository (php85_bed_testing.hpp). nginx, cron and
// goaccess are the image's own packages.
TEST(RoleWebInBed, InstallsTheProviderPHPAndTheTimersOnABareNode) {
  testing::Bed& bed = testing::Bed::Shared();
  // Debian's default site and the node record come back as they were.
  const testing::KeptInBed kept(bed, {"/etc/nginx/sites-enabled/default", "/etc/kelvra/node.yaml"});
  const testing::Undo repo([&bed] { removePHP85Repo(bed); });
  testing::BedResult r = addPHP85Repo(bed);
  ASSERT_EQ(r.status, 0) << r.out;
  bed.Sh("touch /etc/nginx/sites-enabled/default; systemctl disable --now cron kelvra-ssl-renew.timer 2>/dev/null");
  bed.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.example\nwebserver: nginx\nipv4: 127.0.0.1\ndefault_php: \"84\"\nacme_email: \"\"\n");
  auto roleAdd = [&] {
    return bed.Exec({"env", "KELVCTL_TESTBED_CLI=1", bed.TestbedBinary(), "testbed", "role-add", "--role", "web"});
  };
  r = roleAdd();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("role web: installing the nginx provider and PHP"), std::string::npos) << r.out;
  EXPECT_EQ(bed.Sh("dpkg-query -W -f '${Package} ${Status}\\n' 'php8.5-*'").out,
            "php8.5-curl install ok installed\nphp8.5-fpm install ok installed\nphp8.5-gd install ok installed\n"
            "php8.5-intl install ok installed\nphp8.5-mbstring install ok installed\nphp8.5-mysql install ok installed\n"
            "php8.5-xml install ok installed\nphp8.5-zip install ok installed\n");
  EXPECT_EQ(bed.Sh("test -e /etc/nginx/sites-enabled/default || echo gone").out, "gone\n");
  EXPECT_EQ(bed.Sh("systemctl is-enabled cron kelvra-ssl-renew.timer kelvra-firewall-geoip.timer").out,
            "enabled\nenabled\nenabled\n");
  EXPECT_EQ(bed.Sh("systemctl is-active cron kelvra-ssl-renew.timer").out, "active\nactive\n");
  const std::string yaml = bed.ReadFile("/etc/kelvra/node.yaml");
  EXPECT_NE(yaml.find("roles:\n    - web\n"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("tools:\n    - composer\n"), std::string::npos) << yaml;

  // Again: the role is there, nothing is installed or saved.
  const std::string before = bed.Sh("stat -c '%i %Y' /etc/kelvra/node.yaml").out;
  r = roleAdd();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("role web is already installed"), std::string::npos) << r.out;
  EXPECT_EQ(bed.Sh("stat -c '%i %Y' /etc/kelvra/node.yaml").out, before);
}

}  // namespace
}  // namespace kelvra::lifecycle
