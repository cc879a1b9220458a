// The SSH port change: its window, clash check, probe and view, and its state
// machine with a fake clock, a recording firewall and probe, and recording
// stand-ins for sshd, systemctl and systemd-run.
#include "ssh/sshd_port.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "opreg/failure.hpp"
#include "ssh/sshd.hpp"
#include "ssh/sshd_testing.hpp"
#include "sys/systemd.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ssh {
namespace {

using Strings = std::vector<std::string>;

// A blank text, spaces included, means the ten-minute default, and both bounds are allowed: 1m and
// 1h pass while 59s and 61m are refused. A bare number such as "10" is refused too, because a
// duration needs its unit.
TEST(SSHWindow, BoundsAndDefault) {
  struct Case {
    const char* text;
    int64_t seconds;  // 0: refused
    const char* message;
  } cases[] = {
      {"", 600, ""},
      {"  ", 600, ""},
      {"1m", 60, ""},
      {"60m", 3600, ""},
      {"1h", 3600, ""},
      {"90.5s", 90, ""},
      {"59s", 0, "the confirmation window is between 1m0s and 1h0m0s; got 59s"},
      {"61m", 0, "the confirmation window is between 1m0s and 1h0m0s; got 1h1m0s"},
      {"2h", 0, "the confirmation window is between 1m0s and 1h0m0s; got 2h0m0s"},
      {"ten", 0, "--window takes a duration such as 10m or 90s: time: invalid duration \"ten\""},
      {"10", 0, "--window takes a duration such as 10m or 90s: time: missing unit in duration \"10\""},
  };
  for (const Case& c : cases) {
    auto w = sshWindow(c.text);
    if (c.seconds) {
      ASSERT_TRUE(w) << c.text << ": " << w.error().Message();
      // The integer division drops a fraction, so the 90.5s row compares as 90 whether or not the
      // returned duration still holds the half second.
      EXPECT_EQ(w->ns / base::Duration::Second, c.seconds) << c.text;
    } else {
      ASSERT_FALSE(w) << c.text;
      EXPECT_EQ(failureCode(w.error()), "invalid_parameter");
      EXPECT_EQ(failureField(w.error()), "window");
      // The whole text is compared. A refused duration is printed in normalised form, so 61m comes
      // back as 1h1m0s, while text that does not parse is quoted as it was typed.
      EXPECT_EQ(w.error().Message(), c.message);
    }
  }
}

// The test-bed binary's shorter minimum moves the lower bound only, and is
// undone by zero.
TEST(SSHWindow, ALoweredShortestWindow) {
  // The lowered minimum is global state. All three results are therefore taken first and the
  // minimum is put back before the first ASSERT, which would otherwise return early and leave 5s
  // in force for the tests that follow.
  SetShortestWindowForTesting(base::Duration(5 * base::Duration::Second));
  auto ok = confirmationWindow("15s");
  auto low = confirmationWindow("4s");
  auto high = confirmationWindow("61m");
  SetShortestWindowForTesting(base::Duration(0));
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->ns / base::Duration::Second, 15);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().Message(), "the confirmation window is between 5s and 1h0m0s; got 4s");
  // 61m is still too long: lowering the minimum leaves the upper bound of one hour alone.
  ASSERT_FALSE(high);
  EXPECT_FALSE(confirmationWindow("15s")) << "a minute again";
}

