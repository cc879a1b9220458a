/*
 * Decides whether an install may go into a directory and gives it a database of its own.
 * wpRefuseNonEmpty and wpDropOurPlaceholder share the isOurPlaceholder test, so the page that the
 * first overlooks is the page that the second removes. appCreateDatabase takes a free name from
 * appFreeDBName and the limits from appDBLimits, then creates the database and its login.
 * wpPluginList and wpRefusePluginList both rest on wpSplitPlugins; the refusal has to be asked
 * separately, because wpPluginList answers a list without any valid slug with the defaults.
 */
#include "wp/site.hpp"

#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>

#include "account/pages.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "dbserver/sqlquote.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "state/node.hpp"
#include "textfmt/text.hpp"

namespace kelvra::wp {

namespace {

// The result is a view into the caller's text. Blanks go first and slashes second, so a blank
// behind a slash stays: "/ blog/" becomes " blog", which wpSubdir then refuses.
std::string_view trimPath(std::string_view s) {
  s = base::ascii::TrimSpace(s);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> wpSubdir(std::string_view path) {
  const std::string_view clean = trimPath(path);
  if (clean.empty()) return std::string();
  static const RE2 part("[A-Za-z0-9][A-Za-z0-9._-]{0,63}");
  // For "shop/en" the parts are [0,4) and [5,7); start then becomes 8, past the size of 7, and the
  // loop ends. In "a//b" the second part is empty and fails the pattern, so doubled slashes are
  // refused, not merged.
  for (size_t start = 0; start <= clean.size();) {
    size_t end = clean.find('/', start);
    if (end == std::string_view::npos) end = clean.size();
    const std::string_view p = clean.substr(start, end - start);
    start = end + 1;
    if (p == "." || p == ".." || !RE2::FullMatch(p, part))
      return base::Fail(opreg::Fail(
          "invalid_parameter", "path",
          base::Sprintf("path must be one or more plain directory names below the document root, got %q", path)));
  }
  return std::string(clean);
}

// Takes the path as the node knows it and maps it with paths::At itself, so callers must not map
// it first. A file that cannot be read counts as not ours: it then blocks an install and is not
// removed.
bool isOurPlaceholder(const std::string& file) {
  const std::string path = paths::At(file);
  const size_t slash = path.rfind('/');
  auto text = homedoor::ReadIn(path.substr(0, slash), path.substr(slash + 1));
  return text && account::isOurPlaceholderContent(*text);
}

base::Error wpRefuseNonEmpty(const std::string& dir) {
  auto entries = homedoor::ListIn(paths::At(dir));
  if (!entries) {
    // Only a missing directory counts as empty; any other listing error is passed on, since the
    // contents are then unknown.
    if (base::ErrnoOf(entries.error()) == ENOENT) return {};
    return entries.error();
  }
  std::vector<std::string> names;
  for (const base::DirEntry& e : *entries) {
    // Both exceptions look at the kind of entry too: a plain file called ".well-known" still
    // blocks the install.
    if (e.name == ".well-known" && e.dir) continue;
    if (e.name == "index.html" && !e.dir && isOurPlaceholder(dir + "/index.html")) continue;
    names.push_back(e.name);
    // Four names are enough for the message, and one is enough to refuse.
    if (names.size() == 4) break;
  }
  if (names.empty()) return {};
  return opreg::Fail("docroot_not_empty", "domain",
                     base::Sprintf("%s is not empty (%s) — WordPress is only installed into an empty document root. "
                                   "Move or delete what is there first; this operation will not overwrite it.",
                                   dir, textfmt::Join(names, ", ")));
}

void wpDropOurPlaceholder(const opreg::Ctx& ctx, const std::string& dir) {
  const std::string file = dir + "/index.html";
  // The content is tested again here, so a page edited since the earlier check is left in place
  // without a log line.
  if (!isOurPlaceholder(file)) return;
  auto door = homedoor::Door::Reach(paths::At(dir));
  base::Error err = door ? door->RemoveTree("index.html") : door.error();
  if (err) {
    ctx.Logf("could not remove the placeholder %s (%v) — the site will keep serving it until it is gone", file, err);
    return;
  }
  ctx.Logf("removed the placeholder index.html so the site serves WordPress");
}

// The fallback serves both a failed query and an answer that is not an absolute path.
std::string wpDBSocket() {
  auto out = db::mysqlQuery("SELECT @@socket;");
  if (out) {
    std::string s(base::ascii::TrimSpace(*out));
    if (s.starts_with('/')) return s;
  }
  return "/run/mysqld/mysqld.sock";
}

std::string appDBHint(std::string_view hint) {
  std::string out;
  for (char c : hint) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
    // Counts the characters kept, not those read: dropped ones do not use up the 16.
    if (out.size() == 16) break;
  }
  return out.empty() ? "app" : out;
}

// The login gets the same name as the database, so a candidate must be free as both. For user
// "bob" and hint "My-Blog" the tries are bob_myblog, bob_myblog2, bob_myblog3 and so on. A failed
// lookup ends the search, as it does not tell whether the name is free.
base::Result<std::string> appFreeDBName(std::string_view user, std::string_view hint) {
  const std::string clean = appDBHint(hint);
  for (int i = 1; i <= 100; i++) {
    std::string name = base::Sprintf("%s_%s", user, clean);
    if (i > 1) name += std::to_string(i);
    auto taken = db::dbExists(name);
    if (!taken) return base::Fail(taken.error());
    if (*taken) continue;
    auto login = db::dbUserExists(name);
    if (!login) return base::Fail(login.error());
    if (!*login) return name;
  }
  return base::Fail(opreg::Fail(
      "conflict", "domain",
      base::Sprintf("this account already has a hundred %s databases; name one yourself with `kelvctl db add`", clean)));
}

// Each limit falls back on its own: an account with 20 connections and 0 queries on a node with 50
// and 1000 gets 20 and 1000. As 0 means "not set" for the account, it cannot lift a limit the node
// sets.
std::pair<int64_t, int64_t> appDBLimits(const state::Account& acc, const state::NodeState& node) {
  return {acc.Limits.DBMaxUserConnections != 0 ? acc.Limits.DBMaxUserConnections : node.Database.Limits.MaxUserConnections,
          acc.Limits.DBMaxQueriesPerHour != 0 ? acc.Limits.DBMaxQueriesPerHour : node.Database.Limits.MaxQueriesPerHour};
}

base::Result<db::DBCredentials> appCreateDatabase(const state::Account& acc, std::string_view hint) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto name = appFreeDBName(acc.Username, hint);
  if (!name) return base::Fail(name.error());
  auto password = db::randPassword();
  if (!password) return base::Fail(password.error());
  // Node state, name and password are all in hand before the server is changed, so a failure up to
  // here leaves nothing to undo.
  const std::string ident = dbserver::sqlIdent(*name);
  // There is no IF NOT EXISTS: if the name was taken since appFreeDBName looked, this fails and
  // the other database stays untouched.
  if (base::Error err = db::mysqlExec(
          base::Sprintf("CREATE DATABASE %s CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci;", ident)))
    return base::Fail(err);
  auto [conns, queries] = appDBLimits(acc, *node);
  // The same name is needed in two quotings: as an identifier for the database and as a string for
  // the login.
  const std::string login = dbserver::sqlStr(*name);
  // The password travels on standard input only.
  if (base::Error err = db::mysqlExecInput(base::Sprintf(
          "CREATE USER %s@'localhost' %s WITH MAX_USER_CONNECTIONS %d MAX_QUERIES_PER_HOUR %d;"
          "GRANT ALL PRIVILEGES ON %s.* TO %s@'localhost'; FLUSH PRIVILEGES;",
          login, db::dbIdentified(*password, node->Database.AuthPlugin == "native"), conns, queries, ident, login))) {
    (void)db::mysqlExec(base::Sprintf("DROP DATABASE IF EXISTS %s;", ident));
    // The caller gets the error of the login; the result of the clean-up is ignored.
    return base::Fail(err);
  }
  return db::DBCredentials{.Database = *name, .User = *name, .Password = std::move(*password), .Host = "localhost"};
}

wpPluginSlugs wpSplitPlugins(std::string_view list) {
  wpPluginSlugs out;
  const std::string_view trimmed = base::ascii::TrimSpace(list);
  if (trimmed.empty()) return out;
  static const RE2 slug("[a-z0-9][a-z0-9-]{0,62}");
  for (const std::string& part : textfmt::splitList(trimmed)) {
    // The lowered copy is what is matched and kept, while a bad part is stored as typed for the
    // error message. Order and duplicates are preserved.
    std::string s = base::ascii::ToLower(part);
    if (RE2::FullMatch(s, slug)) out.valid.push_back(std::move(s));
    else out.bad.push_back(part);
  }
  return out;
}

std::vector<std::string> wpPluginList(std::string_view list, const std::vector<std::string>& defaults) {
  wpPluginSlugs split = wpSplitPlugins(list);
  if (split.valid.empty()) return defaults;
  // The move is spelled out because returning a member of a local would otherwise copy it.
  return std::move(split.valid);
}

base::Error wpRefusePluginList(std::string_view list) {
  const wpPluginSlugs split = wpSplitPlugins(list);
  // One valid slug is enough to accept the list; its bad parts are then dropped by wpPluginList
  // without an error.
  if (!split.valid.empty() || split.bad.empty()) return nullptr;
  std::vector<std::string> quoted;
  for (const std::string& b : split.bad) quoted.push_back(base::Sprintf("%q", b));
  return opreg::Fail("invalid_parameter", "plugins",
                     base::Sprintf("--plugins names no plugin slug (lower-case letters, digits and dashes): %s",
                                   textfmt::Join(quoted, ", ")));
}

}  // namespace kelvra::wp
