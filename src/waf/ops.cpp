/*
 * Shows and changes the web application firewall's settings and lists what it caught. A change
 * follows one path: check for root, load the state, validate, save, then let changed() reconcile
 * the machine and answer with a fresh status. The saved state is the source for the rest, since
 * the status view, the mode map and the exclusion index are all rebuilt from it on each call. Hits
 * are read from the audit log and judged against those two maps, so they show today's settings
 * beside yesterday's requests. Registration at the end binds the handlers to their API paths and
 * commands.
 */
#include "waf/ops.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/context.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "base/time.hpp"
#include "lifecycle/reconcile.hpp"
#include "logtail/files.hpp"
#include "logtail/scope.hpp"
#include "logtail/waffold.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/scope.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "waf/waf.hpp"

namespace kelvra::waf {

namespace {

// One row of a lookup table that phraseOf searches. The phrase is dropped into the middle of a
// sentence shown to the operator, so it has to fit the wording around it.
struct mechanismRule {
  int64_t id;
  const char* phrase;
};
// Ids that wafRuleWrite refuses to exclude, for one site or for the machine. Each phrase completes
// "it is how the firewall ...", so it starts with a verb: 200001 gives "it is how the firewall
// reads a JSON request body".
constexpr mechanismRule kMechanismRules[] = {
    {200000, "reads an XML request body"},
    {200001, "reads a JSON request body"},
    {900010, "reads a request body that names no type"},
    {900511, "reads XML attributes"},
    {1000100, "applies the platform's WordPress exception"},
    {1000199, "keeps credentials out of the audit log"},
};
// These may be excluded, unlike the table above, but wafRuleWrite answers with a stronger note.
// The word fills "the ... blocking evaluation", so 949110 reads as "the inbound blocking
// evaluation".
constexpr mechanismRule kBlockingEvaluations[] = {{949110, "inbound"}, {959100, "outbound"}};
// Reported in the status when the engine is LiteSpeed's own; nothing in these functions switches
// the rules off.
const std::vector<int64_t> kLiteSpeedUnsupportedRules = {901340, 901410, 920240, 920539, 922100,
                                                         922120, 922130, 922140, 922150};
// Shown in the status beside the page cache warning, and left out when that warning does not
// apply.
const std::vector<std::string> kNoCachePaths = {"/wp-admin/", "/wp-login.php", "/wp-json/", "/xmlrpc.php"};

// Linear search by id. A null result means the id is not in the table, which lets callers test and
// bind the phrase in a single if.
const char* phraseOf(const mechanismRule* table, size_t n, int64_t id) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].id == id) return table[i].phrase;
  return nullptr;
}

// A version cut before its first "+", "~" or "-".
std::string upstreamOf(const std::string& version) { return version.substr(0, version.find_first_of("+~-")); }

std::vector<std::string> textsOf(const std::vector<opreg::Message>& msgs) {
  std::vector<std::string> out;
  for (const opreg::Message& m : msgs) out.push_back(m.Text);
  return out;
}

// Removes every newline at the end, not just one, so the Text methods can end each row and section
// with "\n" without tracking which comes last.
std::string trimTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Last step of each write. The caller must have saved its change already: a reconcile error is
// returned as a failure, but the saved settings stay as written and are not rolled back here. The
// status is built without a scope, so it lists all domains, including those the change did not
// touch.
base::Result<WAFChanged> changed(opreg::Ctx& ctx, state::NodeState& node, std::string note) {
  if (base::Error err = lifecycle::reconcile(ctx, node)) return base::Fail(err);
  auto status = wafStatusOf(node, std::nullopt);
  if (!status) return base::Fail(status.error());
  return WAFChanged{std::move(*status), std::move(note)};
}

}  // namespace

// ---- status ----

WAFDomainView wafDomainViewOf(const state::NodeState& node, const state::Domain& d) {
  WAFDomainView v;
  v.Domain = d.Name;
  v.Account = d.Account;
  // The mode in force, worked out from the node and the site together; the site's own wish is kept
  // apart in Requested.
  v.Mode = node.WAFModeFor(&d);
  v.Requested = d.WAF.Mode;
  // An empty request means the site follows the node, so it never counts as capped. A site that
  // asks for "block" and runs as "detect" does.
  v.CappedByNode = !v.Requested.empty() && v.Requested != v.Mode;
  v.RemovedRules = sortedRuleIDs(d.WAF.RemovedRules);
  return v;
}