// The stored deadline is never earlier than the timer: both are whole
// seconds from the start cut to its second.
TEST(SSHWindow, DeadlineInWholeSeconds) {
  // This moment is 08:00:00.7. Adding 90.5s directly would give 08:01:31.2; cutting both parts
  // first gives 08:00:00 plus 90s, which is 08:01:30.
  const base::Time now = base::Time::Unix(1'800'000'000, 700'000'000);
  confirmWindow w = windowDeadline(now, base::Duration::Seconds(90.5));
  EXPECT_EQ(w.Seconds, 90);
  EXPECT_EQ(w.Deadline.RFC3339(), "2027-01-15T08:01:30Z");
  // The deadline must not lie before the cut start plus the seconds handed to the timer. The pair
  // has to come from the same rounding, or the record and the timer would disagree about when the
  // window ends.
  EXPECT_FALSE(w.Deadline.Before(base::Time::Unix(now.Unix()).Add(base::Duration(w.Seconds * base::Duration::Second))));
}

// A listener on a free loopback port that sends `banner` to each client.
struct Listener : kelvra::testing::LoopbackServer {
  explicit Listener(std::string banner) : LoopbackServer(std::move(banner), 0, kelvra::testing::LoopbackTurn::First) {}
};

// The real probe runs here against real loopback sockets; the PortChange tests below replace it.
// "SS" covers a peer that closes before the four bytes of "SSH-" have arrived, which must count as
// not serving.
TEST(SSHPortServing, OnlyAnSSHBannerCounts) {
  struct Case {
    const char* banner;
    bool serving;
  } cases[] = {
      {"SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n", true},
      {"HTTP/1.1 400 Bad Request\r\n\r\n", false},
      {"SS", false},
      {"", false},  // says nothing and closes
  };
  for (const Case& c : cases) {
    Listener l(c.banner);
    EXPECT_EQ(sshPortServing(l.port()), c.serving) << c.banner;
  }
  // The port number outlives the listener. It answers inside the block, and once the listener is
  // destroyed at the closing brace the same number must be reported as not serving.
  int64_t closed;
  {
    Listener l("SSH-2.0-x\r\n");
    closed = l.port();
    EXPECT_TRUE(sshPortServing(closed));
  }
  EXPECT_FALSE(sshPortServing(closed));
  EXPECT_FALSE(sshPortServing(0));
}

// The ftp rows pin both ends of the passive range as taken: 49200 and 50000 clash, 50001 is free.
// Port 9443 clashes here because the agent is enabled on this node. An empty reason means the port
// can be used.
TEST(SSHPortClash, OtherOpeningsAndTheAgent) {
  state::NodeState node;
  node.Hostname = "n1.example.com";
  node.Roles = {"web", "ftp"};
  node.Agent.Enabled = true;
  struct Case {
    int64_t port;
    const char* reason;
  } cases[] = {
      {22, ""},  // the SSH opening itself is skipped
      {2222, ""},
      {443, "port 443 is already opened for web on this node"},
      {49200, "port 49200 is already opened for ftp — passive range on this node"},
      {50000, "port 50000 is already opened for ftp — passive range on this node"},
      {50001, ""},
      {9443, "port 9443 is already opened for kelvra-agent API — panel addresses only on this node"},
  };
  for (const Case& c : cases) EXPECT_EQ(sshPortClash(nullptr, node, c.port), c.reason) << c.port;
}

// The port change against a fake clock, probe and firewall.
class PortChange : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp at once, so without root neither the files nor the seams are
  // touched. GoogleTest still calls TearDown afterwards.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the operations require root";
    testing::WriteFile(paths::At(kSSHDConfig), "Include /etc/ssh/sshd_config.d/*.conf\n");
    testing::WriteFile(paths::At(kRootAuthorizedKeys), kRootKey);
    // Both drop-ins start out with exactly what the renderers produce. The transitions below can
    // then expect only the commands that a port change causes, and none for a settled node.
    testing::WriteFile(paths::At(kSSHDAuthDropIn), renderSSHDAuthConf());
    testing::WriteFile(paths::At(kSSHDStartupsDropIn), renderSSHDStartupsConf());
    // The timer command names the running executable, so its path is needed to build the expected
    // systemd-run line in arm().
    auto self = sys::SelfExecutable();
    ASSERT_TRUE(self);
    self_ = *self;
    portSeams& s = sshPortSeams();
    // The lambdas read the fixture's members at the moment of the call. A test can thus move now_
    // or change answering_ between two operations without installing the seams again.
    s.now = [this] { return now_; };
    s.serving = [this](int64_t p) {
      probed_.push_back(p);
      return answering_.count(p) > 0;
    };
    // The probe after a reload is the same fake, so a silent port fails at once instead of being
    // retried for a while, and its calls land in probed_ too.
    s.servingAfterReload = s.serving;
    s.applyFirewall = [this](const opreg::Ctx*, const state::NodeState& n) -> base::Result<void> {
      // The call is recorded before the failure is returned, so a refused ruleset also shows up in
      // firewall_. The "set: firewall fails" row relies on this to see both the opening and the
      // attempt to take it back.
      firewall_.push_back(firewall::sshPortSpec(n));
      if (failFirewall_) return base::Fail(base::New("nft: the ruleset did not load"));
      return base::Ok();
    };
    // This flag is separate from the real user checked in SetUp: the process runs as root, and a
    // row can still make the operations believe that it does not.
    s.root = [this] { return root_is_; };
    k_.Log = [this](const std::string& l) { logs_.push_back(l); };
    k_.Warn = [this](const std::string& l) { warns_.push_back(l); };
    k_.Actor = "cli";
  }
  // The seams are global and their lambdas hold a pointer to this fixture, so they must be
  // replaced before it is destroyed.
  void TearDown() override { resetSSHPortSeams(); }

  // Settled on `port`, or with a change 22 → 2222 whose deadline is `left`
  // seconds away, with the machine following.
  void start(int64_t port, std::optional<int64_t> left = std::nullopt) {
    // A fatal assertion in this helper ends the helper only; the calling test goes on.
    state::NodeState node;
    node.Hostname = "n1.example.com";
    node.Roles = roles_;
    node.Agent.Enabled = agent_;
    // Port 22 is stored as 0, the unset value, which SSHPort() reads as 22. A confirmed move back
    // to 22 stores the number itself, as BackToTwentyTwo shows.
    node.SSHD.Port = port == 22 ? 0 : port;
    // Both times count from kNow, not from now_. A `left` of 300 gives an open change and -5 gives
    // one that lapsed five seconds ago; the start is one minute before kNow either way.
    if (left)
      node.SSHD.Change = state::SSHPortChange{.From = 22,
                                              .To = 2222,
                                              .StartedAt = kNow.Add(base::Duration(-60 * base::Duration::Second)).RFC3339(),
                                              .Deadline = kNow.Add(base::Duration(*left * base::Duration::Second)).RFC3339(),
                                              .Actor = "cli"};
    // The record is saved first because the operations load it from disk; they never see this
    // local node. The drop-ins are then written to match it, so an operation starts from a machine
    // that agrees with its record.
    ASSERT_TRUE(node.Save());
    ASSERT_EQ(renderSSHDPort(node.SSHListenPorts()).second, nullptr);
    s_.Take();
  }
  state::NodeState load() {
    // ASSERT cannot be used in a function that returns a value, so a failed load is reported by
    // EXPECT and an empty node is returned in its place.
    auto n = state::LoadNode();
    EXPECT_TRUE(n);
    return n ? *n : state::NodeState{};
  }
  // The exact command that arms the rollback. AccuracySec=1s matters because systemd may otherwise
  // delay a timer by up to a minute. With --expired-only, a run that comes while the window is
  // still open changes nothing.
  std::string arm(int64_t seconds) const {
    return base::Sprintf("systemd-run --collect --unit kelvra-sshd-port-rollback --on-active=%d --timer-property=AccuracySec=1s %s sshd "
                         "port rollback "
                         "--expired-only",
                         seconds, self_);
  }

  testing::ScopedRoot root_;
  SSHDStandIns s_;
  opreg::Ctx k_;
  std::string self_;
  base::Time now_ = kNow;
  // By default both ports answer, which lets set and confirm succeed; tests narrow this set to
  // make a port silent.
  std::set<int64_t> answering_ = {22, 2222};
  std::vector<int64_t> probed_;
  // firewall_ gets one entry per firewall call, the list of SSH ports as text with the new port
  // first, such as "2222, 22" while a change is open.
  Strings firewall_, logs_, warns_;
  std::vector<std::string> roles_;
  bool agent_ = false;
  bool failFirewall_ = false;
  bool root_is_ = true;
};

