/*
 * Supplies the functions that the constructor at the end hands to recipeBase as a table, along
 * with two overrides for the engine's separate unwrapping and blocking interfaces. Nothing is
 * remembered between calls: whether the setup is finished is read from the configuration file each
 * time, and the card, the update refusal, the upgrade and the checks all turn on that answer.
 * Installing only composes a result and runs nothing of Matomo's. Upgrading merges the staged tree
 * first and then runs the console, and the checks run the same console command again.
 */
#include "recipes/matomo.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include "apps/runner.hpp"
#include "appengine/tools.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "recipes/recipe_tools.hpp"
#include "recipes/runtools.hpp"
#include "textfmt/text.hpp"

namespace kelvra::recipes {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMatomoReleaseDir = "matomo";

// What a release merge leaves as the installation has it, in the order logged.
const std::vector<std::string>& matomoKept() {
  // "config" has to be in this list: it holds the file matomoConfigured reads, and losing it in a
  // merge would turn a working installation back into one waiting for its setup. The list is built
  // on first use and lives until the program ends, so returning a reference is fine.
  static const std::vector<std::string> kept = {"config", "tmp", "misc/user"};
  return kept;
}

}  // namespace

static apps::AppRecipeMeta matomoMeta() {
  return {
      .Slug = "matomo",
      .Name = "Matomo",
      .Summary = "Web analytics you host yourself: visitor statistics that stay on your own server.",
      .NeedsDB = true,
      .CardDepth = "installed-only",
      .MinPHP = "74",
      .Extensions = {"json", "mbstring", "pdo_mysql", "zlib", "dom", "simplexml", "iconv", "curl"},
      .InstallDepth = "setup-pending",
      .Upgrade = "platform",
      .Docs = "docs/apps.md",
      .Maintenance = {.Supported = false,
                      .How = "Matomo's maintenance mode is `[General] maintenance_mode` in config/config.ini.php; its "
                             "console carries no command for it, and Kelvra does not edit an application's own "
                             "configuration file",
                      .Title = false,
                      .Message = false},
      .Components = {.Kind = "plugin", .Reads = false, .MovedBy = "nobody"},
  };
}

std::pair<std::string, bool> matomoDetect(const std::string& dir) {
  auto text = homedoor::ReadIn(paths::At(dir), "core/Version.php");
  if (!text) return {"", false};
  // Accepts any white space around the equals sign but only single quotes: const VERSION = '5.3.2'
  // yields 5.3.2.
  static const re2::RE2 version(R"(const\s+VERSION\s*=\s*'([^']+)')");
  std::string found;
  (void)re2::RE2::PartialMatch(*text, version, &found);
  // A readable file without a match still counts as Matomo. The version is then empty, and callers
  // have to cope with that, as matomoInstall does.
  return {found, true};
}

bool matomoConfigured(const std::string& dir) {
  auto text = homedoor::ReadIn(paths::At(dir), "config/config.ini.php");
  if (!text) return false;
  // The (?m) makes ^ match at every line start; without it only the first line of the file could
  // match. Only white space may come before the word, so a line commented out with a semicolon
  // does not count.
  static const re2::RE2 user(R"((?m)^\s*username\s*=)");
  return re2::RE2::PartialMatch(*text, user);
}

