// The account socket between tenants with prefix-related names (ali and
// alice, and bob): `kelvctl user serve` runs under the bed's systemd, the
// real MariaDB holds each account's database logins, and the account users
// run the shipped kelvctl with their own credentials, so every call goes
// over the socket. Each attack names (or leaves out) an account; it is
// refused or confined to the caller, and its legitimate neighbour works.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

class SocketIsolation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\nroles:\n    - db\n");
    for (const char* name : {"ali", "alice", "bob"}) {
      bed.WriteFile(std::string("/etc/kelvra/accounts/") + name + ".yaml",
                    std::string("username: ") + name + "\ntype: user\nstate: active\n");
      BedResult u = bed.Exec({"useradd", "-m", "-d", std::string("/home/") + name, "-s", "/bin/sh", name});
      ASSERT_TRUE(u.status == 0 || u.status == 9) << u.err;
    }
    BedResult db = bed.Exec({"systemctl", "start", "mariadb.service"});
    ASSERT_EQ(db.status, 0) << db.err << bed.Diagnose("mariadb.service");
    for (const char* name : {"ali", "alice", "bob"}) {
      BedResult r = bed.Exec({bed.Kelvctl(), "db", "user", "add", name, "app"});
      ASSERT_EQ(r.status, 0) << name << ": " << r.out << r.err;
    }
    bed.Exec({"systemctl", "reset-failed", "kelvra-userd-test.service"});
    BedResult srv = bed.Exec({"systemd-run", "--unit=kelvra-userd-test", "--property=KillSignal=SIGTERM",
                              bed.Kelvctl(), "user", "serve"});
    ASSERT_EQ(srv.status, 0) << srv.err;
    BedResult up = bed.Sh("for i in $(seq 100); do [ -S /run/kelvra/user.sock ] && exit 0; sleep 0.1; done; exit 1");
    ASSERT_EQ(up.status, 0) << bed.Diagnose("kelvra-userd-test.service");
  }
  static void TearDownTestSuite() {
    Bed& bed = Bed::Shared();
    bed.Exec({"systemctl", "stop", "kelvra-userd-test.service"});
    bed.Exec({"systemctl", "stop", "mariadb.service"});
  }
  // The shipped kelvctl run by an account user (its own uid and group).
  static BedResult as(const std::string& user, std::vector<std::string> args) {
    return Bed::Shared().RunKelvctlAs(user, std::move(args));
  }
  static std::string logins() {
    return Bed::Shared()
        .Exec({"mysql", "--protocol=socket", "-N", "-B", "-e",
               "SELECT user FROM mysql.user WHERE host='localhost' AND user LIKE '%!_%' ESCAPE '!' ORDER BY user"})
        .out;
  }
};

TEST_F(SocketIsolation, AnAccountUserReachesOnlyItsOwnAccount) {
  const std::string refused_alice = "kelvctl: account \"alice\" is not yours\n";
  struct Case {
    std::string what, user;
    std::vector<std::string> args;
    int status;
    std::string err;                      // standard error exactly, when refused
    std::vector<std::string> has, hasnt;  // in standard output
  } cases[] = {
      {"ali lists without an account", "ali", {"db", "user", "list", "--json"}, 0, "", {"\"ali_app\""},
       {"alice_app", "bob_app"}},
      {"alice lists without an account", "alice", {"db", "user", "list", "--json"}, 0, "", {"\"alice_app\""},
       {"\"ali_app\"", "bob_app"}},
      {"ali names alice", "ali", {"db", "user", "list", "alice"}, 1, refused_alice, {}, {"alice_app"}},
      {"ali names her own", "ali", {"db", "user", "list", "ali", "--json"}, 0, "", {"\"ali_app\""}, {"alice_app"}},
      {"ali names a prefix of hers", "ali", {"db", "user", "list", "al"}, 1, "kelvctl: account \"al\" is not yours\n",
       {}, {}},
      {"ali adds a login for alice", "ali", {"db", "user", "add", "alice", "evil"}, 1, refused_alice, {}, {}},
      {"ali adds a login for herself", "ali", {"db", "user", "add", "ali", "extra", "--json"}, 0, "", {"ali_extra"}, {}},
      {"ali lists alice's cron jobs", "ali", {"cron", "list", "--account", "alice"}, 1, refused_alice, {}, {}},
      {"ali lists her cron jobs", "ali", {"cron", "list", "--json"}, 0, "", {}, {}},
      {"ali lists alice's FTP logins", "ali", {"ftp", "list", "--account", "alice"}, 1, refused_alice, {}, {}},
      {"ali lists her FTP logins", "ali", {"ftp", "list", "--json"}, 0, "", {}, {"alice", "bob"}},
  };
  for (const Case& c : cases) {
    BedResult r = as(c.user, c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.out << r.err;
    if (c.status != 0) { EXPECT_EQ(r.err, c.err) << c.what; }
    for (const auto& s : c.has) EXPECT_NE(r.out.find(s), std::string::npos) << c.what << ": " << r.out;
    for (const auto& s : c.hasnt) EXPECT_EQ(r.out.find(s), std::string::npos) << c.what << ": " << r.out;
  }
  EXPECT_EQ(logins(), "ali_app\nali_extra\nalice_app\nbob_app\n") << "only ali's own login was added";
}

}  // namespace
}  // namespace kelvra::testing