// Without a scope all domains are listed. A scope that is present but empty matches no name, so it
// lists none; the two must not be confused.
base::Result<WAFStatus> wafStatusOf(const state::NodeState& node,
                                    const std::optional<std::vector<std::string>>& scope) {
  WAFStatus s;
  s.AuditLog = kAuditLog;
  s.CRSVersion = wafCRSVersion(node);
  s.CRSInstalled = crsInstalled(s.CRSVersion);
  s.Mode = node.WAF.WAFMode();
  s.Paranoia = node.WAF.ParanoiaOrDefault();
  s.AnomalyThreshold = node.WAF.AnomalyThresholdOrDefault();
  s.RemovedRules = sortedRuleIDs(node.WAF.RemovedRules);
  s.At = textfmt::nowRFC3339();
  s.Node = node.Hostname;
  s.Provider = node.Webserver;
  if (node.Webserver == "litespeed") s.Edition = node.LiteSpeed.Ed();
  // An unsupported node is an answer, not an error. The reason goes into Detail, the mode is
  // forced to "off" whatever node.yaml holds, and returning here leaves out engine, notes and
  // domains.
  if (base::Error err = wafSupportedHere(node)) {
    s.Detail = err.Message();
    s.Mode = "off";
    return s;
  }
  s.Supported = true;
  s.Engine = wafEngineFor(node);
  // This engine is part of the webserver, so there is no package to look for and it counts as
  // installed at once.
  if (s.Engine == "litespeed") {
    s.UnsupportedRules = kLiteSpeedUnsupportedRules;
    s.EngineInstalled = true;
    s.CachedResponsesBypass = node.LiteSpeed.LSCache;
  } else if (s.Engine == "modsecurity3") {
    // The pinned release stands in until both tests below pass: the package has a version and the
    // module is really in place. Only then is the version taken from the package, with its
    // packaging suffix cut off.
    s.EngineVersion = kModSec3Release;
    if (std::string v = modsec3InstalledVersion(); !v.empty() && modsec3Installed()) {
      s.EngineVersion = upstreamOf(v);
      s.EngineInstalled = true;
    }
  } else if (s.Engine == "modsecurity2") {
    s.EngineVersion = kModSec2Release;
    if (std::string v = modsec2InstalledVersion(); !v.empty() && modsec2Installed()) {
      s.EngineVersion = upstreamOf(v);
      s.EngineInstalled = true;
    }
  }
  // Kept in two forms: the messages themselves, and their plain text in the same order, which
  // Text() prints.
  s.EngineNoteMsgs = wafEngineNotes(node);
  s.EngineNotes = textsOf(s.EngineNoteMsgs);
  s.AppExclusions = node.WAF.AppExclusionsEnabled();
  if (s.AppExclusions) {
    s.AppExclusionGroupMsgs = wafExclusionGroups();
    s.AppExclusionGroups = textsOf(s.AppExclusionGroupMsgs);
  }
  // Only the LiteSpeed branch above sets this flag, from the node's page cache setting, so the
  // paths stay empty for the other engines.
  if (s.CachedResponsesBypass) s.NoCachePaths = kNoCachePaths;
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  for (const state::Domain& d : *domains) {
    // Names are compared without regard to case, so "Example.com" in the scope finds "example.com"
    // in the state.
    if (scope && std::none_of(scope->begin(), scope->end(),
                              [&](const std::string& n) { return base::ascii::EqualFold(n, d.Name); }))
      continue;
    s.Domains.push_back(wafDomainViewOf(node, d));
  }
  return s;
}

// An empty list becomes "-", so a table column is never blank. {920240, 942100} becomes "920240
// 942100".
std::string spaceInts(const std::vector<int64_t>& ids) {
  if (ids.empty()) return "-";
  std::vector<std::string> parts;
  for (int64_t id : ids) parts.push_back(std::to_string(id));
  return textfmt::Join(parts, " ");
}

