// Plain changes to one managed site through WP-CLI: wp.update updates core,
// a plugin or a theme (newest, or a version the caller names), and
// wp.plugin.activate / wp.plugin.deactivate switch a plugin. No restore
// point, maintenance hold or checks: one WP-CLI command, then the card is
// measured again and stored. A refused or failed command writes nothing to
// the registry.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "wp/runner.hpp"

namespace kelvra::wp {

struct WPUpdateParams {
  std::string Site, Type, Slug, Version;
};
KV_RECORD(WPUpdateParams,
          KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"The site's id: its domain (example.com), or its domain, / and path (example.com/blog)")~"),
          KV_FIELD(Type, R"~(json:"type" cli:"type" default:"plugin" enum:"core,plugin,theme" doc:"What to update")~"),
          KV_FIELD(Slug, R"~(json:"slug" cli:"slug" default:"" doc:"Plugin or theme slug (ignored for core)")~"),
          KV_FIELD(Version, R"~(json:"version" cli:"version" default:"" doc:"Install this exact version instead of the newest")~"));

struct WPUpdateResult {
  std::string Site, Type, Slug, From, To;
  bool Changed = false;
  std::string Output;
  std::string Text() const;
};
KV_RECORD(WPUpdateResult, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Type, R"(json:"type")"),
          KV_FIELD(Slug, R"(json:"slug")"), KV_FIELD(From, R"(json:"from,omitempty")"),
          KV_FIELD(To, R"(json:"to,omitempty")"), KV_FIELD(Changed, R"(json:"changed")"),
          KV_FIELD(Output, R"(json:"output,omitempty")"));

struct WPPluginStateParams {
  std::string Site, Slug;
};
KV_RECORD(WPPluginStateParams,
          KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"The site's id: its domain (example.com), or its domain, / and path (example.com/blog)")~"),
          KV_FIELD(Slug, R"~(json:"slug" arg:"2" doc:"Plugin slug")~"));

struct WPPluginStateResult {
  std::string Site, Slug, Status;
  bool Changed = false;
  std::string Text() const;
};
KV_RECORD(WPPluginStateResult, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Slug, R"(json:"slug")"),
          KV_FIELD(Status, R"(json:"status")"), KV_FIELD(Changed, R"(json:"changed")"));

// A plugin or theme slug, already trimmed and lower-cased: a letter or
// digit, then up to 62 letters, digits or dashes.
bool wpSlugOK(std::string_view slug);
// The installed version of core ("core version") or of a plugin or theme
// ("<type> get <slug> --field=version"), trimmed; "" when WP-CLI fails.
std::string wpCurrentVersion(const opreg::Ctx& ctx, WPRunner& r, std::string_view type, std::string_view slug);
// The WP-CLI words of an update: type, "update", the slug unless core, and
// "--version=<version>" when the trimmed version is not empty.
std::vector<std::string> wpUpdateCommand(std::string_view type, std::string_view slug, std::string_view version);

base::Result<WPUpdateResult> wpUpdateOp(opreg::Ctx& ctx, const WPUpdateParams& p);
// Switches the plugin to "active" (activate) or "inactive".
base::Result<WPPluginStateResult> wpPluginSetState(opreg::Ctx& ctx, std::string_view site, std::string_view slug,
                                                   bool activate);
base::Result<WPPluginStateResult> wpPluginActivateOp(opreg::Ctx& ctx, const WPPluginStateParams& p);
base::Result<WPPluginStateResult> wpPluginDeactivateOp(opreg::Ctx& ctx, const WPPluginStateParams& p);

}  // namespace kelvra::wp
