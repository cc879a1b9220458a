// The customer backup operations on the backups themselves:
// userbackup.status (what an account may do and has done), userbackup.list
// (the backups at one destination) and userbackup.remove (delete one). List
// and remove hand their work to the backup worker (launcher.hpp) as the
// account; the status reads only the node's own records.
//
// Status and list are reads and run beside the node write lock; remove is a
// mutation that changes only the destination, through the worker, and so
// runs beside it too, in the account's own share of the runner, holding the
// account's run lock (lockUserBackupRuns) as a create does for its whole
// run, so a removal and a run's retention never delete at once.
#pragma once

#include <string>
#include <vector>

#include "archive/meta.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "userbackup/dest.hpp"
#include "userbackup/policy.hpp"
#include "userbackup/schedule.hpp"

namespace kelvra::userbackup {

struct UserBackupStatusParams {
  std::string Account;
};
KV_RECORD(UserBackupStatusParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account (default: the calling account)")~"));

struct UserBackupListParams {
  std::string Account;
  std::string Dest;
};
KV_RECORD(UserBackupListParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account (default: the calling account)")~"),
          KV_FIELD(Dest, R"~(json:"dest" cli:"dest" default:"local" doc:"Destination to list")~"));

struct UserBackupRemoveParams {
  std::string Account;
  std::string ID;
  std::string Dest;
};
KV_RECORD(UserBackupRemoveParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account (default: the calling account)")~"),
          KV_FIELD(ID, R"~(json:"id" cli:"id" required:"name the backup to remove: kelvctl userbackup remove --id <backup> (kelvctl userbackup list)" doc:"Backup id")~"),
          KV_FIELD(Dest, R"~(json:"dest" cli:"dest" default:"local" doc:"Destination the backup is on")~"));

struct UserBackupView {
  std::string Account;
  UserBackupPolicyView Policy;
  std::vector<UserDestInfo> Dests;
  std::vector<UserBackupScheduleView> Schedules;
  std::vector<UserBackupRun> Recent;
  std::string Text() const;
};
KV_RECORD(UserBackupView, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Policy, R"(json:"policy")"),
          KV_FIELD(Dests, R"(json:"destinations")"), KV_FIELD(Schedules, R"(json:"schedules,omitempty")"),
          KV_FIELD(Recent, R"(json:"recent_runs,omitempty")"));

struct UserBackupItem {
  std::string ID;
  std::string Dest;
  std::string CreatedAt;
  int64_t Bytes = 0;
  std::string SHA256;
  archive::AccountMetaContents Contents;
  std::string Producer;
  std::string Node;
};
KV_RECORD(UserBackupItem, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Dest, R"(json:"dest")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"), KV_FIELD(Bytes, R"(json:"bytes")"),
          KV_FIELD(SHA256, R"(json:"sha256,omitempty")"), KV_FIELD(Contents, R"(json:"contents")"),
          KV_FIELD(Producer, R"(json:"producer,omitempty")"), KV_FIELD(Node, R"(json:"source_node,omitempty")"));

struct UserBackupItemList {
  std::string Account;
  std::string Dest;
  std::vector<UserBackupItem> Items;  // never null in JSON
  std::string Text() const;
};
KV_RECORD(UserBackupItemList, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Dest, R"(json:"dest")"),
          KV_FIELD(Items, R"(json:"backups")"));

struct UserBackupResult {
  std::string Account;
  std::string Dest;
  std::string Location;
  UserBackupItem Backup;
  std::vector<std::string> Removed;
  std::vector<std::string> Warnings;
  std::string Text() const;
};
KV_RECORD(UserBackupResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Dest, R"(json:"dest")"),
          KV_FIELD(Location, R"(json:"location")"), KV_FIELD(Backup, R"(json:"backup")"),
          KV_FIELD(Removed, R"(json:"removed,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

// A backup record of the worker at a destination.
UserBackupItem itemOf(const workerBackup& b, const std::string& dest);
// The control document of one mode at a destination, transport attached.
base::Result<workerControl> controlFor(const std::string& mode, const std::string& account, const UserDest& dest);

base::Result<UserBackupView> userBackupStatus(opreg::Ctx& ctx, const UserBackupStatusParams& p);
base::Result<UserBackupItemList> userBackupList(opreg::Ctx& ctx, const UserBackupListParams& p);
base::Result<UserBackupResult> userBackupRemove(opreg::Ctx& ctx, const UserBackupRemoveParams& p);

}  // namespace kelvra::userbackup
