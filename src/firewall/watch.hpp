// The log watchers: the fail2ban model of the node record (watchDesired), the
// reconcile that writes fail2ban's files and starts or reloads it, and the
// operations that show the watchers (`node.firewall.watch`) and lift a ban
// (`node.firewall.unban`).
//
// The reconcile and the unban run inside mutating operations, under the node
// write lock; nothing here takes a lock of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "firewall/lists.hpp"
#include "firewall/model.hpp"
#include "state/node.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::firewall {

inline constexpr std::string_view kFail2banClient = "/usr/bin/fail2ban-client";
inline constexpr std::string_view kJailFile = "/etc/fail2ban/jail.d/kelvra.local";
inline constexpr std::string_view kOldMailJailFile = "/etc/fail2ban/jail.d/kelvra-mail.local";
inline constexpr std::string_view kActionFile = "/etc/fail2ban/action.d/kelvra-nft.conf";
inline constexpr std::string_view kPanelFilterFile = "/etc/fail2ban/filter.d/kelvra-panel.conf";
inline constexpr std::string_view kDovecotFilterFile = "/etc/fail2ban/filter.d/kelvra-dovecot.conf";
// The module fail2ban's journal backend imports (Debian's python3-systemd,
// which fail2ban only recommends).
inline constexpr std::string_view kPythonJournal = "/usr/lib/python3/dist-packages/systemd/journal.py";

// The node's ipv4, ipv6 and the addresses of its ips list, blanks skipped.
std::vector<std::string> nodeOwnAddresses(const state::NodeState& node);
// The watch model of the node record. Its ignore list holds loopback, the
// ignore_ip items, the node's own addresses and the peers it must hear from
// (neededPeers). An ignore_ip item holding a blank or a control character is
// left out: it would add lines to fail2ban's file (the reconcile warns,
// naming it).
Watch watchDesired(const state::NodeState& node);
// The fixed filter files.
std::string panelFilter();
std::string dovecotFilter();
// Converges fail2ban to the model; an error only when a file cannot be written.
// A stopped fail2ban is not started while a jail it would run reads the
// journal and the journal module is missing: the server would exit at once,
// on every run, and nothing would say why.
base::Error reconcileFail2ban(const opreg::Ctx* ctx, const state::NodeState& node);

// The four counters of a live jail.
struct jailStatus {
  int64_t Failed = 0;
  int64_t TotalFailed = 0;
  int64_t Banned = 0;
  int64_t TotalBanned = 0;
};
jailStatus parseJailStatus(std::string_view output);
// The live jails by name; nothing when fail2ban does not answer.
std::optional<std::map<std::string, jailStatus>> liveJails();

struct FirewallJailView {
  std::string Name;
  bool Enabled = false;
  bool Running = false;
  std::string Watching;
  int64_t Failed = 0;
  int64_t Banned = 0;
  int64_t TotalFailed = 0;
  int64_t TotalBanned = 0;
  std::string Why;
};
KV_RECORD(FirewallJailView, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Enabled, R"(json:"enabled")"),
          KV_FIELD(Running, R"(json:"running")"), KV_FIELD(Watching, R"(json:"watching,omitempty")"),
          KV_FIELD(Failed, R"(json:"failed")"), KV_FIELD(Banned, R"(json:"banned")"),
          KV_FIELD(TotalFailed, R"(json:"total_failed")"), KV_FIELD(TotalBanned, R"(json:"total_banned")"),
          KV_FIELD(Why, R"(json:"why,omitempty")"));

struct FirewallWatchView {
  bool Running = false;
  bool Enabled = false;
  int64_t BanTime = 0;
  int64_t FindTime = 0;
  int64_t MaxRetry = 0;
  int64_t Banned = 0;
  std::vector<FirewallJailView> Jails;

  std::string Text() const;
};
KV_RECORD(FirewallWatchView, KV_FIELD(Running, R"(json:"running")"), KV_FIELD(Enabled, R"(json:"enabled")"),
          KV_FIELD(BanTime, R"(json:"bantime")"), KV_FIELD(FindTime, R"(json:"findtime")"),
          KV_FIELD(MaxRetry, R"(json:"maxretry")"), KV_FIELD(Banned, R"(json:"banned")"),
          KV_FIELD(Jails, R"(json:"jails")"));

struct NodeFirewallWatchParams {};
KV_RECORD(NodeFirewallWatchParams);

struct NodeFirewallUnbanParams {
  std::string Address;
  std::string Jail;
  bool SelfService = false;
};
KV_RECORD(NodeFirewallUnbanParams, KV_FIELD(Address, R"t(json:"address" arg:"1" default:"" doc:"The banned IP address")t"),
          KV_FIELD(Jail, R"t(json:"jail" cli:"jail" doc:"The jail that banned it, e.g. dovecot (default: every jail)")t"),
          KV_FIELD(SelfService,
                   R"t(json:"self_service" cli:"self-service" doc:"Lift it as the panel's self-service flow: only a watcher's ban, only where this machine allows it")t"));

// What cPGuard's login-failure monitor (cpglfd) reports of itself.
struct cpguardWatcher {
  bool Enabled = false;
  bool Running = false;
  std::vector<std::string> Jails;
  std::string LogPath;
};
// Asks the monitor; filled by the addons, which own cPGuard's tool. Unset,
// the monitor's view cannot be shown.
extern std::function<base::Result<cpguardWatcher>()> cpguardLFDStatus;

// The watch view of a provider whose own watcher replaces fail2ban. It
// starts as the view of cPGuard's monitor: one row per jail the monitor
// lists, the node's watch policy, and the provider's temporary denials as
// the banned count.
extern std::function<base::Result<FirewallWatchView>(const state::NodeState& node, Provider& provider)>
    backendWatchView;

// The self-service rules: the jail that banned the address, or a failure.
base::Result<std::string> selfServiceBan(const state::NodeState& node, std::string_view address);
// Tells fail2ban to unban; whether it reported a lifted ban.
bool tellFail2ban(const opreg::Ctx* ctx, std::string_view jail, std::string_view address);

base::Result<FirewallWatchView> nodeFirewallWatch(opreg::Ctx& ctx, const NodeFirewallWatchParams& p);
base::Result<FirewallChange> nodeFirewallUnban(opreg::Ctx& ctx, const NodeFirewallUnbanParams& p);

}  // namespace kelvra::firewall
