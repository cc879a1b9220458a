// The spam filter's operations: rspamd.status, rspamd.symbols and
// rspamd.history ask Rspamd's controller on its socket over HTTP (the
// controller password in the header "Password"); rspamd.learn teaches the
// classifier one message through rspamc. The filter's configuration is the
// mail server's (mail/mail_filter); these only read and teach.
//
// Each read builds its own client and shares nothing. The learn runner and
// the controller's address are function values that tests replace before
// any work starts.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::mailsec {

struct RspamdStatusParams {};
KV_RECORD(RspamdStatusParams);

struct RspamdHistoryParams {
  int64_t Limit = 25;
};
KV_RECORD(RspamdHistoryParams,
          KV_FIELD(Limit, R"t(json:"limit" cli:"limit" default:"25" doc:"How many recent messages to show (max 200)")t"));

struct RspamdLearnParams {
  std::string Kind;
  std::string Message;
  std::string File;
  bool Drain = false;
};
KV_RECORD(RspamdLearnParams,
          KV_FIELD(Kind, R"(json:"kind" arg:"1" enum:"spam,ham" default:"" doc:"Teach the classifier that the message is spam or ham")"),
          KV_FIELD(Message, R"(json:"message" cli:"-" doc:"The message, RFC 5322")"),
          KV_FIELD(File, R"t(json:"message_file" cli:"file" doc:"Read the message from this file (default: stdin). Command line only")t"),
          KV_FIELD(Drain, R"t(json:"drain" cli:"drain" doc:"Instead, hand the messages the mailboxes' Junk moves left in the learning spool to the classifier, each for its own mailbox (the learning service's command)")t"));

struct RspamdStatus {
  bool Running = false;
  std::string Version;
  std::string Error;
  int64_t Scanned = 0;
  std::map<std::string, int64_t> Actions;
  int64_t SpamCount = 0;
  int64_t HamCount = 0;
  int64_t LearnCount = 0;
  int64_t BayesSpam = 0;
  int64_t BayesHam = 0;
  std::map<std::string, double> Thresholds;
  int64_t MailboxRate = 0;
  int64_t AccountRate = 0;
  int64_t NodeRate = 0;
  int64_t DefaultThreshold = 6;
  std::string DefaultAction = "junk";
  int64_t SenderRules = 0;
  std::string Text() const;
};
KV_RECORD(RspamdStatus, KV_FIELD(Running, R"(json:"running")"), KV_FIELD(Version, R"(json:"version")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"), KV_FIELD(Scanned, R"(json:"scanned")"),
          KV_FIELD(Actions, R"(json:"actions")"), KV_FIELD(SpamCount, R"(json:"spam_count")"),
          KV_FIELD(HamCount, R"(json:"ham_count")"), KV_FIELD(LearnCount, R"(json:"learn_count")"),
          KV_FIELD(BayesSpam, R"(json:"bayes_spam")"), KV_FIELD(BayesHam, R"(json:"bayes_ham")"),
          KV_FIELD(Thresholds, R"(json:"thresholds")"), KV_FIELD(MailboxRate, R"(json:"mailbox_rate")"),
          KV_FIELD(AccountRate, R"(json:"account_rate")"), KV_FIELD(NodeRate, R"(json:"node_rate")"),
          KV_FIELD(DefaultThreshold, R"(json:"default_threshold")"),
          KV_FIELD(DefaultAction, R"(json:"default_action")"), KV_FIELD(SenderRules, R"(json:"sender_rules")"));

struct RspamdSymbol {
  std::string Name;
  double Score = 0;
  std::string Group;
  std::string Description;
};
KV_RECORD(RspamdSymbol, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Score, R"(json:"score")"),
          KV_FIELD(Group, R"(json:"group,omitempty")"), KV_FIELD(Description, R"(json:"description,omitempty")"));

struct RspamdSymbols {
  std::vector<RspamdSymbol> Symbols;
  std::string Text() const;
};
KV_LIST_RECORD(RspamdSymbols, Symbols)

struct RspamdMessage {
  std::string At;  // UTC, "YYYY-MM-DD HH:MM:SS"
  std::string From;
  std::string To;
  std::string Action;
  double Score = 0;
  int64_t Size = 0;
  std::string Symbol;
};
KV_RECORD(RspamdMessage, KV_FIELD(At, R"(json:"at")"), KV_FIELD(From, R"(json:"from")"), KV_FIELD(To, R"(json:"to")"),
          KV_FIELD(Action, R"(json:"action")"), KV_FIELD(Score, R"(json:"score")"), KV_FIELD(Size, R"(json:"size")"),
          KV_FIELD(Symbol, R"(json:"symbol,omitempty")"));

struct RspamdHistory {
  std::vector<RspamdMessage> Messages;
  std::string Text() const;
};
KV_LIST_RECORD(RspamdHistory, Messages)

struct RspamdLearned {
  std::string Kind;
  bool Success = false;
  std::string Message;
  std::string Text() const;
};
KV_RECORD(RspamdLearned, KV_FIELD(Kind, R"(json:"kind")"), KV_FIELD(Success, R"(json:"success")"),
          KV_FIELD(Message, R"(json:"message,omitempty")"));

// The controller client, made afresh for each operation.
struct rspamdClient {
  std::string base;         // "http://localhost"
  std::string password;     // the controller password
  std::string unix_socket;  // the controller's socket; "" for TCP (tests)
  // One GET of base+path with the password; the body decoded into the
  // target when one is given and the body is not empty.
  base::Result<std::string> get(const std::string& path) const;
  template <class T>
  base::Error get(const std::string& path, T& target) const;
};
base::Result<rspamdClient> rspamdAPI();

// Where the controller listens (tests point it elsewhere).
// Its socket (sys::kRspamdController), or host:port.
extern std::string rspamdControllerAddress;
// The controller's password: the spam filter's own, set at start-up; unset,
// every call fails.
extern std::function<base::Result<std::string>()> rspamdControllerPassword;
// Drains the learning spool (the mail subsystem's, set at start-up): what it
// learned, in a line. Unset, a drain fails.
extern std::function<base::Result<std::string>(opreg::Ctx& ctx)> rspamdLearnDrain;
// Runs rspamc with the message on standard input and the controller
// password handed over outside the argument vector; its standard output.
extern std::function<base::Result<std::string>(const std::string& message, const std::string& password,
                                               const std::vector<std::string>& args)>
    rspamcRun;

base::Result<RspamdStatus> rspamdStatus(opreg::Ctx& ctx, const RspamdStatusParams& p);
base::Result<RspamdSymbols> rspamdSymbols(opreg::Ctx& ctx, const RspamdStatusParams& p);
base::Result<RspamdHistory> rspamdHistory(opreg::Ctx& ctx, const RspamdHistoryParams& p);
// The refusal of a kind that is neither "spam" nor "ham" (binding gives the
// same words for a kind named on the command line or in a call).
inline constexpr std::string_view kLearnKindRefusal = "learn spam or ham, got %q";
base::Error learnKindRefusal(std::string_view kind);
base::Result<RspamdLearned> rspamdLearn(opreg::Ctx& ctx, const RspamdLearnParams& p);
// The command line's input hook of rspamd.learn: the message from --file
// or standard input.
base::Result<base::Any> rspamdLearnInput(const base::Any& params);

// The sender-rule count as read from the first field: digits only, else 0.
int64_t senderRuleCount(const std::string& field);

}  // namespace kelvra::mailsec
