/*
 * Answers the scan and detection views by running SQL through sqlite3 and turning its JSON rows
 * into records with an account, a website and a status word. An operation first resolves the
 * caller's scope, then returns an empty view if the scanner database is absent, and only then
 * builds a statement. The rows come back through the query and decode steps, and a fresh table of
 * homes and document roots attributes them. The account filter runs after that attribution, in C++
 * and not in SQL, because the owner is worked out from the path. Limits are therefore applied
 * twice: widened in the statement, exact on the filtered rows.
 */
#include "addons/cpguard_views.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "addons/cpgcli.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "homedoor/door.hpp"
#include "logtail/moment.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/scope.hpp"
#include "sys/vendor.hpp"
#include "textfmt/text.hpp"

namespace kelvra::addons {

namespace {

using base::Sprintf;

constexpr base::Duration kQueryLimit = base::Duration::Seconds(300);

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// 0 gives the default, a negative limit 1, and none is above the cap.
int64_t clampLimit(int64_t limit, int64_t fallback, int64_t cap) {
  if (limit == 0) return fallback;
  if (limit < 0) return 1;
  return std::min(limit, cap);
}

// The row limit of a query: an account scope filters after the query, so it
// asks for eight times as many.
int64_t rowLimit(int64_t limit, const std::string& account) { return account.empty() ? limit : limit * 8; }

// A label for display only: the filters test the empty account itself, not the word "node".
std::string scopeName(const std::string& account) { return account.empty() ? "node" : account; }

// Codes 0 to 3 have their own word; any other code is "queued". The scan query turns a NULL status
// into -1 so that it lands there, since 0 would read as "running".
const std::string& scanStatusWord(int64_t code) {
  static const std::string words[] = {"running", "completed", "failed", "stopped", "queued"};
  return code >= 0 && code < 4 ? words[code] : words[4];
}

// The character after the prefix must be a slash, so "/home/ann" holds "/home/ann/x" but not
// "/home/annex", where that character is "e". Equal lengths are tested first, which keeps the
// index inside the path. The root directory needs its own case because it already ends in the
// slash: in "/etc" the next character is "e".
bool hasPrefixDir(std::string_view path, std::string_view dir) {
  return path.size() >= dir.size() && path.compare(0, dir.size(), dir) == 0 &&
         (path.size() == dir.size() || path[dir.size()] == '/' || dir == "/");
}

}  // namespace

base::Result<std::vector<cpguardRow>> cpguardQuery(const std::string& db, const std::string& statement) {
  const std::string file = paths::At(db);
  // Checked before sqlite3 runs, so that an absent database is reported as addon_unavailable and
  // not as a failed command.
  if (!cpguardPresent(file))
    return base::Fail(opreg::Fail("addon_unavailable", "cpguard",
                                  Sprintf("cPGuard is not installed on this node (%s is missing)", db)));
  // The statement is one argument of its own, so its quotes and line breaks need no shell quoting.
  sys::Captured r = sys::runVendorInput(kQueryLimit, "", {}, "sqlite3", {"-readonly", "-json", file, statement});
  const std::string name = baseName(db);
  if (r.err)
    return base::Fail(opreg::Fail("addon_command_failed", "cpguard",
                                  Sprintf("reading %s: %v\n%s", name, r.err, textfmt::lastLines(r.text, 5))));
  return cpguardDecode(name, r.text);
}

base::Result<std::vector<cpguardRow>> cpguardDecode(std::string_view name, std::string_view output) {
  std::string_view out = base::ascii::TrimSpace(output);
  // sqlite3 in JSON mode prints nothing at all for zero rows, so empty output is a valid answer
  // and must not reach the parser.
  if (out.empty()) return std::vector<cpguardRow>{};
  auto doc = base::ParseJSON(out);
  // Valid JSON of another shape is turned into an error here, so that it shares the failure path
  // below with unparsable output.
  if (doc && doc->kind != base::Node::Kind::List) doc = base::Fail(base::Errorf("the answer is not a list of rows"));
  if (!doc)
    return base::Fail(opreg::Fail("addon_command_failed", "cpguard",
                                  Sprintf("%s answered something that is not JSON: %v", name, doc.error())));
  // The column readers look columns up by name, so every row has to be an object before the list
  // is handed on.
  for (const base::Node& row : doc->items)
    if (row.kind != base::Node::Kind::Map)
      return base::Fail(opreg::Fail("addon_command_failed", "cpguard",
                                    Sprintf("%s answered something that is not JSON: a row is not an object", name)));
  return std::move(doc->items);
}

// Lenient by design of its result: a missing column, null or unreadable value is 0, so a caller
// that must tell absence from zero has to do so in SQL. The number -2.9 gives -2 and the text " 42
// " gives 42, but the text "4.7" gives 0 because texts are read as integers only.
int64_t jsonInt(const cpguardRow& row, std::string_view column) {
  const base::Node* v = row.Find(column);
  if (!v) return 0;
  if (v->kind == base::Node::Kind::Number) {
    auto f = base::ParseFloat(v->text);
    // The bound lies just under 2^63, about 9.223e18. Converting a double outside the range of
    // int64_t is undefined behaviour, so such values, infinities and NaN become 0 before the cast.
    if (!f || !std::isfinite(*f) || std::fabs(*f) >= 9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(*f));
  }
  if (v->kind == base::Node::Kind::String) {
    auto n = base::ParseInt(base::ascii::TrimSpace(v->text));
    return n ? *n : 0;
  }
  return 0;
}

std::string jsonStr(const cpguardRow& row, std::string_view column) {
  const base::Node* v = row.Find(column);
  if (!v) return "";
  if (v->kind == base::Node::Kind::String) return v->text;
  if (v->kind == base::Node::Kind::Number) {
    auto f = base::ParseFloat(v->text);
    // The 'f' form writes no exponent, so 1e3 becomes "1000". A number that cannot be parsed keeps
    // its original text.
    return f ? base::FormatFloat(*f, 'f', -1) : v->text;
  }
  return "";
}

base::Error requireCPGuardAccount(std::string_view account) {
  // Empty stands for the whole node, which needs no account to exist.
  if (account.empty()) return nullptr;
  if (!state::LoadAccount(account))
    return opreg::Fail("not_found", "account", Sprintf("no account %q on this node", account));
  return nullptr;
}

base::Result<std::string> cpguardScope(const opreg::Ctx& ctx, std::string_view account) {
  std::string name(account);
  if (state::IsUserActor(ctx.Actor)) {
    // The socket checks this before binding; an in-process caller is held
    // to the same rule.
    if (base::Error err = state::ScopeParams(ctx.Actor, {{"account", name}})) return base::Fail(err);
    if (name.empty()) name = state::ActorUser(ctx.Actor);
  }
  // Runs for node callers too, and after the name is filled in. Without it an unknown account
  // would look like one with no findings.
  if (base::Error err = requireCPGuardAccount(name)) return base::Fail(err);
  return name;
}

bool cpguardPresent(const std::string& path) {
  struct stat st{};
  // Any lstat failure counts as absent, not just a missing entry. A dangling link counts as
  // present, since the link itself is examined.
  return ::lstat(path.c_str(), &st) == 0;
}

bool cpguardScannerInstalled() { return cpguardPresent(paths::At(kCPGuardScannerDB)); }

base::Result<std::map<std::string, std::string>> cpguardHomes() {
  auto accounts = state::ListAccounts();
  if (!accounts) return base::Fail(accounts.error());
  std::map<std::string, std::string> homes;
  // The key is the bare account name because cpguardOwner looks up the single path element after
  // "/home/".
  for (const state::Account& a : *accounts) homes.emplace(a.Username, base::CleanPath("/home/" + a.Username));
  return homes;
}

std::optional<cpguardDocrootTable> cpguardDocroots() {
  auto domains = state::ListDomains();
  // Unlisted websites are no failure of the call: the rows are still returned, with an empty
  // Domain.
  if (!domains) return std::nullopt;
  cpguardDocrootTable t;
  t.roots.reserve(domains->size());
  for (const state::Domain& d : *domains) t.roots.emplace_back(base::CleanPath(d.Docroot()), d.Name);
  // cpguardDomainOf does a binary search on this order. Pairs sort by root and then by site name,
  // so of two sites sharing a root the first by name is found.
  std::sort(t.roots.begin(), t.roots.end());
  return t;
}

base::Result<cpguardAttribution> cpguardAttribute() {
  auto homes = cpguardHomes();
  // The homes decide which rows an account may see, so the call cannot go on without them; the
  // document roots only add a label.
  if (!homes) return base::Fail(homes.error());
  return cpguardAttribution{std::move(*homes), cpguardDocroots()};
}

std::string cpguardOwner(std::string_view path, const std::map<std::string, std::string>& homes) {
  const std::string clean = base::CleanPath(path);
  // A home is "/home/<name>" and account names hold no "/" or dot
  // element, so the one candidate is the element after "/home/".
  constexpr std::string_view kHome = "/home/";
  if (!clean.starts_with(kHome)) return "";
  std::string_view rest = std::string_view(clean).substr(kHome.size());
  // For "/home/ann/www/a.php" the rest is "ann/www/a.php" and the key is "ann". Without a further
  // slash, find gives npos and the whole rest is the key, which covers the home itself.
  auto it = homes.find(std::string(rest.substr(0, rest.find('/'))));
  if (it != homes.end() && hasPrefixDir(clean, it->second)) return it->first;
  return "";
}

bool cpguardHolds(const std::string& home, std::string_view path) {
  const std::string clean = base::CleanPath(path);
  // The door takes a path relative to the home: "/home/ann/www/a.php" below "/home/ann" gives
  // "www/a.php". The extra 1 skips the slash, and the home itself gives the empty path. The caller
  // must have established that the path lies in this home, because the prefix is cut by length and
  // not compared.
  const std::string rel = clean.size() > home.size() ? clean.substr(home.size() + 1) : "";
  auto door = homedoor::Door::Open(paths::At(home));
  // Only an error that means "not there" counts as held; any other failure to look answers false.
  // The same goes for the lookup below.
  if (!door) return homedoor::Missing(door.error());
  auto st = door->Lstat(rel);
  if (!st) return homedoor::Missing(st.error());
  if (S_ISLNK(st->st_mode)) return false;
  if (st->st_uid == static_cast<uid_t>(door->owner())) return true;
  // A directory has more than one link through its own "." entry, so the single-name rule can
  // apply only to what is not a directory.
  return st->st_uid == 0 && (S_ISDIR(st->st_mode) || st->st_nlink == 1);
}

std::string cpguardFileOwner(std::string_view path, const std::map<std::string, std::string>& homes, bool& inHome) {
  std::string owner = cpguardOwner(path, homes);
  // Set before the file is looked at, so the caller can tell a path in no home from one that lies
  // in a home but fails the check. Both return an empty owner.
  inHome = !owner.empty();
  // The owner is a key of this same map, so at() finds it.
  if (!inHome || !cpguardHolds(homes.at(owner), path)) return "";
  return owner;
}

std::string cpguardDomainOf(std::string_view path, const std::optional<cpguardDocrootTable>& roots) {
  if (!roots) return "";
  std::string clean = base::CleanPath(path);
  const auto& t = roots->roots;
  // Every root that holds the path is a prefix of it, so each such root
  // sorts at or before the path; walking the path's own ancestors from the
  // longest down finds the longest one with one search each.
  std::string_view probe = clean;
  // With roots "/home/ann/www" and "/home/ann/www/shop", the path "/home/ann/www/shop/a.php" is
  // tried first, then "/home/ann/www/shop", which matches before the shorter root is reached. Each
  // round drops one element, and the loop ends at "/", at an empty probe or when no slash is left.
  for (;;) {
    auto it = std::lower_bound(t.begin(), t.end(), probe,
                               [](const std::pair<std::string, std::string>& e, std::string_view p) { return e.first < p; });
    if (it != t.end() && it->first == probe) return it->second;
    if (probe.empty() || probe == "/") return "";
    size_t slash = probe.rfind('/');
    if (slash == std::string_view::npos) return "";
    // Cutting at a leading slash would leave an empty probe, so "/" is set explicitly and a site
    // rooted there can still match.
    probe = slash == 0 ? std::string_view("/") : probe.substr(0, slash);
  }
}

std::string cpguardStatusWord(int64_t code) {
  static const std::array<std::string_view, 6> kWords = {"found",    "quarantined", "deleted",
                                                         "disabled", "restored",    "cleaned"};
  // Code 1 gives "quarantined"; 7 or -1 is outside the table and gives "status 7" or "status -1",
  // so an unknown code stays visible.
  if (code >= 0 && code < int64_t(kWords.size())) return std::string(kWords[size_t(code)]);
  return Sprintf("status %d", code);
}

// Takes the status word and not the code, so the word has to be worked out first. A finished scan
// is 100 whatever its progress text says; unreadable progress is 0.
int64_t cpguardProgress(std::string_view progress, std::string_view status) {
  if (status == "completed") return 100;
  auto doc = base::ParseJSON(progress);
  if (!doc || doc->kind != base::Node::Kind::Map) return 0;
  auto number = [&](std::string_view key) -> std::optional<double> {
    const base::Node* v = doc->Find(key);
    if (!v || v->kind != base::Node::Kind::Number) return std::nullopt;
    auto f = base::ParseFloat(v->text);
    return f ? std::optional<double>(*f) : std::nullopt;
  };
  auto completed = number("completed"), total = number("total");
  // Guards the division. A missing "completed" counts as 0 instead.
  if (!total || *total <= 0) return 0;
  // 1 of 3 is 33.3 and gives 33; 12 of 10 is 120 and is clamped to 100.
  double pct = std::trunc((completed ? *completed : 0) / *total * 100);
  return static_cast<int64_t>(std::clamp(pct, 0.0, 100.0));
}

std::string joinInts(const std::vector<int64_t>& ids) {
  std::string out;
  for (int64_t id : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(id);
  }
  return out;
}

base::Result<CPGuardScanList> cpguardScanList(opreg::Ctx& ctx, std::string_view account, int64_t limit) {
  auto scope = cpguardScope(ctx, account);
  if (!scope) return base::Fail(scope.error());
  CPGuardScanList v{.Scope = scopeName(*scope), .At = textfmt::nowRFC3339()};
  // The scope has been checked by now, so an unknown account fails even where the scanner is
  // absent.
  if (!cpguardScannerInstalled()) return v;
  v.Installed = true;
  // Has to come before the statement is built, which multiplies the limit: 50 scans for one
  // account read up to 400 rows, and the largest limit of 500 reads up to 4000.
  limit = clampLimit(limit, 50, 500);
  const std::string statement = Sprintf(
      "SELECT s.id AS id, s.type AS type, s.target AS target,\n"
      "COALESCE(s.user,'') AS user,\n"
      "COALESCE(s.start_time,'') AS started, COALESCE(s.end_time,'') AS finished,\n"
      "COALESCE(s.status,-1) AS status, COALESCE(s.total_files,0) AS total_files,\n"
      "COALESCE(s.progress,'') AS progress,\n"
      "(SELECT COUNT(*) FROM scanner_logs l WHERE l.scan_id = s.id) AS infected\n"
      "FROM manual_scans s ORDER BY s.id DESC LIMIT %d",
      rowLimit(limit, *scope));
  auto rows = cpguardQuery(std::string(kCPGuardScannerDB), statement);
  if (!rows) return base::Fail(rows.error());
  auto who = cpguardAttribute();
  if (!who) return base::Fail(who.error());
  std::vector<CPGuardScan> scans;
  for (const cpguardRow& row : *rows) {
    CPGuardScan s{.ID = jsonInt(row, "id"),
                  .Type = jsonStr(row, "type"),
                  .Target = jsonStr(row, "target"),
                  .Account = jsonStr(row, "user"),
                  .Started = jsonStr(row, "started"),
                  .Finished = jsonStr(row, "finished"),
                  .Status = scanStatusWord(jsonInt(row, "status")),
                  .TotalFiles = jsonInt(row, "total_files"),
                  .Infected = jsonInt(row, "infected")};
    s.Progress = cpguardProgress(jsonStr(row, "progress"), s.Status);
    // The home that holds the target wins over the scanner's user column, which stands only for
    // targets outside every home. This goes by name alone; unlike for detections, the file itself
    // is not examined.
    if (std::string owner = cpguardOwner(s.Target, who->homes); !owner.empty()) s.Account = std::move(owner);
    s.Domain = cpguardDomainOf(s.Target, who->roots);
    // Must follow the attribution above, since it may have changed the account.
    if (!scope->empty() && s.Account != *scope) continue;
    scans.push_back(std::move(s));
    // Rows arrive newest first, so stopping here keeps the newest scans of the scope.
    if (int64_t(scans.size()) >= limit) break;
  }
  // An empty result leaves the list null, which is what Text tests.
  if (!scans.empty()) v.Scans = std::move(scans);
  return v;
}

base::Result<CPGuardDetectionList> cpguardDetections(int64_t scan, const std::string& account, std::string_view status,
                                                     const std::optional<base::Time>& since, int64_t limit,
                                                     const std::vector<int64_t>& ids) {
  // The constant condition keeps the WHERE clause valid when no filter applies. With scan 7 and
  // status "open" the clause reads "1=1 AND scan_id = 7 AND COALESCE(file_status,0) = 0".
  std::vector<std::string> conditions{"1=1"};
  if (scan > 0) conditions.push_back(Sprintf("scan_id = %d", scan));
  // The comparison in SQLite is between texts. This fixed-width layout, largest unit first, makes
  // text order the same as time order.
  if (since) conditions.push_back(Sprintf("time >= '%s'", since->UTC().Format("2006-01-02 15:04:05")));
  // The status only selects a fixed condition and is not itself put into the statement; any other
  // word, such as "any", adds no filter. Codes 0 and 1 match "found" and "quarantined" in
  // cpguardStatusWord.
  if (status == "open") conditions.push_back("COALESCE(file_status,0) = 0");
  else if (status == "quarantined") conditions.push_back("COALESCE(file_status,0) = 1");
  else if (status == "cleaned") conditions.push_back("COALESCE(cleanup_status,0) = 1");
  if (!ids.empty()) conditions.push_back("id IN (" + joinInts(ids) + ")");
  const std::string statement =
      Sprintf("SELECT id, COALESCE(scan_id,0) AS scan_id, path, COALESCE(reason,'') AS reason,\n"
              "COALESCE(definition,'') AS definition, COALESCE(time,'') AS time,\n"
              "COALESCE(user,'') AS user, COALESCE(file_size,0) AS file_size,\n"
              "COALESCE(file_status,0) AS file_status\n"
              "FROM scanner_logs WHERE %s ORDER BY id DESC LIMIT %d",
              textfmt::Join(conditions, " AND "), std::min<int64_t>(rowLimit(limit, account), 20000));
  auto rows = cpguardQuery(std::string(kCPGuardScannerDB), statement);
  if (!rows) return base::Fail(rows.error());
  auto who = cpguardAttribute();
  if (!who) return base::Fail(who.error());
  return cpguardDetectionRows(*rows, account, limit, *who);
}

// Works on rows already fetched, but still looks at the files on disk through cpguardFileOwner, so
// the result depends on their state at the time of the call.
CPGuardDetectionList cpguardDetectionRows(const std::vector<cpguardRow>& rows, const std::string& account,
                                          int64_t limit, const cpguardAttribution& who) {
  CPGuardDetectionList v{.Scope = scopeName(account), .Installed = true, .At = textfmt::nowRFC3339()};
  std::vector<CPGuardDetection> found;
  for (const cpguardRow& row : rows) {
    CPGuardDetection d{.ID = jsonInt(row, "id"),
                       .ScanID = jsonInt(row, "scan_id"),
                       .Path = jsonStr(row, "path"),
                       .Account = jsonStr(row, "user"),
                       .Reason = jsonStr(row, "reason"),
                       .Signature = jsonStr(row, "definition"),
                       .At = jsonStr(row, "time"),
                       .SizeBytes = jsonInt(row, "file_size")};
    // By the file itself: a path through a link in one home, or to another
    // user's file, is nobody's (the scanner's own user column does not
    // stand in for the account it names).
    bool inHome = false;
    // Tests inHome and not the owner: a path in a home that fails the check must overwrite the
    // user column with an empty account. An account's scope then drops the row, while the node
    // scope still shows it without an account.
    if (std::string owner = cpguardFileOwner(d.Path, who.homes, inHome); inHome) d.Account = std::move(owner);
    if (!account.empty() && d.Account != account) continue;
    v.Total++;
    // Goes on and does not stop, so Total keeps counting: five matching rows with limit 2 list two
    // and report 5. The website lookup is spared for rows that are not listed.
    if (int64_t(found.size()) >= limit) continue;
    const int64_t code = jsonInt(row, "file_status");
    d.Domain = cpguardDomainOf(d.Path, who.roots);
    d.Status = cpguardStatusWord(code);
    d.Quarantined = code == 1;
    found.push_back(std::move(d));
  }
  // Orders only what was kept. The limit above takes rows in the order given, so they must already
  // arrive newest first for the newest to survive it.
  std::stable_sort(found.begin(), found.end(),
                   [](const CPGuardDetection& a, const CPGuardDetection& b) { return a.ID > b.ID; });
  if (!found.empty()) v.Detections = std::move(found);
  return v;
}

base::Result<CPGuardScanList> cpguardScanListOp(opreg::Ctx& ctx, const CPGuardScanListParams& p) {
  return cpguardScanList(ctx, p.Account, p.Limit);
}

base::Result<CPGuardDetectionList> cpguardScanShow(opreg::Ctx& ctx, const CPGuardScanShowParams& p) {
  auto scope = cpguardScope(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  // The scan id arrives as text and is parsed before the scanner is looked for, so a malformed id
  // is refused on any node.
  auto id = base::ParseInt(base::ascii::TrimSpace(p.Scan));
  if (!id) return base::Fail(opreg::Fail("invalid_parameter", "scan", Sprintf("%q is not a scan id", p.Scan)));
  if (!cpguardScannerInstalled())
    return CPGuardDetectionList{.Scope = scopeName(*scope), .At = textfmt::nowRFC3339()};
  return cpguardDetections(*id, *scope, "", std::nullopt, clampLimit(p.Limit, 200, 2000), {});
}

base::Result<CPGuardDetectionList> cpguardDetectionList(opreg::Ctx& ctx, const CPGuardDetectionListParams& p) {
  auto scope = cpguardScope(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  if (!cpguardScannerInstalled())
    return CPGuardDetectionList{.Scope = scopeName(*scope), .At = textfmt::nowRFC3339()};
  std::optional<base::Time> since;
  // Blank text means no lower bound, which is different from a moment that cannot be parsed.
  if (std::string_view text = base::ascii::TrimSpace(p.Since); !text.empty()) {
    auto at = logtail::parseMoment(text);
    if (!at)
      return base::Fail(
          opreg::Fail("invalid_parameter", "since", Sprintf("%q is not a moment (RFC3339, or -7d)", p.Since)));
    since = *at;
  }
  return cpguardDetections(0, *scope, p.Status, since, clampLimit(p.Limit, 100, 2000), {});
}

std::string CPGuardScanList::Text() const {
  // Comes before the null test, because a view without the scanner has a null list too and would
  // otherwise read as "no scans".
  if (!Installed) return "cPGuard is not installed on this node";
  if (!Scans) return "no scans recorded for " + Scope;
  // The column widths repeat those of the row format below; change both together or the table
  // loses its alignment.
  std::string out = Sprintf("%-6s %-10s %-12s %-9s %-8s %s\n", "ID", "STATUS", "ACCOUNT", "INFECTED", "FILES", "TARGET");
  for (const CPGuardScan& s : *Scans)
    out += Sprintf("%-6d %-10s %-12s %-9d %-8d %s\n", s.ID, s.Status, s.Account.empty() ? "-" : s.Account, s.Infected,
                   s.TotalFiles, s.Target);
  return textfmt::trimTrailingNewlines(std::move(out));
}

std::string CPGuardDetectionList::Text() const {
  // As in the scan list, absence of the scanner must be told apart from a scan that found nothing.
  if (!Installed) return "cPGuard is not installed on this node";
  if (!Detections) return "nothing infected found for " + Scope;
  std::string out = Sprintf("%-7s %-12s %-12s %-13s %s\n", "ID", "ACCOUNT", "REASON", "STATUS", "PATH");
  for (const CPGuardDetection& d : *Detections)
    out += Sprintf("%-7d %-12s %-12s %-13s %s\n", d.ID, d.Account.empty() ? "-" : d.Account, d.Reason, d.Status,
                   d.Path);
  // Shows the rows listed against Total, which counts the fetched rows in scope and so is bounded
  // by the statement's own row limit.
  out += Sprintf("\n%d of %d\n", int64_t(Detections->size()), Total);
  return textfmt::trimTrailingNewlines(std::move(out));
}

}  // namespace kelvra::addons
