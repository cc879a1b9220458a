// Sending limits: how much mail the node sends per mailbox, per hosting
// account and for the whole node per hour, and per account per minute for
// mail a script injected (the burst cap). The node holds one set of figures
// (node.yaml, mail.limits); a reseller and an account may override the
// mailbox, account and burst heights (mail_limits of the account file). In
// every figure 0 means "not set here", -1 "no limit".
//
// The figures become two Rspamd files: the rule module kelvra_mail.lua (the
// selectors telling the rate limiter whom a message is sent for, the sender
// lists, the GTUBE rule) and local.d/ratelimit.conf (the buckets); each
// account's own figures are a table the module reads (filterTablesText). Over a
// limit, Rspamd answers with a soft reject: the client is deferred, nothing
// bounces.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "mail/sender_domains.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "stats/limit_hit.hpp"

namespace kelvra::mail {

// ---- records ----------------------------------------------------------------------

struct MailLimitsView {
  std::string Scope;
  int64_t Mailbox = 0;
  int64_t Account = 0;
  int64_t Node = 0;
  int64_t Burst = 0;
  std::map<std::string, std::string> Source;
  std::string Text() const;
};
KV_RECORD(MailLimitsView, KV_FIELD(Scope, R"(json:"scope")"), KV_FIELD(Mailbox, R"(json:"mailbox")"),
          KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Burst, R"(json:"burst")"),
          KV_FIELD(Source, R"(json:"source")"));

// The hits the mail statistics record (mail-limit-hits.json).
using stats::LimitHit;

struct MailLimitHits {
  std::vector<LimitHit> Hits;
  std::string Text() const;
};
KV_LIST_RECORD(MailLimitHits, Hits)

struct MailLimitsShowParams {
  std::string Account;
};
KV_RECORD(MailLimitsShowParams,
          KV_FIELD(Account, R"(json:"account" arg:"1" default:"" doc:"Show the limits that apply to one account")"));

struct MailLimitsSetParams {
  int64_t Mailbox = 0;
  int64_t Account = 0;
  int64_t Node = 0;
  int64_t Burst = 0;
  std::string For;
  bool Reset = false;
};
KV_RECORD(MailLimitsSetParams,
          KV_FIELD(Mailbox, R"t(json:"mailbox" cli:"mailbox" default:"0" doc:"Messages per hour per mailbox (-1 for no limit, omit to leave unchanged)")t"),
          KV_FIELD(Account, R"t(json:"account" cli:"account" default:"0" doc:"Messages per hour per hosting account (-1 for no limit)")t"),
          KV_FIELD(Node, R"t(json:"node" cli:"node" default:"0" doc:"Messages per hour for the whole node (-1 for no limit)")t"),
          KV_FIELD(Burst, R"t(json:"burst" cli:"burst" default:"0" doc:"Messages per minute per hosting account for script mail (-1 for no limit)")t"),
          KV_FIELD(For, R"t(json:"for" cli:"for" default:"" validate:"username" doc:"Set an override for one account or reseller instead of the node default")t"),
          KV_FIELD(Reset, R"t(json:"reset" cli:"reset" doc:"Put the node (or the named account) back on the platform defaults")t"));

struct MailLimitsHitsParams {
  int64_t Days = 1;
};
KV_RECORD(MailLimitsHitsParams,
          KV_FIELD(Days, R"t(json:"days" cli:"days" default:"1" doc:"How many days back to report (1 = today)")t"));

// ---- resolution -------------------------------------------------------------------

// The figures that apply to an account (0 where nothing is set, negative for
// no limit) and, per height ("mailbox", "account", "node", "burst"), where
// each comes from: "node", "reseller <name>" or "account <name>". Without an
// account: the node's figures.
struct ResolvedLimits {
  state::MailLimits limits;
  std::map<std::string, std::string> source;
};
ResolvedLimits mailLimitsFor(const state::NodeState& node, const state::Account* account);

// One account whose limits differ from the node's: at each height 0 where
// they agree (defaults filled in), else the account's figure (-1 included).
struct mailLimitOverride {
  std::string Name;
  int64_t MailboxRate = 0;
  int64_t AccountRate = 0;
  int64_t BurstRate = 0;
};
KV_RECORD(mailLimitOverride, KV_FIELD(Name, R"(json:"Name")"), KV_FIELD(MailboxRate, R"(json:"MailboxRate")"),
          KV_FIELD(AccountRate, R"(json:"AccountRate")"), KV_FIELD(BurstRate, R"(json:"BurstRate")"));

struct MailLimitOverrides {
  std::vector<mailLimitOverride> overrides;  // sorted by name
  // The distinct positive rates of each height, ascending.
  std::vector<int64_t> mailboxRates, accountRates, burstRates;
};
// Over the given accounts (mailLimitOverridesOf) or every account.
MailLimitOverrides mailLimitOverridesOf(const state::NodeState& node, const std::vector<state::Account>& accounts);
base::Result<MailLimitOverrides> mailLimitOverrides(const state::NodeState& node);

// /var/lib/kelvra/stats/mail-limit-hits.json; missing or damaged reads as
// empty; a record without a kind is an "hour" hit.
std::string mailLimitHitsPath();
base::Result<std::vector<LimitHit>> readMailLimitHits();

