// The first three stages of the wizard: reading the source (discover),
// turning what was found into a plan that the operator may narrow or
// redirect and proving it with a dry run (plan), and recording that a
// person has read the report (approve), which is what lets passes run.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "base/record.hpp"
#include "livemig/record.hpp"
#include "livemig/wizard.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"

namespace kelvra::livemig {

struct MigrateDiscoverParams {
  std::string ID;
  std::string Home;
  std::string Zones;
  bool Deep = false;
};
KV_RECORD(MigrateDiscoverParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Home, R"~(json:"home" cli:"home" doc:"Where to look on the source; default is wherever the login lands")~"),
          KV_FIELD(Zones, R"~(json:"zones" cli:"zones" doc:"Comma-separated domains to read DNS for; default is what the document roots suggest")~"),
          KV_FIELD(Deep, R"~(json:"deep" cli:"deep" doc:"Size every tree exactly (slower on a large account)")~"));

struct MigratePlanParams {
  std::string ID;
  std::string Files;
  std::string DBs;
  std::string Mail;
  std::string Zones;
  std::string HTTP;
  std::string SourceIP;
  int64_t SourcePort = 0;
  int64_t Parallel = 0;
  std::string BWLimit;
  bool NoDryRun = false;
};
KV_RECORD(MigratePlanParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Files, R"~(json:"files" cli:"files" doc:"Comma-separated <source-path>:<dest-under-home> pairs; default is every document root found")~"),
          KV_FIELD(DBs, R"~(json:"db" cli:"db" doc:"Comma-separated <source-db>:<destination-db> pairs; default is every database found")~"),
          KV_FIELD(Mail, R"~(json:"mail" cli:"mail" doc:"Comma-separated destination mailboxes; default is every mailbox with credentials")~"),
          KV_FIELD(Zones, R"~(json:"zones" cli:"zones" doc:"Comma-separated zones to read, each optionally as <zone>@<nameserver>; default is what discovery found")~"),
          KV_FIELD(HTTP, R"~(json:"http" cli:"http" doc:"Comma-separated hostnames to compare between the servers")~"),
          KV_FIELD(SourceIP, R"~(json:"source_ip" cli:"source-ip" doc:"Where the source answers HTTP, for the comparison")~"),
          KV_FIELD(SourcePort, R"~(json:"source_port" cli:"source-port" doc:"Port the source answers on, when it is not 80/443")~"),
          KV_FIELD(Parallel, R"~(json:"parallel" cli:"parallel" doc:"How many transfers to run at once (default 3)")~"),
          KV_FIELD(BWLimit, R"~(json:"bwlimit" cli:"bwlimit" doc:"Bandwidth ceiling for every file transfer, rsync spelling")~"),
          KV_FIELD(NoDryRun, R"~(json:"no_dry_run" cli:"no-dry-run" doc:"Store the plan without running the dry run (the report is what gets approved, so this leaves it unapprovable)")~"));

struct MigrateApproveParams {
  std::string ID;
  bool Withdraw = false;
};
KV_RECORD(MigrateApproveParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Withdraw, R"~(json:"withdraw" cli:"withdraw" doc:"Withdraw an approval given earlier")~"));

// The operator's selection over a proposed plan: each part given replaces
// the proposal's. Fails only when a tree's destination leaves the home.
base::Error applyPlanSelection(const state::Account& account, LivePlan& plan, const MigratePlanParams& p);

base::Result<MigrateWizardView> migrateDiscover(const opreg::Ctx* ctx, const MigrateDiscoverParams& p);
base::Result<MigrateWizardView> migratePlan(const opreg::Ctx* ctx, const MigratePlanParams& p);
base::Result<MigrateWizardView> migrateApprove(const opreg::Ctx* ctx, const MigrateApproveParams& p);

}  // namespace kelvra::livemig
