// profile apply with the shipped kelvctl in the daemon test bed: the real
// node-wide reconcile, drop-in engine, firewall, systemd and MariaDB 10.11.
// The bed shares the host's kernel, so its sysctl drop-in sets a setting of
// its own network namespace (vm.* cannot be written from inside).
#include <gtest/gtest.h>

#include "testsupport/apt_repo.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::profile {
namespace {

using testing::Bed;
using testing::BedResult;

class ProfileApplyInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BedResult served = testing::ServeEmptyPackageSource(bed());
    ASSERT_EQ(served.status, 0) << served.err;
  }
  // The bed is shared with the other suites of this binary: what the applies
  // placed, rendered and started goes again.
  static void TearDownTestSuite() {
    bed().Sh("systemctl stop apache2 nginx");
    clean();
    bed().Sh("systemctl restart mariadb");
  }
  // Each test starts with no drop-in, profile or rendered file of another's.
  void SetUp() override { clean(); }
  static void clean() {
    bed().Sh(
        "rm -rf /etc/kelvra/dropins /etc/kelvra/rendered /etc/kelvra/profiles "
        "/etc/kelvra/node.yaml /etc/nginx/conf.d/kelvra.conf /etc/apache2/conf-enabled/kelvra.conf "
        "/etc/apache2/conf-available/kelvra.conf /etc/sysctl.d/zz-kelvra-custom.conf "
        "/etc/mysql/conf.d/zz-kelvra-custom.cnf; sysctl -q -w net.ipv4.tcp_fin_timeout=60");
  }
  static Bed& bed() { return Bed::Shared(); }
  static BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  static std::string sh(const std::string& script) { return bed().Sh(script).out; }
  // The bed's fail2ban lacks python3-systemd: the journal-reading sshd jail is off.
  static void node(const std::string& rest) {
    bed().WriteFile("/etc/kelvra/node.yaml",
                    "hostname: n1.example\nipv4: 127.0.0.1\ndefault_php: \"\"\nacme_email: \"\"\n"
                    "updates:\n  repo:\n    url: file:/srv/kelvra-repo\n"
                    "firewall:\n  watch:\n    disabled:\n      - sshd\n" + rest);
  }
};

