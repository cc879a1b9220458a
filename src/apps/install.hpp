// The installer: a fresh copy of an application on a website, brought under
// management in one operation (app.install; the WordPress install calls the
// same installer with its extras). It checks that the place is free and the
// site can run the application, stages the release chosen from the signed
// catalogue, creates the database, places the release into the document root
// or a subdirectory and hands it to the account, lets the recipe run the
// application's own installer as the account, and registers the
// installation. The passwords it makes are returned once, never stored.
//
// The installation directory lies in the account's home, so it is reached
// from the home without a link leading out of it, and every placement,
// removal and ownership change goes through its directory descriptor.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apps/recipe.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::apps {

struct AppInstallResult {
  std::string Instance, App, Domain, Account, Path, URL, AdminURL, Version, AdminUser, Password;
  std::string Database, DBUser, DBHost, DBPassword;
  bool SetupPending = false;
  std::string PHP, Theme;
  std::vector<std::string> Plugins, Warnings;
  std::string Text() const;
};
KV_RECORD(AppInstallResult, KV_FIELD(Instance, R"(json:"instance")"), KV_FIELD(App, R"(json:"app")"),
          KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"), KV_FIELD(URL, R"(json:"url")"),
          KV_FIELD(AdminURL, R"(json:"admin_url")"), KV_FIELD(Version, R"(json:"version")"),
          KV_FIELD(AdminUser, R"(json:"admin_user")"), KV_FIELD(Password, R"(json:"password")"),
          KV_FIELD(Database, R"(json:"database,omitempty")"), KV_FIELD(DBUser, R"(json:"db_user,omitempty")"),
          KV_FIELD(DBHost, R"(json:"db_host,omitempty")"), KV_FIELD(DBPassword, R"(json:"db_password,omitempty")"),
          KV_FIELD(SetupPending, R"(json:"setup_pending,omitempty")"), KV_FIELD(PHP, R"(json:"php")"),
          KV_FIELD(Theme, R"(json:"theme,omitempty")"), KV_FIELD(Plugins, R"(json:"plugins,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

struct AppInstallParams {
  std::string App, Domain, Path, Version, Title, AdminUser, AdminEmail, Locale = "en_US";
};
KV_RECORD(AppInstallParams, KV_FIELD(App, R"~(json:"app" arg:"1" doc:"Application slug, e.g. phpbb")~"),
          KV_FIELD(Domain, R"~(json:"domain" arg:"2" validate:"domain" doc:"Domain to install it on")~"),
          KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Subdirectory below the document root")~"),
          KV_FIELD(Version,
                   R"~(json:"version" cli:"version" doc:"Install this exact version (default: the newest the mirror carries)")~"),
          KV_FIELD(Title, R"~(json:"title" cli:"title" doc:"Site title (default: the domain name)")~"),
          KV_FIELD(AdminUser,
                   R"~(json:"admin_user" cli:"admin-user" doc:"Administrator login (default: the hosting account name)")~"),
          KV_FIELD(AdminEmail,
                   R"~(json:"admin_email" cli:"admin-email" required:"true" doc:"Administrator e-mail address")~"),
          KV_FIELD(Locale,
                   R"~(json:"locale" cli:"locale" default:"en_US" doc:"Locale, for an application whose releases are translated")~"));

// Installs the application; the result is filled only on success. It runs
// beside the node write lock and takes it only to make the database (and to
// drop it again when the install fails): never call it while this process
// holds the node write lock.
base::Error appRunInstall(opreg::Ctx& ctx, std::string_view slug, std::string_view domain, std::string_view path,
                          std::string_view version, std::string_view title, std::string_view adminUser,
                          std::string_view adminEmail, std::string_view locale,
                          const std::map<std::string, std::string>* extra, AppInstallResult& out);

// docroot_not_empty unless the directory is missing or holds only the
// website's ".well-known", the node's placeholder page and directories where
// a recipe finds an application.
base::Error appRefuseNonEmpty(const std::string& dir);
// Whether any registered recipe finds its application in the directory.
bool appAnyRecipeDetects(const std::string& dir);
// Records the database on the installation when the recipe keeps one.
base::Error appRecordDatabase(const appRecipe& recipe, AppRecord* rec, std::string_view database,
                              std::string_view user);

base::Result<AppInstallResult> appInstallOp(opreg::Ctx& ctx, const AppInstallParams& p);

}  // namespace kelvra::apps