// Drops every copy of the id before adding it, so repeating an exclusion is harmless: adding
// 942100 to {920240, 942100} still holds it once. Taking out an id that is not listed leaves the
// same set.
std::vector<int64_t> applyRuleID(const std::vector<int64_t>& list, int64_t id, bool add) {
  std::vector<int64_t> out;
  for (int64_t x : list)
    if (x != id) out.push_back(x);
  if (add) out.push_back(id);
  return sortedRuleIDs(out);
}

std::string WAFStatus::Text() const {
  std::string out = base::Sprintf("node       %s\n", Node);
  if (!Supported) return trimTrailingNewlines(out + base::Sprintf("firewall   not available \u2014 %s\n", Detail));
  // Any mode other than "block" and "detect" is described as off.
  std::string phrase = Mode == "block"    ? "block \u2014 rules run, hits are logged and the request is refused"
                       : Mode == "detect" ? "detect \u2014 rules run and hits are logged, nothing is refused"
                                          : "off \u2014 no rules are evaluated";
  out += base::Sprintf("firewall   %s\n", phrase);
  if (Engine == "litespeed") out += "engine     LiteSpeed Enterprise's own\n";
  if (Engine == "modsecurity2") out += base::Sprintf("engine     ModSecurity %s on Apache\n", EngineVersion);
  if (Engine == "modsecurity3") out += base::Sprintf("engine     ModSecurity %s in nginx\n", EngineVersion);
  out += base::Sprintf("rules      OWASP CRS %s, paranoia level %d, refuses at score %d\n", CRSVersion, Paranoia,
                       AnomalyThreshold);
  if (!CRSInstalled) out += "           the rule set is not installed yet; the next reconcile installs it\n";
  // An empty engine name gets no line here, since there would be nothing to say is missing.
  if (!Engine.empty() && !EngineInstalled)
    out += "           the engine is not installed yet; the next reconcile installs it\n";
  // The machine-wide list only. A site's own exclusions appear in its table row below.
  if (!RemovedRules.empty()) out += base::Sprintf("switched off  %s (every website)\n", spaceInts(RemovedRules));
  if (!UnsupportedRules.empty())
    out += base::Sprintf("not loaded    %s (this engine has no such request variable)\n", spaceInts(UnsupportedRules));
  for (const std::string& g : AppExclusionGroups) out += base::Sprintf("exception  %s\n", g);
  out += base::Sprintf("audit log  %s\n", AuditLog);
  if (CachedResponsesBypass) out += "note       a response served from the page cache is not scanned again\n";
  for (const std::string& n : EngineNotes) out += base::Sprintf("note       %s\n", n);
  if (!Domains.empty()) {
    out += "\nDOMAIN                           MODE      RULES OFF\n";
    bool capped = false;
    for (const WAFDomainView& d : Domains) {
      // Remembers whether any row carries a star, so the footnote is printed once after the table,
      // and only when something refers to it.
      capped = capped || d.CappedByNode;
      out += base::Sprintf("%-32s %-9s %s\n", d.Domain, d.Mode + (d.CappedByNode ? "*" : ""),
                           spaceInts(d.RemovedRules));
    }
    if (capped) out += "\n* asked for more than the machine runs, so the machine's setting applies.\n";
  }
  return trimTrailingNewlines(out);
}

// Status.Text() ends without a newline, so the two added here leave exactly one blank line before
// the note. With no note the spare newline is trimmed off again.
std::string WAFChanged::Text() const {
  std::string out = Status.Text() + "\n";
  if (!Note.empty()) out += "\n" + Note + "\n";
  return trimTrailingNewlines(out);
}

// ---- handlers ----

namespace {

// Reading needs no root, unlike the writes. The caller's account and domain are resolved to a
// scope first, and the status is limited to it.
base::Result<WAFStatus> wafStatus(opreg::Ctx& ctx, const WAFStatusParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto scope = state::statsScope(ctx, p.Account, p.Domain);
  if (!scope) return base::Fail(scope.error());
  return wafStatusOf(*node, scope->Domains);
}

}  // namespace

