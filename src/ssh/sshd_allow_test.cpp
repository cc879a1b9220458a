// The SSH source allow list: its rules (width, window, lock-out guard,
// narrowing), the fragment, the view, and the operations with their undo
// against a fake clock, a recording firewall seam and recording stand-ins
// for systemctl and systemd-run (there is no systemd here; the bed test runs
// the real timer).
#include "ssh/sshd_allow.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "firewall/desired.hpp"
#include "firewall/machine.hpp"
#include "firewall/netns_testing.hpp"
#include "opreg/failure.hpp"
#include "ssh/sshd_testing.hpp"
#include "state/store.hpp"
#include "sys/standin_testing.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ssh {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;


// Sets or clears the two SSH variables for the life of the object.
class CallerEnv {
 public:
  explicit CallerEnv(const char* connection = nullptr, const char* client = nullptr) {
    set("SSH_CONNECTION", connection);
    set("SSH_CLIENT", client);
  }
  ~CallerEnv() {
    ::unsetenv("SSH_CONNECTION");
    ::unsetenv("SSH_CLIENT");
  }

 private:
  static void set(const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
};

TEST(SSHAllowRules, Width) {
  struct Case {
    const char* address;
    bool force;
    const char* message;  // "": passes
  } cases[] = {
      {"198.51.100.7", false, ""},
      {"2001:db8::1", false, ""},
      {"10.0.0.0/16", false, ""},
      {"2001:db8::/48", false, ""},
      {"10.0.0.0/8", true, ""},
      {"2001:db8::/32", true, ""},
      {"10.0.0.0/15", false,
       "10.0.0.0/15 covers 131072 addresses, which is wider than a /16 and wider than an SSH allowlist usually wants — "
       "pass --force if that is really what you mean"},
      {"2001:db8::/47", false,
       "2001:db8::/47 covers 2417851639229258349412352 addresses, which is wider than a /48 and wider than an SSH "
       "allowlist usually wants — pass --force if that is really what you mean"},
      {"0.0.0.0/0", true,
       "0.0.0.0/0 is every address there is — that is not an allowlist. To open port 22 to the internet, take every "
       "entry off the list instead (kelvctl sshd allow remove --address <each>), which is the state that reads as "
       "open everywhere"},
      {"::/0", true,
       "::/0 is every address there is — that is not an allowlist. To open port 22 to the internet, take every entry "
       "off the list instead (kelvctl sshd allow remove --address <each>), which is the state that reads as open "
       "everywhere"},
  };
  for (const Case& c : cases) {
    base::Error err = sshAllowWidth(c.address, c.force);
    if (*c.message == 0) {
      EXPECT_EQ(err, nullptr) << c.address << ": " << err.Message();
      continue;
    }
    EXPECT_EQ(failureCode(err), "range_too_wide") << c.address;
    EXPECT_EQ(failureField(err), "address");
    EXPECT_EQ(err.Message(), c.message);
  }
  // Written out in full past 64 bits.
  EXPECT_EQ(sshAllowRangeSize(128, 48), "1208925819614629174706176");
  EXPECT_EQ(sshAllowRangeSize(128, 0), "340282366920938463463374607431768211456");
  EXPECT_EQ(sshAllowRangeSize(32, 32), "1");
}

TEST(SSHAllowRules, Window) {
  struct Case {
    const char* text;
    int64_t seconds;  // -1: refused
    const char* message;
  } cases[] = {
      {"", 0, ""},
      {"  ", 0, ""},
      {"1m", 60, ""},
      {"1h", 3600, ""},
      {"90s", 90, ""},
      {"59s", -1, "the confirmation window is between 1m0s and 1h0m0s; got 59s"},
      {"61m", -1, "the confirmation window is between 1m0s and 1h0m0s; got 1h1m0s"},
      {"500ms", -1, "the confirmation window is between 1m0s and 1h0m0s; got 500ms"},
      {"soon", -1, "--window takes a duration such as 10m or 90s: time: invalid duration \"soon\""},
  };
  for (const Case& c : cases) {
    auto w = sshAllowWindow(c.text);
    if (c.seconds >= 0) {
      ASSERT_TRUE(w) << c.text << ": " << w.error().Message();
      EXPECT_EQ(w->ns, c.seconds * base::Duration::Second) << c.text;
      continue;
    }
    ASSERT_FALSE(w) << c.text;
    EXPECT_EQ(failureCode(w.error()), "invalid_parameter");
    EXPECT_EQ(failureField(w.error()), "window");
    EXPECT_EQ(w.error().Message(), c.message);
  }
}

TEST(SSHAllowRules, CallerAndGuard) {
  state::SSHDConfig list;
  list.AllowFrom = {{"198.51.100.0/24", "", "", ""}};
  struct Case {
    const char* connection;
    const char* client;
    bool force;
    std::string caller;
    bool refused;
  } cases[] = {
      {nullptr, nullptr, false, "", false},                                // no session: nothing to test
      {"198.51.100.20 50000 192.0.2.1 22", nullptr, false, "198.51.100.20", false},
      {"203.0.113.9 50000 192.0.2.1 22", nullptr, false, "203.0.113.9", true},
      {"203.0.113.9 50000 192.0.2.1 22", nullptr, true, "203.0.113.9", false},  // forced
      {nullptr, "203.0.113.9 50000 22", false, "203.0.113.9", true},
      {"garbage", "2001:db8::9 50000 22", false, "2001:db8::9", true},     // the second variable serves
      {"", "", false, "", false},
  };
  for (const Case& c : cases) {
    CallerEnv env(c.connection, c.client);
    EXPECT_EQ(sshCallerAddress(), c.caller) << (c.connection ? c.connection : "-");
    base::Error err = sshAllowGuard(list, c.force);
    if (!c.refused) {
      EXPECT_EQ(err, nullptr) << err.Message();
      continue;
    }
    EXPECT_EQ(failureCode(err), "would_lock_out");
    EXPECT_EQ(failureField(err), "address");
    EXPECT_EQ(err.Message(), base::Sprintf("this session comes from %s and that address would not be on the list — add "
                                           "it first (kelvctl sshd allow add --address %s), or pass --force if you "
                                           "have another way in",
                                           c.caller, c.caller));
  }
  // An empty list admits everyone.
  CallerEnv env("203.0.113.9 50000 192.0.2.1 22");
  EXPECT_EQ(sshAllowGuard(state::SSHDConfig{}, false), nullptr);
}

TEST(SSHAllowRules, Narrowing) {
  auto list = [](std::initializer_list<const char*> addrs) {
    std::vector<state::FirewallEntry> out;
    for (const char* a : addrs) out.push_back({a, "", "", ""});
    return out;
  };
  struct Case {
    std::vector<state::FirewallEntry> before, after;
    bool narrows;
  } cases[] = {
      {list({}), list({}), false},
      {list({}), list({"192.0.2.7"}), true},                                 // an add to an empty list
      {list({"192.0.2.7"}), list({"192.0.2.7", "198.51.100.0/24"}), false},  // an add to a non-empty one
      {list({"192.0.2.7", "198.51.100.0/24"}), list({"192.0.2.7"}), true},
      {list({"192.0.2.7"}), list({}), true},                                 // the last one goes: open again
      {list({"2001:DB8::1 "}), list({"2001:db8::1"}), false},                // text, trimmed, any case
      {list({"198.51.100.7/24"}), list({"198.51.100.0/24"}), true},         // no range arithmetic
  };
  for (const Case& c : cases) EXPECT_EQ(sshAllowNarrows(c.before, c.after), c.narrows);
}

TEST(SSHAllowFragment, Text) {
  const std::string head =
      "# Kelvra — generated by kelvctl. Do not edit by hand.\n"
      "# Who may reach sshd on this host. Change it with:\n"
      "#   kelvctl sshd allow add --address <ip|cidr> --comment <who>\n"
      "#   kelvctl sshd allow remove --address <ip|cidr>\n"
      "# The ruleset in /etc/nftables.conf includes this file and jumps to the\n"
      "# chain below for port 22; an empty list accepts everything, which is the\n"
      "# same as having no allowlist at all.\n"
      "flush chain inet filter kelvra_ssh_gate\n";
  EXPECT_EQ(sshAllowFragmentText({"198.51.100.0/24", "2001:db8::1", "192.0.2.7", "office"}),
            head +
                "add rule inet filter kelvra_ssh_gate ip saddr { 192.0.2.7, 198.51.100.0/24 } accept\n"
                "add rule inet filter kelvra_ssh_gate ip6 saddr { 2001:db8::1 } accept\n");
  const std::string open = head + "add rule inet filter kelvra_ssh_gate accept comment \"ssh open: the allowlist is empty\"\n";
  EXPECT_EQ(sshAllowFragmentText({}), open);
  EXPECT_EQ(sshAllowFragmentText({"office", "vpn.example.com"}), open);
  EXPECT_EQ(sshAllowFragmentText({"2001:db8::1"}),
            head + "add rule inet filter kelvra_ssh_gate ip6 saddr { 2001:db8::1 } accept\n");
}

TEST(SSHAllowFragment, Complaint) {
  EXPECT_EQ(nftComplaint("\n  \n  f.nft:9:1-4: Error: syntax error  \nmore\n", base::New("exit status 1")),
            "f.nft:9:1-4: Error: syntax error");
  EXPECT_EQ(nftComplaint(" \n", base::New("exit status 1")), "exit status 1");
  EXPECT_TRUE(base::Is(base::Errorf("saving: %w", errSSHGateMissing()), errSSHGateMissing()));
  EXPECT_FALSE(base::Is(base::New(errSSHGateMissing().Message()), errSSHGateMissing()));
}

// The operations on a set-up node. The firewall seam records the SSH sources
// each enforcement is handed; saves and enforcements can be made to fail.
class AllowOps : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the operations require root";
    auto self = sys::SelfExecutable();
    ASSERT_TRUE(self);
    self_ = *self;
    saved_machine_ = firewall::SetMachine(std::make_unique<firewall::CommandsRecorded>(&fw_calls_));
    allowSeams& s = sshAllowSeams();
    s.now = [this] { return now_; };
    s.root = [this] { return root_is_; };
    s.applyFirewall = [this](const opreg::Ctx*, const state::NodeState& n) -> base::Result<void> {
      enforced_.push_back(textfmt::Join(n.SSHAllowFrom(), ","));
      if (fail_enforce_ > 0) {
        fail_enforce_--;
        return base::Fail(base::New("nft: the ruleset did not load"));
      }
      return base::Ok();
    };
    s.save = [this](const state::SSHDConfig& c, std::string_view plane) -> base::Result<void> {
      const char next = saves_.empty() ? '.' : saves_[0];
      if (!saves_.empty()) saves_.erase(0, 1);
      if (next == 'F') return base::Fail(base::New("disk full"));
      return state::SaveSSHAllow(c, plane);
    };
    k_.Log = [this](const std::string& l) { logs_.push_back(l); };
    k_.Warn = [this](const std::string& l) { warns_.push_back(l); };
    k_.Actor = "cli";
  }
  void TearDown() override {
    resetSSHAllowSeams();
    if (saved_machine_) firewall::SetMachine(std::move(saved_machine_));
  }

  // A set-up node whose list holds these addresses; its firewall allows `allow`.
  void node(std::initializer_list<const char*> list, std::initializer_list<const char*> allow = {}) {
    state::NodeState n;
    n.Hostname = "n1.example.com";
    n.SSHD.Port = 2222;
    n.SSHD.PasswordAuth = "on";
    for (const char* a : list) n.SSHD.AllowFrom.push_back({a, "", "", ""});
    for (const char* a : allow) n.Firewall.Allow.push_back({a, "", "", ""});
    ASSERT_TRUE(n.Save());
    s_.Take();
  }
  // No undo, and a node whose list holds these addresses.
  void startWith(const std::vector<const char*>& list) {
    std::remove(paths::At(kSSHAllowRollbackFile).c_str());
    state::NodeState n;
    n.Hostname = "n1.example.com";
    n.SSHD.Port = 2222;
    n.SSHD.PasswordAuth = "on";
    for (const char* a : list) n.SSHD.AllowFrom.push_back({a, "", "", ""});
    ASSERT_TRUE(n.Save());
  }
  // A rollback record holding `list`, its deadline `left` seconds away.
  void pending(std::initializer_list<const char*> list, int64_t left, std::string plane = "node") {
    sshAllowRollback r{.Plane = plane, .Deadline = kNow.Add(base::Duration(left * base::Duration::Second)).RFC3339(),
                       .Actor = "cli"};
    for (const char* a : list) r.AllowFrom.push_back({a, "", "", ""});
    ASSERT_TRUE(state::saveYAML(paths::At(kSSHAllowRollbackFile), r));
  }
  Strings stored() {
    auto n = state::LoadNode();
    EXPECT_TRUE(n);
    return n ? n->SSHAllowFrom() : Strings{};
  }
  std::string record() { return testing::ReadFile(paths::At(kSSHAllowRollbackFile)); }
  std::string arm(int64_t seconds) const {
    return base::Sprintf(
        "systemd-run --collect --unit kelvra-sshd-allow-rollback --on-active=%d --timer-property=AccuracySec=1s %s sshd "
        "allow rollback --expired-only",
        seconds, self_);
  }
  // The security events written so far, and forgets them.
  Strings events() {
    Strings out;
    for (const auto& c : fw_calls_)
      if (c.starts_with("logger -t kelvra-firewall -p authpriv.notice -- "))
        out.push_back(c.substr(std::string_view("logger -t kelvra-firewall -p authpriv.notice -- ").size()));
    fw_calls_.clear();
    return out;
  }
  void clear() {
    logs_.clear();
    warns_.clear();
    enforced_.clear();
    fw_calls_.clear();
    s_.Take();
  }

  testing::ScopedRoot root_;
  SSHDStandIns s_{false};
  CallerEnv env_;
  opreg::Ctx k_;
  std::string self_;
  base::Time now_ = kNow;
  bool root_is_ = true;
  std::string saves_;  // one letter per coming save: 'F' fails it, '.' lets it through
  int fail_enforce_ = 0;
  Strings logs_, warns_, enforced_, fw_calls_;
  std::unique_ptr<firewall::firewallMachine> saved_machine_;
};

