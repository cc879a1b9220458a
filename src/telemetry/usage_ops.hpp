// The disk-usage operations: an account's stored breakdown, a walk of one
// account now, and the night sweep by hand; `SweepUsage` is the sweep the
// agent's statistics loop runs.
#pragma once

#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/maintenance_window.hpp"
#include "telemetry/usage.hpp"

namespace kelvra::state {
struct NodeState;
}

namespace kelvra::telemetry {

struct UsageBreakdownView {
  std::string Account;
  std::string Status;
  std::string Window;
  int64_t RetryAfterS = 0;
  std::optional<telemetry::Breakdown> Breakdown;
  base::Time At;
  std::string Text() const;
};
KV_RECORD(UsageBreakdownView, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Status, R"(json:"status")"),
          KV_FIELD(Window, R"(json:"window")"), KV_FIELD(RetryAfterS, R"(json:"retry_after_s")"),
          KV_FIELD(Breakdown, R"(json:"breakdown,omitempty")"), KV_FIELD(At, R"(json:"at")"));

struct UsageSweepView {
  SweepResult Run;
  std::string Window;
  base::Time At;
  std::string Text() const;
};
KV_RECORD(UsageSweepView, KV_FIELD(Run, R"(json:"run")"), KV_FIELD(Window, R"(json:"window")"),
          KV_FIELD(At, R"(json:"at")"));

struct UsageBreakdownParams {
  std::string Account;
};
KV_RECORD(UsageBreakdownParams, KV_FIELD(Account, R"(json:"account" cli:"account" validate:"username" doc:"The hosting account to report on")"));

struct UsageRefreshParams {
  std::string Account;
};
KV_RECORD(UsageRefreshParams, KV_FIELD(Account, R"(json:"account" cli:"account" validate:"username" doc:"The hosting account to measure now")"));

struct UsageSweepParams {};
KV_RECORD(UsageSweepParams);

base::Result<UsageBreakdownView> usageBreakdown(opreg::Ctx& ctx, const UsageBreakdownParams& p);
base::Result<UsageBreakdownView> usageRefresh(opreg::Ctx& ctx, const UsageRefreshParams& p);
base::Result<UsageSweepView> usageSweep(opreg::Ctx& ctx, const UsageSweepParams& p);

// The node's maintenance window, else (or when it does not parse) 03:00-05:00.
std::pair<state::MaintenanceWindow, std::string> usageWindow(const state::NodeState* node);
// The sweep over the ordinary accounts, inside the window; the window text.
struct UsageSweep {
  SweepResult Run;
  std::string Window;
};
base::Result<UsageSweep> SweepUsage(const LogFn& log);
// The sweeper the operations and the agent use (tests set its seams).
Sweeper& usageSweeper();

void writeUsageList(std::string& out, std::string_view heading, const std::vector<Entry>& list, int64_t remainder,
                    bool files);

}  // namespace kelvra::telemetry
