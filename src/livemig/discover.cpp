#include "livemig/discover.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/duration.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "base/time.hpp"
#include "livemig/conn.hpp"
#include "livemig/dns.hpp"
#include "livemig/imap.hpp"
#include "livemig/mail.hpp"
#include "livemig/probe.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

namespace {

struct panelMarker {
  std::string_view panel, path;
};
constexpr std::array<panelMarker, 3> kPanelMarkers{{
    {"cpanel", "public_html"},
    {"directadmin", "domains"},
    {"plesk", "httpdocs"},
}};
constexpr std::array<std::string_view, 5> kDocrootMarkers{"index.php", "index.html", "index.htm", "wp-config.php",
                                                          "wp-load.php"};

constexpr std::string_view kDegradedWarning =
    "there is no shell on this source, so the inventory is what FTP, IMAP and the database port show. Sizes are "
    "approximate and nothing outside the FTP login's own directory can be seen.";
constexpr std::string_view kNoDatabaseLogin =
    "no database credentials were given, so no database will migrate. Add MySQL-over-TCP credentials if the source "
    "has any.";
constexpr std::string_view kNothingFound =
    "nothing was found on the source. Check the login lands in the right home directory, or name one with --home";
constexpr std::string_view kFTPSiteNote = "found by FTP listing; size unknown until the first pass";
constexpr std::array<std::string_view, 5> kUnsupported{
    "cron jobs — read them off the source and recreate them here",
    "mail filters and forwarders — the messages migrate, the rules do not",
    "extra FTP logins — recreate them on the destination account",
    "PostgreSQL, Mailman lists and raw webserver configuration",
    "passwords — every account, mailbox and database gets a new one here",
};
constexpr std::string_view kUnsupportedOffShell =
    "file ownership and permissions from the source — the FTP path has none, so modes are normalised to 755/644 here";

const base::Duration kIMAPLimit(45 * base::Duration::Second);
const base::Duration kFTPListLimit(180 * base::Duration::Second);

// The first non-blank line, trimmed.
std::string firstWord(std::string_view out) {
  auto lines = splitLines(out);
  return lines.empty() ? std::string() : lines.front();
}

std::string firstErrorLine(const base::Error& e) { return textfmt::firstLine(base::ascii::TrimSpace(e.Message())); }

// Name and note of the databases found, in the order found.
struct foundDB {
  std::string name, note;
};

bool recorded(const std::vector<foundDB>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const foundDB& f) { return f.name == name; });
}

LiveDatabase readDatabase(const liveCredentials& creds, std::string_view transport, const foundDB& f,
                          bool tablesFromRows) {
  LiveDatabase db{.Name = f.name, .Note = f.note};
  fillDatabase(db, sourceEngines(creds, transport, f.name), sourceRowCounts(creds, transport, f.name),
               tablesFromRows);
  return db;
}

// Trimmed, one trailing dot removed, lower-cased; "" when that has no
// domain shape.
std::string zoneName(std::string_view name) {
  std::string_view n = base::ascii::TrimSpace(name);
  if (n.ends_with('.')) n = base::ascii::TrimSpace(n.substr(0, n.size() - 1));
  std::string z = base::ascii::ToLower(n);
  return hasDomainShape(z) ? z : std::string();
}

}  // namespace

// ---- tables --------------------------------------------------------------------------

int64_t atoi64(std::string_view text) {
  auto v = base::ParseInt(base::ascii::TrimSpace(text), 64);
  return v ? *v : 0;
}

bool hasDomainShape(std::string_view name) {
  static const re2::RE2 re(R"(^[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?(\.[a-zA-Z0-9]([a-zA-Z0-9-]*[a-zA-Z0-9])?)+$)");
  return re2::RE2::FullMatch(name, re);
}

bool isNestedRoot(std::string_view path, const std::vector<std::string>& roots) {
  for (const std::string& r : roots) {
    std::string_view root = base::ascii::TrimSpace(r);
    if (root.empty() || root == path) continue;
    // The root and a slash: "/" is its own (site2 is not inside site).
    std::string prefix(root);
    if (!prefix.ends_with('/')) prefix += '/';
    if (path.size() > prefix.size() && path.starts_with(prefix)) return true;
    // "." holds every other relative path (the FTP listing's roots are
    // cleaned, so nothing below it begins with "./").
    if (root == "." && !path.starts_with('/') && path != ".." && !path.starts_with("../")) return true;
  }
  return false;
}

