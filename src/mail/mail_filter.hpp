// The spam filter's per-mailbox configuration: what Rspamd reads about the
// node's mailboxes (settings blocks per distinct spam setting, the account
// map, the Lua rule module, the rate-limit buckets, the trusted hosts, the
// controller's password), the sender allow and block lists in the key-value
// store, the per-mailbox Sieve scripts that file or discard marked mail, and
// the learning scripts Dovecot runs when a user moves a message into or out
// of Junk.
//
// Learning: the pipe programs Dovecot runs as the mailbox's user carry no
// secret. They only drop the message, with the mailbox it is for, into the
// root-owned spool /var/spool/kelvra/learn (mode 1733); the learning service
// drains it as root (learn_spool.hpp).
//
// Everything here runs under the node write lock; no threads.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "mail/learn_spool.hpp"
#include "mail/mail_limits.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/rspamd.hpp"

namespace kelvra::mail {

// ---- spam settings and the account map ---------------------------------------------

// The spam setting of one active mailbox.
struct mailboxFilter {
  std::string Email;
  std::string Account;
  std::string Domain;
  std::string Home;
  bool Enabled = false;
  int Threshold = 0;
  std::string Action;
};

// The active mailboxes' settings, ordered by address (one query).
base::Result<std::vector<mailboxFilter>> loadMailboxFilters();
// One mailbox row (email, account, domain, home, spam_enabled,
// spam_threshold, spam_action) read as a mailboxFilter.
mailboxFilter mailboxFilterOf(const std::vector<std::string>& row);

// One settings block, shared by every mailbox of the same setting.
struct settingsGroup {
  std::string ID;
  bool Enabled = false;
  int Threshold = 0;
  std::string Action;
  std::vector<std::string> Recipients;
};
KV_RECORD(settingsGroup, KV_FIELD(ID, R"(json:"ID")"), KV_FIELD(Enabled, R"(json:"Enabled")"),
          KV_FIELD(Threshold, R"(json:"Threshold")"), KV_FIELD(Action, R"(json:"Action")"),
          KV_FIELD(Recipients, R"(json:"Recipients")"));

// The groups sorted by ID, each one's recipients in byte order.
std::vector<settingsGroup> groupSettings(const std::vector<mailboxFilter>& filters);

// The data of settings.conf, options.inc and worker-controller.inc.
struct SpamSettingsData {
  std::vector<settingsGroup> Groups;
  int Disabled = 9999;
};
KV_RECORD(SpamSettingsData, KV_FIELD(Groups, R"(json:"Groups")"), KV_FIELD(Disabled, R"(json:"Disabled")"));

struct RspamdOptionsData {
  std::vector<std::string> Neighbours;  // mailNeighbours
};
KV_RECORD(RspamdOptionsData, KV_FIELD(Neighbours, R"(json:"Neighbours")"));

// The node's mail neighbours: the addresses of the gateways that deliver
// its domains and of its relay clients, each as an address or range parsed
// and written anew (what does not parse as one is left out), sorted, once.
std::vector<std::string> mailNeighbours(const state::NodeState& node, const std::vector<state::Domain>& domains);

struct ControllerData {
  std::string Password;
  std::string PasswordFile;
  std::string Socket{sys::kRspamdController};
};
KV_RECORD(ControllerData, KV_FIELD(Password, R"(json:"Password")"), KV_FIELD(PasswordFile, R"(json:"PasswordFile")"),
          KV_FIELD(Socket, R"(json:"Socket")"));

// The account map: mailbox address and "@domain" to the mailbox's account,
// then "@domain" to its owner for every domain an account speaks for
// (accountDomains), then <account>@<node host name> to the account, and
// "uid:<uid>" to the account of each unix user id in `uids` (account to
// uid); keys in byte order. The rule module signs, checks the header From
// and counts the sending limits by it, so a domain without a mailbox counts
// too, and mail handed to sendmail counts for the account whose uid queued
// it.
std::string accountMapTable(const state::NodeState& node, const std::vector<mailboxFilter>& filters,
                            const std::vector<std::string>& accounts,
                            const std::map<std::string, std::vector<std::string>>& domains,
                            const std::map<std::string, int>& uids = {});

// The filter's tables, the rule module's other file: "owner <domain>
// <account>" for every domain an account speaks for, "account <name>" for
// each account, "limits <name> <mailbox> <account> <burst>" for each account
// whose limits differ from the node's (mailLimitOverride); after a header
// line, in that order.
std::string filterTablesText(const std::vector<domainOwner>& owners, const std::vector<std::string>& accounts,
                             const std::vector<mailLimitOverride>& overrides);

// Writes a table the rule module reads itself (the account map, the
// filter's tables) when its content changed. The module takes a new content
// at its first lookup after the file's size or modification second changed:
// each rewrite moves the second past the one before, so a change made within
// the same second as the last is seen too, and needs no reload.
base::Error writeModuleTable(const std::string& path, const std::string& text);

// The Rspamd controller password, made once per node
// (/etc/kelvra/secrets/rspamd-controller.pass).
std::string rspamdPasswordPath();
base::Result<std::string> rspamdPassword();

// Renders every file of the spam filter; true when a file Rspamd loads on a
// reload changed (the sender script, the Sieve scripts and the two tables
// the rule module reads itself do not count).
base::Result<bool> reconcileMailFilter(const opreg::Ctx& ctx, const state::NodeState& node,
                                       const std::vector<std::string>& accounts);
// reconcileMailFilter over every hosting account, then Rspamd reloaded
// (and its milter awaited) when something changed or an earlier reload was
// never confirmed.
base::Error applyMailFilter(const opreg::Ctx& ctx, const state::NodeState& node);
// What the operations that change mailboxes, spam settings or sender rules
// call after their change: applyMailFilter, unless a test put a recorder
// in its place.
using MailFilterApplyFn = base::Error (*)(const opreg::Ctx& ctx, const state::NodeState& node);
MailFilterApplyFn& mailFilterApply();

// The fixed text of /etc/rspamd/rspamd.conf.local.
std::string rspamdConfLocal();

// ---- sender rules -----------------------------------------------------------------

inline constexpr const char* kSenderPrefix = "kelvra:senders:";
inline constexpr const char* kSenderGeneration = "kelvra:senders:generation";

// mailbox -> pattern -> "allow" | "block", of active mailboxes.
using SenderRules = std::map<std::string, std::map<std::string, std::string>>;
base::Result<SenderRules> loadSenderRules();
std::string senderScript(const SenderRules& rules);
std::string senderScriptPath();
// The mailboxes named by the DEL lines of the last script written.
std::vector<std::string> previousSenderMailboxes();
// Brings the key-value store up to the rules when its generation differs.
base::Error syncSenderRules(const SenderRules& rules, const std::vector<std::string>& previous);
// Loads the rules, reads the previous mailboxes, rewrites the script file
// and syncs the store, in that order.
base::Error publishSenderRules();

// ---- per-mailbox Sieve scripts ------------------------------------------------------

// The script for a mailbox with action "delete" (discard) or another
// (fileinto Junk); CR LF lines.
std::string spamSieve(const std::string& action);
// The account's home (the trusted base of every walk below it) and the
// mailbox home relative to it; an error for a home outside the account's.
base::Result<std::pair<std::string, std::string>> homeBelowAccount(const std::string& account,
                                                                   const std::string& home);
// Writes the spam script of every mailbox whose filter files (delete or
// junk) and removes the others'. A mailbox whose script cannot be written is
// a warning on ctx; the other mailboxes go on.
base::Error reconcileSpamSieve(const opreg::Ctx& ctx, const std::vector<mailboxFilter>& filters);

// ---- learning ------------------------------------------------------------------------

// True when the compiled file is missing or older than the script.
base::Result<bool> olderThan(const std::string& compiled, const std::string& script);
// The pipe program of "spam" or "ham": spools the message, holds no secret.
std::string learnPipeProgram(const std::string& kind);
// The IMAPSieve script piping to that program; CR LF lines.
std::string learnSieveScript(const std::string& program);
std::string learnSpoolDir();
// The path unit watching the spool and the service it starts.
std::string learnPathUnit();
std::string learnServiceUnit();
inline constexpr const char* kLearnPathUnit = "kelvra-spam-learn.path";
inline constexpr const char* kLearnServiceUnit = "kelvra-spam-learn.service";

// Writes and compiles the learning scripts, the pipe programs, the spool
// and the units; true when a script or program changed (Dovecot is then
// reloaded by the caller). The spool is drained by the learning service
// (learn_spool.hpp), not here.
base::Result<bool> reconcileSpamLearning(const opreg::Ctx& ctx);

}  // namespace kelvra::mail
