/*
 * Turns the node's tables of drop-in targets and forbidden directives into what the drop-in
 * operations use. A name goes through LookupDropinTarget, which resolves aliases and returns a
 * copy of the catalogue entry; CheckDropin then judges a text line by line against the rules that
 * apply to that target. The catalogue and the rule list are built on first use from the state
 * tables, with the notes and reasons written here joined on: notes by target name, reasons by
 * position.
 */
#include "profile/dropin_targets.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "state/tables.hpp"
#include "textfmt/text.hpp"

namespace kelvra::profile {

namespace {


opreg::Message msg(const std::string& key, const std::string& text) { return opreg::Message{.Key = key, .Text = text}; }

// catalogue() reads this with at(), which throws for a name missing here: a target added to the
// node's table needs a note as well.
const std::map<std::string, std::string>& notes() {
  static const std::map<std::string, std::string> n = {
      {"nginx", "Loaded inside the http block, after Kelvra's own conf.d/kelvra.conf. A server block belongs to a "
                "website and is rendered from its domain file, not from here."},
      {"apache", "Enabled through conf-enabled, like Kelvra's own include."},
      {"php", "Rendered into /opt/kelvra/php/<XY>/etc/conf.d for every installed series. This is the *node's* floor, "
              "not a customer setting: what an account may change is php-policy.yaml, and a value set here that the "
              "policy also allows is overridden per pool."},
      {"mariadb", "Read through the !includedir in /etc/mysql/my.cnf, after Kelvra's own kelvra.cnf. A restart is "
                  "unavoidable — MariaDB reads my.cnf once."},
      {"fpm", "Rendered into /opt/kelvra/php/<XY>/etc/fpm.d for every installed FPM series, and included as the "
              "*last* line of every account's pool file — so it wins over Kelvra's own pool defaults, which is the "
              "point. What it may not touch is what Kelvra models per account: the socket, the user, the cage "
              "(open_basedir, chroot) and pm.max_children, which is the package's PHP-workers limit. A LiteSpeed "
              "node runs lsphp instead of FPM and this target renders nothing there."},
      {"sysctl", "Read by systemd-sysctl from /etc/sysctl.d, last in the alphabet so it wins over the distribution's "
                 "files and Kelvra's own hardening. A key this kernel does not have is refused before the file is "
                 "written — a sysctl.d file with one unknown key makes systemd-sysctl report a failure for the whole "
                 "file. Values survive a reboot; they are not applied to running connections retroactively."},
      {"valkey", "Valkey has no config test of any kind, so the health check and the automatic rollback are the whole "
                 "net. kelvctl keeps the `include` line at the end of /etc/valkey/valkey.conf, which is what makes the "
                 "file win."},
  };
  return n;
}

// The node's drop-in table with what an administrator is shown beside it.
const std::map<std::string, DropinTarget>& catalogue() {
  // A static local is initialised once even with concurrent first callers, and the map is never
  // freed, so references into it stay valid through program exit.
  static const auto* c = [] {
    auto* out = new std::map<std::string, DropinTarget>();
    for (const auto& [name, row] : state::DropinTargets()) {
      // Designated initialisers must follow the member order of DropinTarget. Path is left out
      // here and stays empty for php and fpm, whose paths depend on the installed series.
      DropinTarget t{.Name = name, .Summary = row.Summary, .SummaryMsg = msg(row.SummaryKey, row.Summary),
                     .PerPHPSeries = name == "php", .PerFPMSeries = name == "fpm", .Service = row.Service,
                     .Reload = row.Reload, .ConfigTest = row.ConfigTest, .HealthCheck = row.HealthCheck,
                     .Comment = row.Comment, .Extension = row.Ext, .Note = notes().at(name)};
      if (!t.PerPHPSeries && !t.PerFPMSeries) t.Path = row.File;
      // A row without a health key, like nginx with its shell command, leaves HealthCheckMsg
      // unset, so callers must test it before use.
      if (!row.HealthKey.empty()) t.HealthCheckMsg = msg(row.HealthKey, row.HealthCheck);
      out->emplace(name, std::move(t));
    }
    return out;
  }();
  return *c;
}

// Why each forbidden-directive rule of the node's table refuses a line, in
// the table's order.
const std::vector<std::string>& whys() {
  // Matched to the rules by position alone: the first entry explains rule 1. A rule inserted in
  // the middle of the table needs its text at the same place here, or the later rules are reported
  // with a neighbour's reason.
  static const std::vector<std::string> w = {
      "Kelvra renders the sockets services reach each other on — the FPM pool a vhost proxies to, the MariaDB socket "
      "the accounts connect through. Moving one here leaves the other half pointing at a path nothing serves",
      "the user and group a service runs as decide which files it can read. Kelvra sets them per account and per "
      "pool; changing them node-wide either breaks every site's permissions or lifts the isolation between them",
      "the addresses a service answers on come from the IP manager and the firewall (`kelvctl ip`, `kelvctl "
      "firewall`). A bind here is invisible to both, and the usual result is a database reachable from the internet",
      "where the data lives is what the backups, the restores and the disk accounting all read. A server that moved "
      "its data directory keeps running and gets backed up empty",
      "a further include takes the configuration somewhere this node's state does not describe, so the next "
      "reconcile cannot restore it and nobody reading /etc/kelvra can see it",
      "the statistics, the log viewer and the log rotation all read the paths Kelvra renders. A log that moved is a "
      "log nobody rotates and a graph that silently goes flat",
      "how many workers a pool may run is the account's PHP-workers limit, which comes from its package and is "
      "rendered per pool. One number here would give every account on this machine the same limit while the panel "
      "went on showing the package's — set it with `kelvctl account limits` or in the package instead",
      "the cage a pool runs in — its root, its working directory, its open_basedir and the temporary directories "
      "under it — is rendered per account from that account's home. A node-wide value here either points every "
      "account at one directory or opens all of them to each other",
      "the socket a pool answers on, and who may open it, is what the vhost Kelvra renders proxies to. Moving it here "
      "leaves the web server talking to a path nothing serves",
      "an account's PHP error log lives in that account's own logs directory, which is what the log viewer opens and "
      "what the rotation reads. One path here collects every account's errors in one file that no customer may be "
      "shown",
      "this file is included inside a pool that already exists, so a pool section here declares a second one and FPM "
      "refuses the whole configuration. Write pool settings with no section header at all — they belong to the pool "
      "being read — and use [global] for the master's own settings",
      "which addresses this node answers on, and whether it routes between them, comes from the IP manager and the "
      "firewall (`kelvctl ip`, `kelvctl firewall`). A kernel that quietly stopped speaking IPv6 leaves every AAAA "
      "record the panel published pointing at a machine that no longer listens",
      "every account's PHP pool runs inside a systemd sandbox that needs these namespaces. Setting them to zero does "
      "not harden the machine, it stops every website on it from starting",
      "this node's name is its identity: the certificate it enrolled with carries it and the panel reaches it by it. "
      "Renaming the kernel's idea of it here makes the two disagree without anything reporting that they do",
  };
  return w;
}

}  // namespace

std::string DropinViolation::Error() const {
  // Trims for the message only; Text keeps the line's own spacing, so "  user nobody;  " prints as
  // "user nobody;".
  return base::Sprintf("line %d: %s — %s (forbidden directive class: %s)", Line, textfmt::TrimSpace(Text), Why, Class);
}

const std::vector<DropinRuleInfo>& dropinRules() {
  static const auto* views = [] {
    auto* v = new std::vector<DropinRuleInfo>();
    const auto& rules = state::ForbiddenRules();
    // One entry per rule, in table order, so CheckDropin can use a rule's index here. A rule past
    // the end of whys() gets an empty reason rather than an out-of-range read.
    for (size_t i = 0; i < rules.size(); ++i) v->push_back({rules[i].Name, i < whys().size() ? whys()[i] : ""});
    return v;
  }();
  return *views;
}

std::vector<std::string> DropinTargetNames() {
  std::vector<std::string> names;
  for (const auto& [name, _] : catalogue()) names.push_back(name);
  return names;
}

base::Result<DropinTarget> LookupDropinTarget(std::string_view name) {
  // Keys must be lower case, because the name is lowered before the search. The lookup is a single
  // step, so each value must be a catalogue name and not another alias.
  static const std::map<std::string, std::string, std::less<>> aliases = {
      {"db", "mariadb"},     {"mysql", "mariadb"},     {"my.cnf", "mariadb"},    {"ini", "php"},
      {"php.ini", "php"},    {"pool", "fpm"},          {"fpm.d", "fpm"},         {"php-fpm", "fpm"},
      {"httpd", "apache"},   {"apache2", "apache"},    {"kernel", "sysctl"},     {"sysctl.d", "sysctl"},
      {"sysctl.conf", "sysctl"},
  };
  std::string key = base::ascii::ToLower(textfmt::TrimSpace(name));
  if (auto a = aliases.find(key); a != aliases.end()) key = a->second;
  if (auto it = catalogue().find(key); it != catalogue().end()) return it->second;
  std::string all;
  for (const auto& n : DropinTargetNames()) all += (all.empty() ? "" : ", ") + n;
  return base::Fail(base::Errorf("unknown drop-in target %q — this node accepts %s", name, all));
}

std::vector<DropinViolation> CheckDropin(std::string_view text, const DropinTarget& target) {
  std::vector<DropinViolation> out;
  int64_t number = 0;
  for (size_t start = 0; start <= text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(start, nl - start);
    start = nl + 1;
    // Counted before blank and comment lines are skipped, so Line matches what an editor shows.
    ++number;
    std::string_view body = line;
    // Cuts at the first comment marker wherever it stands, so "client_max_body_size 64m; # listen
    // 80" is judged without the listen. The empty check matters: find("") returns 0, which would
    // blank the line and let it pass.
    if (size_t c = body.find(target.Comment); !target.Comment.empty() && c != std::string_view::npos)
      body = body.substr(0, c);
    body = textfmt::TrimSpace(body);
    if (body.empty()) {
      if (nl == text.size()) break;
      continue;
    }
    // Looks at the first character after trimming, so php_value[error_log] is a directive and not
    // a header.
    const bool section = body.front() == '[';
    // The rules see lower case, so "[ Global ]" is judged like a lower-case header; the reported
    // Text keeps its case.
    const std::string l = base::ascii::ToLower(body);
    const auto& rules = state::ForbiddenRules();
    for (size_t i = 0; i < rules.size(); ++i) {
      const auto& rule = rules[i];
      // An empty target list means the rule holds for every target.
      if (!rule.Targets.empty() &&
          std::find(rule.Targets.begin(), rule.Targets.end(), target.Name) == rule.Targets.end())
        continue;
      // The section rule is the one that judges headers, and it refuses what it does not match.
      if (rule.SectionHeader != section) continue;
      // The comparison flips the meaning for the two kinds of rule. For a directive rule (false) a
      // match is a violation. For a header rule (true) a match is the accepted case: in fpm
      // "[global]" matches and passes, while "[www]" does not and is refused.
      if (RE2::PartialMatch(l, *rule.Pattern) == rule.SectionHeader) continue;
      out.push_back({number, std::string(line), rule.Name, dropinRules()[i].Why});
      // The first rule to refuse a line names it, so a line gives at most one violation and the
      // table's order decides its class: fpm "listen = 9000" is socket by rule 1, while
      // "listen.owner" falls through to rule 9.
      break;
    }
    if (nl == text.size()) break;
  }
  return out;
}

}  // namespace kelvra::profile