std::string domainFromPath(std::string_view path, std::string_view home) {
  if (path.starts_with(home)) path.remove_prefix(home.size());
  if (path.starts_with('/')) path.remove_prefix(1);
  for (size_t from = 0; from <= path.size();) {
    size_t slash = path.find('/', from);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view el = path.substr(from, slash - from);
    if (el.find('.') != std::string_view::npos && !el.starts_with('.') && hasDomainShape(el))
      return base::ascii::ToLower(el);
    from = slash + 1;
  }
  return "";
}

std::vector<std::string> ftpDocroots(std::string_view listing) {
  std::vector<std::string> roots;
  for (const std::string& line : splitLines(listing)) {
    if (line.ends_with('/')) continue;
    const size_t slash = line.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(line) : std::string_view(line).substr(slash + 1);
    bool marker = std::any_of(kDocrootMarkers.begin(), kDocrootMarkers.end(),
                              [&](std::string_view m) { return base::ascii::EqualFold(name, m); });
    if (!marker) continue;
    std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : line.substr(0, slash);
    roots.push_back(base::CleanPath(parent));
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  std::vector<std::string> out;
  for (const std::string& r : roots)
    if (!isNestedRoot(r, roots)) out.push_back(r);
  return out;
}

std::string databaseFromConfig(std::string_view line) {
  static const re2::RE2 wordpress(R"((?i)define\s*\(\s*['"]DB_NAME['"]\s*,\s*['"]([^'"]+)['"])");
  static const re2::RE2 dotenv(R"((?i)^\s*DB_DATABASE\s*=\s*["']?([^"'\s]+))");
  static const re2::RE2 joomla(R"((?i)public\s+\$db\s*=\s*['"]([^'"]+)['"])");
  static const re2::RE2 magento(R"((?i)['"]dbname['"]\s*=>\s*['"]([^'"]+)['"])");
  for (const re2::RE2* re : {&wordpress, &dotenv, &joomla, &magento}) {
    std::string name;
    if (re2::RE2::PartialMatch(line, *re, &name)) return std::string(base::ascii::TrimSpace(name));
  }
  return "";
}

void fillDatabase(LiveDatabase& db, const base::Result<countMap>& engines, const base::Result<countMap>& rows,
                  bool tablesFromRows) {
  if (engines && !engines->empty()) {
    for (const auto& [engine, n] : *engines) {
      db.Engines.push_back(base::Sprintf("%s×%d", engine, n));
      db.Tables += n;
    }
    std::sort(db.Engines.begin(), db.Engines.end());
  }
  if (rows) {
    for (const auto& [table, n] : *rows) db.Rows += n;
    if (tablesFromRows && db.Tables == 0) db.Tables = static_cast<int64_t>(rows->size());
  }
}

// ---- remote commands -----------------------------------------------------------------

std::string panelCommand(std::string_view home) {
  std::string cmd;
  const std::string q = imports::shellQuote(home);
  for (const panelMarker& p : kPanelMarkers) cmd += base::Sprintf("[ -e %s/%s ] && echo %s; ", q, p.path, p.panel);
  return cmd + "true";
}

std::string docrootsCommand(std::string_view home) {
  std::string names;
  for (std::string_view m : kDocrootMarkers) names += (names.empty() ? "" : "\" -o -name \"") + std::string(m);
  return base::Sprintf(R"(find %s -maxdepth 4 \( -name "%s" \) -type f -printf '%%h\n' 2>/dev/null | sort -u | head -%d)",
                       imports::shellQuote(home), names, static_cast<int64_t>(kMaxDocroots + 1));
}

std::string sizeCommand(std::string_view path, bool deep) {
  const std::string q = imports::shellQuote(path);
  return base::Sprintf("find %s -type f 2>/dev/null | wc -l; %s %s 2>/dev/null | cut -f1", q,
                       deep ? "du -sb" : "du -sb --one-file-system", q);
}

std::string appCommand(std::string_view path) {
  const std::string q = imports::shellQuote(path);
  return base::Sprintf(
      "[ -f %s/wp-config.php ] && echo wordpress; [ -f %s/artisan ] && echo laravel; [ -f %s/configuration.php ] && "
      "echo joomla; [ -f %s/app/etc/env.php ] && echo magento; true",
      q, q, q, q);
}

