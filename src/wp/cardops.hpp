// The card operations on managed WordPress sites, one site (--site) or the
// sites of an account (--account) or every site the caller may see:
// wp.inspect measures the cards again and stores them, wp.updates lists the
// updates the stored cards show, wp.verify checks the core files now, and
// wp.health probes whether each site boots, reaches its database and serves
// HTTP. Only wp.inspect writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "db/listtype.hpp"
#include "opreg/ctx.hpp"
#include "wp/registry.hpp"

namespace kelvra::wp {

struct WPInspectParams {
  std::string Site, Account;
};
KV_RECORD(WPInspectParams, KV_FIELD(Site, R"~(json:"site" cli:"site" doc:"One site by id: its domain (example.com), or its domain, / and path (example.com/blog)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's sites")~"));

struct WPUpdatesParams {
  std::string Site, Account;
};
KV_RECORD(WPUpdatesParams, KV_FIELD(Site, R"~(json:"site" cli:"site" doc:"One site by id")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's sites")~"));

struct WPVerifyParams {
  std::string Site, Account;
};
KV_RECORD(WPVerifyParams, KV_FIELD(Site, R"~(json:"site" cli:"site" doc:"One site by id")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's sites")~"));

struct WPHealthParams {
  std::string Site, Account;
};
KV_RECORD(WPHealthParams, KV_FIELD(Site, R"~(json:"site" cli:"site" doc:"One site by id")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's sites")~"));

struct WPInspectResult {
  std::optional<std::vector<WPRecord>> Sites;
  std::string Text() const;
};
KV_RECORD(WPInspectResult, KV_FIELD(Sites, R"(json:"sites")"));

struct WPUpdate {
  std::string Site, Type, Slug, Name, Current, Latest;
  bool Active = false;
  std::string UpdateType;
};
KV_RECORD(WPUpdate, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Type, R"(json:"type")"), KV_FIELD(Slug, R"(json:"slug")"),
          KV_FIELD(Name, R"(json:"name,omitempty")"), KV_FIELD(Current, R"(json:"current,omitempty")"),
          KV_FIELD(Latest, R"(json:"latest")"), KV_FIELD(Active, R"(json:"active")"),
          KV_FIELD(UpdateType, R"(json:"update_type,omitempty")"));

struct WPUpdates {
  std::vector<WPUpdate> Updates;
  base::Time CheckedAt;
  std::vector<std::string> Unmeasured;
  std::string Text() const;
};
KV_RECORD(WPUpdates, KV_FIELD(Updates, R"(json:"updates")"), KV_FIELD(CheckedAt, R"(json:"checked_at")"),
          KV_FIELD(Unmeasured, R"(json:"unmeasured,omitempty")"));

struct WPVerdict {
  std::string Site, Status;
  std::vector<std::string> Files;
  std::string Message;
};
KV_RECORD(WPVerdict, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Files, R"(json:"files,omitempty")"), KV_FIELD(Message, R"(json:"message,omitempty")"));

struct WPHealthRow {
  std::string Site;
  bool Boots = false, Database = false;
  int64_t HTTPStatus = 0, HTTPMillis = 0;
  std::string SiteURL;
  bool Healthy = false;
  std::string Detail;
};
KV_RECORD(WPHealthRow, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Boots, R"(json:"boots")"),
          KV_FIELD(Database, R"(json:"database")"), KV_FIELD(HTTPStatus, R"(json:"http_status")"),
          KV_FIELD(HTTPMillis, R"(json:"http_ms,omitempty")"), KV_FIELD(SiteURL, R"(json:"site_url,omitempty")"),
          KV_FIELD(Healthy, R"(json:"healthy")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"));

struct WPVerify : std::vector<WPVerdict> {
  std::string Text() const;
};
struct WPHealth : std::vector<WPHealthRow> {
  std::string Text() const;
};

}  // namespace kelvra::wp

KV_LIST(kelvra::wp::WPVerify, "WPVerify")
KV_LIST(kelvra::wp::WPHealth, "WPHealth")

namespace kelvra::wp {

// The HTTP status of a GET of the URL (a redirect is not followed), or the
// transport error.
base::Result<int64_t> wpHTTPProbe(std::string_view url);
// One site's health row.
WPHealthRow wpProbe(const opreg::Ctx& ctx, const WPRecord& rec);

base::Result<WPInspectResult> wpInspect(opreg::Ctx& ctx, const WPInspectParams& p);
base::Result<WPUpdates> wpUpdates(opreg::Ctx& ctx, const WPUpdatesParams& p);
base::Result<WPVerify> wpVerify(opreg::Ctx& ctx, const WPVerifyParams& p);
base::Result<WPHealth> wpHealth(opreg::Ctx& ctx, const WPHealthParams& p);

}  // namespace kelvra::wp
