// The doctor as the shipped kelvctl runs it inside the daemon test bed, one
// bed for every case: real systemd for the init-system, maintenance and
// agent unit rows, the bed's Debian for the operating-system row, a real
// PowerDNS 4.7 (sqlite3 backend, one Native zone and the catalog zone)
// answering on 127.0.0.1:53 for the DNS role row, a real nginx for the web
// server row, MariaDB 10.11 with root on unix_socket for the database row and
// the bed's OpenSSH for the SSH row.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "health/advisor_timer.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::health {
namespace {

using testing::Bed;
using testing::BedResult;

constexpr const char* kKey = "bed-api-key-0123456789";

class DoctorBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    b.WriteFile("/etc/kelvra/node.yaml",
                "hostname: ns1.example.net\nroles: [dns, web, db]\nwebserver: nginx\nagent:\n  enabled: true\n", 0600);
    // The package's agent unit, its command replaced: a real agent needs a
    // node that has joined a panel.
    std::ifstream unit(std::string(KELVRA_SOURCE_DIR) + "/packaging/kelvra-agent.service");
    std::stringstream text;
    text << unit.rdbuf();
    b.WriteFile("/etc/systemd/system/kelvra-agent.service", text.str());
    b.WriteFile("/etc/systemd/system/kelvra-agent.service.d/test.conf",
                "[Service]\nExecStart=\nExecStart=/bin/sleep infinity\n");
    b.WriteFile("/etc/kelvra/secrets/pdns-api.key", std::string(kKey) + "\n", 0600);
    b.WriteFile("/etc/powerdns/pdns.conf",
                "launch=gsqlite3\ngsqlite3-database=/var/lib/powerdns/pdns.sqlite3\n"
                "local-address=127.0.0.1\nlocal-port=53\napi=yes\napi-key=" + std::string(kKey) +
                    "\nwebserver=yes\nwebserver-address=127.0.0.1\nwebserver-port=953\n"
                    "webserver-allow-from=127.0.0.0/8\nsecurity-poll-suffix=\n");
    BedResult r = b.Sh(
        "set -e; rm -rf /etc/powerdns/pdns.d; mkdir -p /var/lib/powerdns; rm -f /var/lib/powerdns/pdns.sqlite3; "
        "sqlite3 /var/lib/powerdns/pdns.sqlite3 < /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql; "
        "chown -R pdns:pdns /var/lib/powerdns; "
        "pdnsutil create-zone ns1.catalog.invalid >/dev/null; pdnsutil set-kind ns1.catalog.invalid producer; "
        "pdnsutil create-zone example.org ns1.example.org >/dev/null; "
        "systemctl daemon-reload; systemctl start pdns nginx mariadb ssh; "
        "mariadb -e 'ALTER USER root@localhost IDENTIFIED VIA unix_socket'");
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("pdns");
  }
  static void TearDownTestSuite() {
    Bed::Shared().Sh(
        "systemctl stop pdns nginx mariadb ssh kelvra-agent; systemctl disable --now kelvra-maintenance.timer; "
        "rm -rf /etc/kelvra /var/lib/powerdns/pdns.sqlite3 /etc/systemd/system/kelvra-agent.service*; "
        "systemctl daemon-reload");
  }

  // The doctor's rows by name, and its exit status.
  struct Report {
    int status = -1;
    std::map<std::string, std::pair<bool, std::string>> rows;
    std::string out;
  };
  Report doctor() {
    Bed& b = Bed::Shared();
    BedResult r = b.Exec({b.Kelvctl(), "doctor", "--json"});
    Report rep{.status = r.status, .out = r.out + r.err};
    auto doc = base::ParseJSON(r.out);
    if (!doc || !doc->Find("checks")) return rep;
    for (const base::Node& c : doc->Find("checks")->items)
      rep.rows[c.Find("name")->text] = {c.Find("ok")->text == "true", c.Find("detail")->text};
    return rep;
  }
};

TEST_F(DoctorBed, TheMachineItRunsOn) {
  Report r = doctor();
  ASSERT_TRUE(r.rows.contains("systemd")) << r.out;
  EXPECT_EQ(r.rows["systemd"], (std::pair<bool, std::string>{true, "init system"}));
  // Debian 12 is not the release the platform is built for.
  EXPECT_EQ(r.rows["operating system"], (std::pair<bool, std::string>{false, "Debian GNU/Linux 12 (bookworm)"}));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(r.rows["cpu"].second.ends_with(" cores")) << r.rows["cpu"].second;
  EXPECT_TRUE(r.rows["disk"].second.ends_with(" GB free on /")) << r.rows["disk"].second;
  // The bed names no package source.
  EXPECT_EQ(r.rows["IPv4"].second,
            "this server has no package source: set updates.repo.url in /etc/kelvra/node.yaml, then run kelvctl "
            "reconcile");
  EXPECT_FALSE(r.rows["IPv6"].first);
}

TEST_F(DoctorBed, TheDNSRoleAgainstARealPowerDNS) {
  Report r = doctor();
  ASSERT_TRUE(r.rows.contains("dns role")) << r.out;
  // The zone answered on 127.0.0.1:53; Debian 12's PowerDNS is honestly off
  // the release line.
  auto [ok, detail] = r.rows["dns role"];
  EXPECT_FALSE(ok);
  EXPECT_TRUE(detail.starts_with("primary, 2 zones (no secondary \u2014 single point of failure) \u2014 PowerDNS 4.7."))
      << detail;
  EXPECT_TRUE(detail.ends_with(" \u2014 not on the 5.1 branch this platform runs")) << detail;

  ASSERT_EQ(Bed::Shared().Sh("systemctl stop pdns").status, 0);
  r = doctor();
  EXPECT_EQ(r.rows["dns role"], (std::pair<bool, std::string>{false, "pdns is not running (journalctl -u pdns)"}));
  ASSERT_EQ(Bed::Shared().Sh("systemctl start pdns").status, 0);
}