// Compares the modes before and after, and speaks only when the change matters to visitors. Off to
// block and detect to block share the first text. Block to detect, or no change at all, yields an
// empty note, which WAFChanged::Text leaves out.
std::string wafSetNote(std::string_view previous, std::string_view next) {
  if (previous != "block" && next == "block")
    return "Requests that trip the rules are now refused with 403. Watch `kelvctl waf hits`\nfor a few days: a hit "
           "on a legitimate request is a customer whose site broke.";
  if (previous == "off" && next == "detect")
    return "Nothing is refused yet. Every hit is written to the audit log, which is what\n`kelvctl waf hits` reads "
           "\u2014 that list is what tells you whether block is safe here.";
  if (next == "off" && previous != "off")
    return "The rule includes are removed from the webserver configuration. Nothing on this\nmachine is scanned any "
           "more.";
  return "";
}

namespace {

base::Result<WAFChanged> wafSet(opreg::Ctx& ctx, const WAFSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Edits a copy, so a parameter refused halfway leaves the loaded node as it was. Empty strings
  // and zeros mean "not given" and keep the present value.
  state::WAFConfig w = node->WAF;
  if (!p.Mode.empty()) w.Mode = p.Mode;
  // Zero has been taken as "not given", so the range check sees only values the caller sent: 5 and
  // -1 are refused, 1 to 4 are kept.
  if (p.Paranoia != 0) {
    if (p.Paranoia < 1 || p.Paranoia > 4)
      return base::Fail(opreg::Fail(
          "invalid_parameter", "paranoia",
          base::Sprintf("the OWASP paranoia levels are %d to %d; %d is not one of them", 1, 4, p.Paranoia)));
    w.ParanoiaLevel = p.Paranoia;
  }
  if (p.Anomaly != 0) {
    // Zero never gets this far, so this catches negative scores.
    if (p.Anomaly < 1)
      return base::Fail(opreg::Fail("invalid_parameter", "anomaly-threshold",
                                    "the anomaly threshold is a score of 1 or more; below that every request is "
                                    "refused"));
    w.AnomalyThreshold = p.Anomaly;
  }
  if (std::string crs(base::ascii::TrimSpace(p.CRS)); !crs.empty()) w.CRSVersion = crs;
  // Any other value, an empty one included, keeps the current choice.
  if (p.AppExclusions == "on") w.AppExclusions = true;
  if (p.AppExclusions == "off") w.AppExclusions = false;
  // Checked against the resulting mode, not the parameter, so the firewall can still be switched
  // off on a node that cannot run it.
  if (w.WAFMode() != "off")
    if (base::Error err = wafSupportedHere(*node)) return base::Fail(err);
  // Both must be taken before the assignment below: the old mode for the note, the old settings
  // for the way back.
  const std::string previous = node->WAF.WAFMode();
  const state::WAFConfig before = node->WAF;
  // The install step reads its needs from the node, so the new settings have to be in place before
  // it runs.
  node->WAF = w;
  // What the new settings need is installed before they are kept: settings
  // the node cannot apply would stand in node.yaml, shown as in force, and
  // every later reconcile would meet the same failure.
  if (base::Error err = wafEnsureInstalled(ctx, *node)) {
    // Only the copy in memory has changed at this point, as Save comes later, so putting the old
    // settings back completes the undo.
    node->WAF = before;
    return base::Fail(base::Errorf("%w; the firewall settings are left as they were", err));
  }
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  return changed(ctx, *node, wafSetNote(previous, w.WAFMode()));
}

base::Result<WAFChanged> wafDomainSet(opreg::Ctx& ctx, const WAFDomainSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto domain = state::LoadDomain(p.Domain);
  if (!domain) return base::Fail(domain.error());
  // "node" is stored as an empty mode, which makes the site follow the machine again.
  domain->WAF.Mode = p.Mode == "node" ? "" : p.Mode;
  if (auto saved = domain->Save(); !saved) return base::Fail(saved.error());
  std::string note;
  // The request is saved even when the machine holds it lower, and the note then tells the
  // operator so: "block" on a machine set to "detect" is recorded as "block" and runs as "detect".
  // A site that follows the machine gets no note.
  if (const std::string inForce = node->WAFModeFor(&*domain); !domain->WAF.Mode.empty() && domain->WAF.Mode != inForce)
    note = base::Sprintf(
        "%s is recorded as %q and runs as %q: a website cannot ask for more protection\nthan the machine is set to. "
        "Raise the machine first: kelvctl waf set --mode %s",
        domain->Name, domain->WAF.Mode, inForce, domain->WAF.Mode);
  return changed(ctx, *node, note);
}

// Serves both excluding and restoring a rule; the last flag chooses. All checks on the parameters
// come before any state is loaded or written.
base::Result<WAFChanged> wafRuleWrite(opreg::Ctx& ctx, int64_t id, const std::string& domain, bool nodeWide,
                                      bool exclude) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (id <= 0)
    return base::Fail(
        opreg::Fail("invalid_parameter", "rule_id", "name the rule by the id the hits list reports, e.g. 942100"));
  // Only exclusion is refused. Restoring stays open, so such an id can still be taken out of a
  // list that already holds it.
  if (exclude)
    if (const char* phrase = phraseOf(kMechanismRules, std::size(kMechanismRules), id))
      return base::Fail(opreg::Fail(
          "invalid_parameter", "rule_id",
          base::Sprintf("rule %d is not a rule against an attack: it is how the firewall %s. Switching it off would "
                        "let every request past that step. Set the website's mode instead: kelvctl waf domain set "
                        "<website> --mode detect|off",
                        id, phrase)));
  // Catches both mistakes with one comparison. With --node and a domain it is true == true; with
  // neither it is false == false. Exactly one of them makes the sides differ and passes.
  if (nodeWide == !domain.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "domain",
                                  "say where, and say it once: --domain <website> for one site, or --node for every "
                                  "site on this machine"));
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Only the side that changed is saved. The node is loaded in both cases because the reconcile
  // needs it.
  if (nodeWide) {
    node->WAF.RemovedRules = applyRuleID(node->WAF.RemovedRules, id, exclude);
    if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  } else {
    auto d = state::LoadDomain(domain);
    if (!d) return base::Fail(d.error());
    d->WAF.RemovedRules = applyRuleID(d->WAF.RemovedRules, id, exclude);
    if (auto saved = d->Save(); !saved) return base::Fail(saved.error());
  }
  const std::string where = nodeWide ? "every website on this machine" : domain;
  std::string note;
  // The order matters: restoring is handled first, so the warning about blocking evaluations
  // appears only when one is being excluded.
  if (!exclude)
    note = base::Sprintf("Rule %d fires on %s again.", id, where);
  else if (const char* word = phraseOf(kBlockingEvaluations, std::size(kBlockingEvaluations), id))
    note = base::Sprintf(
        "Rule %d is the %s blocking evaluation: it is the rule that turns a score\ninto a refusal. With it excluded, "
        "%s still scores every request and\nrefuses none of them \u2014 the firewall is in detection-only there in "
        "all but\nname. If that is what you meant, `kelvctl waf domain set` says it plainly.",
        id, word, where);
  else
    note = base::Sprintf(
        "Rule %d no longer fires on %s. It still fires everywhere else, and the\nattack it looks for is no longer "
        "caught here.",
        id, where);
  return changed(ctx, *node, note);
}

}  // namespace