const Strings kDisarm = {
    "systemctl stop kelvra-sshd-allow-rollback.timer",
    "systemctl reset-failed kelvra-sshd-allow-rollback.timer kelvra-sshd-allow-rollback.service"};

enum class Undo { None, Pending, Lapsed, BadDeadline, NoPlane };
enum class Op { Add, Remove, Confirm, Rollback, RollbackExpired, Reconcile, Apply };

TEST_F(AllowOps, Transitions) {
  const std::string armedAt = "2027-01-15T08:10:00Z";
  struct Row {
    std::string name;
    std::vector<const char*> list;  // before
    Undo undo = Undo::None;         // before; its list is {"192.0.2.1"}
    Op op;
    std::string address, comment, window;
    bool force = false;
    const char* caller = nullptr;
    bool root = true;
    // What follows.
    std::string code, field, message;
    Strings after;                 // the stored list
    std::string record = "same";   // "same", "none", or the YAML of the new record
    Strings calls, enforced, logs, warns, events;
  };
  const std::string recordOf192 = "allow_from:\n    - address: 192.0.2.1\nplane: node\ndeadline: \"2027-01-15T08:05:00Z\"\nactor: cli\n";
  const Row rows[] = {
      {.name = "add to an empty list with a window arms the undo", .op = Op::Add, .address = "198.51.100.7",
       .comment = "office", .window = "10m", .after = {"198.51.100.7"},
       .record = "allow_from: []\nplane: node\ndeadline: \"" + armedAt + "\"\nactor: cli\n",
       .calls = cat({kDisarm, {arm(600)}}), .enforced = {"198.51.100.7"},
       .logs = {"the previous list comes back in 10m unless you run: kelvctl sshd allow confirm",
                "port 22 now answers 198.51.100.7 only — every other source is dropped before sshd"},
       .events = {"ssh allowlist armed: 198.51.100.7 may reach sshd — office, every other source is dropped"}},
      {.name = "the same add without a window applies at once", .op = Op::Add, .address = "198.51.100.7",
       .after = {"198.51.100.7"}, .record = "none", .enforced = {"198.51.100.7"},
       .logs = {"port 22 now answers 198.51.100.7 only — every other source is dropped before sshd"},
       .events = {"ssh allowlist armed: 198.51.100.7 may reach sshd, every other source is dropped"}},
      {.name = "an add to a non-empty list never narrows", .list = {"192.0.2.7"}, .op = Op::Add,
       .address = "2001:DB8::1", .comment = " vpn ", .window = "10m", .after = {"192.0.2.7", "2001:db8::1"},
       .record = "none", .enforced = {"192.0.2.7,2001:db8::1"}, .logs = {"2001:db8::1 may reach sshd"},
       .events = {"2001:db8::1 added to the ssh allowlist — vpn"}},
      {.name = "an add of a listed address arms nothing", .list = {"192.0.2.7"}, .op = Op::Add, .address = "192.0.2.7",
       .window = "10m", .after = {"192.0.2.7"}, .record = "none", .enforced = {"192.0.2.7"},
       .logs = {"192.0.2.7 may reach sshd"}, .events = {"192.0.2.7 added to the ssh allowlist"}},
      {.name = "an add stores the canonical range", .list = {"192.0.2.7"}, .op = Op::Add, .address = "198.51.100.7/24",
       .after = {"192.0.2.7", "198.51.100.0/24"}, .record = "none", .enforced = {"192.0.2.7,198.51.100.0/24"},
       .logs = {"198.51.100.0/24 may reach sshd"}, .events = {"198.51.100.0/24 added to the ssh allowlist"}},
      {.name = "blank address", .op = Op::Add, .address = " ", .code = "invalid_address", .field = "address",
       .message = "name an address or a CIDR range", .record = "none"},
      {.name = "not an address", .op = Op::Add, .address = "office", .code = "invalid_address", .field = "address",
       .message = "\"office\" is not an IP address or CIDR range", .record = "none"},
      {.name = "too wide", .op = Op::Add, .address = "10.0.0.0/15", .code = "range_too_wide", .field = "address",
       .message = "10.0.0.0/15 covers 131072 addresses, which is wider than a /16 and wider than an SSH allowlist "
                  "usually wants — pass --force if that is really what you mean",
       .record = "none"},
      {.name = "bad window", .op = Op::Remove, .address = "192.0.2.7", .window = "61m", .code = "invalid_parameter",
       .field = "window", .message = "the confirmation window is between 1m0s and 1h0m0s; got 1h1m0s",
       .record = "none"},
      {.name = "the add would lock this session out", .list = {"198.51.100.0/24"}, .op = Op::Add,
       .address = "198.51.100.7", .caller = "203.0.113.9 50000 192.0.2.1 22", .code = "would_lock_out",
       .field = "address",
       .message = "this session comes from 203.0.113.9 and that address would not be on the list — add it first "
                  "(kelvctl sshd allow add --address 203.0.113.9), or pass --force if you have another way in",
       .after = {"198.51.100.0/24"}, .record = "none"},
      {.name = "forced past the guard", .list = {"198.51.100.0/24"}, .op = Op::Add, .address = "198.51.100.7",
       .force = true, .caller = "203.0.113.9 50000 192.0.2.1 22", .after = {"198.51.100.0/24", "198.51.100.7"},
       .record = "none", .enforced = {"198.51.100.0/24,198.51.100.7"}, .logs = {"198.51.100.7 may reach sshd"},
       .events = {"198.51.100.7 added to the ssh allowlist"}},
      {.name = "removing the last entry narrows", .list = {"192.0.2.7"}, .op = Op::Remove, .address = "192.0.2.7",
       .window = "1m", .after = {},
       .record = "allow_from:\n    - address: 192.0.2.7\nplane: node\ndeadline: \"2027-01-15T08:01:00Z\"\nactor: cli\n",
       .calls = cat({kDisarm, {arm(60)}}), .enforced = {""},
       .logs = {"the previous list comes back in 1m unless you run: kelvctl sshd allow confirm",
                "192.0.2.7 removed — the list is now empty, so port 22 is open to the internet again"},
       .events = {"192.0.2.7 removed from the ssh allowlist"}},
      {.name = "a remove of one of two without a window", .list = {"192.0.2.7", "198.51.100.0/24"}, .op = Op::Remove,
       .address = "198.51.100.7/24", .after = {"192.0.2.7"}, .record = "none", .enforced = {"192.0.2.7"},
       .logs = {"198.51.100.0/24 may no longer reach sshd"}, .events = {"198.51.100.0/24 removed from the ssh allowlist"}},
      {.name = "a hand-written range is not found by its canonical text", .list = {"198.51.100.7/24"},
       .op = Op::Remove, .address = "198.51.100.7/24", .code = "not_listed", .field = "address",
       .message = "198.51.100.0/24 is not on the SSH allowlist", .after = {"198.51.100.7/24"}, .record = "none"},
      {.name = "a narrowing add replaces the pending undo", .list = {}, .undo = Undo::Pending, .op = Op::Add,
       .address = "198.51.100.7", .window = "2m", .after = {"198.51.100.7"},
       .record = "allow_from: []\nplane: node\ndeadline: \"2027-01-15T08:02:00Z\"\nactor: cli\n",
       .calls = cat({kDisarm, {arm(120)}}), .enforced = {"198.51.100.7"},
       .logs = {"the previous list comes back in 2m unless you run: kelvctl sshd allow confirm",
                "port 22 now answers 198.51.100.7 only — every other source is dropped before sshd"},
       .events = {"ssh allowlist armed: 198.51.100.7 may reach sshd, every other source is dropped"}},
      {.name = "a change that does not narrow leaves the pending undo", .list = {"192.0.2.7"}, .undo = Undo::Pending,
       .op = Op::Add, .address = "198.51.100.7", .window = "2m", .after = {"192.0.2.7", "198.51.100.7"},
       .record = recordOf192, .enforced = {"192.0.2.7,198.51.100.7"}, .logs = {"198.51.100.7 may reach sshd"},
       .events = {"198.51.100.7 added to the ssh allowlist"}},
      {.name = "confirm with nothing pending", .op = Op::Confirm, .code = "nothing_pending",
       .message = "no SSH allowlist change is waiting for a confirmation", .record = "none"},
      {.name = "confirm", .list = {"192.0.2.7"}, .undo = Undo::Lapsed, .op = Op::Confirm, .after = {"192.0.2.7"},
       .record = "none", .calls = kDisarm, .logs = {"the SSH allowlist is confirmed; the undo is cancelled"},
       .events = {"ssh allowlist confirmed: 1 source(s) may reach sshd"}},
      {.name = "rollback with nothing pending", .op = Op::Rollback, .code = "nothing_pending",
       .message = "no SSH allowlist change is waiting for a confirmation", .record = "none"},
      {.name = "the timer's rollback after a confirm", .list = {"192.0.2.7"}, .op = Op::RollbackExpired,
       .after = {"192.0.2.7"}, .record = "none"},
      {.name = "the timer fired early", .list = {"192.0.2.7"}, .undo = Undo::Pending, .op = Op::RollbackExpired,
       .after = {"192.0.2.7"}},
      {.name = "rollback before the deadline", .list = {"192.0.2.7"}, .undo = Undo::Pending, .op = Op::Rollback,
       .after = {"192.0.2.1"}, .record = "none", .calls = kDisarm, .enforced = {"192.0.2.1"},
       .logs = {"the previous SSH allowlist is back (1 source(s))"},
       .events = {"ssh allowlist rolled back to 1 source(s) — the change was never confirmed"}},
      {.name = "the timer's rollback after the deadline", .list = {"192.0.2.7"}, .undo = Undo::Lapsed,
       .op = Op::RollbackExpired, .after = {"192.0.2.1"}, .record = "none", .calls = kDisarm,
       .enforced = {"192.0.2.1"}, .logs = {"the previous SSH allowlist is back (1 source(s))"},
       .events = {"ssh allowlist rolled back to 1 source(s) — the change was never confirmed"}},
      {.name = "an unreadable deadline counts as lapsed", .list = {"192.0.2.7"}, .undo = Undo::BadDeadline,
       .op = Op::RollbackExpired, .after = {"192.0.2.1"}, .record = "none", .calls = kDisarm,
       .enforced = {"192.0.2.1"}, .logs = {"the previous SSH allowlist is back (1 source(s))"},
       .events = {"ssh allowlist rolled back to 1 source(s) — the change was never confirmed"}},
      {.name = "a record without a plane goes to the current one", .list = {"192.0.2.7"}, .undo = Undo::NoPlane,
       .op = Op::Rollback, .after = {"192.0.2.1"}, .record = "none", .calls = kDisarm, .enforced = {"192.0.2.1"},
       .logs = {"the previous SSH allowlist is back (1 source(s))"},
       .events = {"ssh allowlist rolled back to 1 source(s) — the change was never confirmed"}},
      {.name = "the reconcile puts a lapsed change back", .list = {"192.0.2.7"}, .undo = Undo::Lapsed,
       .op = Op::Reconcile, .after = {"192.0.2.1"}, .record = "none", .calls = kDisarm, .enforced = {"192.0.2.1"},
       .logs = {"the previous SSH allowlist is back (1 source(s))"},
       .warns = {"warning: an SSH allowlist change was never confirmed and its window has run out — putting the "
                 "previous list back"},
       .events = {"ssh allowlist rolled back to 1 source(s) — the change was never confirmed"}},
      {.name = "the reconcile leaves a pending change", .list = {"192.0.2.7"}, .undo = Undo::Pending,
       .op = Op::Reconcile, .after = {"192.0.2.7"}},
      {.name = "the reconcile does nothing unless root", .list = {"192.0.2.7"}, .undo = Undo::Lapsed,
       .op = Op::Reconcile, .root = false, .after = {"192.0.2.7"}},
      {.name = "apply", .list = {"192.0.2.7", "198.51.100.0/24"}, .op = Op::Apply,
       .after = {"192.0.2.7", "198.51.100.0/24"}, .record = "none", .enforced = {"192.0.2.7,198.51.100.0/24"},
       .logs = {"the SSH allowlist is rendered: 2 source(s)"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    startWith(r.list);
    switch (r.undo) {
      case Undo::None: break;
      case Undo::Pending: pending({"192.0.2.1"}, 300); break;
      case Undo::Lapsed: pending({"192.0.2.1"}, -5); break;
      case Undo::NoPlane: pending({"192.0.2.1"}, 300, ""); break;
      case Undo::BadDeadline:
        testing::WriteFile(paths::At(kSSHAllowRollbackFile),
                           "allow_from:\n    - address: 192.0.2.1\nplane: node\ndeadline: soon\n");
        break;
    }
    const std::string before = record();
    CallerEnv env(r.caller);
    root_is_ = r.root;
    clear();

    base::Error err;
    std::optional<NodeSSHAllowView> view;
    auto take = [&](base::Result<NodeSSHAllowView> v) {
      if (v)
        view = *v;
      else
        err = v.error();
    };
    switch (r.op) {
      case Op::Add:
        take(nodeSSHAllowAdd(k_, {.Address = r.address, .Comment = r.comment, .Window = r.window, .Force = r.force}));
        break;
      case Op::Remove: take(nodeSSHAllowRemove(k_, {.Address = r.address, .Window = r.window, .Force = r.force})); break;
      case Op::Confirm: take(nodeSSHAllowConfirm(k_, {})); break;
      case Op::Rollback: take(nodeSSHAllowRollback(k_, {})); break;
      case Op::RollbackExpired: take(nodeSSHAllowRollback(k_, {.ExpiredOnly = true})); break;
      case Op::Reconcile: err = reconcileSSHAllow(k_); break;
      case Op::Apply: take(nodeSSHAllowApply(k_, {})); break;
    }
    if (r.message.empty()) {
      EXPECT_EQ(err, nullptr) << err.Message();
    } else {
      EXPECT_EQ(failureCode(err), r.code);
      EXPECT_EQ(failureField(err), r.field);
      EXPECT_EQ(err.Message(), r.message);
    }
    Strings want_after(r.after.begin(), r.after.end());
    if (r.message.empty() || !r.after.empty() || !r.list.empty()) {
      EXPECT_EQ(stored(), want_after);
    }
    if (view) {
      Strings shown;
      for (const auto& e : view->Entries) shown.push_back(e.Address);
      if (r.op != Op::Apply) {
        EXPECT_EQ(shown, want_after);
      }
    }
    if (r.record == "same") {
      EXPECT_EQ(record(), before);
    } else if (r.record == "none") {
      EXPECT_FALSE(present(kSSHAllowRollbackFile));
    } else {
      EXPECT_EQ(record(), r.record);
    }
    EXPECT_EQ(s_.Take(), r.calls);
    EXPECT_EQ(enforced_, r.enforced);
    EXPECT_EQ(logs_, r.logs);
    EXPECT_EQ(warns_, r.warns);
    EXPECT_EQ(events(), r.events);
  }
}

// The settings fields this list does not own go back exactly as loaded, and
// an entry records when it was added.
TEST_F(AllowOps, KeepsTheOtherSettings) {
  node({});
  ASSERT_TRUE(nodeSSHAllowAdd(k_, {.Address = "192.0.2.7", .Comment = "  office "}));
  state::NodeState n = state::LoadNode().value();
  EXPECT_EQ(n.SSHD.Port, 2222);
  EXPECT_EQ(n.SSHD.PasswordAuth, "on");
  ASSERT_EQ(n.SSHD.AllowFrom.size(), 1u);
  EXPECT_EQ(n.SSHD.AllowFrom[0].Comment, "  office ");
  EXPECT_EQ(n.SSHD.AllowFrom[0].Added, "2027-01-15T08:00:00Z");
  EXPECT_EQ(n.SSHD.AllowFrom[0].Source, "");
}

// A failed change takes back only the undo it armed itself.
TEST_F(AllowOps, FailedCommits) {
  struct Row {
    std::string name;
    std::vector<const char*> list;
    int64_t earlier = 0;  // an earlier pending undo, its deadline this far away (0: none)
    std::string address;
    bool remove = false;
    std::string window;
    std::string saves;
    int failEnforce = 0;
    bool failArm = false;
    // What follows.
    std::string message;
    Strings after;
    std::string record;  // "none", "earlier" (as it was), or "new"
    Strings calls;
    Strings enforced;
    Strings warns;
  };
  const std::string loaded = "nft: the ruleset did not load";
  const Row rows[] = {
      {.name = "save fails, nothing armed: the earlier undo stands", .list = {"192.0.2.7"}, .earlier = 300,
       .address = "192.0.2.7", .saves = "F", .message = "disk full", .after = {"192.0.2.7"}, .record = "earlier"},
      {.name = "save fails after replacing an earlier undo: it comes back with the time it had left",
       .list = {"192.0.2.7", "198.51.100.7"}, .earlier = 300, .address = "198.51.100.7", .remove = true,
       .window = "10m", .saves = "F", .message = "disk full", .after = {"192.0.2.7", "198.51.100.7"}, .record = "earlier",
       .calls = cat({kDisarm, {arm(600)}, kDisarm, {arm(300)}})},
      {.name = "save fails after replacing a lapsed undo: it is left for the reconcile", .list = {"192.0.2.7"},
       .earlier = -5, .address = "192.0.2.7", .remove = true, .window = "10m", .saves = "F", .message = "disk full",
       .after = {"192.0.2.7"}, .record = "earlier", .calls = cat({kDisarm, {arm(600)}, kDisarm})},
      {.name = "save fails with no earlier undo", .list = {}, .address = "192.0.2.7", .window = "10m", .saves = "F",
       .message = "disk full", .after = {}, .record = "none", .calls = cat({kDisarm, {arm(600)}, kDisarm})},
      {.name = "the undo cannot be armed", .list = {}, .address = "192.0.2.7", .window = "10m", .failArm = true,
       .message = "the undo could not be scheduled, so nothing was changed: " + arm(600) + ": exit status 1\n",
       .after = {}, .record = "none", .calls = cat({kDisarm, {arm(600)}, kDisarm})},
      {.name = "enforcement fails: the previous list goes back", .list = {}, .address = "192.0.2.7", .window = "10m",
       .failEnforce = 1, .message = loaded, .after = {}, .record = "none",
       .calls = cat({kDisarm, {arm(600)}, kDisarm}), .enforced = {"192.0.2.7", ""}},
      {.name = "enforcement fails with nothing armed: the earlier undo stands", .list = {"192.0.2.7"},
       .earlier = 300, .address = "198.51.100.7", .window = "10m", .failEnforce = 1, .message = loaded,
       .after = {"192.0.2.7"}, .record = "earlier", .enforced = {"192.0.2.7,198.51.100.7", "192.0.2.7"}},
      {.name = "enforcement and the way back fail: the undo stays armed", .list = {}, .address = "192.0.2.7",
       .window = "10m", .failEnforce = 2,
       .message = loaded + " — and putting the previous list back failed too (" + loaded +
                  "), so the stored list and the ruleset may disagree; the undo is left armed (kelvctl sshd allow "
                  "rollback, or kelvctl sshd allow list to see the record)",
       .after = {}, .record = "new", .calls = cat({kDisarm, {arm(600)}}), .enforced = {"192.0.2.7", ""},
       .warns = {"warning: the change could not be undone either: " + loaded}},
      {.name = "enforcement fails and the previous list cannot be saved", .list = {}, .address = "192.0.2.7",
       .window = "10m", .saves = ".F", .failEnforce = 1,
       .message = loaded + " — and putting the previous list back failed too (disk full), so the stored list and the "
                           "ruleset may disagree; the undo is left armed (kelvctl sshd allow rollback, or kelvctl sshd "
                           "allow list to see the record)",
       .after = {"192.0.2.7"}, .record = "new", .calls = cat({kDisarm, {arm(600)}}), .enforced = {"192.0.2.7"},
       .warns = {"warning: the change could not be undone either: disk full"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    startWith(r.list);
    if (r.earlier) pending({"10.0.0.1"}, r.earlier);
    const std::string before = record();
    clear();
    saves_ = r.saves;
    fail_enforce_ = r.failEnforce;
    s_.ProgramRc("systemd-run", r.failArm ? 1 : 0);

    auto v = r.remove ? nodeSSHAllowRemove(k_, {.Address = r.address, .Window = r.window})
                      : nodeSSHAllowAdd(k_, {.Address = r.address, .Window = r.window});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), r.message);
    Strings want_after(r.after.begin(), r.after.end());
    EXPECT_EQ(stored(), want_after);
    if (r.record == "none") {
      EXPECT_FALSE(present(kSSHAllowRollbackFile));
    } else if (r.record == "earlier") {
      EXPECT_EQ(record(), before);
    } else {
      EXPECT_THAT(record(), HasSubstr("deadline: \"2027-01-15T08:10:00Z\""));
    }
    EXPECT_EQ(s_.Take(), r.calls);
    EXPECT_EQ(enforced_, r.enforced);
    EXPECT_EQ(warns_, r.warns);
    EXPECT_TRUE(events().empty());
  }
}

TEST_F(AllowOps, ViewAndText) {
  node({"198.51.100.0/24", "192.0.2.7"}, {" 203.0.113.5 ", "198.51.100.20", ""});
  {
    state::NodeState n = state::LoadNode().value();
    n.SSHD.AllowFrom[0].Comment = "office";
    n.SSHD.AllowFrom[0].Added = "2026-12-01T10:00:00Z";
    ASSERT_TRUE(n.Save());
  }
  pending({}, 90);
  CallerEnv env("203.0.113.9 50000 192.0.2.1 22");
  auto v = nodeSSHAllowShow(k_, {});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->Open);
  EXPECT_EQ(v->Caller, "203.0.113.9");
  EXPECT_FALSE(v->Covered);
  ASSERT_TRUE(v->Pending);
  EXPECT_EQ(v->Pending->SecondsLeft, 90);
  EXPECT_EQ(v->Text(),
            "ssh allowlist  2 source(s); every other source is dropped before sshd\n"
            "stored in      /etc/kelvra/node.yaml (node)\n"
            "  198.51.100.0/24  — office  (added 2026-12-01T10:00:00Z)\n"
            "  192.0.2.7\n"
            "this session   from 203.0.113.9, is NOT on the list\n"
            "pending        the previous list comes back in 1m30s unless you run: kelvctl sshd allow confirm\n"
            "warning: this session comes from 203.0.113.9, which is not on the list — the connection survives because "
            "it is already established, and the next one will not\n"
            "note: 2 addresses (198.51.100.20, 203.0.113.5) are also on the firewall's permanent allow list, which is "
            "checked before every port rule — they do reach sshd without being on this list (kelvctl firewall list)");
  EXPECT_EQ(base::ToJSON(*v),
            R"~({"open":false,"plane":"node","file":"/etc/kelvra/node.yaml","entries":[{"address":"198.51.100.0/24",)~"
            R"~("comment":"office","added":"2026-12-01T10:00:00Z"},{"address":"192.0.2.7"}],"caller":"203.0.113.9",)~"
            R"~("covered":false,"pending":{"deadline":"2027-01-15T08:01:30Z","seconds_left":90,"lapsed":false,)~"
            R"~("actor":"cli","confirm_command":"kelvctl sshd allow confirm"},"warnings":[)~"
            R"~("warning: this session comes from 203.0.113.9, which is not on the list — the connection survives )~"
            R"~(because it is already established, and the next one will not","note: 2 addresses (198.51.100.20, )~"
            R"~(203.0.113.5) are also on the firewall's permanent allow list, which is checked before every port rule )~"
            R"~(— they do reach sshd without being on this list (kelvctl firewall list)"]})~");

  // Open, lapsed, one permanent address (not mentioned while open), no session.
  node({}, {"203.0.113.5"});
  pending({"192.0.2.7"}, -5);
  CallerEnv none;
  v = nodeSSHAllowShow(k_, {});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Covered);
  EXPECT_EQ(v->Text(),
            "ssh allowlist  empty — port 22 is open to the internet\n"
            "stored in      /etc/kelvra/node.yaml (node)\n"
            "pending        the window ran out at 2027-01-15T07:59:55Z and the undo has not run — kelvctl sshd allow "
            "confirm\n"
            "note: this did not run inside an SSH session (sudo strips SSH_CONNECTION, and the agent has no session at "
            "all), so the lock-out guard had no address to check");
  EXPECT_EQ(base::ToJSON(*v).find("\"entries\":[]") != std::string::npos, true);

  // One permanent address, a covered session.
  node({"192.0.2.0/24"}, {"203.0.113.5"});
  std::remove(paths::At(kSSHAllowRollbackFile).c_str());
  CallerEnv inside("192.0.2.9 50000 192.0.2.1 22");
  v = nodeSSHAllowShow(k_, {});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Text(),
            "ssh allowlist  1 source(s); every other source is dropped before sshd\n"
            "stored in      /etc/kelvra/node.yaml (node)\n"
            "  192.0.2.0/24\n"
            "this session   from 192.0.2.9, is covered\n"
            "note: 203.0.113.5 is also on the firewall's permanent allow list, which is checked before every port rule "
            "— it does reach sshd without being on this list (kelvctl firewall list)");
}

