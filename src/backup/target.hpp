// The backup server's record and the files kept beside it: loading and
// saving /etc/kelvra/backup-target.yaml and /var/lib/kelvra/backup-target.yaml,
// the rest-server logins file, the per-client prune keys and the atomic secret
// writer behind both; the rules for client names, addresses and the listen
// address; the values derived from the record; and the status view.
//
// The writers run inside mutating operations, under the node write lock;
// every file is replaced by rename, so the status view (which takes no lock)
// reads either the old or the new file.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/backup_target.hpp"

namespace kelvra::backup {

inline constexpr const char* kTargetConfigFile = "/etc/kelvra/backup-target.yaml";
inline constexpr const char* kTargetStateFile = "/var/lib/kelvra/backup-target.yaml";
inline constexpr const char* kTargetLoginDir = "/etc/kelvra/backup-target";
inline constexpr const char* kTargetHtpasswd = "/etc/kelvra/backup-target/htpasswd";
inline constexpr const char* kTargetKeyDir = "/etc/kelvra/secrets/backup-target";
inline constexpr const char* kTargetAccount = "kelvra-restic";
inline constexpr const char* kAgentCert = "/etc/kelvra/agent/node.crt";
inline constexpr const char* kAgentKey = "/etc/kelvra/agent/node.key";
inline constexpr const char* kDefaultListen = ":8000";
inline constexpr const char* kDefaultRepoRoot = "/srv/restic";

// A missing file is an empty record (not serving, no clients).
base::Result<state::BackupTargetConfig> LoadBackupTarget();
base::Error SaveBackupTarget(const state::BackupTargetConfig& c);
base::Result<state::BackupTargetState> LoadBackupTargetState();
base::Error SaveBackupTargetState(const state::BackupTargetState& s);

// One lower-case DNS label, 1 to 63 characters.
base::Error ValidBackupClientName(std::string_view name);

std::string ListenOr(const state::BackupTargetConfig& c);
// Trimmed and cleaned, or /srv/restic.
std::string PathOr(const state::BackupTargetConfig& c);
// The prune calendar: "05:30" by default, a clock time made daily.
std::string PruneOr(const state::BackupTargetConfig& c);
std::string RepoPath(const state::BackupTargetConfig& c, std::string_view name);
// Every source of the port (allow_from and each client's from), trimmed,
// blanks dropped, once each, in byte order.
std::vector<std::string> FirewallFrom(const state::BackupTargetConfig& c);
// The first client of that name, or none; the pointer lives as long as `c`.
state::BackupTargetClient* Client(state::BackupTargetConfig& c, std::string_view name);
const state::BackupTargetClient* Client(const state::BackupTargetConfig& c, std::string_view name);
// Removes the first client of that name; whether there was one.
bool RemoveClient(state::BackupTargetConfig& c, std::string_view name);

// Comma-separated addresses: IPv4 entries, then IPv6, each as written;
// invalid_parameter on `field` for the first entry that is neither.
base::Result<std::vector<std::string>> addressList(std::string_view text, std::string_view field);
// The port after the last ":", 1 to 65535.
base::Result<int> listenPort(std::string_view listen);
// A repository root that is not a directory of the system itself: not "/",
// and neither at nor below /bin, /boot, /dev, /etc, /lib, /lib64, /proc,
// /run, /sbin, /sys, /usr, /var/lib/kelvra or root's home, nor /home or
// /var themselves, also after resolving the links of its nearest existing
// ancestor. invalid_parameter on "path" otherwise.
base::Error checkRepoRoot(std::string_view cleaned);

// The user names of the logins file; a missing file has none.
base::Result<std::set<std::string>> readTargetLogins();
// The login line of a bcrypt hash (2a, cost 10) of the password, in place of
// the user's old line.
base::Error setHtpasswd(std::string_view user, std::string_view password);
// Rewrites the file without the user's lines, plus `line` when not empty,
// sorted; mode 0640, group kelvra-restic when that account exists.
base::Error rewriteHtpasswdAt(const std::string& path, std::string_view user, std::string_view line);
// /etc/kelvra/secrets/backup-target/<name>.key, trimmed.
std::string pruneKeyPath(std::string_view name);
base::Result<std::string> readPruneKey(std::string_view name);
// Temporary file beside the target with the mode set before any byte,
// flushed, renamed over the target, the directory flushed after.
base::Error writeSecretFile(const std::string& path, std::string_view data, unsigned mode);

struct TargetAccount {
  int uid = 0;
  int gid = 0;
};
// The ids of kelvra-restic.
base::Result<TargetAccount> targetAccount();

// The instant in UTC, RFC 3339 to the second ("...Z"), as the records keep times.
std::string utcSeconds(base::Time t);

// One client's row of a retention pass in one line.
std::string pruneLine(const state::BackupTargetPruneClient& row);

struct BackupTargetClientView {
  std::string Name;
  std::vector<std::string> From;
  std::string Retention;
  bool Repository = false, PruneKey = false, Login = false;
  std::string Added;
};
KV_RECORD(BackupTargetClientView, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(From, R"(json:"from,omitempty")"),
          KV_FIELD(Retention, R"(json:"retention")"), KV_FIELD(Repository, R"(json:"repository")"),
          KV_FIELD(PruneKey, R"(json:"prune_key")"), KV_FIELD(Login, R"(json:"login")"),
          KV_FIELD(Added, R"(json:"added,omitempty")"));

struct BackupTargetPanelWatchSummary {
  std::string URL, After;
  std::vector<std::string> MailTo;
  state::PanelWatchState State;
};
KV_RECORD(BackupTargetPanelWatchSummary, KV_FIELD(URL, R"(json:"url")"), KV_FIELD(After, R"(json:"after")"),
          KV_FIELD(MailTo, R"(json:"mail_to")"), KV_FIELD(State, R"(json:"state")"));

struct BackupTargetView {
  bool Serving = false, Enabled = false;
  std::string Active, Listen, Path, TLSCert;
  std::vector<std::string> AllowFrom;
  std::string PruneAt;
  std::vector<BackupTargetClientView> Clients;
  std::optional<state::BackupTargetPruneRun> LastPrune;
  std::optional<BackupTargetPanelWatchSummary> PanelWatch;

  std::string Text() const;
};
KV_RECORD(BackupTargetView, KV_FIELD(Serving, R"(json:"serving")"), KV_FIELD(Enabled, R"(json:"enabled")"),
          KV_FIELD(Active, R"(json:"active,omitempty")"), KV_FIELD(Listen, R"(json:"listen")"),
          KV_FIELD(Path, R"(json:"path")"), KV_FIELD(TLSCert, R"(json:"tls_cert")"),
          KV_FIELD(AllowFrom, R"(json:"allow_from,omitempty")"), KV_FIELD(PruneAt, R"(json:"prune_schedule")"),
          KV_FIELD(Clients, R"(json:"clients")"), KV_FIELD(LastPrune, R"(json:"last_prune,omitempty")"),
          KV_FIELD(PanelWatch, R"(json:"panel_watch,omitempty")"));

// The view of the record as the machine shows it now (asks systemd when
// serving).
BackupTargetView targetServerView(const state::BackupTargetConfig& c);

struct BackupTargetStatusParams {};
KV_RECORD(BackupTargetStatusParams);
base::Result<BackupTargetView> backupTargetStatus(opreg::Ctx& ctx, const BackupTargetStatusParams& p);

}  // namespace kelvra::backup
