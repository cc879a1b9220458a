// A test-bed operation that runs the reconcile's advisor timer step alone,
// so the bed suite sees it against real systemd without a whole reconcile.
// Registered only with KELVCTL_TESTBED_CLI set.
#include <cstdlib>

#include "health/advisor_timer.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "textfmt/text.hpp"

namespace kelvra::health {

namespace {

struct TimerStepParams {};
KV_RECORD(TimerStepParams);

struct TimerStepLines {
  std::vector<std::string> Lines;
  std::string Text() const { return textfmt::Join(Lines, "\n"); }
};
KV_RECORD(TimerStepLines, KV_FIELD(Lines, R"(json:"lines")"));

base::Result<TimerStepLines> timerStep(opreg::Ctx&, const TimerStepParams&) {
  TimerStepLines out;
  opreg::Ctx ctx{.Log = [&](const std::string& l) { out.Lines.push_back("log: " + l); },
                 .Warn = [&](const std::string& l) { out.Lines.push_back("warn: " + l); }};
  ensureAdvisorTimer(ctx);
  out.Lines.push_back("done");
  return out;
}

void registerHealthTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<TimerStepParams, TimerStepLines>({.Name = "testbed.advisor.timer",
                                                    .Summary = "Run the reconcile's advisor timer step",
                                                    .Method = "POST", .Path = "/v1/testbed/advisor/timer",
                                                    .CLI = "testbed advisor-timer", .Mutates = true},
                                                   timerStep);
}

const opreg::TestbedRegistration reg("health", registerHealthTestOps);

}  // namespace

}  // namespace kelvra::health
