// Hosting accounts, /etc/kelvra/accounts/<username>.yaml.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/node.hpp"

namespace kelvra::state {

// Resource limits; the same keys serve in JSON views.
struct Limits {
  int64_t CPUPercent = 0;
  int64_t MemoryMB = 0;
  int64_t TasksMax = 0;
  int64_t IOWeight = 0;
  int64_t DiskMB = 0;
  int64_t Inodes = 0;
  int64_t PHPWorkers = 0;
  int64_t DBMaxUserConnections = 0;
  int64_t DBMaxQueriesPerHour = 0;
};
KV_RECORD(Limits, KV_FIELD(CPUPercent, R"(yaml:"cpu_percent" json:"cpu_percent")"),
          KV_FIELD(MemoryMB, R"(yaml:"memory_mb" json:"memory_mb")"),
          KV_FIELD(TasksMax, R"(yaml:"tasks_max" json:"tasks_max")"),
          KV_FIELD(IOWeight, R"(yaml:"io_weight" json:"io_weight")"), KV_FIELD(DiskMB, R"(yaml:"disk_mb" json:"disk_mb")"),
          KV_FIELD(Inodes, R"(yaml:"inodes" json:"inodes")"),
          KV_FIELD(PHPWorkers, R"(yaml:"php_workers" json:"php_workers")"),
          KV_FIELD(DBMaxUserConnections, R"(yaml:"db_max_user_connections,omitempty" json:"db_max_user_connections,omitempty")"),
          KV_FIELD(DBMaxQueriesPerHour, R"(yaml:"db_max_queries_per_hour,omitempty" json:"db_max_queries_per_hour,omitempty")"));

// Why and by whom an account was suspended.
struct SuspendRecord {
  std::string Reason;
  std::string Note;
  std::string Actor;
  std::string At;
};
KV_RECORD(SuspendRecord, KV_FIELD(Reason, R"(yaml:"reason,omitempty")"), KV_FIELD(Note, R"(yaml:"note,omitempty")"),
          KV_FIELD(Actor, R"(yaml:"actor,omitempty")"), KV_FIELD(At, R"(yaml:"at,omitempty")"));

// One of the account's own backup schedules; the same keys serve in JSON.
struct UserBackupSchedule {
  std::string Dest;
  std::string Cron;
  int64_t Keep = 0;
  bool Disabled = false;
  bool NoMail = false;
  bool NoDB = false;
  std::string Created;
};
KV_RECORD(UserBackupSchedule, KV_FIELD(Dest, R"(yaml:"dest" json:"dest")"), KV_FIELD(Cron, R"(yaml:"cron" json:"cron")"),
          KV_FIELD(Keep, R"(yaml:"keep,omitempty" json:"keep,omitempty")"),
          KV_FIELD(Disabled, R"(yaml:"disabled,omitempty" json:"disabled,omitempty")"),
          KV_FIELD(NoMail, R"(yaml:"no_mail,omitempty" json:"no_mail,omitempty")"),
          KV_FIELD(NoDB, R"(yaml:"no_db,omitempty" json:"no_db,omitempty")"),
          KV_FIELD(Created, R"(yaml:"created_at,omitempty" json:"created_at,omitempty")"));

struct Account {
  std::string Username;
  std::string Type;
  std::string Owner;
  std::string State;
  state::Limits Limits;
  std::vector<std::string> Nameservers;
  std::string IPv4;
  std::string IPv6;
  std::string DNSProvider;
  std::string DNSCredential;
  std::optional<UserBackupPolicy> BackupPackage;
  std::optional<UserBackupPolicy> BackupPolicy;
  std::vector<UserBackupSchedule> BackupSchedules;
  std::string Shell;
  std::string SSH;
  std::optional<state::MailLimits> MailLimits;
  std::string Brand;
  std::optional<SuspendRecord> Suspend;
  std::string CreatedAt;

  // The suspension's reason; empty without one.
  std::string SuspendReason() const;
  // "off", "sftp" or "shell": `ssh` when it is one of them, else "shell"
  // when a shell is recorded, else "off".
  std::string SSHAccess() const;
  bool ShellAccess() const { return SSHAccess() == "shell"; }
  bool SessionAccess() const { return SSHAccess() != "off"; }

  // Writes /etc/kelvra/accounts/<Username>.yaml atomically.
  base::Result<void> Save() const;
};
KV_RECORD(Account, KV_FIELD(Username, R"(yaml:"username")"), KV_FIELD(Type, R"(yaml:"type")"),
          KV_FIELD(Owner, R"(yaml:"owner,omitempty")"), KV_FIELD(State, R"(yaml:"state")"),
          KV_FIELD(Limits, R"(yaml:"limits")"), KV_FIELD(Nameservers, R"(yaml:"nameservers,omitempty")"),
          KV_FIELD(IPv4, R"(yaml:"ipv4,omitempty")"), KV_FIELD(IPv6, R"(yaml:"ipv6,omitempty")"),
          KV_FIELD(DNSProvider, R"(yaml:"dns_provider,omitempty")"),
          KV_FIELD(DNSCredential, R"(yaml:"dns_credential,omitempty")"),
          KV_FIELD(BackupPackage, R"(yaml:"backup_package,omitempty")"),
          KV_FIELD(BackupPolicy, R"(yaml:"backup_policy,omitempty")"),
          KV_FIELD(BackupSchedules, R"(yaml:"backup_schedules,omitempty")"), KV_FIELD(Shell, R"(yaml:"shell,omitempty")"),
          KV_FIELD(SSH, R"(yaml:"ssh,omitempty")"), KV_FIELD(MailLimits, R"(yaml:"mail_limits,omitempty")"),
          KV_FIELD(Brand, R"(yaml:"brand,omitempty")"), KV_FIELD(Suspend, R"(yaml:"suspend,omitempty")"),
          KV_FIELD(CreatedAt, R"(yaml:"created_at")"));

// Reads /etc/kelvra/accounts/<name>.yaml; missing (or an unusable name):
// not-found "account %q does not exist".
base::Result<Account> LoadAccount(std::string_view name);
// Every account, sorted by Username; a missing directory lists none.
base::Result<std::vector<Account>> ListAccounts();

}  // namespace kelvra::state