// ---- hits ----

base::Result<wafModes> wafDomainModes(const state::NodeState& node) {
  // Maps each site to the mode in force, not the one it asked for. Keys are lower-cased, and
  // wafHitOf lower-cases the logged host to match them.
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  wafModes out;
  for (const state::Domain& d : *domains) out[base::ascii::ToLower(d.Name)] = node.WAFModeFor(&d);
  return out;
}

// Joins the machine's exclusions with each site's own: {920240} on the machine and {942100} on a
// site give that site both. An empty scope indexes all sites.
base::Result<wafExcluded> wafExcludedIndex(const state::NodeState& node, std::string_view scope) {
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  const std::set<int64_t> machine(node.WAF.RemovedRules.begin(), node.WAF.RemovedRules.end());
  wafExcluded out;
  for (const state::Domain& d : *domains) {
    if (!scope.empty() && !base::ascii::EqualFold(scope, d.Name)) continue;
    std::set<int64_t> set = machine;
    set.insert(d.WAF.RemovedRules.begin(), d.WAF.RemovedRules.end());
    out[base::ascii::ToLower(d.Name)] = std::move(set);
  }
  return out;
}

// Turns one log entry into a hit without touching the state, so the caller builds both maps once
// and reuses them for every entry.
WAFHit wafHitOf(const logtail::LogEntry& e, const wafExcluded& excluded, const wafModes& modes) {
  // A missing field reads as an empty string, so an entry with gaps still yields a hit.
  auto field = [&](const char* k) -> std::string {
    auto it = e.Fields.find(k);
    return it == e.Fields.end() ? "" : it->second;
  };
  // Missing or unparsable numbers become 0, which cannot be told apart from a logged 0.
  auto number = [&](const char* k) -> int64_t {
    auto n = base::ParseInt(field(k));
    return n ? *n : 0;
  };
  WAFHit h;
  h.Action = "logged";
  h.Domain = field("host");
  h.Client = field("client");
  h.Method = field("method");
  h.URI = field("uri");
  h.Message = field("msg");
  h.Severity = field("severity");
  const std::string host = base::ascii::ToLower(h.Domain);
  // A denial is reported as "blocked" if the site now runs in block mode, or if its host is not a
  // known domain. For a known site in another mode it becomes "would-block". Without the denied
  // mark the action stays "logged".
  if (field("denied") == "1") {
    auto it = modes.find(host);
    h.Action = it == modes.end() || it->second == "block" ? "blocked" : "would-block";
  }
  h.Blocked = h.Action == "blocked";
  if (!e.At.IsZero()) h.At = e.At.RFC3339();
  h.Status = number("status");
  h.Score = number("score");
  auto ex = excluded.find(host);
  // Parts that are not numbers are skipped. An id that is excluded today goes into both lists, so
  // Excluded is always a subset of Rules; a hit from before the exclusion is marked as well.
  for (const std::string& part : textfmt::splitList(field("rules"))) {
    auto id = base::ParseInt(part);
    if (!id) continue;
    h.Rules.push_back(*id);
    if (ex != excluded.end() && ex->second.contains(*id)) h.Excluded.push_back(*id);
  }
  return h;
}

