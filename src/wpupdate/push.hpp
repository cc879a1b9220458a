// Pushing a staging copy back to the site it came from (wp.push): its files
// by rsync run as the account, without what belongs to each site alone, and
// chosen tables exported from the copy and imported into production, behind
// a restore point and a maintenance hold, refused over tables production
// changed since the baseline unless forced; and wp.drift, which names those
// tables.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "wp/runner.hpp"
#include "wpupdate/records.hpp"
#include "wpupdate/sitecopy.hpp"

namespace kelvra::wpupdate {

base::Result<WPPushResult> wpPushOp(opreg::Ctx& ctx, const WPPushParams& p);
base::Result<WPDrift> wpDriftOp(opreg::Ctx& ctx, const WPDriftParams& p);

// The clone whose copy is the site (trimmed, lowered), of the account when
// one is given; not_found otherwise.
base::Result<WPClone> wpRequireClone(std::string_view site, std::string_view account);

// Paths a file push never copies nor deletes.
const std::vector<std::string>& wpPushExclusions();

// The tables a push overwrites and those it keeps, both sorted.
struct wpPushTableChoice {
  std::vector<std::string> push, keep;
};
base::Result<wpPushTableChoice> wpSelectPushTables(std::string_view value, const wpSiteFacts& copy,
                                                   const wpSiteFacts& production, std::string_view copyID);

// The steps of a push in words.
std::vector<std::string> wpPushPlan(const WPClone& clone, const wpPushTableChoice& tables, const WPPushParams& p,
                                    const wpSiteFacts& copy, const wpSiteFacts& production);
// The advice about a push; `woocommerce` whether that plugin runs on
// production.
std::vector<std::string> wpPushHints(const wpPushTableChoice& tables, const WPPushParams& p,
                                         const std::vector<std::string>& drift,
                                         const std::vector<std::string>& blocking, bool woocommerce);
// Whether the plugin runs on the site (active, drop-in or must-use).
bool wpHasActivePlugin(wp::wpSite* site, const std::string& slug);

// rsync of the copy's tree over production's as the account: the number of
// paths it changed.
base::Result<int64_t> wpPushTree(const opreg::Ctx& ctx, const wpTreeOwner& owner, const std::string& from,
                                 const std::string& to, const std::vector<std::string>& excluded, bool remove);
// The tables exported from the copy and imported into production through a
// temporary dump that never outlives the call.
base::Error wpPushTables(const opreg::Ctx& ctx, wp::wpSite& copy, wp::wpSite& production,
                         const std::vector<std::string>& tables);

}  // namespace kelvra::wpupdate
