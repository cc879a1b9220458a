/*
 * Installs, checks and updates a MediaWiki wiki through functions that the constructor at the end
 * hands to recipeBase. An install turns the requested name into a wiki login, runs the installer
 * script, locks LocalSettings.php to the account, removes mw-config and reads the version back. An
 * update merges the staged release over the wiki, removes mw-config again and then runs the
 * database updater. The functions share no changing state: each step works on the tree the one
 * before it left on disk, so their order matters.
 */
#include "recipes/mediawiki.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account/homefs.hpp"
#include "apps/runner.hpp"
#include "appengine/copy.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "recipes/owned.hpp"
#include "recipes/recipe_tools.hpp"
#include "recipes/runtools.hpp"
#include "recipes/tree.hpp"
#include "sys/account.hpp"
#include "textfmt/text.hpp"

namespace kelvra::recipes {

using namespace std::chrono_literals;

namespace {

// MediaWiki's web installer, which must not stay in a served tree.
constexpr std::string_view kMediawikiSetupDir = "mw-config";
// The same name stands as a literal in mediawikiKept(); the two have to agree, or an update would
// no longer keep the file that the install locked.
constexpr std::string_view kMediawikiSettings = "LocalSettings.php";

// What an update leaves as the wiki has it, in the order logged.
const std::vector<std::string>& mediawikiKept() {
  // Built on the first call and kept for the life of the process, so handing out a reference is
  // enough for both the merge and the log line.
  static const std::vector<std::string> kept = {"LocalSettings.php", "images"};
  return kept;
}

// Wraps the causes that mean no settings file could be opened, in the directory or on the way to
// it. Failures after the file is open (stat, chmod, chown) keep their own path errors instead.
base::Error mediawikiUnreadable(const base::Error& why) {
  return opreg::Fail("install_incomplete", "app",
                     base::Sprintf("the MediaWiki installer reported success but left no readable LocalSettings.php "
                                   "behind (%s); the wiki would serve its own installer to whoever opens it",
                                   textfmt::shortErr(why)));
}

}  // namespace

static apps::AppRecipeMeta mediawikiMeta() {
  return {
      .Slug = "mediawiki",
      .Name = "MediaWiki",
      .Summary = "A wiki: the software Wikipedia runs on, for documentation, a knowledge base or a club site.",
      .NeedsDB = true,
      .DBStem = "wiki",
      .CardDepth = "installed-only",
      .MinPHP = "82",
      .Extensions = {"ctype", "dom", "fileinfo", "iconv", "intl", "json", "libxml", "mbstring", "mysqli", "openssl",
                     "xml", "xmlreader"},
      .InstallDepth = "full",
      .Upgrade = "platform",
      .Docs = "docs/apps.md",
      .Maintenance = {.Supported = false,
                      .How = "MediaWiki's read-only mode is `$wgReadOnly`, a line in LocalSettings.php and not a "
                             "command; Kelvra does not edit an application's own configuration file behind its "
                             "administrator",
                      .Title = false,
                      .Message = false},
      .Components = {.Kind = "extension", .Reads = false, .MovedBy = "nobody"},
  };
}

std::pair<std::string, bool> mediawikiDetect(const std::string& dir) {
  auto text = homedoor::ReadIn(paths::At(dir), "includes/Defines.php");
  if (!text) return {"", false};
  // Compiled once, on the first call that gets this far. Only single quotes match, with optional
  // spaces after the bracket and around the comma, and the first match in the file wins.
  static const re2::RE2 version(R"(define\(\s*'MW_VERSION'\s*,\s*'([^']+)'\s*\))");
  std::string found;
  (void)re2::RE2::PartialMatch(*text, version, &found);
  // The result of the match is dropped because found simply stays empty without one. A file with
  // define('MW_VERSION', "1.39.0") therefore gives an empty version and true: the file was there,
  // its version was not recognised.
  return {found, true};
}

// The name is trimmed before both checks, so blanks alone count as empty and the error quotes the
// name without its outer blanks.
base::Result<std::string> mediawikiLogin(std::string_view name) {
  std::string login(base::ascii::TrimSpace(name));
  if (login.empty())
    return base::Fail(opreg::Fail("invalid_parameter", "admin_user", "a MediaWiki installation needs an administrator name"));
  if (login.find_first_of("#<>[]|{}/@:") != std::string::npos)
    return base::Fail(opreg::Fail(
        "invalid_parameter", "admin_user",
        base::Sprintf("MediaWiki cannot create a user called %q: a wiki user name may not carry any of "
                      "# < > [ ] | { } / @ :",
                      login)));
  // The login is not empty at this point, so its first character exists. Only a to z is changed,
  // byte by byte: "admin" becomes "Admin", while "élodie" starts with a byte outside that range
  // and stays as it is.
  if (login[0] >= 'a' && login[0] <= 'z') login[0] = static_cast<char>(login[0] - 'a' + 'A');
  return login;
}

std::string mediawikiScriptPath(std::string_view url, std::string_view domain) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with(domain)) url.remove_prefix(domain.size());
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url.empty() ? "" : "/" + std::string(url);
}

