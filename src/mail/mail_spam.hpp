// A mailbox's spam settings (filter on or off, threshold, action: three
// columns of its `mailboxes` row) and its sender rules (rows of
// `sender_rules`: senders always allowed or always blocked, by address or
// by whole domain). Every change is followed at once by the spam filter
// through mailFilterApply; no node-wide reconcile runs.
//
// set, add and remove hold the node write lock, so a rule count and the
// write after it never interleave with another change; show and list read
// without it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::mail {

// The most sender rules one mailbox may hold.
inline constexpr int kSenderRuleLimit = 200;

struct MailboxSpam {
  std::string Address;
  bool Enabled = false;
  int64_t Threshold = 0;
  std::string Action;
  bool Defaults = false;
  int64_t Allow = 0;
  int64_t Block = 0;
  std::string Text() const;
};
KV_RECORD(MailboxSpam, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Enabled, R"(json:"enabled")"),
          KV_FIELD(Threshold, R"(json:"threshold")"), KV_FIELD(Action, R"(json:"action")"),
          KV_FIELD(Defaults, R"(json:"defaults")"), KV_FIELD(Allow, R"(json:"allow_rules")"),
          KV_FIELD(Block, R"(json:"block_rules")"));

struct SenderRule {
  std::string Pattern;
  std::string Kind;
  std::string Scope;
};
KV_RECORD(SenderRule, KV_FIELD(Pattern, R"(json:"pattern")"), KV_FIELD(Kind, R"(json:"kind")"),
          KV_FIELD(Scope, R"(json:"scope")"));

// mailbox.senders.list's result, a JSON array.
struct SenderRuleList {
  std::vector<SenderRule> Rules;
  std::string Text() const;
};
KV_LIST_RECORD(SenderRuleList, Rules)

#define KELVRA_SPAM_ADDRESS KV_FIELD(Address, R"t(json:"address" arg:"1" doc:"Mailbox address (user@domain)")t")

struct MailboxSpamShowParams {
  std::string Address;
};
KV_RECORD(MailboxSpamShowParams, KELVRA_SPAM_ADDRESS);

struct MailboxSendersListParams {
  std::string Address;
};
KV_RECORD(MailboxSendersListParams, KELVRA_SPAM_ADDRESS);

struct MailboxSpamSetParams {
  std::string Address;
  std::string Filter;
  int64_t Threshold = 0;
  std::string Action;
  bool Reset = false;
};
KV_RECORD(MailboxSpamSetParams, KELVRA_SPAM_ADDRESS,
          KV_FIELD(Filter, R"(json:"filter" cli:"filter" default:"" enum:"on,off" )"
                           R"(doc:"Turn the spam filter on or off for this mailbox")"),
          KV_FIELD(Threshold, R"t(json:"threshold" cli:"threshold" )t"
                              R"t(doc:"Score at which the action applies (1-15; omit to leave unchanged)")t"),
          KV_FIELD(Action, R"(json:"action" cli:"action" default:"" enum:"junk,delete,reject" )"
                           R"(doc:"What happens at or above the threshold")"),
          KV_FIELD(Reset, R"(json:"reset" cli:"reset" doc:"Put this mailbox back on the platform defaults")"));

struct MailboxSenderAddParams {
  std::string Address;
  std::string Pattern;
  std::string Kind = "allow";
};
KV_RECORD(MailboxSenderAddParams, KELVRA_SPAM_ADDRESS,
          KV_FIELD(Pattern, R"t(json:"pattern" arg:"2" )t"
                            R"t(doc:"Sender address (friend@example.com) or whole domain (example.com)")t"),
          KV_FIELD(Kind, R"(json:"kind" cli:"kind" default:"allow" enum:"allow,block" )"
                         R"(doc:"Always allow this sender, or always block it")"));

struct MailboxSenderRemoveParams {
  std::string Address;
  std::string Pattern;
  std::string Kind;
};
KV_RECORD(MailboxSenderRemoveParams, KELVRA_SPAM_ADDRESS,
          KV_FIELD(Pattern, R"(json:"pattern" arg:"2" doc:"The sender address or domain to forget")"),
          KV_FIELD(Kind, R"t(json:"kind" cli:"kind" default:"" enum:"allow,block" )t"
                         R"t(doc:"Which list to take it off (both when omitted)")t"));

#undef KELVRA_SPAM_ADDRESS

// The address split and joined again as user@domain; splitAddress's error
// unchanged.
base::Result<std::string> mailboxAddress(std::string_view address);
// The mailbox's settings and rule counts; not_found when it has no row.
base::Result<MailboxSpam> mailboxSpamRow(std::string_view address);
// A sender pattern trimmed, lower-cased and without a leading "@", checked
// to be an address or a domain.
base::Result<std::string> senderPattern(std::string_view text);

base::Result<MailboxSpam> mailboxSpamShow(opreg::Ctx& ctx, const MailboxSpamShowParams& p);
base::Result<MailboxSpam> mailboxSpamSet(opreg::Ctx& ctx, const MailboxSpamSetParams& p);
base::Result<SenderRuleList> mailboxSendersList(opreg::Ctx& ctx, const MailboxSendersListParams& p);
base::Result<SenderRule> mailboxSendersAdd(opreg::Ctx& ctx, const MailboxSenderAddParams& p);
base::Result<SenderRule> mailboxSendersRemove(opreg::Ctx& ctx, const MailboxSenderRemoveParams& p);

}  // namespace kelvra::mail
