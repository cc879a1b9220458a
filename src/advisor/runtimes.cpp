// The runtime end-of-life pass: the runtimes this node carries (its OS, its
// PHP series, its database engine), each looked up in the public software
// lifecycle service, one request per product and pass.
#include <nlohmann/json.hpp>

#include <map>

#include "advisor/hooks.hpp"
#include "advisor/refresh.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "http/client.hpp"
#include "state/php.hpp"
#include "state/phpseries.hpp"
#include "textfmt/text.hpp"

namespace kelvra::advisor {

namespace {

// Collects the node's runtimes as product, cycle and label, then matches each cycle against the
// list the lifecycle service publishes for that product. measureRuntimeEOL drives the pass:
// runtimesOf names what to look up, fetchEOL and parseEOLList get the list, eol reads the end
// date, and runtimeCoverage adds who still supports it. A failed lookup does not stop the pass;
// its runtimes are kept and marked Unknown.
constexpr size_t kEOLBodyMax = 1 << 20;

// Removes every quote at both ends, so a value made only of quotes becomes empty. Also used by
// eol, whose input is dumped JSON.
std::string stripQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return std::string(s);
}

// Only the text is lowercased; the word must already be lowercase or it can never match.
bool containsFold(std::string_view text, std::string_view word) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find(word) != std::string::npos;
}

}  // namespace

// Splits each line at its first equals sign and compares whole keys, so ID_LIKE is not taken for
// ID. If a key occurs twice, the last one wins.
std::pair<std::string, std::string> osReleaseOf(std::string_view text) {
  std::string id, version;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    // Stepping past text.size() ends the loop after a last line without a newline.
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (key == "ID") id = stripQuotes(line.substr(eq + 1));
    if (key == "VERSION_ID") version = stripQuotes(line.substr(eq + 1));
  }
  return {id, version};
}

// An unreadable file yields two empty strings, which makes runtimesOf leave the OS out.
std::pair<std::string, std::string> osRelease() {
  auto text = base::ReadFile(paths::At("/etc/os-release"));
  if (!text) return {};
  return osReleaseOf(*text);
}

// Cuts at the second dot: "10.11.6" becomes "10.11", while "11.4" stays whole. The result has to
// equal the cycle name in the service's list.
std::string majorMinor(std::string_view version) {
  std::string_view t = textfmt::TrimSpace(version);
  size_t dot = t.find('.');
  if (dot == std::string_view::npos) return std::string(version);
  size_t end = t.find('.', dot + 1);
  return std::string(t.substr(0, end));
}

std::vector<wantedRuntime> runtimesOf(const state::NodeState& node) {
  std::vector<wantedRuntime> out;
  // Both parts are needed: the id picks the list, the version the entry in it. The check for an
  // empty id also makes label[0] valid below.
  if (auto [id, version] = osRelease(); !id.empty() && !version.empty()) {
    std::string label = id;
    label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
    // The product keeps the id as written because it goes into the request path; only the label is
    // capitalised, as in "Ubuntu 22.04".
    out.push_back({id, version, label + " " + version});
  }
  const std::string sapi = node.Webserver == "litespeed" ? "lsphp" : "fpm";
  for (const auto& [key, build] : state::PHPRegistryFor(sapi)) out.push_back({"php", build.Dot, "PHP " + build.Dot});
  const bool db = std::find(node.Roles.begin(), node.Roles.end(), "db") != node.Roles.end();
  // The hook may be unset, and it may return no view; either way the node is measured without a
  // database entry.
  if (auto engine = advisorHooks().dbEngine; db && engine) {
    if (auto view = engine(); view && !view->Version.empty()) {
      std::string cycle = majorMinor(view->Version);
      out.push_back({containsFold(view->Label, "mysql") ? "mysql" : "mariadb", cycle, view->Label + " " + cycle});
    }
  }
  return out;
}

// Returns the end date and whether it has passed. An empty value, null, false or unreadable text
// means no known end; true means ended with a zero date. The end moment itself already counts as
// ended.
std::pair<base::Time, bool> eol(const eolCycle& c, base::Time now) {
  std::string v = stripQuotes(c.EOL);
  if (v.empty() || v == "null" || v == "false") return {base::Time{}, false};
  if (v == "true") return {base::Time{}, true};
  if (auto day = base::ParseDay(v)) return {*day, !now.Before(*day)};
  return {base::Time{}, false};
}

