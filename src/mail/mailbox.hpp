// Mailboxes: a row of `mailboxes` in the mail database and a home directory
// /home/<account>/imap/<domain>/<local part> inside the home of the hosting
// account that owns the domain. Dovecot authenticates against the row and
// delivers into Maildir below the home as the account's unix user; Postfix
// accepts mail for the address while the row exists and is active. The
// operations change only the rows and the directories (no state file, no
// node-wide reconcile); creating or removing a mailbox re-renders the spam
// filter's files, which list the mailboxes.
//
// Everything below the account's home is the account's to change: the home
// is created, handed over and removed descriptor-relative (account/homefs),
// never through a symbolic link.
//
// The mutating operations run under the node write lock; mailbox.list runs
// inline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::mail {

// What the mailbox and mail-domain operations take from the subsystems
// beside mail; filled at start-up.
struct MailOpsHooks {
  // The local parts that receive a domain's DMARC and TLS reports.
  std::function<bool(std::string_view local)> reservedLocal;
  // The SPF text of a hosted domain over the node's address ladder.
  std::function<std::string(const state::NodeState& node, const state::Domain& domain)> spf;
};
MailOpsHooks& mailOpsHooks();

// The largest quota in MB whose byte count fits a signed 64-bit number.
inline constexpr int64_t kMaxQuotaMB = (int64_t{1} << 43) - 1;

// ---- records ----------------------------------------------------------------------

struct MailboxListParams {
  std::string Domain;
};
KV_RECORD(MailboxListParams, KV_FIELD(Domain, R"(json:"domain" arg:"1" default:"" doc:"Show only this domain")"));

#define KELVRA_MAILBOX_ADDRESS \
  KV_FIELD(Address, R"t(json:"address" arg:"1" required:"true" doc:"Mailbox address (user@domain)")t")
#define KELVRA_MAILBOX_QUOTA_DOC "Mailbox quota in MB (0 = only the account disk quota applies)"

struct MailboxAddParams {
  std::string Address;
  std::string Password;
  bool PasswordStdin = false;
  int64_t QuotaMB = 0;
};
KV_RECORD(MailboxAddParams, KELVRA_MAILBOX_ADDRESS,
          KV_FIELD(Password, R"t(json:"password" cli:"password" secret:"true" doc:"Password (generated when omitted); prefer --password-stdin, argv is world-readable")t"),
          KV_FIELD(PasswordStdin, R"t(json:"password_stdin" cli:"password-stdin" stdin:"password" doc:"Read the password from stdin (a command-line form; the API takes password in the body)")t"),
          KV_FIELD(QuotaMB, R"t(json:"quota_mb" cli:"quota" doc:")t" KELVRA_MAILBOX_QUOTA_DOC R"t(")t"));

struct MailboxRemoveParams {
  std::string Address;
  bool Purge = false;
};
KV_RECORD(MailboxRemoveParams, KELVRA_MAILBOX_ADDRESS,
          KV_FIELD(Purge, R"(json:"purge" cli:"purge" doc:"Also delete the stored messages")"));

struct MailboxPasswdParams {
  std::string Address;
  std::string Password;
  bool PasswordStdin = false;
};
KV_RECORD(MailboxPasswdParams, KELVRA_MAILBOX_ADDRESS,
          KV_FIELD(Password, R"t(json:"password" cli:"password" secret:"true" doc:"New password (generated when omitted); prefer --password-stdin, argv is world-readable")t"),
          KV_FIELD(PasswordStdin, R"t(json:"password_stdin" cli:"password-stdin" stdin:"password" doc:"Read the password from stdin (a command-line form; the API takes password in the body)")t"));

struct MailboxQuotaParams {
  std::string Address;
  int64_t QuotaMB = 0;
};
KV_RECORD(MailboxQuotaParams, KELVRA_MAILBOX_ADDRESS,
          KV_FIELD(QuotaMB, R"t(json:"quota_mb" arg:"2" required:"true" doc:")t" KELVRA_MAILBOX_QUOTA_DOC R"t(")t"));

struct MailboxView {
  std::string Address;
  std::string Account;
  std::string Quota;
  std::string State;
  std::string Used;
};
KV_RECORD(MailboxView, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Quota, R"(json:"quota")"), KV_FIELD(State, R"(json:"state")"), KV_FIELD(Used, R"(json:"used")"));

struct MailboxList {
  std::vector<MailboxView> Views;
  std::string Text() const;
};
KV_LIST_RECORD(MailboxList, Views)

struct MailboxCreated {
  std::string Address;
  std::string Account;
  std::string Maildir;
  int64_t QuotaMB = 0;
  int64_t AccountQuotaMB = 0;
  std::string Password;
  bool Suspended = false;
  std::string Text() const;
};
KV_RECORD(MailboxCreated, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Maildir, R"(json:"maildir")"), KV_FIELD(QuotaMB, R"(json:"quota_mb")"),
          KV_FIELD(AccountQuotaMB, R"(json:"account_quota_mb")"), KV_FIELD(Password, R"(json:"password,omitempty")"),
          KV_FIELD(Suspended, R"(json:"suspended")"));

struct MailboxPassword {
  std::string Address;
  std::string Password;
  std::string Text() const;
};
KV_RECORD(MailboxPassword, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Password, R"(json:"password,omitempty")"));

// ---- the shared check and the operations ------------------------------------------

// The domain record and its account's, for a domain that delivers here:
// LoadDomain's not-found error; mail_not_local on `address`; "account %q
// does not exist".
base::Result<std::pair<state::Domain, state::Account>> mailDomain(std::string_view domain);

// "%d MB" for a positive quota in bytes, else "account".
std::string quotaText(int64_t bytes);
// invalid_parameter on quota_mb for a negative quota or one whose byte
// count would not fit.
base::Error checkQuotaMB(int64_t mb);
// not_found on `address`: "mailbox %s does not exist".
base::Error noMailbox(std::string_view address);

base::Result<MailboxList> mailboxList(opreg::Ctx& ctx, const MailboxListParams& p);
base::Result<MailboxCreated> mailboxAdd(opreg::Ctx& ctx, const MailboxAddParams& p);
base::Result<MailboxView> mailboxRemove(opreg::Ctx& ctx, const MailboxRemoveParams& p);
base::Result<MailboxPassword> mailboxPassword(opreg::Ctx& ctx, const MailboxPasswdParams& p);
base::Result<MailboxView> mailboxQuota(opreg::Ctx& ctx, const MailboxQuotaParams& p);

// mailbox.list, add, remove, password (mailbox passwd) and quota.
void registerMailboxes();

}  // namespace kelvra::mail
