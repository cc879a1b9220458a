/*
 * Turns DMARC aggregate report XML into AggregateReport values and sums up many of them.
 * ParseAggregate loads the document with entity expansion switched off, has referencesKnown check
 * the references, and only then reads fields through child, textAt and text, which tolerate
 * missing elements. Summarise folds parsed reports into totals, day buckets and per-source counts;
 * it compares results and groups addresses as plain strings, so it relies on the parser having
 * lowercased and normalised them.
 */
#include "mailsec/aggregate.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <pugixml.hpp>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "base/utf8.hpp"

namespace kelvra::mailsec {
namespace {

// Drops a namespace prefix, so ns:record and record are read alike.
std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Expands the predefined entities and character references of raw text; any
// other reference (an entity a document type would declare) is refused.
bool unescape(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '&') {
      out->push_back(c);
      continue;
    }
    auto semi = in.find(';', i + 1);
    if (semi == std::string_view::npos) return false;
    std::string_view ref = in.substr(i + 1, semi - i - 1);
    i = semi;
    if (ref == "lt") out->push_back('<');
    else if (ref == "gt") out->push_back('>');
    else if (ref == "amp") out->push_back('&');
    else if (ref == "apos") out->push_back('\'');
    else if (ref == "quot") out->push_back('"');
    else if (ref.size() >= 2 && ref[0] == '#') {
      uint32_t cp = 0;
      bool hex = ref[1] == 'x';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      // Eight digits at most keep cp within 32 bits, FFFFFFFF being the largest value. For
      // example, the reference #x41 has the digits 41 and gives 4 * 16 + 1 = 65, the letter A.
      if (digits.empty() || digits.size() > 8) return false;
      for (char d : digits) {
        int v;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        else return false;
        cp = cp * (hex ? 16 : 10) + v;
      }
      if (cp == 0 || !base::utf8::ValidRune(cp)) return false;
      base::utf8::AppendRune(*out, cp);
    } else {
      return false;
    }
  }
  return true;
}

// Every text and attribute value of the tree holds only references we expand.
bool referencesKnown(pugi::xml_node root) {
  std::string scratch;
  // An explicit stack, so deep nesting in a report uses the heap rather than the call stack. CDATA
  // is not checked, because an ampersand there is literal text.
  std::vector<pugi::xml_node> stack{root};
  while (!stack.empty()) {
    auto n = stack.back();
    stack.pop_back();
    if (n.type() == pugi::node_pcdata && !unescape(n.value(), &scratch)) return false;
    for (auto a : n.attributes())
      if (!unescape(a.value(), &scratch)) return false;
    for (auto c : n.children()) stack.push_back(c);
  }
  return true;
}

// Finds the first direct child element of that name. No match gives a null node, which has no
// children itself, so lookups can be chained through missing elements without a check at each
// level.
pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  return {};
}

// The element's own character data (text and CDATA children), expanded.
std::string text(pugi::xml_node n) {
  std::string out, part;
  for (auto c : n.children()) {
    if (c.type() == pugi::node_pcdata) {
      unescape(c.value(), &part);  // checked before any text is read
      out += part;
    } else if (c.type() == pugi::node_cdata) {
      out += c.value();
    }
  }
  return out;
}

std::string textAt(pugi::xml_node n, std::string_view a, std::string_view b = {}) {
  auto c = child(n, a);
  if (!b.empty()) c = child(c, b);
  return c ? text(c) : std::string();
}

// A missing or malformed number counts as 0, unlike in dateField, where malformed text fails the
// whole report.
int64_t intOr0(std::string_view s) {
  auto v = base::ParseInt(base::ascii::TrimSpace(s), 64);
  return v ? *v : 0;
}

base::Result<int64_t> dateField(std::string_view s) {
  auto t = base::ascii::TrimSpace(s);
  if (t.empty()) return 0;
  auto v = base::ParseInt(t, 64);
  if (!v) return base::Fail(v.error());
  return *v;
}

base::Error unreadable(std::string_view why) {
  return base::Errorf("not a DMARC aggregate report: %w", base::New(std::string(why)));
}

}  // namespace

// A zero time stands for not set: an unset begin never replaces a known first, while a zero first
// takes whatever begin is. A known first only moves back and last only moves forward.
void widenWindow(base::Time& first, base::Time& last, base::Time begin, base::Time end) {
  if (first.IsZero() || (!begin.IsZero() && begin.Before(first))) first = begin;
  if (end.After(last)) last = end;
}

// Year-first days sort as text in date order, so the bucket map in Summarise comes out
// chronologically.
std::string dayOf(base::Time t) { return t.UTC().Format("2006-01-02"); }

