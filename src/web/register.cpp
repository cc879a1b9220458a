#include "web/register.hpp"

#include "lifecycle/reconcile.hpp"
#include "web/protected.hpp"
#include "web/reconcile_web.hpp"
#include "web/seams.hpp"
#include "web/vhosts.hpp"
#include "webapps/served.hpp"

namespace kelvra::web {

namespace {

base::Error webStep(lifecycle::ReconcileInput& in) {
  AccountTable table;
  for (const auto& [name, account] : in.accountMap) table.emplace(name, *account);
  return reconcileWeb(in.ctx, in.node, in.accounts, in.domains, table);
}

base::Error protectStep(opreg::Ctx&, const state::NodeState& node, const Sites& servable, const AccountTable&) {
  return reconcileProtected(servable, node.Webserver);
}

std::string protectSignature(const state::NodeState&, const Sites& servable) {
  return protectedFilesSignature(servable);
}

}  // namespace

void registerWebSteps() {
  lifecycle::SetStep(lifecycle::Step::Web, webStep);
  Seams& hooks = Hooks();
  hooks.renderSiteVhosts = renderSiteVhosts;
  hooks.protectedRenderFor = protectedRenderFor;
  hooks.reconcileProtected = protectStep;
  hooks.protectedFilesSignature = protectSignature;
  hooks.realmsNeedRestart = realmsNeedRestart;
  hooks.recordRealmSig = recordRealmSig;
  webapps::poolListen() = {poolNginxListen, poolApacheAddr};
}

}  // namespace kelvra::web
