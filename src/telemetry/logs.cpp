/*
 * Builds the list of log sources that a caller may read, joining a fixed table with the node's
 * records and configuration. logsSources settles first whether the caller is limited to one
 * account, then walks the table in order, drops node-wide sources for a limited caller, and fills
 * in targets, example paths and retention text. The table is offered both as a map for lookup and
 * as a vector for order, built once from the same rows, so a name taken from one is found in the
 * other. Policy files are read again on each listing, and an unreadable one gives fallback wording
 * instead of an error.
 */
#include "telemetry/logs.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/scope.hpp"

namespace kelvra::telemetry {
namespace {

struct Row {
  const char* name;
  logSourceSpec spec;
};

// Row order is what callers see, because the map built from these rows sorts by name and loses it.
// The spec values are positional: target, node-wide, journal, level source, summary. The two
// booleans sit side by side, so swapping them still compiles but changes who sees the source and
// where its retention text comes from.
const std::vector<Row>& rows() {
  static const std::vector<Row> r = {
      {"web-access", {"domain", false, false, "http-status", "Requests to one website, as the front-facing server logged them"}},
      {"web-error", {"domain", false, false, "log-level", "What the web server complained about for one website"}},
      {"php", {"account", false, false, "php-severity", "One hosting account's PHP errors, every interpreter in one stream"}},
      {"waf", {"domain", false, false, "modsecurity-severity",
               "Firewall hits on one website: which rule fired, and whether the request was refused"}},
      {"mail", {"", true, true, "journald-priority", "Postfix, Dovecot and Rspamd, from the journal"}},
      {"security", {"", true, true, "journald-priority",
                    "Bans and sign-in attempts: the log watchers, the firewall, ssh and sudo"}},
      {"db-slow", {"account", false, false, "none", "Queries the database server considered slow"}},
      {"cron", {"account", false, true, "journald-priority", "Scheduled jobs as they ran"}},
      {"journald", {"unit", true, true, "journald-priority", "One systemd unit's journal"}},
      {"task", {"task", true, false, "task-level", "One kelvctl task's own output"}},
  };
  return r;
}

// An unreadable file becomes empty text, which lets readJournaldPolicy move on to its next
// candidate without a separate error path.
std::string readText(const std::string& absolute) {
  auto content = base::ReadFile(paths::At(absolute));
  return content ? *content : std::string();
}

// Passes trimmed lines to the callback. A final newline adds no extra empty line: "a\nb\n" gives
// "a" and "b". The views point into the text, so a callback must copy what it wants to keep.
template <class F>
void eachLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    f(base::ascii::TrimSpace(text.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Lowercasing has to come before sorting. In byte order "Shop.test" sorts before "blog.test", but
// "shop.test" belongs after it.
std::vector<std::string> lowerSorted(std::vector<std::string> names) {
  for (std::string& n : names) n = base::ascii::ToLower(n);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

const std::map<std::string, logSourceSpec, std::less<>>& logSources() {
  static const auto* table = [] {
    // The map is never deleted, so references handed out stay valid through program exit.
    auto* m = new std::map<std::string, logSourceSpec, std::less<>>;
    for (const Row& r : rows()) m->emplace(r.name, r.spec);
    return m;
  }();
  return *table;
}

const std::vector<std::string>& logSourceOrder() {
  static const auto* order = [] {
    auto* v = new std::vector<std::string>;
    for (const Row& r : rows()) v->emplace_back(r.name);
    return v;
  }();
  return *order;
}

const std::string& logSourceNames() {
  static const std::string names = [] {
    std::string s;
    for (const std::string& n : logSourceOrder()) s += (s.empty() ? "" : ",") + n;
    return s;
  }();
  return names;
}

// Reads directives without regard to the block they stand in, and a later one replaces an earlier
// one: "daily" followed by "monthly" reports monthly. Only the first word of a line is matched, so
// "# daily" is ignored, and the rotate count is copied as written without being checked as a
// number.
std::string readLogrotatePolicy() {
  auto content = base::ReadFile(paths::At("/etc/logrotate.d/kelvra"));
  if (!content) return {};
  std::string frequency, count;
  bool compressed = false;
  eachLine(*content, [&](std::string_view line) {
    auto words = base::ascii::Fields(line);
    if (words.empty()) return;
    const std::string_view w = words[0];
    if (w == "daily" || w == "weekly" || w == "monthly" || w == "yearly") frequency = std::string(w);
    else if (w == "rotate" && words.size() > 1) count = std::string(words[1]);
    else if (w == "compress") compressed = true;
  });
  // Compression alone is not worth reporting. The empty result makes retentionOf use its general
  // wording.
  if (frequency.empty() && count.empty()) return {};
  // A count without a known frequency still gives a sentence, such as "rotated -, 7 kept".
  std::string out = "rotated " + (frequency.empty() ? std::string("-") : frequency);
  if (!count.empty()) out += ", " + count + " kept";
  if (compressed) out += ", compressed";
  return out;
}

// The drop-in file is tried first, and the main file is read only if the drop-in yields neither
// setting. Within one file the first non-empty size or time limit wins, whichever of the two it
// is. Keys are matched with their exact case.
std::string readJournaldPolicy() {
  for (const char* file : {"/etc/systemd/journald.conf.d/kelvra.conf", "/etc/systemd/journald.conf"}) {
    std::string found;
    // The temporary string lives until the whole call ends, so the line views stay valid during
    // the callbacks, and found takes copies.
    eachLine(readText(file), [&](std::string_view line) {
      // eachLine cannot be stopped early, so once an answer is found the remaining lines are
      // passed over here.
      if (!found.empty() || line.starts_with('#')) return;
      const size_t eq = line.find('=');
      if (eq == std::string_view::npos) return;
      const std::string_view key = base::ascii::TrimSpace(line.substr(0, eq));
      const std::string_view value = base::ascii::TrimSpace(line.substr(eq + 1));
      // An empty assignment does not count as an answer, so a later "SystemMaxUse = 2G" can still
      // be picked up.
      if (value.empty()) return;
      if (key == "SystemMaxUse") found = "journald keeps up to " + std::string(value);
      else if (key == "MaxRetentionSec") found = "journald keeps " + std::string(value);
    });
    if (!found.empty()) return found;
  }
  return "journald's own limit (10% of /var, no time limit configured)";
}

std::pair<std::string, std::string> readLogRotation() { return {readLogrotatePolicy(), readJournaldPolicy()}; }

// The journal flag is tested before the names, which is how cron, mail, security and journald
// share one text. A source that matches no case, even an unknown one, gets the logrotate text.
std::string retentionOf(std::string_view source, const std::string& logrotate, const std::string& journald) {
  auto spec = logSources().find(source);
  if (spec != logSources().end() && spec->second.Journal) return journald;
  if (source == "waf") return "the firewall audit log is rotated daily, 14 kept, compressed";
  if (source == "task") return "tasks are kept 30 days or the last 500, whichever comes first";
  if (source == "db-slow") return "the database server's own rotation";
  return logrotate.empty() ? "the node's logrotate policy" : logrotate;
}

// A failed listing gives the same empty result as a node without domains, so the full listing
// still succeeds.
std::vector<std::string> allDomainNames() {
  auto domains = state::ListDomains();
  if (!domains) return {};
  std::vector<std::string> names;
  for (const state::Domain& d : *domains) names.push_back(d.Name);
  return lowerSorted(std::move(names));
}

std::vector<std::string> allAccountNames() {
  auto accounts = state::ListAccounts();
  if (!accounts) return {};
  std::vector<std::string> names;
  for (const state::Account& a : *accounts) names.push_back(a.Username);
  std::sort(names.begin(), names.end());
  return names;
}

// These are suggestions derived from the node record, and nothing here asks systemd whether a unit
// exists. That is why the db role offers both mariadb and mysql. A web server value other than
// "apache" or "litespeed", including an empty one, gets nginx.
std::vector<std::string> suggestedUnits(const state::NodeState& node) {
  std::vector<std::string> units = {"kelvra-agent", "ssh", "cron", "systemd-journald", "fail2ban", "nftables"};
  if (node.Webserver == "apache") {
    units.emplace_back("apache2");
  } else if (node.Webserver == "litespeed") {
    units.insert(units.end(), {"lshttpd", "lsws"});
  } else {
    units.emplace_back("nginx");
    if (node.Webserver == "nginx_apache") units.emplace_back("apache2");
  }
  for (const std::string& role : node.Roles) {
    if (role == "dns") units.emplace_back("pdns");
    else if (role == "ftp") units.emplace_back("proftpd");
    else if (role == "mail") units.insert(units.end(), {"postfix@-", "dovecot", "rspamd", "postsrsd"});
    else if (role == "db") units.insert(units.end(), {"mariadb", "mysql"});
  }
  std::sort(units.begin(), units.end());
  return units;
}

std::vector<std::string> examplePaths(std::string_view source, const state::NodeState& node, std::string_view user,
                                      const std::vector<std::string>& domains) {
  if (source == "php")
    return {base::Sprintf("/home/%s/logs/php-*.error.log", user.empty() ? std::string_view("<account>") : user)};
  if (source == "task") return {"/var/lib/kelvra/tasks/<task>.json"};
  if (source == "db-slow")
    return {"/var/log/mysql/mariadb-slow.log", "/var/log/mysql/mysql-slow.log", "/var/log/mysql/slow.log"};
  if (source == "web-access" || source == "web-error") {
    // The file name carries the front server's name, so "nginx_apache" falls through to "nginx"
    // even though Apache runs behind it.
    const std::string server = node.Webserver == "apache" ? "apache" : node.Webserver == "litespeed" ? "litespeed" : "nginx";
    return {"/var/log/kelvra/domains/" +
            base::Sprintf("%s.%s.%s.log", domains.empty() ? std::string("<domain>") : domains.front(), server,
                          source == "web-access" ? "access" : "error")};
  }
  return {};
}

std::string LogSourcesView::Text() const {
  std::string out = base::Sprintf("%-12s %-8s %s\n", "SOURCE", "TARGET", "WHAT IT IS");
  for (const LogSourceInfo& s : Sources)
    out += base::Sprintf("%-12s %-8s %s\n", s.Name, s.Target.empty() ? std::string("-") : s.Target, s.Summary);
  // Drops the last newline. The header is written unconditionally, so the string is never empty
  // here.
  out.pop_back();
  return out;
}

base::Result<LogSourcesView> logsSources(opreg::Ctx& ctx, const LogSourcesParams& p) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  // Naming an account narrows an administrator's listing in the same way as being an account user
  // does.
  const bool scoped = state::IsUserActor(ctx.Actor) || !p.Account.empty();
  std::string user;
  std::vector<std::string> own;
  if (scoped) {
    auto scope = state::scopeAccount(ctx, p.Account);
    if (!scope) return base::Fail(scope.error());
    user = scope->Account.Username;
    auto domains = state::ListDomains();
    if (!domains) return base::Fail(domains.error());
    for (const state::Domain& d : *domains)
      if (d.Account == user) own.push_back(d.Name);
    own = lowerSorted(std::move(own));
  }
  // Both policies are read once before the loop, so the rows of one listing describe the same
  // configuration.
  const auto [logrotate, journald] = readLogRotation();
  LogSourcesView out;
  for (const std::string& name : logSourceOrder()) {
    // The lookup cannot miss, because the order and the map come from the same rows.
    const logSourceSpec& spec = logSources().find(name)->second;
    if (scoped && spec.NodeWide) continue;
    LogSourceInfo info{.Name = name, .Summary = spec.Summary, .Target = spec.Target, .AdminOnly = spec.NodeWide,
                       .LevelFrom = spec.LevelFrom, .Retention = retentionOf(name, logrotate, journald)};
    // Sources aimed at a task or at the node itself match no branch and keep an empty target list.
    if (spec.Target == "domain") info.Targets = scoped ? own : allDomainNames();
    else if (spec.Target == "account") info.Targets = scoped ? std::vector<std::string>{user} : allAccountNames();
    else if (spec.Target == "unit") info.Targets = suggestedUnits(*node);
    // The user and own are filled only in a scoped listing. The full listing therefore shows
    // "<account>" and "<domain>" in its paths, although its target lists hold real names.
    if (!spec.Journal) info.Paths = examplePaths(name, *node, user, own);
    out.Sources.push_back(std::move(info));
  }
  out.Node = node->Hostname;
  out.At = base::Time::Now().UTC();
  return out;
}

}  // namespace kelvra::telemetry