// Each hit takes a row of its own, then an indented request line, then the rule's message if there
// is one.
std::string WAFHits::Text() const {
  if (Hits.empty()) return "no firewall hits in " + AuditLog;
  std::string out = "WHEN                 DOMAIN                     WHAT         RULES\n";
  for (const WAFHit& h : Hits) {
    out += base::Sprintf("%-20s %-26s %-12s %s\n", h.At, h.Domain, h.Action, spaceInts(h.Rules));
    out += base::Sprintf("                     %s %s\n", h.Method, h.URI);
    if (!h.Message.empty()) out += base::Sprintf("                     %s\n", h.Message);
  }
  if (Truncated) out += "\n(more hits than the limit; ask for a smaller window)\n";
  return trimTrailingNewlines(out);
}

namespace {

base::Result<WAFHits> wafHits(opreg::Ctx& ctx, const WAFHitsParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  std::string scope;
  // A user actor is always resolved to a domain, even when no filter was given. Others who name
  // neither account nor domain keep an empty scope and see the whole log.
  if (!p.Domain.empty() || !p.Account.empty() || state::IsUserActor(ctx.Actor)) {
    auto d = logtail::scopedDomain(ctx, p.Account, p.Domain);
    if (!d) return base::Fail(d.error());
    scope = *d;
  }
  // Below 1 means the default of 100, and larger requests are held to 1000, so 5000 reads 1000.
  const int64_t limit = p.Limit < 1 ? 100 : std::min<int64_t>(p.Limit, 1000);
  logtail::Query q;
  q.Lines = limit;
  if (!p.Since.empty()) {
    auto since = base::ParseRFC3339(p.Since);
    if (!since)
      return base::Fail(
          opreg::Fail("invalid_parameter", "since", "since is an RFC3339 moment, e.g. 2026-08-26T00:00:00Z"));
    q.Since = *since;
  }
  // Loaded before the log is read, because the folder below needs the site's mode.
  auto modes = wafDomainModes(*node);
  if (!modes) return base::Fail(modes.error());
  auto folder = std::make_shared<logtail::WAFFolder>();
  folder->Host = scope;
  if (!scope.empty())
    if (auto it = modes->find(scope); it != modes->end() && it->second == "detect") folder->Detecting = true;
  logtail::Files files;
  files.Paths = {paths::At(kAuditLog)};
  files.FoldWith(folder);
  auto entries = files.Tail(base::Context::Background(), q);
  if (!entries) return base::Fail(entries.error());
  auto excluded = wafExcludedIndex(*node, scope);
  if (!excluded) return base::Fail(excluded.error());
  WAFHits out;
  // Walked from the back so that the newest hit comes first.
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    WAFHit h = wafHitOf(*it, *excluded, *modes);
    // Keeps both "blocked" and "would-block". The filter runs after the limit was applied to the
    // log, so fewer hits than the limit may come back.
    if (p.Denied && h.Action == "logged") continue;
    out.Hits.push_back(std::move(h));
  }
  out.Truncated = static_cast<int64_t>(entries->size()) >= limit;
  out.Node = node->Hostname;
  out.Domain = scope;
  out.AuditLog = kAuditLog;
  out.At = textfmt::nowRFC3339();
  return out;
}

}  // namespace