// Host plane: the fragment against the real nft, in a network namespace of
// the test's own whose ruleset stands in for the host's.
class AllowHost : public ::testing::Test {
 protected:
  void SetUp() override {
    k_.Log = [this](const std::string& l) { logs_.push_back(l); };
    k_.Warn = [this](const std::string& l) { warns_.push_back(l); };
    saved_machine_ = firewall::SetMachine(std::make_unique<firewall::CommandsRecorded>(&fw_calls_));
    ruleset_ = root_.path() + "/host.nft";
    testing::WriteFile(ruleset_,
                       "table inet filter {\n"
                       "  chain kelvra_ssh_gate {\n"
                       "  }\n"
                       "  chain input {\n"
                       "    type filter hook input priority 0; policy accept;\n"
                       "    tcp dport 22 jump kelvra_ssh_gate\n"
                       "    tcp dport 22 drop\n"
                       "  }\n"
                       "}\n");
  }
  void TearDown() override { firewall::SetMachine(std::move(saved_machine_)); }
  std::string fragment() { return testing::ReadFile(paths::At(kSSHAllowFragment)); }

  testing::ScopedRoot root_;
  CallerEnv env_;
  opreg::Ctx k_;
  Strings logs_, warns_, fw_calls_;
  std::string ruleset_;
  std::unique_ptr<firewall::firewallMachine> saved_machine_;
};

