#include "web/register.hpp"

#include "lifecycle/reconcile.hpp"
#include "web/reconcile_web.hpp"
#include "web/seams.hpp"
#include "web/vhosts.hpp"

namespace kelvra::web {

namespace {

base::Error webStep(lifecycle::ReconcileInput& in) {
  AccountTable table;
  for (const auto& [name, account] : in.accountMap) table.emplace(name, *account);
  return reconcileWeb(in.ctx, in.node, in.accounts, in.domains, table);
}

}  // namespace

void registerWebSteps() {
  lifecycle::SetStep(lifecycle::Step::Web, webStep);
  Hooks().renderSiteVhosts = renderSiteVhosts;
}

}  // namespace kelvra::web