// Gives one spelling per address, so that rows from one sender group under one source: an
// IPv4-mapped IPv6 address becomes plain IPv4, and other IPv6 text is rewritten in the form
// inet_ntop prints. Text that is no address is kept, trimmed and cut to 64 bytes.
std::string normaliseIP(std::string_view text) {
  std::string t(base::ascii::TrimSpace(text));
  char buf[INET6_ADDRSTRLEN];
  unsigned char addr[16];
  if (inet_pton(AF_INET, t.c_str(), addr) == 1) {
    if (inet_ntop(AF_INET, addr, buf, sizeof buf)) return buf;
  } else if (inet_pton(AF_INET6, t.c_str(), addr) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, addr)) {
      if (inet_ntop(AF_INET, addr + 12, buf, sizeof buf)) return buf;
    } else if (inet_ntop(AF_INET6, addr, buf, sizeof buf)) {
      return buf;
    }
  }
  if (t.size() > 64) t.resize(64);
  return t;
}

// A percentage alone does not count as a policy. With P reject, no SP, ADKIM r, ASPF s and 100
// percent the key is reject||r|s|100; the empty place keeps the fields from shifting.
std::string policyKey(const AggregatePolicy& p) {
  if (p.P.empty() && p.SP.empty() && p.ADKIM.empty() && p.ASPF.empty()) return {};
  return p.P + "|" + p.SP + "|" + p.ADKIM + "|" + p.ASPF + "|" + std::to_string(p.Percentage);
}

base::Result<AggregateReport> ParseAggregate(std::string_view domain, std::string_view document, base::Time now) {
  pugi::xml_document doc;
  // Escapes are expanded by us, so that an undeclared or DOCTYPE-declared
  // entity is refused instead of being kept as text; the DOCTYPE is skipped.
  unsigned opts = (pugi::parse_default | pugi::parse_ws_pcdata_single) & ~pugi::parse_escapes;
  auto res = doc.load_buffer(document.data(), document.size(), opts, pugi::encoding_utf8);
  if (!res) return base::Fail(unreadable(res.description()));
  pugi::xml_node root = doc.document_element();
  if (!root) return base::Fail(unreadable("no root element"));
  if (localName(root.name()) != "feedback")
    return base::Fail(unreadable(base::Sprintf("expected element <feedback> but have <%s>", root.name())));
  // Must come before any text is read: text ignores the result of unescape and would keep whatever
  // was expanded before a bad reference.
  if (!referencesKnown(doc)) return base::Fail(unreadable("entity reference not allowed"));

  auto meta = child(root, "report_metadata");
  std::string orgName = textAt(meta, "org_name"), email = textAt(meta, "email"), reportID = textAt(meta, "report_id");
  auto range = child(meta, "date_range");
  auto begin = dateField(textAt(range, "begin"));
  if (!begin) return base::Fail(base::Errorf("not a DMARC aggregate report: %w", begin.error()));
  auto end = dateField(textAt(range, "end"));
  if (!end) return base::Fail(base::Errorf("not a DMARC aggregate report: %w", end.error()));
  if (reportID.empty() && orgName.empty())
    return base::Fail(base::New("not a DMARC aggregate report: no report metadata"));

  AggregateReport r;
  std::string reporter = base::ascii::Trimmed(orgName);
  if (reporter.empty()) reporter = base::ascii::Trimmed(email);
  if (reporter.empty()) reporter = "unknown";
  r.Org = reporter;
  std::string id = base::ascii::Trimmed(reportID);
  // Without a report ID the date range identifies the report: begin 1700000000 and end 1700086400
  // give 1700000000-1700086400, with an absent date written as 0.
  if (id.empty()) id = std::to_string(*begin) + "-" + std::to_string(*end);
  r.Key = base::ascii::ToLower(reporter) + "|" + id;
  r.Domain = base::ascii::ToLower(domain);
  r.Email = base::ascii::Trimmed(email);
  r.ReportID = id;
  r.ReceivedAt = now.UTC();
  // A missing begin falls back to the time received and a missing end to Begin, so Begin must be
  // set first.
  r.Begin = *begin == 0 ? r.ReceivedAt : base::Time::Unix(*begin);
  r.End = *end == 0 ? r.Begin : base::Time::Unix(*end);

  auto pol = child(root, "policy_published");
  r.Policy.Domain = base::ascii::TrimmedLower(textAt(pol, "domain"));
  r.Policy.P = base::ascii::TrimmedLower(textAt(pol, "p"));
  r.Policy.SP = base::ascii::TrimmedLower(textAt(pol, "sp"));
  r.Policy.ADKIM = base::ascii::TrimmedLower(textAt(pol, "adkim"));
  r.Policy.ASPF = base::ascii::TrimmedLower(textAt(pol, "aspf"));
  r.Policy.Percentage = intOr0(textAt(pol, "pct"));

  std::vector<AggregateRow> rows;
  for (auto rec : root.children()) {
    if (rec.type() != pugi::node_element || localName(rec.name()) != "record") continue;
    // Tested before the record is read, so a report with exactly kMaxAggregateRecords stays
    // complete and one more sets Truncated. Messages and Passed then cover the kept rows only.
    if (rows.size() == kMaxAggregateRecords) {
      r.Truncated = true;
      break;
    }
    AggregateRow row;
    auto rw = child(rec, "row");
    // A missing, malformed, zero or negative count is taken as 1, so each record weighs at least
    // one message.
    row.Count = std::max<int64_t>(intOr0(textAt(rw, "count")), 1);
    row.SourceIP = normaliseIP(textAt(rw, "source_ip"));
    auto ev = child(rw, "policy_evaluated");
    row.Disposition = base::ascii::TrimmedLower(textAt(ev, "disposition"));
    row.DKIM = base::ascii::TrimmedLower(textAt(ev, "dkim"));
    row.SPF = base::ascii::TrimmedLower(textAt(ev, "spf"));
    row.HeaderFrom = base::ascii::TrimmedLower(textAt(rec, "identifiers", "header_from"));
    auto auth = child(rec, "auth_results");
    // Only the first dkim result is kept when a record lists several; the same goes for spf.
    if (auto d = child(auth, "dkim")) {
      row.DKIMDomain = base::ascii::TrimmedLower(textAt(d, "domain"));
      row.DKIMSelector = base::ascii::Trimmed(textAt(d, "selector"));
      row.DKIMResult = base::ascii::TrimmedLower(textAt(d, "result"));
    }
    if (auto s = child(auth, "spf")) {
      row.SPFDomain = base::ascii::TrimmedLower(textAt(s, "domain"));
      row.SPFResult = base::ascii::TrimmedLower(textAt(s, "result"));
    }
    if (row.Disposition.empty()) row.Disposition = "none";
    r.Messages += row.Count;
    if (row.Aligned()) r.Passed += row.Count;
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.Count > b.Count; });
  // Rows stays unset for a report without records, which Summarise tests for.
  if (!rows.empty()) r.Rows = std::move(rows);
  return r;
}

