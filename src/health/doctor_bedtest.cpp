// The doctor as the shipped kelvctl runs it inside the daemon test bed, one
// bed for every case: real systemd for the init-system row, the bed's Debian
// for the operating-system row, a real PowerDNS 4.7 (sqlite3 backend, one
// Native zone and the catalog zone) answering on 127.0.0.1:53 for the DNS
// role row, a real nginx for the web server row.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::health {
namespace {

using testing::Bed;
using testing::BedResult;

constexpr const char* kKey = "bed-api-key-0123456789";

class DoctorBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& b = Bed::Shared();
    b.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.example.net\nroles: [dns, web]\nwebserver: nginx\n", 0600);
    b.WriteFile("/etc/kelvra/secrets/pdns-api.key", std::string(kKey) + "\n", 0600);
    b.WriteFile("/etc/powerdns/pdns.conf",
                "launch=gsqlite3\ngsqlite3-database=/var/lib/powerdns/pdns.sqlite3\n"
                "local-address=127.0.0.1\nlocal-port=53\napi=yes\napi-key=" + std::string(kKey) +
                    "\nwebserver=yes\nwebserver-address=127.0.0.1\nwebserver-port=8081\n"
                    "webserver-allow-from=127.0.0.0/8\nsecurity-poll-suffix=\n");
    BedResult r = b.Sh(
        "set -e; rm -rf /etc/powerdns/pdns.d; mkdir -p /var/lib/powerdns; rm -f /var/lib/powerdns/pdns.sqlite3; "
        "sqlite3 /var/lib/powerdns/pdns.sqlite3 < /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql; "
        "chown -R pdns:pdns /var/lib/powerdns; "
        "pdnsutil create-zone ns1.catalog.invalid >/dev/null; pdnsutil set-kind ns1.catalog.invalid producer; "
        "pdnsutil create-zone example.org ns1.example.org >/dev/null; "
        "systemctl start pdns nginx");
    ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("pdns");
  }
  static void TearDownTestSuite() {
    Bed::Shared().Sh("systemctl stop pdns nginx; rm -rf /etc/kelvra /var/lib/powerdns/pdns.sqlite3");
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

}  // namespace
}  // namespace kelvra::health
