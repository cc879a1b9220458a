// The operations of the node-wide switch: webapps.status and webapps.set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::webapps {

// What both operations return, as JSON through the record below or as text through Text. It is a
// snapshot and keeps no link to the node record.
struct WebappsView {
  // The chosen application's name; empty means off.
  std::string Webmail;
  std::string WebmailVersion;
  bool PHPMyAdmin = false;
  std::string PHPMyAdminVersion;
  std::string PHP;
  int64_t SessionHours = 0;
  std::string SSOIPCheck;
  // Whether the applications can be served with the current settings, which is not the same as
  // being turned on.
  bool Served = false;
  std::vector<std::string> Hosts;
  std::vector<std::string> HostsWithoutCertificate;
  // Remarks for the operator; none of them makes the operation fail.
  std::vector<std::string> Notes;
  std::string Text() const;
};
// Empty versions, certificate gaps and notes are left out of the JSON. The hosts key has no
// omitempty and appears as [] when there are none.
KV_RECORD(WebappsView, KV_FIELD(Webmail, R"(json:"webmail")"),
          KV_FIELD(WebmailVersion, R"(json:"webmail_version,omitempty")"),
          KV_FIELD(PHPMyAdmin, R"(json:"phpmyadmin")"),
          KV_FIELD(PHPMyAdminVersion, R"(json:"phpmyadmin_version,omitempty")"), KV_FIELD(PHP, R"(json:"php")"),
          KV_FIELD(SessionHours, R"(json:"session_hours")"), KV_FIELD(SSOIPCheck, R"(json:"sso_ip_check")"),
          KV_FIELD(Served, R"(json:"served")"), KV_FIELD(Hosts, R"(json:"hosts")"),
          KV_FIELD(HostsWithoutCertificate, R"(json:"hosts_without_certificate,omitempty")"),
          KV_FIELD(Notes, R"(json:"notes,omitempty")"));

struct WebappsStatusParams {};
KV_RECORD(WebappsStatusParams);

// Each default means "leave as it is", so a caller sends only what should change. With all of them
// at their defaults, webappsSet just reports the status.
struct WebappsSetParams {
  // Turned off with the word "off", since empty already means not given.
  std::string Webmail;
  // A text and not a bool, because it has three cases: on, off and not given.
  std::string PHPMyAdmin;
  std::string PHP;
  int64_t SessionHours = 0;
  std::string SSOIPCheck;
};
KV_RECORD(WebappsSetParams,
          KV_FIELD(Webmail, R"~(json:"webmail" cli:"webmail" doc:"Which webmail to serve, or off")~"),
          KV_FIELD(PHPMyAdmin, R"~(json:"phpmyadmin" cli:"phpmyadmin" doc:"Serve phpMyAdmin")~"),
          KV_FIELD(PHP, R"~(json:"php" cli:"php" doc:"PHP series the applications run on (default: the newest series they support)")~"),
          KV_FIELD(SessionHours, R"~(json:"session_hours" cli:"session-hours" doc:"How long a webmail single sign-on stays valid")~"),
          KV_FIELD(SSOIPCheck, R"~(json:"sso_ip_check" cli:"sso-ip-check" doc:"How hard a sign-on ticket is held to the address it was issued for")~"));

// The view of a loaded node record, with the hosts of the given domains and accounts.
base::Result<WebappsView> webappsViewOf(const state::NodeState& node);

base::Result<WebappsView> webappsStatus(opreg::Ctx& ctx, const WebappsStatusParams& p);
// Needs root. An error can also come from the reconcile, and by then the new settings are already
// saved.
base::Result<WebappsView> webappsSet(opreg::Ctx& ctx, const WebappsSetParams& p);

// Registers the group's six operations: webapps.status, webapps.set,
// webmail.domains, webmail.domain.set, webmail.sso and phpmyadmin.signon.
void registerWebapps();

}  // namespace kelvra::webapps
