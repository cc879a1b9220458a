/*
 * Supplies the phpBB recipe as a set of free functions that the phpbbRecipe constructor passes to
 * its base, plus two member functions for maintenance mode. Installing and updating follow the
 * same path: build a PHP runner, write a YAML file through it, run phpBB's command-line installer
 * on that file, then remove the installer directory. An install finds the installer already in the
 * tree, while an update must first merge the staged release. Maintenance mode goes through phpBB's
 * console instead, and the reading side parses what the console prints. Detection reads the
 * version out of the PHP source without running it, and both the install result and the card use
 * it.
 */
#include "recipes/phpbb.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include "apps/runner.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "recipes/recipe_tools.hpp"
#include "recipes/runtools.hpp"
#include "recipes/tree.hpp"
#include "textfmt/text.hpp"

namespace kelvra::recipes {

using namespace std::chrono_literals;

namespace {

// The installer directory, which a board must not keep.
constexpr std::string_view kPhpbbInstallerDir = "install";

// What an update leaves as the board has it, in the order logged.
const std::vector<std::string>& phpbbKept() {
  // Paths are relative to the board's root. The same list drives the merge and the log line, so
  // the two cannot disagree.
  static const std::vector<std::string> kept = {"config.php", "files", "store", "images/avatars/upload", "ext", "cache"};
  return kept;
}

// A YAML single-quoted scalar.
std::string phpbbQuoted(std::string_view value) {
  // Inside single quotes YAML gives only the quote itself a meaning, so doubling it is enough for
  // characters such as # or a colon: Bob's becomes 'Bob''s'.
  std::string out = "'";
  for (char c : value) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

}  // namespace

// Designated initialisers must follow the order in which the struct declares its fields. Some
// answers mirror code below: Title is false because setMaintenance never reads a title, and
// CardDepth matches the installed-only card that phpbbCard builds.
static apps::AppRecipeMeta phpbbMeta() {
  return {
      .Slug = "phpbb",
      .Name = "phpBB",
      .Summary = "A discussion forum: the open-source board that has been running community sites since 2000.",
      .NeedsDB = true,
      .CardDepth = "installed-only",
      .MinPHP = "74",
      .Extensions = {"json", "mbstring", "mysqli"},
      .InstallDepth = "full",
      .Upgrade = "platform",
      .Docs = "docs/apps.md",
      .Maintenance = {.Supported = true,
                      .How = "phpBB's own `board_disable`, which is what its administration panel writes; visitors "
                             "get phpBB's disabled-board page",
                      .Title = false,
                      .Message = true},
      .Components = {.Kind = "extension", .Reads = false, .MovedBy = "nobody"},
  };
}

std::pair<std::string, bool> phpbbDetect(const std::string& dir) {
  auto text = homedoor::ReadIn(paths::At(dir), "includes/constants.php");
  if (!text) return {"", false};
  // Compiled once, on the first call. The match is unanchored and takes the first define in the
  // text; a version in double quotes does not match and leaves the result empty, yet the second
  // value is still true because the file was read.
  static const re2::RE2 version(R"(define\(\s*'PHPBB_VERSION'\s*,\s*'([^']+)'\s*\))");
  std::string found;
  (void)re2::RE2::PartialMatch(*text, version, &found);
  return {found, true};
}

std::string phpbbBasePath(std::string_view url, std::string_view domain) {
  const std::string site = "https://" + std::string(domain);
  if (url.starts_with(site)) url.remove_prefix(site.size());
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return "/" + std::string(url);
}

std::string phpbbInstallConfig(std::string_view basePath, const apps::AppInstallRequest& req) {
  const auto q = phpbbQuoted;
  // Indentation carries the structure here, so a key moved by one level would land in another
  // section. Booleans, the server port and the empty extension list stay unquoted to keep their
  // YAML types.
  std::string y = "installer:\n";
  y += "    admin:\n";
  y += "        name: " + q(req.AdminUser) + "\n";
  y += "        password: " + q(req.AdminPassword) + "\n";
  y += "        email: " + q(req.AdminEmail) + "\n";
  y += "    board:\n";
  y += "        lang: 'en'\n";
  y += "        name: " + q(req.Title) + "\n";
  y += "        description: " + q(req.Title) + "\n";
  y += "    database:\n";
  y += "        dbms: 'mysqli'\n";
  y += "        dbhost: 'localhost'\n";
  // The socket's path travels in the port field, beside localhost as the host; phpBB's mysqli
  // driver takes a port that is not a number as a socket.
  y += "        dbport: " + q(req.DBSocket) + "\n";
  y += "        dbuser: " + q(req.DB.User) + "\n";
  y += "        dbpasswd: " + q(req.DB.Password) + "\n";
  y += "        dbname: " + q(req.DB.Database) + "\n";
  y += "        table_prefix: 'phpbb_'\n";
  y += "    email:\n";
  y += "        enabled: true\n";
  y += "        smtp_delivery: false\n";
  y += "    server:\n";
  y += "        cookie_secure: true\n";
  y += "        server_protocol: 'https://'\n";
  // Makes phpBB build its links from the protocol, name, port and path given here rather than from
  // what each request reports.
  y += "        force_server_vars: true\n";
  y += "        server_name: " + q(req.Domain.Name) + "\n";
  y += "        server_port: 443\n";
  y += "        script_path: " + q(basePath) + "\n";
  y += "    extensions: []\n";
  return y;
}

base::Result<bool> phpbbDisabledFromOutput(std::string_view output) {
  // Trimming the whole text first means its last line is never blank, so that line alone decides.
  // From "Notice: something\n  1  \n" the notice is cut off and 1 is read as on; "1\nyes" fails on
  // yes and does not fall back to the 1.
  output = base::ascii::TrimSpace(output);
  while (!output.empty()) {
    const size_t nl = output.rfind('\n');
    const std::string_view line =
        base::ascii::TrimSpace(nl == std::string_view::npos ? output : output.substr(nl + 1));
    output = nl == std::string_view::npos ? std::string_view() : output.substr(0, nl);
    if (line.empty()) continue;
    if (line == "1" || line == "true") return true;
    if (line == "0" || line == "false") return false;
    return base::Fail(opreg::Fail(
        "app_tool_failed", "",
        base::Sprintf("phpBB answered `config:get %s` with %q, which this node could not read", "board_disable", line)));
  }
  return base::Fail(opreg::Fail("app_tool_failed", "",
                                base::Sprintf("phpBB answered `config:get %s` with nothing at all", "board_disable")));
}

// A failed installer run is the install's failure, but an installer directory that cannot be
// removed is only a warning, since the board is set up by then. The outcome's admin name and
// password are left empty.
static base::Result<apps::appInstallOutcome> phpbbInstall(opreg::Ctx& ctx, const apps::AppInstallRequest& req) {
  auto runner = installRunner(req);
  if (!runner) return base::Fail(runner.error());
  apps::appPHPRunner& r = **runner;
  auto file = r.writeSecretFile("install-config.yml", phpbbInstallConfig(phpbbBasePath(req.URL, req.Domain.Name), req));
  if (!file) return base::Fail(file.error());
  ctx.Logf("running the phpBB installer");
  auto ran = r.run(ctx, 600s, kPhpbbInstaller, {"install", *file});
  // Closed before the result is looked at, so the file with the passwords goes after a failed run
  // as well.
  r.close();
  if (!ran) return base::Fail(ran.error());
  apps::appInstallOutcome out;
  if (removeTreeBeneath(paths::At(req.Dir), kPhpbbInstallerDir))
    out.Warnings.push_back("the installer directory could not be removed; the board will refuse to open until it is");
  out.Version = phpbbDetect(req.Dir).first;
  // The URL may or may not end in a slash; cutting it first keeps the result from holding two in a
  // row.
  out.AdminURL = withoutTrailingSlash(req.URL) + "/adm/";
  return out;
}

static base::Result<apps::AppCard> phpbbCard(opreg::Ctx& ctx, const apps::AppRecord& rec) {
  return installedOnlyCard(ctx, rec, phpbbDetect, "phpbb");
}

static std::vector<apps::AppCheck> phpbbChecks(opreg::Ctx&, apps::appInstance& inst) {
  return {installerRemovedCheck(inst, kPhpbbInstallerDir,
                                "install/ is still in the document root; phpBB will refuse to open the board and the "
                                "directory can re-run the installer")};
}

static std::vector<std::string> phpbbProbes(opreg::Ctx&, apps::appInstance& inst) {
  return {inst.probeBase() + "/ucp.php"};
}

// Takes the whole installation and its database, apart from two directories. That is narrower than
// phpbbKept, which holds on to cache and store during an update.
static apps::AppSnapshotSpec phpbbSnapshotSpec(const apps::AppRecord&) {
  return {.Paths = {"."}, .Excluded = {"cache", "store"}, .Database = true};
}

// The order matters: the merge brings in the new code together with install/phpbbcli.php, which an
// installed board no longer has, and only then can the database be updated to match.
static base::Error phpbbUpgrade(opreg::Ctx& ctx, apps::appInstance& inst, const appengine::AppRelease& release,
                                const std::string& staged) {
  ctx.Logf("replacing the phpBB tree with %s, keeping %s", release.Version, textfmt::Join(phpbbKept(), ", "));
  if (base::Error err = mergeRelease(inst, staged, phpbbKept())) return err;
  auto runner = instanceRunner(inst);
  if (!runner) return runner.error();
  apps::appPHPRunner& r = **runner;
  auto file = r.writeSecretFile("update-config.yml", kPhpbbUpdateConfig);
  if (!file) return file.error();
  ctx.Logf("running the phpBB database updater");
  if (auto ran = r.run(ctx, 600s, kPhpbbInstaller, {"update", *file}); !ran) return ran.error();
  // Unlike in an install, a failed removal here is the result of the whole update.
  return removeTreeBeneath(paths::At(inst.dir), kPhpbbInstallerDir);
}

base::Error phpbbRecipe::setMaintenance(opreg::Ctx& ctx, apps::appInstance& inst, bool on,
                                        const apps::appMaintenanceNote& note) const {
  // The board shows no title; switching off leaves the stored message alone.
  auto runner = instanceRunner(inst);
  if (!runner) return runner.error();
  apps::appPHPRunner& r = **runner;
  // The message is stored before the switch, so a board never closes showing an older text, and a
  // failure here returns with board_disable untouched. An empty message keeps the stored one.
  if (on && !note.Message.empty())
    if (auto set = r.runArgv(ctx, 120s, kPhpbbConsole, {"config:set", "board_disable_msg", note.Message}); !set)
      return set.error();
  auto ran = r.run(ctx, 120s, kPhpbbConsole, {"config:set", "board_disable", on ? "1" : "0"});
  return ran ? base::Error() : ran.error();
}

base::Result<bool> phpbbRecipe::readMaintenance(opreg::Ctx& ctx, apps::appInstance& inst) const {
  auto runner = instanceRunner(inst);
  if (!runner) return base::Fail(runner.error());
  auto out = (*runner)->run(ctx, 120s, kPhpbbConsole, {"config:get", "board_disable"});
  if (!out) return base::Fail(out.error());
  return phpbbDisabledFromOutput(*out);
}

// Lower-case forms of the headings phpBB's own error pages carry.
static std::vector<std::string> phpbbDomMarkers() { return {"general error", "sql error"}; }

// Maintenance has no entry in this table; it is reached through the two overrides of
// appMaintainer.
phpbbRecipe::phpbbRecipe()
    : recipeBase({.slug = "phpbb", .name = "phpBB", .detect = phpbbDetect, .entryPoint = "index.php",
                  .domMarkers = phpbbDomMarkers, .meta = phpbbMeta, .card = phpbbCard,
                  .checks = phpbbChecks, .install = phpbbInstall, .probes = phpbbProbes,
                  .snapshotSpec = phpbbSnapshotSpec, .upgrade = phpbbUpgrade}) {}

}  // namespace kelvra::recipes
