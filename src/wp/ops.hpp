// The plain WordPress operations: wp.list (every installation on the node's
// websites, managed or not) and wp.install (handed to the WordPress install
// of the application recipes).
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "db/listtype.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::wp {

struct WPListParams {
  std::string Account;
};
KV_RECORD(WPListParams, KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's sites")~"));

// One installation found on a website.
struct WPSite {
  std::string Domain, Account, Path, URL, Version;
};
KV_RECORD(WPSite, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"), KV_FIELD(URL, R"(json:"url")"),
          KV_FIELD(Version, R"(json:"version,omitempty")"));

struct WPList : std::vector<WPSite> {
  std::string Text() const;
};

}  // namespace kelvra::wp

KV_LIST(kelvra::wp::WPList, "WPList")

namespace kelvra::wp {

struct WPInstallParams {
  std::string Domain, Title, AdminUser, AdminEmail, Locale, Theme, Plugins, Path;
};
KV_RECORD(WPInstallParams,
          KV_FIELD(Domain, R"~(json:"domain" arg:"1" validate:"domain" doc:"Domain to install WordPress on")~"),
          KV_FIELD(Title, R"~(json:"title" cli:"title" doc:"Site title (default: the domain name)")~"),
          KV_FIELD(AdminUser,
                   R"~(json:"admin_user" cli:"admin-user" doc:"WordPress administrator login (default: the hosting account name)")~"),
          KV_FIELD(AdminEmail, R"~(json:"admin_email" cli:"admin-email" required:"true" doc:"Administrator e-mail address")~"),
          KV_FIELD(Locale, R"~(json:"locale" cli:"locale" default:"en_US" doc:"WordPress locale, e.g. nl_NL")~"),
          KV_FIELD(Theme, R"~(json:"theme" cli:"theme" doc:"Theme slug to install and activate")~"),
          KV_FIELD(Plugins, R"~(json:"plugins" cli:"plugins" doc:"Comma-separated plugin slugs to install and activate")~"),
          KV_FIELD(Path,
                   R"~(json:"path" cli:"path" doc:"Subdirectory below the document root (default: the document root itself)")~"));

struct WPInstallResult {
  std::string Domain, Account, Path, URL, AdminURL, Version, AdminUser, Password, Database, DBUser, DBHost, PHP,
      Theme;
  std::vector<std::string> Plugins, Warnings;
  std::string Text() const;
};
KV_RECORD(WPInstallResult, KV_FIELD(Domain, R"(json:"domain")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"), KV_FIELD(URL, R"(json:"url")"),
          KV_FIELD(AdminURL, R"(json:"admin_url")"), KV_FIELD(Version, R"(json:"version")"),
          KV_FIELD(AdminUser, R"(json:"admin_user")"), KV_FIELD(Password, R"(json:"password")"),
          KV_FIELD(Database, R"(json:"database")"), KV_FIELD(DBUser, R"(json:"db_user")"),
          KV_FIELD(DBHost, R"(json:"db_host")"), KV_FIELD(PHP, R"(json:"php")"),
          KV_FIELD(Theme, R"(json:"theme,omitempty")"), KV_FIELD(Plugins, R"(json:"plugins,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

// Every WordPress installation on the websites of the account (all when
// empty): each document root and its plain subdirectories, sorted by domain
// and path. The registry is not consulted.
base::Result<WPList> wpList(opreg::Ctx& ctx, const WPListParams& p);
// Hands the parameters to the WordPress install of the application recipes.
base::Result<WPInstallResult> wpInstall(opreg::Ctx& ctx, const WPInstallParams& p);

}  // namespace kelvra::wp
