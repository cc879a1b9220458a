// app.mirror.sync and app.mirror.list: fetching the signed application
// catalogue from the platform mirror, and what it carries on this node's
// channel (vendor entries never listed).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "appengine/catalog.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::apps {

struct AppMirrorSyncParams {
  bool Force = false;
};
KV_RECORD(AppMirrorSyncParams,
          KV_FIELD(Force, R"~(json:"force" cli:"force" doc:"Write the catalogue even when it has not changed")~"));

struct AppMirrorSyncResult {
  std::string URL, Channel;
  // The zero time reads as "never" in Text, so a catalogue without a date still prints.
  base::Time GeneratedAt;
  int64_t Apps = 0;
  // Copied from the sync's Written flag; it picks "updated" or "already current" in Text.
  bool Changed = false;
  std::string Text() const;
};
KV_RECORD(AppMirrorSyncResult, KV_FIELD(URL, R"(json:"url")"), KV_FIELD(Channel, R"(json:"channel")"),
          KV_FIELD(GeneratedAt, R"(json:"generated_at")"), KV_FIELD(Apps, R"(json:"apps")"),
          KV_FIELD(Changed, R"(json:"changed")"));

struct AppMirrorListParams {
  // Account is checked for permission and does not narrow the rows; App does, and empty means no
  // filter.
  std::string Account, App;
};
KV_RECORD(AppMirrorListParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" default:"" doc:"The account this listing is for")~"),
          KV_FIELD(App, R"~(json:"app" cli:"app" default:"" doc:"Only this application")~"));

struct AppMirrorRow {
  // App is the catalogue key and Name the display name, such as "phpbb" and "phpBB".
  std::string App, Name;
  std::vector<appengine::AppRelease> Versions;
};
KV_RECORD(AppMirrorRow, KV_FIELD(App, R"(json:"app")"), KV_FIELD(Name, R"(json:"name")"),
          KV_FIELD(Versions, R"(json:"versions")"));

struct AppMirrorList {
  std::string Channel;
  base::Time GeneratedAt;
  // A row may have an empty Versions; that does not make this null.
  std::optional<std::vector<AppMirrorRow>> Apps;  // null when nothing is listed
  std::string Text() const;
};
KV_RECORD(AppMirrorList, KV_FIELD(Channel, R"(json:"channel")"), KV_FIELD(GeneratedAt, R"(json:"generated_at")"),
          KV_FIELD(Apps, R"(json:"apps")"));

// Fails unless run as root. The result describes the catalogue the sync returned, so it is not
// read a second time.
base::Result<AppMirrorSyncResult> appMirrorSync(opreg::Ctx& ctx, const AppMirrorSyncParams& p);
// Works from the stored catalogue and fails with catalog_missing before one has been saved.
base::Result<AppMirrorList> appMirrorList(opreg::Ctx& ctx, const AppMirrorListParams& p);

}  // namespace kelvra::apps
