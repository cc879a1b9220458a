// The file worker started by the shipped kelvctl in the daemon test bed, on
// the real su, PAM and pam_namespace: with isolation on, the worker still
// runs in the account's cage, and a hostile ~/.profile (a job left behind
// that holds the worker's output open) neither runs nor holds the request.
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

std::string withoutBlanks(std::string s) {
  std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
  return s;
}

TEST(FileWorkerInBed, CagedAndDeafToTheAccountsLoginFiles) {
  Bed& bed = Bed::Shared();
  bed.WriteFile("/usr/local/sbin/quotaon", "#!/bin/sh\necho 'user quota on / (/dev/root) is on'\n", 0755);
  bed.WriteFile("/usr/local/sbin/setquota", "#!/bin/sh\nexit 0\n", 0755);
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: bed.host.test\n");
  ASSERT_EQ(bed.Exec({"ln", "-sfn", bed.Kelvctl(), "/usr/bin/kelvctl"}).status, 0);
  BedResult r = kelvctl({"account", "add", kUser, "--disk", "100"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = kelvctl({"isolation", "set", "basic"});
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

  kelvctl({"isolation", "set", "off"});
  kelvctl({"account", "remove", kUser, "--force"});
  bed.Exec({"pkill", "-KILL", "-u", kUser});
  bed.Exec({"rm", "-f", "/usr/bin/kelvctl", "/usr/sbin/kelvra-shell"});
}

}  // namespace
}  // namespace kelvra::testing