// These commands appear before arming as well as on confirm and rollback. A transient unit's name
// cannot be taken again while an old unit of that name is loaded, so leftovers are cleared before
// systemd-run.
const Strings kDisarmPort = {"systemctl stop kelvra-sshd-port-rollback.timer",
                         "systemctl reset-failed kelvra-sshd-port-rollback.timer kelvra-sshd-port-rollback.service"};
// The syntax check comes before the reload. When it fails the reload is not run, as the "set: sshd
// refuses" row expects.
const Strings kReload = {"sshd -t", "systemctl reload ssh"};

// Open and Lapsed both hold a recorded change and listen on both ports; they differ only in
// whether the deadline has passed. A lapsed change stays in place until an operation acts on it.
enum class State { Settled, Open, Lapsed };
enum class Event { Set, Confirm, Rollback, RollbackExpired, Reconcile, Show };

// Every transition of the port change, with the commands it runs, what the
// firewall is handed, and where the node record ends.
TEST_F(PortChange, Transitions) {
  const std::string arm600 = arm(600);
  // The defaults describe the plain successful case, so a row names only what differs. C++20
  // requires designated initialisers to follow the order of declaration, so a new field's position
  // here decides where the rows may name it.
  struct Row {
    std::string name;
    State from;
    Event event;
    int64_t port = 2222;
    // Empty stands for the default window of 600 seconds, hence arm600 and the 08:10:00 deadline
    // in the rows.
    std::string window;
    std::set<int64_t> answering = {22, 2222};
    bool root = true;
    // "systemd-run" makes that program fail whatever its arguments; other text is matched as a
    // command and made to exit with 1.
    std::string failCall;
    bool failFirewall = false;
    Strings roles;
    bool agent = false;
    // What follows.
    State to;
    int64_t portAfter = 22;
    // An empty message means that the operation must succeed. A message without a code means a
    // plain error.
    std::string code, field, message;  // message: a prefix for plain errors
    Strings actions;
    Strings firewall;
    Strings logs, warns;
  };
  // The lapsed rows expect this refusal too: a change whose window has run out still blocks a new
  // one until it is confirmed or rolled back.
  const std::string pending =
      "a change to port 2222 is already waiting for its confirmation; confirm it or roll it back before starting another";
  const std::string rolledBack = "the change to port 2222 was not confirmed; sshd is back on port 22";
  // The failing set rows show the order of work by where they stop. A firewall failure runs no
  // sshd command. A refused configuration gets as far as "sshd -t". A timer that cannot be armed
  // fails after the first reload, so a second reload and a disarm follow, and the firewall goes
  // from "2222, 22" back to "22".
  const Row rows[] = {
      {.name = "set: well-known port", .from = State::Settled, .event = Event::Set, .port = 80, .to = State::Settled,
       .code = "invalid_parameter", .field = "port",
       .message = "port 80 is a well-known port that belongs to another service; choose 22 or a port above 1023"},
      {.name = "set: 1023", .from = State::Settled, .event = Event::Set, .port = 1023, .to = State::Settled,
       .code = "invalid_parameter", .field = "port",
       .message = "port 1023 is a well-known port that belongs to another service; choose 22 or a port above 1023"},
      {.name = "set: port 0", .from = State::Settled, .event = Event::Set, .port = 0, .to = State::Settled,
       .code = "invalid_parameter", .field = "port", .message = "a port is a number between 1 and 65535; got 0"},
      {.name = "set: port 70000", .from = State::Settled, .event = Event::Set, .port = 70000, .to = State::Settled,
       .code = "invalid_parameter", .field = "port", .message = "a port is a number between 1 and 65535; got 70000"},
      {.name = "set: window too short", .from = State::Settled, .event = Event::Set, .window = "59s",
       .to = State::Settled, .code = "invalid_parameter", .field = "window",
       .message = "the confirmation window is between 1m0s and 1h0m0s; got 59s"},
      {.name = "set: the current port", .from = State::Settled, .event = Event::Set, .port = 22,
       .answering = {}, .to = State::Settled, .logs = {"sshd already listens on port 22"}},
      {.name = "set: clash with the ftp passive range", .from = State::Settled, .event = Event::Set, .port = 49500,
       .roles = {"ftp"}, .to = State::Settled, .code = "conflict", .field = "port",
       .message = "port 49500 is already opened for ftp — passive range on this node"},
      {.name = "set: the agent's port", .from = State::Settled, .event = Event::Set, .port = 9443, .agent = true,
       .to = State::Settled, .code = "conflict", .field = "port",
       .message = "port 9443 is already opened for kelvra-agent API — panel addresses only on this node"},
      {.name = "set: firewall fails", .from = State::Settled, .event = Event::Set, .failFirewall = true,
       .to = State::Settled,
       .message = "opening port 2222 in the firewall failed, nothing was changed: nft: the ruleset did not load",
       .actions = kDisarmPort, .firewall = {"2222, 22", "22"}},
      {.name = "set: sshd refuses", .from = State::Settled, .event = Event::Set, .failCall = "sshd -t",
       .to = State::Settled,
       .message = "moving sshd to port 2222 failed, nothing was changed: sshd refused the configuration, nothing was "
                  "changed: sshd -t: exit status 1",
       .actions = cat({{"sshd -t"}, kDisarmPort}), .firewall = {"2222, 22", "22"}},
      {.name = "set: timer cannot be armed", .from = State::Settled, .event = Event::Set,
       .failCall = "systemd-run", .to = State::Settled,
       .message = "the automatic rollback could not be armed, so the port was not moved: " + arm600 +
                  ": exit status 1",
       .actions = cat({kReload, kDisarmPort, {arm600}, kReload, kDisarmPort}), .firewall = {"2222, 22", "22"},
       .logs = {"sshd listens on 2222, 22", "sshd listens on 22"}},
      {.name = "set: new port silent", .from = State::Settled, .event = Event::Set, .answering = {22},
       .to = State::Settled, .code = "conflict", .field = "port",
       .message = "sshd is not answering on port 2222 after the change; the node is back on 22",
       .actions = cat({kReload, kDisarmPort, {arm600}, kReload, kDisarmPort}), .firewall = {"2222, 22", "22"},
       .logs = {"sshd listens on 2222, 22", "sshd listens on 22"}},
      {.name = "set: proved", .from = State::Settled, .event = Event::Set, .to = State::Open,
       .actions = cat({kReload, kDisarmPort, {arm600}}), .firewall = {"2222, 22"},
       .logs = {"sshd listens on 2222, 22", "sshd now answers on port 2222 as well as 22",
                "the node goes back to port 22 at 2027-01-15T08:10:00Z unless the change is confirmed"},
       .warns = {"warning: open a NEW connection on port 2222 and confirm from there — a confirmation given from the "
                 "old port proves nothing about the new one"}},
      {.name = "set: while open", .from = State::Open, .event = Event::Set, .port = 3333, .to = State::Open,
       .code = "conflict", .field = "port", .message = pending},
      {.name = "set: while lapsed", .from = State::Lapsed, .event = Event::Set, .port = 3333, .to = State::Lapsed,
       .code = "conflict", .field = "port", .message = pending},
      {.name = "confirm: new port silent", .from = State::Open, .event = Event::Confirm, .answering = {22},
       .to = State::Open, .code = "conflict", .field = "port",
       .message = "port 2222 is not answering, so there is nothing to confirm; the node is still reachable on 22 and "
                  "goes back to it by itself"},
      {.name = "confirm: open", .from = State::Open, .event = Event::Confirm, .to = State::Settled, .portAfter = 2222,
       .actions = cat({kDisarmPort, kReload}), .firewall = {"2222"},
       .logs = {"sshd listens on 2222", "sshd is on port 2222; port 22 is closed"}},
      {.name = "confirm: lapsed", .from = State::Lapsed, .event = Event::Confirm, .to = State::Settled,
       .portAfter = 2222, .actions = cat({kDisarmPort, kReload}), .firewall = {"2222"},
       .logs = {"sshd listens on 2222", "sshd is on port 2222; port 22 is closed"},
       .warns = {"warning: the confirmation window had already run out — the change was confirmed anyway because the "
                 "new port answered"}},
      {.name = "confirm: settled", .from = State::Settled, .event = Event::Confirm, .to = State::Settled,
       .code = "not_found", .message = "no port change is waiting for a confirmation; sshd is on port 22"},
      {.name = "rollback: open", .from = State::Open, .event = Event::Rollback, .to = State::Settled,
       .actions = cat({kDisarmPort, kReload}), .firewall = {"22"}, .logs = {"sshd listens on 22", rolledBack}},
      {.name = "rollback: lapsed", .from = State::Lapsed, .event = Event::Rollback, .to = State::Settled,
       .actions = cat({kDisarmPort, kReload}), .firewall = {"22"}, .logs = {"sshd listens on 22", rolledBack}},
      {.name = "rollback --expired-only: open", .from = State::Open, .event = Event::RollbackExpired,
       .to = State::Open,
       .logs = {"the confirmation window for port 2222 has not run out yet; nothing was changed"}},
      {.name = "rollback --expired-only: lapsed", .from = State::Lapsed, .event = Event::RollbackExpired,
       .to = State::Settled, .actions = cat({kDisarmPort, kReload}), .firewall = {"22"},
       .logs = {"sshd listens on 22", rolledBack}},
      {.name = "rollback: settled", .from = State::Settled, .event = Event::Rollback, .to = State::Settled,
       .logs = {"no port change is in flight; sshd stays on port 22"}},
      {.name = "rollback --expired-only: settled", .from = State::Settled, .event = Event::RollbackExpired,
       .to = State::Settled, .logs = {"no port change is in flight; sshd stays on port 22"}},
      {.name = "reconcile: lapsed", .from = State::Lapsed, .event = Event::Reconcile, .to = State::Settled,
       .actions = cat({kDisarmPort, kReload}), .firewall = {"22"}, .logs = {"sshd listens on 22", rolledBack},
       .warns = {"warning: the SSH port change to 2222 was never confirmed and its window has run out"}},
      {.name = "reconcile: open", .from = State::Open, .event = Event::Reconcile, .to = State::Open},
      {.name = "reconcile: settled", .from = State::Settled, .event = Event::Reconcile, .to = State::Settled},
      {.name = "reconcile: lapsed, not root", .from = State::Lapsed, .event = Event::Reconcile, .root = false,
       .to = State::Lapsed},
      {.name = "show: open", .from = State::Open, .event = Event::Show, .to = State::Open},
  };
  // The rows share one fixture and one root directory, so whatever a row can change has to be set
  // again here or in start().
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    roles_ = r.roles;
    agent_ = r.agent;
    answering_ = r.answering;
    failFirewall_ = r.failFirewall;
    root_is_ = r.root;
    // Undoes the failure that an earlier row may have set. Only these two commands are reset, so a
    // row that makes another one fail needs its reset added here.
    s_.Rc("sshd -t", 0);
    s_.ProgramRc("systemd-run", 0);
    if (r.failCall == "systemd-run")
      s_.ProgramRc("systemd-run", 1);
    else if (!r.failCall.empty())
      s_.Rc(r.failCall, 1);
    if (r.from == State::Settled) start(22);
    if (r.from == State::Open) start(22, 300);
    if (r.from == State::Lapsed) start(22, -5);
    // This comes after start() so that nothing from the preparation is counted. probed_ is left to
    // grow because this test does not compare it.
    firewall_.clear();
    logs_.clear();
    warns_.clear();

    base::Error err;
    std::optional<NodeSSHView> view;
    // Splits a result into the view or the error, so that the checks below are the same for
    // operations that return a view and for reconcile, which returns only an error.
    auto take = [&](base::Result<NodeSSHView> v) {
      if (v)
        view = *v;
      else
        err = v.error();
    };
    switch (r.event) {
      case Event::Set: take(nodeSSHPortSet(k_, {.Port = r.port, .Window = r.window})); break;
      case Event::Confirm: take(nodeSSHPortConfirm(k_, {})); break;
      case Event::Rollback: take(nodeSSHPortRollback(k_, {})); break;
      case Event::RollbackExpired: take(nodeSSHPortRollback(k_, {.ExpiredOnly = true})); break;
      case Event::Show: take(nodeSSHPortShow(k_, {})); break;
      case Event::Reconcile: {
        // Reconcile works on a node its caller has loaded. The checks below load the record again,
        // so they see what was saved and not this object.
        state::NodeState node = load();
        err = reconcileSSHD(&k_, node);
        break;
      }
    }
    if (r.message.empty()) {
      EXPECT_EQ(err, nullptr) << err.Message();
    } else {
      EXPECT_EQ(failureCode(err), r.code);
      EXPECT_EQ(failureField(err), r.field);
      // Plain errors can end in text from the failed command, so only their beginning is compared;
      // coded failures must match in full.
      if (r.code.empty())
        EXPECT_TRUE(err.Message().starts_with(r.message)) << err.Message();
      else
        EXPECT_EQ(err.Message(), r.message);
      EXPECT_FALSE(view.has_value()) << "a failure comes with an empty view";
    }
    // A row that leaves out actions, firewall, logs or warns requires that list to be empty. This
    // is how "show: open" proves that looking at a change alters nothing.
    EXPECT_EQ(s_.TakeActions(), r.actions);
    EXPECT_EQ(firewall_, r.firewall);
    EXPECT_EQ(logs_, r.logs);
    EXPECT_EQ(warns_, r.warns);

    const state::NodeState after = load();
    EXPECT_EQ(after.SSHPort(), r.portAfter);
    switch (r.to) {
      case State::Settled:
        EXPECT_FALSE(after.SSHD.Change.has_value());
        // On port 22 there must be no port drop-in at all; on another port, as after a confirmed
        // move to 2222, it must exist.
        EXPECT_EQ(present(kSSHDPortDropIn), r.portAfter != 22);
        break;
      case State::Open:
      case State::Lapsed:
        ASSERT_TRUE(after.SSHD.Change.has_value());
        // Evaluated at the fake clock, so the same record can be judged open or lapsed without
        // waiting.
        EXPECT_EQ(state::Lapsed(after.SSHD.Change, now_), r.to == State::Lapsed);
        // The new port comes first and the old one stays in the list even after the deadline, so a
        // failed confirm or a refused set leaves both ways in open.
        EXPECT_EQ(after.SSHListenPorts(), (std::vector<int64_t>{2222, 22}));
        EXPECT_EQ(testing::ReadFile(paths::At(kSSHDPortDropIn)), renderSSHDConf({2222, 22}));
        break;
    }
    // These checks are tied to the row by its name; renaming the row without changing this line
    // would drop them silently.
    if (r.name == "set: proved") {
      const state::SSHPortChange& c = *after.SSHD.Change;
      EXPECT_EQ(c.From, 22);
      EXPECT_EQ(c.To, 2222);
      EXPECT_EQ(c.StartedAt, "2027-01-15T08:00:00Z");
      EXPECT_EQ(c.Deadline, "2027-01-15T08:10:00Z");
      EXPECT_EQ(c.Actor, "cli");
      ASSERT_TRUE(view);
      EXPECT_EQ(view->Listening, (std::vector<int64_t>{2222, 22}));
      // The clock stands still during the operation, so the full 600 seconds are left.
      EXPECT_EQ(view->Pending->SecondsLeft, 600);
    }
  }
}

