#include "recipes/drupal.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>

#include "appengine/copy.hpp"
#include "appengine/tools.hpp"
#include "account/homefs.hpp"
#include "apps/merge.hpp"
#include "apps/runner.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/record.hpp"
#include "homedoor/door.hpp"
#include "opreg/failure.hpp"
#include "recipes/jsontail.hpp"
#include "recipes/owned.hpp"
#include "recipes/recipe_tools.hpp"
#include "recipes/runtools.hpp"
#include "textfmt/text.hpp"

namespace kelvra::recipes {

namespace {

using namespace std::chrono_literals;
using apps::appPHPRunner;

// What drush's answers carry that the recipe reads.
struct drupalStatus {
  std::string DrupalVersion;
};
KV_RECORD(drupalStatus, KV_FIELD(DrupalVersion, R"(json:"drupal-version")"));

struct drupalModule {
  std::string DisplayName, Status, Version;
};
KV_RECORD(drupalModule, KV_FIELD(DisplayName, R"(json:"display_name")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Version, R"(json:"version")"));

// What an upgrade never writes: the site's own configuration, files and
// add-ons.
const std::vector<std::string>& drupalKept() {
  static const std::vector<std::string> kept = {"sites", "modules", "themes", "profiles", "libraries"};
  return kept;
}

constexpr std::string_view kMaintenanceKey = "system.maintenance_mode";
constexpr std::string_view kSettingsShown = "sites/default/settings.php";

using runnerPtr = std::unique_ptr<appPHPRunner>;

// A runner for drush, which starts PHP again by DRUSH_PHP.
base::Result<runnerPtr> withDrushPHP(base::Result<runnerPtr> r) {
  if (r) (*r)->extra["DRUSH_PHP"] = (*r)->php().bin;
  return r;
}

base::Result<runnerPtr> drushRunner(const apps::appInstance& inst) { return withDrushPHP(instanceRunner(inst)); }

// drush with its arguments and the site's root last.
base::Result<std::string> drush(appPHPRunner& r, const opreg::Ctx& ctx, base::Duration limit,
                                std::vector<std::string> args) {
  args.push_back("--root=" + r.dir());
  return r.run(ctx, limit, kDrushScript, args);
}

}  // namespace

// ---- functions ----

std::pair<std::string, bool> drupalDetect(const std::string& dir) {
  auto text = homedoor::ReadIn(paths::At(dir), "core/lib/Drupal.php");
  if (!text) return {"", false};
  static const RE2 version(R"(const\s+VERSION\s*=\s*'([^']+)')");
  std::string v;
  RE2::PartialMatch(*text, version, &v);
  return {v, true};
}

std::string drupalLocale(std::string_view locale) {
  std::string_view t = base::ascii::TrimSpace(locale);
  if (t.empty()) return "en";
  const size_t sep = t.find_first_of("_-");
  if (sep != std::string_view::npos && sep > 0) t = t.substr(0, sep);
  return base::ascii::ToLower(t);
}

std::string urlEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string drupalHostPattern(std::string_view host) {
  static constexpr std::string_view kMeta = "\\.+*?()|[]{}^$";
  std::string out = "^";
  for (char c : host) {
    if (kMeta.find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else if (c == '/') {
      out += "\\/";
    } else {
      out += c;
    }
  }
  out += '$';
  return out;
}

base::Error drupalTrustHost(int siteDir, std::string_view host) {
  appengine::AppFd fd(::openat(siteDir, "settings.php", O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return base::PathError("open", std::string(kSettingsShown), errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::PathError("stat", std::string(kSettingsShown), errno);
  if (!S_ISREG(st.st_mode)) return base::Errorf("%s is not a regular file", kSettingsShown);
  // A file that also has a name elsewhere may be any file the account could
  // link to, not the site's own settings: root leaves its mode and text alone.
  if (st.st_nlink != 1)
    return base::Errorf("%s has %d names; a file linked in from elsewhere is not changed", kSettingsShown,
                        static_cast<int>(st.st_nlink));
  const mode_t kept = st.st_mode & 07777;
  if (::fchmod(fd.get(), 0644) != 0) return base::PathError("chmod", std::string(kSettingsShown), errno);
  const std::string text = "\n// Added by Kelvra: the host name this website is served under.\n"
                           "$settings['trusted_host_patterns'] = ['" +
                           drupalHostPattern(host) + "'];\n";
  base::Error err;
  ssize_t n;
  do {
    n = ::write(fd.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0)
    err = base::PathError("write", std::string(kSettingsShown), errno);
  else if (static_cast<size_t>(n) != text.size())
    err = base::PathError("write", std::string(kSettingsShown), EIO);
  if (::fchmod(fd.get(), kept) != 0 && !err) err = base::PathError("chmod", std::string(kSettingsShown), errno);
  return err;
}

bool drupalSettingsLocked(int siteDir) {
  struct stat st {};
  // The file itself: a link or a FIFO at its name is no settings file (and
  // drupalTrustHost refuses to write it).
  auto fd = homedoor::OpenFileAt(siteDir, "settings.php", std::string(kSettingsShown), homedoor::kAnyOwner, &st);
  return fd && (st.st_mode & 0222) == 0;
}

base::Result<int> drupalOpenSiteDir(const std::string& dir) {
  return openInstallationDir(paths::At(dir), "sites/default");
}

bool drupalMaintenanceOn(const base::Node& value) {
  switch (value.kind) {
    case base::Node::Kind::Bool:
      return value.text == "true";
    case base::Node::Kind::Number:
      return std::strtod(value.text.c_str(), nullptr) != 0;
    case base::Node::Kind::String: {
      const std::string_view s = base::ascii::TrimSpace(value.text);
      return !(s.empty() || s == "0" || s == "false" || s == "null");
    }
    default:
      return false;
  }
}

// ---- the recipe ----

static apps::AppRecipeMeta drupalMeta() {
  return {
      .Slug = "drupal",
      .Name = "Drupal",
      .Summary = "A content management framework for sites that outgrow a page editor: structured content, "
                 "fine-grained permissions and modules for everything else.",
      .NeedsDB = true,
      .CardDepth = "full",
      .MinPHP = "83",
      .Extensions = {"pdo_mysql", "gd", "curl", "mbstring", "openssl", "xml", "simplexml", "dom", "tokenizer",
                     "session", "json", "zlib"},
      .InstallDepth = "full",
      .Upgrade = "platform",
      .Docs = "docs/apps.md",
      .Maintenance = {.Supported = true,
                      .How = "Drupal's own `system.maintenance_mode` state, set through drush and followed by a cache "
                             "rebuild — the same switch its Development settings page writes"},
      .Components = {.Kind = "module", .Reads = true, .MovedBy = "owner", .Where = "the project's own composer.json"},
  };
}

static std::vector<std::string> drupalDomMarkers() {
  return {"the website encountered an unexpected error", "additional uncaught exception", "drupalkernel"};
}

static std::vector<std::string> drupalProbes(opreg::Ctx&, apps::appInstance& inst) {
  return {inst.probeBase() + "/user/login"};
}

static apps::AppSnapshotSpec drupalSnapshotSpec(const apps::AppRecord&) {
  return {.Paths = {"."},
          .Excluded = {"sites/default/files/php", "sites/default/files/css", "sites/default/files/js"},
          .Database = true};
}

static base::Result<apps::appInstallOutcome> drupalInstall(opreg::Ctx& ctx, const apps::AppInstallRequest& req) {
  auto r = withDrushPHP(installRunner(req));
  if (!r) return base::Fail(r.error());
  appPHPRunner& run = **r;

  {
    auto site = drupalOpenSiteDir(req.Dir);
    if (!site) return base::Fail(site.error());
    appengine::AppFd siteFd(*site);
    if (::fchmod(siteFd.get(), 0755) != 0)
      return base::Fail(base::PathError("chmod", req.Dir + "/sites/default", errno));
  }

  ctx.Logf("running the Drupal installer");
  const std::vector<std::string> args = {
      "site:install",
      "standard",
      "--db-url=mysql://" + req.DB.User + ":" + urlEscape(req.DB.Password) + "@localhost/" + req.DB.Database,
      "--account-name=" + req.AdminUser,
      "--account-mail=" + req.AdminEmail,
      "--account-pass=" + req.AdminPassword,
      "--site-name=" + req.Title,
      "--site-mail=" + req.AdminEmail,
      "--locale=" + drupalLocale(req.Locale),
      "--yes",
      "--root=" + run.dir(),
  };
  if (auto out = run.runArgv(ctx, 10min, kDrushScript, args); !out) return base::Fail(out.error());

  apps::appInstallOutcome outcome;
  bool locked = false;
  if (auto site = drupalOpenSiteDir(req.Dir); !site) {
    outcome.Warnings.push_back("the site's own host name could not be added to trusted_host_patterns: " +
                               textfmt::shortErr(site.error()));
  } else {
    appengine::AppFd siteFd(*site);
    if (base::Error err = drupalTrustHost(siteFd.get(), req.Domain.Name))
      outcome.Warnings.push_back("the site's own host name could not be added to trusted_host_patterns: " +
                                 textfmt::shortErr(err));
    locked = drupalSettingsLocked(siteFd.get());
  }
  if (!locked)
    outcome.Warnings.push_back(
        "sites/default/settings.php is still writable by the site; Drupal normally makes it read-only after an "
        "install and a writable settings file is a way into the database");
  outcome.Version = drupalDetect(req.Dir).first;
  outcome.AdminURL = withoutTrailingSlash(req.URL) + "/user/login";
  return outcome;
}

static base::Result<apps::AppCard> drupalCard(opreg::Ctx& ctx, const apps::AppRecord& rec) {
  apps::AppRecord copy = rec;
  auto inst = apps::appOpenInstance(ctx, copy);
  if (!inst) return base::Fail(inst.error());
  apps::AppCard card{.CheckedAt = base::Time::Now().UTC(), .Depth = "full", .Version = drupalDetect(inst->dir).first,
                     .Integrity = "not-checked"};
  apps::appFillEnvironment(card, &*inst);
  auto r = drushRunner(*inst);
  if (!r) return base::Fail(r.error());

  if (auto out = drush(**r, ctx, 2min, {"core:status", "--format=json"}); !out) {
    card.Errors.push_back("drush could not read this site's status: " + textfmt::shortErr(out.error()));
  } else {
    drupalStatus status;
    if (!base::UnmarshalJSON(appJSONTail(*out), status))
      card.Errors.push_back("drush answered `core:status` in a shape this node could not read");
    else if (!status.DrupalVersion.empty())
      card.Version = status.DrupalVersion;
  }

  if (auto out = drush(**r, ctx, 2min, {"pm:list", "--format=json"}); !out) {
    card.Errors.push_back("drush could not list this site's modules: " + textfmt::shortErr(out.error()));
  } else {
    std::map<std::string, drupalModule> modules;
    if (!base::UnmarshalJSON(appJSONTail(*out), modules)) {
      card.Errors.push_back("drush answered `pm:list` in a shape this node could not read");
    } else {
      for (const auto& [slug, m] : modules) {
        const bool named = !base::ascii::TrimSpace(m.DisplayName).empty();
        card.Components.push_back({.Kind = "module", .Slug = slug, .Name = named ? m.DisplayName : slug,
                                   .Status = base::ascii::EqualFold(m.Status, "enabled") ? "active" : "inactive",
                                   .Version = m.Version});
      }
    }
  }

  lookUpUpdate(card, "drupal");
  return card;
}

static base::Error drupalUpgrade(opreg::Ctx& ctx, apps::appInstance& inst, const appengine::AppRelease& release,
                                 const std::string& staged) {
  ctx.Logf("merging the Drupal %s tree over the site, keeping %s", release.Version,
           textfmt::Join(drupalKept(), ", "));
  if (base::Error err = mergeRelease(inst, staged, drupalKept())) return err;
  auto r = drushRunner(inst);
  if (!r) return r.error();
  ctx.Logf("applying Drupal's pending database updates");
  if (auto out = drush(**r, ctx, 10min, {"updatedb", "--yes"}); !out) return out.error();
  (void)drush(**r, ctx, 2min, {"cache:rebuild"});
  return {};
}

static std::vector<apps::AppCheck> drupalChecks(opreg::Ctx& ctx, apps::appInstance& inst) {
  auto verdict = [](std::string status, std::string detail) {
    return std::vector<apps::AppCheck>{{.Name = "migrated", .Status = std::move(status), .Detail = std::move(detail)}};
  };
  auto r = drushRunner(inst);
  if (!r) return verdict("fail", "Drupal could not be asked whether its updates have run: " + textfmt::shortErr(r.error()));
  auto out = drush(**r, ctx, 2min, {"updatedb:status", "--format=json"});
  if (!out)
    return verdict("fail",
                   "drush could not report this site's pending database updates: " + textfmt::shortErr(out.error()));
  const std::string answer(base::ascii::TrimSpace(appJSONTail(*out)));
  if (answer.empty() || answer == "[]" || answer == "{}" || answer == "null")
    return verdict("pass", "Drupal reports no database update waiting");
  return verdict("fail", "Drupal still has database updates waiting" + appengine::appTail(answer));
}

base::Error drupalRecipe::setMaintenance(opreg::Ctx& ctx, apps::appInstance& inst, bool on,
                                         const apps::appMaintenanceNote&) const {
  auto r = drushRunner(inst);
  if (!r) return r.error();
  if (auto out = drush(**r, ctx, 10min,
                       {"state:set", std::string(kMaintenanceKey), on ? "1" : "0", "--input-format=integer", "--yes"});
      !out)
    return out.error();
  if (auto out = drush(**r, ctx, 10min, {"cache:rebuild"}); !out)
    return opreg::Fail("app_tool_failed", "",
                       "Drupal's maintenance switch was set but its caches could not be rebuilt, so visitors may "
                       "still be served the cached page: " +
                           textfmt::shortErr(out.error()));
  return {};
}

base::Result<bool> drupalRecipe::readMaintenance(opreg::Ctx& ctx, apps::appInstance& inst) const {
  auto r = drushRunner(inst);
  if (!r) return base::Fail(r.error());
  auto out = drush(**r, ctx, 2min, {"state:get", std::string(kMaintenanceKey), "--format=json"});
  if (!out) return base::Fail(out.error());
  auto doc = base::ParseJSON(appJSONTail(*out));
  if (!doc || (doc->kind != base::Node::Kind::Map && !doc->IsNull()))
    return base::Fail(opreg::Fail("app_tool_failed", "",
                                  base::Sprintf("drush answered `state:get %s` in a shape this node could not read",
                                                kMaintenanceKey)));
  const base::Node* value = doc->Find(kMaintenanceKey);
  return value != nullptr && drupalMaintenanceOn(*value);
}

drupalRecipe::drupalRecipe()
    : recipeBase({.slug = "drupal", .name = "Drupal", .detect = drupalDetect, .entryPoint = "index.php",
                  .domMarkers = drupalDomMarkers, .meta = drupalMeta, .card = drupalCard,
                  .checks = drupalChecks, .install = drupalInstall, .probes = drupalProbes,
                  .snapshotSpec = drupalSnapshotSpec, .upgrade = drupalUpgrade}) {}

}  // namespace kelvra::recipes
