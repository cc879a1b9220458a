/*
 * Connects the web role to the node-wide reconcile. registerWebSteps puts webStep into the
 * lifecycle's web slot, fills the Hooks() table, and hands functions to the account, webapps and
 * firewall code. The small adapters above it exist where a function's parameters or result differ
 * from what its slot expects.
 */
#include "web/register.hpp"

#include "account/isolation.hpp"
#include "firewall/desired.hpp"
#include "lifecycle/reconcile.hpp"
#include "web/backend.hpp"
#include "web/litespeed_cage.hpp"
#include "web/litespeed_config.hpp"
#include "web/litespeed_install.hpp"
#include "web/protected.hpp"
#include "web/reconcile_web.hpp"
#include "web/seams.hpp"
#include "web/vhosts.hpp"
#include "webapps/served.hpp"

namespace kelvra::web {

namespace {

// Copies each account out of the map of pointers into a table of values, so the pointers must not
// be null.
base::Error webStep(lifecycle::ReconcileInput& in) {
  AccountTable table;
  for (const auto& [name, account] : in.accountMap) table.emplace(name, *account);
  return reconcileWeb(in.ctx, in.node, in.accounts, in.domains, table);
}

base::Error protectStep(opreg::Ctx& ctx, const state::NodeState& node, const Sites& servable, const AccountTable&) {
  return reconcileProtected(ctx, servable, node.Webserver);
}

// The slot returns a plain error, so only that part of the prune's result is passed on.
base::Error pruneLiteSpeed(const std::set<std::string>& keep) { return pruneLiteSpeedRenderDir(keep).err; }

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
  hooks.ensureLiteSpeedRepo = ensureLiteSpeedRepo;
  hooks.ensureLiteSpeedDirs = ensureLiteSpeedDirs;
  hooks.reconcileLiteSpeed = reconcileLiteSpeed;
  hooks.pruneLiteSpeedRenderDir = pruneLiteSpeed;
  hooks.litespeedConfigTest = litespeedConfigTest;
  hooks.reconcileLSPHPServices = reconcileLSPHPServices;
  hooks.pruneLSPHPServices = pruneLSPHPServices;
  hooks.endStrayLSPHP = endStrayLSPHP;
  hooks.lsphpUnitsFor = lsphpUnitsFor;
  // Both functions are given by position, so swapping them would fill the wrong members.
  account::liteSpeedCageProbes() = {lsphpPoolStates, litespeedCageWarnings};
  webapps::poolListen() = {poolNginxListen, poolApacheAddr};
  firewall::webBackendDoorFor = apacheBackendDoorFor;
}

}  // namespace kelvra::web
