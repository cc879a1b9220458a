// The everyday switches of one managed site, read from and written to the
// site itself, never recorded: maintenance mode with the node's own page,
// the debug constants, search-engine indexing, and an HTTP password in
// front of the whole site (the "password-protect" .htaccess block and
// /var/lib/kelvra/wp/auth/<slug>.htpasswd, root:www-data 0640). Files go
// into the site as the account through wpWriteAsAccount.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "wp/runner.hpp"

namespace kelvra::wp {

struct WPTogglesParams {
  std::string Site, Account;
};
KV_RECORD(WPTogglesParams,
          KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"The site's id: its domain (example.com), or its domain, / and path (example.com/blog)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Refuse unless the site belongs to this account")~"));

struct WPMaintenanceParams {
  std::string Site, State, Title, Message, Page, Account;
};
KV_RECORD(WPMaintenanceParams, KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"Site id")~"),
          KV_FIELD(State, R"~(json:"state" cli:"state" default:"on" enum:"on,off" doc:"Switch maintenance mode on or off")~"),
          KV_FIELD(Title, R"~(json:"title" cli:"title" doc:"Heading on the maintenance page")~"),
          KV_FIELD(Message, R"~(json:"message" cli:"message" doc:"Plain-text line under the heading")~"),
          KV_FIELD(Page, R"~(json:"page" cli:"page" default:"on" enum:"on,off" doc:"Install the custom maintenance page drop-in")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Refuse unless the site belongs to this account")~"));

struct WPDebugParams {
  std::string Site, State, Display, Script;
};
KV_RECORD(WPDebugParams, KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"Site id")~"),
          KV_FIELD(State, R"~(json:"state" cli:"state" default:"on" enum:"on,off" doc:"Switch WP_DEBUG on or off")~"),
          KV_FIELD(Display, R"~(json:"display" cli:"display" default:"off" enum:"on,off" doc:"Show errors to visitors as well as logging them (leaks paths; off by default)")~"),
          KV_FIELD(Script, R"~(json:"script_debug" cli:"script-debug" default:"off" enum:"on,off" doc:"Also set SCRIPT_DEBUG, which loads unminified admin assets")~"));

struct WPIndexingParams {
  std::string Site, State, Account;
};
KV_RECORD(WPIndexingParams, KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"Site id")~"),
          KV_FIELD(State, R"~(json:"state" cli:"state" default:"on" enum:"on,off" doc:"Allow search engines to index the site")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Refuse unless the site belongs to this account")~"));

struct WPProtectParams {
  std::string Site, State, User, Password, Realm;
};
KV_RECORD(WPProtectParams, KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"Site id")~"),
          KV_FIELD(State, R"~(json:"state" cli:"state" default:"on" enum:"on,off" doc:"Put the site behind a password, or take it out")~"),
          KV_FIELD(User, R"~(json:"user" cli:"user" doc:"Login name (default: the hosting account)")~"),
          KV_FIELD(Password, R"~(json:"password" cli:"password" secret:"true" doc:"Password; omit to have one generated and shown once")~"),
          KV_FIELD(Realm, R"~(json:"realm" cli:"realm" doc:"Text the browser shows in its password prompt")~"));

struct WPToggles {
  std::string Site;
  bool Maintenance = false, MaintenancePage = false, Debug = false, DebugLog = false, DebugDisplay = false,
       Indexing = false, Protected = false;
  std::string ProtectAs;
  std::vector<std::string> Errors;
  std::string Text() const;
};
KV_RECORD(WPToggles, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Maintenance, R"(json:"maintenance")"),
          KV_FIELD(MaintenancePage, R"(json:"maintenance_page")"), KV_FIELD(Debug, R"(json:"debug")"),
          KV_FIELD(DebugLog, R"(json:"debug_log")"), KV_FIELD(DebugDisplay, R"(json:"debug_display")"),
          KV_FIELD(Indexing, R"(json:"indexing")"), KV_FIELD(Protected, R"(json:"protected")"),
          KV_FIELD(ProtectAs, R"(json:"protect_user,omitempty")"), KV_FIELD(Errors, R"(json:"errors,omitempty")"));

struct WPToggleResult {
  std::string Site, Toggle, State;
  bool Changed = false;
  std::string Detail, Password;
  std::string Text() const;
};
KV_RECORD(WPToggleResult, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Toggle, R"(json:"toggle")"),
          KV_FIELD(State, R"(json:"state")"), KV_FIELD(Changed, R"(json:"changed")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"), KV_FIELD(Password, R"(json:"password,omitempty")"));

base::Result<WPToggles> wpTogglesOp(opreg::Ctx& ctx, const WPTogglesParams& p);
base::Result<WPToggleResult> wpMaintenanceOp(opreg::Ctx& ctx, const WPMaintenanceParams& p);
base::Result<WPToggleResult> wpDebugOp(opreg::Ctx& ctx, const WPDebugParams& p);
base::Result<WPToggleResult> wpIndexingOp(opreg::Ctx& ctx, const WPIndexingParams& p);
base::Result<WPToggleResult> wpProtectOp(opreg::Ctx& ctx, const WPProtectParams& p);

// Every switch of the opened site; an unreadable one reads as off (indexing
// as on, with an error line). Never fails.
WPToggles wpReadToggles(wpSite& site);
// Whether wp-config.php sets the constant to a true value.
bool wpConfigTrue(wpSite& site, std::string_view name);
// Replaces the file (relative to the site's directory, or absolute below
// the home) as the site's account, its directory made when missing.
base::Error wpWriteAsAccount(wpSite& site, std::string_view path, std::string_view content, mode_t mode);
// Whether the entry (relative to the site's directory) exists; a link
// counts, and no link on the way leads out of the home.
bool wpInSite(wpSite& site, const std::string& rel);
// Removes the entry of the site's directory (relative path) through the
// directory opened below the home; a missing one is no error.
base::Error wpRemoveInSite(wpSite& site, const std::string& rel);
// Whether wp-content/maintenance.php is the node's page.
bool wpOurMaintenancePage(wpSite& site);
base::Error wpWriteMaintenancePage(wpSite& site, std::string_view title, std::string_view message);
// The node's maintenance page: 503, Retry-After 3600, both colour schemes.
std::string wpMaintenancePage(std::string_view title, std::string_view message);
// & < > " ' as entities, in one pass.
std::string wpEscapeHTML(std::string_view text);

// /var/lib/kelvra/wp/auth/<slug>.htpasswd.
std::string wpProtectFile(std::string_view site);
// The login in the site's password file; empty without one.
std::string wpProtectUser(std::string_view site);
base::Error wpWriteHtpasswd(std::string_view site, std::string_view login, std::string_view password);
// The lock of a site's password protection (its password file and its
// .htaccess block), held by wp protect, which runs beside the node write lock.
base::Result<base::FileLock> wpProtectLock(std::string_view site);
base::Result<int> wpWebServerGID();

}  // namespace kelvra::wp
