// The SSH allow list against the test bed's real systemd and nftables: a
// narrowing change under a window is put back by its transient timer, and a
// confirmed one keeps no timer and no record.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/bed.hpp"
#include "testsupport/undo.hpp"

namespace kelvra::ssh {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class SSHAllowBed : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = bed().Sh(
        "set -e; mkdir -p /etc/kelvra; printf 'hostname: bed.host.test\\nroles: []\\n' >/etc/kelvra/node.yaml;"
        " rm -f /var/lib/kelvra/sshd-allow-rollback.yaml;"
        " systemctl stop kelvra-sshd-allow-rollback.timer 2>/dev/null || true");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  testing::BedResult kelvctl(std::vector<std::string> args) {
    args.insert(args.begin(), bed().Kelvctl());
    return bed().Exec(args);
  }
  // The same through the test-bed binary, which takes windows from 5s: the
  // timer's undo is seen without waiting out the shipped minimum of a minute.
  testing::BedResult shortWindow(std::vector<std::string> args) {
    args.insert(args.begin(), {"env", "KELVCTL_TESTBED_CLI=1", bed().TestbedBinary()});
    return bed().Exec(args);
  }
  testing::Bed& bed() { return testing::Bed::Shared(); }
  bool timerActive() {
    return bed().Exec({"systemctl", "is-active", "kelvra-sshd-allow-rollback.timer"}).out == "active\n";
  }
};

TEST_F(SSHAllowBed, TheTimerPutsAnUnconfirmedListBack) {
  auto r = shortWindow({"sshd", "allow", "add", "--address", "192.0.2.7", "--comment", "bed", "--window", "15s"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[kelvra] the previous list comes back in 15s unless you run: kelvctl sshd allow confirm\n"));
  EXPECT_THAT(r.out, HasSubstr("ssh allowlist  1 source(s); every other source is dropped before sshd\n"));
  EXPECT_THAT(bed().Exec({"nft", "list", "chain", "inet", "filter", "input"}).out, HasSubstr("192.0.2.7"));
  EXPECT_TRUE(timerActive());

  // Back in the store, and the service's own line in the journal (which may
  // arrive a moment after the store changed).
  const std::string said = "the previous SSH allowlist is back (0 source(s))";
  bool back = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!back && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    back = bed().ReadFile("/etc/kelvra/node.yaml").find("192.0.2.7") == std::string::npos &&
           bed().Exec({"journalctl", "-u", "kelvra-sshd-allow-rollback.service", "--no-pager"}).out.find(said) !=
               std::string::npos;
  }
  ASSERT_TRUE(back) << bed().Diagnose("kelvra-sshd-allow-rollback.service");
  EXPECT_EQ(bed().ReadFile("/var/lib/kelvra/sshd-allow-rollback.yaml"), "");
  EXPECT_THAT(bed().Exec({"nft", "list", "chain", "inet", "filter", "input"}).out, Not(HasSubstr("192.0.2.7")));
}

TEST_F(SSHAllowBed, AConfirmedListStays) {
  testing::Undo removed([&] { kelvctl({"sshd", "allow", "remove", "--address", "192.0.2.8"}); });
  auto r = kelvctl({"sshd", "allow", "add", "--address", "192.0.2.8", "--window", "1m"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(timerActive());
  r = kelvctl({"sshd", "allow", "confirm"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("the SSH allowlist is confirmed; the undo is cancelled"));
  EXPECT_FALSE(timerActive());
  EXPECT_EQ(bed().ReadFile("/var/lib/kelvra/sshd-allow-rollback.yaml"), "");
  // What the timer would have run changes nothing now.
  r = kelvctl({"sshd", "allow", "rollback", "--expired-only"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(bed().ReadFile("/etc/kelvra/node.yaml"), HasSubstr("192.0.2.8"));
  ASSERT_EQ(kelvctl({"sshd", "allow", "remove", "--address", "192.0.2.8"}).status, 0);
}

}  // namespace
}  // namespace kelvra::ssh
