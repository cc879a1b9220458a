// The SSH port change against the test bed's real sshd, systemd and
// nftables: a change is made, proved, confirmed or rolled back by hand or by
// its transient timer, with the firewall following; and the same with sshd
// socket-activated.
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

class SSHDBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::Bed& bed = testing::Bed::Shared();
    auto r = bed.Sh(
        "set -e; mkdir -p /root/.ssh; rm -f /root/.ssh/id_ed25519*;"
        " ssh-keygen -q -t ed25519 -N '' -f /root/.ssh/id_ed25519;"
        " cp /root/.ssh/id_ed25519.pub /root/.ssh/authorized_keys;"
        " mkdir -p /etc/kelvra; printf 'hostname: bed.host.test\\nroles: []\\n' >/etc/kelvra/node.yaml;"
        " systemctl start ssh");
    ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("ssh.service");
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
  // Whether sshd's banner comes back on the port, inside the bed.
  bool answers(int port) {
    auto r = bed().Sh("timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + "; head -c 4 <&3'");
    return r.out == "SSH-";
  }
  // A reload re-executes sshd, which closes its listeners for a moment.
  bool answersWithin(int port, std::chrono::seconds limit) {
    for (const auto until = std::chrono::steady_clock::now() + limit;;) {
      if (answers(port)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
  }
  std::string inputChain() { return bed().Exec({"nft", "list", "chain", "inet", "filter", "input"}).out; }
  // Settled on 22 whatever an earlier test left: no change, no drop-ins.
  void settleOn22() {
    kelvctl({"sshd", "port", "rollback"});
    auto r = bed().Sh(
        "printf 'hostname: bed.host.test\\nroles: []\\n' >/etc/kelvra/node.yaml;"
        " rm -f /etc/ssh/sshd_config.d/51-kelvra-port.conf /etc/systemd/system/ssh.socket.d/10-kelvra-port.conf;"
        " systemctl daemon-reload; systemctl reload-or-restart ssh");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_TRUE(answersWithin(22, std::chrono::seconds(10))) << bed().Diagnose("ssh.service");
  }
};

TEST_F(SSHDBed, SetConfirmAndRollBack) {
  settleOn22();
  auto r = kelvctl({"firewall", "apply"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(inputChain(), HasSubstr("tcp dport 22 accept"));

  r = kelvctl({"sshd", "port", "set", "--port", "2222"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("ssh.service");
  EXPECT_THAT(r.out, HasSubstr("[kelvra] sshd now answers on port 2222 as well as 22\n"));
  EXPECT_THAT(r.out, HasSubstr("answering on  2222, 22\n"));
  EXPECT_TRUE(answers(2222));
  EXPECT_TRUE(answers(22));
  EXPECT_THAT(inputChain(), HasSubstr("tcp dport { 22, 2222 } accept"));
  EXPECT_EQ(bed().Exec({"systemctl", "is-active", "kelvra-sshd-port-rollback.timer"}).out, "active\n");

  r = kelvctl({"sshd", "port", "rollback"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("the change to port 2222 was not confirmed; sshd is back on port 22"));
  EXPECT_TRUE(answers(22));
  EXPECT_FALSE(answers(2222));
  EXPECT_THAT(inputChain(), HasSubstr("tcp dport 22 accept"));
  EXPECT_NE(bed().Exec({"systemctl", "is-active", "kelvra-sshd-port-rollback.timer"}).out, "active\n");

  r = kelvctl({"sshd", "port", "set", "--port", "2222"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = kelvctl({"sshd", "port", "confirm"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("sshd is on port 2222; port 22 is closed"));
  EXPECT_TRUE(answers(2222));
  EXPECT_FALSE(answers(22));
  const std::string chain = inputChain();
  EXPECT_THAT(chain, HasSubstr("tcp dport 2222 accept"));
  EXPECT_THAT(chain, Not(HasSubstr("tcp dport 22 accept")));
  EXPECT_THAT(bed().ReadFile("/etc/kelvra/node.yaml"), Not(HasSubstr("port_change")));

  // Back to 22 through its own change, confirmed: the drop-ins go away.
  r = kelvctl({"sshd", "port", "set", "--port", "22"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = kelvctl({"sshd", "port", "confirm"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(answers(22));
  EXPECT_EQ(bed().ReadFile("/etc/ssh/sshd_config.d/51-kelvra-port.conf"), "");
}

// The timer the set arms runs the program's own expired-only rollback.
TEST_F(SSHDBed, TheTimerRollsBackAnUnconfirmedChange) {
  settleOn22();
  auto r = shortWindow({"sshd", "port", "set", "--port", "2223", "--window", "15s"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(answers(2223));
  bool back = false;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!back && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    back = bed().ReadFile("/etc/kelvra/node.yaml").find("port_change") == std::string::npos;
  }
  ASSERT_TRUE(back) << bed().Diagnose("kelvra-sshd-port-rollback.service");
  // The record is saved first; the line follows once sshd and the firewall are back.
  const std::string line = "the change to port 2223 was not confirmed; sshd is back on port 22";
  std::string journal;
  for (const auto logged = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < logged; std::this_thread::sleep_for(std::chrono::seconds(1))) {
    journal = bed().Exec({"journalctl", "-u", "kelvra-sshd-port-rollback.service", "--no-pager"}).out;
    if (journal.find(line) != std::string::npos) break;
  }
  EXPECT_THAT(journal, HasSubstr(line));
  EXPECT_TRUE(answersWithin(22, std::chrono::seconds(10)));
  EXPECT_FALSE(answers(2223));
}

// One source holding a hundred silent connections before login, reopening
// each one sshd closes, keeps nobody else out: sshd keeps ten of its, and
// another source gets the banner ten times of ten. The sources are two
// loopback addresses of the bed's own; sshd counts them apart.
TEST_F(SSHDBed, OneSourceLeavesRoomBeforeLogin) {
  settleOn22();
  // Any run of the convergence writes the start-ups drop-in; a change
  // made and rolled back is one the operator makes.
  auto r = kelvctl({"sshd", "port", "set", "--port", "2225"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = kelvctl({"sshd", "port", "rollback"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(answersWithin(22, std::chrono::seconds(10))) << bed().Diagnose("ssh.service");
  EXPECT_THAT(bed().Exec({"sshd", "-T"}).out, HasSubstr("persourcemaxstartups 10\n"));
  // The holder keeps a hundred connections open from 127.0.0.2, reopening
  // any sshd closes; once it holds ten that sshd greeted (the most sshd
  // keeps of one source, and past Debian's first refusal), 127.0.0.3 dials
  // ten times, each given five seconds for the banner.
  const std::string script = R"(
import select, socket, sys, threading, time
def dial(src):
    s = socket.socket()
    s.bind((src, 0))
    s.settimeout(5)
    s.connect(("127.0.0.1", 22))
    return s
held, greeted, stop = [], set(), False
def hold():
    while not stop:
        while len(held) < 100:
            try:
                held.append(dial("127.0.0.2"))
            except OSError:
                break
        ready, _, _ = select.select(held, [], [], 0.2)
        for s in ready:
            try:
                data = s.recv(256)
            except OSError:
                data = b""
            if data.startswith(b"SSH-"):
                greeted.add(s)
            elif not data:
                held.remove(s)
                greeted.discard(s)
                s.close()
threading.Thread(target=hold, daemon=True).start()
deadline = time.monotonic() + 60
while len(greeted) < 10 and time.monotonic() < deadline:
    time.sleep(0.1)
if len(greeted) < 10:
    print("the holder was greeted %d times" % len(greeted))
    sys.exit(1)
banners = 0
for i in range(10):
    try:
        s = dial("127.0.0.3")
        banners += s.recv(4) == b"SSH-"
        s.close()
    except OSError:
        pass
stop = True
print(banners)
)";
  bed().WriteFile("/root/startups.py", script);
  r = bed().Exec({"python3", "/root/startups.py"});
  EXPECT_EQ(r.out, "10\n") << r.err << bed().Diagnose("ssh.service");
}

// With ssh.socket owning the listener, the socket drop-in carries the ports.
TEST_F(SSHDBed, SocketActivated) {
  settleOn22();
  testing::Undo back([&] {
    kelvctl({"sshd", "port", "rollback"});
    bed().Sh("systemctl disable --now ssh.socket; systemctl enable --now ssh.service");
  });
  // With ssh.service stopped, its runtime directory goes, and sshd -t wants
  // it; a socket-activated Debian 12 has nothing else that makes it.
  auto r = bed().Sh("systemctl disable --now ssh.service && systemctl enable --now ssh.socket && mkdir -p /run/sshd");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = kelvctl({"sshd", "port", "set", "--port", "2224"});
  ASSERT_EQ(r.status, 0) << r.out << r.err << bed().Diagnose("ssh.socket");
  EXPECT_THAT(r.out, HasSubstr("decided by    socket (/etc/systemd/system/ssh.socket.d/10-kelvra-port.conf)"));
  const std::string listening = bed().Exec({"ss", "-ltn"}).out;
  EXPECT_THAT(listening, HasSubstr(":2224 "));
  EXPECT_THAT(listening, HasSubstr(":22 "));
  EXPECT_TRUE(answers(2224));
  // Debian 12's ssh.socket is not Accept=yes: a connection (the probes above)
  // starts ssh.service itself, and systemd then refuses to restart the socket
  // while that service runs, so the way back is not asserted here.
}

}  // namespace
}  // namespace kelvra::ssh