// Back to 22 from 2222: 22 is always allowed, the drop-ins list 22 first
// during the window, and the confirmation removes them.
TEST_F(PortChange, BackToTwentyTwo) {
  start(2222);
  EXPECT_EQ(testing::ReadFile(paths::At(kSSHDPortDropIn)), renderSSHDConf({2222}));
  auto set = nodeSSHPortSet(k_, {.Port = 22, .Window = "1m"});
  ASSERT_TRUE(set) << set.error().Message();
  // The list order is new port, then old port, not numeric order: here it gives 22, 2222, where
  // the move in the other direction gives 2222, 22.
  EXPECT_EQ(testing::ReadFile(paths::At(kSSHDPortDropIn)), renderSSHDConf({22, 2222}));
  EXPECT_EQ(firewall_, Strings{"22, 2222"});
  EXPECT_EQ(s_.TakeActions(), cat({kReload, kDisarmPort, {arm(60)}}));
  auto confirm = nodeSSHPortConfirm(k_, {});
  ASSERT_TRUE(confirm) << confirm.error().Message();
  EXPECT_FALSE(present(kSSHDPortDropIn));
  EXPECT_FALSE(present(kSSHSocketDropIn));
  // Confirming stores the number 22 and not the 0 that start() writes for the default; both mean
  // port 22.
  EXPECT_EQ(load().SSHD.Port, 22);
  EXPECT_EQ(confirm->Port, 22);
  // The list was not cleared between the two calls, so it shows both ports open after set and 2222
  // closed by confirm.
  EXPECT_EQ(firewall_, (Strings{"22, 2222", "22"}));
}

