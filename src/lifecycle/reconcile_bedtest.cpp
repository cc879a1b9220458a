// The node-wide reconcile run twice in the daemon test bed, through the
// test-bed binary, on a node with the web and db roles and every step that
// is built: real nginx, MariaDB, PHP-FPM's pools, fail2ban, nftables and
// systemd. A second run on an unchanged node writes no file under /etc and
// starts or restarts no unit.
#include <gtest/gtest.h>

#include <sstream>

#include "testsupport/apt_repo.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::lifecycle {
namespace {

// Every file and directory under /etc with its inode number and mtime.
constexpr const char* kEtcSnapshot = "find /etc -xdev -printf '%i %T@ %p\\n' | sort -k3";
// Each unit's invocation: a start or restart gives it a new one. systemd's
// own bus-activated helpers (timedated after an earlier test's clock check)
// come and go on their idle timer, whoever asked them, and a service its
// timer starts (the hourly advisor refresh, when the hour turns between the
// two runs) runs whenever the clock says; the timers themselves are kept,
// so a restart of one still shows. One systemctl show for them all: its
// blocks come in the order the units are named.
constexpr const char* kInvocations =
    "u=$(systemctl list-units --all --plain --no-legend --type=service,socket,timer | awk '{print $1}' |"
    " grep -Ev '^systemd-(timedated|hostnamed|localed)[.]service$');"
    " systemctl show -p Id -p TriggeredBy -p InvocationID $u |"
    " U=\"$u\" awk 'BEGIN { RS = \"\"; FS = \"\\n\"; split(ENVIRON[\"U\"], unit, \"\\n\") }"
    " { by = \"\"; id = \"\"; for (i = 1; i <= NF; i++) { if ($i ~ /^TriggeredBy=/) by = $i;"
    " if ($i ~ /^InvocationID=/) id = substr($i, 14) } if (by !~ /[.]timer/) print unit[NR] \" \" id }'";

std::string differences(const std::string& before, const std::string& after) {
  std::istringstream a(before), b(after);
  std::string la, lb, out;
  while (true) {
    bool ga = static_cast<bool>(std::getline(a, la)), gb = static_cast<bool>(std::getline(b, lb));
    if (!ga && !gb) break;
    if (la != lb || ga != gb) out += "- " + (ga ? la : "") + "\n+ " + (gb ? lb : "") + "\n";
  }
  return out;
}

TEST(ReconcileInBed, ASecondRunOnAnUnchangedNodeWritesAndRestartsNothing) {
  testing::Bed& bed = testing::Bed::Shared();
  testing::BedResult served = testing::ServeEmptyPackageSource(bed);
  ASSERT_EQ(served.status, 0) << served.err;
  // The web role's set-up before its first reconcile, a PHP series for the
  // site (the reconcile only looks for the binary), one account and domain.
  ASSERT_EQ(bed.Sh("rm -f /etc/nginx/sites-enabled/default; install -d -m 0755 /var/lib/kelvra").status, 0);
  bed.WriteFile("/opt/kelvra/php/84/sbin/php-fpm", "#!/bin/sh\n", 0755);
  bed.WriteFile("/etc/kelvra/accounts/alice.yaml",
                "username: alice\ntype: user\nstate: active\n"
                "limits:\n  cpu_percent: 100\n  memory_mb: 512\n  tasks_max: 200\n  io_weight: 100\n"
                "  disk_mb: 0\n  inodes: 0\n  php_workers: 0\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  bed.WriteFile("/etc/kelvra/domains/a.example.yaml",
                "name: a.example\naccount: alice\nphp: \"84\"\nssl: false\ncreated_at: \"2026-01-01T00:00:00Z\"\n");
  // The bed's fail2ban lacks python3-systemd: the journal-reading sshd jail is off.
  bed.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.example\nroles:\n  - web\n  - db\nwebserver: nginx\nipv4: 127.0.0.1\n"
                "ips:\n  - address: 127.0.0.1\n    type: shared\ndefault_php: \"84\"\nacme_email: \"\"\n"
                "database:\n  series: \"10.11\"\nupdates:\n  repo:\n    url: file:/srv/kelvra-repo\nfirewall:\n  watch:\n    disabled:\n      - sshd\n");
  ASSERT_EQ(bed.Exec({"systemctl", "start", "mariadb.service"}).status, 0) << bed.Diagnose("mariadb.service");
  auto reconcile = [&] {
    return bed.Exec({"env", "KELVCTL_TESTBED_CLI=1", bed.TestbedBinary(), "testbed", "web-reconcile"});
  };
  testing::BedResult r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("nginx.service") << bed.Diagnose("mariadb.service");
  EXPECT_EQ(bed.Sh("systemctl is-active nginx mariadb").out, "active\nactive\n");

  const std::string etc = bed.Sh(kEtcSnapshot).out;
  const std::string units = bed.Sh(kInvocations).out;
  ASSERT_NE(etc.find(" /etc/nginx/conf.d/kelvra.conf\n"), std::string::npos) << etc;
  ASSERT_EQ(units.find("nginx.service \n"), std::string::npos) << units;
  ASSERT_NE(units.find("mariadb.service "), std::string::npos) << units;
  r = reconcile();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(differences(etc, bed.Sh(kEtcSnapshot).out), "");
  EXPECT_EQ(differences(units, bed.Sh(kInvocations).out), "");
}

}  // namespace
}  // namespace kelvra::lifecycle