// One malformed entry rejects the whole list, so callers never see a partial one.
base::Result<std::vector<eolCycle>> parseEOLList(std::string_view body) {
  // The false argument turns off exceptions; bad input comes back as a discarded value, tested
  // next.
  nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded()) return base::Fail(base::New("the answer is not JSON"));
  if (!doc.is_array()) return base::Fail(base::New("the answer is not a list"));
  std::vector<eolCycle> out;
  for (const nlohmann::json& item : doc) {
    if (!item.is_object()) return base::Fail(base::New("a list entry is not an object"));
    eolCycle c;
    if (auto it = item.find("cycle"); it != item.end() && !it->is_null()) {
      if (!it->is_string()) return base::Fail(base::Errorf("cycle %s is not a text", it->dump()));
      c.Cycle = it->get<std::string>();
    }
    // The field may be a boolean or a date string, so it is kept as JSON text: false stays false,
    // and a date keeps its quotes until eol strips them.
    if (auto it = item.find("eol"); it != item.end()) c.EOL = it->dump();
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::vector<eolCycle>> fetchEOL(std::string_view base, base::Duration timeout, std::string_view product) {
  http::Outgoing req;
  req.url = std::string(base) + "/api/" + std::string(product) + ".json";
  req.headers = {{"User-Agent", "kelvctl (Kelvra node advisor)"}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout.Chrono());
  req.max_body = kEOLBodyMax;
  auto answer = http::Call(req);
  if (!answer) return base::Fail(answer.error());
  if (answer->status != 200) return base::Fail(base::Errorf("%s answered %s", req.url, answer->status_line));
  auto list = parseEOLList(answer->body);
  if (!list) return base::Fail(base::Errorf("%s answered something that is not the lifecycle list: %w", req.url, list.error()));
  return list;
}

// Empty means nobody covers the runtime. For PHP that is a series past its end whose only coverage
// is upstream; for other products it is always empty, so once ended they cannot be snoozed in the
// row.
std::string runtimeCoverage(std::string_view product, std::string_view cycle, base::Time now) {
  if (product != "php") return "";
  state::PHPSeriesSpec spec = state::PHPSeriesSpecOf(cycle);
  if (state::PHPSeriesSupport(now, spec) == "end-of-life" && spec.Coverage == state::kPHPUpstream) return "";
  return spec.Coverage;
}

AdvisorEOL measureRuntimeEOL(const opreg::Ctx& ctx, const state::NodeState& node) {
  const advisorSourceSet& src = advisorSources();
  AdvisorEOL s;
  const base::Time now = base::Time::Now().UTC();
  s.Probe.CheckedAt = now;
  // Three PHP series share one request through this map.
  std::map<std::string, std::vector<eolCycle>> memo;
  for (const wantedRuntime& rt : runtimesOf(node)) {
    auto it = memo.find(rt.Product);
    if (it == memo.end()) {
      auto list = fetchEOL(src.LifecycleBase, src.LifecycleTimeout, rt.Product);
      if (!list) {
        s.Probe.Error = list.error().Message();
        ctx.Warnf("warning: the lifecycle data for %s could not be fetched: %v", rt.Product, list.error());
      }
      // A failure is stored as an empty list, so the same product is not asked for again in this
      // pass.
      it = memo.emplace(rt.Product, list ? *list : std::vector<eolCycle>{}).first;
    }
    AdvisorRuntime out{.Product = rt.Product, .Label = rt.Label, .Cycle = rt.Cycle};
    bool matched = false;
    for (const eolCycle& c : it->second) {
      if (c.Cycle != rt.Cycle) continue;
      matched = true;
      auto [date, ended] = eol(c, now);
      // A zero date becomes nullopt, so an entry marked just "true" ends up Ended without a date.
      out.EOL = date.IsZero() ? std::nullopt : std::optional<base::Time>(date);
      out.Ended = ended;
    }
    // Unknown covers both a failed fetch and a list that lacks this cycle.
    out.Unknown = !matched;
    out.Coverage = runtimeCoverage(rt.Product, rt.Cycle, now);
    s.Runtimes.push_back(std::move(out));
  }
  return s;
}

}  // namespace kelvra::advisor