TEST_F(ProfileApplyInBed, ADryRunAsAnOrdinaryUserPrintsThePlanAndChangesNothing) {
  node("roles: [db]\ndatabase:\n  series: \"10.11\"\n");
  const std::string before = sh("stat -c '%i %Y %s' /etc/kelvra/node.yaml; ls -A /etc/kelvra");
  BedResult r = bed().Exec({"runuser", "-u", "nobody", "--", bed().Kelvctl(), "profile", "apply", "db-dedicated",
                            "--dry-run"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(r.out.starts_with("profile db-dedicated — Database server — MariaDB alone, InnoDB sized for a machine "
                                "that runs nothing else\n\n  drop-in new    mariadb ("))
      << r.out;
  EXPECT_NE(r.out.find("\n  db limits      max-conn unlimited, max-qph unlimited → max-conn 40, max-qph unlimited\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nDry run — nothing was changed. Apply it with: kelvctl profile apply db-dedicated\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(sh("stat -c '%i %Y %s' /etc/kelvra/node.yaml; ls -A /etc/kelvra"), before);

  // Without --dry-run the same user is refused.
  r = bed().Exec({"runuser", "-u", "nobody", "--", bed().Kelvctl(), "profile", "apply", "db-dedicated"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("this command requires root"), std::string::npos) << r.err;
}

TEST_F(ProfileApplyInBed, DropinsGoThroughTheEngineAndASecondApplyChangesNothing) {
  bed().WriteFile("/etc/kelvra/profiles/tuned-db.yaml",
                  "name: tuned-db\nsummary: MariaDB with two tuned settings\nroles: [db]\ntools: []\n"
                  "dropins:\n  mariadb: |\n    [mysqld]\n    innodb_io_capacity = 1500\n"
                  "  sysctl: |\n    net.ipv4.tcp_fin_timeout = 33\n");
  node("roles: [db]\ndatabase:\n  series: \"10.11\"\n");
  ASSERT_EQ(bed().Exec({"systemctl", "start", "mariadb.service"}).status, 0) << bed().Diagnose("mariadb.service");
  const std::string invocation = sh("systemctl show -P InvocationID mariadb");
  BedResult r = kelvctl({"profile", "apply", "tuned-db"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("mariadb.service");
  EXPECT_NE(r.out.find("Applied. Check it with: kelvctl profile status"), std::string::npos) << r.out;
  EXPECT_NE((r.out + r.err)
                .find("profile tuned-db: the mariadb drop-in is this profile's; the previous version is kept "
                      "(kelvctl dropin history mariadb)"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_EQ(sh("mysql -N -B -e 'SELECT @@innodb_io_capacity'"), "1500\n");
  EXPECT_EQ(sh("sysctl -n net.ipv4.tcp_fin_timeout"), "33\n");
  const std::string restarted = sh("systemctl show -P InvocationID mariadb");
  EXPECT_NE(restarted, invocation) << "the server takes its drop-in in with a restart";
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("profile: tuned-db\n"), std::string::npos);
  const std::string status = kelvctl({"profile", "status"}).out;
  EXPECT_NE(status.find("\ndrift     none — this node matches its profile"), std::string::npos) << status;

  // Again: nothing to store, no restart, the server still answers.
  const std::string files = sh("stat -c '%i %Y' /etc/kelvra/dropins/* /etc/mysql/conf.d/zz-kelvra-custom.cnf");
  r = kelvctl({"profile", "apply", "tuned-db", "--json"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\"applied\": true"), std::string::npos) << r.out;
  EXPECT_EQ((r.out + r.err).find("drop-in is this profile's"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(sh("systemctl show -P InvocationID mariadb"), restarted);
  EXPECT_EQ(sh("stat -c '%i %Y' /etc/kelvra/dropins/* /etc/mysql/conf.d/zz-kelvra-custom.cnf"), files);
  EXPECT_EQ(sh("mysql -N -B -e 'SELECT 1'"), "1\n");
}

// The new provider's probe fails: apache2 is stopped by the test right when
// the probe asks for it (a systemctl wrapper does it once), so the apply
// warns and leaves the previous provider installed.
TEST_F(ProfileApplyInBed, ANewProviderThatDoesNotAnswerLeavesTheOldOneInPlace) {
  bed().WriteFile("/usr/local/sbin/systemctl",
                  "#!/bin/sh\nif [ -e /run/kv-stop-apache-once ] && [ \"$*\" = \"is-active --quiet apache2.service\" ]; "
                  "then\n  rm -f /run/kv-stop-apache-once; /usr/bin/systemctl stop apache2\nfi\n"
                  "exec /usr/bin/systemctl \"$@\"\n",
                  0755);
  struct Cleanup {
    ~Cleanup() { sh("rm -f /usr/local/sbin/systemctl /run/kv-stop-apache-once"); }
  } cleanup;
  bed().WriteFile("/etc/kelvra/profiles/to-apache.yaml",
                  "name: to-apache\nsummary: Apache alone\nroles: [web]\nwebserver: apache\ntools: []\n");
  ASSERT_EQ(bed().Sh("rm -f /etc/nginx/sites-enabled/default; install -d -m 0755 /var/lib/kelvra;"
                     "echo '# the previous provider' > /etc/nginx/conf.d/kelvra.conf;"
                     "systemctl start nginx; touch /run/kv-stop-apache-once").status,
            0);
  node("roles: [web]\nwebserver: nginx\nips:\n  - address: 127.0.0.1\n    type: shared\n");
  BedResult r = kelvctl({"profile", "apply", "to-apache"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("apache2.service");
  EXPECT_NE(r.err.find("the new provider is not serving yet (apache2.service is not active) — the previous "
                       "provider's packages and configuration were left in place; run `kelvctl webserver set apache` "
                       "once it does"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(sh("test -e /run/kv-stop-apache-once || echo probed"), "probed\n");
  EXPECT_EQ(sh("dpkg-query -W -f '${Status}' nginx"), "install ok installed");
  EXPECT_EQ(sh("test -e /etc/nginx/conf.d/kelvra.conf && echo kept"), "kept\n");
  EXPECT_NE(bed().ReadFile("/etc/kelvra/node.yaml").find("webserver: apache\n"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::profile
