/*
 * Builds the rows of a report and renders the finished one. A row's messages and its plain detail
 * are kept in step here: addDetail and check::of both derive the detail by joining message texts
 * with nothing between them, so any separator has to be a message of its own, which joinMsgs puts
 * in. Text expects severities to be settled already, since it only compares them.
 */
#include "advisor/check.hpp"

#include "base/fmt.hpp"

namespace kelvra::advisor {

void NodeCheck::addDetail(const std::vector<opreg::Message>& msgs) {
  if (msgs.empty()) return;
  // Rebuilding from the whole list discards text written straight into Detail once messages exist.
  // Plain "x" without messages plus "a" takes the other path: Detail is "xa" and DetailMsgs stays
  // empty.
  if (Detail.empty() || !DetailMsgs.empty()) {
    DetailMsgs.insert(DetailMsgs.end(), msgs.begin(), msgs.end());
    Detail.clear();
    for (const auto& m : DetailMsgs) Detail += m.Text;
    return;
  }
  for (const auto& m : msgs) Detail += m.Text;
}

check check::of(std::string name, bool ok, std::vector<opreg::Message> msgs) {
  check c{std::move(name), ok, "", std::move(msgs)};
  // Reads c.msgs because the parameter was moved from above.
  for (const opreg::Message& m : c.msgs) c.detail += m.Text;
  return c;
}

NodeCheck check::toNodeCheck() const { return NodeCheck{.Name = name, .OK = ok, .Detail = detail, .DetailMsgs = msgs}; }

check failingCheck(std::string name, opreg::Message msg) { return check::of(std::move(name), false, {std::move(msg)}); }

const opreg::Message& sepDash() {
  static const opreg::Message m = opreg::New("doctor.detail.sepDash", " \u2014 ");
  return m;
}

const opreg::Message& sepSemi() {
  static const opreg::Message m = opreg::New("doctor.detail.sepSemi", "; ");
  return m;
}

std::vector<opreg::Message> joinMsgs(const std::vector<opreg::Message>& msgs, const opreg::Message& sep) {
  std::vector<opreg::Message> out;
  for (const opreg::Message& m : msgs) {
    // An empty out marks the first message, so three messages give five entries and none gives
    // none.
    if (!out.empty()) out.push_back(sep);
    out.push_back(m);
  }
  return out;
}

std::vector<opreg::Message> joinProblems(const std::vector<opreg::Message>& problems) {
  return joinMsgs(problems, sepSemi());
}

namespace {

// The row's tag, four visible characters in their colour.
std::string tag(const NodeCheck& row) {
  // Tested before the severity: a failed row set to "warn" shows FAIL, yet Text counts it under
  // warn.
  if (!row.OK) return "\x1b[1;31mFAIL\x1b[0m";
  if (row.Severity == "crit") return "\x1b[1;31mCRIT\x1b[0m";
  if (row.Severity == "warn") return "\x1b[1;33mwarn\x1b[0m";
  return "\x1b[1;32m ok \x1b[0m";
}

}  // namespace

std::string NodeHealth::Text() const {
  std::string out;
  int64_t crit = 0, warn = 0;
  for (const NodeCheck& row : Checks) {
    out += base::Sprintf("[%s] %-8s %-20s %s\n", tag(row), row.Category, row.Name, row.Detail);
    if (row.Severity == "crit") crit++;
    if (row.Severity == "warn") warn++;
  }
  out += Healthy ? "\nNode is healthy." : "\none or more checks failed";
  if (crit + warn > 0) out += base::Sprintf(" %d critical, %d to look at (kelvctl doctor --json).", crit, warn);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kelvra::advisor
