// One-time administrator login links (wp.login): a self-deleting PHP file
// "kelvra-login-<16 hex>.php" written into the site as the account (0600),
// holding only the SHA-256 digest of a 32-byte random token, the
// administrator's id and the expiry; the link with the token is shown once.
// Files older than 30 minutes are swept by the next wp.login of the site.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "wp/runner.hpp"

namespace kelvra::wp {

struct WPLoginParams {
  std::string Site, User, Account;
  int64_t Seconds = 0;
};
KV_RECORD(WPLoginParams,
          KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"The site's id: its domain (example.com), or its domain, / and path (example.com/blog)")~"),
          KV_FIELD(User, R"~(json:"user" cli:"user" doc:"WordPress administrator to sign in as (default: the site's first administrator)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Refuse unless the site belongs to this account")~"),
          KV_FIELD(Seconds, R"~(json:"seconds" cli:"seconds" default:"0" doc:"How long the link stays valid, in seconds (default 300, maximum 1800)")~"));

struct WPLoginResult {
  std::string Site, User, URL, ExpiresAt;
  int64_t Swept = 0;
  std::string Text() const;
};
KV_RECORD(WPLoginResult, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(User, R"(json:"user")"),
          KV_FIELD(URL, R"(json:"url" secret:"true")"), KV_FIELD(ExpiresAt, R"(json:"expires_at")"),
          KV_FIELD(Swept, R"(json:"swept,omitempty")"));

struct wpAdminUser {
  int64_t ID = 0;
  std::string Login, Email;
};
KV_RECORD(wpAdminUser, KV_FIELD(ID, R"(json:"ID")"), KV_FIELD(Login, R"(json:"user_login")"),
          KV_FIELD(Email, R"(json:"user_email")"));

base::Result<WPLoginResult> wpLoginOp(opreg::Ctx& ctx, const WPLoginParams& p);
// The administrator to sign in as from WP-CLI's list.
base::Result<wpAdminUser> wpPickAdministrator(wpSite& site, std::string_view wanted);
// The choice itself over a decoded list (the site's id for the messages).
base::Result<wpAdminUser> wpPickFrom(const std::vector<wpAdminUser>& admins, std::string_view wanted,
                                     std::string_view site);
// Removes the login files older than 30 minutes from the WordPress
// directory below the home; how many went.
int64_t wpSweepLoginLinks(const std::string& home, const std::string& dir);
// The login file's PHP.
std::string wpLoginFile(std::string_view digest, int64_t user, int64_t until);
// The site URL without trailing "/", then "/", the file and "?k=" token.
std::string wpLoginLink(std::string_view siteURL, std::string_view file, std::string_view token);

}  // namespace kelvra::wp
