// The web applications' own directories against their user: acting as
// kelvra-webapps, the test puts links where the convergence and the
// sign-ons expect their directories and files, then runs them with the
// test-bed binary as root in the daemon test bed. Whatever the user
// planted, no file or directory of root's changes owner, mode or content,
// and each refused name is told. The release trees are the few files the
// configuration reads; each case puts back the trees, node.yaml and the
// canaries as it found them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/bed.hpp"
#include "webapps/converge.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kLib = "/var/lib/kelvra/webapps";
// The release trees of the versions this build installs.
const std::string kRoundcubeTree = "/srv/kelvra/webapps/roundcube-" + std::string(webapps::kRoundcubeVersion);
const std::string kPMATree = "/srv/kelvra/webapps/phpmyadmin-" + std::string(webapps::kPHPMyAdminVersion);

class WebappsTreeBed : public ::testing::Test {
 protected:
  static Bed& bed() { return Bed::Shared(); }

  void SetUp() override {
    ASSERT_EQ(bed().Sh("set -e; install -d -m 0755 /var/log/kelvra; "
                       "for d in " + kRoundcubeTree + " " + kPMATree + "; do "
                       "mkdir -p $d/SQL $d/public_html; echo '<?php' > $d/index.php; done; "
                       "echo 'CREATE TABLE users (user_id INTEGER PRIMARY KEY);' > " +
                       kRoundcubeTree + "/SQL/sqlite.initial.sql; "
                       "mkdir -m 0755 /root/canary /root/canary/d1 /root/canary/d2 /root/canary/d3 /root/canary/d4; "
                       "echo root > /root/canary/file; chmod 0600 /root/canary/file")
                  .status,
              0);
    bed().WriteFile("/etc/kelvra/node.yaml",
                    "hostname: web1.example\nroles:\n  - web\nwebserver: nginx\ndefault_php: \"82\"\nwebapps:\n"
                    "  webmail: roundcube\n  phpmyadmin: true\nstore:\n  backend: postgres\n");
  }

  // What the suite's other cases rely on, put back as it was (owners,
  // modes, links), and the canaries gone.
  KeptInBed kept_{bed(), {"/etc/kelvra/node.yaml", "/srv/kelvra", "/var/lib/kelvra/webapps", "/var/log/kelvra",
                          "/root/canary"}};

  static BedResult testbed(std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary(), "testbed"};
    argv.insert(argv.end(), args.begin(), args.end());
    return bed().Exec(argv);
  }
  static BedResult converge() { return testbed({"webapps-converge"}); }
  // A shell script run as the applications' user.
  static BedResult asWebapps(const std::string& script) {
    return bed().Sh("setpriv --reuid=kelvra-webapps --regid=kelvra-webapps --clear-groups sh -ec '" + script + "'");
  }
  // Owner and mode of everything below the canary, with its content.
  static std::string canary() {
    return bed().Sh("find /root/canary -printf '%p %u %m\\n' | sort; cat /root/canary/file").out;
  }
};

constexpr const char* kCanary =
    "/root/canary root 755\n/root/canary/d1 root 755\n/root/canary/d2 root 755\n/root/canary/d3 root 755\n"
    "/root/canary/d4 root 755\n/root/canary/file root 600\nroot\n";

TEST_F(WebappsTreeBed, AnUntouchedTreeConvergesAsBefore) {
  bed().Sh(std::string("rm -rf ") + kLib + " /var/log/kelvra/webapps");
  for (int run = 0; run < 2; run++) {
    BedResult r = converge();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    EXPECT_EQ(bed().Sh(std::string("cd ") + kLib +
                       " && stat -c '%n %U %a' . tickets tickets/webmail tickets/phpmyadmin tickets/roundcube "
                       "signon-rate sessions sessions/phpmyadmin tmp tmp/roundcube tmp/phpmyadmin roundcube.db "
                       "signon-lib.php /var/log/kelvra/webapps /var/log/kelvra/webapps/roundcube "
                       "/srv/kelvra/webapps/docroot /srv/kelvra/webapps/apps/kelvra")
                  .out,
              ". kelvra-webapps 750\ntickets kelvra-webapps 700\ntickets/webmail kelvra-webapps 700\n"
              "tickets/phpmyadmin kelvra-webapps 700\ntickets/roundcube kelvra-webapps 700\n"
              "signon-rate kelvra-webapps 700\nsessions kelvra-webapps 700\nsessions/phpmyadmin kelvra-webapps 700\n"
              "tmp kelvra-webapps 700\ntmp/roundcube kelvra-webapps 700\ntmp/phpmyadmin kelvra-webapps 700\n"
              "roundcube.db kelvra-webapps 600\nsignon-lib.php root 644\n/var/log/kelvra/webapps kelvra-webapps 750\n"
              "/var/log/kelvra/webapps/roundcube kelvra-webapps 700\n/srv/kelvra/webapps/docroot kelvra-webapps 555\n"
              "/srv/kelvra/webapps/apps/kelvra root 755\n")
        << "run " << run;
  }
}