TEST_F(PortChange, HalfSecondsAreDropped) {
  start(22);
  // One millisecond before the next second. Adding 90.5s directly would give 08:01:31.499, but the
  // start is cut to 08:00:00 and the window to 90s. A 90-second timer armed at this moment fires
  // after the stored 08:01:30, so its --expired-only run finds the change lapsed.
  now_ = base::Time::Unix(kNow.Unix(), 999'000'000);
  ASSERT_TRUE(nodeSSHPortSet(k_, {.Port = 2222, .Window = "90.5s"}));
  EXPECT_EQ(s_.TakeActions(), cat({kReload, kDisarmPort, {arm(90)}}));
  EXPECT_EQ(load().SSHD.Change->Deadline, "2027-01-15T08:01:30Z");
}

TEST_F(PortChange, ViewText) {
  // 570 seconds are 9m30s, so the deadline falls at 08:09:30. The start is 07:59:00, which the
  // JSON check below expects.
  start(22, 570);
  answering_ = {2222};
  auto open = nodeSSHPortShow(k_, {});
  ASSERT_TRUE(open);
  EXPECT_EQ(open->Text(),
            "ssh port      22 (the default)\n"
            "listening on  2222, 22\n"
            "answering on  2222\n"
            "firewall      2222, 22\n"
            "decided by    sshd_config (/etc/ssh/sshd_config.d/51-kelvra-port.conf)\n"
            "\n"
            "PENDING       22 → 2222, 9m30s left of the confirmation window\n"
            "              without a confirmation the node goes back to 22 at 2027-01-15T08:09:30Z\n"
            "              confirm with: kelvctl sshd port confirm\n"
            "\n"
            "warning: port 22 is configured but nothing answers on it");
  // Checked after Text(), so two probes in listening order are all there were: the text is built
  // from the view and does not probe again.
  EXPECT_EQ(probed_, (std::vector<int64_t>{2222, 22}));

  // One hour on is 09:00:00, well past 08:09:30. The seconds left must then read 0 and not go
  // negative, while the old port is still listed as open.
  now_ = kNow.Add(base::Duration(3600 * base::Duration::Second));
  answering_ = {};
  // With socket activation the ports are decided by the ssh.socket drop-in, so the mechanism and
  // the path in the text change although the record is the same.
  s_.SocketActivated(true);
  auto lapsed = nodeSSHPortShow(k_, {});
  ASSERT_TRUE(lapsed);
  EXPECT_EQ(lapsed->Text(),
            "ssh port      22 (the default)\n"
            "listening on  2222, 22\n"
            "answering on  —\n"
            "firewall      2222, 22\n"
            "decided by    socket (/etc/systemd/system/ssh.socket.d/10-kelvra-port.conf)\n"
            "\n"
            "PENDING       22 → 2222, window ran out at 2027-01-15T08:09:30Z\n"
            "              the old port is still open; confirm or roll back\n"
            "              confirm with: kelvctl sshd port confirm\n"
            "\n"
            "warning: port 2222 is configured but nothing answers on it\n"
            "warning: port 22 is configured but nothing answers on it");
  const std::string json = base::MarshalJSON(base::RefOf(*lapsed));
  // An empty list must appear as [] and not be left out or become null, so a reader of the JSON
  // can tell that nothing answered.
  EXPECT_NE(json.find("\"serving\":[]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"pending\":{\"from\":22,\"to\":2222,\"started_at\":\"2027-01-15T07:59:00Z\","
                      "\"deadline\":\"2027-01-15T08:09:30Z\",\"seconds_left\":0,\"lapsed\":true,\"actor\":\"cli\","
                      "\"confirm_command\":\"kelvctl sshd port confirm\"}"),
            std::string::npos)
      << json;

  // Saves a fresh record without a change. The clock and the socket activation from above stay as
  // they are, which is why the text still names the socket.
  start(2222);
  answering_ = {2222};
  auto settled = nodeSSHPortShow(k_, {});
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->Text(),
            "ssh port      2222\n"
            "listening on  2222\n"
            "answering on  2222\n"
            "firewall      2222\n"
            "decided by    socket (/etc/systemd/system/ssh.socket.d/10-kelvra-port.conf)");
  // Without a change the key is left out altogether instead of being written as null.
  EXPECT_EQ(base::MarshalJSON(base::RefOf(*settled)).find("pending"), std::string::npos);
}

}  // namespace
}  // namespace kelvra::ssh
