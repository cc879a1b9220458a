/*
 * Detects, installs, reports on, upgrades and switches maintenance for Joomla sites, chiefly by
 * running Joomla's own installer and console through a PHP runner. The constructor at the end
 * hands the file's static functions to recipeBase as callbacks, while the two maintenance methods
 * belong to the class itself. Installing takes its runner from the request; the card, the upgrade
 * and maintenance take theirs from an opened instance. The version is read from a source file on
 * disk, so it is known even when Joomla cannot run. Extension and offline states come from printed
 * tables, whose parsers drop lines they do not recognise, so callers must treat an empty or failed
 * reading as unknown.
 */
#include "recipes/joomla.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include "apps/runner.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "recipes/recipe_tools.hpp"
#include "recipes/runtools.hpp"
#include "recipes/tree.hpp"
#include "textfmt/text.hpp"

namespace kelvra::recipes {

using namespace std::chrono_literals;

namespace {

// The directory Joomla's installer lives in, which an installed site must
// not keep.
constexpr std::string_view kJoomlaInstallerDir = "installation";

// What a release merge leaves as the site has it, in the order logged.
const std::vector<std::string>& joomlaKept() {
  // Paths are relative to the document root. The upgrade uses this one list for both its log line
  // and the merge, so what is logged is what is kept.
  static const std::vector<std::string> kept = {"configuration.php", "images", "tmp", "logs",
                                                "cache", "administrator/cache", "administrator/logs"};
  return kept;
}

// Accepts ASCII digits only, without sign or blanks, and refuses an empty string. Length is not
// limited, so a number that passes can still be too large to parse.
bool joomlaWholeNumber(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The columns of one trimmed line, split at runs of two or more blanks.
std::vector<std::string> joomlaColumns(std::string_view line) {
  // A single blank stays inside a column, which lets names of several words survive: "My Gallery
  // 101  2.0" gives "My Gallery", "101" and "2.0".
  static const re2::RE2 gap(R"(\s{2,})");
  std::vector<std::string> cols;
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= line.size() && gap.Match(line, pos, line.size(), re2::RE2::UNANCHORED, &m, 1)) {
    // The match points into line itself, so the difference of the two pointers is its offset.
    const size_t at = static_cast<size_t>(m.data() - line.data());
    cols.emplace_back(line.substr(pos, at - pos));
    pos = at + m.size();
  }
  // What follows the last gap is the last column. A line without a gap comes back whole as one
  // column, so the result is never empty.
  cols.emplace_back(line.substr(pos));
  return cols;
}

}  // namespace

// Maintenance offers a message but no title, in step with setMaintenance, which passes on only the
// message.
static apps::AppRecipeMeta joomlaMeta() {
  return {
      .Slug = "joomla",
      .Name = "Joomla",
      .Summary = "A content management system for sites with structure: categories, access levels and "
                 "multilingual content out of the box.",
      .NeedsDB = true,
      .CardDepth = "full",
      .MinPHP = "83",
      .Extensions = {"json", "mbstring", "mysqli", "xml", "zlib"},
      .InstallDepth = "full",
      .Upgrade = "platform",
      .Docs = "docs/apps.md",
      .Maintenance = {.Supported = true,
                      .How = "Joomla's own `site:down` and `site:up`, the same offline mode its Global Configuration "
                             "switches; the visitor reads `offline_message`",
                      .Title = false,
                      .Message = true},
      .Components = {.Kind = "extension", .Reads = true, .MovedBy = "nobody"},
  };
}

// The flag is true as soon as Version.php can be read, even if no number is found in it. The
// version stops at the first missing part: 5, 1 and 2 give "5.1.2", but without MINOR the result
// is "5" and PATCH is ignored.
std::pair<std::string, bool> joomlaDetect(const std::string& dir) {
  auto text = homedoor::ReadIn(paths::At(dir), "libraries/src/Version.php");
  if (!text) return {"", false};
  // The search loop collects the parts by name, so the constants may be declared in any order; if
  // one appears twice, the later value wins.
  static const re2::RE2 decl(R"(const\s+(MAJOR|MINOR|PATCH)_VERSION\s*=\s*(\d+))");
  std::map<std::string, std::string> parts;
  re2::StringPiece input(*text);
  std::string name, number;
  while (re2::RE2::FindAndConsume(&input, decl, &name, &number)) parts[name] = number;
  // The pointer leads into the map, so it is good only while parts is left unchanged.
  auto part = [&](const char* n) -> const std::string* {
    auto it = parts.find(n);
    return it == parts.end() ? nullptr : &it->second;
  };
  std::string version;
  if (const std::string* major = part("MAJOR")) {
    version = *major;
    if (const std::string* minor = part("MINOR")) {
      version += "." + *minor;
      if (const std::string* patch = part("PATCH")) version += "." + *patch;
    }
  }
  return {version, true};
}

// Gives j, then up to the first four letters or digits of the domain, then an underscore:
// "blog.test" becomes "jblog_" and "a.io" becomes "jaio_". The leading j makes the prefix start
// with a letter even for a domain that starts with a digit. Domains that share those four
// characters share the prefix.
std::string joomlaPrefix(std::string_view domain) {
  std::string prefix = "j";
  for (char c : base::ascii::ToLower(domain)) {
    if (prefix.size() >= 5) break;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) prefix += c;
  }
  return prefix + "_";
}