base::Result<std::string> matomoRecipe::unwrapRelease(const std::string& unpacked) const {
  const std::string root = unpacked + "/" + std::string(kMatomoReleaseDir);
  struct stat st {};
  // lstat looks at the entry itself, where stat would follow a link and accept a directory
  // elsewhere. A missing entry and one of the wrong kind end in the same failure.
  if (::lstat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return root;
  return base::Fail(opreg::Fail(
      "invalid_release", "app",
      base::Sprintf("the Matomo archive does not carry a %s directory; nothing was installed", kMatomoReleaseDir)));
}

static base::Result<apps::appInstallOutcome> matomoInstall(opreg::Ctx&, const apps::AppInstallRequest& req) {
  // kMatomoSetupPath begins with a slash, so a slash left on the URL would be doubled in AdminURL.
  const std::string site = withoutTrailingSlash(req.URL);
  apps::appInstallOutcome out;
  out.Version = matomoDetect(req.Dir).first;
  // The version found in the placed files wins; the release's own number is used only when the
  // files declare none.
  if (out.Version.empty()) out.Version = req.Release.Version;
  out.AdminURL = site + std::string(kMatomoSetupPath);
  out.Warnings = {
      "Matomo has no command-line installer, so this installation is not finished yet: open " + site +
          " and complete Matomo's own setup, which asks for the database below. Nobody else can finish it — the "
          "wizard asks for the database password.",
      "the wizard asks for the database this platform just made; its name, its login and its password are printed "
      "with this result and are not stored anywhere else",
      "from then on Kelvra updates this Matomo like any other application: a restore point first, Matomo's own "
      "updater, and an automatic rollback if the checks fail",
  };
  return out;
}

static base::Result<apps::AppCard> matomoCard(opreg::Ctx& ctx, const apps::AppRecord& rec) {
  return installedOnlyCard(ctx, rec, matomoDetect, "matomo", [&](apps::AppCard& card, const apps::appInstance& inst) {
    if (!matomoConfigured(inst.dir))
      card.Errors.push_back("Matomo's own setup has not been finished yet: open " + withoutTrailingSlash(rec.URL) +
                            " and complete the wizard. Until then this installation collects nothing and cannot be "
                            "updated by the platform.");
  });
}

// An empty string means the setup is finished. notUpdatable and matomoUpgrade both take their
// answer from here, so the two cannot disagree.
static std::string matomoSetupPending(const apps::appInstance& inst) {
  if (matomoConfigured(inst.dir)) return "";
  // An instance may come without a record, and the sentence is then built with an empty address.
  return "Matomo's own setup has not been finished yet — open " + withoutTrailingSlash(inst.rec ? inst.rec->URL : "") +
         " and complete the wizard";
}

std::string matomoRecipe::notUpdatable(const apps::appInstance& inst) const { return matomoSetupPending(inst); }

static base::Error matomoUpgrade(opreg::Ctx& ctx, apps::appInstance& inst, const appengine::AppRelease& release,
                                 const std::string& staged) {
  // Comes before the merge, so a refused update has not touched a single file.
  if (std::string reason = matomoSetupPending(inst); !reason.empty())
    return opreg::Fail("setup_pending", "app", base::Sprintf("%s: %s", inst.rec ? inst.rec->ID : "", reason));
  ctx.Logf("merging the Matomo %s tree over the instance, keeping %s", release.Version,
           textfmt::Join(matomoKept(), ", "));
  // The new tree must be in place before the console runs, because core:update brings the database
  // up to the code it finds on disk. If a later step fails, the merged files stay and the error
  // goes to the caller.
  if (base::Error err = mergeRelease(inst, staged, matomoKept())) return err;
  auto runner = instanceRunner(inst);
  if (!runner) return runner.error();
  ctx.Logf("running Matomo's own updater");
  // Nobody is at a terminal to confirm the update, so --yes answers for them.
  auto ran = (*runner)->run(ctx, 600s, kMatomoConsole, {"core:update", "--yes"});
  return ran ? base::Error() : ran.error();
}

static std::vector<apps::AppCheck> matomoChecks(opreg::Ctx& ctx, apps::appInstance& inst) {
  if (!matomoConfigured(inst.dir))
    return {{.Name = "setup-finished",
             .Status = "warn",
             .Detail = "Matomo's own setup has not been finished, so there is nothing to verify beyond the files on "
                       "disk"}};
  auto runner = instanceRunner(inst);
  // This function can only return checks, so a runner that cannot be made becomes a failed check.
  if (!runner)
    return {{.Name = "migrated",
             .Status = "fail",
             .Detail = "Matomo could not be asked whether it has finished updating: " + textfmt::shortErr(runner.error())}};
  // This is the updater itself and not a mere query: work still open is carried out here, and the
  // check fails when that does not succeed.
  auto ran = (*runner)->run(ctx, 120s, kMatomoConsole, {"core:update", "--yes"});
  if (!ran)
    return {{.Name = "migrated",
             .Status = "fail",
             .Detail = "Matomo reports itself as not finished updating: " + textfmt::shortErr(ran.error())}};
  return {{.Name = "migrated",
           .Status = "pass",
           .Detail = "Matomo's own updater reports nothing left to do" + appengine::appTail(*ran)}};
}

static std::vector<std::string> matomoProbes(opreg::Ctx&, apps::appInstance& inst) {
  return {inst.probeBase() + "/matomo.php"};
}

static apps::AppSnapshotSpec matomoSnapshotSpec(const apps::AppRecord&) {
  // The database is included because an update changes it along with the files, and going back
  // needs both from the same moment. tmp is left out although a merge keeps it.
  return {.Paths = {"."}, .Excluded = {"tmp"}, .Database = true};
}

static std::vector<std::string> matomoDomMarkers() {
  return {"there is an error", "matomo could not connect", "fatal error"};
}

// Designated initialisers must follow the order in which the fields are declared, so a new hook
// has to go in at its field's place.
matomoRecipe::matomoRecipe()
    : recipeBase({.slug = "matomo", .name = "Matomo", .detect = matomoDetect, .entryPoint = "index.php",
                  .domMarkers = matomoDomMarkers, .meta = matomoMeta, .card = matomoCard,
                  .checks = matomoChecks, .install = matomoInstall, .probes = matomoProbes,
                  .snapshotSpec = matomoSnapshotSpec, .upgrade = matomoUpgrade}) {}

}  // namespace kelvra::recipes
