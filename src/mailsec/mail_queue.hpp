// The mail queue operations: mail.queue.list shows what waits in the node's
// Postfix queue (envelope data only, through postq::List), and five actions
// deliver, hold, release, delete or bounce named messages or the whole queue
// through Postfix's own postqueue and postsuper. They work on the whole node
// queue and carry no role.
//
// The actions are batch mutations: between two messages they pause 150 ms
// and offer the node write lock (Ctx::Yield). The tool runners, the root
// check and the mail-role check are function values that tests replace
// before any work starts; they are only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "mailsec/postq.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "sys/run.hpp"

namespace kelvra::mailsec {

struct MailQueueListParams {
  std::string Queue;
  std::string Address;
  std::string ID;
  int64_t Limit = 0;
};
KV_RECORD(MailQueueListParams,
          KV_FIELD(Queue, R"(json:"queue" cli:"queue" default:"" enum:"incoming,active,deferred,hold,maildrop" doc:"Only messages in this Postfix queue")"),
          KV_FIELD(Address, R"(json:"address" cli:"address" doc:"Only messages from or to an address containing this text")"),
          KV_FIELD(ID, R"(json:"id" cli:"id" doc:"Only this queue id")"),
          KV_FIELD(Limit, R"t(json:"limit" cli:"limit" doc:"Maximum number of messages (default 200, max 2000)")t"));

struct MailQueueView {
  std::map<std::string, int64_t> Sizes;
  int64_t Total = 0;
  double OldestSeconds = 0;
  std::vector<postq::Message> Messages;
  bool Truncated = false;
  base::Time At;
  std::string Text() const;
};
KV_RECORD(MailQueueView, KV_FIELD(Sizes, R"(json:"sizes")"), KV_FIELD(Total, R"(json:"total")"),
          KV_FIELD(OldestSeconds, R"(json:"oldest_seconds")"), KV_FIELD(Messages, R"(json:"messages")"),
          KV_FIELD(Truncated, R"(json:"truncated")"), KV_FIELD(At, R"(json:"at")"));

struct MailQueueActionParams {
  std::string IDs;
  bool All = false;
  std::string Queue;
};
KV_RECORD(MailQueueActionParams,
          KV_FIELD(IDs, R"(json:"ids" arg:"1" default:"" doc:"Queue ids, comma-separated")"),
          KV_FIELD(All, R"(json:"all" cli:"all" doc:"Every message instead of named ones")"),
          KV_FIELD(Queue, R"(json:"queue" cli:"queue" default:"" enum:"incoming,active,deferred,hold" doc:"With --all: only this queue")"));

struct MailQueueFailure {
  std::string ID;
  std::string Reason;
};
KV_RECORD(MailQueueFailure, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Reason, R"(json:"reason")"));

struct MailQueueResult {
  std::string Action;
  std::string Scope;  // "messages" or "queue"
  std::vector<std::string> Messages;
  int64_t Count = 0;
  std::vector<MailQueueFailure> Failed;
  std::vector<MailQueueFailure> Warnings;
  std::string Detail;
  std::string Text() const;
};
KV_RECORD(MailQueueResult, KV_FIELD(Action, R"(json:"action")"), KV_FIELD(Scope, R"(json:"scope")"),
          KV_FIELD(Messages, R"(json:"messages,omitempty")"), KV_FIELD(Count, R"(json:"count")"),
          KV_FIELD(Failed, R"(json:"failed,omitempty")"), KV_FIELD(Warnings, R"(json:"warnings,omitempty")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"));

// What one action does: `single` acts on one message (a non-empty remark
// is success with a warning), `wide` on the whole queue or one queue of it;
// `past` is the verb for the log; a non-empty `noQueueWith` refuses --all
// together with --queue.
struct queueVerb {
  std::function<base::Result<std::string>(const std::string& id)> single;
  std::function<base::Error(const std::string& queue)> wide;
  std::string past;
  std::string noQueueWith;
};
// deliver, hold, release, delete and bounce; built once.
const std::map<std::string, queueVerb>& queueVerbs();

// The replaceable steps.
extern std::function<base::Error(const sys::Args&)> postqueueRun;
extern std::function<base::Error(const sys::Args&)> postsuperRun;
extern std::function<base::Error()> queueRequireRoot;
extern std::function<base::Result<state::NodeState>()> queueRequireMailRole;
// The pause before each named message but the first.
extern base::Duration queuePause;

// The ids of a comma-separated text: trimmed, blanks skipped, repeats
// dropped, at most 2000; invalid_parameter on "ids" otherwise.
base::Result<std::vector<std::string>> parseQueueIDs(std::string_view text);
// The tool's trimmed standard output and error; killed with its process
// group at the deadline.
sys::Captured runPostfix(const std::string& tool, base::Duration deadline, const sys::Args& args);
// The sum of the "postsuper: ...: N message(s)" summary lines, and whether
// there was any.
std::pair<int64_t, bool> postsuperCount(std::string_view output);
// The lower-cased sender or any recipient contains the needle.
bool matchesAddress(std::string_view needle, const postq::Message& m);

// The deadline of a postqueue or postsuper run: 15 minutes when the vector
// holds "ALL" or "-f", else 1 minute.
base::Duration postfixDeadline(const sys::Args& args);

base::Result<MailQueueView> mailQueueList(opreg::Ctx& ctx, const MailQueueListParams& p);
// The view of a listing taken at `at`.
base::Result<MailQueueView> queueView(const std::vector<postq::Message>& listing, const MailQueueListParams& p,
                                      base::Time at);
base::Result<MailQueueResult> runQueueAction(opreg::Ctx& ctx, const std::string& verb, std::string_view ids,
                                             bool all, const std::string& queue);
base::Result<MailQueueResult> mailQueueDeliver(opreg::Ctx& ctx, const MailQueueActionParams& p);
base::Result<MailQueueResult> mailQueueHold(opreg::Ctx& ctx, const MailQueueActionParams& p);
base::Result<MailQueueResult> mailQueueRelease(opreg::Ctx& ctx, const MailQueueActionParams& p);
base::Result<MailQueueResult> mailQueueDelete(opreg::Ctx& ctx, const MailQueueActionParams& p);
base::Result<MailQueueResult> mailQueueBounce(opreg::Ctx& ctx, const MailQueueActionParams& p);

}  // namespace kelvra::mailsec
