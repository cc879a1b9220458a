// What a restore of an account archive reports, and the choices its callers
// hand it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive/meta.hpp"
#include "archive/restore_item.hpp"
#include "base/record.hpp"

namespace kelvra::archive {

// The room a restore needs beside what its filesystem has.
struct RestoreSpace {
  std::string Target;      // always /var/lib/kelvra/restore
  std::string Filesystem;  // the nearest existing directory at or above the target
  int64_t RequiredBytes = 0;
  int64_t FreeBytes = 0;
  int64_t TotalBytes = 0;
  int64_t MarginBytes = 0;  // free minus required; negative when short
  std::string Headroom;     // "fits", "tight", "insufficient" or "unknown"
};
KV_RECORD(RestoreSpace, KV_FIELD(Target, R"(json:"target")"), KV_FIELD(Filesystem, R"(json:"filesystem")"),
          KV_FIELD(RequiredBytes, R"(json:"required_bytes")"), KV_FIELD(FreeBytes, R"(json:"free_bytes")"),
          KV_FIELD(TotalBytes, R"(json:"total_bytes")"), KV_FIELD(MarginBytes, R"(json:"margin_bytes")"),
          KV_FIELD(Headroom, R"(json:"headroom")"));

struct AccountRestoreResult {
  std::string Account;
  std::string Source;  // where the archive came from
  bool DryRun = false;
  bool Existing = false;  // the account's record was there before
  std::vector<RestoreItem> Items;
  std::vector<std::string> Warnings;
  std::optional<AccountMetaHeader> Meta;
  std::optional<RestoreSpace> Space;  // dry runs only
  std::string Text() const;
};
KV_RECORD(AccountRestoreResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"), KV_FIELD(Existing, R"(json:"account_existed")"),
          KV_FIELD(Items, R"(json:"items")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(Meta, R"(json:"format,omitempty")"), KV_FIELD(Space, R"(json:"space,omitempty")"));

// The five choices a restore is made with, in the order the callers give them.
struct restoreChoices {
  bool DryRun = false;
  bool NoMail = false;  // no maildirs and no mail database rows
  bool NoDB = false;
  bool NoDNS = false;
  bool SelfService = false;  // by or for the account itself: its safeguards apply
  // The archive lay where the account could write it (a move out of its
  // home): the safeguards on what the archive holds apply, without the
  // self-service rules about the account record.
  bool Untrusted = false;
  // The account in the manifest was written by the node's own reader of
  // another panel's backup (an import), as the import decides it: a new
  // account takes its type, limits and shell.
  bool AccountMapped = false;
  bool untrusted() const { return SelfService || Untrusted; }
};

}  // namespace kelvra::archive
