// The database tuning agent (Releem): its recommendation beside what the
// server runs with (db.tuner.status), applying it with a safety net
// (db.tuner.apply) and putting the previous configuration back
// (db.tuner.rollback).
//
// Applying keeps the applied directory's files in /opt/releem/kelvra-previous,
// copies the agent's file into /etc/mysql/releem.conf.d (which /etc/my.cnf
// includes while the addon is recorded), tests the configuration with the
// server program, restarts the server, waits for it and, on any failure,
// restores the files it replaced and restarts the server again.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

// What the server asks of the tuning addon, which is built on this
// subsystem: filled by the addons at start-up. An empty Reconcile does
// nothing and an empty Version reports none.
struct TunerAddonHooks {
  // The include of the recommendation directory in /etc/my.cnf, kept in
  // step with the node's addon record; run by the database reconcile.
  std::function<base::Error(const state::NodeState&)> Reconcile;
  // The agent's version; empty when it names none.
  std::function<std::string()> Version;
};
TunerAddonHooks& tunerAddonHooks();

// The address of the agent's web dashboard, for graphs and history.
inline constexpr std::string_view kReleemDashboard = "https://app.releem.com/dashboard";

struct DBTunerSetting {
  std::string Name;
  std::string Recommended;
  std::string Applied;
  bool Changed = false;
};
KV_RECORD(DBTunerSetting, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Recommended, R"(json:"recommended")"),
          KV_FIELD(Applied, R"(json:"applied,omitempty")"), KV_FIELD(Changed, R"(json:"changed")"));

struct DBTunerStatus {
  std::string Node;
  std::string Provider = "releem";
  bool Installed = false;
  bool Running = false;
  std::string Version;
  std::string Engine;
  std::string Service;
  std::vector<DBTunerSetting> Recommended;
  std::string RecommendedAt;
  std::string AppliedAt;
  bool Pending = false;
  bool RollbackAvailable = false;
  std::string Dashboard;
  std::string Detail;
  std::string At;
  std::string Text() const;
};
KV_RECORD(DBTunerStatus, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Provider, R"(json:"provider")"),
          KV_FIELD(Installed, R"(json:"installed")"), KV_FIELD(Running, R"(json:"running")"),
          KV_FIELD(Version, R"(json:"version,omitempty")"), KV_FIELD(Engine, R"(json:"engine,omitempty")"),
          KV_FIELD(Service, R"(json:"service,omitempty")"), KV_FIELD(Recommended, R"(json:"recommended,omitempty")"),
          KV_FIELD(RecommendedAt, R"(json:"recommended_at,omitempty")"),
          KV_FIELD(AppliedAt, R"(json:"applied_at,omitempty")"), KV_FIELD(Pending, R"(json:"pending")"),
          KV_FIELD(RollbackAvailable, R"(json:"rollback_available")"),
          KV_FIELD(Dashboard, R"(json:"dashboard,omitempty")"), KV_FIELD(Detail, R"(json:"detail,omitempty")"),
          KV_FIELD(At, R"(json:"at")"));

struct DBTunerStatusParams {};
KV_RECORD(DBTunerStatusParams);
struct DBTunerApplyParams {
  std::string Refresh = "on";
  bool DryRun = false;
};
KV_RECORD(DBTunerApplyParams,
          KV_FIELD(Refresh, R"~(json:"refresh" cli:"refresh" enum:"on,off" default:"on" doc:"Ask the agent for the newest recommendation first")~"),
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" default:"false" doc:"Report the difference and apply nothing")~"));
struct DBTunerRollbackParams {};
KV_RECORD(DBTunerRollbackParams);

struct DBTunerApplyResult {
  std::string Node;
  bool Applied = false;
  bool RolledBack = false;
  std::string Reason;
  std::vector<DBTunerSetting> Changes;
  std::string Restarted;
  std::string At;
  std::string Text() const;
};
KV_RECORD(DBTunerApplyResult, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Applied, R"(json:"applied")"),
          KV_FIELD(RolledBack, R"(json:"rolled_back")"), KV_FIELD(Reason, R"(json:"reason,omitempty")"),
          KV_FIELD(Changes, R"(json:"changes,omitempty")"), KV_FIELD(Restarted, R"(json:"restarted,omitempty")"),
          KV_FIELD(At, R"(json:"at")"));

// A failed apply: the failure, and beside it the result the apply had come
// to (`rolled_back`, and as `reason` the text of what went wrong). It reads
// as the failure it wraps, so callers that only look for the failure find it.
class DBTunerApplyFailed final : public base::ErrorValue {
 public:
  DBTunerApplyFailed(base::Error cause, DBTunerApplyResult result)
      : cause_(std::move(cause)), result_(std::move(result)) {}
  std::string Message() const override { return cause_.Message(); }
  base::Error Unwrap() const override { return cause_; }
  const DBTunerApplyResult& Result() const { return result_; }

 private:
  base::Error cause_;
  DBTunerApplyResult result_;
};
// The result a failed apply carries, or null.
const DBTunerApplyResult* dbTunerResultOf(const base::Error& err);

using settingsMap = std::map<std::string, std::string>;
using filesMap = std::map<std::string, std::string>;

// The settings of an option file (comments, sections and includes passed
// over; a bare switch reads as "on"; a later line wins); empty when the
// file cannot be read.
settingsMap readMyCnfSettings(const std::string& path);
settingsMap parseMyCnfSettings(std::string_view text);
// The file's modification time (RFC 3339, local offset); empty when missing.
std::string fileTime(const std::string& path);
// Name -> content of the directory's plain entries.
filesMap readDirFiles(const std::string& dir);
// Copies the applied directory's files into the previous copy (replaced
// whole) and returns them.
base::Result<filesMap> keepReleemPrevious();
// The applied directory holds exactly the map's files again (its
// subdirectories left alone).
base::Error restoreReleemPrevious(const filesMap& files);
// The server program's own check of the configuration.
base::Error dbEngineConfigTest(const state::NodeState& node);

// After a failed restart or wait on the recommendation: the held files back,
// the server restarted on them and waited for. Always a failure; `res` gets
// `rolled_back` once the files are back, and the cause's text as `reason`.
base::Error dbTunerRollbackAfter(const opreg::Ctx& ctx, const state::NodeState& node, const filesMap& previous,
                                 const base::Error& cause, DBTunerApplyResult& res);

DBTunerStatus dbTunerStatusOf(const state::NodeState& node);
base::Result<DBTunerStatus> dbTunerStatus(opreg::Ctx& ctx, const DBTunerStatusParams& p);
base::Result<DBTunerApplyResult> dbTunerApply(opreg::Ctx& ctx, const DBTunerApplyParams& p);
base::Result<DBTunerApplyResult> dbTunerRollback(opreg::Ctx& ctx, const DBTunerRollbackParams& p);

// db.tuner.status, db.tuner.apply, db.tuner.rollback.
void registerDBTuner();

}  // namespace kelvra::dbserver
