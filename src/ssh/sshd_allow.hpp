// The SSH source allow list: which addresses and ranges may reach sshd.
//
// The list lives on one of two planes. On a set-up node ("node") it is the
// `allow_from` of the node record's `sshd` section and the node firewall's
// SSH rule admits only its sources; elsewhere ("host") it is the `allow_from`
// of /etc/kelvra/sshd.yaml and an nftables fragment of ours fills the chain
// kelvra_ssh_gate of table inet filter, which the host's own ruleset declares,
// includes the fragment after and jumps into for SSH traffic.
//
// A change is checked before it is made (a range may not be too wide, and it
// may not shut out the SSH session the caller sits in). A change that narrows
// the list can carry a confirmation window: the previous list goes into a
// rollback record and a transient timer runs the program's own expired-only
// rollback when the window runs out, unless the change is confirmed first.
// The record and the timer are set up before the new list is saved; a change
// that fails takes back only the undo it armed itself.
//
// Every operation but the show runs under the node write lock and loads the
// settings once, writing them back whole.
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
#include "state/firewall.hpp"
#include "state/node.hpp"

namespace kelvra::ssh {

inline constexpr std::string_view kSSHAllowRollbackUnit = "kelvra-sshd-allow-rollback";
inline constexpr std::string_view kSSHAllowRollbackFile = "/var/lib/kelvra/sshd-allow-rollback.yaml";
inline constexpr std::string_view kSSHAllowFragment = "/etc/kelvra/ssh-allow.nft";
inline constexpr std::string_view kSSHGateChain = "kelvra_ssh_gate";
inline constexpr std::string_view kSSHAllowConfirmCommand = "kelvctl sshd allow confirm";

// The running ruleset of this host has no chain kelvra_ssh_gate: the list is
// stored and the fragment installed, but nothing enforces it yet. Callers
// find it with base::Is, also through wrapping, and treat it as a warning.
const base::Error& errSSHGateMissing();

// The rollback record: the list as it stood before a narrowing change that
// waits for its confirmation.
struct sshAllowRollback {
  std::vector<state::FirewallEntry> AllowFrom;
  std::string Plane;
  std::string Deadline;  // RFC 3339, UTC, to the second
  std::string Actor;
};
KV_RECORD(sshAllowRollback, KV_FIELD(AllowFrom, R"(yaml:"allow_from")"), KV_FIELD(Plane, R"(yaml:"plane")"),
          KV_FIELD(Deadline, R"(yaml:"deadline")"), KV_FIELD(Actor, R"(yaml:"actor,omitempty")"));

struct SSHAllowEntry {
  std::string Address;
  std::string Comment;
  std::string Added;
};
KV_RECORD(SSHAllowEntry, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Comment, R"(json:"comment,omitempty")"),
          KV_FIELD(Added, R"(json:"added,omitempty")"));

struct SSHAllowPending {
  std::string Deadline;
  int64_t SecondsLeft = 0;
  bool Lapsed = false;
  std::string Actor;
  std::string ConfirmCommand = std::string(kSSHAllowConfirmCommand);
};
KV_RECORD(SSHAllowPending, KV_FIELD(Deadline, R"(json:"deadline")"), KV_FIELD(SecondsLeft, R"(json:"seconds_left")"),
          KV_FIELD(Lapsed, R"(json:"lapsed")"), KV_FIELD(Actor, R"(json:"actor,omitempty")"),
          KV_FIELD(ConfirmCommand, R"(json:"confirm_command")"));

struct NodeSSHAllowView {
  bool Open = false;
  std::string Plane;
  std::string File;
  std::vector<SSHAllowEntry> Entries;  // [] when empty
  std::string Caller;
  bool Covered = false;
  std::optional<SSHAllowPending> Pending;
  std::vector<std::string> Warnings;

