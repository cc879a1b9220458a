// The node's firewall and SSH settings: the `firewall` and `sshd` sections of
// the node record, their defaults and list operations, the SSH port rules,
// and /etc/kelvra/sshd.yaml, which holds the SSH settings of a machine that
// is not a set-up node.
//
// Addresses in the allow and deny lists match when their texts are equal
// ignoring letter case; nothing is trimmed or normalised there. No locking:
// callers that save a changed record hold the node write lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::state {

// An allow or deny entry; also an entry of the SSH source allow list.
struct FirewallEntry {
  std::string Address;  // an IP address or a CIDR range
  std::string Comment;
  std::string Added;   // RFC 3339, UTC
  std::string Source;  // what put it there; empty for an administrator
};
KV_RECORD(FirewallEntry, KV_FIELD(Address, R"(yaml:"address" json:"address")"),
          KV_FIELD(Comment, R"(yaml:"comment,omitempty" json:"comment,omitempty")"),
          KV_FIELD(Added, R"(yaml:"added,omitempty" json:"added,omitempty")"),
          KV_FIELD(Source, R"(yaml:"source,omitempty" json:"source,omitempty")"));

// The resolved native protections the firewall renders; 0 switches one off.
struct Protections {
  int64_t SynFloodRate = 0;
  int64_t SynFloodBurst = 0;
  int64_t ConnLimit = 0;
  int64_t PortScanRate = 0;
  int64_t PortScanBan = 0;
};
KV_RECORD(Protections, KV_FIELD(SynFloodRate, ""), KV_FIELD(SynFloodBurst, ""), KV_FIELD(ConnLimit, ""), KV_FIELD(PortScanRate, ""),
          KV_FIELD(PortScanBan, ""));

// One fail2ban jail of the watch model; the firewall fills the list.
struct Jail {
  std::string Name;                      // the section name
  std::string Filter;                    // empty: no filter line
  std::vector<std::string> Units;        // journal units; ".service" added to a name without a dot
  std::vector<std::string> Identifiers;  // syslog identifiers read from the journal
  std::string LogPath;                   // set: read this file instead of the journal
  std::string Ports;                     // fail2ban's port list
  int64_t MaxRetry = 0;                  // these three: 0 or less keeps the node-wide value
  int64_t FindTime = 0;
  int64_t BanTime = 0;
  std::vector<std::string> Options;  // further jail lines, written trimmed
  std::string Why;                   // one line: what the jail watches
  bool Off = false;                  // switched off by the administrator
};
KV_RECORD(Jail, KV_FIELD(Name, ""), KV_FIELD(Filter, ""), KV_FIELD(Units, ""), KV_FIELD(Identifiers, ""),
          KV_FIELD(LogPath, ""), KV_FIELD(Ports, ""), KV_FIELD(MaxRetry, ""), KV_FIELD(FindTime, ""),
          KV_FIELD(BanTime, ""), KV_FIELD(Options, ""), KV_FIELD(Why, ""), KV_FIELD(Off, ""));

// The resolved log-watcher settings.
struct Watch {
  bool Enabled = false;
  int64_t BanTime = 0;
  int64_t FindTime = 0;
  int64_t MaxRetry = 0;
  std::vector<std::string> IgnoreIP;
  std::vector<Jail> Jails;
};
KV_RECORD(Watch, KV_FIELD(Enabled, ""), KV_FIELD(BanTime, ""), KV_FIELD(FindTime, ""), KV_FIELD(MaxRetry, ""), KV_FIELD(IgnoreIP, ""),
          KV_FIELD(Jails, ""));

struct FirewallProtections {
  std::string SynFlood;  // "off" switches it off
  int64_t SynFloodRate = 0;
  int64_t SynFloodBurst = 0;
  int64_t ConnLimit = 0;  // -1: unlimited
  std::string PortScan;   // "off" switches it off
  int64_t PortScanRate = 0;
  int64_t PortScanBan = 0;

