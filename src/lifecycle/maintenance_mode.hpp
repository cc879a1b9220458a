// Maintenance mode: the declaration that people are working on this machine
// by hand, kept in the node record's maintenance_mode section. Going in takes
// a node snapshot into the backup repository first; coming out runs the node
// doctor, looks at the units that must stay up and probes a sample of the
// sites. Nothing else on the node reads the declaration: it is there for the
// panel and for people. The set operation holds the node write lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::lifecycle {

// Whether the declaration is on: its since is not blank.
bool maintenanceOn(const state::MaintenanceMode& mm);
// The since, trimmed, as RFC 3339 in UTC; the zero time when blank or unreadable.
base::Time maintenanceStartedAt(const state::MaintenanceMode& mm);

struct MaintenanceModeView {
  bool On = false;
  std::string Since;
  std::string Reason;
  std::string By;
  int64_t Seconds = 0;
  bool Prepared = false;
  std::string PrepareNote;
  bool Verified = false;
  bool VerifyOK = false;
  std::string VerifyNote;
  std::vector<std::string> Failed;
  std::vector<std::string> Warnings;

  std::string Text() const;
};
KV_RECORD(MaintenanceModeView, KV_FIELD(On, R"(json:"on")"), KV_FIELD(Since, R"(json:"since,omitempty")"),
          KV_FIELD(Reason, R"(json:"reason,omitempty")"), KV_FIELD(By, R"(json:"by,omitempty")"),
          KV_FIELD(Seconds, R"(json:"seconds,omitempty")"), KV_FIELD(Prepared, R"(json:"prepared,omitempty")"),
          KV_FIELD(PrepareNote, R"(json:"prepare_note,omitempty")"),
          KV_FIELD(Verified, R"(json:"verified,omitempty")"), KV_FIELD(VerifyOK, R"(json:"verify_ok,omitempty")"),
          KV_FIELD(VerifyNote, R"(json:"verify_note,omitempty")"), KV_FIELD(Failed, R"(json:"failed,omitempty")"),
          KV_FIELD(Warnings, R"(json:"warnings,omitempty")"));

struct NodeMaintenanceModeShowParams {};
KV_RECORD(NodeMaintenanceModeShowParams);

struct NodeMaintenanceModeSetParams {
  std::string State;
  std::string Reason;
  std::string By;
  bool SkipPrepare = false;
  bool SkipVerify = false;
  bool Force = false;
};
KV_RECORD(NodeMaintenanceModeSetParams,
          KV_FIELD(State, R"~(json:"state" arg:"1" enum:"on,off" doc:"Put the machine into maintenance mode or take it out")~"),
          KV_FIELD(Reason, R"~(json:"reason" cli:"reason" doc:"Why this machine is being worked on (required for on)")~"),
          KV_FIELD(By, R"~(json:"by" cli:"by" doc:"Who declared it; defaults to the caller")~"),
          KV_FIELD(SkipPrepare, R"~(json:"skip_prepare" cli:"skip-prepare" doc:"Do not take a node snapshot first")~"),
          KV_FIELD(SkipVerify, R"~(json:"skip_verify" cli:"skip-verify" doc:"Do not run doctor and the synthetic checks afterwards")~"),
          KV_FIELD(Force, R"~(json:"force" cli:"force" doc:"Go into maintenance mode although the snapshot failed")~"));

// The view of a stored declaration at `now`: on, the stored texts, the
// whole seconds since it went on (negative for a future since), and a
// warning when the since cannot be read.
MaintenanceModeView maintenanceModeView(const std::string& since, const std::string& reason, const std::string& by,
                                        base::Time now);
// The trimmed --by, else the sudo user "(on the machine)", else root's.
std::string declaredBy(std::string_view by);
// "just now", "45s", "12m", "3h05m".
std::string maintenanceAge(int64_t seconds);

struct SnapshotOutcome {
  bool ok = false;
  std::string note;
};
// A node backup into the configured repository, with what became of it.
SnapshotOutcome prepareMaintenanceSnapshot(opreg::Ctx& ctx);

struct VerifyOutcome {
  bool ok = true;
  std::string note;
  std::vector<std::string> failed;  // failing doctor checks, then watched units that are not active
};
// The node doctor, the watched units and the synthetic checks of a sample of sites.
VerifyOutcome verifyAfterMaintenance(opreg::Ctx& ctx);

base::Result<MaintenanceModeView> maintenanceModeOn(opreg::Ctx& ctx, state::NodeState& node, const std::string& reason,
                                                    const std::string& by, const NodeMaintenanceModeSetParams& p);
base::Result<MaintenanceModeView> maintenanceModeOff(opreg::Ctx& ctx, state::NodeState& node,
                                                     const NodeMaintenanceModeSetParams& p);

base::Result<MaintenanceModeView> nodeMaintenanceModeShow(opreg::Ctx& ctx, const NodeMaintenanceModeShowParams&);
base::Result<MaintenanceModeView> nodeMaintenanceModeSet(opreg::Ctx& ctx, const NodeMaintenanceModeSetParams& p);

void registerMaintenanceMode();

}  // namespace kelvra::lifecycle
