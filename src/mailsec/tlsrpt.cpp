/*
 * Turns one TLS report document into a TLSReport, and folds many such reports into one summary.
 * Parsing goes through a Reader that finds members without regard to case and remembers the first
 * type error; later reads then give empty values, so the parser walks the whole document and
 * checks for an error once at the end. Failure details are merged by result type and host while
 * parsing, and by result type alone in the summary. Both lists are sorted the same way.
 */
#include "mailsec/tlsrpt.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/strconv.hpp"
#include "mailsec/aggregate.hpp"

namespace kelvra::mailsec {
namespace {

using base::Node;
using Kind = Node::Kind;

// A member's value by name without regard to case (the last one wins, as a
// decoder that overwrites would); null counts as absent.
const Node* member(const Node& obj, std::string_view name) {
  // `name` must be given in lower case, since only the document's key is folded. A later null
  // hides an earlier value: {"a":1,"A":null} reads as absent.
  const Node* found = nullptr;
  for (auto& [k, v] : obj.members)
    if (k.size() == name.size() && base::ascii::ToLower(k) == name) found = &v;
  return found && found->kind != Kind::Null ? found : nullptr;
}

// Reads the document's members, checking the type of each listed one.
class Reader {
 public:
  // The first error sticks. Once it is set, `get` returns null, `str` an empty string and `num` 0,
  // so callers may go on reading and test it once.
  base::Error err;