// The title and the login are positional and come first; each option is followed by its value as
// an element of its own. An empty script path still takes its place in the list, so "--lang" is
// not read as the value of "--scriptpath".
std::vector<std::string> mediawikiInstallArgs(const apps::AppInstallRequest& req, const std::string& login,
                                              const std::string& scriptPath) {
  return {req.Title,     login,         "--pass",   req.AdminPassword,
          "--dbtype",    "mysql",       "--dbserver", "localhost",
          "--dbname",    req.DB.Database, "--dbuser", req.DB.User,
          "--dbpass",    req.DB.Password, "--server", "https://" + req.Domain.Name,
          "--scriptpath", scriptPath,   "--lang",   "en"};
}

base::Error mediawikiOwnSettings(const apps::AppInstallRequest& req) {
  // Looked up before any file is opened, so an account without a Unix user gives that error and
  // leaves the file's mode and owner alone.
  auto ids = sys::userIDs(req.Account.Username);
  if (!ids) return ids.error();
  auto dir = openInstallationDir(paths::At(req.Dir), "");
  if (!dir) return mediawikiUnreadable(account::noFollowErr(dir.error()));
  // Non-blocking, so a FIFO in the file's place cannot hold the node.
  const int fd = ::openat(*dir, std::string(kMediawikiSettings).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  // Saved at once, since closing the directory may overwrite errno.
  const int openErr = errno;
  ::close(*dir);
  // Serves the error messages only; the file itself is reached through the descriptors.
  const std::string path = paths::At(req.Dir) + "/" + std::string(kMediawikiSettings);
  if (fd < 0) return mediawikiUnreadable(base::PathError("open", path, openErr));
  // The AppFd holds the descriptor from here on, which is why none of the returns below closes it.
  appengine::AppFd file(fd);
  struct stat st {};
  // The type is read from the open file and not from its path, so the file examined is the very
  // one whose mode and owner change below, even if the name is replaced meanwhile.
  if (::fstat(fd, &st) != 0) return base::PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode))
    return opreg::Fail("unsafe_path", "app", "LocalSettings.php is not a regular file; nothing was changed about its permissions");
  // The mode is tightened before the owner changes: if the chown fails, the database password in
  // the file is already closed to group and others.
  if (::fchmod(fd, 0600) != 0) return base::PathError("chmod", path, errno);
  int rc;
  do rc = ::fchown(fd, static_cast<uid_t>(ids->uid), static_cast<gid_t>(ids->gid));
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::PathError("chown", path, errno);
  return nullptr;
}

static base::Result<apps::appInstallOutcome> mediawikiInstall(opreg::Ctx& ctx,
                                                              const apps::AppInstallRequest& req) {
  // Comes first so that a name the wiki would refuse ends the install before a runner is made or a
  // script started.
  auto login = mediawikiLogin(req.AdminUser);
  if (!login) return base::Fail(login.error());
  auto runner = installRunner(req);
  if (!runner) return base::Fail(runner.error());
  ctx.Logf("running the MediaWiki installer");
  auto ran = (*runner)->runArgv(ctx, 600s, kMediawikiInstaller,
                                mediawikiInstallArgs(req, *login, mediawikiScriptPath(req.URL, req.Domain.Name)));
  (*runner)->close();
  // The runner is closed before this test, so a failed run and a successful one both leave it
  // closed.
  if (!ran) return base::Fail(ran.error());
  if (base::Error err = mediawikiOwnSettings(req)) return base::Fail(err);
  apps::appInstallOutcome out;
  // A directory that cannot be removed only adds a warning here, as the wiki itself is installed
  // by now; mediawikiUpgrade returns the same failure as an error.
  if (removeTreeBeneath(paths::At(req.Dir), kMediawikiSetupDir))
    out.Warnings.push_back(
        "MediaWiki's own web installer directory (mw-config) could not be removed; it should not stay in a document "
        "root");
  out.Version = mediawikiDetect(req.Dir).first;
  out.AdminURL = withoutTrailingSlash(req.URL) + "/index.php?title=Special:UserLogin";
  // Filled in only when the wiki's login differs from the request: "admin" is reported as "Admin",
  // while "Alice" leaves the field empty.
  if (*login != req.AdminUser) out.AdminUser = *login;
  return out;
}

