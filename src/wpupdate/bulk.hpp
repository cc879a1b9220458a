// One action over many WordPress sites (wp.bulk): update them through the
// safe-update pipeline, apply a hardening set, set their auto-update policy,
// or switch the system cron takeover. Each site is handed to that action's
// own operation handler, inline and one after another, so the handler's own
// checks (root, scope) apply; every site ends as one row, and a failing site
// never fails the run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "opreg/ctx.hpp"
#include "wp/cron.hpp"
#include "wp/hardenops.hpp"
#include "wp/registry.hpp"
#include "wpupdate/records.hpp"

namespace kelvra::wpupdate {

// The handlers a bulk run calls; the real operations' by default, others in
// tests.
struct wpBulkHandlers {
  std::function<base::Result<WPRunResult>(opreg::Ctx&, const WPSafeUpdateParams&)> update;
  std::function<base::Result<wp::WPHardenResult>(opreg::Ctx&, const wp::WPHardenApplyParams&)> secure;
  std::function<base::Result<WPPolicyRow>(opreg::Ctx&, const WPPolicySetParams&)> policy;
  std::function<base::Result<wp::WPCronSetResult>(opreg::Ctx&, const wp::WPCronSetParams&)> cron;
};
const wpBulkHandlers& wpBulkOperations();

base::Result<WPBulkResult> wpBulkOp(opreg::Ctx& ctx, const WPBulkParams& p);
base::Result<WPBulkResult> wpBulkRun(opreg::Ctx& ctx, const WPBulkParams& p, const wpBulkHandlers& h);

// One site's row of the action.
WPBulkRow wpBulkOne(opreg::Ctx& ctx, const WPBulkParams& p, const wp::WPRecord& rec, const wpBulkHandlers& h);

// "nothing to update", or up to four targets as "<slug> <from>→<to>" ("core"
// for core) joined by ", ", with " and %d more" past four.
std::string wpBulkPlanText(const std::vector<WPRunTarget>& targets);
// "would set core <verb>, plugins <verb>, themes <verb>" for the verbs given.
std::string wpBulkPolicyText(const WPBulkParams& p);

}  // namespace kelvra::wpupdate
