// What the agent daemon runs of the subsystems built on it.
//
// The agent sits below statistics, mail security, telemetry and the file
// manager, so it cannot call them. Each of them fills its slot of
// `ServeHooks` from its register.cpp at start-up; the daemon reads the slots
// when it starts. An empty slot is work this build does not have: its step is
// left out of the pass, and a loop with no step at all is not started; an
// empty service slot leaves its stream routes answering that the node does
// not serve them; an empty metrics slot leaves /metrics unserved.
//
// The statistics pass runs its steps in the order of `StatsSteps`, each with
// no operation context and default parameters. Each step's warnings are
// printed one per line on standard error under the step's label; a failing
// step prints its failure and ends the pass, so the later steps wait for the
// next pass.
//
// Threads: the slots are written during registration, before the daemon
// starts, and only read afterwards; they take no lock.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/message.hpp"
#include "opreg/ctx.hpp"
#include "stream/services.hpp"

namespace kelvra::task {
class Store;
}

namespace kelvra::agent {

// One step of the statistics pass: its result's warnings, or its failure.
using StatsStepFn = std::function<base::Result<std::vector<std::string>>()>;

// A fault pass: the watcher's notes and the ceilings it enforced.
struct FaultEvent {
  std::string Account;
  std::string Resource;
  int64_t Count = 0;
};
struct FaultScan {
  std::vector<std::string> Notes;
  std::vector<FaultEvent> Events;
};
using FaultPassFn = std::function<base::Result<FaultScan>()>;

// The /metrics handler over the agent's task store and the program's version.
using MetricsMaker = std::function<http::Handler(const task::Store* store, std::string version)>;

struct ServeHooks {
  StatsStepFn CollectStats;     // web and mail statistics
  StatsStepFn CollectReports;   // DMARC and TLS reports left in the spool
  StatsStepFn VisitorReports;   // the visitor reports, when their hourly schedule is due
  StatsStepFn SweepUsage;       // the disk breakdown
  FaultPassFn Faults;           // the fault watcher's scan
  std::shared_ptr<stream::TransferService> Transfer;  // the file manager's downloads and uploads
  std::shared_ptr<stream::MigrationService> Migration;  // the imports' staging of uploaded backups
  std::shared_ptr<stream::LogService> Logs;             // the log follow streams
  MetricsMaker Metrics;                                 // the /metrics endpoint
};
ServeHooks& serveHooks();

// A step of the statistics pass: its slot and its two lines.
struct StatsStep {
  StatsStepFn ServeHooks::*Slot;
  std::string_view Warning;  // one warning
  std::string_view Failure;  // the step's error
};
inline constexpr std::array<StatsStep, 4> kStatsSteps = {{
    {&ServeHooks::CollectStats, "kelvctl: statistics: %s\n", "kelvctl: statistics collection failed: %v\n"},
    {&ServeHooks::CollectReports, "kelvctl: reports: %s\n", "kelvctl: report collection failed: %v\n"},
    {&ServeHooks::VisitorReports, "kelvctl: visitor reports: %s\n", "kelvctl: visitor reports failed: %v\n"},
    {&ServeHooks::SweepUsage, "kelvctl: disk breakdown: %s\n", "kelvctl: disk breakdown failed: %v\n"},
}};

// Whether any step of the statistics pass is filled.
bool HasStatsSteps(const ServeHooks& hooks);
// One statistics pass over the filled steps; its lines go to err.
void StatsPass(const ServeHooks& hooks, const opreg::WriteFn& err);
// One fault pass: notes and a failure to err, the enforced ceilings to out.
// A failure that says another process runs the fault pass is no news.
void FaultPass(const ServeHooks& hooks, const opreg::WriteFn& out, const opreg::WriteFn& err);

}  // namespace kelvra::agent
