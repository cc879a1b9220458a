// The file worker started by the shipped kelvctl in the daemon test bed, on
// the real runuser, PAM and pam_namespace: with isolation on, the worker
// still runs in the account's cage, and a hostile ~/.profile (a job left
// behind that holds the worker's output open) neither runs nor holds the
// request; and the worker's session is no login: no systemd user manager is
// started for it, so a listing never waits on one.
// Quotas are stand-ins as in the account suite: the bed's root has none.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

constexpr const char* kUser = "kvwork1";

BedResult kelvctl(std::vector<std::string> args) {
  args.insert(args.begin(), Bed::Shared().Kelvctl());
  return Bed::Shared().Exec(args);
}

// Whether systemd has ever started the account's user manager in this bed:
// a unit that never left "inactive" has no time of leaving it.
bool managerEverStarted(const char* user) {
  BedResult r = Bed::Shared().Sh(std::string("systemctl show -P InactiveExitTimestampMonotonic user@$(id -u ") + user +
                                 ").service");
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out != "0\n";
}

std::string withoutBlanks(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
  return s;
}

// The quota stand-ins, the node's record, the shipped kelvctl as
// /usr/bin/kelvctl and the account.
void addAccount(const char* user) {
  Bed& bed = Bed::Shared();
  bed.WriteFile("/usr/local/sbin/quotaon", "#!/bin/sh\necho 'user quota on / (/dev/root) is on'\n", 0755);
  bed.WriteFile("/usr/local/sbin/setquota", "#!/bin/sh\nexit 0\n", 0755);
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\n");
  ASSERT_EQ(bed.Exec({"ln", "-sfn", bed.Kelvctl(), "/usr/bin/kelvctl"}).status, 0);
  BedResult r = kelvctl({"account", "add", user, "--disk", "100"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
}

TEST(FileWorkerInBed, CagedAndDeafToTheAccountsLoginFiles) {
  Bed& bed = Bed::Shared();
  ASSERT_NO_FATAL_FAILURE(addAccount(kUser));
  BedResult r = kelvctl({"isolation", "set", "basic"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string home = std::string("/home/") + kUser;
  ASSERT_EQ(bed.Sh("echo hi > " + home + "/hello.txt && printf 'sleep 300 &\\necho the profile ran >&2\\n' > " + home +
                   "/.profile && chown " + kUser + ": " + home + "/hello.txt " + home + "/.profile")
                .status,
            0);

  r = bed.Sh("start=$(date +%s%N); timeout 120 " + bed.Kelvctl() + " files list --account " + kUser +
             " --json; echo \"status $? ms $(( ($(date +%s%N) - start) / 1000000 ))\"");
  const size_t at = r.out.rfind("status ");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  const std::string tail = r.out.substr(at);
  EXPECT_TRUE(tail.starts_with("status 0 ms ")) << tail << r.err;
  EXPECT_LT(std::stol(tail.substr(tail.find(" ms ") + 4)), 5000) << tail;
  const std::string listing = withoutBlanks(r.out.substr(0, at));
  EXPECT_NE(listing.find("\"caged\":true"), std::string::npos) << r.out;
  EXPECT_NE(listing.find("\"name\":\"hello.txt\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err.find("the profile ran"), std::string::npos) << r.err;
  EXPECT_EQ(bed.Sh(std::string("pgrep -u ") + kUser + " -x sleep").status, 1) << "nothing of the profile ran";
  EXPECT_FALSE(managerEverStarted(kUser)) << "the worker's session started the account's user manager";

  kelvctl({"isolation", "set", "off"});
  kelvctl({"account", "remove", kUser, "--force"});
  bed.Exec({"pkill", "-KILL", "-u", kUser});
  bed.Exec({"rm", "-f", "/usr/bin/kelvctl", "/usr/sbin/kelvra-shell"});
}

// A login session (su's, ssh's) asks logind for a session, and logind
// answers once the account's service manager (user@<uid>.service, started
// afresh for the first session after the last one ended) has come up. Here
// that manager never would; the worker's session is no login, so the
// listing neither starts the manager nor waits for it.
TEST(FileWorkerInBed, AListingDoesNotWaitForAStuckServiceManager) {
  Bed& bed = Bed::Shared();
  constexpr const char* kStuck = "kvwork2";
  ASSERT_NO_FATAL_FAILURE(addAccount(kStuck));
  bed.WriteFile("/etc/systemd/system/user@.service.d/kv-stuck.conf",
                "[Service]\nExecStartPre=/bin/sleep 600\nTimeoutStartSec=infinity\n");
  ASSERT_EQ(bed.Exec({"systemctl", "daemon-reload"}).status, 0);
  ASSERT_EQ(bed.Sh(std::string("echo hi > /home/") + kStuck + "/hello.txt").status, 0);

  BedResult r = bed.Sh("start=$(date +%s%N); timeout 150 " + bed.Kelvctl() + " files list --account " + kStuck +
                       "; echo \"status $? ms $(( ($(date +%s%N) - start) / 1000000 ))\"");
  const size_t at = r.out.rfind("status ");
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  const std::string tail = r.out.substr(at);
  EXPECT_TRUE(tail.starts_with("status 0 ")) << tail << r.err;
  EXPECT_LT(std::stol(tail.substr(tail.find(" ms ") + 4)), 5000) << tail;
  EXPECT_NE(r.out.find("hello.txt"), std::string::npos) << r.out;
  EXPECT_FALSE(managerEverStarted(kStuck)) << "the listing started the account's user manager";
  BedResult left =
      bed.Sh("ps -e -o user=,args= | grep -E '(^| )(runuser|" + bed.Kelvctl() + ") ' | grep -v grep || true");
  EXPECT_EQ(left.out, "") << "runuser or the worker still runs";

  bed.Exec({"rm", "-f", "/etc/systemd/system/user@.service.d/kv-stuck.conf"});
  bed.Exec({"systemctl", "daemon-reload"});
  bed.Sh("systemctl stop 'user@*.service'");
  kelvctl({"account", "remove", kStuck, "--force"});
  bed.Exec({"rm", "-f", "/usr/bin/kelvctl"});
}

}  // namespace
}  // namespace kelvra::testing
