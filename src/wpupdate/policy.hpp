// The auto-update policies of WordPress sites: wp.policy.list shows the
// policy in force of each site, wp.policy.set changes one site's (stored in
// its registry record under the registry lock) and switches WordPress's own
// auto-updates off where the node's policy takes over, and wp.policy.apply
// carries the policies out, one safe-update run per site.
#pragma once

#include <string>

#include "opreg/ctx.hpp"
#include "wp/runner.hpp"
#include "wpupdate/records.hpp"

namespace kelvra::wpupdate {

base::Result<WPPolicyList> wpPolicyListOp(opreg::Ctx& ctx, const WPPolicyGetParams& p);
base::Result<WPPolicyRow> wpPolicySetOp(opreg::Ctx& ctx, const WPPolicySetParams& p);
base::Result<WPPolicyApplyResult> wpPolicyApplyOp(opreg::Ctx& ctx, const WPPolicyApplyParams& p);

// Switches WordPress's own auto-updates off for what the policy updates
// (core unless its verb is "none"; each plugin and theme whose verb is not
// "none" and whose own auto-update is on); never on again, and nothing at all
// under an unsafe policy. Empty, or the one warning naming what could not be
// switched off.
std::string wpSyncWordPressAutoUpdates(const opreg::Ctx& ctx, wp::wpSite& site, const WPPolicy& policy);

}  // namespace kelvra::wpupdate
