// node.advisor.snooze and node.advisor.snoozes: an administrator puts one
// advisory finding away for 1 to 90 days, or brings it back early, and
// lists what is put away. A runtime past its end of life that nobody covers
// cannot be put away. The store is the advisor's snooze file.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::health {

struct AdvisorSnoozeParams {
  std::string Subject;
  std::string Check;
  int64_t Days = 0;
  std::string Reason;
  bool Clear = false;
};
KV_RECORD(AdvisorSnoozeParams,
          KV_FIELD(Subject, R"(json:"subject" cli:"subject" doc:"Which runtime: product:cycle, e.g. php:8.1")"),
          KV_FIELD(Check, R"~(json:"check" cli:"check" doc:"Advisory row id (default: the runtime-support row)")~"),
          KV_FIELD(Days, R"~(json:"days" cli:"days" doc:"How many days to put it away for (1-90, default 30)")~"),
          KV_FIELD(Reason, R"(json:"reason" cli:"reason" doc:"Why, for whoever reads the row when it comes back")"),
          KV_FIELD(Clear, R"(json:"clear" cli:"clear" doc:"Bring the finding back now")"));

struct AdvisorSnoozeListParams {};
KV_RECORD(AdvisorSnoozeListParams);

struct AdvisorSnoozeEntry {
  std::string Check, Subject, Until;
  int64_t DaysLeft = 0;
  std::string By, Reason;
};
KV_RECORD(AdvisorSnoozeEntry, KV_FIELD(Check, R"(json:"check")"), KV_FIELD(Subject, R"(json:"subject")"),
          KV_FIELD(Until, R"(json:"until")"), KV_FIELD(DaysLeft, R"(json:"days_left")"),
          KV_FIELD(By, R"(json:"by,omitempty")"), KV_FIELD(Reason, R"(json:"reason,omitempty")"));

struct AdvisorSnoozeView {
  std::vector<AdvisorSnoozeEntry> Snoozes;

  std::string Text() const;
};
KV_RECORD(AdvisorSnoozeView, KV_FIELD(Snoozes, R"(json:"snoozes")"));

// The clock of both handlers; tests set their own.
base::Time (*&snoozeClock())();

// Refuses to put away a runtime the cache shows ended without coverage.
base::Error refuseUndismissable(std::string_view check, std::string_view subject, base::Time now);
// The snoozes active at now, in the store's order.
std::vector<AdvisorSnoozeEntry> snoozeView(base::Time now);

base::Result<AdvisorSnoozeView> advisorSnooze(opreg::Ctx& ctx, const AdvisorSnoozeParams& p);
base::Result<AdvisorSnoozeView> advisorSnoozeList(opreg::Ctx& ctx, const AdvisorSnoozeListParams& p);

// Registers both operations.
void registerAdvisorSnooze();

}  // namespace kelvra::health
