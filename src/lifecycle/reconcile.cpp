#include "lifecycle/reconcile.hpp"

#include <algorithm>

#include "state/account.hpp"

namespace kelvra::lifecycle {

namespace {
std::vector<ReconcileStep>& steps() {
  static std::vector<ReconcileStep> s;
  return s;
}
}  // namespace

void RegisterReconcileStep(ReconcileStep step) {
  auto& all = steps();
  std::erase_if(all, [&](const ReconcileStep& s) { return s.name == step.name; });
  all.push_back(std::move(step));
  std::stable_sort(all.begin(), all.end(), [](const ReconcileStep& a, const ReconcileStep& b) {
    return a.order != b.order ? a.order < b.order : a.name < b.name;
  });
}

base::Error reconcile(const opreg::Ctx& ctx, const state::NodeState& node) {
  auto accounts = state::ListAccounts();
  if (!accounts) return accounts.error();
  for (const ReconcileStep& s : steps())
    if (base::Error err = s.run(ctx, node, *accounts)) return err;
  return {};
}

}  // namespace kelvra::lifecycle