std::vector<std::vector<std::string>> joomlaExtensionRows(std::string_view output) {
  std::vector<std::vector<std::string>> rows;
  size_t start = 0;
  // The comparison includes the end, so start has to pass the end for the loop to finish; the step
  // to end + 1 does that on the last line. A final newline only yields one more empty line, which
  // is skipped.
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = base::ascii::TrimSpace(output.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '-' || line.front() == '=') continue;
    std::vector<std::string> cols = joomlaColumns(line);
    // A header has the right number of columns but a word where the id belongs, so the number test
    // drops it. Rows that pass have at least five columns, which is why the callers can index 0 to
    // 4 without checking.
    if (cols.size() > 4 && joomlaWholeNumber(cols[1])) rows.push_back(std::move(cols));
  }
  return rows;
}

// A row "com_demo  101  1.2.0  component  Yes" becomes an active component of version 1.2.0. The
// table's name serves as both slug and display name, and any last value other than yes, in
// whatever case, counts as inactive.
std::vector<apps::AppComponent> joomlaComponents(std::string_view output) {
  std::vector<apps::AppComponent> out;
  for (const auto& cols : joomlaExtensionRows(output))
    out.push_back({.Kind = cols[3],
                   .Slug = cols[0],
                   .Name = cols[0],
                   .Status = base::ascii::EqualFold(cols[4], "yes") ? "active" : "inactive",
                   .Version = cols[2]});
  return out;
}

std::map<std::string, int64_t> joomlaExtensionIDs(std::string_view output) {
  std::map<std::string, int64_t> ids;
  for (const auto& cols : joomlaExtensionRows(output)) {
    // The column is known to be all digits, but parsing can still fail on a number out of range;
    // such a row is left out. If a name is listed twice, the later id replaces the earlier one.
    auto id = base::ParseInt(cols[1]);
    if (id) ids[cols[0]] = *id;
  }
  return ids;
}

// Looks for a row whose first word is exactly offline, so offline_message does not match. An
// unknown value does not end the search, and if no row settles it the result is an error, never a
// guessed "off".
base::Result<bool> joomlaOfflineFromTable(std::string_view output) {
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string line(output.substr(start, end - start));
    start = end + 1;
    // With the bars turned into blanks, "| offline | false |" and "offline false" split into the
    // same two words.
    for (char& c : line)
      if (c == '|') c = ' ';
    std::vector<std::string> fields;
    for (size_t i = 0; i < line.size();) {
      while (i < line.size() && base::ascii::IsSpace(line[i])) i++;
      const size_t from = i;
      while (i < line.size() && !base::ascii::IsSpace(line[i])) i++;
      if (i > from) fields.push_back(line.substr(from, i - from));
    }
    if (fields.size() < 2 || fields[0] != "offline") continue;
    const std::string value = base::ascii::ToLower(fields[1]);
    if (value == "1" || value == "yes" || value == "true") return true;
    if (value == "0" || value == "no" || value == "false") return false;
  }
  return base::Fail(opreg::Fail("app_tool_failed", "",
                                "Joomla answered `config:get offline` in a shape this node could not read"));
}