std::string configSearchCommand(std::string_view home) {
  return R"(grep -rhE "DB_NAME|DB_DATABASE|[$]db[[:space:]]*=|dbname" )" + imports::shellQuote(home) +
         " --include=wp-config.php --include=.env --include=configuration.php --include=env.php 2>/dev/null | "
         "head -200";
}

std::string sitesCommand(const std::vector<std::string>& paths, bool deep) {
  std::string script;
  for (const std::string& path : paths)
    script += "echo '#size'; " + sizeCommand(path, deep) + "; echo '#app'; " + appCommand(path) + "; echo '#end'\n";
  return script;
}

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::vector<siteFacts> parseSites(std::string_view out, size_t count) {
  std::vector<siteFacts> facts(count);
  // Each root's two parts and whether its end came; the markers never come
  // out of find, du or the tests.
  struct part {
    std::vector<std::string> size;
    std::string app;
    bool ended = false;
  };
  std::vector<part> parts;
  int into = 0;  // 1: size, 2: app
  for (const std::string& line : splitLines(out)) {
    if (line == "#size") {
      parts.emplace_back();
      into = 1;
    } else if (line == "#app" && !parts.empty()) {
      into = 2;
    } else if (line == "#end" && !parts.empty()) {
      parts.back().ended = true;
      into = 0;
    } else if (into == 1) {
      parts.back().size.push_back(line);
    } else if (into == 2) {
      parts.back().app += line + "\n";
    }
  }
  for (size_t i = 0; i < count && i < parts.size(); i++) {
    const part& p = parts[i];
    const std::string files = p.size.size() > 0 ? p.size[0] : "";
    const std::string bytes = p.size.size() > 1 ? p.size[1] : "";
    facts[i] = {.files = atoi64(files),
                .bytes = atoi64(bytes),
                .app = firstWord(p.app),
                .measured = p.ended && allDigits(files) && allDigits(bytes)};
  }
  return facts;
}

std::pair<std::vector<siteFacts>, std::string> sitesOverSSH(const std::vector<std::string>& paths, bool deep,
                                                             const imports::importSSH& ssh) {
  if (paths.empty()) return {};
  imports::importSSH::Answer a = ssh.Output(sitesCommand(paths, deep));
  // What came before a failure still counts for the roots it covers.
  return {parseSites(a.out, paths.size()), a.err ? firstErrorLine(a.err) : std::string()};
}

void addMeasuredSites(const std::vector<std::string>& roots, const std::vector<siteFacts>& facts,
                      std::string_view failure, std::string_view home, LiveDiscovery& d) {
  const std::string why = failure.empty() ? std::string("the source's answer for it was incomplete") : std::string(failure);
  size_t unmeasured = 0;
  for (size_t i = 0; i < roots.size(); i++) unmeasured += i >= facts.size() || !facts[i].measured;
  for (size_t i = 0; i < roots.size(); i++) {
    const siteFacts f = i < facts.size() ? facts[i] : siteFacts{};
    LiveSite s{.Domain = domainFromPath(roots[i], home), .Path = roots[i], .Files = f.files, .Bytes = f.bytes,
               .App = f.app};
    if (!f.measured) {
      s.Note = "not measured: its files, bytes and application are unknown";
      if (unmeasured < roots.size() || roots.size() == 1)
        d.Warnings.push_back(base::Sprintf("the size and application of %s could not be read: %s", roots[i], why));
    }
    d.Sites.push_back(std::move(s));
  }
  if (unmeasured == roots.size() && roots.size() > 1)
    d.Warnings.push_back(base::Sprintf("the size and application of the %d document roots could not be read: %s",
                                       static_cast<int64_t>(roots.size()), why));
}

// ---- over SSH ------------------------------------------------------------------------

void discoverSitesOverSSH(std::string_view home, bool deep, const imports::importSSH& ssh, LiveDiscovery& d) {
  imports::importSSH::Answer a = ssh.Output(docrootsCommand(home));
  if (a.err) {
    d.Warnings.push_back("the document roots could not be listed: " + firstErrorLine(a.err));
    return;
  }
  std::vector<std::string> roots = splitLines(a.out);
  if (roots.size() > kMaxDocroots) {
    d.Warnings.push_back(base::Sprintf(
        "more than %d document roots were found; the first %d are listed and the rest can be added to the plan by "
        "hand",
        static_cast<int64_t>(kMaxDocroots), static_cast<int64_t>(kMaxDocroots)));
    roots.resize(kMaxDocroots);
  }
  std::vector<std::string> outer;
  for (const std::string& root : roots)
    if (!isNestedRoot(root, roots)) outer.push_back(root);
  // One session for them all: a source with many roots is not asked to
  // log this node in twice for each.
  const auto [facts, failure] = sitesOverSSH(outer, deep, ssh);
  addMeasuredSites(outer, facts, failure, home, d);
}

