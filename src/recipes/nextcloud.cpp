/*
 * Drives an instance through its occ script and turns the answers into what the engine asked for:
 * an outcome, a card, a check, a flag or an error. The functions keep no state of the instance
 * between calls. Install and upgrade put files in place first and run occ after, because occ works
 * on what is already on disk. One status reader serves the card, the serving check and the
 * maintenance query, and keeps a failed run apart from an answer that does not decode.
 */
#include "recipes/nextcloud.hpp"

#include <re2/re2.h>

#include <chrono>
#include <memory>

#include "account/homefs.hpp"
#include "apps/runner.hpp"
#include "appengine/tools.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "base/record.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "recipes/jsontail.hpp"
#include "recipes/recipe_tools.hpp"
#include "recipes/runtools.hpp"
#include "sys/account.hpp"
#include "textfmt/text.hpp"

namespace kelvra::recipes {

namespace {

using namespace std::chrono_literals;
using apps::appPHPRunner;
using runnerPtr = std::unique_ptr<appPHPRunner>;

// What `occ status --output=json` carries that the recipe reads.
struct nextcloudStatus {
  // A key the answer leaves out keeps the default here, so {"installed":true} alone reads as out
  // of maintenance and migrated, and a bare null reads as not installed.
  bool Installed = false;
  std::string VersionString;
  bool Maintenance = false;
  bool NeedsDbUpgrade = false;
};
KV_RECORD(nextcloudStatus, KV_FIELD(Installed, R"(json:"installed")"),
          KV_FIELD(VersionString, R"(json:"versionstring")"), KV_FIELD(Maintenance, R"(json:"maintenance")"),
          KV_FIELD(NeedsDbUpgrade, R"(json:"needsDbUpgrade")"));

// What an upgrade never writes: the configuration, the files of an instance
// that keeps them inside the tree, and the instance's own themes.
const std::vector<std::string>& nextcloudKept() {
  static const std::vector<std::string> kept = {"config", "data", "themes"};
  return kept;
}

constexpr std::string_view kStatusShape = "Nextcloud answered `status` in a shape this node could not read";

// A failed run's error repeats the whole command line, as in "occ upgrade exited 1". The install
// command carries passwords and goes through runArgv instead, whose error shows "--admin-pass=…".
base::Result<std::string> occ(appPHPRunner& r, const opreg::Ctx& ctx, base::Duration limit,
                              const std::vector<std::string>& args) {
  return r.run(ctx, limit, kOccScript, args);
}

// occ's status: the run's error, or whether the answer decoded and what it said.
struct statusAnswer {
  base::Error err;
  bool read = false;
  nextcloudStatus status;
};
// Three outcomes to tell apart: err set when the run failed, read false when it ended well but
// gave no usable JSON, and read true with the values in status.
statusAnswer occStatus(appPHPRunner& r, const opreg::Ctx& ctx) {
  statusAnswer a;
  auto out = occ(r, ctx, 2min, {"status", "--output=json"});
  if (!out) {
    a.err = out.error();
    return a;
  }
  // PHP may print warnings before the JSON, so only the tail goes to the decoder: a "PHP Warning:
  // ..." line with the object on the next line still reads.
  a.read = static_cast<bool>(base::UnmarshalJSON(appJSONTail(*out), a.status));
  return a;
}

// `app:list --output=json`: "enabled" from app id to version, "disabled"
// from app id to anything; null at either level is empty. False for any
// other shape.
struct nextcloudApps {
  std::vector<std::pair<std::string, std::string>> enabled;
  std::vector<std::string> disabled;
};
// Fills out while it walks, so after false the lists may hold part of the answer and must be
// dropped. In {"enabled":{"files":"2.0.0"},"disabled":[]} files can already be stored when the
// array is refused.
bool decodeAppList(std::string_view json, nextcloudApps& out) {
  auto doc = base::ParseJSON(json);
  if (!doc) return false;
  if (doc->IsNull()) return true;
  if (doc->kind != base::Node::Kind::Map) return false;
  for (const auto& [key, value] : doc->members) {
    const bool enabled = key == "enabled";
    if (!enabled && key != "disabled") continue;
    if (value.IsNull()) continue;
    if (value.kind != base::Node::Kind::Map) return false;
    for (const auto& [id, v] : value.members) {
      if (!enabled) {
        out.disabled.push_back(id);
        continue;
      }
      if (!v.IsNull() && v.kind != base::Node::Kind::String) return false;
      out.enabled.emplace_back(id, v.text);
    }
  }
  return true;
}

}  // namespace

// ---- functions ----

std::pair<std::string, bool> nextcloudDetect(const std::string& dir) {
  // Reads version.php as text and does not run it. The pattern wants single quotes around at least
  // one character: `$OC_VersionString = '29.0.4';` gives 29.0.4, while an empty string there
  // counts as no Nextcloud.
  auto text = homedoor::ReadIn(paths::At(dir), "version.php");
  if (!text) return {"", false};
  static const RE2 version(R"(\$OC_VersionString\s*=\s*'([^']+)')");
  std::string v;
  if (!RE2::PartialMatch(*text, version, &v)) return {"", false};
  return {v, true};
}

std::string nextcloudDataDir(std::string_view account, std::string_view domain, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name(domain);
  if (!path.empty()) {
    name += '-';
    for (char c : path) name += c == '/' ? '-' : c;
  }
  return "/home/" + std::string(account) + "/nextcloud-data/" + name;
}

// Checks the whole shape before collecting, so a malformed part gives "unknown" without entries
// rather than half a list. Empty text is "ok" here even if the run failed, so the caller has to
// weigh the run's own result.
nextcloudIntegrityVerdict nextcloudIntegrity(std::string_view json) {
  const std::string_view text = base::ascii::TrimSpace(json);
  if (text.empty() || text == "[]" || text == "{}") return {.Verdict = "ok"};
  auto doc = base::ParseJSON(text);
  auto isObject = [](const base::Node& n) { return n.IsNull() || n.kind == base::Node::Kind::Map; };
  if (!doc || !isObject(*doc)) return {.Verdict = "unknown"};
  for (const auto& [kind, files] : doc->members) {
    if (!isObject(files)) return {.Verdict = "unknown"};
    for (const auto& [file, problems] : files.members)
      if (!isObject(problems)) return {.Verdict = "unknown"};
  }
  nextcloudIntegrityVerdict v{.Verdict = "modified"};
  for (const auto& [kind, files] : doc->members)
    for (const auto& [file, problems] : files.members)
      for (const auto& [problem, detail] : problems.members) {
        // An entry joins the keys of the second and third level:
        // {"core":{"INVALID_HASH":{"lib/base.php":{...}}}} gives "INVALID_HASH: lib/base.php".
        v.Entries.push_back(file + ": " + problem);
        // Tested right after the push, so the list ends at exactly the limit and the verdict stays
        // "modified".
        if (v.Entries.size() == kNextcloudIntegrityMax) return v;
      }
  if (v.Entries.empty()) v.Verdict = "ok";
  return v;
}

// ---- the recipe ----

static apps::AppRecipeMeta nextcloudMeta() {
  return {
      .Slug = "nextcloud",
      .Name = "Nextcloud",
      .Summary = "Files, calendar and contacts on your own server: the open-source alternative to a public cloud "
                 "drive.",
      .NeedsDB = true,
      .DBStem = "nc",
      .CardDepth = "full",
      .MinPHP = "82",
      .MaxPHP = "85",
      .Extensions = {"zip", "dom", "xmlwriter", "xmlreader", "libxml", "mbstring", "ctype", "json", "gd", "zlib",
                     "simplexml", "hash", "curl", "openssl", "pdo_mysql"},
      .InstallDepth = "full",
      .Upgrade = "platform",
      .Docs = "docs/apps.md",
      .Maintenance = {.Supported = true,
                      .How = "Nextcloud's own `maintenance:mode`, which locks every session and is what its "
                             "administrator manual tells you to use before a backup or an upgrade"},
      .Components = {.Kind = "app", .Reads = true, .MovedBy = "nobody"},
  };
}

static std::vector<std::string> nextcloudDomMarkers() {
  return {"internal server error", "your data directory is invalid", "this version of nextcloud is not compatible"};
}

static std::vector<std::string> nextcloudProbes(opreg::Ctx&, apps::appInstance& inst) {
  const std::string base = inst.probeBase();
  return {base + "/status.php", base + "/login"};
}

// User files are in the snapshot in neither layout: data inside the tree is excluded, and an
// install made here puts them outside the tree.
static apps::AppSnapshotSpec nextcloudSnapshotSpec(const apps::AppRecord&) {
  return {.Paths = {"."}, .Excluded = {"data"}, .Database = true};
}

// Everything up to and including the installer run stops the install on failure. After it
// Nextcloud exists, so a setting that cannot be written only adds a warning, and the result of the
// .htaccess refresh is dropped.
static base::Result<apps::appInstallOutcome> nextcloudInstall(opreg::Ctx& ctx,
                                                              const apps::AppInstallRequest& req) {
  std::string_view path = req.URL;
  if (const std::string site = "https://" + req.Domain.Name; path.starts_with(site)) path.remove_prefix(site.size());
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string& user = req.Account.Username;
  const std::string home = "/home/" + user;
  const std::string dataDir = nextcloudDataDir(user, req.Domain.Name, path);

  auto ids = sys::userIDs(user);
  if (!ids) return base::Fail(ids.error());
  // Has to come before the installer, which is given the directory as --data-dir. The path is
  // passed relative to the home, here nextcloud-data/ncin.test-team-files; both levels end up
  // owned by the account, and a symbolic link on the way is refused.
  if (base::Error err = account::ensureDirBeneath(paths::At(home), dataDir.substr(home.size() + 1), ids->uid,
                                                  ids->gid, 0750, account::ownWholePath))
    return base::Fail(err);

  auto r = installRunner(req);
  if (!r) return base::Fail(r.error());
  appPHPRunner& run = **r;

  ctx.Logf("running the Nextcloud installer");
  const std::vector<std::string> args = {
      "maintenance:install",
      "--database=mysql",
      "--database-name=" + req.DB.Database,
      "--database-host=localhost:" + req.DBSocket,
      "--database-user=" + req.DB.User,
      "--database-pass=" + req.DB.Password,
      "--admin-user=" + req.AdminUser,
      "--admin-pass=" + req.AdminPassword,
      "--admin-email=" + req.AdminEmail,
      "--data-dir=" + dataDir,
  };
  if (auto out = run.runArgv(ctx, 10min, kOccScript, args); !out) return base::Fail(out.error());

  apps::appInstallOutcome outcome;
  const std::string url = withoutTrailingSlash(req.URL);
  // Nextcloud's installer fills entry 0 of trusted_domains itself, so the website's name goes in
  // as entry 1 and leaves that one alone.
  if (auto out = occ(run, ctx, 2min, {"config:system:set", "trusted_domains", "1", "--value=" + req.Domain.Name}); !out)
    outcome.Warnings.push_back("the website's own name could not be added to Nextcloud's trusted domains: " +
                               textfmt::shortErr(out.error()));
  if (auto out = occ(run, ctx, 2min, {"config:system:set", "overwrite.cli.url", "--value=" + url}); !out)
    outcome.Warnings.push_back("the address Nextcloud puts in its e-mails could not be set: " +
                               textfmt::shortErr(out.error()));
  (void)occ(run, ctx, 2min, {"maintenance:update:htaccess"});
  outcome.Version = nextcloudDetect(req.Dir).first;
  outcome.AdminURL = url + "/settings/admin";
  outcome.Warnings.push_back(base::Sprintf(
      "this instance keeps its files in %s, outside the document root and inside the account's disk quota", dataDir));
  return outcome;
}

// Only an instance that cannot be opened or given a runner fails the card. After that a failed occ
// run leaves a line in Errors and the next one still runs.
static base::Result<apps::AppCard> nextcloudCard(opreg::Ctx& ctx, const apps::AppRecord& rec) {
  apps::AppRecord copy = rec;
  auto inst = apps::appOpenInstance(ctx, copy);
  if (!inst) return base::Fail(inst.error());
  apps::AppCard card{.CheckedAt = base::Time::Now().UTC(), .Depth = "full",
                     .Version = nextcloudDetect(inst->dir).first, .Integrity = "not-checked"};
  apps::appFillEnvironment(card, &*inst);
  auto r = instanceRunner(*inst);
  if (!r) return base::Fail(r.error());
  appPHPRunner& run = **r;

  if (statusAnswer a = occStatus(run, ctx); a.err) {
    card.Errors.push_back("Nextcloud's own status could not be read: " + textfmt::shortErr(a.err));
  } else if (!a.read) {
    card.Errors.push_back(std::string(kStatusShape));
  } else {
    if (!a.status.VersionString.empty()) card.Version = a.status.VersionString;
    if (a.status.Maintenance)
      card.Errors.push_back(
          "this instance is in maintenance mode, so it is serving nobody (`kelvctl app runs` shows whether an update "
          "left it there)");
    if (a.status.NeedsDbUpgrade)
      card.Errors.push_back("this instance has database migrations waiting; it will not serve until they run");
  }

  if (auto out = occ(run, ctx, 2min, {"app:list", "--output=json"}); !out) {
    card.Errors.push_back("Nextcloud's own app list could not be read: " + textfmt::shortErr(out.error()));
  } else if (nextcloudApps list; !decodeAppList(appJSONTail(*out), list)) {
    card.Errors.push_back("Nextcloud answered `app:list` in a shape this node could not read");
  } else {
    for (const auto& [id, version] : list.enabled)
      card.Components.push_back({.Kind = "app", .Slug = id, .Name = id, .Status = "active", .Version = version});
    for (const std::string& id : list.disabled)
      card.Components.push_back({.Kind = "app", .Slug = id, .Name = id, .Status = "inactive"});
  }

  // A modified core makes occ exit non-zero with its list on standard
  // output, so the answer is read whichever way the run ended.
  const std::vector<std::string> integrityArgs = {"integrity:check-core", "--output=json"};
  std::string output;
  auto integrity = run.runAbsolute(ctx, 2min, run.dir() + "/" + std::string(kOccScript),
                                   std::string(kOccScript) + " " + textfmt::Join(integrityArgs, " "), integrityArgs,
                                   &output);
  if (integrity) output = *integrity;
  nextcloudIntegrityVerdict verdict = nextcloudIntegrity(appJSONTail(output));
  // A run that succeeded is taken at its verdict, even "unknown"; a failed run with entries is
  // "modified"; a failed run without entries is "unknown" plus an error. Going by the verdict
  // alone would report a failed run with empty output as "ok".
  if (integrity || !verdict.Entries.empty()) {
    card.Integrity = verdict.Verdict;
    card.IntegrityFiles = std::move(verdict.Entries);
  } else {
    card.Integrity = "unknown";
    card.Errors.push_back("Nextcloud's own integrity check could not be read: " +
                          textfmt::shortErr(integrity.error()));
  }

  lookUpUpdate(card, "nextcloud");
  return card;
}

// The new tree goes in first because `occ upgrade` migrates the database to the code it finds on
// disk. Nothing here puts the old tree back: after a failed step the new files stay.
static base::Error nextcloudUpgrade(opreg::Ctx& ctx, apps::appInstance& inst, const appengine::AppRelease& release,
                                    const std::string& staged) {
  ctx.Logf("merging the Nextcloud %s tree over the instance, keeping %s", release.Version,
           textfmt::Join(nextcloudKept(), ", "));
  if (base::Error err = mergeRelease(inst, staged, nextcloudKept())) return err;
  auto r = instanceRunner(inst);
  if (!r) return r.error();
  ctx.Logf("running Nextcloud's own upgrade step");
  // `occ upgrade` switches maintenance mode on for its own run and can leave it on when it fails,
  // so it is switched off here. That call's result is dropped, which keeps the upgrade's own error
  // as the one returned.
  if (auto out = occ(**r, ctx, 10min, {"upgrade"}); !out) {
    (void)occ(**r, ctx, 2min, {"maintenance:mode", "--off"});
    return out.error();
  }
  (void)occ(**r, ctx, 2min, {"maintenance:update:htaccess"});
  return {};
}

// Gives one check whatever happens, with the first reason that applies: an instance both in
// maintenance and waiting for migrations reports maintenance only.
static std::vector<apps::AppCheck> nextcloudChecks(opreg::Ctx& ctx, apps::appInstance& inst) {
  auto verdict = [](std::string status, std::string detail) {
    return std::vector<apps::AppCheck>{{.Name = "serving", .Status = std::move(status), .Detail = std::move(detail)}};
  };
  auto r = instanceRunner(inst);
  if (!r) return verdict("fail", "Nextcloud's own status could not be asked for: " + textfmt::shortErr(r.error()));
  statusAnswer a = occStatus(**r, ctx);
  if (a.err)
    return verdict("fail", "`occ status` failed, so this instance cannot say whether it is serving: " +
                               textfmt::shortErr(a.err));
  if (!a.read) return verdict("fail", std::string(kStatusShape));
  // Also reached by a null answer, which decodes but leaves Installed false.
  if (!a.status.Installed) return verdict("fail", "Nextcloud reports itself as not installed");
  if (a.status.Maintenance) return verdict("fail", "Nextcloud is in maintenance mode, so it is serving nobody");
  if (a.status.NeedsDbUpgrade)
    return verdict("fail", "Nextcloud has database migrations waiting and will not serve until they run");
  return verdict("pass", "Nextcloud reports itself installed, out of maintenance mode and migrated");
}

// The note is not used, since the occ command takes only on or off. Success means occ exited zero;
// whether the mode changed is learnt from readMaintenance.
base::Error nextcloudRecipe::setMaintenance(opreg::Ctx& ctx, apps::appInstance& inst, bool on,
                                            const apps::appMaintenanceNote&) const {
  auto r = instanceRunner(inst);
  if (!r) return r.error();
  if (auto out = occ(**r, ctx, 10min, {"maintenance:mode", on ? "--on" : "--off"}); !out) return out.error();
  return {};
}

base::Result<bool> nextcloudRecipe::readMaintenance(opreg::Ctx& ctx, apps::appInstance& inst) const {
  auto r = instanceRunner(inst);
  if (!r) return base::Fail(r.error());
  statusAnswer a = occStatus(**r, ctx);
  if (a.err) return base::Fail(a.err);
  // An error instead of false, so a caller cannot take an unreadable answer for maintenance being
  // off.
  if (!a.read) return base::Fail(opreg::Fail("app_tool_failed", "", std::string(kStatusShape)));
  return a.status.Maintenance;
}

// The maintenance methods and syncOwnUpdater are not in this table: they are virtual overrides,
// reached through the interfaces the class inherits.
nextcloudRecipe::nextcloudRecipe()
    : recipeBase({.slug = "nextcloud", .name = "Nextcloud", .detect = nextcloudDetect, .entryPoint = "index.php",
                  .domMarkers = nextcloudDomMarkers, .meta = nextcloudMeta, .card = nextcloudCard,
                  .checks = nextcloudChecks, .install = nextcloudInstall, .probes = nextcloudProbes,
                  .snapshotSpec = nextcloudSnapshotSpec, .upgrade = nextcloudUpgrade}) {}

}  // namespace kelvra::recipes
