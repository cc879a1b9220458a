// The node's archive writer: one account, gathered (gather.hpp), written
// into one tar file with its home and mail trees (tar.hpp), the generated
// entries after them in name order, meta.json among them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "archive/gather.hpp"
#include "archive/meta.hpp"
#include "base/error.hpp"
#include "base/files.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::archive {

// Where the node stages its account backups: /var/lib/kelvra/backup/accounts/<account>.
std::string accountStagingDir(const std::string& account);
// Makes the staging directory root-only (0700) with its missing parents.
base::Error makeStaging(const std::string& dir);
// The lock of an account's archive writing in her staging directory, held
// until the handle goes: a second archive of hers waits for the first
// (account/staging.hpp says who holds it). Never taken while holding the
// node write lock. <staging directory>/.lock. Taken so by a restore or move
// import, which may make the account; a job of an account on the node takes
// account::lockPresentStaging, which finds her removed while it waited.
base::Result<base::FileLock> lockAccountStaging(const std::string& account);
// The home walk's skip test: the maildirs under imap/, which the archive
// keeps apart from the home tree (as "mail"), with all below them, and the
// move staging directory .kelvra-move, which holds archives of the account
// (an export writing into it would take in a copy of itself).
bool skipImap(std::string_view rel);

// backup.account's result, and what the writer fills of it.
struct AccountBackupResult {
  std::string Account;
  std::string Archive;  // the file, while it exists
  int64_t Bytes = 0;
  std::string SnapshotID;
  AccountMetaContents Contents;
  std::vector<std::string> Warnings;
  // What the archive could not take whole ("<database> (account <name>)").
  std::vector<std::string> Partial;
  std::string Text() const;
};
KV_RECORD(AccountBackupResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Archive, R"(json:"archive,omitempty")"),
          KV_FIELD(Bytes, R"(json:"bytes")"), KV_FIELD(SnapshotID, R"(json:"snapshot_id,omitempty")"),
          KV_FIELD(Contents, R"(json:"contents")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(Partial, R"(json:"partial,omitempty")"));

// Writes the account's archive to `output` (its directory must exist), or
// into the staging directory as "<account>-<stamp>.tar" when it is empty.
// The file is created 0600 without following a link in its last component;
// with `into`, the archive goes into that file the caller opened (and
// keeps), `output` only naming it.
// `r` carries what is known also on an error: the account, and the
// warnings once the gather succeeded; a failed write leaves the partial file.
// With `sha256`, the archive's digest is taken on its way to the file.
base::Error writeAccountArchive(opreg::Ctx& ctx, const state::NodeState& node, const state::Account& account,
                                const std::string& output, const archiveScope& scope, AccountBackupResult& r,
                                int into = -1, std::string* sha256 = nullptr);

}  // namespace kelvra::archive
