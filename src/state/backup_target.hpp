// The backup server's records: what the node serves to other machines
// (/etc/kelvra/backup-target.yaml, with its clients and the panel watch
// settings) and what its runs left behind (/var/lib/kelvra/backup-target.yaml:
// the last retention pass and the panel watch's state). Every key but
// `enabled` and a client's `name` is left out when empty. The loaders and
// writers live with the backup server (backup/target.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/record.hpp"
#include "state/node_sections.hpp"

namespace kelvra::state {

// One machine that backs up here.
struct BackupTargetClient {
  std::string Name;               // the login and the repository directory
  std::vector<std::string> From;  // addresses that open the port for it
  BackupRetention Retention;      // 0: the defaults 7, 4, 6
  std::string Added;              // RFC 3339, UTC, whole seconds
};
KV_RECORD(BackupTargetClient, KV_FIELD(Name, R"(yaml:"name")"), KV_FIELD(From, R"(yaml:"from,omitempty")"),
          KV_FIELD(Retention, R"(yaml:"retention,omitempty")"), KV_FIELD(Added, R"(yaml:"added,omitempty")"));

// How the panel watch's alert is sent.
struct Mail {
  std::vector<std::string> To;
  std::string From;               // empty: kelvra-deadman@<host name>
  std::string RelayHost;
  int64_t RelayPort = 0;          // 0: 465 with "tls", else 25
  std::string RelaySecurity;      // "none", "starttls", "tls"; empty: "starttls"
  std::string RelayUser;          // empty: no authentication
  std::string RelayPasswordFile;  // below /etc/kelvra/secrets/

  // (field, message) of the first unusable setting; both empty when usable.
  std::pair<std::string, std::string> Validate() const;
};
KV_RECORD(Mail, KV_FIELD(To, R"(yaml:"to,omitempty")"), KV_FIELD(From, R"(yaml:"from,omitempty")"),
          KV_FIELD(RelayHost, R"(yaml:"relay_host,omitempty")"), KV_FIELD(RelayPort, R"(yaml:"relay_port,omitempty")"),
          KV_FIELD(RelaySecurity, R"(yaml:"relay_security,omitempty")"),
          KV_FIELD(RelayUser, R"(yaml:"relay_user,omitempty")"),
          KV_FIELD(RelayPasswordFile, R"(yaml:"relay_password_file,omitempty")"));

// The panel watch settings; an empty URL means the panel is not watched.
struct PanelWatch {
  std::string URL;
  std::string After;   // duration text, stored in normal form ("10m0s")
  std::string CACert;  // PEM bundle instead of the system's store
  state::Mail Mail;

  // The URL, trimmed, is not empty.
  bool Enabled() const;
  // After read as a duration; 10 minutes when unreadable, zero or negative.
  base::Duration AfterDuration() const;
};
KV_RECORD(PanelWatch, KV_FIELD(URL, R"(yaml:"url,omitempty")"), KV_FIELD(After, R"(yaml:"after,omitempty")"),
          KV_FIELD(CACert, R"(yaml:"ca_cert,omitempty")"), KV_FIELD(Mail, R"(yaml:"mail,omitempty")"));

// /etc/kelvra/backup-target.yaml.
struct BackupTargetConfig {
  bool Enabled = false;
  std::string Listen;                  // empty: ":8000"
  std::string Path;                    // empty: "/srv/restic"
  std::string TLSCert, TLSKey;         // empty: the agent's pair
  std::vector<std::string> AllowFrom;  // extra sources of the port
  std::string PruneSchedule;           // empty: "05:30"
  std::vector<BackupTargetClient> Clients;
  state::PanelWatch PanelWatch;
};
KV_RECORD(BackupTargetConfig, KV_FIELD(Enabled, R"(yaml:"enabled")"), KV_FIELD(Listen, R"(yaml:"listen,omitempty")"),
          KV_FIELD(Path, R"(yaml:"path,omitempty")"), KV_FIELD(TLSCert, R"(yaml:"tls_cert,omitempty")"),
          KV_FIELD(TLSKey, R"(yaml:"tls_key,omitempty")"), KV_FIELD(AllowFrom, R"(yaml:"allow_from,omitempty")"),
          KV_FIELD(PruneSchedule, R"(yaml:"prune_schedule,omitempty")"),
          KV_FIELD(Clients, R"(yaml:"clients,omitempty")"), KV_FIELD(PanelWatch, R"(yaml:"panel_watch,omitempty")"));

// What the panel watch saw; times in UTC, RFC 3339 to the second.
struct PanelWatchState {
  std::string LastCheck, LastOK, DownSince, LastError, Alerted, MailError;
};
KV_RECORD(PanelWatchState,
          KV_FIELD(LastCheck, R"(yaml:"last_check,omitempty" json:"last_check,omitempty")"),
          KV_FIELD(LastOK, R"(yaml:"last_ok,omitempty" json:"last_ok,omitempty")"),
          KV_FIELD(DownSince, R"(yaml:"down_since,omitempty" json:"down_since,omitempty")"),
          KV_FIELD(LastError, R"(yaml:"last_error,omitempty" json:"last_error,omitempty")"),
          KV_FIELD(Alerted, R"(yaml:"alerted,omitempty" json:"alerted,omitempty")"),
          KV_FIELD(MailError, R"(yaml:"mail_error,omitempty" json:"mail_error,omitempty")"));

// One client's row of a retention pass.
struct BackupTargetPruneClient {
  std::string Name;
  int64_t Before = 0, After = 0, Removed = 0;
  std::string Error;    // why its retention failed
  std::string Skipped;  // why it was passed over without a failure
};
KV_RECORD(BackupTargetPruneClient, KV_FIELD(Name, R"(yaml:"name" json:"name")"),
          KV_FIELD(Before, R"(yaml:"before" json:"before")"), KV_FIELD(After, R"(yaml:"after" json:"after")"),
          KV_FIELD(Removed, R"(yaml:"removed" json:"removed")"),
          KV_FIELD(Error, R"(yaml:"error,omitempty" json:"error,omitempty")"),
          KV_FIELD(Skipped, R"(yaml:"skipped,omitempty" json:"skipped,omitempty")"));

// The last retention pass that was not a dry run.
struct BackupTargetPruneRun {
  std::string StartedAt, FinishedAt;
  std::vector<BackupTargetPruneClient> Clients;
};
KV_RECORD(BackupTargetPruneRun, KV_FIELD(StartedAt, R"(yaml:"started_at,omitempty" json:"started_at,omitempty")"),
          KV_FIELD(FinishedAt, R"(yaml:"finished_at,omitempty" json:"finished_at,omitempty")"),
          KV_FIELD(Clients, R"(yaml:"clients,omitempty" json:"clients,omitempty")"));

// /var/lib/kelvra/backup-target.yaml.
struct BackupTargetState {
  BackupTargetPruneRun Prune;
  PanelWatchState PanelWatch;
};
KV_RECORD(BackupTargetState, KV_FIELD(Prune, R"(yaml:"prune,omitempty")"),
          KV_FIELD(PanelWatch, R"(yaml:"panel_watch,omitempty")"));

}  // namespace kelvra::state
