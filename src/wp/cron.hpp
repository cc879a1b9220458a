// The system cron takeover: a site with it defines DISABLE_WP_CRON in its
// wp-config.php, and one node-wide timer (kelvra-wp-cron.timer, every 5
// minutes) starts `kelvctl wp cron run`, which runs the due events of each
// such site at the site's own cadence (WPCron.Minutes, 5 to 1440). wp.cron
// reports who runs each site's schedule; wp.cron.set switches the takeover
// and brings the units in line with the registry (wpCronReconcile).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "db/listtype.hpp"
#include "opreg/ctx.hpp"
#include "wp/registry.hpp"

namespace kelvra::wp {

inline constexpr std::string_view kWPCronService = "kelvra-wp-cron.service";
inline constexpr std::string_view kWPCronTimer = "kelvra-wp-cron.timer";
// How often the timer fires, and so the shortest cadence a site can have.
inline constexpr int64_t kWPCronPeriod = 5;

struct WPCronParams {
  std::string Site, Account;
};
KV_RECORD(WPCronParams, KV_FIELD(Site, R"~(json:"site" cli:"site" doc:"One site by id")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Only this account's sites")~"));

struct WPCronSetParams {
  std::string Site, State;
  int64_t Minutes = 0;
  std::string Account;
};
KV_RECORD(WPCronSetParams,
          KV_FIELD(Site, R"~(json:"site" arg:"1" doc:"The site's id: its domain (example.com), or its domain, / and path (example.com/blog)")~"),
          KV_FIELD(State, R"~(json:"state" cli:"state" default:"on" enum:"on,off" doc:"Run the schedule from the system instead of from page loads")~"),
          KV_FIELD(Minutes, R"~(json:"minutes" cli:"minutes" default:"0" doc:"How often the system runs the due events, in minutes (default 5)")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" doc:"Refuse unless the site belongs to this account")~"));

struct WPCronRunParams {
  std::string Site;
  bool Force = false;
};
KV_RECORD(WPCronRunParams,
          KV_FIELD(Site, R"~(json:"site" cli:"site" doc:"One site by id (default: every site with the takeover on)")~"),
          KV_FIELD(Force, R"~(json:"force" cli:"force" default:"false" doc:"Run even when the site's cadence says it is not due")~"));

struct WPCronRow {
  std::string Site;
  bool Visitor = false, System = false;
  int64_t Minutes = 0;
  std::string LastRun, Due, Message;
};
KV_RECORD(WPCronRow, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Visitor, R"(json:"visitor_cron")"),
          KV_FIELD(System, R"(json:"system_cron")"), KV_FIELD(Minutes, R"(json:"minutes,omitempty")"),
          KV_FIELD(LastRun, R"(json:"last_run,omitempty")"), KV_FIELD(Due, R"(json:"due,omitempty")"),
          KV_FIELD(Message, R"(json:"message,omitempty")"));

struct WPCronStatus : std::vector<WPCronRow> {
  std::string Text() const;
};

}  // namespace kelvra::wp

KV_LIST(kelvra::wp::WPCronStatus, "WPCronStatus")

namespace kelvra::wp {

struct WPCronSetResult {
  std::string Site;
  bool System = false;
  int64_t Minutes = 0;
  bool Changed = false;
  std::string Detail;
  std::string Text() const;
};
KV_RECORD(WPCronSetResult, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(System, R"(json:"system_cron")"),
          KV_FIELD(Minutes, R"(json:"minutes,omitempty")"), KV_FIELD(Changed, R"(json:"changed")"),
          KV_FIELD(Detail, R"(json:"detail,omitempty")"));

struct WPCronRunRow {
  std::string Site;
  bool Ran = false;
  std::string Events, Skipped, Error;
};
KV_RECORD(WPCronRunRow, KV_FIELD(Site, R"(json:"site")"), KV_FIELD(Ran, R"(json:"ran")"),
          KV_FIELD(Events, R"(json:"events,omitempty")"), KV_FIELD(Skipped, R"(json:"skipped,omitempty")"),
          KV_FIELD(Error, R"(json:"error,omitempty")"));

struct WPCronRunResult {
  std::vector<WPCronRunRow> Sites;
  int64_t Ran = 0;
  std::string Text() const;
};
KV_RECORD(WPCronRunResult, KV_FIELD(Sites, R"(json:"sites")"), KV_FIELD(Ran, R"(json:"ran")"));

// The cadence a caller asked for: 0 gives 5; outside 5..1440
// invalid_parameter on `minutes`.
base::Result<int64_t> wpCronMinutes(int64_t minutes);
// Whether a site with this takeover is due at `now`: never run, or run at
// least minutes × 60 s less 30 s ago.
bool wpCronDue(const WPCron& cron, base::Time now);
// Whether the change from `before` to `after` (either may be absent)
// switches the takeover or its cadence.
bool wpCronChanged(const std::optional<WPCron>& before, const std::optional<WPCron>& after);
// The two unit files.
std::string wpCronServiceUnit();
std::string wpCronTimerUnit();

base::Result<WPCronStatus> wpCronStatusOp(opreg::Ctx& ctx, const WPCronParams& p);
base::Result<WPCronSetResult> wpCronSetOp(opreg::Ctx& ctx, const WPCronSetParams& p);
// wp.cron.run at the moment `now` (the handler passes the current time).
base::Result<WPCronRunResult> wpCronRunAt(opreg::Ctx& ctx, const WPCronRunParams& p, base::Time now);
base::Result<WPCronRunResult> wpCronRunOp(opreg::Ctx& ctx, const WPCronRunParams& p);
// Writes, enables and starts the units while some site has the takeover;
// else stops, disables and removes them.
base::Error wpCronReconcile();

}  // namespace kelvra::wp