// Each directory of the tree, in two rounds (the second below the first's),
// replaced by a link to a directory of root's: the convergence names every
// link, leaves the canaries as they were and finishes the rest.
TEST_F(WebappsTreeBed, ADirectoryTheUserMadeALinkGivesNothingAway) {
  ASSERT_EQ(converge().status, 0);
  const std::vector<std::vector<std::string>> rounds = {
      {"tickets", "signon-rate", "sessions", "tmp"},
      {"tickets/webmail", "tickets/phpmyadmin", "tickets/roundcube", "sessions/phpmyadmin", "tmp/roundcube",
       "tmp/phpmyadmin", "/var/log/kelvra/webapps/roundcube", "signon-lib.php"},
  };
  for (const std::vector<std::string>& planted : rounds) {
    std::string script = "cd " + std::string(kLib) + "; ";
    for (size_t i = 0; i < planted.size(); i++)
      script += "rm -rf " + planted[i] + "; ln -s /root/canary/d" + std::to_string(i % 4 + 1) + " " + planted[i] + "; ";
    ASSERT_EQ(asWebapps(script).status, 0) << script;
    BedResult r = converge();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(canary(), kCanary) << r.err;
    for (const std::string& p : planted) {
      if (p == "signon-lib.php") continue;  // a file: replaced, never written through
      const std::string path = p.starts_with('/') ? p : std::string(kLib) + "/" + p;
      EXPECT_NE(r.err.find("[kelvra] warning: " + path + ": is a symbolic link; refusing to follow it"),
                std::string::npos)
          << path << "\n" << r.err;
    }
    EXPECT_EQ(bed().Sh(std::string("stat -c '%U %a %F' ") + kLib + " " + kLib + "/signon-lib.php").out,
              "kelvra-webapps 750 directory\nroot 644 regular file\n");
    BedResult undone = asWebapps("find " + std::string(kLib) + " /var/log/kelvra/webapps -maxdepth 2 -type l -delete");
    ASSERT_EQ(undone.status, 0) << undone.out << undone.err;
    ASSERT_EQ(converge().status, 0);
  }
}

// The node's audit line and a ticket whose name the user took first: the
// dangling link into /etc stays dangling, the link to root's file leaves
// the file as it was, and the ticket is the user's own file in its place.
TEST_F(WebappsTreeBed, ASignOnWritesNothingThroughTheUsersLinks) {
  ASSERT_EQ(converge().status, 0);
  const std::string id(32, 'a');
  BedResult planted = asWebapps("cd /var/log/kelvra/webapps; rm -f sso-audit.log; ln -s /etc/kv-planted sso-audit.log; "
                                "ln -s /root/canary/file " + std::string(kLib) + "/tickets/webmail/" + id + ".json");
  ASSERT_EQ(planted.status, 0) << planted.out << planted.err;
  BedResult r = testbed({"webapps-ticket", "--dir", "webmail", "--fields", "{}", "--id", id, "--audit"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(bed().Sh("ls /etc/kv-planted 2>&1 >/dev/null | wc -l; readlink /var/log/kelvra/webapps/sso-audit.log").out,
            "1\n/etc/kv-planted\n");
  EXPECT_EQ(canary(), kCanary);
  EXPECT_EQ(bed().Sh(std::string("stat -c '%U %a %F' ") + kLib + "/tickets/webmail/" + id + ".json").out,
            "kelvra-webapps 600 regular file\n");

  // Her own log is appended to as before.
  ASSERT_EQ(asWebapps("rm /var/log/kelvra/webapps/sso-audit.log").status, 0);
  ASSERT_EQ(testbed({"webapps-ticket", "--dir", "webmail", "--fields", "{}", "--audit"}).status, 0);
  EXPECT_EQ(bed().Sh("stat -c '%U %a' /var/log/kelvra/webapps/sso-audit.log; grep -c '\"event\":\"issued\"' "
                     "/var/log/kelvra/webapps/sso-audit.log")
                .out,
            "kelvra-webapps 640\n1\n");
}

}  // namespace
}  // namespace kelvra::testing