  // Defaults 60, 120, 100, 20 and 900 for 0; "off" and -1 give 0.
  state::Protections Resolved() const;
};
KV_RECORD(FirewallProtections, KV_FIELD(SynFlood, R"(yaml:"synflood,omitempty")"),
          KV_FIELD(SynFloodRate, R"(yaml:"synflood_rate,omitempty")"),
          KV_FIELD(SynFloodBurst, R"(yaml:"synflood_burst,omitempty")"),
          KV_FIELD(ConnLimit, R"(yaml:"connlimit,omitempty")"), KV_FIELD(PortScan, R"(yaml:"portscan,omitempty")"),
          KV_FIELD(PortScanRate, R"(yaml:"portscan_rate,omitempty")"),
          KV_FIELD(PortScanBan, R"(yaml:"portscan_ban,omitempty")"));

struct FirewallWatch {
  std::string Watch;  // "off" switches every watcher off
  int64_t BanTime = 0;
  int64_t FindTime = 0;
  int64_t MaxRetry = 0;
  std::vector<std::string> Disabled;
  std::vector<std::string> IgnoreIP;
  std::string SelfServiceUnblock;

  // Defaults 3600, 600 and 5 for 0; the jail list is left empty.
  state::Watch Resolved() const;
  // A disabled name, trimmed, equals the jail ignoring case.
  bool JailOff(std::string_view jail) const;
  // SelfServiceUnblock is "on", ignoring case and surrounding blanks.
  bool SelfServiceUnblockEnabled() const;
};
KV_RECORD(FirewallWatch, KV_FIELD(Watch, R"(yaml:"watch,omitempty")"), KV_FIELD(BanTime, R"(yaml:"bantime,omitempty")"),
          KV_FIELD(FindTime, R"(yaml:"findtime,omitempty")"), KV_FIELD(MaxRetry, R"(yaml:"maxretry,omitempty")"),
          KV_FIELD(Disabled, R"(yaml:"disabled,omitempty")"), KV_FIELD(IgnoreIP, R"(yaml:"ignore_ip,omitempty")"),
          KV_FIELD(SelfServiceUnblock, R"(yaml:"selfservice_unblock,omitempty")"));

struct FirewallCPGuard {
  std::string PortFilter;

  bool FilterPorts() const { return PortFilter != "off"; }
};
KV_RECORD(FirewallCPGuard, KV_FIELD(PortFilter, R"(yaml:"port_filter,omitempty")"));

// A move between backends that has not finished.
struct FirewallHandover {
  std::string From;
  std::string To;
  std::string Started;
  std::string Failure;
};
KV_RECORD(FirewallHandover, KV_FIELD(From, R"(yaml:"from")"), KV_FIELD(To, R"(yaml:"to")"),
          KV_FIELD(Started, R"(yaml:"started,omitempty")"), KV_FIELD(Failure, R"(yaml:"failure,omitempty")"));

// The `firewall` section.
struct FirewallConfig {
  std::string Provider;  // "nftables" (empty) or "cpguard"
  std::vector<FirewallEntry> Allow;
  std::vector<FirewallEntry> Deny;
  std::vector<std::string> Countries;  // ISO 3166-1 alpha-2, lower case
  FirewallProtections Protections;
  FirewallWatch Watch;
  FirewallCPGuard CPGuard;
  std::optional<FirewallHandover> Handover;

  std::string Backend() const { return Provider.empty() ? "nftables" : Provider; }

