// Hosting accounts: a unix user with a home under /home, a record in the
// node state store, resource limits, a disk quota, a type, an owner and a
// state. The six account.* operations and the functions other subsystems
// share with them.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "sys/account.hpp"

namespace kelvra::account {

// The limits of a new account. An inode limit of 0 follows the disk limit:
// whenever the disk limit is set, inodes become kInodesPerMB per MB of disk
// unless an inode limit is given. Readers of foreign panel backups start
// from the same record.
inline constexpr state::Limits kDefaultLimits{.CPUPercent = 100,
                                              .MemoryMB = 1024,
                                              .TasksMax = 100,
                                              .IOWeight = 100,
                                              .DiskMB = 10240,
                                              .Inodes = 0,
                                              .PHPWorkers = 10,
                                              .DBMaxUserConnections = 0,
                                              .DBMaxQueriesPerHour = 0};
inline constexpr int64_t kInodesPerMB = 100;

// The inode limit that follows a disk limit in MB: kInodesPerMB per MB, 0 (no
// limit) for a disk limit of 0 or less, the largest count where the product
// would not fit.
constexpr int64_t InodesFor(int64_t diskMB) {
  if (diskMB <= 0) return 0;
  if (diskMB > INT64_MAX / kInodesPerMB) return INT64_MAX;
  return diskMB * kInodesPerMB;
}

// The limits of a new account with the inode limit its disk limit gives.
constexpr state::Limits DefaultLimits() {
  state::Limits l = kDefaultLimits;
  l.Inodes = InodesFor(l.DiskMB);
  return l;
}

// The type and login shell of a new account.
inline constexpr std::string_view kNewType = "user";
inline constexpr std::string_view kNewShell = "/usr/sbin/nologin";

// Makes the unix user of a new account (useradd, the home `home`, the
// login shell `shell`) on a uid no account had before (uids.hpp), or on
// `wanted` when the node gave it to this same user before and nobody has it
// now. When `wanted` is passed over, `notTaken` (when given) says why ("is
// already in use", ...). Its ids.
base::Result<sys::UnixIDs> addUnixUser(opreg::Ctx& ctx, const std::string& name, const std::string& home,
                                       int64_t wanted = 0, std::string_view shell = kNewShell,
                                       std::string* notTaken = nullptr);

// The suspension reasons, in their fixed order.
inline constexpr std::array<std::string_view, 6> kSuspendReasons{"payment",     "abuse",       "policy",
                                                                 "customer_request", "maintenance", "other"};

// An account as the account operations return it.
struct AccountView {
  std::string Username;
  std::string Type;
  std::string State;
  std::string Owner;
  int64_t CPUPercent = 0;
  int64_t MemoryMB = 0;
  int64_t DiskMB = 0;
  int64_t Inodes = 0;
  int64_t PHPWorkers = 0;
  std::string IPv4;
  std::string IPv6;
  std::string Brand;
  std::string SuspendReason;
  std::string SuspendNote;
  std::string SuspendedBy;
  std::string SuspendedAt;
};
KV_RECORD(AccountView, KV_FIELD(Username, R"(json:"username")"), KV_FIELD(Type, R"(json:"type")"),
          KV_FIELD(State, R"(json:"state")"), KV_FIELD(Owner, R"(json:"owner")"),
          KV_FIELD(CPUPercent, R"(json:"cpu_percent")"), KV_FIELD(MemoryMB, R"(json:"memory_mb")"),
          KV_FIELD(DiskMB, R"(json:"disk_mb")"), KV_FIELD(Inodes, R"(json:"inodes,omitempty")"),
          KV_FIELD(PHPWorkers, R"(json:"php_workers,omitempty")"), KV_FIELD(IPv4, R"(json:"ipv4,omitempty")"),
          KV_FIELD(IPv6, R"(json:"ipv6,omitempty")"), KV_FIELD(Brand, R"(json:"brand,omitempty")"),
          KV_FIELD(SuspendReason, R"(json:"suspend_reason,omitempty")"),
          KV_FIELD(SuspendNote, R"(json:"suspend_note,omitempty")"),
          KV_FIELD(SuspendedBy, R"(json:"suspended_by,omitempty")"),
          KV_FIELD(SuspendedAt, R"(json:"suspended_at,omitempty")"));

// The result of account.list: a JSON array ("[]" when empty) with a table
// as its command-line text.
struct AccountList {
  std::vector<AccountView> Views;
  std::string Text() const;
};
const base::TypeDesc* kelvra_describe(const AccountList*);

// Every account keyed by user name.
using AccountTable = std::map<std::string, state::Account, std::less<>>;
// Where the table comes from: the DNS zone subsystem's accountsByName,
// hooked in at start-up. Without one, every brand in force is "default".
// Written during registration, before any operation runs, and only read
// afterwards; it takes no lock.
using AccountsByNameFn = base::Result<AccountTable> (*)();
void SetAccountsByName(AccountsByNameFn fn);

// The view of an account; the brand comes from `table` (read once by the
// caller), or from a fresh accountsByName when table is null.
AccountView viewOf(const state::Account& a, const AccountTable* table = nullptr);
// The brand in force: the account's own, else the nearest up its owner
// chain, else "default" (also when the table cannot be read).
std::string brandInForce(const state::Account& a, const AccountTable* table = nullptr);

// Whether user quotas are on for the root file system (`quotaon -up /`
// says "is on"); false when quotaon is missing.
bool QuotaActive();
// Sets the user's disk and inode quota while quotas are active; warns
// "warning: quota not set: %v" instead of failing.
void applyQuota(opreg::Ctx& ctx, std::string_view user, const state::Limits& limits);
// The four setquota figures: block soft and hard limits in KiB, inode soft
// and hard limits; an `invalid_parameter` failure on "disk_mb" when the disk
// limit in KiB does not fit in 64 bits.
base::Result<std::array<int64_t, 4>> quotaFigures(const state::Limits& limits);
// Who is acting: the trimmed actor, else $SUDO_USER or $USER followed by
// " (shell)", else "shell".
std::string suspendActor(std::string_view actor);

// /home/<user>.
std::string homeOf(std::string_view user);

// The hosting account whose unix user has this uid, from the user database
// and the account records; empty for any other uid. What a process or a
// peer of a socket runs as decides, never a name it gives.
std::string accountOfUID(uid_t uid);

// Registers account.add, account.remove, account.suspend, account.unsuspend,
// account.list and account.limits, in that order.
void registerAccounts();

}  // namespace kelvra::account