TEST_F(AllowHost, TheChainIsFilled) {
  firewall::InNetns([&]() -> std::string {
    if (auto r = firewall::Sh("nft -f " + ruleset_); r.status != 0) return r.out;
    auto v = nodeSSHAllowAdd(k_, {.Address = "198.51.100.7"});
    if (!v) return "add: " + v.error().Message();
    if (v->Plane != "host" || v->File != "/etc/kelvra/sshd.yaml") return "plane " + v->Plane;
    v = nodeSSHAllowAdd(k_, {.Address = "2001:db8::/48"});
    if (!v) return "second add: " + v.error().Message();
    std::string chain = firewall::Sh("nft list chain inet filter kelvra_ssh_gate").out;
    for (const char* want : {"ip saddr 198.51.100.7 accept", "ip6 saddr 2001:db8::/48 accept"})
      if (chain.find(want) == std::string::npos) return std::string("no ") + want + " in\n" + chain;
    if (fragment().find("add rule inet filter kelvra_ssh_gate ip saddr { 198.51.100.7 } accept\n") == std::string::npos)
      return "fragment:\n" + fragment();
    if (present(std::string(kSSHAllowFragment) + ".new")) return "the .new file stayed";
    struct stat st{};
    ::stat(paths::At(kSSHAllowFragment).c_str(), &st);
    if ((st.st_mode & 0777) != 0600) return "fragment mode " + std::to_string(st.st_mode & 0777);
    if (!warns_.empty()) return "warned: " + warns_[0];
    if (testing::ReadFile(paths::At("/etc/kelvra/sshd.yaml")).find("address: 198.51.100.7") == std::string::npos)
      return "sshd.yaml:\n" + testing::ReadFile(paths::At("/etc/kelvra/sshd.yaml"));
    // Taking everything off opens the chain again.
    for (const char* a : {"198.51.100.7", "2001:db8::/48"})
      if (auto r = nodeSSHAllowRemove(k_, {.Address = a}); !r) return "remove: " + r.error().Message();
    chain = firewall::Sh("nft list chain inet filter kelvra_ssh_gate").out;
    if (chain.find("accept comment \"ssh open: the allowlist is empty\"") == std::string::npos) return chain;
    return "";
  });
}