void discoverDatabasesOverSSH(const liveCredentials& creds, LiveDiscovery& d, const imports::importSSH& ssh) {
  std::vector<foundDB> found;
  imports::importSSH::Answer a = ssh.Output(configSearchCommand(d.Home));
  if (!a.err) {
    for (const std::string& line : splitLines(a.out)) {
      std::string name = databaseFromConfig(line);
      if (name.empty() || isSystemDatabase(name) || recorded(found, name)) continue;
      found.push_back({std::move(name), "named in a site's configuration"});
    }
  }
  auto all = sourceQuery(creds, "auto", "SHOW DATABASES");
  if (!all) {
    d.Warnings.push_back(
        "the source's database server could not be listed, so only the databases named in site configuration are "
        "shown: " +
        redactedLine(all.error().Message(), &creds));
  } else {
    for (std::string& name : userDatabases(*all))
      if (!recorded(found, name)) found.push_back({std::move(name), "visible to the source's database login"});
  }
  for (const foundDB& f : found) d.Databases.push_back(readDatabase(creds, "auto", f, true));
}

base::Error discoverOverSSH(stepLog& log, LiveMigration& m, liveCredentials& creds, std::string_view home,
                            bool deep, LiveDiscovery& d) {
  auto ssh = liveSSH(m, creds);
  if (!ssh) return ssh.error();
  std::string dir(base::ascii::TrimSpace(home));
  if (dir.empty()) {
    imports::importSSH::Answer a = ssh->Output("cd ~ && pwd");
    if (a.err)
      return opreg::Fail("source_unreachable", "",
                         base::Sprintf("could not read the source's home directory: %s",
                                       redactedLine(a.err.Message(), &creds)));
    dir = std::string(base::ascii::TrimSpace(textfmt::firstLine(a.out)));
  }
  if (dir.empty() || dir == "/")
    return opreg::Fail(
        "invalid_parameter", "home",
        base::Sprintf("the source login lands in %q, which is not a home directory — name one with --home", dir));
  d.Home = dir;
  log.ctx.Logf("reading %s on the source", dir);

  imports::importSSH::Answer panel = ssh->Output(panelCommand(dir));
  if (!panel.err) d.Panel = firstWord(panel.out);
  if (d.Panel.empty()) d.Panel = "generic";

  discoverSitesOverSSH(dir, deep, *ssh, d);
  discoverDatabasesOverSSH(creds, d, *ssh);
  return {};
}

// ---- without a shell -----------------------------------------------------------------

void discoverDegraded(stepLog& log, const LiveMigration& m, const liveCredentials& creds, std::string_view home,
                      LiveDiscovery& d) {
  d.Warnings.emplace_back(kDegradedWarning);
  if (creds.FTP) {
    std::string dir(base::ascii::TrimSpace(home));
    if (dir.empty()) dir = ".";
    d.Home = dir;
    // lftpPath: a home beginning with "-" is not taken for an option of find.
    auto quoted = lftpPath(dir, "home");
    ToolRun r = quoted ? runLFTP(&log.ctx, creds, LiveMigrationDir(m.ID), "find -d 3 " + *quoted, kFTPListLimit)
                       : ToolRun{.err = quoted.error()};
    if (r.err) {
      std::string why = textfmt::firstLine(base::ascii::TrimSpace(r.out));
      if (why.empty()) why = redactedLine(r.err.Message(), &creds);
      d.Warnings.push_back("the FTP listing failed: " + why);
    } else {
      for (const std::string& root : ftpDocroots(r.out)) {
        if (d.Sites.size() >= kMaxDocroots) break;
        d.Sites.push_back({.Domain = domainFromPath(root, dir), .Path = root, .Note = std::string(kFTPSiteNote)});
      }
    }
    d.Panel = "generic";
  }
  if (!creds.MySQL) {
    d.Warnings.emplace_back(kNoDatabaseLogin);
    return;
  }
  liveProbe p = probeMySQL(&log.ctx, creds);
  if (p.Status == "FAIL") d.Warnings.push_back("the source database port answered but the login failed: " + p.Detail);
  for (const std::string& name : p.Found)
    d.Databases.push_back(readDatabase(creds, "mysql", {name, "visible over MySQL/TCP"}, false));
}