  struct FoundEntry {
    FirewallEntry Entry;
    bool Deny = false;
    bool Found = false;
  };
  // The first matching entry of Allow, then of Deny.
  FoundEntry Find(std::string_view address) const;
  // Takes the address off both lists, then appends the entry to one.
  void Set(bool deny, const FirewallEntry& entry);
  // Drops every matching entry of both lists; whether any went.
  bool Remove(std::string_view address);
  // Drops every entry of both lists whose Source is exactly `source`.
  void RemoveSource(std::string_view source);
  // Trims and lowers the code; whether the list changed.
  bool AddCountry(std::string_view code);
  bool RemoveCountry(std::string_view code);
};
KV_RECORD(FirewallConfig, KV_FIELD(Provider, R"(yaml:"provider,omitempty")"),
          KV_FIELD(Allow, R"(yaml:"allow,omitempty")"), KV_FIELD(Deny, R"(yaml:"deny,omitempty")"),
          KV_FIELD(Countries, R"(yaml:"countries,omitempty")"),
          KV_FIELD(Protections, R"(yaml:"protections,omitempty")"), KV_FIELD(Watch, R"(yaml:"watch,omitempty")"),
          KV_FIELD(CPGuard, R"(yaml:"cpguard,omitempty")"), KV_FIELD(Handover, R"(yaml:"handover,omitempty")"));

// A port change that awaits confirmation.
struct SSHPortChange {
  int64_t From = 0;
  int64_t To = 0;
  std::string StartedAt;  // RFC 3339, UTC
  std::string Deadline;   // RFC 3339, UTC
  std::string Actor;
};
KV_RECORD(SSHPortChange, KV_FIELD(From, R"(yaml:"from")"), KV_FIELD(To, R"(yaml:"to")"),
          KV_FIELD(StartedAt, R"(yaml:"started_at")"), KV_FIELD(Deadline, R"(yaml:"deadline")"),
          KV_FIELD(Actor, R"(yaml:"actor,omitempty")"));

// A stored deadline text (RFC 3339): one that does not read counts as
// passed, with no time left; the time left is rounded to whole seconds.
bool DeadlinePassed(std::string_view deadline, base::Time now);
int64_t DeadlineSecondsLeft(std::string_view deadline, base::Time now);

// The pending change's deadline; "no port change is in flight" without one.
base::Result<base::Time> DeadlineTime(const std::optional<SSHPortChange>& change);
// No change: false; an unreadable deadline: true; else now is not before it.
bool Lapsed(const std::optional<SSHPortChange>& change, base::Time now);
// Whole seconds to the deadline, 0 when none, unreadable or past.
int64_t SecondsLeft(const std::optional<SSHPortChange>& change, base::Time now);

// The `sshd` section, and the whole of /etc/kelvra/sshd.yaml.
struct SSHDConfig {
  int64_t Port = 0;  // 0 or less: 22
  std::vector<FirewallEntry> AllowFrom;  // empty: every source
  std::string PasswordAuth;              // "on" keeps password logins
  std::optional<SSHPortChange> Change;

  // Trimmed, non-empty addresses of the allow list, in list order.
  std::vector<std::string> SSHAllowFrom() const;
  // Replaces entries of the same address, then sorts by Address.
  void SetSSHAllow(const FirewallEntry& entry);
  bool RemoveSSHAllow(std::string_view address);
  // Whether a connection from the address is let in.
  bool SSHAllowCovers(std::string_view address) const;
};
KV_RECORD(SSHDConfig, KV_FIELD(Port, R"(yaml:"port,omitempty")"), KV_FIELD(AllowFrom, R"(yaml:"allow_from,omitempty")"),
          KV_FIELD(PasswordAuth, R"(yaml:"password_auth,omitempty")"),
          KV_FIELD(Change, R"(yaml:"port_change,omitempty")"));

// 22 or 1024 to 65535; otherwise the range or well-known-port message.
base::Result<void> ValidSSHPort(int64_t port);

// The SSH settings and where they live: the node's section ("node") when
// node.yaml holds a set-up node, else /etc/kelvra/sshd.yaml ("host"; a
// missing file is an empty record).
struct SSHAllowSource {
  SSHDConfig Config;
  std::string Where;
};
base::Result<SSHAllowSource> LoadSSHAllow();
// Writes the settings back: into node.yaml for "node", else sshd.yaml.
base::Result<void> SaveSSHAllow(const SSHDConfig& config, std::string_view where);

}  // namespace kelvra::state
