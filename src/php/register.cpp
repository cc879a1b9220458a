/*
 * Connects the PHP code to the web role and the advisor by storing function pointers in their hook
 * tables; the work happens later, when those callers run the hooks. Two small adapters fit
 * signatures that differ.
 */
#include "php/register.hpp"

#include "advisor/hooks.hpp"
#include "php/opcache.hpp"
#include "php/pools.hpp"
#include "php/requirements.hpp"
#include "php/reconcile_php.hpp"
#include "web/seams.hpp"

namespace kelvra::php {

namespace {

base::Error phpStep(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Account>&,
                    const web::Sites& servable, const web::AccountTable& table) {
  return reconcilePHP(ctx, node, servable, table);
}

// Account isolation's cage drop-in of one pool unit.
sys::ChangeResult cageDropIn(const state::NodeState& node, const std::string& unit, const state::Account& account,
                             const std::string& configPath, const std::string& iniDir) {
  return account::isolationDropIn(node, unit, account.Username, configPath, iniDir);
}

}  // namespace

void registerPHPSteps() {
  // reconcilePHP reads this slot for each account pool and writes no cage drop-in while it is
  // empty, so it has to be filled before the first reconcile.
  isolationDropIn() = cageDropIn;
  web::Seams& hooks = web::Hooks();
  hooks.writeDefaultPHPPolicy = writeDefaultPHPPolicy;
  hooks.reconcilePHP = phpStep;
  hooks.fpmUnitsFor = fpmUnitsFor;
  hooks.phpPoolsFor = phpPoolsFor;
}

void registerAdvisorHooks() {
  advisor::AdvisorHooks& h = advisor::advisorHooks();
  h.measureOpcache = measureOpcache;
  h.phpRequirements = checkPHPRequirements;
}

}  // namespace kelvra::php