  std::string Text() const;
};
KV_RECORD(NodeSSHAllowView, KV_FIELD(Open, R"(json:"open")"), KV_FIELD(Plane, R"(json:"plane")"),
          KV_FIELD(File, R"(json:"file")"), KV_FIELD(Entries, R"(json:"entries")"),
          KV_FIELD(Caller, R"(json:"caller,omitempty")"), KV_FIELD(Covered, R"(json:"covered")"),
          KV_FIELD(Pending, R"(json:"pending,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

struct NodeSSHAllowShowParams {};
KV_RECORD(NodeSSHAllowShowParams);
struct NodeSSHAllowApplyParams {};
KV_RECORD(NodeSSHAllowApplyParams);
struct NodeSSHAllowConfirmParams {};
KV_RECORD(NodeSSHAllowConfirmParams);

struct NodeSSHAllowAddParams {
  std::string Address;
  std::string Comment;
  std::string Window;
  bool Force = false;
};
KV_RECORD(NodeSSHAllowAddParams,
          KV_FIELD(Address, R"(json:"address" cli:"address" doc:"An address or CIDR range that may reach sshd")"),
          KV_FIELD(Comment, R"(json:"comment" cli:"comment" doc:"Who this is — printed in every listing")"),
          KV_FIELD(Window,
                   R"~(json:"window" cli:"window" doc:"Put the previous list back after this long unless confirmed (e.g. 10m)")~"),
          KV_FIELD(Force, R"(json:"force" cli:"force" doc:"Make the change even though it locks this session out")"));

struct NodeSSHAllowRemoveParams {
  std::string Address;
  std::string Window;
  bool Force = false;
};
KV_RECORD(NodeSSHAllowRemoveParams,
          KV_FIELD(Address, R"(json:"address" cli:"address" doc:"The address or range to take off the list")"),
          KV_FIELD(Window,
                   R"~(json:"window" cli:"window" doc:"Put the previous list back after this long unless confirmed (e.g. 10m)")~"),
          KV_FIELD(Force, R"(json:"force" cli:"force" doc:"Make the change even though it locks this session out")"));

struct NodeSSHAllowRollbackParams {
  bool ExpiredOnly = false;
};
KV_RECORD(NodeSSHAllowRollbackParams,
          KV_FIELD(ExpiredOnly,
                   R"~(json:"expired_only" cli:"expired-only" doc:"Only roll back when the window has run out (what the node's own timer calls)")~"));

// What the allow list needs of the machine beyond files and commands. Tests
// replace members; the defaults are the real ones.
struct allowSeams {
  std::function<base::Time()> now;
  std::function<bool()> root;
  // The node plane's enforcement: firewall::ApplyFirewall.
  std::function<base::Result<void>(const opreg::Ctx*, const state::NodeState&)> applyFirewall;
  // state::SaveSSHAllow.
  std::function<base::Result<void>(const state::SSHDConfig&, std::string_view plane)> save;
  // applySSHAllow as the commit and the rollback call it.
  std::function<base::Error(const opreg::Ctx*, const state::SSHDConfig&, std::string_view plane)> apply;
};
allowSeams& sshAllowSeams();
// Puts the real members back.
void resetSSHAllowSeams();

// Enforcement.

// Puts the list into force on its plane; errSSHGateMissing (maybe wrapped)
// on a host whose ruleset lacks the chain.
base::Error applySSHAllow(const opreg::Ctx* ctx, const state::SSHDConfig& settings, std::string_view plane);
// Writes, checks, installs and loads the host fragment.
base::Error renderSSHAllowFragment(const std::vector<std::string>& addresses);
std::string sshAllowFragmentText(const std::vector<std::string>& addresses);
// The first non-blank line of a command's output, trimmed; else the error's text.
std::string nftComplaint(std::string_view output, const base::Error& err);

// Checks and rules.

// The caller's SSH source address from SSH_CONNECTION, then SSH_CLIENT; "".
std::string sshCallerAddress();
// range_too_wide for a /0 always, and beyond /16 (IPv4) or /48 (IPv6)
// without force; nil for an address or a narrow enough range.
base::Error sshAllowWidth(std::string_view canonical, bool force);
// The number of addresses of a prefix length in a family of `bits` bits, in
// decimal (2^(bits - ones)).
std::string sshAllowRangeSize(int bits, int ones);
// Zero for a blank text; else a duration from 1m to 1h, or invalid_parameter
// on "window".
base::Result<base::Duration> sshAllowWindow(std::string_view text);
// would_lock_out unless there is no caller, force is set, or the settings
// admit the caller.
base::Error sshAllowGuard(const state::SSHDConfig& after, bool force);
// Whether going from `before` to `after` takes a source away (addresses
// compared trimmed and lower-cased; from empty, any entry narrows).
bool sshAllowNarrows(const std::vector<state::FirewallEntry>& before, const std::vector<state::FirewallEntry>& after);

// The undo.

// The record, or none when the file is missing.
base::Result<std::optional<sshAllowRollback>> loadSSHAllowRollback();
bool sshAllowLapsed(const sshAllowRollback& r, base::Time now);
int64_t sshAllowSecondsLeft(const sshAllowRollback& r, base::Time now);
base::Error armSSHAllowRollback(int64_t seconds);
void disarmSSHAllowRollback();

// What one change did to the undo, so that a failure takes back that alone.
struct sshAllowArmed {
  bool armed = false;                        // this change wrote a record and armed the timer
  std::optional<sshAllowRollback> replaced;  // the record it replaced
};
// Takes back what the change armed: nothing when it armed nothing; the
// replaced record written back with its timer re-armed for the time it had
// left (a lapsed one is left for the reconcile); else the timer stopped and
// the record deleted. Failures are ignored.
void sshAllowAbandon(const sshAllowArmed& armed);
// Arms when the window is set and the change narrows, saves, enforces, and
// puts the previous list back when the enforcement fails.
base::Error sshAllowCommit(const opreg::Ctx& ctx, const state::SSHDConfig& changed, base::Duration window,
                           std::string_view plane, const std::vector<state::FirewallEntry>& previous);

// The view, and the addresses of the node firewall's permanent allow list.
NodeSSHAllowView sshAllowView(const state::SSHDConfig& settings, std::string_view plane);
std::vector<std::string> firewallAllowSources();

// The reconcile step: nothing unless root; a lapsed change is rolled back.
base::Error reconcileSSHAllow(opreg::Ctx& ctx);

base::Result<NodeSSHAllowView> nodeSSHAllowShow(opreg::Ctx& ctx, const NodeSSHAllowShowParams& p);
base::Result<NodeSSHAllowView> nodeSSHAllowApply(opreg::Ctx& ctx, const NodeSSHAllowApplyParams& p);
base::Result<NodeSSHAllowView> nodeSSHAllowAdd(opreg::Ctx& ctx, const NodeSSHAllowAddParams& p);
base::Result<NodeSSHAllowView> nodeSSHAllowRemove(opreg::Ctx& ctx, const NodeSSHAllowRemoveParams& p);
base::Result<NodeSSHAllowView> nodeSSHAllowConfirm(opreg::Ctx& ctx, const NodeSSHAllowConfirmParams& p);
base::Result<NodeSSHAllowView> nodeSSHAllowRollback(opreg::Ctx& ctx, const NodeSSHAllowRollbackParams& p);

}  // namespace kelvra::ssh