// ---- the Rspamd files -------------------------------------------------------------

// "100, 300": the numbers in decimal joined by a comma and a blank.
std::string luaInts(const std::vector<int64_t>& v);

// Where the rule module reads the filter's tables (mail_filter.hpp).
inline constexpr const char* kFilterTablesFile = "/etc/kelvra/rendered/mail/filter.tables";

struct KelvraMailLuaData {
  std::string AccountMap;
  std::string SenderPrefix;
  int64_t AllowScore = 0;
  int64_t BlockScore = 0;
  int64_t GtubeScore = 0;
  int64_t MaxThreshold = 0;
  std::string NodeKey;
  std::vector<mailLimitOverride> Overrides;
  std::string MailboxRates, AccountRates, BurstRates;
  // Signing: the key store and selector (dkim.hpp), and the daemon name
  // Postfix's cleanup gives what local users hand to sendmail.
  std::string DKIMDir = "/etc/kelvra/dkim";
  std::string Selector = "kelvra";
  std::string SendmailTag{kSendmailTag};
  std::string QueuedBy{kQueuedByHeader};
  // The daemon name of the relay door, through which the list manager sends.
  std::string ListTag{kListDoorTag};
  // The mail gateways and relay clients (mailNeighbours).
  std::vector<std::string> Neighbours;
  // The host name sendmail's bare senders are qualified with.
  std::string Hostname;
  // The filter's tables (filterTablesText), which the module reads itself
  // at its next lookup after a change: no reload. Owners, Accounts and
  // Overrides stay in the data for a custom copy of the module.
  std::string TablesFile{kFilterTablesFile};
  std::vector<domainOwner> Owners;
  std::vector<std::string> Accounts;
};
KV_RECORD(KelvraMailLuaData, KV_FIELD(DKIMDir, R"(json:"DKIMDir")"), KV_FIELD(Selector, R"(json:"Selector")"),
          KV_FIELD(SendmailTag, R"(json:"SendmailTag")"), KV_FIELD(QueuedBy, R"(json:"QueuedBy")"),
          KV_FIELD(ListTag, R"(json:"ListTag")"), KV_FIELD(Neighbours, R"(json:"Neighbours")"), KV_FIELD(Owners, R"(json:"Owners")"),
          KV_FIELD(Accounts, R"(json:"Accounts")"), KV_FIELD(Hostname, R"(json:"Hostname")"), KV_FIELD(TablesFile, R"(json:"TablesFile")"), KV_FIELD(AccountMap, R"(json:"AccountMap")"),
          KV_FIELD(SenderPrefix, R"(json:"SenderPrefix")"), KV_FIELD(AllowScore, R"(json:"AllowScore")"),
          KV_FIELD(BlockScore, R"(json:"BlockScore")"), KV_FIELD(GtubeScore, R"(json:"GtubeScore")"),
          KV_FIELD(MaxThreshold, R"(json:"MaxThreshold")"), KV_FIELD(NodeKey, R"(json:"NodeKey")"),
          KV_FIELD(Overrides, R"(json:"Overrides")"), KV_FIELD(MailboxRates, R"(json:"MailboxRates")"),
          KV_FIELD(AccountRates, R"(json:"AccountRates")"), KV_FIELD(BurstRates, R"(json:"BurstRates")"));

struct RatelimitData {
  bool Enabled = true;
  int64_t Mailbox = 0;
  int64_t Account = 0;
  int64_t Node = 0;
  int64_t Burst = 0;
  std::string Message;
  std::string BurstMessage;
  std::vector<int64_t> MailboxRates, AccountRates, BurstRates;
};
KV_RECORD(RatelimitData, KV_FIELD(Enabled, R"(json:"Enabled")"), KV_FIELD(Mailbox, R"(json:"Mailbox")"),
          KV_FIELD(Account, R"(json:"Account")"), KV_FIELD(Node, R"(json:"Node")"), KV_FIELD(Burst, R"(json:"Burst")"),
          KV_FIELD(Message, R"(json:"Message")"), KV_FIELD(BurstMessage, R"(json:"BurstMessage")"),
          KV_FIELD(MailboxRates, R"(json:"MailboxRates")"), KV_FIELD(AccountRates, R"(json:"AccountRates")"),
          KV_FIELD(BurstRates, R"(json:"BurstRates")"));

// The refusal texts the mail statistics look for in the mail log.
inline constexpr const char* kHourlyLimitMessage = "Kelvra: hourly sending limit reached, please try again later";
inline constexpr const char* kBurstLimitMessage = "Kelvra: sending too fast, please try again shortly";

KelvraMailLuaData kelvraMailLuaData(const MailLimitOverrides& o);
RatelimitData ratelimitData(const state::NodeState& node, const MailLimitOverrides& o);

// ---- operations -------------------------------------------------------------------

base::Result<MailLimitsView> mailLimitsShow(opreg::Ctx& ctx, const MailLimitsShowParams& p);
base::Result<MailLimitsView> mailLimitsSet(opreg::Ctx& ctx, const MailLimitsSetParams& p);
base::Result<MailLimitHits> mailLimitsHits(opreg::Ctx& ctx, const MailLimitsHitsParams& p);
void registerMailLimits();

}  // namespace kelvra::mail
