// The node record's sections that belong to other feature areas:
// `maintenance`, `maintenance_mode`, `updates` (with its `repo`), `apps`,
// `backup`, `database` and `wordpress`. The store reads and writes them with
// the rest of node.yaml and applies no defaults; the owners of each section
// read an empty key as the default noted beside it. Every key is left out
// when empty, except those tagged without omitempty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"

namespace kelvra::state {

// OS maintenance.
// The raw texts are whatever a person typed; read them through the
// accessors, which map anything unknown to its default (exact comparison, no
// trimming). Only the window parser validates the window.
struct MaintenanceConfig {
  std::string OSUpdates;             // "security", "full"; else off
  std::string Window;                // HH:MM-HH:MM; empty: 03:00-05:00
  std::optional<bool> Autoremove;    // absent: on
  std::string Reboot;                // "auto", "never", else "notify"

  std::string Mode() const { return OSUpdates == "full" || OSUpdates == "security" ? OSUpdates : "off"; }
  bool Enabled() const { return Mode() != "off"; }
  std::string RebootPolicy() const { return Reboot == "auto" || Reboot == "never" ? Reboot : "notify"; }
  bool AutoremoveEnabled() const { return Autoremove.value_or(true); }
  std::string WindowSpec() const { return Window.empty() ? "03:00-05:00" : Window; }
};
KV_RECORD(MaintenanceConfig, KV_FIELD(OSUpdates, R"(yaml:"os_updates,omitempty")"),
          KV_FIELD(Window, R"(yaml:"window,omitempty")"), KV_FIELD(Autoremove, R"(yaml:"autoremove,omitempty")"),
          KV_FIELD(Reboot, R"(yaml:"reboot,omitempty")"));

// The machine is declared under maintenance while Since is not blank.
struct MaintenanceMode {
  std::string Since;
  std::string Reason;
  std::string By;
};
KV_RECORD(MaintenanceMode, KV_FIELD(Since, R"(yaml:"since,omitempty" json:"since,omitempty")"),
          KV_FIELD(Reason, R"(yaml:"reason,omitempty" json:"reason,omitempty")"),
          KV_FIELD(By, R"(yaml:"by,omitempty" json:"by,omitempty")"));

// The update repository.
struct RepoConfig {
  std::string URL;
  std::vector<std::string> Suites;      // empty: the four channels
  std::string Keyring;                  // empty: /usr/share/keyrings/kelvra-archive-keyring.gpg
  std::vector<std::string> TrustRoots;  // empty: the built-in root keys
  std::string Installer;
};
KV_RECORD(RepoConfig, KV_FIELD(URL, R"(yaml:"url,omitempty")"), KV_FIELD(Suites, R"(yaml:"suites,omitempty")"),
          KV_FIELD(Keyring, R"(yaml:"keyring,omitempty")"), KV_FIELD(TrustRoots, R"(yaml:"trust_roots,omitempty")"),
          KV_FIELD(Installer, R"(yaml:"installer,omitempty")"));

// The product's own signed updates. The readers below apply the section's
// rules; they read the texts as stored and change nothing.
struct UpdatesConfig {
  std::string Channel;  // "steady", "stable", "beta", "edge"; else "stable"
  bool Auto = false;
  std::string Window;   // empty: the maintenance window
  bool OSMirror = false;
  RepoConfig Repo;

  // The channels in their order, and the default.
  static constexpr const char* kChannels[] = {"steady", "stable", "beta", "edge"};
  static constexpr const char* kDefaultChannel = "stable";
  static constexpr const char* kDefaultKeyring = "/usr/share/keyrings/kelvra-archive-keyring.gpg";