// ---- both ways -----------------------------------------------------------------------

void discoverMailboxes(const liveCredentials& creds, LiveDiscovery& d) {
  for (const liveIMAPCredential& c : creds.IMAP) {
    LiveMailbox box{.Address = c.User, .Dest = c.Dest};
    auto client = dialIMAP(c, kIMAPLimit);
    if (!client) {
      box.Note = "could not log in: " + redactedLine(client.error().Message(), &creds);
      d.Mailboxes.push_back(std::move(box));
      continue;
    }
    auto folders = (*client)->List();
    if (!folders) {
      box.Note = "could not list the folders: " + redactedLine(folders.error().Message(), &creds);
      (*client)->Close();
      d.Mailboxes.push_back(std::move(box));
      continue;
    }
    box.Folders = static_cast<int64_t>(folders->size());
    for (const imapMailbox& f : *folders)
      if (auto st = (*client)->Status(f.Name)) box.Messages += st->Messages;
    (*client)->Close();
    if (!base::ascii::TrimSpace(c.Provider).empty()) {
      const throttleProfile& profile = throttleFor("", c.Provider);
      if (!profile.Note.empty()) d.Warnings.push_back(c.User + ": " + profile.Note);
    }
    d.Mailboxes.push_back(std::move(box));
  }
}

void discoverZones(const std::vector<std::string>& zones, LiveDiscovery& d) {
  auto offer = [&](std::string_view name) {
    std::string z = zoneName(name);
    if (!z.empty() && std::find(d.Zones.begin(), d.Zones.end(), z) == d.Zones.end()) d.Zones.push_back(std::move(z));
  };
  for (const std::string& z : zones) offer(z);
  if (d.Zones.empty())
    for (const LiveSite& s : d.Sites) offer(s.Domain);
  std::sort(d.Zones.begin(), d.Zones.end());
}

void keepAccountZones(std::string_view account, LiveDiscovery& d) {
  std::vector<std::string> kept;
  for (std::string& z : d.Zones) {
    if (base::Error e = zoneOfMigration(z, account, false)) {
      const auto* f = base::As<opreg::Failure>(e);
      d.Warnings.push_back(base::Sprintf("%s; the zone is left out", f ? f->Message : e.Message()));
      continue;
    }
    kept.push_back(std::move(z));
  }
  d.Zones = std::move(kept);
}

base::Result<LiveDiscovery> runDiscovery(stepLog& log, LiveMigration& m, liveCredentials& creds,
                                         std::string_view home, const std::vector<std::string>& zones, bool deep) {
  LiveDiscovery d{.At = liveStamp(base::Time::Now()), .Method = creds.SSH ? "ssh" : "degraded"};
  if (d.Method == "ssh") {
    if (base::Error e = discoverOverSSH(log, m, creds, home, deep, d)) return base::Fail(e);
  } else {
    discoverDegraded(log, m, creds, home, d);
  }
  discoverMailboxes(creds, d);
  discoverZones(zones, d);
  keepAccountZones(m.Account, d);
  d.Unsupported.assign(kUnsupported.begin(), kUnsupported.end());
  if (d.Method != "ssh") d.Unsupported.emplace_back(kUnsupportedOffShell);

  std::stable_sort(d.Sites.begin(), d.Sites.end(), [](const LiveSite& a, const LiveSite& b) { return a.Path < b.Path; });
  std::stable_sort(d.Databases.begin(), d.Databases.end(),
                   [](const LiveDatabase& a, const LiveDatabase& b) { return a.Name < b.Name; });
  std::stable_sort(d.Mailboxes.begin(), d.Mailboxes.end(),
                   [](const LiveMailbox& a, const LiveMailbox& b) { return a.Address < b.Address; });
  if (d.Sites.empty() && d.Databases.empty() && d.Mailboxes.empty()) d.Warnings.emplace_back(kNothingFound);
  log.ctx.Logf("discovery (%s): %d site(s), %d database(s), %d mailbox(es), %d zone(s)", d.Method,
               static_cast<int64_t>(d.Sites.size()), static_cast<int64_t>(d.Databases.size()),
               static_cast<int64_t>(d.Mailboxes.size()), static_cast<int64_t>(d.Zones.size()));
  return d;
}

}  // namespace kelvra::livemig
