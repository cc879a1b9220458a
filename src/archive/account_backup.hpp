// backup.account and backup.accounts: accounts written in the archive
// format and put into the node's restic repository (or, for one account,
// only into a file). Both run beside the node write lock and take it for
// the repository and the record only; backup.accounts never waits on one
// account's other jobs (see kBusyAccountWait).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "archive/writer.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::archive {

struct BackupAccountParams {
  std::string Account;
  std::string Output;
  bool Keep = false;
  bool NoMail = false;
  bool NoDB = false;
};
KV_RECORD(BackupAccountParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account to back up")~"),
          KV_FIELD(Output,
                   R"~(json:"output" cli:"output" doc:"Write the tar to this path instead of uploading it to the repository")~"),
          KV_FIELD(Keep, R"~(json:"keep_local" cli:"keep-local" doc:"Keep the staged tar after uploading it")~"),
          KV_FIELD(NoMail, R"~(json:"no_mail" cli:"no-mail" doc:"Skip the maildirs")~"),
          KV_FIELD(NoDB, R"~(json:"no_db" cli:"no-db" doc:"Skip the database dumps")~"));

// How long backup.accounts waits, after the other accounts, for one whose
// staging lock another backup, move or restore of hers held at her turn;
// she is skipped (and counted failed) when it is still held then.
inline constexpr std::chrono::milliseconds kBusyAccountWait{60 * 1000};

struct BackupAccountsParams {
  bool Keep = false;
};
KV_RECORD(BackupAccountsParams,
          KV_FIELD(Keep, R"~(json:"keep_local" cli:"keep-local" doc:"Keep the staged tars after uploading them")~"));

struct BackupAccountsResult {
  std::optional<std::vector<AccountBackupResult>> Accounts;  // null when none succeeded
  std::vector<std::string> Failed;
  std::string Text() const;
  int ExitCode() const { return Failed.empty() ? 0 : 1; }
};
KV_RECORD(BackupAccountsResult, KV_FIELD(Accounts, R"(json:"accounts")"),
          KV_FIELD(Failed, R"(json:"failed,omitempty")"));

// Both run beside the node write lock: an account's files, mail and
// databases are read at length without it, and each archive is taken into
// the node's repository (and the run recorded) under it. Never call them
// while this process holds the node write lock.
base::Result<AccountBackupResult> backupAccount(opreg::Ctx& ctx, const BackupAccountParams& p);
base::Result<BackupAccountsResult> backupAccounts(opreg::Ctx& ctx, const BackupAccountsParams& p);

}  // namespace kelvra::archive
