// The mail pass of a live migration: the mail of source mailboxes copied
// into mailboxes of the account that already exist here, and the message
// counts of both sides compared, as the body of a "mail" step.
//
// doveadm of the node's own Dovecot dials the source through an imapc
// configuration written for the one pass; imapsync, where it is installed,
// copies into the node's IMAP service on the loopback address with a master
// login minted for the pass. The imapc file, the two password files and the
// master login are gone on every way out of a pass.
//
// No value of a source login can add a setting to the imapc file: host,
// user and password are written double-quoted with `\` and `"` escaped, and
// one holding CR, LF or NUL fails its mailbox before anything is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "livemig/conn.hpp"
#include "livemig/step.hpp"

namespace kelvra::livemig {

struct liveMailJob {
  liveIMAPCredential Cred;
  std::string Pass;  // "initial", "delta" or "final"
  std::string Mode;  // doveadm: "sync" merges, anything else mirrors ("backup")
  std::string Profile;
  base::Duration Timeout{14400 * base::Duration::Second};
  bool DryRun = false;
};

struct throttleProfile {
  std::string Name;
  std::vector<std::string> Args;
  std::string Note;
};
// The fixed table: none, gmail, m365.
const std::vector<throttleProfile>& throttleProfiles();
// The profile, then the provider, each trimmed and lower-cased; "none" when
// neither names one.
const throttleProfile& throttleFor(std::string_view profile, std::string_view provider);

base::Error syncMail(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                     LiveStepResult& result, std::string_view mailbox, std::string_view pass, std::string_view tool,
                     std::string_view mode, std::string_view profile, base::Duration timeout, bool dryRun);
LiveItem oneMailbox(stepLog& log, LiveMigration& m, liveCredentials& creds, LiveStepResult& result,
                    std::string_view tool, const liveMailJob& job);

// The tool's output, and its error.
ToolRun doveadmPass(stepLog& log, LiveMigration& m, liveCredentials& creds, const liveMailJob& job);
ToolRun imapsyncPass(stepLog& log, LiveMigration& m, liveCredentials& creds, const liveMailJob& job);

// The imapc configuration of one pass in the installed Dovecot's form (2.3
// when `speaks23`); invalid_parameter on "imap" when host, user or password
// holds CR, LF or NUL.
base::Result<std::string> imapcConf(const liveIMAPCredential& c, bool speaks23);
// The imapsync arguments, in their order.
std::vector<std::string> imapsyncArgs(const liveMailJob& job, const throttleProfile& profile,
                                      std::string_view srcFile, std::string_view dstFile, std::string_view login,
                                      std::string_view stateDir);

// "." + name + ".pass" in dir, 0600, holding the secret and a line feed.
base::Result<std::string> liveSecretFile(const std::string& dir, std::string_view name, std::string_view secret);
// "/", "\", "..", " " and ":" each replaced by "_", left to right.
std::string safeFileName(std::string_view text);

// The mailbox exists here and belongs to `account`: not_found or
// account_mismatch on "mailbox"; the database's error unchanged.
base::Error requireLocalMailbox(std::string_view address, std::string_view account);

struct mintedLogin {
  std::string login;  // address*master user
  std::string password;
};
// A row of sso_master_users for the mailbox, expiring after the lifetime in
// whole minutes plus 5.
base::Result<mintedLogin> mintMailToken(std::string_view address, base::Duration lifetime);
// Deletes the master user's row; errors are ignored.
void revokeMailToken(std::string_view login);

struct mailTotals {
  int64_t folders = 0;
  int64_t messages = 0;
  int64_t unseen = 0;
  int64_t bytes = 0;  // the source only
};
// STATUS and FETCH (flags and sizes) of every selectable folder of the
// source; a dial or LIST error is returned, a single folder's is skipped.
base::Result<mailTotals> imapMailboxTotals(const liveIMAPCredential& c);
// doveadm mailbox status of the mailbox here.
base::Result<mailTotals> localMailboxTotals(std::string_view address);
// The folders of `doveadm -f tab mailbox status messages unseen` output.
mailTotals parseMailboxStatus(std::string_view output);
// The status and detail that the two sides' counts give.
std::pair<std::string, std::string> compareMailCounts(const mailTotals& source, const mailTotals& dest);

// A decimal 64-bit integer after trimming.
bool isNumeric(std::string_view text);
// doveadm with the arguments, within 120 seconds.
base::Result<std::string> runDoveadm(const std::vector<std::string>& args);

}  // namespace kelvra::livemig
