// Test-only: the node-wide reconcile refuses to run while one of its steps is
// missing, and a suite links only the subsystems it tests. A suite that runs
// the reconcile fills the slots its binary leaves empty with steps that do
// nothing, after registering its own.
#pragma once

#include "base/error.hpp"
#include "lifecycle/reconcile.hpp"

namespace kelvra::testing {

// Fills every empty reconcile slot, the host name's certificate among them,
// with a step that does nothing and succeeds (the certificate step puts no
// new certificate in place). Filled slots are kept as they are.
inline void FillReconcileSteps() {
  for (const lifecycle::StepRow& row : lifecycle::reconcileSteps()) {
    if (row.step && !lifecycle::StepFilled(*row.step))
      lifecycle::SetStep(*row.step, [](lifecycle::ReconcileInput&) { return base::Error(); });
  }
  if (!lifecycle::HostnameCertStepFilled())
    lifecycle::SetHostnameCertStep([](lifecycle::ReconcileInput&) { return false; });
}

}  // namespace kelvra::testing