static base::Result<apps::AppCard> mediawikiCard(opreg::Ctx& ctx, const apps::AppRecord& rec) {
  return installedOnlyCard(ctx, rec, mediawikiDetect, "mediawiki");
}

// Reports two checks in a fixed order, the installer directory first and the settings file second,
// whatever their outcome.
static std::vector<apps::AppCheck> mediawikiChecks(opreg::Ctx&, apps::appInstance& inst) {
  const std::string dir = paths::At(inst.dir);
  std::vector<apps::AppCheck> out;
  if (!homedoor::LstatIn(dir, kMediawikiSetupDir))
    out.push_back({.Name = "installer-removed", .Status = "pass", .Detail = "mw-config/ is not in the document root"});
  else
    out.push_back({.Name = "installer-removed",
                   .Status = "fail",
                   .Detail = "MediaWiki's web installer (mw-config/) is in the document root; its own INSTALL file "
                             "says to remove it once the wiki is set up"});
  // The mask 0077 covers every permission bit of group and others: 0640 leaves 0040 and warns,
  // 0400 leaves nothing and passes. The entry is examined without opening it, so the check needs
  // no read access to the content.
  auto settings = homedoor::LstatIn(dir, kMediawikiSettings);
  if (!settings)
    out.push_back({.Name = "settings-present",
                   .Status = "fail",
                   .Detail = "there is no LocalSettings.php; MediaWiki will offer its own installer to whoever opens "
                             "the site"});
  else if ((settings->st_mode & 0077) != 0)
    out.push_back({.Name = "settings-present",
                   .Status = "warn",
                   .Detail = "LocalSettings.php is readable by other accounts on this node, and it holds the wiki's "
                             "database password and the key that signs its sessions"});
  else
    out.push_back({.Name = "settings-present",
                   .Status = "pass",
                   .Detail = "LocalSettings.php is present and readable only by this account"});
  return out;
}

static std::vector<std::string> mediawikiProbes(opreg::Ctx&, apps::appInstance& inst) {
  return {inst.probeBase() + "/api.php?action=query&meta=siteinfo&format=json"};
}

static apps::AppSnapshotSpec mediawikiSnapshotSpec(const apps::AppRecord&) {
  return {.Paths = {"."}, .Excluded = {"cache"}, .Database = true};
}

static base::Error mediawikiUpgrade(opreg::Ctx& ctx, apps::appInstance& inst, const appengine::AppRelease& release,
                                    const std::string& staged) {
  ctx.Logf("replacing the MediaWiki tree with %s, keeping %s", release.Version, textfmt::Join(mediawikiKept(), ", "));
  // The merge comes first because the release may bring mw-config back; the removal after it then
  // clears both the old and the new one.
  if (base::Error err = mergeRelease(inst, staged, mediawikiKept())) return err;
  if (base::Error err = removeTreeBeneath(paths::At(inst.dir), kMediawikiSetupDir)) return err;
  // Made only once the new tree is in place, so the updater that runs is the release's own
  // run.php. A failure up to this point ends the update with the database untouched by it.
  auto runner = instanceRunner(inst);
  if (!runner) return runner.error();
  ctx.Logf("running MediaWiki's own database updater");
  // The --quick option skips the updater's countdown before it starts.
  auto ran = (*runner)->runArgv(ctx, 600s, kMediawikiRunner, {"update", "--quick"});
  return ran ? base::Error() : ran.error();
}

static std::vector<std::string> mediawikiDomMarkers() {
  return {"this site is experiencing technical difficulties", "internal error"};
}

// Designated initialisers must follow the order in which the fields are declared, so a new hook
// goes in at its declared place and not simply at the end.
mediawikiRecipe::mediawikiRecipe()
    : recipeBase({.slug = "mediawiki", .name = "MediaWiki", .detect = mediawikiDetect, .entryPoint = "index.php",
                  .domMarkers = mediawikiDomMarkers, .meta = mediawikiMeta, .card = mediawikiCard,
                  .checks = mediawikiChecks, .install = mediawikiInstall, .probes = mediawikiProbes,
                  .snapshotSpec = mediawikiSnapshotSpec, .upgrade = mediawikiUpgrade}) {}

}  // namespace kelvra::recipes
