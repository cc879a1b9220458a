// The SSH login exposure against the test bed's real sshd and journal: failed
// key logins on loopback inside the bed are counted per source. Debian 12's
// sshd logs under the identifier "sshd" alone; the query also names the one
// newer OpenSSH uses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/node.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::ssh {
namespace {

using ::testing::HasSubstr;

TEST(SSHExposureBed, CountsRealFailedLogins) {
  testing::Bed& bed = testing::Bed::Shared();
  auto r = bed.Sh(
      "set -e; mkdir -p /etc/kelvra /root/.ssh; printf 'hostname: bed.host.test\\nroles: []\\n' >/etc/kelvra/node.yaml;"
      " rm -f /root/.ssh/wrong*; ssh-keygen -q -t ed25519 -N '' -f /root/.ssh/wrong; systemctl start ssh");
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("ssh.service");
  for (int i = 0; i < 3; i++)
    bed.Sh("ssh -i /root/.ssh/wrong -o BatchMode=yes -o IdentitiesOnly=yes -o StrictHostKeyChecking=no "
           "-o UserKnownHostsFile=/dev/null -o ConnectTimeout=5 nobody-here@127.0.0.1 true");
  std::string out;
  // The journal takes a moment to hand the lines over.
  for (int i = 0; i < 20; i++) {
    r = bed.Exec({bed.Kelvctl(), "sshd", "exposure", "--window", "10m", "--json"});
    out = r.out;
    if (out.find("\"127.0.0.1\"") != std::string::npos) break;
    bed.Sh("sleep 1");
  }
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto v = base::ParseJSON(out);
  ASSERT_TRUE(v) << out;
  EXPECT_GE(std::stoi(v->Find("failed")->text), 3) << out;
  EXPECT_EQ(v->Find("window")->text, "10m0s");
  EXPECT_THAT(out, HasSubstr("\"address\": \"127.0.0.1\"")) << out;
  r = bed.Exec({bed.Kelvctl(), "sshd", "exposure"});
  EXPECT_THAT(r.out, HasSubstr("allowlist      empty — port 22 is open to the internet\n"));
}

}  // namespace
}  // namespace kelvra::ssh
