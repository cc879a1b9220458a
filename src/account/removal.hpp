// Account removal and the steps it takes in the subsystems built on
// accounts.
//
// Accounts sit below databases, mail, web applications, SSH keys, backups,
// git deployments and application restore points, so removal cannot call
// them directly. Each of those subsystems fills its slot of `RemovalSteps`
// from its register.cpp at start-up; removal calls the slots in its fixed
// order and treats an empty slot as "nothing kept there".
//
// Threads: the slots are written during registration, before any operation
// runs, and only read afterwards; they take no lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::account {

// Drops what a subsystem keeps for the account; nil when done.
using DropFn = base::Error (*)(std::string_view account);

// Takes, without waiting, the lock a subsystem's jobs of the account hold
// while they run beside the node write lock; a conflict naming the job
// while one holds it, `doing` saying what waits ("remove the account").
using HoldFn = base::Result<base::FileLock> (*)(std::string_view account, std::string_view doing);

// A WordPress or application restore point: its owner and its directory.
struct RestorePoint {
  std::string Account;
  std::string Root;
};
// Every restore point of one kind on the node.
using RestorePointsFn = base::Result<std::vector<RestorePoint>> (*)();

// One installation record of an application recipe.
struct Installation {
  std::string ID;
  std::string Account;
};
// What removal needs of an application recipe: its slug, its installation
// records of an account (absent entries are skipped), and forgetting one
// record by id, reporting whether one was forgotten (files stay).
struct RecipeHandle {
  std::string Slug;
  std::function<base::Result<std::vector<std::optional<Installation>>>(std::string_view account)> Instances;
  std::function<base::Result<bool>(opreg::Ctx& ctx, std::string_view id)> Detach;
};
// Every recipe, sorted by slug.
using RecipesFn = std::vector<RecipeHandle> (*)();

// The slots, in the order removal calls them.
struct RemovalSteps {
  // Taken before anything is removed and held to the end: her customer
  // backups' run lock (a backup, or a deletion or fetch of one, runs as her).
  HoldFn UserBackupRuns = nullptr;
  DropFn Mail = nullptr;         // role mail: the account's rows in the mail database
  DropFn Webapps = nullptr;      // role db: the phpMyAdmin sign-on file and logins
  DropFn Databases = nullptr;    // role db: the databases and database users of the account's prefix
  DropFn UserBackups = nullptr;  // customer backup destinations and state
  DropFn UsageCache = nullptr;   // the cached disk-usage measurement
  DropFn Git = nullptr;          // repositories, deploy keys and tokens
  RestorePointsFn WordPressRestorePoints = nullptr;
  RestorePointsFn AppRestorePoints = nullptr;
  RecipesFn Recipes = nullptr;
  DropFn SSHKeys = nullptr;      // the account's SSH key records
};
RemovalSteps& removalSteps();

// The account's own journal files one level below journalDir
// (user-<uid>.journal, user-<uid>@*.journal, user-<uid>@*.journal~): how
// many were deleted, and the first failure. A uid that is empty or holds a
// glob character deletes nothing.
base::Result<int> removeUserJournals(const std::string& journalDir, std::string_view uid);
// Deletes the account's WordPress and application restore points.
base::Result<int> dropAccountRestorePoints(std::string_view account);
// Deletes dir with everything below it when it lies directly below root
// (checked lexically); otherwise deletes nothing and says so.
base::Error removeBelow(const std::string& root, const std::string& dir);
// Forgets the account's installation records in every recipe.
base::Result<int> dropAccountInstallations(opreg::Ctx& ctx, std::string_view account);

// Registers account.remove; called by registerAccounts in its place.
void registerAccountRemove();

}  // namespace kelvra::account