// Ties each operation to its method, path, command and handler. Those that change something carry
// Mutates and AIHidden; the two that only read carry neither.
void registerWAFOperations() {
  opreg::Register<WAFStatusParams, WAFStatus>(
      {.Name = "waf.status", .Summary = "Show the web application firewall and what it is set to", .Method = "GET",
       .Path = "/v1/waf", .CLI = "waf status"},
      wafStatus);
  opreg::Register<WAFSetParams, WAFChanged>(
      {.Name = "waf.set", .Summary = "Set the machine's firewall mode, paranoia level and threshold", .Method = "PUT",
       .Path = "/v1/waf", .CLI = "waf set", .Mutates = true, .AIHidden = true},
      wafSet);
  opreg::Register<WAFDomainSetParams, WAFChanged>(
      {.Name = "waf.domain.set", .Summary = "Set one website's firewall mode", .Method = "PUT",
       .Path = "/v1/waf/domains/{domain}", .CLI = "waf domain set", .Mutates = true, .AIHidden = true},
      wafDomainSet);
  // Excluding and including share one parameter type and one handler, and differ only in the final
  // flag passed to it.
  opreg::Register<WAFRuleParams, WAFChanged>(
      {.Name = "waf.rule.exclude", .Summary = "Stop one rule firing, for one website or for the machine",
       .Method = "POST", .Path = "/v1/waf/rules/exclude", .CLI = "waf rule exclude", .Mutates = true,
       .AIHidden = true},
      [](opreg::Ctx& ctx, const WAFRuleParams& p) { return wafRuleWrite(ctx, p.ID, p.Domain, p.Node, true); });
  opreg::Register<WAFRuleParams, WAFChanged>(
      {.Name = "waf.rule.include", .Summary = "Let a rule fire again", .Method = "POST",
       .Path = "/v1/waf/rules/include", .CLI = "waf rule include", .Mutates = true, .AIHidden = true},
      [](opreg::Ctx& ctx, const WAFRuleParams& p) { return wafRuleWrite(ctx, p.ID, p.Domain, p.Node, false); });
  opreg::Register<WAFHitsParams, WAFHits>(
      {.Name = "waf.hits", .Summary = "What the firewall rules caught, newest first", .Method = "GET",
       .Path = "/v1/waf/hits", .CLI = "waf hits"},
      wafHits);
}

}  // namespace kelvra::waf
