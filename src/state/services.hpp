// Node-wide service choices: the `litespeed`, `waf`, `webapps`, `platform`
// and `store` sections, the `isolation` key and the `addons` list of the
// node record, with the accessors that turn stored values into effective
// ones (a missing or unknown value reads as its fixed default). The
// NodeState accessors are declared with NodeState and defined in
// services.cpp. No locking.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::state {

struct LiteSpeedConfig {
  std::string Edition;  // "lsws"; anything else is "ols"
  std::string Version;
  bool LSCache = false;
  std::optional<bool> QUIC;  // absent: on

  std::string Ed() const { return Edition == "lsws" ? "lsws" : "ols"; }
  bool Enterprise() const { return Ed() == "lsws"; }
  bool QUICEnabled() const { return QUIC.value_or(true); }
  std::string EditionLabel() const { return Enterprise() ? "LiteSpeed Enterprise" : "OpenLiteSpeed"; }
  std::string MainConfigFile() const;
  std::string VhostExt() const { return Enterprise() ? ".xml" : ".conf"; }
};
KV_RECORD(LiteSpeedConfig, KV_FIELD(Edition, R"(yaml:"edition,omitempty")"),
          KV_FIELD(Version, R"(yaml:"version,omitempty")"), KV_FIELD(LSCache, R"(yaml:"lscache,omitempty")"),
          KV_FIELD(QUIC, R"(yaml:"quic,omitempty")"));

// Whether /usr/local/lsws/bin/lswsctrl exists.
bool LiteSpeedInstalled();
// /usr/local/lsws/VERSION, trimmed; empty when unreadable.
std::string LiteSpeedVersion();

struct WAFConfig {
  std::string Mode;  // "off", "detect" or "block"
  int64_t ParanoiaLevel = 0;
  int64_t AnomalyThreshold = 0;
  std::string CRSVersion;
  std::optional<bool> AppExclusions;  // absent: on
  std::vector<int64_t> RemovedRules;

  std::string WAFMode() const;
  bool Enabled() const { return WAFMode() != "off"; }
  int64_t ParanoiaOrDefault() const { return ParanoiaLevel >= 1 && ParanoiaLevel <= 4 ? ParanoiaLevel : 1; }
  bool AppExclusionsEnabled() const { return AppExclusions.value_or(true); }
  int64_t AnomalyThresholdOrDefault() const { return AnomalyThreshold > 0 ? AnomalyThreshold : 5; }
};
KV_RECORD(WAFConfig, KV_FIELD(Mode, R"(yaml:"mode,omitempty")"),
          KV_FIELD(ParanoiaLevel, R"(yaml:"paranoia_level,omitempty")"),
          KV_FIELD(AnomalyThreshold, R"(yaml:"anomaly_threshold,omitempty")"),
          KV_FIELD(CRSVersion, R"(yaml:"crs_version,omitempty")"),
          KV_FIELD(AppExclusions, R"(yaml:"app_exclusions,omitempty")"),
          KV_FIELD(RemovedRules, R"(yaml:"removed_rules,omitempty")"));

// The rank of a WAF mode ("off" 0, "detect" 1, "block" 2), or -1 for a
// value that is not a mode.
int WAFModeRank(std::string_view mode);

struct WebappsConfig {
  std::string Webmail;  // "roundcube", "snappymail" or empty (none)
  bool PHPMyAdmin = false;
  std::string PHP;
  std::map<std::string, std::string> Versions;
  int64_t SessionHours = 0;
  std::string SSOIPCheck;
};
KV_RECORD(WebappsConfig, KV_FIELD(Webmail, R"(yaml:"webmail,omitempty")"),
          KV_FIELD(PHPMyAdmin, R"(yaml:"phpmyadmin,omitempty")"), KV_FIELD(PHP, R"(yaml:"php,omitempty")"),
          KV_FIELD(Versions, R"(yaml:"versions,omitempty")"),
          KV_FIELD(SessionHours, R"(yaml:"session_hours,omitempty")"),
          KV_FIELD(SSOIPCheck, R"(yaml:"sso_ip_check,omitempty")"));

struct PlatformConfig {
  std::string QemuGuestAgent;  // "on", "off", else "auto"
  std::string FSTrim;          // "daily", "off", else "weekly"

  std::string GuestAgentMode() const;
  std::string FSTrimSchedule() const;
  // "on": true, "off": false, "auto": what the caller detected.
  bool GuestAgentWanted(bool detected) const;
};
KV_RECORD(PlatformConfig, KV_FIELD(QemuGuestAgent, R"(yaml:"qemu_guest_agent,omitempty")"),
          KV_FIELD(FSTrim, R"(yaml:"fstrim,omitempty")"));

base::Result<void> ValidGuestAgentMode(std::string_view mode);
base::Result<void> ValidFSTrimSchedule(std::string_view schedule);

struct NodeStoreConfig {
  std::string Backend;  // "postgres"; anything else is "customer-engine"
  std::string MigratedAt;
  bool LegacyPresent = false;
  std::string Major;
};
KV_RECORD(NodeStoreConfig, KV_FIELD(Backend, R"(yaml:"backend,omitempty")"),
          KV_FIELD(MigratedAt, R"(yaml:"migrated_at,omitempty")"),
          KV_FIELD(LegacyPresent, R"(yaml:"legacy_present,omitempty")"), KV_FIELD(Major, R"(yaml:"major,omitempty")"));

struct AddonPort {
  int64_t Port = 0;
  std::string Proto;  // empty: "tcp"
  std::string Label;
  std::vector<std::string> AllowFrom;

  std::string Protocol() const { return Proto.empty() ? "tcp" : Proto; }
};
KV_RECORD(AddonPort, KV_FIELD(Port, R"(yaml:"port")"), KV_FIELD(Proto, R"(yaml:"proto,omitempty")"),
          KV_FIELD(Label, R"(yaml:"label,omitempty")"), KV_FIELD(AllowFrom, R"(yaml:"allow_from,omitempty")"));

// An outside product installed on the node.
struct Addon {
  std::string Name;
  std::string Version;
  std::string Installed;
  std::vector<AddonPort> Ports;
  std::map<std::string, std::string> Settings;

  struct FoundPort {
    AddonPort Port;
    bool Found = false;
  };
  // The first port with exactly this label.
  FoundPort Port(std::string_view label) const;
  std::string Setting(const std::string& key) const;
  void SetSetting(const std::string& key, std::string value) { Settings[key] = std::move(value); }
};
KV_RECORD(Addon, KV_FIELD(Name, R"(yaml:"name")"), KV_FIELD(Version, R"(yaml:"version,omitempty")"),
          KV_FIELD(Installed, R"(yaml:"installed,omitempty")"), KV_FIELD(Ports, R"(yaml:"ports,omitempty")"),
          KV_FIELD(Settings, R"(yaml:"settings,omitempty")"));

}  // namespace kelvra::state
