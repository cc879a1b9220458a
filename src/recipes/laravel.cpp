/*
 * Tells the engine how to handle a Laravel application, through a table of functions that
 * laravelRecipe hands to its base class. An install writes .env and then .htaccess, and only then
 * starts artisan for the key, the migrations and the storage link, because artisan takes its
 * database settings from .env. Detection, the install outcome and the card get the version from
 * the same function, which reads it from the framework's source on disk. Apart from one compiled
 * pattern nothing is kept between calls; what they share is the installation directory.
 */
#include "recipes/laravel.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <algorithm>

#include "appengine/checks.hpp"
#include "apps/runner.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "recipes/owned.hpp"
#include "recipes/recipe_tools.hpp"
#include "recipes/runtools.hpp"
#include "state/php.hpp"
#include "sys/account.hpp"

namespace kelvra::recipes {

using namespace std::chrono_literals;

namespace {

// Used both in the metadata and as the text of laravelUpgrade's refusal, so the two cannot drift
// apart.
constexpr std::string_view kLaravelUpgradeNote =
    "a Laravel application is a starting point rather than a product this platform ships: from the moment it is "
    "installed, its dependencies are pinned in the application's own composer.lock and moved by whoever writes it";

// laravelWriteHTAccess puts the rules straight after this text. Each line therefore has to begin
// with "#", and the last has to end in a line feed, or the first rule would become part of a
// comment.
constexpr std::string_view kLaravelHTAccessHeader =
    "# Written by Kelvra for a Laravel application.\n"
    "#\n"
    "# The document root belongs to the website, and the application is served from\n"
    "# its public/ directory: every request is rewritten into public/.\n"
    "#\n"
    "# The denial rules match paths relative to this file (the per-directory form),\n"
    "# not paths from the site root: an installation in a subdirectory named like\n"
    "# one of the framework's directories (\"/app\", say) would otherwise be refused\n"
    "# by the rule that protects the framework's app/ directory, and the whole\n"
    "# website would answer 403.\n"
    "#\n"
    "# The denial rules are a second layer behind the rewrite. They do not name\n"
    "# storage/ or vendor/: the published uploads (\"artisan storage:link\" puts them\n"
    "# at /storage/...) and the packages' published assets (/vendor/...) are served\n"
    "# from there, and the rewrite already sends both into public/storage/ and\n"
    "# public/vendor/, where only what was published exists.\n";

}  // namespace

// Some values have a counterpart in the functions below and change together with them: CardDepth
// is the Depth that laravelCard reports, and the "owner" in Upgrade goes with laravelUpgrade
// refusing every call.
static apps::AppRecipeMeta laravelMeta() {
  return {
      .Slug = "laravel",
      .Name = "Laravel",
      .Summary = "A starting point for a PHP application: the Laravel framework, ready to build on, with its own "
                 "command line.",
      .NeedsDB = true,
      .DBStem = "app",
      .CardDepth = "installed-only",
      .MinPHP = "83",
      .Extensions = {"ctype", "curl", "dom", "fileinfo", "filter", "hash", "mbstring", "openssl", "pdo_mysql",
                     "session", "tokenizer", "xml"},
      .InstallDepth = "full",
      .Upgrade = "owner",
      .UpgradeNote = std::string(kLaravelUpgradeNote),
      .Docs = "docs/apps.md",
      .Maintenance = {.Supported = false,
                      .How = "Laravel's own `artisan down` is the switch, and `artisan` is part of the application "
                             "the customer wrote — the same reason this platform does not move its releases",
                      .Title = false,
                      .Message = false},
      .Components = {.Kind = "package", .Reads = false, .MovedBy = "owner", .Where = "the application's own composer.json"},
  };
}

std::pair<std::string, bool> laravelDetect(const std::string& dir) {
  const std::string root = paths::At(dir);
  if (!homedoor::LstatIn(root, "artisan")) return {"", false};
  auto text = homedoor::ReadIn(root, "vendor/laravel/framework/src/Illuminate/Foundation/Application.php");
  if (!text) return {"", false};
  // Compiled once, on the first call. The group takes what stands between the single quotes:
  // "const VERSION = '8.83.27';" gives 8.83.27. When nothing matches, `found` stays empty and the
  // directory still counts as a Laravel application.
  static const re2::RE2 version(R"(const\s+VERSION\s*=\s*'([^']+)')");
  std::string found;
  (void)re2::RE2::PartialMatch(*text, version, &found);
  return {found, true};
}

std::string laravelEnvQuote(std::string_view value) {
  if (value.empty()) return "\"\"";
  // A line break is quoted too: bare, it would end the line, and what
  // follows it would be read as lines of its own.
  if (value.find_first_of(" \t\"'#$\\\n\r") == std::string_view::npos) return std::string(value);
  // A single quote or a "#" is enough to bring a value here but needs no backslash between double
  // quotes: Bob's becomes "Bob's", while a $b\c becomes "a \$b\\c". A line feed is copied as it is
  // and stays inside the quotes.
  std::string out = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"' || c == '$') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string laravelApplyEnv(std::string_view example, const std::map<std::string, std::string>& values) {
  std::vector<std::string> lines;
  // The loop ends only through the break, so even an empty example gives one (empty) line. Text
  // that ends in a line feed gives an empty last element, and joining the lines again restores
  // that line feed.
  for (size_t start = 0;;) {
    const size_t nl = example.find('\n', start);
    lines.emplace_back(example.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  std::map<std::string, bool> used;
  for (std::string& line : lines) {
    const std::string_view trimmed = base::ascii::TrimSpace(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) continue;
    // Copied out, because `trimmed` points into `line`, which is overwritten below while the key
    // is still needed.
    const std::string key(base::ascii::TrimSpace(trimmed.substr(0, eq)));
    auto it = values.find(key);
    if (it == values.end()) continue;
    // The whole line goes, with its indentation and any remark after the old value. The new value
    // is written exactly as given, so quoting is the caller's task. A key that occurs twice is
    // replaced in both places.
    line = key + "=" + it->second;
    used[key] = true;
  }
  std::vector<std::string> added;  // std::map keeps byte order
  for (const auto& [key, value] : values)
    if (!used.contains(key)) added.push_back(key + "=" + value);
  if (!added.empty()) {
    // Sets the heading off with a blank line. The appended block brings no line feed of its own,
    // so the text then ends with the last value.
    lines.emplace_back();
    lines.emplace_back("# Added by Kelvra");
    std::string block;
    for (const std::string& a : added) block += (block.empty() ? "" : "\n") + a;
    lines.push_back(block);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) out += (i ? "\n" : "") + lines[i];
  return out;
}

base::Error laravelWriteEnv(int uid, int gid, const apps::AppInstallRequest& req) {
  const std::string dir = paths::At(req.Dir);
  // Read without following a link: the account owns the tree, and root
  // must not copy a file from elsewhere into the account's .env.
  auto example = readBeneath(dir, ".env.example");
  if (!example)
    return opreg::Fail("invalid_release", "app",
                       "the Laravel release carries no .env.example, so this platform cannot write the application's "
                       "environment file");
  // laravelApplyEnv does not quote, so free text (title, password, mail address) is quoted here; a
  // line feed in the title then cannot start a line that sets another key. APP_KEY is left out on
  // purpose of the order: key:generate fills the example's own APP_KEY line later.
  const std::map<std::string, std::string> values = {
      {"APP_ENV", "production"},
      {"APP_DEBUG", "false"},
      {"DB_CONNECTION", "mysql"},
      {"DB_HOST", "localhost"},
      {"MAIL_MAILER", "sendmail"},
      // Laravel's own default runs /usr/sbin/sendmail, whose postdrop queues
      // nothing under the pool's NoNewPrivileges: the node's mail door.
      {"MAIL_SENDMAIL_PATH", laravelEnvQuote(state::kAccountSendmailPath)},
      {"APP_NAME", laravelEnvQuote(req.Title)},
      {"APP_URL", withoutTrailingSlash(req.URL)},
      {"DB_SOCKET", req.DBSocket},
      {"DB_DATABASE", req.DB.Database},
      {"DB_USERNAME", req.DB.User},
      {"DB_PASSWORD", laravelEnvQuote(req.DB.Password)},
      {"MAIL_FROM_ADDRESS", laravelEnvQuote(req.AdminEmail)},
  };
  // Mode 0600 because the file holds the database password and, once key:generate has run, the
  // application key.
  return laravelWriteOwned(dir, ".env", laravelApplyEnv(*example, values), 0600, uid, gid);
}

base::Error laravelWriteHTAccess(const std::string& dir, std::string_view basePath, int uid, int gid) {
  // Brought to the form with a slash at both ends, which the rewrite condition below relies on: ""
  // and "/" give "/", and "blog" gives "/blog/".
  std::string base(basePath);
  if (!base.starts_with("/")) base = "/" + base;
  if (!base.ends_with("/")) base += "/";
  std::string text(kLaravelHTAccessHeader);
  // The refusals stand before the rewrite, because afterwards a path begins with public/ and would
  // no longer match them. The condition belongs only to the rule that follows it. With base "/", a
  // request for /hello.txt becomes public/hello.txt; Apache then goes through the rules again,
  // finds /public/ at the start and leaves the path alone. Without the condition, public/ would be
  // put in front again on each pass. The (/|$) keeps a name such as "apple" from being refused as
  // "app".
  text +=
      "<FilesMatch \"^\\.\">\n"
      "  Require all denied\n"
      "</FilesMatch>\n"
      "\n"
      "<IfModule mod_rewrite.c>\n"
      "  RewriteEngine On\n"
      "  RewriteRule ^(app|bootstrap|config|database|resources|routes|tests)(/|$) - [F,L]\n"
      "  RewriteRule ^(artisan|composer\\.(json|lock)|package\\.json|phpunit\\.xml)$ - [F,L]\n"
      "  RewriteCond %{REQUEST_URI} !^" + base + "public/\n"
      "  RewriteRule ^(.*)$ public/$1 [L]\n"
      "</IfModule>\n";
  return laravelWriteOwned(paths::At(dir), ".htaccess", text, 0644, uid, gid);
}

static base::Result<apps::appInstallOutcome> laravelInstall(opreg::Ctx& ctx, const apps::AppInstallRequest& req) {
  auto ids = sys::userIDs(req.Account.Username);
  if (!ids) return base::Fail(ids.error());
  // The environment file comes first: if the release has no .env.example, the install ends before
  // either file is written. Both must be in place before artisan starts.
  if (base::Error err = laravelWriteEnv(ids->uid, ids->gid, req)) return base::Fail(err);
  if (base::Error err = laravelWriteHTAccess(req.Dir, siteBasePath(req.URL, req.Domain.Name), ids->uid, ids->gid))
    return base::Fail(err);
  auto runner = apps::newAppPHPRunner(req.Account, req.PHP, paths::At(req.Dir), req.DBSocket);
  if (!runner) return base::Fail(runner.error());
  apps::appPHPRunner& r = **runner;
  // Has to come before the first run, so that the password is already masked when a tool's output
  // ends up in an error.
  maskSecret(r, req.DB.Password);
  ctx.Logf("generating this application's own key");
  // --force, here and for the migrations, because .env says APP_ENV=production: artisan would
  // otherwise ask for confirmation, and nobody is there to answer.
  if (auto ran = r.run(ctx, 120s, kLaravelArtisan, {"key:generate", "--force"}); !ran) return base::Fail(ran.error());
  ctx.Logf("running this application's own migrations");
  if (auto ran = r.run(ctx, 600s, kLaravelArtisan, {"migrate", "--force"}); !ran) return base::Fail(ran.error());
  (void)r.run(ctx, 120s, kLaravelArtisan, {"storage:link"});
  // The result of storage:link is dropped, so a link that could not be made does not fail an
  // install whose key and tables are already there.
  r.close();
  return apps::appInstallOutcome{
      .Version = laravelDetect(req.Dir).first,
      .Warnings = {"this is a starting point: Kelvra installed the framework, made its database and its application "
                   "key, and does not update it — a Laravel application's dependencies are pinned in its own "
                   "composer.lock and moved by whoever writes it",
                   "the website is served from its `public/` directory through a rewrite in the document root's "
                   ".htaccess; the framework's own files and .env are denied there and that denial is checked after "
                   "every change this platform makes"},
  };
}

static base::Result<apps::AppCard> laravelCard(opreg::Ctx& ctx, const apps::AppRecord& rec) {
  // A copy is opened, so the caller's record stays as it was.
  apps::AppRecord opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  if (!inst) return base::Fail(inst.error());
  apps::AppCard card{.CheckedAt = base::Time::Now().UTC(),
                     .Depth = "installed-only",
                     .Version = laravelDetect(inst->dir).first,
                     .Integrity = "not-checked"};
  apps::appFillEnvironment(card, &*inst);
  // Put on every card that gets this far. It is a standing notice to the owner, not the sign of a
  // failed step.
  card.Errors.push_back(
      "updates for this application are its developer's: its dependencies are pinned in its own composer.lock. "
      "Kelvra still takes restore points for it and still puts it back.");
  return card;
}

// Gives exactly one check, always under the same name: "warn" when the fetch itself failed, "fail"
// on status 200 and "pass" on any other status, which the detail then names. The trailing slash is
// taken off first, so that the address does not contain "//.env".
static std::vector<apps::AppCheck> laravelChecks(opreg::Ctx&, apps::appInstance& inst) {
  const appengine::appProbeResult got = appengine::appFetch(withoutTrailingSlash(inst.probeBase()) + "/.env");
  if (!got.Err.empty())
    return {{.Name = "env-not-served",
             .Status = "warn",
             .Detail = "could not check whether .env is reachable (" + got.Err + ")"}};
  if (got.Status == 200)
    return {{.Name = "env-not-served",
             .Status = "fail",
             .Detail = "the document root is serving .env, which holds this application's database password and the "
                       "key that signs its session cookies"}};
  return {{.Name = "env-not-served",
           .Status = "pass",
           .Detail = base::Sprintf(".env is not served (the document root answered %d)", got.Status)}};
}

// Phrases from Laravel's own error pages, written in lower case.
static std::vector<std::string> laravelDomMarkers() {
  return {"whoops, looks like something went wrong", "no application encryption key has been specified",
          "500 | server error"};
}

// Only the home page, since the other routes are up to the customer's code.
static std::vector<std::string> laravelProbes(opreg::Ctx&, apps::appInstance& inst) {
  return {inst.probeBase() + "/"};
}

// Takes the whole installation, .env and its key included, together with the database. The
// excluded directories hold cache entries, compiled views and file sessions, which the framework
// creates anew as it runs.
static apps::AppSnapshotSpec laravelSnapshotSpec(const apps::AppRecord&) {
  return {.Paths = {"."},
          .Excluded = {"storage/framework/cache", "storage/framework/views", "storage/framework/sessions",
                       "bootstrap/cache"},
          .Database = true};
}

// Always not_supported: the application's own composer.lock moves it.
static base::Error laravelUpgrade(opreg::Ctx&, apps::appInstance&, const appengine::AppRelease&,
                                  const std::string&) {
  return opreg::Fail("not_supported", "app", std::string(kLaravelUpgradeNote));
}

// An empty answer means the path is accepted. Slashes at both ends are ignored, so "" and "/" both
// stand for the document root, while "/blog/" is refused and named as /blog in the message.
std::string laravelRecipe::placementRefusal(std::string_view path) const {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "";
  return base::Sprintf(
      "a Laravel application decides which of its routes a request is for from the URL path, and it cannot be told "
      "that its own path starts halfway down one — installed under /%s it answers its own \"Not Found\" page for its "
      "own home page",
      path);
}

// C++20 requires the named fields in the order in which their type declares them, so a new entry
// cannot be put just anywhere.
laravelRecipe::laravelRecipe()
    : recipeBase({.slug = "laravel", .name = "Laravel", .detect = laravelDetect, .entryPoint = "public/index.php",
                  .domMarkers = laravelDomMarkers, .meta = laravelMeta, .card = laravelCard,
                  .checks = laravelChecks, .install = laravelInstall, .probes = laravelProbes,
                  .snapshotSpec = laravelSnapshotSpec, .upgrade = laravelUpgrade}) {}

}  // namespace kelvra::recipes