// The domain only labels the result; the reports are not filtered by it.
Summary Summarise(std::string_view domain, const std::vector<AggregateReport>& reports, int limit) {
  Summary s;
  s.Domain = base::ascii::ToLower(domain);
  s.Reports = int64_t(reports.size());
  std::set<std::string> reporters;
  std::map<std::string, AggregatePolicy> policies;
  std::map<std::string, Bucket> buckets;
  std::map<std::string, Source> sources;
  for (auto& rep : reports) {
    s.Messages += rep.Messages;
    s.Passed += rep.Passed;
    reporters.insert(rep.Org);
    if (auto k = policyKey(rep.Policy); !k.empty()) policies[k] = rep.Policy;
    widenWindow(s.First, s.Last, rep.Begin, rep.End);
    // The whole report counts for the UTC day it begins on, even when it runs past midnight. The
    // bucket is made before the Rows check, so a day whose reports have no rows still appears.
    std::string day = dayOf(rep.Begin);
    Bucket& b = buckets[day];
    b.Day = day;
    if (!rep.Rows) continue;
    for (auto& row : *rep.Rows) {
      auto [it, fresh] = sources.try_emplace(row.SourceIP);
      Source& src = it->second;
      if (fresh) {
        src.SourceIP = row.SourceIP;
        src.First = rep.Begin;
        src.Last = rep.End;
      }
      src.Messages += row.Count;
      b.Messages += row.Count;
      widenWindow(src.First, src.Last, rep.Begin, rep.End);
      if (std::find(src.Reporters.begin(), src.Reporters.end(), rep.Org) == src.Reporters.end())
        src.Reporters.push_back(rep.Org);
      auto add = [&](int64_t Source::*sf, int64_t Bucket::*bf) {
        src.*sf += row.Count;
        b.*bf += row.Count;
      };
      if (row.Aligned()) add(&Source::Passed, &Bucket::Passed);
      if (row.DKIM == "pass") add(&Source::DKIMPassed, &Bucket::DKIMPassed);
      if (row.SPF == "pass") add(&Source::SPFPassed, &Bucket::SPFPassed);
      if (row.Disposition == "reject") add(&Source::Rejected, &Bucket::Rejected);
      if (row.Disposition == "quarantine") add(&Source::Quarantined, &Bucket::Quarantined);
    }
  }
  for (auto& [ip, src] : sources) {
    std::sort(src.Reporters.begin(), src.Reporters.end());
    s.Sources.push_back(std::move(src));
  }
  // Sources arrive from the map in order of address text, and the stable sort keeps that order
  // among equal message counts.
  std::stable_sort(s.Sources.begin(), s.Sources.end(), [](auto& a, auto& b) { return a.Messages > b.Messages; });
  // Cut after sorting, so the largest senders remain; a limit of 0 or less keeps all. Totals and
  // buckets are already counted and still include the sources cut here.
  if (limit > 0 && size_t(limit) < s.Sources.size()) s.Sources.resize(size_t(limit));
  for (auto& [d, b] : buckets) s.Buckets.push_back(b);
  for (auto& [k, p] : policies) s.Policies.push_back(p);
  s.Reporters.assign(reporters.begin(), reporters.end());
  return s;
}

}  // namespace kelvra::mailsec
