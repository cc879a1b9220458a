// The fault operations: faults.scan runs a pass now, faults.list lists the
// journal's events, faults.show explains one snapshot.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "telemetry/faults_pass.hpp"

namespace kelvra::telemetry {

// The pass takes no options; the empty record gives the operation the same form as the others.
struct FaultsScanParams {};
KV_RECORD(FaultsScanParams);

// Accounts counts every listed account, including those whose counters could not be read.
// Snapshots counts only the ones that were written.
struct FaultsScanned {
  base::Time At;
  int64_t Accounts = 0;
  std::vector<FaultEvent> Events;
  int64_t Snapshots = 0;
  // True when the saved state held no accounts, so there was nothing to compare with and Events is
  // empty.
  bool Baseline = false;
  std::vector<std::string> Notes;
  std::string Text() const;
};
KV_RECORD(FaultsScanned, KV_FIELD(At, R"(json:"at")"), KV_FIELD(Accounts, R"(json:"accounts")"),
          KV_FIELD(Events, R"(json:"events")"), KV_FIELD(Snapshots, R"(json:"snapshots")"),
          KV_FIELD(Baseline, R"(json:"baseline")"), KV_FIELD(Notes, R"(json:"notes,omitempty")"));

struct FaultsListParams {
  std::string Account;
  std::string Resource;
  std::string Since;
  // The default of 200 stands only in the field's tag. Code that builds this struct itself passes
  // 0 on to List unless it sets a value.
  int64_t Limit = 0;
  bool Oldest = false;
  bool Snapshots = false;
};
KV_RECORD(FaultsListParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Only this hosting account")~"),
          KV_FIELD(Resource, R"~(json:"resource" cli:"resource" enum:"cpu,memory,tasks" doc:"Only this kind of ceiling")~"),
          KV_FIELD(Since, R"~(json:"since" cli:"since" doc:"Only events at or after this RFC3339 time")~"),
          KV_FIELD(Limit, R"~(json:"limit" cli:"limit" default:"200" doc:"How many events at most")~"),
          KV_FIELD(Oldest, R"~(json:"oldest" cli:"oldest" doc:"Return the oldest matching events instead of the newest")~"),
          KV_FIELD(Snapshots, R"~(json:"snapshots" cli:"snapshots" doc:"Include each event's snapshot")~"));

struct FaultsList {
  std::vector<FaultEvent> Events;
  // Keyed by snapshot id and filled only on request. An event without an id, or with an unreadable
  // snapshot, has no entry here.
  std::map<std::string, FaultSnapshot> Snapshots;
  std::string Text() const;
};
KV_RECORD(FaultsList, KV_FIELD(Events, R"(json:"events")"), KV_FIELD(Snapshots, R"(json:"snapshots,omitempty")"));

struct FaultsShowParams {
  std::string ID;
};
KV_RECORD(FaultsShowParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"The snapshot id, as the list reports it")~"));

struct FaultsSnapshot {
  FaultSnapshot Snapshot;
  std::string Text() const;
};
KV_RECORD(FaultsSnapshot, KV_FIELD(Snapshot, R"(json:"snapshot")"));

base::Result<FaultsScanned> faultsScan(opreg::Ctx& ctx, const FaultsScanParams& p);
base::Result<FaultsList> faultsList(opreg::Ctx& ctx, const FaultsListParams& p);
base::Result<FaultsSnapshot> faultsShow(opreg::Ctx& ctx, const FaultsShowParams& p);

// The Text methods share these helpers; faultWords and noteWords return a value they do not know
// unchanged.
std::string faultWords(const FaultEvent& e);
std::string processWords(const FaultProcess& p);
std::string noteWords(const FaultNote& n);

}  // namespace kelvra::telemetry
