// WordPress through the application installer: the engine stages the
// release, makes the database and places the tree; the recipe writes
// wp-config.php and installs WordPress with WP-CLI, and once the site is
// registered adds the theme, the plugins, the object cache and the critical
// hardening. No password is ever on a command line: the database and
// administrator passwords reach WP-CLI only through the runner's private
// wp-cli.yml, which goes with the runner's work directory.
#include <algorithm>

#include "apps/install.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "recipes/wordpress.hpp"
#include "resp/users.hpp"
#include "state/node.hpp"
#include "textfmt/text.hpp"
#include "wp/hardenops.hpp"
#include "wp/remediate.hpp"
#include "wp/site.hpp"

namespace kelvra::recipes {

namespace {

// A WP-CLI runner as the request's account on its directory.
base::Result<std::unique_ptr<wp::WPRunner>> wpInstallRunner(const opreg::Ctx& ctx, const apps::AppInstallRequest& req) {
  // A failure here or in newWPRunner reaches the caller as an error with no runner made, so the
  // caller has nothing to close.
  auto phar = wp::ensureWPCLI(ctx);
  if (!phar) return base::Fail(phar.error());
  return wp::newWPRunner(req.Account, req.PHP.bin, req.PHP.dot, req.PHP.xy, *phar, paths::At(req.Dir));
}

WPCall callThrough(const opreg::Ctx& ctx, wp::WPRunner& r) {
  return [&ctx, &r](const std::vector<std::string>& args) { return r.run(ctx, args); };
}

// A key the request does not carry reads as an empty string, the same as a value left blank: no
// theme is installed, and the plugin list falls back to the defaults.
std::string extra(const apps::AppInstallRequest& req, const std::string& key) {
  auto it = req.Extra.find(key);
  return it == req.Extra.end() ? "" : it->second;
}

// The PHP that gives the object cache the account's login: its user name
// and the password of its login file, read when the site runs.
std::string wpCacheLogin(const std::string& account) {
  return base::Sprintf("[ '%s', ( @parse_ini_file( '/home/%s/%s' ) ?: array() )['password'] ?? '' ]", account, account,
                       resp::kAccountLoginFile);
}

}  // namespace

// Refused secrets, a failed config create or a failed core install end the install with that
// error. What fails after that leaves a working WordPress, so it costs only a warning or an empty
// Version.
base::Result<apps::appInstallOutcome> wpInstallSteps(const opreg::Ctx& ctx, const apps::AppInstallRequest& req,
                                                     const std::function<base::Error(const wp::WPSecrets&)>& secrets,
                                                     const WPCall& wp) {
  ctx.Logf("writing wp-config.php");
  // The outer keys are WP-CLI commands and the inner ones their option names. They have to be
  // written before the first command, which already needs dbpass.
  if (base::Error err = secrets({{"config create", {{"dbpass", req.DB.Password}}},
                                 {"core install", {{"admin_password", req.AdminPassword}}}}))
    return base::Fail(err);
  // WordPress reads a host of the form localhost:/path/to.sock as a socket path. The --skip-check
  // option leaves out WP-CLI's own test of the database connection. core install comes second
  // because it loads the wp-config.php made here.
  if (auto made = wp({"config", "create", "--dbname=" + req.DB.Database, "--dbuser=" + req.DB.User,
                      "--dbhost=localhost:" + req.DBSocket, "--dbcharset=utf8mb4", "--dbcollate=utf8mb4_unicode_ci",
                      "--skip-check"});
      !made)
    return base::Fail(made.error());
  ctx.Logf("installing WordPress for %s", req.URL);
  // Each option is one element of the list, so a title with spaces or dashes stays inside --title.
  // With --skip-email WordPress sends no mail about the new site.
  if (auto installed = wp({"core", "install", "--url=" + req.URL, "--title=" + req.Title,
                           "--admin_user=" + req.AdminUser, "--admin_email=" + req.AdminEmail, "--skip-email"});
      !installed)
    return base::Fail(installed.error());
  // Reached only after core install succeeded; a failed install returns before this call.
  wp::wpDropOurPlaceholder(ctx, req.Dir);
  apps::appInstallOutcome out;
  // The %postname% tag is WordPress's own and is passed on literally. With --hard the rewrite
  // rules are also written to .htaccess, not just to the database.
  if (auto rewrite = wp({"rewrite", "structure", "/%postname%/", "--hard"}); !rewrite)
    out.Warnings.push_back("permalinks left at the WordPress default: " + textfmt::shortErr(rewrite.error()));
  if (auto version = wp({"core", "version"})) out.Version = std::string(base::ascii::TrimSpace(*version));
  std::string_view url = req.URL;
  while (url.ends_with('/')) url.remove_suffix(1);
  out.AdminURL = std::string(url) + "/wp-admin/";
  return out;
}

base::Result<apps::appInstallOutcome> wordPressRecipe::install(opreg::Ctx& ctx,
                                                               const apps::AppInstallRequest& req) const {
  auto r = wpInstallRunner(ctx, req);
  if (!r) return base::Fail(r.error());
  // The outcome is kept in a variable, not returned at once, so that the runner is closed after a
  // failed step as well as after a successful one.
  auto out = wpInstallSteps(
      ctx, req, [&](const wp::WPSecrets& s) { return (*r)->writeSecrets(s); }, callThrough(ctx, **r));
  (*r)->close();
  return out;
}

// Nothing here stops the rest: each failure becomes a warning, in the order theme, plugins, object
// cache. Theme and Plugins name only what was really installed.
WPExtras wpExtrasWith(const opreg::Ctx& ctx, std::string_view theme, std::string_view plugins,
                      const WPExtraDefaults& defaults, const WPCall& wp) {
  WPExtras out;
  if (const std::string t(base::ascii::TrimSpace(theme)); !t.empty()) {
    // WP-CLI would take a value such as --exec=<php> as its own option: only
    // a slug goes onto its command line.
    if (!wp::wpSlugOK(t)) {
      out.Warnings.push_back(base::Sprintf("theme %q was not installed: it is not a theme slug", t));
    } else {
      ctx.Logf("installing theme %s", t);
      if (auto done = wp({"theme", "install", t, "--activate"}); done)
        out.Theme = t;
      else
        out.Warnings.push_back(base::Sprintf("theme %q was not installed: %s", t, textfmt::shortErr(done.error())));
    }
  }
  // The list comes back cleaned: "Shop-Kit,, bad_slug!,seo" yields shop-kit and seo, while a blank
  // list yields the defaults.
  for (const std::string& slug : wp::wpPluginList(plugins, defaults.Plugins)) {
    ctx.Logf("installing plugin %s", slug);
    if (auto done = wp({"plugin", "install", slug, "--activate"}); done)
      out.Plugins.push_back(slug);
    else
      out.Warnings.push_back(base::Sprintf("plugin %q was not installed: %s", slug, textfmt::shortErr(done.error())));
  }
  // The test is on what was installed in this run, not on what was asked for: redis enable is a
  // command of the redis-cache plugin and does not exist without it.
  if (defaults.ObjectCache == "redis" && std::ranges::find(out.Plugins, "redis-cache") != out.Plugins.end()) {
    ctx.Logf("enabling the Redis object cache");
    // The account's own cache server, on its socket: never the node's store.
    auto done = wp({"config", "set", "WP_REDIS_PREFIX", defaults.Account + ":" + defaults.Site + ":"});
    // Each step runs only if the one before succeeded, so done keeps the first error and there is
    // at most one warning. The prefix, such as "ann:shop.test/blog:", keeps apart the keys of
    // sites that share the account's cache server.
    if (done) done = wp({"config", "set", "WP_REDIS_SCHEME", "unix"});
    if (done) done = wp({"config", "set", "WP_REDIS_PATH", resp::accountCacheSocket(defaults.Account)});
    // With --raw the expression is written as PHP code; without it, its text would become the
    // password.
    if (done) done = wp({"config", "set", "WP_REDIS_PASSWORD", wpCacheLogin(defaults.Account), "--raw"});
    if (done) done = wp({"redis", "enable"});
    if (!done) out.Warnings.push_back("the Redis object cache was not enabled: " + textfmt::shortErr(done.error()));
  }
  return out;
}

// Opens a runner of its own, since install has closed the one it used. No secrets are written for
// it: wp-config.php already holds the database login.
WPExtras wpPostInstallExtras(const opreg::Ctx& ctx, std::string_view theme, std::string_view plugins,
                             const apps::AppInstallRequest& req) {
  auto r = wpInstallRunner(ctx, req);
  if (!r) return {.Warnings = {"the extras were skipped: " + textfmt::shortErr(r.error())}};
  WPExtraDefaults defaults;
  // The two values are matched by position to the first members of WPExtraDefaults. The assignment
  // replaces the whole struct, so Account and Site must be set after it. If the node state cannot
  // be loaded, there are no default plugins and no object cache.
  if (auto node = state::LoadNode()) defaults = {node->WordPress.ObjectCache, node->WordPress.Plugins};
  defaults.Account = req.Account.Username;
  std::string_view site = req.URL;
  for (std::string_view scheme : {"https://", "http://"})
    if (site.starts_with(scheme)) site.remove_prefix(scheme.size());
  while (site.ends_with('/')) site.remove_suffix(1);
  defaults.Site = std::string(site);
  WPExtras out = wpExtrasWith(ctx, theme, plugins, defaults, callThrough(ctx, **r));
  (*r)->close();
  return out;
}

// There is no error to return, so every problem ends up in Warnings. The hardening is attempted
// even when the extras were skipped.
apps::appPostAttachOutcome wordPressRecipe::postAttach(opreg::Ctx& ctx, const apps::AppInstallRequest& req,
                                                       const apps::AppRecord& rec) const {
  WPExtras extras = wpPostInstallExtras(ctx, extra(req, "theme"), extra(req, "plugins"), req);
  apps::appPostAttachOutcome out{.Warnings = std::move(extras.Warnings),
                                 .Theme = std::move(extras.Theme),
                                 .Plugins = std::move(extras.Plugins)};
  auto found = wpRecordFor(rec);
  if (!found) {
    out.Warnings.push_back("the hardening was skipped: " + textfmt::shortErr(found.error()));
    return out;
  }
  auto site = wp::wpOpenSite(ctx, *found->site);
  if (!site) {
    out.Warnings.push_back("the hardening was skipped: " + textfmt::shortErr(site.error()));
    return out;
  }
  // These warnings follow those of the extras. Only this path has an open site to close; both
  // returns above leave before one exists.
  for (std::string& w : wp::wpApplyCriticalHardening(ctx, *site)) out.Warnings.push_back(std::move(w));
  site->close();
  return out;
}

// Instance, App, DBPassword and SetupPending are not carried over, so the database password does
// not appear in this result, while the administrator's does.
wp::WPInstallResult wpInstallResultOf(const apps::AppInstallResult& r) {
  return {.Domain = r.Domain,
          .Account = r.Account,
          .Path = r.Path,
          .URL = r.URL,
          .AdminURL = r.AdminURL,
          .Version = r.Version,
          .AdminUser = r.AdminUser,
          .Password = r.Password,
          .Database = r.Database,
          .DBUser = r.DBUser,
          .DBHost = r.DBHost,
          .PHP = r.PHP,
          .Theme = r.Theme,
          .Plugins = r.Plugins,
          .Warnings = r.Warnings};
}

base::Result<wp::WPInstallResult> wpInstallVia(opreg::Ctx& ctx, const wp::WPInstallParams& p) {
  // Only an empty list takes the node's default plugins.
  if (base::Error err = wp::wpRefusePluginList(p.Plugins)) return base::Fail(err);
  // These keys must match the ones postAttach looks up.
  const std::map<std::string, std::string> extras = {{"theme", p.Theme}, {"plugins", p.Plugins}};
  apps::AppInstallResult res;
  // res is filled through the reference and read only when no error came back.
  if (base::Error err = apps::appRunInstall(ctx, "wordpress", p.Domain, p.Path, "", p.Title, p.AdminUser,
                                            p.AdminEmail, p.Locale, &extras, res))
    return base::Fail(err);
  return wpInstallResultOf(res);
}

}  // namespace kelvra::recipes
