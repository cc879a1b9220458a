// The rows of the node doctor and the advisor: one NodeCheck per finding,
// gathered into NodeHealth. A check fills in its Name, OK, detail and, where
// it judges one, Severity; enrich completes the row from the built-in
// catalogue keyed by the name (id, level, category, advice, link). Most of
// the doctor's own checks give the smaller `check` (no warning, no severity
// of its own), which becomes a NodeCheck when it joins the report. The
// catalogue and the separator messages are constants; any thread may read
// them.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/record.hpp"
#include "opreg/message.hpp"

namespace kelvra::advisor {

struct NodeCheck {
  std::string ID, Name, Level, Category, Severity;
  bool OK = false;
  std::string Detail;
  std::vector<opreg::Message> DetailMsgs;
  bool Warn = false;
  std::string Advice, ActionLink;

  // Appends translatable detail messages; Detail becomes their joined
  // English texts, unless the row already had a plain Detail, which then
  // grows by the new texts.
  void addDetail(const std::vector<opreg::Message>& msgs);
  // The severity is exactly "warn" or exactly "crit".
  bool Attention() const;
};
KV_RECORD(NodeCheck, KV_FIELD(ID, R"(json:"id,omitempty")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Level, R"(json:"level,omitempty")"), KV_FIELD(Category, R"(json:"category,omitempty")"),
          KV_FIELD(Severity, R"(json:"severity,omitempty")"), KV_FIELD(OK, R"(json:"ok")"),
          KV_FIELD(Detail, R"(json:"detail")"), KV_FIELD(DetailMsgs, R"(json:"detail_msgs,omitempty")"),
          KV_FIELD(Warn, R"(json:"warn,omitempty")"), KV_FIELD(Advice, R"(json:"advice,omitempty")"),
          KV_FIELD(ActionLink, R"(json:"action_link,omitempty")"));

// A doctor row as most checks make it: a plain-text detail (an error's text,
// a name), or the joined texts of its messages.
struct check {
  std::string name;
  bool ok = false;
  std::string detail;
  std::vector<opreg::Message> msgs;

  // The row with its messages; the detail becomes their joined texts.
  static check of(std::string name, bool ok, std::vector<opreg::Message> msgs);
  // The finding row: name, ok, detail and messages, nothing else set.
  NodeCheck toNodeCheck() const;
};

// A failing check of one message; its detail is the message's text.
check failingCheck(std::string name, opreg::Message msg);

// The separators that join the parts of a doctor row's detail:
// "doctor.detail.sepDash" (" — ") and "doctor.detail.sepSemi" ("; ").
const opreg::Message& sepDash();
const opreg::Message& sepSemi();
// The messages with sep between each two.
std::vector<opreg::Message> joinMsgs(const std::vector<opreg::Message>& msgs, const opreg::Message& sep);
// A list of problems as a row says them: the first, then "; " and the next.
std::vector<opreg::Message> joinProblems(const std::vector<opreg::Message>& problems);

// One catalogue record; Link may hold "{node}" for the node's host name and
// is empty when the row links nowhere.
struct checkMeta {
  std::string ID, Category, Advice, Link;
};

// The record of a row name: the exact row, else the first prefix row the
// name starts with, its id then the stem, "." and the slug of the rest.
std::pair<checkMeta, bool> metaFor(std::string_view name);
// The row with what it left empty filled in from the catalogue (an unknown
// name gets "node.config." and its slug, category "config"), the link with
// hostname in place of "{node}", level "node" and the severity its OK and
// Warn ask for. OK, Detail, DetailMsgs and Warn are never changed.
NodeCheck enrich(std::string_view hostname, NodeCheck row);
// The severity a row asks for: its own when it set one, else "crit" when it
// failed, "warn" when it passed with a warning, otherwise "ok".
std::string rowSeverity(const NodeCheck& row);
// The id-safe form of a text: lower-cased, ASCII letters, digits and "."
// kept, every run of anything else one hyphen, no hyphen at either end.
std::string slug(std::string_view text);

// The doctor's answer: every row in the report's order, whether the rows
// that decide health all passed, and the worst severity of all of them.
struct NodeHealth {
  bool Healthy = false;
  std::string Severity;
  std::vector<NodeCheck> Checks;

  // One coloured line per row, then the verdict and, when rows ask for
  // attention, how many.
  std::string Text() const;
  // 0 when healthy, else 1.
  int ExitCode() const { return Healthy ? 0 : 1; }
};
KV_RECORD(NodeHealth, KV_FIELD(Healthy, R"(json:"healthy")"), KV_FIELD(Severity, R"(json:"severity,omitempty")"),
          KV_FIELD(Checks, R"(json:"checks")"));

}  // namespace kelvra::advisor
