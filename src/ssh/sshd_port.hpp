// Moving sshd to another port under a confirmation window. `set` opens the
// new port in the firewall and makes sshd listen on the new and the old port,
// arms a transient timer that puts the old port back when the window runs out,
// and proves that sshd answers on the new port; only `confirm`, which proves
// it again, closes the old port. `rollback` (what the timer runs) and the
// node-wide reconcile put the old port back.
//
// The pending change lives in the node record (`sshd.port_change`), read
// afresh by every operation; the machine follows through applySSHD and
// ApplyFirewall only. The mutations run under the node write lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::ssh {

inline constexpr std::string_view kSSHPortRollbackUnit = "kelvra-sshd-port-rollback";

struct NodeSSHPortPending {
  int64_t From = 0;
  int64_t To = 0;
  std::string StartedAt;
  std::string Deadline;
  int64_t SecondsLeft = 0;
  bool Lapsed = false;
  std::string Actor;
  std::string ConfirmCommand = "kelvctl sshd port confirm";
};
KV_RECORD(NodeSSHPortPending, KV_FIELD(From, R"(json:"from")"), KV_FIELD(To, R"(json:"to")"),
          KV_FIELD(StartedAt, R"(json:"started_at")"), KV_FIELD(Deadline, R"(json:"deadline")"),
          KV_FIELD(SecondsLeft, R"(json:"seconds_left")"), KV_FIELD(Lapsed, R"(json:"lapsed")"),
          KV_FIELD(Actor, R"(json:"actor,omitempty")"), KV_FIELD(ConfirmCommand, R"(json:"confirm_command")"));

struct NodeSSHView {
  int64_t Port = 0;
  int64_t Default = 22;
  std::vector<int64_t> Listening;
  std::vector<int64_t> Serving;  // [] when nothing answers
  std::string Mechanism;
  std::string ConfigPath;
  std::optional<NodeSSHPortPending> Pending;
  std::vector<int64_t> FirewallPorts;
  std::vector<std::string> Warnings;

  std::string Text() const;
};
KV_RECORD(NodeSSHView, KV_FIELD(Port, R"(json:"port")"), KV_FIELD(Default, R"(json:"default")"),
          KV_FIELD(Listening, R"(json:"listening")"), KV_FIELD(Serving, R"(json:"serving")"),
          KV_FIELD(Mechanism, R"(json:"mechanism")"), KV_FIELD(ConfigPath, R"(json:"config_path")"),
          KV_FIELD(Pending, R"(json:"pending,omitempty")"), KV_FIELD(FirewallPorts, R"(json:"firewall_ports")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

struct NodeSSHPortShowParams {};
KV_RECORD(NodeSSHPortShowParams);
struct NodeSSHPortConfirmParams {};
KV_RECORD(NodeSSHPortConfirmParams);

struct NodeSSHPortSetParams {
  int64_t Port = 0;
  std::string Window;
};
KV_RECORD(NodeSSHPortSetParams,
          KV_FIELD(Port, R"(json:"port" cli:"port" doc:"The port sshd should listen on")"),
          KV_FIELD(Window,
                   R"~(json:"window" cli:"window" doc:"How long the new port is live before it is rolled back (default 10m, max 1h)")~"));

struct NodeSSHPortRollbackParams {
  bool ExpiredOnly = false;
};
KV_RECORD(NodeSSHPortRollbackParams,
          KV_FIELD(ExpiredOnly,
                   R"~(json:"expired_only" cli:"expired-only" doc:"Only roll back when the confirmation window has run out (what the node's own timer calls)")~"));

// What the port change needs of the machine beyond files and commands: the
// clock, the probe, the firewall and whether we run as root. Tests replace
// members; the defaults are the real ones.
struct portSeams {
  std::function<base::Time()> now;
  std::function<bool(int64_t port)> serving;
  // The probe after sshd was moved to `port`: its reload re-executes it,
  // which listens again a moment later, so the probe is tried for a while.
  std::function<bool(int64_t port)> servingAfterReload;
  std::function<base::Result<void>(const opreg::Ctx*, const state::NodeState&)> applyFirewall;
  std::function<bool()> root;
};
portSeams& sshPortSeams();
// Puts the real members back.
void resetSSHPortSeams();

// A confirmation window as it is stored and armed: the deadline is now cut to
// the whole second plus the window's whole seconds, and the timer is armed
// for those seconds after the record is saved, so it never fires before the
// stored deadline.
struct confirmWindow {
  base::Time Deadline;
  int64_t Seconds = 0;
};
confirmWindow windowDeadline(base::Time now, base::Duration window);

// A confirmation window: zero for a blank text, else a duration from 1m to
// 1h, or an invalid_parameter failure on "window".
base::Result<base::Duration> confirmationWindow(std::string_view text);
// Lowers the shortest window from 1m (zero: 1m again). The test-bed binary
// only, so its bed tests watch an undo fire without sitting out a minute.
void SetShortestWindowForTesting(base::Duration shortest);
// The port change's window: 10 minutes for a blank text, else as above.
base::Result<base::Duration> sshWindow(std::string_view text);
// Empty, or why the port is taken by another opening or the agent.
std::string sshPortClash(const opreg::Ctx* ctx, const state::NodeState& node, int64_t port);
// Whether 127.0.0.1:port answers with "SSH-" (3 s to connect, 3 s to read).
bool sshPortServing(int64_t port);

base::Error armSSHPortRollback(base::Duration window);
void disarmSSHPortRollback();

// The view of the node record at the given moment (it probes the ports).
NodeSSHView nodeSSHView(const state::NodeState& node, base::Time now);

// Puts the old port back when a change is recorded.
base::Error sshRollback(const opreg::Ctx* ctx, state::NodeState& node);
// The SSH daemon step of the node reconcile: nothing unless root; a lapsed
// change is rolled back; else applySSHD.
base::Error reconcileSSHD(const opreg::Ctx* ctx, state::NodeState& node);

base::Result<NodeSSHView> nodeSSHPortShow(opreg::Ctx& ctx, const NodeSSHPortShowParams& p);
base::Result<NodeSSHView> nodeSSHPortSet(opreg::Ctx& ctx, const NodeSSHPortSetParams& p);
base::Result<NodeSSHView> nodeSSHPortConfirm(opreg::Ctx& ctx, const NodeSSHPortConfirmParams& p);
base::Result<NodeSSHView> nodeSSHPortRollback(opreg::Ctx& ctx, const NodeSSHPortRollbackParams& p);

}  // namespace kelvra::ssh