  // Channel when it is one of the four exactly, else "stable".
  std::string ChannelName() const;
  // Window as stored, else the maintenance window, else "03:00-05:00".
  std::string WindowSpec(const MaintenanceConfig& maintenance) const;
  // Repo.URL without surrounding white space and every trailing "/"; empty
  // when the node has no package source.
  std::string RepoURL() const;
  // Repo.Keyring trimmed, else the product's archive keyring.
  std::string RepoKeyring() const;
  bool SourceConfigured() const { return !RepoURL().empty(); }
  // An entry of Repo.Suites (trimmed) equal to the suite; with no entries,
  // the suite is one of the four channels.
  bool SuiteAllowed(std::string_view suite) const;
  // A channel name that SuiteAllowed accepts.
  bool ReleaseChannelSuite(std::string_view suite) const;
  // Whether the text is one of the four channel names exactly.
  static bool IsChannel(std::string_view name);
};
KV_RECORD(UpdatesConfig, KV_FIELD(Channel, R"(yaml:"channel,omitempty")"), KV_FIELD(Auto, R"(yaml:"auto,omitempty")"),
          KV_FIELD(Window, R"(yaml:"window,omitempty")"), KV_FIELD(OSMirror, R"(yaml:"os_mirror,omitempty")"),
          KV_FIELD(Repo, R"(yaml:"repo,omitempty")"));

// Unattended application updates.
struct AppUpdatesConfig {
  bool Auto = false;
  std::string Window;  // empty: 05:00-07:00
};
KV_RECORD(AppUpdatesConfig, KV_FIELD(Auto, R"(yaml:"auto,omitempty")"), KV_FIELD(Window, R"(yaml:"window,omitempty")"));

struct BackupSchedule {
  std::string Node;         // empty: 01:00
  std::string Account;      // empty: 02:30
  std::string Prune;        // empty: Sun 04:00
  std::string RestoreTest;  // empty: Sun 05:00
};
KV_RECORD(BackupSchedule, KV_FIELD(Node, R"(yaml:"node,omitempty")"), KV_FIELD(Account, R"(yaml:"account,omitempty")"),
          KV_FIELD(Prune, R"(yaml:"prune,omitempty")"), KV_FIELD(RestoreTest, R"(yaml:"restore_test,omitempty")"));

struct BackupRetention {
  int64_t KeepDaily = 0;    // 0: 7
  int64_t KeepWeekly = 0;   // 0: 4
  int64_t KeepMonthly = 0;  // 0: 6
  int64_t KeepLast = 0;
};
KV_RECORD(BackupRetention, KV_FIELD(KeepDaily, R"(yaml:"keep_daily,omitempty")"),
          KV_FIELD(KeepWeekly, R"(yaml:"keep_weekly,omitempty")"),
          KV_FIELD(KeepMonthly, R"(yaml:"keep_monthly,omitempty")"),
          KV_FIELD(KeepLast, R"(yaml:"keep_last,omitempty")"));

// Node backups; configured when Target and Repo are both set.
struct BackupConfig {
  std::string Target;  // "s3", "sftp", "rest", "rest-append-only"
  std::string Endpoint;
  std::string Repo;
  BackupSchedule Schedule;
  BackupRetention Retention;
  std::vector<std::string> Exclude;
  std::optional<bool> Accounts;  // absent: on
  std::string CACert;
  std::optional<bool> RestoreTest;  // absent: on
};
KV_RECORD(BackupConfig, KV_FIELD(Target, R"(yaml:"target,omitempty")"),
          KV_FIELD(Endpoint, R"(yaml:"endpoint,omitempty")"), KV_FIELD(Repo, R"(yaml:"repo,omitempty")"),
          KV_FIELD(Schedule, R"(yaml:"schedule,omitempty")"), KV_FIELD(Retention, R"(yaml:"retention,omitempty")"),
          KV_FIELD(Exclude, R"(yaml:"exclude,omitempty")"), KV_FIELD(Accounts, R"(yaml:"accounts,omitempty")"),
          KV_FIELD(CACert, R"(yaml:"ca_cert,omitempty")"), KV_FIELD(RestoreTest, R"(yaml:"restore_test,omitempty")"));

// Node-wide limits of database logins; 0 means unlimited.
struct DBLimits {
  int64_t MaxUserConnections = 0;
  int64_t MaxQueriesPerHour = 0;
};
KV_RECORD(DBLimits, KV_FIELD(MaxUserConnections, R"(yaml:"max_user_connections,omitempty" json:"max_user_connections")"),
          KV_FIELD(MaxQueriesPerHour, R"(yaml:"max_queries_per_hour,omitempty" json:"max_queries_per_hour")"));

// Another node allowed to reach the engine over the network.
struct DBPeer {
  std::string Node;  // compared ignoring case
  std::vector<std::string> Addresses;
  std::string Added;
};
KV_RECORD(DBPeer, KV_FIELD(Node, R"(yaml:"node" json:"node")"),
          KV_FIELD(Addresses, R"(yaml:"addresses,omitempty" json:"addresses")"),
          KV_FIELD(Added, R"(yaml:"added,omitempty" json:"added,omitempty")"));

// The customer database engine.
struct DatabaseConfig {
  std::string Engine;  // "mysql"; else "mariadb"
  std::string Series;
  std::string AuthPlugin;  // "native"; else "default"
  DBLimits Limits;
  std::vector<DBPeer> Peers;
  int64_t Port = 0;  // 0 or less: 3306
};
KV_RECORD(DatabaseConfig, KV_FIELD(Engine, R"(yaml:"engine,omitempty")"), KV_FIELD(Series, R"(yaml:"series,omitempty")"),
          KV_FIELD(AuthPlugin, R"(yaml:"auth_plugin,omitempty")"), KV_FIELD(Limits, R"(yaml:"limits,omitempty")"),
          KV_FIELD(Peers, R"(yaml:"peers,omitempty")"), KV_FIELD(Port, R"(yaml:"port,omitempty")"));

// Defaults for new WordPress installations.
struct WordPressDefaults {
  std::string ObjectCache;  // "redis" turns the object cache on
  std::vector<std::string> Plugins;
  // Where WP-CLI is fetched from and the digests the download must match
  // (empty: the built-in URL and SHA-256).
  std::string WPCLIURL, WPCLISHA512, WPCLISHA256;
};
KV_RECORD(WordPressDefaults, KV_FIELD(ObjectCache, R"(yaml:"object_cache,omitempty" json:"object_cache,omitempty")"),
          KV_FIELD(Plugins, R"(yaml:"plugins,omitempty" json:"plugins,omitempty")"),
          KV_FIELD(WPCLIURL, R"(yaml:"wp_cli_url,omitempty" json:"wp_cli_url,omitempty")"),
          KV_FIELD(WPCLISHA512, R"(yaml:"wp_cli_sha512,omitempty" json:"wp_cli_sha512,omitempty")"),
          KV_FIELD(WPCLISHA256, R"(yaml:"wp_cli_sha256,omitempty" json:"wp_cli_sha256,omitempty")"));

}  // namespace kelvra::state