TEST_F(AllowHost, WithoutTheChainTheListIsStoredAndWarned) {
  firewall::InNetns([&]() -> std::string {
    auto v = nodeSSHAllowAdd(k_, {.Address = "198.51.100.7"});
    if (!v) return "add: " + v.error().Message();
    const std::string warning = "warning: " + errSSHGateMissing().Message();
    if (warns_ != Strings{warning}) return "warnings: " + textfmt::Join(warns_, " | ");
    if (std::find(v->Warnings.begin(), v->Warnings.end(), warning) == v->Warnings.end())
      return "the view lacks the warning";
    if (fragment() != sshAllowFragmentText({"198.51.100.7"})) return "fragment:\n" + fragment();
    if (present(std::string(kSSHAllowFragment) + ".new")) return "the .new file stayed";
    if (firewall::Sh("nft list ruleset").out != "") return "something was loaded";
    auto a = nodeSSHAllowApply(k_, {});
    if (!a) return "apply: " + a.error().Message();
    return "";
  });
}

// The chain exists but nft refuses the fragment: the table belongs to
// another process (nft's "owner" flag, held by an open "nft -i").
TEST_F(AllowHost, ARefusedFragmentChangesNothing) {
  firewall::InNetns([&]() -> std::string {
    if (auto r = firewall::Sh("nft -f " + ruleset_); r.status != 0) return r.out;
    if (base::Error err = renderSSHAllowFragment({"192.0.2.7"})) return "first: " + err.Message();
    const std::string installed = fragment();
    if (auto r = firewall::Sh("nft delete table inet filter"); r.status != 0) return r.out;
    // An interactive nft keeps its history in $HOME: none, so it writes nothing of the machine's.
    FILE* owner = ::popen("HOME=/nonexistent nft -i >/dev/null 2>&1", "w");
    if (!owner) return "no nft -i";
    std::fputs("add table inet filter { flags owner; }\nadd chain inet filter kelvra_ssh_gate\n", owner);
    std::fflush(owner);
    bool owned = false;
    for (int i = 0; i < 50 && !owned; i++) {
      owned = firewall::Sh("nft list chain inet filter kelvra_ssh_gate").status == 0;
      if (!owned) ::usleep(100'000);
    }
    base::Error err = renderSSHAllowFragment({"192.0.2.7", "198.51.100.0/24"});
    ::pclose(owner);
    if (!owned) return "the owned table did not appear";
    if (!err) return "nft took the fragment";
    const std::string head = "nft refused the SSH allowlist fragment, nothing was changed: " +
                             paths::At(kSSHAllowFragment) + ".new:8:";
    if (!err.Message().starts_with(head) || err.Message().find("Operation not permitted") == std::string::npos ||
        err.Message().find("— does this host's ruleset declare the kelvra_ssh_gate chain? (") == std::string::npos)
      return "error: " + err.Message();
    if (base::Is(err, errSSHGateMissing())) return "counted as a missing chain";
    if (fragment() != installed) return "the installed fragment changed";
    if (present(std::string(kSSHAllowFragment) + ".new")) return "the .new file stayed";
    return "";
  });
}

// Whether a TCP connection from `source` inside the network namespace of
// process `pid` reaches address:port within 2 seconds.
bool connectsFrom(pid_t pid, const std::string& source, const std::string& address, int port) {
  pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(2);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ::_exit(2);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) ::_exit(1);
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 2000) != 1) ::_exit(1);
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    ::_exit(soerr == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Node plane: the node firewall, loaded for real, admits only the listed
// sources to port 22. A second namespace joined by a veth pair is the outside.
TEST(AllowNode, TheFirewallAdmitsOnlyTheList) {
  testing::ScopedRoot root;
  sys::StandIns bin;
  // There is no systemd here: asked to enable nftables, the stand-in loads
  // the boot file as the service would.
  bin.Add("systemctl", "case \"$1\" in enable) exec nft -f '" + paths::At("/etc/nftables.conf") + "' ;; esac\nexit 0");
  bin.Add("logger", "exit 0");
  testing::WriteFile(paths::At("/run/.keep"), "");
  CallerEnv env;
  state::NodeState n;
  n.Hostname = "n1.example.com";
  ASSERT_TRUE(n.Save());
  opreg::Ctx k;
  firewall::InNetns([&]() -> std::string {
    auto outside = firewall::Sh("unshare -n sleep 60 >/dev/null 2>&1 & echo $!");
    const pid_t pid = std::atoi(outside.out.c_str());
    if (pid <= 0) return "no second namespace: " + outside.out;
    struct stopper {
      pid_t pid;
      ~stopper() { ::kill(pid, SIGKILL); }
    } stop{pid};
    const std::string ns = "nsenter -t " + std::to_string(pid) + " -n ";
    for (const std::string& cmd :
         {std::string("ip link set lo up"), std::string("ip link add va type veth peer name vb"),
          std::string("ip addr add 10.9.0.1/24 dev va"), std::string("ip link set va up"),
          "ip link set vb netns " + std::to_string(pid), ns + "ip addr add 10.9.0.2/24 dev vb",
          ns + "ip addr add 10.9.0.3/24 dev vb", ns + "ip link set vb up"})
      if (auto r = firewall::Sh(cmd); r.status != 0) return cmd + ": " + r.out;
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(22);
    int one = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 8) != 0)
      return "no listener on port 22";
    if (!connectsFrom(pid, "10.9.0.3", "10.9.0.1", 22)) return "no connection before any firewall";

    auto v = nodeSSHAllowAdd(k, {.Address = "10.9.0.2"});
    if (!v) return "add: " + v.error().Message();
    if (v->Plane != "node") return "plane " + v->Plane;
    const std::string input = firewall::Sh("nft list chain inet filter input").out;
    if (input.find("10.9.0.2") == std::string::npos) return "the input chain does not name the source:\n" + input;
    if (!connectsFrom(pid, "10.9.0.2", "10.9.0.1", 22)) return "the listed source was dropped";
    if (connectsFrom(pid, "10.9.0.3", "10.9.0.1", 22)) return "an unlisted source got through";
    ::close(listener);
    return "";
  });
}

}  // namespace
}  // namespace kelvra::ssh
