/*
 * Holds the process's one set of hooks and runs the statistics and fault passes over it, turning
 * their results into lines for the caller's writers.
 */
#include "agent/serve_hooks.hpp"

#include "base/fmt.hpp"

namespace kelvra::agent {

ServeHooks& serveHooks() {
  // Built on the first call, so a slot filled during static initialisation finds a constructed
  // object.
  static ServeHooks hooks;
  return hooks;
}

bool HasStatsSteps(const ServeHooks& hooks) {
  for (const StatsStep& step : kStatsSteps)
    if (hooks.*step.Slot) return true;
  return false;
}

void StatsPass(const ServeHooks& hooks, const opreg::WriteFn& err) {
  for (const StatsStep& step : kStatsSteps) {
    const StatsStepFn& run = hooks.*step.Slot;
    if (!run) continue;
    auto warnings = run();
    if (!warnings) {
      err(base::Sprintf(step.Failure, warnings.error()));
      return;
    }
    for (const std::string& w : *warnings) err(base::Sprintf(step.Warning, w));
  }
}

void FaultPass(const ServeHooks& hooks, const opreg::WriteFn& out, const opreg::WriteFn& err) {
  if (!hooks.Faults) return;
  auto scan = hooks.Faults();
  if (!scan) {
    // This failure is known only by its wording: change the text where it is raised and it gets
    // printed.
    if (scan.error().Message().find("another fault pass") == std::string::npos)
      err(base::Sprintf("kelvctl: the fault pass failed: %v\n", scan.error()));
    return;
  }
  for (const std::string& note : scan->Notes) err(base::Sprintf("kelvctl: faults: %s\n", note));
  for (const FaultEvent& e : scan->Events)
    out(base::Sprintf("[kelvra] %s was stopped at its %s ceiling %d time(s)\n", e.Account, e.Resource, e.Count));
}

}  // namespace kelvra::agent
