// backup.restore.verify: a restored account checked against what its
// archive's manifest says it held: the account record, its domains, the
// home's files and, where the node carries the service, its mailboxes,
// databases and DNS zones. One check per item, the number missing and a
// verdict; a missing item is no failure of the operation.
//
// A read: it runs outside the node write lock, so beside a restore it
// reports what is there at that moment. Its only write is the temporary
// dump of a snapshot's archive, deleted before it returns.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::archive {

struct BackupRestoreVerifyParams {
  std::string Account;
  std::string From;
  std::string File;
  bool NoMail = false;
  bool NoDB = false;
  bool NoDNS = false;
};
KV_RECORD(BackupRestoreVerifyParams,
          KV_FIELD(Account, R"~(json:"account" arg:"1" validate:"username" doc:"Account to check")~"),
          KV_FIELD(From, R"~(json:"from" cli:"from" doc:"Check against this snapshot instead of the newest backup of the account")~"),
          KV_FIELD(File, R"~(json:"file" cli:"file" doc:"Check against this tar instead of against the repository")~"),
          KV_FIELD(NoMail, R"~(json:"no_mail" cli:"no-mail" doc:"The restore skipped the maildirs, so do not expect them")~"),
          KV_FIELD(NoDB, R"~(json:"no_db" cli:"no-db" doc:"The restore skipped the databases")~"),
          KV_FIELD(NoDNS, R"~(json:"no_dns" cli:"no-dns" doc:"The restore skipped the DNS zones")~"));

// One check: kind is account, domain, home, mailbox, database or zone.
struct RestoreVerifyItem {
  std::string Kind;
  std::string Name;
  bool Found = false;
  std::string Detail;  // why not, or the home's counts
};
KV_RECORD(RestoreVerifyItem, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Found, R"(json:"found")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"));

struct RestoreVerification {
  std::string Account;
  std::string Source;  // the archive file, or "snapshot <short id> (<local time>)"
  bool OK = false;
  int64_t Missing = 0;
  std::vector<RestoreVerifyItem> Checks;  // in check order; [] when none
  std::string Text() const;
};
KV_RECORD(RestoreVerification, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Source, R"(json:"source")"),
          KV_FIELD(OK, R"(json:"ok")"), KV_FIELD(Missing, R"(json:"missing")"), KV_FIELD(Checks, R"(json:"checks")"));

base::Result<RestoreVerification> backupRestoreVerify(opreg::Ctx& ctx, const BackupRestoreVerifyParams& p);

// The first line of the error's text; empty without an error.
std::string accountVerifyDetail(const base::Error& err);

}  // namespace kelvra::archive