TEST_F(DoctorBed, TheWebServerRunningAndStopped) {
  Report r = doctor();
  EXPECT_EQ(r.rows["webserver"], (std::pair<bool, std::string>{true, "nginx, PHP over the fpm SAPI"})) << r.out;
  ASSERT_EQ(Bed::Shared().Sh("systemctl stop nginx").status, 0);
  r = doctor();
  EXPECT_EQ(r.rows["webserver"], (std::pair<bool, std::string>{false, "nginx \u2014 nginx.service is not active"}));
  ASSERT_EQ(Bed::Shared().Sh("systemctl start nginx").status, 0);
}

TEST_F(DoctorBed, MaintenanceOnceEnabled) {
  Bed& b = Bed::Shared();
  BedResult on = b.Exec({b.Kelvctl(), "maintenance", "enable"});
  ASSERT_EQ(on.status, 0) << on.out << on.err;
  Report r = doctor();
  ASSERT_TRUE(r.rows.contains("maintenance")) << r.out;
  EXPECT_TRUE(r.rows["maintenance"].first) << r.rows["maintenance"].second;
  EXPECT_TRUE(r.rows["maintenance"].second.ends_with(", not run yet")) << r.rows["maintenance"].second;
  ASSERT_EQ(b.Sh("systemctl disable kelvra-maintenance.timer").status, 0);
  r = doctor();
  EXPECT_FALSE(r.rows["maintenance"].first);
  EXPECT_TRUE(r.rows["maintenance"].second.ends_with(" \u2014 but kelvra-maintenance.timer is not enabled (kelvctl "
                                                     "reconcile)"))
      << r.rows["maintenance"].second;
}

TEST_F(DoctorBed, TheAgentUnitStoppedAndStarted) {
  Report r = doctor();
  EXPECT_EQ(r.rows["agent unit"], (std::pair<bool, std::string>{false, "kelvra-agent is not running (journalctl -u kelvra-agent)"}))
      << r.out;
  EXPECT_EQ(r.rows["agent certificate"],
            (std::pair<bool, std::string>{false, "this node has not joined a panel (kelvctl agent join <ca-host> --token <token>)"}));
  ASSERT_EQ(Bed::Shared().Sh("systemctl start kelvra-agent").status, 0);
  r = doctor();
  EXPECT_EQ(r.rows["agent unit"], (std::pair<bool, std::string>{true, "kelvra-agent is running"}));
  ASSERT_EQ(Bed::Shared().Sh("systemctl stop kelvra-agent").status, 0);
}

TEST_F(DoctorBed, TheDatabaseAndSSHRows) {
  Report r = doctor();
  auto [dbOK, db] = r.rows["database"];
  EXPECT_TRUE(dbOK) << db << r.out;
  // The engine's label, then the version the server reports.
  EXPECT_NE(db.find(" 10.11."), std::string::npos) << db;
  EXPECT_TRUE(db.ends_with(" database(s)")) << db;
  EXPECT_EQ(r.rows["ssh"],
            (std::pair<bool, std::string>{true, "0 key(s) over 0 account(s) with SSH access, rendered into ~/.ssh/authorized_keys"}));
}

// The reconcile's advisor timer step under the bed's systemd: it installs,
// enables and starts kelvra-advisor.timer, and enables it again after it was
// disabled by hand. The units are verified against the image, which has no
// kelvctl: the service's copy names a program it has.
TEST_F(DoctorBed, TheAdvisorTimerStep) {
  Bed& b = Bed::Shared();
  auto step = [&] {
    return b.Exec({"env", "KELVCTL_TESTBED_CLI=1", b.TestbedBinary(), "testbed", "advisor-timer"});
  };
  BedResult r = step();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "done\n") << "no warning";
  EXPECT_EQ(b.Sh("systemctl is-enabled kelvra-advisor.timer; systemctl is-active kelvra-advisor.timer").out,
            "enabled\nactive\n");
  EXPECT_EQ(b.ReadFile("/etc/systemd/system/kelvra-advisor.timer"), std::string(kAdvisorTimerUnit));
  EXPECT_EQ(b.ReadFile("/etc/systemd/system/kelvra-advisor.service"), std::string(kAdvisorServiceUnit));

  ASSERT_EQ(b.Sh("systemctl disable --now kelvra-advisor.timer").status, 0);
  r = step();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(b.Sh("systemctl is-enabled kelvra-advisor.timer; systemctl is-active kelvra-advisor.timer").out,
            "enabled\nactive\n");

  kelvra::testing::TempDir units;
  std::string service(kAdvisorServiceUnit);
  service.replace(service.find("/usr/bin/kelvctl"), 16, "/usr/bin/true");
  kelvra::testing::WriteFile(units.path() + "/kelvra-advisor.service", service);
  kelvra::testing::WriteFile(units.path() + "/kelvra-advisor.timer", std::string(kAdvisorTimerUnit));
  EXPECT_EQ(b.VerifyUnits({units.path() + "/kelvra-advisor.service", units.path() + "/kelvra-advisor.timer"}), "");
  b.Sh("systemctl disable --now kelvra-advisor.timer; rm -f /etc/systemd/system/kelvra-advisor.*; "
       "systemctl daemon-reload");
}

}  // namespace
}  // namespace kelvra::health
