// Autoresponders: a mailbox's vacation reply. The row of the mail
// database's `autoresponders` table is the reply's one source; the mail
// reconcile turns every active row whose mailbox is active into a Sieve
// script (vacation, with a date window when one is set) in the mailbox's
// sieve-before directory, and removes the scripts no longer wanted.
//
// set and clear change the row and then run the node-wide reconcile; list
// and show only read. Mutations hold the node write lock, as does every
// reconcile.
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

inline constexpr const char* kAutoresponderScript = "kelvra-autoresponder.sieve";

struct AutoresponderView {
  std::string Address;
  std::string Subject;
  std::string Message;
  std::string Start;
  std::string End;
  int64_t Interval = 0;
  std::string State;
  std::string Text() const;
};
KV_RECORD(AutoresponderView, KV_FIELD(Address, R"(json:"address")"), KV_FIELD(Subject, R"(json:"subject")"),
          KV_FIELD(Message, R"(json:"message,omitempty")"), KV_FIELD(Start, R"(json:"start")"),
          KV_FIELD(End, R"(json:"end")"), KV_FIELD(Interval, R"(json:"interval_days")"),
          KV_FIELD(State, R"(json:"state")"));

struct AutoresponderList {
  std::vector<AutoresponderView> Views;
  std::string Text() const;
};
KV_LIST_RECORD(AutoresponderList, Views)

struct AutoresponderListParams {
  std::string Domain;
};
KV_RECORD(AutoresponderListParams, KV_FIELD(Domain, R"(json:"domain" arg:"1" default:"" doc:"Show only this domain")"));

struct AutoresponderShowParams {
  std::string Address;
};
KV_RECORD(AutoresponderShowParams, KV_FIELD(Address, R"(json:"address" arg:"1" doc:"Mailbox to inspect")"));

struct AutoresponderClearParams {
  std::string Address;
};
KV_RECORD(AutoresponderClearParams, KV_FIELD(Address, R"(json:"address" arg:"1" doc:"Mailbox to stop replying from")"));

struct AutoresponderSetParams {
  std::string Address;
  std::string Subject;
  std::string Message;
  std::string Start;
  std::string End;
  int64_t Interval = 1;
};
KV_RECORD(AutoresponderSetParams, KV_FIELD(Address, R"(json:"address" arg:"1" doc:"Mailbox the reply is sent from")"),
          KV_FIELD(Subject,
                   R"(json:"subject" cli:"subject" required:"--subject is required" doc:"Subject of the reply")"),
          KV_FIELD(Message, R"(json:"message" cli:"message" )"
                            R"(doc:"Body of the reply; use @ to read from a file, e.g. @/tmp/ooo.txt")"),
          KV_FIELD(Start, R"t(json:"start" cli:"start" doc:"First day the reply is sent (YYYY-MM-DD)")t"),
          KV_FIELD(End, R"t(json:"end" cli:"end" doc:"Last day the reply is sent (YYYY-MM-DD)")t"),
          KV_FIELD(Interval, R"(json:"interval_days" cli:"interval" default:"1" )"
                             R"(doc:"Days before the same sender is answered again")"));

// The text of a Sieve script answering mail for the address: CR LF lines,
// "vacation" alone without a window, with "date" and "relational" and the
// window's conditions when a start or an end (YYYY-MM-DD) is set.
std::string autoresponderSieve(std::string_view address, std::string_view subject, std::string_view message,
                               std::string_view start, std::string_view end, int64_t interval);
// A Sieve quoted string on one line: line breaks become blanks, backslashes
// and double quotes are escaped.
std::string sieveString(std::string_view text);
// A Sieve multi-line string ("text:" ... "."): CR LF, LF and a lone CR
// each end a line, a line beginning with "." is dot-stuffed.
std::string sieveText(std::string_view text);

// Whether the text is a calendar day written YYYY-MM-DD.
bool isCalendarDate(std::string_view text);
// A text field as the mail database's rows carry it, unescaped in one pass:
// "\\" a backslash, "\n" a line feed, "\t" a tab.
std::string unescapeField(std::string_view field);

// Writes the script of every active autoresponder of an active mailbox and
// removes the others' (with their compiled forms). A mailbox whose script
// cannot be written is a warning on ctx and keeps whatever it has; only a
// database that cannot be read ends the pass.
base::Error reconcileAutoresponders(const opreg::Ctx& ctx);

base::Result<AutoresponderList> autoresponderList(opreg::Ctx& ctx, const AutoresponderListParams& p);
base::Result<AutoresponderView> autoresponderShow(opreg::Ctx& ctx, const AutoresponderShowParams& p);
base::Result<AutoresponderView> autoresponderSet(opreg::Ctx& ctx, const AutoresponderSetParams& p);
base::Result<AutoresponderView> autoresponderClear(opreg::Ctx& ctx, const AutoresponderClearParams& p);

}  // namespace kelvra::mail
