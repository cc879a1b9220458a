/*
 * Installs, recognises, checks and updates an OpenCart shop for the recipe engine, which reaches
 * most of these functions through the table that the constructor at the end hands to recipeBase.
 * An installation runs OpenCart's own command-line installer, then writes the access rules,
 * removes the installer directory and fetches a storage file over HTTP to see whether the rules
 * hold. The version read from index.php feeds the card, the release refusal and the upgrade, which
 * share one comparison of minor series. No changing state is held here; what lasts lives in the
 * shop's tree and database.
 */
#include "recipes/opencart.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include "appengine/checks.hpp"
#include "appengine/tools.hpp"
#include "apps/runner.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "recipes/owned.hpp"
#include "recipes/runtools.hpp"
#include "recipes/tree.hpp"
#include "sys/account.hpp"
#include "textfmt/text.hpp"

namespace kelvra::recipes {

using namespace std::chrono_literals;

namespace {

// Relative to the document root. Installation and upgrade both remove this directory, and the
// checks report it if it is still there.
constexpr std::string_view kOpencartInstallerDir = "install";
constexpr std::string_view kOpencartCache = "system/storage/cache";
// Starts with a slash because it is appended to a site URL whose trailing slash was removed; the
// two paths above are relative and are joined beneath a root instead.
constexpr std::string_view kOpencartStorageProbe = "/system/storage/session/index.html";
// Counted in bytes. This limit shortens both the login and the password, while the e-mail limit
// below refuses the request, since a shortened address would be a different address.
constexpr size_t kOpencartFieldMax = 20;
constexpr size_t kOpencartEmailMax = 96;

constexpr std::string_view kOpencartStorageDenial =
    "# Written by Kelvra.\n"
    "#\n"
    "# This directory holds the store's sessions, logs and backups, the customers'\n"
    "# uploads and OpenCart's own PHP libraries. None of it is meant to be fetched\n"
    "# over the web, but OpenCart puts it inside the document root; this file says\n"
    "# so in the one place that keeps saying it when the rules above are edited.\n"
    "Require all denied\n";

// What an update leaves as the shop has it, in the order logged.
const std::vector<std::string>& opencartKept() {
  // Paths are relative to the document root. Under system/storage seven directories are named one
  // by one rather than the parent, so the parent's other contents are not covered by this list.
  // The cache is kept here too, which is why the upgrade empties it separately.
  static const std::vector<std::string> kept = {
      "config.php",           "admin/config.php",       ".htaccess",
      "image",                "system/storage/backup",  "system/storage/cache",
      "system/storage/download", "system/storage/logs", "system/storage/marketplace",
      "system/storage/session",  "system/storage/upload"};
  return kept;
}

// A missing entry gives false, and so does a link, even one that leads to a directory, because the
// entry itself is examined and not its target.
bool opencartIsDir(const std::string& root, std::string_view rel) {
  auto st = homedoor::LstatIn(root, rel);
  return st && S_ISDIR(st->st_mode);
}

}  // namespace

// The mysqli extension required here matches the database driver that opencartInstall passes to
// the installer, so the two have to change together. The card depth likewise matches the one
// opencartCard reports.
static apps::AppRecipeMeta opencartMeta() {
  return {
      .Slug = "opencart",
      .Name = "OpenCart",
      .Summary = "A webshop: products, orders, payment and shipping, on the customer's own domain.",
      .NeedsDB = true,
      .DBStem = "cart",
      .CardDepth = "installed-only",
      .MinPHP = "81",
      .Extensions = {"curl", "gd", "mysqli", "openssl", "zlib"},
      .InstallDepth = "full",
      .Upgrade = "platform",
      .Docs = "docs/apps.md",
      .Maintenance = {.Supported = false,
                      .How = "OpenCart's maintenance switch is a row in its own settings table (`config_maintenance`), "
                             "written by its administration panel; nothing on its command line sets it",
                      .Title = false,
                      .Message = false},
      .Components = {.Kind = "extension", .Reads = false, .MovedBy = "nobody"},
  };
}

std::pair<std::string, bool> opencartDetect(const std::string& dir) {
  const std::string root = paths::At(dir);
  if (!opencartIsDir(root, "catalog") || !opencartIsDir(root, "system/engine")) return {"", false};
  auto text = homedoor::ReadIn(root, "index.php");
  if (!text) return {"", false};
  static const re2::RE2 version(R"(define\(\s*'VERSION'\s*,\s*'([^']+)'\s*\))");
  std::string found;
  (void)re2::RE2::PartialMatch(*text, version, &found);
  return {found, true};
}

// The shop's files lie in the archive's upload directory, so the path returned is that directory
// and whatever sits beside it stays outside the release tree.
base::Result<std::string> opencartRecipe::unwrapRelease(const std::string& unpacked) const {
  // The directory itself, never a link in the archive that points elsewhere.
  const std::string upload = unpacked + "/upload";
  struct stat st {};
  if (::lstat(upload.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return upload;
  return base::Fail(opreg::Fail("invalid_release", "app",
                                base::Sprintf("the OpenCart archive does not carry an %s directory; nothing was installed",
                                              "upload")));
}

// Trims the name, then pads it, then cuts it. "Jo" becomes "Jo-admin", and
// "administrator-of-shop-1", 23 bytes long, becomes "administrator-of-sho". Padding yields at most
// 8 bytes, so the cut never touches a padded name. A name of nothing but whitespace is refused.
base::Result<std::string> opencartLogin(std::string_view name) {
  std::string login(base::ascii::TrimSpace(name));
  if (login.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "admin_user", "an OpenCart installation needs an administrator name"));
  if (login.size() < 3) login += "-admin";
  if (login.size() > kOpencartFieldMax) login.resize(kOpencartFieldMax);
  return login;
}

// Mode 0600 leaves the file to its owner alone, which matters because OpenCart's configuration
// files hold the database password.
base::Error opencartTouchOwned(const std::string& dir, std::string_view rel, int uid, int gid) {
  return laravelWriteOwned(dir, rel, "", 0600, uid, gid);
}

// Adapts the shipped rules line by line and copies other lines unchanged. With a base path of
// /shop/, the line "RewriteBase /" becomes "RewriteBase /shop/". The Options line is replaced by a
// comment, since Apache answers a directive that AllowOverride forbids with a server error for the
// whole directory.
std::string opencartRewriteRules(std::string_view shipped, std::string_view basePath) {
  std::string out;
  for (size_t start = 0;;) {
    const size_t nl = shipped.find('\n', start);
    const std::string_view line = shipped.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const std::string_view trimmed = base::ascii::TrimSpace(line);
    // Matching uses the trimmed line, so an indented directive is found as well, and its
    // replacement loses the indentation. A commented-out RewriteBase begins with a hash sign and
    // is left alone.
    if (trimmed.starts_with("RewriteBase "))
      out += "RewriteBase " + std::string(basePath);
    else if (base::ascii::EqualFold(trimmed, "Options +FollowSymlinks"))
      out += "## Kelvra: FollowSymLinks is decided by the server here.";
    else
      out += line;
    // Leaving before the newline is added keeps the ending of the input: "a" stays without one,
    // while "a\n" yields an empty last line and keeps exactly one.
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// Errors returned here become mere warnings in opencartInstall; the HTTP fetch that follows there
// is what fails an installation whose storage is being served.
base::Error opencartWriteRules(int uid, int gid, const apps::AppInstallRequest& req) {
  const std::string dir = paths::At(req.Dir);
  auto shipped = readBeneath(dir, ".htaccess.txt");
  if (!shipped)
    return base::Errorf("the OpenCart release carries no .htaccess.txt, so the store is served without the rules "
                        "OpenCart ships: %s",
                        textfmt::shortErr(shipped.error()));
  const std::string rules = opencartRewriteRules(*shipped, siteBasePath(req.URL, req.Domain.Name));
  if (base::Error err = laravelWriteOwned(dir, ".htaccess", rules, 0644, uid, gid)) return err;
  // Apache applies this file to the subdirectories too, so the session file that the probe
  // requests falls under it.
  return laravelWriteOwned(dir, "system/storage/.htaccess", kOpencartStorageDenial, 0644, uid, gid);
}

base::Error opencartClearCache(const std::string& dir) {
  const std::string root = paths::At(dir);
  auto entries = base::ReadDir(root + "/" + std::string(kOpencartCache));
  // A cache directory that does not exist is already empty, so ENOENT counts as success; other
  // read errors are passed on.
  if (!entries) return base::ErrnoOf(entries.error()) == ENOENT ? base::Error() : entries.error();
  for (const base::DirEntry& e : *entries) {
    // The placeholder page stays. The first entry that cannot be removed ends the loop, leaving
    // the entries after it in place.
    if (e.name == "index.html") continue;
    // Each removal walks down from the installation again, so a cache
    // directory swapped for a link is refused, never emptied elsewhere.
    if (base::Error err = removeTreeBeneath(root, std::string(kOpencartCache) + "/" + e.name)) return err;
  }
  return nullptr;
}

std::string opencartSeries(std::string_view version) {
  static const re2::RE2 series(R"(^(\d+\.\d+)\.)");
  std::string found;
  (void)re2::RE2::PartialMatch(base::ascii::TrimSpace(version), series, &found);
  return found;
}

std::string opencartCrossSeries(std::string_view installed, std::string_view target) {
  const std::string from = opencartSeries(installed), to = opencartSeries(target);
  if (from.empty() || to.empty() || from == to) return "";
  return base::Sprintf(
      "moving an OpenCart from %s to %s crosses a minor series (%s to %s), and OpenCart migrates that with its own "
      "upgrade wizard in the store's admin (System → Maintenance → Upgrade) rather than with a file replacement; "
      "Kelvra keeps this store on the %s series and takes restore points of it",
      installed, target, from, to, from);
}

// The name and e-mail checks come first, so a request refused for them has not touched the tree.
// Later steps depend on order: the configuration files exist before the installer runs, the rules
// are written after it, and the fetch comes after the rules because it tests their effect.
static base::Result<apps::appInstallOutcome> opencartInstall(opreg::Ctx& ctx, const apps::AppInstallRequest& req) {
  auto login = opencartLogin(req.AdminUser);
  if (!login) return base::Fail(login.error());
  if (req.AdminEmail.size() > kOpencartEmailMax)
    return base::Fail(opreg::Fail(
        "invalid_parameter", "admin_email",
        base::Sprintf("OpenCart stores an administrator's e-mail address in 96 characters and this one is %d",
                      static_cast<int>(req.AdminEmail.size()))));
  // A password of 20 bytes or fewer passes unchanged. A longer one is cut here, and the cut form
  // goes both to the installer and back to the caller, so the reported password is the one that
  // was set.
  const std::string password = req.AdminPassword.substr(0, kOpencartFieldMax);
  auto ids = sys::userIDs(req.Account.Username);
  if (!ids) return base::Fail(ids.error());
  const std::string dir = paths::At(req.Dir);
  for (const char* rel : {"config.php", "admin/config.php"})
    if (base::Error err = opencartTouchOwned(dir, rel, ids->uid, ids->gid)) return base::Fail(err);

  auto runner = apps::newAppPHPRunner(req.Account, req.PHP, dir, req.DBSocket);
  if (!runner) return base::Fail(runner.error());
  apps::appPHPRunner& r = **runner;
  // The whole password before its cut form, so that no tail of it shows.
  for (const std::string* secret : {&req.DB.Password, &req.AdminPassword, &password}) maskSecret(r, *secret);
  ctx.Logf("running the OpenCart installer");
  // The server address is given exactly one closing slash, whether or not the requested URL has
  // one.
  auto ran = r.runArgv(ctx, 600s, kOpencartInstaller,
                       {"install", "--username", *login, "--email", req.AdminEmail, "--password", password,
                        "--http_server", withoutTrailingSlash(req.URL) + "/", "--language", "en-gb", "--db_driver",
                        "mysqli", "--db_hostname", "localhost", "--db_username", req.DB.User, "--db_password",
                        req.DB.Password, "--db_database", req.DB.Database, "--db_port", "3306", "--db_prefix", "oc_"});
  if (!ran) return base::Fail(ran.error());
  // A run that returned output is not yet a success; the installer's own success word has to
  // appear in it.
  if (ran->find("SUCCESS!") == std::string::npos) {
    // Masking covers the whole output before the tail is taken. The other way round, a secret
    // split by the cut would no longer match and part of it would show.
    return base::Fail(opreg::Fail("app_tool_failed", "app",
                                  "the OpenCart installer did not report success: " + appengine::appTail(r.mask(*ran))));
  }
  r.close();

  apps::appInstallOutcome out;
  if (base::Error err = opencartWriteRules(ids->uid, ids->gid, req)) out.Warnings.push_back(err.Message());
  // A returned error is true in this condition, so the warning is added only when the removal
  // failed.
  if (removeTreeBeneath(dir, kOpencartInstallerDir))
    out.Warnings.push_back("the installer directory could not be removed; it should not stay in a document root");
  out.Version = opencartDetect(req.Dir).first;
  out.AdminURL = withoutTrailingSlash(req.URL) + "/admin/";
  // The login and, below, the password are filled in only when they differ from the request, for
  // example when "Jo" was installed as "Jo-admin". An unset field therefore means the requested
  // value was used.
  if (*login != req.AdminUser) out.AdminUser = *login;
  if (password != req.AdminPassword) out.AdminPassword = password;
  const appengine::appProbeResult got =
      appengine::appFetch(withoutTrailingSlash(req.URL) + std::string(kOpencartStorageProbe));
  // Only a completed request answered with 200 shows that the file is being served, and that fails
  // the installation although the shop itself is already in place.
  if (got.Err.empty() && got.Status == 200)
    return base::Fail(opreg::Fail("install_incomplete", "app",
                                  "the website is serving system/storage, which holds this store's sessions, logs, "
                                  "backups and uploaded files; the rules that should refuse it did not take"));
  out.Warnings.push_back(
      "the store's sessions, logs and uploads are in system/storage inside the document root, where OpenCart puts "
      "them; the website was checked over HTTP to be refusing them, and it is checked again after every change this "
      "platform makes");
  return out;
}

static base::Result<apps::AppCard> opencartCard(opreg::Ctx& ctx, const apps::AppRecord& rec) {
  // Works on a copy because the record passed in is const. The copy is declared before the
  // instance so that it outlives it.
  apps::AppRecord opened = rec;
  auto inst = apps::appOpenInstance(ctx, opened);
  if (!inst) return base::Fail(inst.error());
  apps::AppCard card{.CheckedAt = base::Time::Now().UTC(),
                     .Depth = "installed-only",
                     .Version = opencartDetect(inst->dir).first,
                     .Integrity = "not-checked"};
  apps::appFillEnvironment(card, &*inst);
  lookUpUpdate(card, "opencart");
  if (!card.Update.empty())
    if (std::string refusal = opencartCrossSeries(card.Version, card.Update); !refusal.empty()) {
      card.Errors.push_back(refusal);
      card.Update.clear();
      card.Security = false;
    }
  return card;
}

static std::vector<apps::AppCheck> opencartChecks(opreg::Ctx&, apps::appInstance& inst) {
  std::vector<apps::AppCheck> out = {
      installerRemovedCheck(inst, kOpencartInstallerDir,
                            "install/ is still in the document root, and it can rewrite this store's configuration "
                            "and reload its database")};
  const appengine::appProbeResult got =
      appengine::appFetch(withoutTrailingSlash(inst.probeBase()) + std::string(kOpencartStorageProbe));
  // No answer proves neither case, so it is a warning rather than a failure. An answer of 200
  // fails, and another status such as 403 passes with the number in the detail.
  if (!got.Err.empty())
    out.push_back({.Name = "storage-not-served",
                   .Status = "warn",
                   .Detail = "could not check whether system/storage is reachable (" + got.Err + ")"});
  else if (got.Status == 200)
    out.push_back({.Name = "storage-not-served",
                   .Status = "fail",
                   .Detail = "the website is serving system/storage, which holds this store's sessions, logs, backups "
                             "and uploaded files"});
  else
    out.push_back({.Name = "storage-not-served",
                   .Status = "pass",
                   .Detail = base::Sprintf("system/storage is not served (the website answered %d)", got.Status)});
  return out;
}

static std::vector<std::string> opencartDomMarkers() {
  return {"error: could not connect", "fatal error", "notice: undefined"};
}

// Addresses index.php with the route in the query, so the page can be reached without the rewrite
// rules in .htaccess.
static std::vector<std::string> opencartProbes(opreg::Ctx&, apps::appInstance& inst) {
  return {inst.probeBase() + "/index.php?route=common/home"};
}

// A restore point holds the whole tree and the database but neither cached files nor visitors'
// sessions, both of which are short-lived.
static apps::AppSnapshotSpec opencartSnapshotSpec(const apps::AppRecord&) {
  return {.Paths = {"."}, .Excluded = {"system/storage/cache", "system/storage/session"}, .Database = true};
}

std::string opencartRecipe::refuseRelease(const apps::appInstance& inst, const appengine::AppRelease& release) const {
  return opencartCrossSeries(opencartDetect(inst.dir).first, release.Version);
}

// Repeats the test of refuseRelease before a file is touched, so the upgrade holds to the series
// rule on its own. The merge, the removal and the cache clearing then run in that order, and the
// first error ends the upgrade with the earlier steps already done.
static base::Error opencartUpgrade(opreg::Ctx& ctx, apps::appInstance& inst, const appengine::AppRelease& release,
                                   const std::string& staged) {
  if (std::string refusal = opencartCrossSeries(opencartDetect(inst.dir).first, release.Version); !refusal.empty())
    return opreg::Fail("upgrade_refused", "app", refusal);
  ctx.Logf("replacing the OpenCart tree with %s, keeping %s", release.Version, textfmt::Join(opencartKept(), ", "));
  if (base::Error err = mergeRelease(inst, staged, opencartKept())) return err;
  if (base::Error err = removeTreeBeneath(paths::At(inst.dir), kOpencartInstallerDir)) return err;
  // The cache is among the kept paths, so what the previous release cached is still there after
  // the merge and has to be emptied last.
  return opencartClearCache(inst.dir);
}

// Designated initializers must follow the order in which the fields are declared, so a new entry
// has to go in its proper place. unwrapRelease and refuseRelease are member functions of the class
// and are not part of this table.
opencartRecipe::opencartRecipe()
    : recipeBase({.slug = "opencart", .name = "OpenCart", .detect = opencartDetect, .entryPoint = "index.php",
                  .domMarkers = opencartDomMarkers, .meta = opencartMeta, .card = opencartCard,
                  .checks = opencartChecks, .install = opencartInstall, .probes = opencartProbes,
                  .snapshotSpec = opencartSnapshotSpec, .upgrade = opencartUpgrade}) {}

}  // namespace kelvra::recipes