static base::Result<apps::appInstallOutcome> joomlaInstall(opreg::Ctx& ctx, const apps::AppInstallRequest& req) {
  auto runner = installRunner(req);
  if (!runner) return base::Fail(runner.error());
  apps::appPHPRunner& r = **runner;
  // Joomla refuses logins shorter than four characters.
  std::string login = req.AdminUser;
  // The suffix is long enough for any short name: "bob" becomes "bob-admin". The display name
  // passed to the installer stays as requested.
  if (login.size() < 4) login += "-admin";
  ctx.Logf("running the Joomla installer");
  auto ran = r.runArgv(ctx, 600s, kJoomlaInstaller,
                       {"install", "--site-name=" + req.Title, "--admin-user=" + req.AdminUser,
                        "--admin-username=" + login, "--admin-password=" + req.AdminPassword,
                        "--admin-email=" + req.AdminEmail, "--db-type=mysqli", "--db-host=localhost",
                        "--db-user=" + req.DB.User, "--db-pass=" + req.DB.Password, "--db-name=" + req.DB.Database,
                        "--db-prefix=" + joomlaPrefix(req.Domain.Name), "--db-encryption=0", "--public-folder="});
  // Closed before the result is looked at, so a failed installer run releases the runner too.
  r.close();
  if (!ran) return base::Fail(ran.error());
  apps::appInstallOutcome out;
  // By now the site is installed, so a directory that cannot be removed is reported as a warning
  // and does not fail the install. joomlaChecks looks for the same directory later.
  if (removeTreeBeneath(paths::At(req.Dir), kJoomlaInstallerDir))
    out.Warnings.push_back(
        "the installation directory could not be removed; Joomla will refuse to open the site until it is");
  out.Version = joomlaDetect(req.Dir).first;
  out.AdminURL = withoutTrailingSlash(req.URL) + "/administrator/";
  // The outcome names a login only when it differs from the requested one, together with a warning
  // that tells the user.
  if (login != req.AdminUser) {
    out.AdminUser = login;
    out.Warnings.push_back(
        base::Sprintf("Joomla requires an administrator login of at least four characters, so the login is %q", login));
  }
  return out;
}

static base::Result<apps::AppCard> joomlaCard(opreg::Ctx& ctx, const apps::AppRecord& rec) {
  // Opening works on a copy, so the caller's record stays as it was.
  apps::AppRecord opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  if (!inst) return base::Fail(inst.error());
  apps::AppCard card{.CheckedAt = base::Time::Now().UTC(),
                     .Depth = "full",
                     .Version = joomlaDetect(inst->dir).first,
                     .Integrity = "not-checked"};
  apps::appFillEnvironment(card, &*inst);
  auto runner = instanceRunner(*inst);
  if (!runner) return base::Fail(runner.error());
  auto listed = (*runner)->run(ctx, 120s, kJoomlaConsole, {"extension:list"});
  (*runner)->close();
  // From here on a problem becomes an entry in the card's errors, and the card is still returned
  // with its version and environment. An instance or runner that cannot be opened has already
  // failed the whole card.
  if (!listed) {
    card.Errors.push_back("Joomla's own extension list could not be read: " + textfmt::shortErr(listed.error()));
  } else if (auto comps = joomlaComponents(*listed); !comps.empty()) {
    card.Components = std::move(comps);
  } else {
    // The parser silently drops rows it does not know, so a changed layout looks just like no
    // extensions at all. An empty list is therefore reported as unreadable.
    card.Errors.push_back(
        "Joomla listed its extensions in a layout this node could not read, so the component list below is empty "
        "rather than measured");
  }
  lookUpUpdate(card, "joomla");
  return card;
}

static std::vector<apps::AppCheck> joomlaChecks(opreg::Ctx&, apps::appInstance& inst) {
  return {installerRemovedCheck(inst, kJoomlaInstallerDir,
                                "installation/ is still in the document root; Joomla will refuse to open the site and "
                                "the directory can re-run the installer")};
}

static std::vector<std::string> joomlaDomMarkers() {
  return {"error displaying the error page", "an error has occurred", "call to a member function"};
}

