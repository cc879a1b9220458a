/*
 * Installs an application on a website as one guarded sequence and turns the outcome into a result
 * record and a text report. appRunInstall makes its refusals first, takes its locks, stages the
 * release, creates a database if the recipe needs one, places the files, runs the recipe's
 * installer and then registers the installation. Until the installer succeeds, a failure ends the
 * run and a scope guard drops the database; afterwards registration problems only become warnings.
 * Optional abilities of a recipe, such as recording its database or work after registration, are
 * found by dynamic_cast and skipped when absent.
 */
#include "apps/install.hpp"

#include <unistd.h>

#include <functional>

#include "account/homefs.hpp"
#include "account/staging.hpp"
#include "appengine/copy.hpp"
#include "appengine/stage.hpp"
#include "apps/merge.hpp"
#include "apps/ops.hpp"
#include "apps/requirements.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "db/client.hpp"
#include "homedoor/door.hpp"
#include "lifecycle/node_step.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "wp/runner.hpp"
#include "wp/site.hpp"

namespace kelvra::apps {

namespace {

// Runs `undo` when it goes out of scope, unless disarmed.
struct Undo {
  // An empty function means nothing to undo, so assigning nullptr disarms the guard.
  std::function<void()> undo;
  ~Undo() {
    if (undo) undo();
  }
};

// The installation directory made and opened from the account's home: the
// missing directories become the account's (0755), and no link on the way
// may lead out of the home.
base::Result<int> openInstallDir(const state::Account& acc, const std::string& dir, int uid, int gid) {
  const std::string home = paths::At("/home/" + acc.Username);
  const std::string target = paths::At(dir);
  // The slash matters: with home "/home/ann", the target "/home/anna/site" would pass a bare
  // prefix test. The home directory itself is refused too, since it has no slash after it.
  if (!target.starts_with(home + "/"))
    return base::Fail(base::Errorf("%s is not inside the home directory of %s", dir, acc.Username));
  // The extra 1 skips the slash: home "/home/ann" (9 characters) and target "/home/ann/web/blog"
  // give "web/blog", the relative path both calls below expect.
  const std::string rel = target.substr(home.size() + 1);
  if (base::Error err = account::ensureDirBeneath(home, rel, uid, gid, 0755, account::ownNewOnly)) return base::Fail(err);
  return account::openDirBeneath(home, rel);
}

// The installation's database and its user, made under the node write lock
// (their names are chosen among the node's databases), for a website that
// is still the account's.
base::Result<db::DBCredentials> createDatabaseLocked(const opreg::Ctx& ctx, const state::Domain& site,
                                                     const state::Account& acc, std::string_view stem) {
  auto lock = lifecycle::nodeLockFor(ctx, "app.install", lifecycle::kNodeLockWait);
  if (!lock) return base::Fail(lock.error());
  // The caller loaded the site and account before staging the release, which can take long, so
  // both are read again now that the lock is held. Without this a database could be made for a
  // site that has moved to another account or is gone.
  auto again = state::LoadDomain(site.Name);
  if (!again) return base::Fail(again.error());
  if (again->Account != acc.Username || !state::LoadAccount(acc.Username))
    return base::Fail(opreg::Fail("conflict", "domain",
                                  base::Sprintf("%s no longer belongs to %s; nothing was installed", site.Name,
                                                acc.Username)));
  return wp::appCreateDatabase(acc, stem);
}

}  // namespace

// Stops at the first recipe that recognises the directory; with no recipes registered the answer
// is false.
bool appAnyRecipeDetects(const std::string& dir) {
  for (const appRecipe* r : appRecipeList())
    if (r->detect(dir).second) return true;
  return false;
}

// Asks the WordPress check first and looks at the entries only when that refuses. One entry
// outside the tolerated kinds is enough to return that first refusal unchanged, so callers see the
// same error either way.
base::Error appRefuseNonEmpty(const std::string& dir) {
  base::Error refused = wp::wpRefuseNonEmpty(dir);
  if (!refused) return {};
  auto entries = homedoor::ListIn(paths::At(dir));
  // A directory that cannot be listed cannot be shown to be free, so the refusal stands.
  if (!entries) return refused;
  for (const base::DirEntry& e : *entries) {
    if (e.dir && e.name == ".well-known") continue;
    // The name alone is not enough: an index.html that is not recognised as the placeholder counts
    // as content and blocks the install.
    if (!e.dir && e.name == "index.html" && wp::isOurPlaceholder(dir + "/index.html")) continue;
    // Lets an application go into the document root while another one already lives in, say, its
    // "blog" subdirectory. Only direct subdirectories are examined, so an application two levels
    // down does not excuse its parent.
    if (e.dir && appAnyRecipeDetects(dir + "/" + e.name)) continue;
    return refused;
  }
  return {};
}

// A recipe without a recorder, a null record and an empty database name all count as success,
// because there is nothing to record.
base::Error appRecordDatabase(const appRecipe& recipe, AppRecord* rec, std::string_view database,
                              std::string_view user) {
  const auto* recorder = dynamic_cast<const appDBRecorder*>(&recipe);
  if (!recorder || !rec || database.empty()) return {};
  return recorder->recordDatabase(*rec, database, user);
}

base::Error appRunInstall(opreg::Ctx& ctx, std::string_view slug, std::string_view domain, std::string_view path,
                          std::string_view version, std::string_view title, std::string_view adminUser,
                          std::string_view adminEmail, std::string_view locale,
                          const std::map<std::string, std::string>* extra, AppInstallResult& out) {
  if (base::Error err = sys::RequireRoot()) return err;
  auto found = appRecipeFor(slug);
  if (!found) return found.error();
  const appRecipe& recipe = **found;
  const AppRecipeMeta meta = recipe.meta();
  if (meta.NeedsDB)
    if (base::Error err = db::requireDBRole()) return err;
  // Only the presence of "@" is tested: "admin" is refused, "a@b" passes.
  if (adminEmail.find('@') == std::string_view::npos)
    return opreg::Fail("invalid_parameter", "admin_email",
                       base::Sprintf("admin_email must be an e-mail address, got %q", adminEmail));
  auto site = state::LoadDomain(domain);
  if (!site) return site.error();
  auto acc = state::LoadAccount(site->Account);
  if (!acc) return acc.error();
  auto sub = wp::wpSubdir(path);
  if (!sub) return sub.error();
  // The directory, the installation id, the URL and the registration all use the path as wpSubdir
  // returned it, so the lock taken on the id and the later record refer to the same place.
  const std::string dir = appDirFor(*site, *sub);
  const std::string id = AppInstanceID(meta.Slug, site->Name, *sub);
  // The install runs beside the node write lock (the recipe's installer is
  // the application's own code, run as the account) and takes it only to
  // make the database. It writes into her home, so it holds her account's
  // lock throughout (her backups, restores and removal refuse or wait
  // meanwhile), then the directory's, so no other install finds it empty
  // too, then the installation's: one change of the installation at a time.
  auto home = account::holdForInstall(acc->Username, "install the application");
  if (!home) return home.error();
  auto into = appLockInstallDir(dir);
  if (!into) return into.error();
  auto held = appLockInstallation(id);
  if (!held) return held.error();
  if (base::Error err = appRefuseNonEmpty(dir)) return err;
  // An empty directory does not prove the id is free: a record can outlive its files, and
  // installing over it would leave two claims on one id.
  if (auto rec = appFindInstance(id); rec && *rec)
    return opreg::Fail("conflict", "app",
                       base::Sprintf("%s is already managed; detach it first or install into another directory", id));
  if (base::Error err = appRequireInstallable(recipe, *site, *sub, version)) return err;
  auto php = wp::wpPHP(*site);
  if (!php) return php.error();
  auto release = appengine::appSelectRelease(meta.Slug, version);
  if (!release) return release.error();

  std::string loc(base::ascii::TrimSpace(locale));
  if (loc.empty()) loc = "en_US";
  appengine::AppUnwrapFn unwrap;
  // The lambda keeps a plain pointer to the recipe, which is enough because it is used while
  // staging within this call. For a recipe without this ability the function stays empty.
  if (const auto* u = dynamic_cast<const appReleaseUnwrapper*>(&recipe))
    unwrap = [u](const std::string& stripped) { return u->unwrapRelease(stripped); };
  auto staged = appengine::appStageRelease(ctx, meta.Slug, unwrap, *release, loc);
  if (!staged) return staged.error();
  // Declared after the staged release, so it is destroyed first and closes the stage on every
  // return below, failed or not.
  struct CloseStage {
    appengine::appStagedRelease& s;
    ~CloseStage() { s.close(); }
  } closeStage{*staged};

  std::string login(base::ascii::TrimSpace(adminUser));
  if (login.empty()) login = acc->Username;
  std::string siteTitle(base::ascii::TrimSpace(title));
  if (siteTitle.empty()) siteTitle = site->Name;
  // The password and the account's ids are obtained before the database exists, so a failure here
  // leaves nothing to take back.
  auto password = db::randPassword();
  if (!password) return password.error();
  auto ids = sys::userIDs(acc->Username);
  if (!ids) return ids.error();

  db::DBCredentials creds;
  Undo undo;
  if (meta.NeedsDB) {
    auto made = createDatabaseLocked(ctx, *site, *acc, meta.DBStem.empty() ? meta.Slug : meta.DBStem);
    if (!made) return made.error();
    creds = *made;
    // Armed only once creation has succeeded. The names are copied into the lambda, and
    // createDatabaseLocked has already released its lock by returning, so taking the node lock
    // again here does not wait on this same call. As a later local, the guard runs before the
    // account, directory and installation locks are released.
    undo.undo = [&ctx, database = creds.Database, user = creds.User] {
      // Taken back under the node write lock too; dropped also when it
      // cannot be had, rather than left behind.
      auto lock = lifecycle::nodeLockFor(ctx, "app.install", lifecycle::kNodeLockWait);
      (void)sys::RunQ("mysql", {"--protocol=socket", "-e", base::Sprintf("DROP DATABASE IF EXISTS `%s`;", database)});
      (void)sys::RunQ("mysql", {"--protocol=socket", "-e", base::Sprintf("DROP USER IF EXISTS '%s'@'localhost';", user)});
    };
  }

  auto opened = openInstallDir(*acc, dir, ids->uid, ids->gid);
  if (!opened) return opened.error();
  // Placement and hand-over both use this one opened directory, so neither looks the path up again
  // after it was checked.
  appengine::AppFd target(*opened);
  ctx.Logf("unpacking %s %s into %s", meta.Name, release->Version, dir);
  if (base::Error err = appPlaceTree(staged->Dir, target.get())) return err;
  // Ownership has to change before the recipe's installer runs, since that runs as the account and
  // must be able to write its own files.
  if (base::Error err = appengine::appHandOverTree(target.get(), ids->uid, ids->gid))
    return base::Errorf("handing %s to %s: %w", dir, acc->Username, err);

  AppInstallRequest req{.Domain = *site, .Account = *acc, .Dir = dir, .URL = appURLFor(site->Name, *sub),
                        .Release = *release, .DBSocket = wp::wpDBSocket(), .Title = siteTitle, .AdminUser = login,
                        .AdminEmail = std::string(adminEmail), .AdminPassword = *password, .Locale = loc,
                        .PHP = php->php};
  if (meta.NeedsDB) req.DB = creds;
  if (extra) req.Extra = *extra;
  auto outcome = recipe.install(ctx, req);
  if (!outcome) return outcome.error();
  undo.undo = nullptr;  // installed: nothing is taken back from here on

  std::vector<std::string> warnings = outcome->Warnings;
  if (!php->warning.empty()) warnings.push_back(php->warning);
  std::optional<AppRecord> rec;
  // The application already works at this point, so a failed registration is reported as a
  // warning. The record then stays unset, and the post-attach and updater steps below, which need
  // one, are skipped.
  if (auto attached = recipe.attach(ctx, *site, *sub, "production", "install"); !attached) {
    warnings.push_back("the application was installed but not registered: " + textfmt::shortErr(attached.error()));
  } else {
    rec = attached->rec;
    if (meta.NeedsDB)
      if (base::Error err = appRecordDatabase(recipe, &*rec, creds.Database, creds.User))
        warnings.push_back("the database was not recorded on the installation: " + textfmt::shortErr(err));
  }
  AppInstallResult res;
  if (const auto* post = dynamic_cast<const appPostAttacher*>(&recipe); post && rec) {
    appPostAttachOutcome more = post->postAttach(ctx, req, *rec);
    warnings.insert(warnings.end(), more.Warnings.begin(), more.Warnings.end());
    res.Theme = more.Theme;
    res.Plugins = more.Plugins;
  }
  if (rec) {
    if (auto inst = appOpenInstance(ctx, *rec)) {
      // Works on a copy: the "security" default is what the recipe's updater is told when no
      // choice is recorded, and the record itself is not changed here.
      AppPolicy policy = rec->Policy.value_or(AppPolicy{});
      if (policy.Updates.empty()) policy.Updates = "security";
      if (const auto* sync = dynamic_cast<const appUpdaterSync*>(&recipe))
        if (std::string note = sync->syncOwnUpdater(ctx, *inst, policy); !note.empty()) warnings.push_back(note);
    }
  }

  res.Instance = id;
  res.App = meta.Slug;
  res.Domain = site->Name;
  res.Account = acc->Username;
  res.Path = *sub;
  res.URL = req.URL;
  res.AdminURL = outcome->AdminURL;
  res.Version = outcome->Version;
  // The version comes from the installer's own report, else from what the recipe detects in the
  // directory, else from the release. If the first two are empty and release 3.3.1 was staged, the
  // result says 3.3.1.
  if (res.Version.empty()) res.Version = recipe.detect(dir).first;
  if (res.Version.empty()) res.Version = release->Version;
  res.AdminUser = outcome->AdminUser.empty() ? login : outcome->AdminUser;
  res.Password = outcome->AdminPassword.empty() ? *password : outcome->AdminPassword;
  if (meta.NeedsDB) {
    res.Database = creds.Database;
    res.DBUser = creds.User;
    res.DBHost = "localhost:" + req.DBSocket;
  }
  res.PHP = php->php.dot;
  res.Warnings = std::move(warnings);
  // No administrator exists yet when a person must finish the setup, so the generated login and
  // password would mislead and are cleared. The database password is returned instead, because
  // that person has to enter it.
  if (meta.InstallDepth == "setup-pending") {
    res.SetupPending = true;
    res.AdminUser.clear();
    res.Password.clear();
    res.DBPassword = creds.Password;
    ctx.Logf("%s %s placed on %s; its own setup still has to be finished by a person", meta.Name, res.Version, res.URL);
  } else {
    ctx.Logf("%s %s installed on %s", meta.Name, res.Version, res.URL);
  }
  out = std::move(res);
  return {};
}

// A filled DBPassword selects the long database block with all the connection details; otherwise
// one line refers to the application's configuration. Empty optional fields print no line.
std::string AppInstallResult::Text() const {
  std::string out = base::Sprintf("[kelvra] %s %s %s %s\n", App, Version,
                                  SetupPending ? "placed on, and waiting for its own setup at" : "installed on", URL);
  if (!AdminURL.empty()) out += base::Sprintf("  %s%s\n", SetupPending ? "setup:    " : "admin:    ", AdminURL);
  if (!AdminUser.empty()) out += base::Sprintf("  login:    %s\n", AdminUser);
  if (!Password.empty()) out += base::Sprintf("  password: %s\n", Password);
  if (!Database.empty()) {
    if (!DBPassword.empty())
      out += base::Sprintf("  database: %s\n  db user:  %s\n  db pass:  %s\n  db host:  %s\n", Database, DBUser,
                           DBPassword, DBHost);
    else
      out += base::Sprintf("  database: %s (user %s, password in the application's own configuration)\n", Database,
                           DBUser);
  }
  out += base::Sprintf("  php:      %s\n", PHP);
  if (!Theme.empty()) out += base::Sprintf("  theme:    %s\n", Theme);
  if (!Plugins.empty()) out += base::Sprintf("  plugins:  %s\n", textfmt::Join(Plugins, ", "));
  if (!Password.empty() || !DBPassword.empty()) out += "  (store this password \u2014 it is not saved anywhere)";
  // Each warning starts with its own line break because the password note before it ends without
  // one.
  for (const std::string& w : Warnings) out += "\n  warning: " + w;
  return out;
}

// Adapts the installer to the operation's parameter record. It passes no extras, so the request's
// Extra map stays empty.
base::Result<AppInstallResult> appInstallOp(opreg::Ctx& ctx, const AppInstallParams& p) {
  AppInstallResult out;
  if (base::Error err = appRunInstall(ctx, p.App, p.Domain, p.Path, p.Version, p.Title, p.AdminUser, p.AdminEmail,
                                      p.Locale, nullptr, out))
    return base::Fail(err);
  return out;
}

}  // namespace kelvra::apps
