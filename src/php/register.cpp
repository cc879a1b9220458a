#include "php/register.hpp"

#include "php/reconcile_php.hpp"
#include "web/seams.hpp"

namespace kelvra::php {

namespace {

base::Error phpStep(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Account>&,
                    const web::Sites& servable, const web::AccountTable& table) {
  return reconcilePHP(ctx, node, servable, table);
}

}  // namespace

void registerPHPSteps() {
  web::Seams& hooks = web::Hooks();
  hooks.writeDefaultPHPPolicy = writeDefaultPHPPolicy;
  hooks.reconcilePHP = phpStep;
  hooks.fpmUnitsFor = fpmUnitsFor;
}

}  // namespace kelvra::php