static std::vector<std::string> joomlaProbes(opreg::Ctx&, apps::appInstance& inst) {
  // The path brings its own leading slash, so the base is expected to come without a trailing one.
  return {inst.probeBase() + "/administrator/"};
}

// The excluded directories are the caches, logs and temporary files from joomlaKept. The other two
// kept entries, configuration.php and images, do go into the snapshot.
static apps::AppSnapshotSpec joomlaSnapshotSpec(const apps::AppRecord&) {
  return {.Paths = {"."},
          .Excluded = {"cache", "administrator/cache", "tmp", "logs", "administrator/logs"},
          .Database = true};
}

// The steps depend on their order: the console commands must run from the merged tree to know the
// new release's dropped files and schema. The first failure returns at once and undoes nothing, so
// the site may be left with new files and an old schema.
static base::Error joomlaUpgrade(opreg::Ctx& ctx, apps::appInstance& inst, const appengine::AppRelease& release,
                                 const std::string& staged) {
  ctx.Logf("merging the Joomla %s tree over the site, keeping %s", release.Version, textfmt::Join(joomlaKept(), ", "));
  if (base::Error err = mergeRelease(inst, staged, joomlaKept())) return err;
  // The merge can bring the installer directory back with the release, and Joomla will not open a
  // site that has it. Here, unlike at install, a failed removal stops the work.
  if (base::Error err = removeTreeBeneath(paths::At(inst.dir), kJoomlaInstallerDir)) return err;
  auto runner = instanceRunner(inst);
  if (!runner) return runner.error();
  apps::appPHPRunner& r = **runner;
  ctx.Logf("removing the files this Joomla release dropped");
  if (auto ran = r.run(ctx, 600s, kJoomlaConsole, {"update:joomla:remove-old-files"}); !ran) return ran.error();
  ctx.Logf("applying Joomla's pending schema updates");
  if (auto ran = r.run(ctx, 600s, kJoomlaConsole, {"maintenance:database", "--fix"}); !ran) return ran.error();
  (void)r.run(ctx, 120s, kJoomlaConsole, {"cache:clean", "--all"});
  // Also reached when the cache could not be cleaned: that result is dropped on purpose, as the
  // files and schema are already up to date.
  return nullptr;
}

base::Error joomlaRecipe::setMaintenance(opreg::Ctx& ctx, apps::appInstance& inst, bool on,
                                         const apps::appMaintenanceNote& note) const {
  // Joomla shows no title of its own; the engine drops one before it calls.
  auto runner = instanceRunner(inst);
  if (!runner) return runner.error();
  apps::appPHPRunner& r = **runner;
  // The message is stored before the site goes down, so visitors do not meet an older one. If
  // storing it fails, the site's state is not switched. An empty message leaves the stored one in
  // place, and switching off never touches it.
  if (on && !note.Message.empty())
    if (auto set = r.runArgv(ctx, 120s, kJoomlaConsole, {"config:set", "offline_message=" + note.Message}); !set)
      return set.error();
  auto ran = r.run(ctx, 120s, kJoomlaConsole, {on ? "site:down" : "site:up"});
  return ran ? base::Error() : ran.error();
}

// Failure to run the console or to read its table comes back as an error, so a caller can tell
// "not in maintenance" from "not known".
base::Result<bool> joomlaRecipe::readMaintenance(opreg::Ctx& ctx, apps::appInstance& inst) const {
  auto runner = instanceRunner(inst);
  if (!runner) return base::Fail(runner.error());
  auto out = (*runner)->run(ctx, 120s, kJoomlaConsole, {"config:get", "offline"});
  if (!out) return base::Fail(out.error());
  return joomlaOfflineFromTable(*out);
}

joomlaRecipe::joomlaRecipe()
    : recipeBase({.slug = "joomla", .name = "Joomla", .detect = joomlaDetect, .entryPoint = "index.php",
                  .domMarkers = joomlaDomMarkers, .meta = joomlaMeta, .card = joomlaCard,
                  .checks = joomlaChecks, .install = joomlaInstall, .probes = joomlaProbes,
                  .snapshotSpec = joomlaSnapshotSpec, .upgrade = joomlaUpgrade}) {}

}  // namespace kelvra::recipes
