/*
 * Plain functions answer the engine's questions about a PrestaShop shop, and the constructor at
 * the end hands them to recipeBase, which calls them through stored pointers. A release goes
 * through unwrapRelease, which leaves the shop's tree in a directory of its own. The install then
 * runs the command-line installer, removes it, and reads the version and the back office's name
 * from disk. The card reads the version the same way and compares the website's PHP with the
 * ceiling that the description also reports. An upgrade is refused with the note the description
 * carries.
 */
#include "recipes/prestashop.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include "appengine/stage.hpp"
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

namespace kelvra::recipes {

using namespace std::chrono_literals;

namespace {

// Shared by the removal after an install and by the check for leftovers, so both look at the same
// place.
constexpr std::string_view kPrestashopInstallerDir = "install";
// Digits without a dot, as prestashopSeriesNumber needs them: "8.1" would count as 0 and put every
// numeric site series above the ceiling.
constexpr std::string_view kPrestashopMaxPHP = "81";

// One text for the description's UpgradeNote and for the upgrade's failure, so the two cannot
// drift apart.
constexpr std::string_view kPrestashopUpgradeNote =
    "PrestaShop upgrades through its own autoupgrade module, which it fetches from PrestaShop's marketplace — a place "
    "a node on this platform does not reach. Install that module in the shop's back office and run the upgrade from "
    "there";

// A PHP series read digit by digit; any other character makes it 0.
long prestashopSeriesNumber(std::string_view series) {
  // "83" goes 8, then 8 * 10 + 3 = 83. An empty series never enters the loop and stays 0.
  long n = 0;
  for (char c : series) {
    // One foreign character voids the whole number: "8.3" is 0 rather than 8, so it can never rank
    // above a real ceiling.
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// "83" as "8.3".
std::string prestashopDotted(std::string_view series) {
  // The empty case needs its own answer, because substr(1) on an empty view throws.
  return series.empty() ? "" : std::string(series.substr(0, 1)) + "." + std::string(series.substr(1));
}

}  // namespace

static apps::AppRecipeMeta prestashopMeta() {
  return {
      .Slug = "prestashop",
      .Name = "PrestaShop",
      .Summary = "A web shop: catalogue, cart, checkout and back office, with a European tax setup out of the box.",
      .NeedsDB = true,
      .DBStem = "shop",
      .CardDepth = "installed-only",
      .MinPHP = "72",
      .MaxPHP = std::string(kPrestashopMaxPHP),
      .Extensions = {"curl", "gd", "intl", "json", "mbstring", "openssl", "pdo_mysql", "simplexml", "zip", "fileinfo",
                     "iconv", "dom"},
      .InstallDepth = "full",
      .Upgrade = "owner",
      .UpgradeNote = std::string(kPrestashopUpgradeNote),
      .Docs = "docs/apps.md",
      .Maintenance = {.Supported = false,
                      .How = "PrestaShop's maintenance switch is `PS_SHOP_ENABLE` in its own settings table, written "
                             "by its back office (Shop Parameters → General → Maintenance) together with the addresses "
                             "still let in; nothing on its command line sets it",
                      .Title = false,
                      .Message = false},
      .Components = {.Kind = "module", .Reads = false, .MovedBy = "nobody"},
  };
}

std::pair<std::string, bool> prestashopDetect(const std::string& dir) {
  auto text = homedoor::ReadIn(paths::At(dir), "src/Core/Version.php");
  if (!text) return {"", false};
  static const re2::RE2 version(R"(const\s+VERSION\s*=\s*'([^']+)')");
  // Stays empty when the pattern does not match. The file alone decides that this is a PrestaShop,
  // so the flag below is true even then.
  std::string found;
  (void)re2::RE2::PartialMatch(*text, version, &found);
  return {found, true};
}

base::Result<std::string> prestashopRecipe::unwrapRelease(const std::string& unpacked) const {
  const std::string zip = unpacked + "/prestashop.zip";
  struct stat st {};
  // Presence is tested before anything is created, so a release without the inner archive leaves
  // no empty shop directory behind.
  if (::lstat(zip.c_str(), &st) != 0)
    return base::Fail(opreg::Fail("invalid_release", "app",
                                  "the PrestaShop archive does not carry prestashop.zip; nothing was installed"));
  const std::string shop = unpacked + "/shop";
  // The target must exist before the extraction, and mode 0700 closes it to other users.
  if (base::Error err = base::MkdirAll(shop, 0700)) return base::Fail(err);
  if (base::Error err = appengine::appExtract(zip, shop)) return base::Fail(err);
  return shop;
}

std::pair<std::string, std::string> appSplitName(std::string_view name) {
  // Trimming comes first: "   " then counts as empty, and " bob " has no outer space left to be
  // cut at.
  name = base::ascii::TrimSpace(name);
  if (name.empty()) return {"Site", "Owner"};
  // The last space decides, so "Jan de Vries" gives "Jan de" and "Vries".
  const size_t space = name.rfind(' ');
  if (space == std::string_view::npos) return {std::string(name), std::string(name)};
  return {std::string(name.substr(0, space)), std::string(name.substr(space + 1))};
}

std::string prestashopAdminDir(const std::string& dir) {
  const std::string root = paths::At(dir);
  auto entries = base::ReadDir(root);
  if (!entries) return "";
  for (const base::DirEntry& e : *entries) {
    // The match is case-sensitive and by prefix only, so "adminer" passes here too and is left to
    // the index.php test below.
    if (!e.dir || !e.name.starts_with("admin")) continue;
    struct stat st {};
    if (::lstat((root + "/" + e.name + "/index.php").c_str(), &st) == 0) return e.name;
  }
  return "";
}

std::string prestashopCeilingLine(std::string_view sitePHP, std::string_view maxPHP, std::string_view version) {
  // A site at the ceiling gets no line, nor does one whose series is empty or unreadable, since
  // that counts as 0.
  if (prestashopSeriesNumber(sitePHP) <= prestashopSeriesNumber(maxPHP)) return "";
  return base::Sprintf(
      "this shop is served with PHP %s and PrestaShop %s supports PHP %s at the newest; it is running outside what "
      "PrestaShop tests",
      prestashopDotted(sitePHP), version, prestashopDotted(maxPHP));
}

static base::Result<apps::appInstallOutcome> prestashopInstall(opreg::Ctx& ctx,
                                                               const apps::AppInstallRequest& req) {
  // The runner comes with both passwords already registered for masking, which has to happen
  // before the installer can print them.
  auto runner = installRunner(req);
  if (!runner) return base::Fail(runner.error());
  apps::appPHPRunner& r = **runner;
  const auto [first, last] = appSplitName(req.AdminUser);
  ctx.Logf("running the PrestaShop installer");
  auto ran = r.runArgv(ctx, 600s, kPrestashopInstaller,
                       {"--step=all", "--language=en", "--country=nl", "--domain=" + req.Domain.Name,
                        "--base_uri=" + siteBasePath(req.URL, req.Domain.Name), "--db_server=localhost:" + req.DBSocket,
                        "--db_user=" + req.DB.User, "--db_password=" + req.DB.Password,
                        "--db_name=" + req.DB.Database, "--db_create=0", "--prefix=ps_", "--name=" + req.Title,
                        "--firstname=" + first, "--lastname=" + last, "--email=" + req.AdminEmail,
                        "--password=" + req.AdminPassword, "--newsletter=0", "--send_email=0"});
  // Closed before the result is examined, so a failed run gives the runner up as well.
  r.close();
  if (!ran) return base::Fail(ran.error());
  apps::appInstallOutcome out;
  // A true result means the removal failed. The shop is installed by then, so this becomes a
  // warning and not an error.
  if (removeTreeBeneath(paths::At(req.Dir), kPrestashopInstallerDir))
    out.Warnings.push_back("the installer directory could not be removed; the shop will refuse to open until it is");
  out.Version = prestashopDetect(req.Dir).first;
  // Looked up only after the run, because the installer gives the directory its final name.
  // Dropping the URL's trailing slash first keeps the joined address free of "//".
  if (const std::string admin = prestashopAdminDir(req.Dir); !admin.empty())
    out.AdminURL = withoutTrailingSlash(req.URL) + "/" + admin + "/";
  else
    out.Warnings.push_back(
        "the back office directory could not be found; PrestaShop renames it at install time and its name is in the "
        "shop's own directory listing");
  return out;
}

static base::Result<apps::AppCard> prestashopCard(opreg::Ctx& ctx, const apps::AppRecord& rec) {
  return installedOnlyCard(ctx, rec, prestashopDetect, "prestashop",
                           [](apps::AppCard& card, const apps::appInstance& inst) {
                             // card.Version is already filled in here, because installedOnlyCard
                             // reads the version before it calls this note. The line is added to
                             // the card's errors, yet the card itself still succeeds.
                             if (std::string line = prestashopCeilingLine(inst.dom.PHP, kPrestashopMaxPHP, card.Version);
                                 !line.empty())
                               card.Errors.push_back(line);
                           });
}

static std::vector<apps::AppCheck> prestashopChecks(opreg::Ctx&, apps::appInstance& inst) {
  return {installerRemovedCheck(inst, kPrestashopInstallerDir,
                                "install/ is still in the document root; PrestaShop will refuse to open the shop and "
                                "the directory can re-run the installer")};
}

static std::vector<std::string> prestashopDomMarkers() {
  return {"there is 1 error", "prestashopexception", "service unavailable", "the service is temporarily unavailable"};
}

static std::vector<std::string> prestashopProbes(opreg::Ctx&, apps::appInstance& inst) {
  return {inst.probeBase() + "/"};
}

static apps::AppSnapshotSpec prestashopSnapshotSpec(const apps::AppRecord&) {
  // The snapshot takes the whole installation and the database, except three directories named
  // relative to the installation.
  return {.Paths = {"."}, .Excluded = {"var/cache", "cache", "img/tmp"}, .Database = true};
}

// Always not_supported: the shop's own autoupgrade module moves it.
static base::Error prestashopUpgrade(opreg::Ctx&, apps::appInstance&, const appengine::AppRelease&,
                                     const std::string&) {
  return opreg::Fail("not_supported", "app", std::string(kPrestashopUpgradeNote));
}

// The designators must follow the order of recipeParts' fields. recipeBase calls the function
// pointers without a null test, so none may be left out.
prestashopRecipe::prestashopRecipe()
    : recipeBase({.slug = "prestashop", .name = "PrestaShop", .detect = prestashopDetect, .entryPoint = "index.php",
                  .domMarkers = prestashopDomMarkers, .meta = prestashopMeta, .card = prestashopCard,
                  .checks = prestashopChecks, .install = prestashopInstall, .probes = prestashopProbes,
                  .snapshotSpec = prestashopSnapshotSpec, .upgrade = prestashopUpgrade}) {}

}  // namespace kelvra::recipes