  const Node* get(const Node& obj, std::string_view name, Kind kind) {
    const Node* v = member(obj, name);
    if (!v || err) return nullptr;
    if (v->kind != kind) {
      err = base::Errorf("json: cannot read %q: wrong type", std::string(name));
      return nullptr;
    }
    return v;
  }
  std::string str(const Node& obj, std::string_view name) {
    auto v = get(obj, name, Kind::String);
    return v ? v->text : std::string();
  }
  // An absent or null number reads as 0 without an error; text that does not parse as a 64-bit
  // integer is an error.
  int64_t num(const Node& obj, std::string_view name) {
    auto v = get(obj, name, Kind::Number);
    if (!v) return 0;
    auto n = base::ParseInt(v->text, 64);
    if (!n) {
      err = base::Errorf("json: cannot read %q: %w", std::string(name), n.error());
      return 0;
    }
    return *n;
  }
  // A list whose items are all of one kind (Null items are allowed).
  const Node* list(const Node& obj, std::string_view name, Kind item) {
    // Null items pass the check, so a caller that walks the list must skip them itself.
    auto v = get(obj, name, Kind::List);
    if (!v) return nullptr;
    for (auto& i : v->items)
      if (i.kind != item && i.kind != Kind::Null) {
        err = base::Errorf("json: cannot read %q: wrong type", std::string(name));
        return nullptr;
      }
    return v;
  }
};

// Most sessions first, ties in order of result type.
void sortFailures(std::vector<TLSFailure>& f) {
  std::sort(f.begin(), f.end(), [](auto& a, auto& b) {
    return a.Sessions != b.Sessions ? a.Sessions > b.Sessions : a.ResultType < b.ResultType;
  });
}

}  // namespace

base::Time parseRFC3339(std::string_view text, base::Time fallback) {
  auto t = base::ParseRFC3339(base::ascii::TrimSpace(text));
  return t ? t->UTC() : fallback.UTC();
}

base::Result<TLSReport> ParseTLSReport(std::string_view domain, std::string_view document, base::Time now) {
  // Gives JSON errors and type errors one common prefix.
  auto fail = [](base::Error e) { return base::Fail(base::Errorf("not a TLS-RPT report: %w", e)); };
  auto doc = base::ParseJSON(document);
  if (!doc) return fail(doc.error());
  if (doc->kind != Kind::Map) return fail(base::New("json: the document is not an object"));
  Reader rd;
  const Node& root = *doc;
  std::string org = rd.str(root, "organization-name"), contact = rd.str(root, "contact-info"),
              reportID = rd.str(root, "report-id");
  std::string start, end;
  if (auto dr = rd.get(root, "date-range", Kind::Map)) {
    start = rd.str(*dr, "start-datetime");
    end = rd.str(*dr, "end-datetime");
  }
  TLSReport r;
  std::map<std::pair<std::string, std::string>, int64_t> failures;
  size_t npolicies = 0;
  if (auto pols = rd.list(root, "policies", Kind::Map)) {
    for (auto& p : pols->items) {
      if (p.kind == Kind::Null) continue;
      // Null items are not counted but an empty object is, so without a report id [null] is
      // refused below while [{}] is accepted.
      ++npolicies;
      if (auto pol = rd.get(p, "policy", Kind::Map)) {
        std::string type = rd.str(*pol, "policy-type");
        // This value and the next are dropped; reading them only checks their types. A
        // "policy-string" that is a plain string, for instance, refuses the report.
        rd.str(*pol, "policy-domain");
        rd.list(*pol, "policy-string", Kind::String);
        // The first policy with a type that is not empty names the report's type: "" followed by
        // "STS" gives "sts".
        if (r.PolicyType.empty()) r.PolicyType = base::ascii::TrimmedLower(type);
      }
      if (auto sum = rd.get(p, "summary", Kind::Map)) {
        r.Success += rd.num(*sum, "total-successful-session-count");
        r.Failure += rd.num(*sum, "total-failure-session-count");
      }
      if (auto details = rd.list(p, "failure-details", Kind::Map)) {
        for (auto& d : details->items) {
          if (d.kind == Kind::Null) continue;
          std::string type = base::ascii::TrimmedLower(rd.str(d, "result-type"));
          if (type.empty()) type = "unknown";
          std::string host = base::ascii::TrimmedLower(rd.str(d, "receiving-mx-hostname"));
          rd.str(d, "sending-mta-ip");
          int64_t n = rd.num(d, "failed-session-count");
          // A listed failure counts as at least one session, so an absent, zero or negative count
          // adds 1. Entries with the same type and host add up: counts of 2 and 0 give 3.
          failures[{type, host}] += n > 0 ? n : 1;
        }
      }
    }
  }
  // Must come before `r` is used, because after an error the remaining fields were read as empty
  // or zero.
  if (rd.err) return fail(rd.err);
  if (reportID.empty() && npolicies == 0)
    return base::Fail(base::New("not a TLS-RPT report: no report id and no policies"));

  std::string reporter = base::ascii::Trimmed(org);
  if (reporter.empty()) reporter = base::ascii::Trimmed(contact);
  if (reporter.empty()) reporter = "unknown";
  std::string id = base::ascii::Trimmed(reportID);
  // Without a report id, the dates as written, untrimmed, stand in for it, which keeps reports of
  // different periods apart under one reporter.
  if (id.empty()) id = start + "-" + end;
  r.Org = reporter;
  // Only the reporter is folded to lower case; ids that differ in case remain different reports.
  r.Key = base::ascii::ToLower(reporter) + "|" + id;
  r.Domain = base::ascii::ToLower(domain);
  r.ReportID = id;
  r.Begin = parseRFC3339(start, now);
  r.End = parseRFC3339(end, now);
  r.ReceivedAt = now.UTC();
  for (auto& [k, n] : failures) r.Failures.push_back({k.first, n, k.second});
  sortFailures(r.Failures);
  return r;
}

// `domain` is only a label here: the reports are not filtered by it, so the caller passes those
// that belong to it. With no reports, First and Last stay zero times.
TLSSummary SummariseTLS(std::string_view domain, const std::vector<TLSReport>& reports) {
  TLSSummary s;
  s.Domain = base::ascii::ToLower(domain);
  s.Reports = int64_t(reports.size());
  std::set<std::string> reporters;
  std::map<std::string, int64_t> byType;
  for (auto& r : reports) {
    s.Success += r.Success;
    s.Failure += r.Failure;
    // Reporters are told apart by their exact name, case included, and come out of the set sorted
    // and without repeats.
    reporters.insert(r.Org);
    widenWindow(s.First, s.Last, r.Begin, r.End);
    for (auto& f : r.Failures) byType[f.ResultType] += f.Sessions;
  }
  // The host is left empty because one entry now covers all hosts of its type; the JSON then omits
  // it.
  for (auto& [t, n] : byType) s.Failures.push_back({t, n, ""});
  sortFailures(s.Failures);
  s.Reporters.assign(reporters.begin(), reporters.end());
  return s;
}

}  // namespace kelvra::mailsec
