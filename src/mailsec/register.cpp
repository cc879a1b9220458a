/*
 * Connects the mail queue, the spam filter, the advisor and the agent to the functions that serve
 * them. Queue and filter operations go to the opreg registry, where one entry ties a name, an HTTP
 * route and a command line to a handler; the two hook functions instead store a callable in an
 * object that belongs to another module. None of this takes effect until the matching function is
 * called.
 */
#include "mailsec/register.hpp"

#include "advisor/hooks.hpp"
#include "agent/serve_hooks.hpp"
#include "mailsec/mail_exposure.hpp"
#include "mailsec/mail_queue.hpp"
#include "mailsec/mail_reports.hpp"
#include "mailsec/mail_rspamd.hpp"
#include "opreg/registry.hpp"
#include "opreg/validator.hpp"

namespace kelvra::mailsec {

namespace {

// One queue operation that changes messages. The plain function pointer makes the handlers share
// one parameter and one result type, so a single Register call in a loop covers them.
struct queueAction {
  const char* verb;
  const char* summary;
  bool destructive;
  base::Result<MailQueueResult> (*handler)(opreg::Ctx&, const MailQueueActionParams&);
};

}  // namespace

void registerMailQueue() {
  opreg::Register<MailQueueListParams, MailQueueView>(
      {.Name = "mail.queue.list", .Summary = "What is waiting in the mail queue (envelope metadata only)",
       .Method = "GET", .Path = "/v1/mail/queue", .CLI = "mail queue list"},
      mailQueueList);
  static constexpr queueAction actions[] = {
      {"deliver", "Attempt delivery of queued messages now", false, mailQueueDeliver},
      {"hold", "Park queued messages so they are not attempted", false, mailQueueHold},
      {"release", "Put held messages back in the queue", false, mailQueueRelease},
      {"delete", "Remove queued messages without telling anybody", true, mailQueueDelete},
      {"bounce", "Give up on queued messages and return them to their senders", true, mailQueueBounce},
  };
  // The verb completes three strings: "hold" gives mail.queue.hold, /v1/mail/queue/hold and "mail
  // queue hold". Renaming a verb therefore changes the operation's name, route and command
  // together.
  for (const queueAction& a : actions)
    opreg::Register<MailQueueActionParams, MailQueueResult>(
        {.Name = std::string("mail.queue.") + a.verb, .Summary = a.summary, .Method = "POST",
         .Path = std::string("/v1/mail/queue/") + a.verb, .CLI = std::string("mail queue ") + a.verb,
         .Mutates = true, .Batch = true, .Destructive = a.destructive, .AIHidden = true},
        a.handler);
}

void registerRspamd() {
  opreg::RegisterEnumMessage({"spam", "ham"}, std::string(kLearnKindRefusal));
  opreg::Register<RspamdStatusParams, RspamdStatus>(
      {.Name = "rspamd.status", .Summary = "Show the spam filter of this node", .Method = "GET", .Path = "/v1/rspamd",
       .CLI = "rspamd status"},
      rspamdStatus);
  opreg::Register<RspamdStatusParams, RspamdSymbols>(
      {.Name = "rspamd.symbols", .Summary = "List the filter's rules and their weights", .Method = "GET",
       .Path = "/v1/rspamd/symbols", .CLI = "rspamd symbols"},
      rspamdSymbols);
  opreg::Register<RspamdHistoryParams, RspamdHistory>(
      {.Name = "rspamd.history", .Summary = "The filter's recent verdicts", .Method = "GET",
       .Path = "/v1/rspamd/history", .CLI = "rspamd history"},
      rspamdHistory);
  opreg::Register<RspamdLearnParams, RspamdLearned>(
      {.Name = "rspamd.learn", .Summary = "Teach the classifier one message", .Method = "POST",
       .Path = "/v1/rspamd/learn", .CLI = "rspamd learn", .Mutates = true, .AIHidden = true,
       .CLIInput = rspamdLearnInput},
      rspamdLearn);
}

void registerAdvisorHooks() { advisor::advisorHooks().mailProbe = measureMailExposureProbe; }

void registerServeHooks() {
  agent::serveHooks().CollectReports = []() -> base::Result<std::vector<std::string>> {
    auto collected = CollectReports();
    if (!collected) return base::Fail(collected.error());
    // Only the warnings leave the hook. The rest of the collection result is dropped with the
    // local, so they can be moved out.
    return std::move(collected->Ingest.Warnings);
  };
}

}  // namespace kelvra::mailsec
