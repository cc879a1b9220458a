// The backup server's operations: serving (or not), the clients' logins,
// repositories and prune keys, and, on a client machine, adding the server's
// prune key to its own repository. Every handler here mutates and runs under
// the node write lock; the status operation is in target.hpp.
#pragma once

#include <string>
#include <string_view>

#include "backup/target.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/backup_target.hpp"

namespace kelvra::backup {

struct BackupTargetServeParams {
  std::string Listen, Path, TLSCert, TLSKey, AllowFrom, PruneAt;
  bool Off = false;
};
KV_RECORD(
    BackupTargetServeParams,
    KV_FIELD(Listen, R"~(json:"listen" cli:"listen" doc:"Address rest-server listens on (default :8000)")~"),
    KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Directory the repositories live in (default /srv/restic)")~"),
    KV_FIELD(TLSCert,
             R"~(json:"tls_cert" cli:"tls-cert" doc:"Certificate to serve (default: this machine's Kelvra agent certificate)")~"),
    KV_FIELD(TLSKey, R"~(json:"tls_key" cli:"tls-key" doc:"Private key of --tls-cert")~"),
    KV_FIELD(AllowFrom,
             R"~(json:"allow_from" cli:"allow-from" doc:"Extra addresses the port is open to, comma-separated (\"-\" clears them); each client's own addresses are added automatically")~"),
    KV_FIELD(PruneAt,
             R"~(json:"prune_schedule" cli:"prune-at" doc:"When retention runs (HH:MM or a systemd calendar expression; default 05:30)")~"),
    KV_FIELD(Off, R"~(json:"off" cli:"off" doc:"Stop serving; clients, keys and repositories are kept")~"));

struct BackupTargetClientAddParams {
  std::string Name, From;
  int64_t KeepDaily = 0, KeepWeekly = 0, KeepMonthly = 0, KeepLast = 0;
  std::string Password, PruneKey;
};
KV_RECORD(
    BackupTargetClientAddParams,
    KV_FIELD(Name,
             R"~(json:"name" arg:"1" required:"name the client: kelvctl backup client add <name>" doc:"Client name: the login and the repository directory (a DNS label, e.g. web1)")~"),
    KV_FIELD(From, R"~(json:"from" cli:"from" doc:"Addresses the client connects from, comma-separated")~"),
    KV_FIELD(KeepDaily, R"~(json:"keep_daily" cli:"keep-daily" doc:"Days of daily snapshots to keep (-1: none)")~"),
    KV_FIELD(KeepWeekly, R"~(json:"keep_weekly" cli:"keep-weekly" doc:"Weeks of weekly snapshots to keep (-1: none)")~"),
    KV_FIELD(KeepMonthly,
             R"~(json:"keep_monthly" cli:"keep-monthly" doc:"Months of monthly snapshots to keep (-1: none)")~"),
    KV_FIELD(KeepLast, R"~(json:"keep_last" cli:"keep-last" doc:"Most recent snapshots to keep regardless of age")~"),
    KV_FIELD(Password,
             R"~(json:"password" cli:"-" secret:"true" doc:"The client's login password (API only; generated when absent)")~"),
    KV_FIELD(PruneKey,
             R"~(json:"prune_key" cli:"-" secret:"true" doc:"The prune key (API only; generated when absent; an existing key of a repository that exists is kept)")~"));

struct BackupTargetClientSetParams {
  std::string Name, From;
  int64_t KeepDaily = 0, KeepWeekly = 0, KeepMonthly = 0, KeepLast = 0;
};
KV_RECORD(
    BackupTargetClientSetParams,
    KV_FIELD(Name,
             R"~(json:"name" arg:"1" required:"name the client: kelvctl backup client set <name>" doc:"Client name")~"),
    KV_FIELD(From,
             R"~(json:"from" cli:"from" doc:"Addresses the client connects from, comma-separated (\"-\" clears them)")~"),
    KV_FIELD(KeepDaily, R"~(json:"keep_daily" cli:"keep-daily" doc:"Days of daily snapshots to keep (-1: none)")~"),
    KV_FIELD(KeepWeekly, R"~(json:"keep_weekly" cli:"keep-weekly" doc:"Weeks of weekly snapshots to keep (-1: none)")~"),
    KV_FIELD(KeepMonthly,
             R"~(json:"keep_monthly" cli:"keep-monthly" doc:"Months of monthly snapshots to keep (-1: none)")~"),
    KV_FIELD(KeepLast,
             R"~(json:"keep_last" cli:"keep-last" doc:"Most recent snapshots to keep regardless of age (-1: no floor)")~"));

struct BackupTargetClientRemoveParams {
  std::string Name;
};
KV_RECORD(
    BackupTargetClientRemoveParams,
    KV_FIELD(Name,
             R"~(json:"name" arg:"1" required:"name the client: kelvctl backup client remove <name>" doc:"Client name")~"));

struct BackupTargetKeyParams {
  std::string Password;
  bool PasswordStdin = false;
};
KV_RECORD(
    BackupTargetKeyParams,
    KV_FIELD(Password,
             R"~(json:"password" cli:"password" secret:"true" doc:"The backup server's prune key for this repository; prefer --password-stdin")~"),
    KV_FIELD(PasswordStdin,
             R"~(json:"password_stdin" cli:"password-stdin" stdin:"password" doc:"Read the prune key from stdin")~"));

struct BackupTargetClientResult {
  std::string Name, User, Password, PruneKey, Repository;
  bool Rotated = false;
  std::string Retention;
  bool PruneKeyKept = false;

  std::string Text() const;
};
KV_RECORD(BackupTargetClientResult, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(User, R"(json:"user")"),
          KV_FIELD(Password, R"(json:"password,omitempty")"), KV_FIELD(PruneKey, R"(json:"prune_key,omitempty")"),
          KV_FIELD(Repository, R"(json:"repository")"), KV_FIELD(Rotated, R"(json:"rotated")"),
          KV_FIELD(Retention, R"(json:"retention")"), KV_FIELD(PruneKeyKept, R"(json:"prune_key_kept,omitempty")"));

struct BackupTargetKeyResult {
  bool Added = false, Present = false;
  std::string Detail;

  std::string Text() const { return Detail; }
};
KV_RECORD(BackupTargetKeyResult, KV_FIELD(Added, R"(json:"added")"), KV_FIELD(Present, R"(json:"present")"),
          KV_FIELD(Detail, R"(json:"detail")"));

// 24 bytes of the kernel's random source as unpadded base64url.
base::Result<std::string> randomSecret();

// The prune key in force for the client after the caller's trimmed key
// (possibly empty), and whether the caller's key was set aside for the key
// of an existing repository. Writes the key file when the choice changes it.
struct PruneKeyChoice {
  std::string key;
  bool setAside = false;
};
base::Result<PruneKeyChoice> choosePruneKey(const state::BackupTargetConfig& c, std::string_view name,
                                            std::string_view given);

// The host of a URL: after the first "://", up to the next "/" or ":".
std::string hostOfURL(std::string_view url);

// The retention a client may have on this server; a window under 7 days is
// for the server's own command line only. invalid_parameter otherwise.
base::Error checkTargetRetention(const opreg::Ctx* ctx, const state::BackupRetention& r);

base::Result<BackupTargetView> backupTargetServe(opreg::Ctx& ctx, const BackupTargetServeParams& p);
base::Result<BackupTargetClientResult> backupTargetClientAdd(opreg::Ctx& ctx, const BackupTargetClientAddParams& p);
base::Result<BackupTargetView> backupTargetClientSet(opreg::Ctx& ctx, const BackupTargetClientSetParams& p);
base::Result<BackupTargetView> backupTargetClientRemove(opreg::Ctx& ctx, const BackupTargetClientRemoveParams& p);
base::Result<BackupTargetKeyResult> backupTargetKey(opreg::Ctx& ctx, const BackupTargetKeyParams& p);

}  // namespace kelvra::backup
