// The passes of an approved plan: every tree, database, mailbox and zone of
// the plan (or those of one service) handed to its transfer step, several
// at a time, each as a step of the record with its own log. "initial" and
// "delta" passes run while the source stays live; the "final" pass, which
// may delete here and freeze the source's databases, only after the DNS
// switch has been confirmed.
//
// One thread per job behind a counting semaphore. The pass's mutex guards
// the shared record; each change of it (a step started, a step settled,
// the closing changes) is a reload-change-save under the migration's lock,
// so other operations on the migration keep their changes. The transfers
// run outside both, each on a copy of the record.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "livemig/step.hpp"
#include "livemig/wizard.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::livemig {

struct MigrateSyncParams {
  std::string ID;
  std::string Pass = "initial";
  std::string Service = "all";
  int64_t Parallel = 0;
  bool Freeze = false;
  bool Delete = false;
  int64_t Timeout = 14400;
};
KV_RECORD(MigrateSyncParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Pass, R"~(json:"pass" cli:"pass" enum:"initial,delta,final" default:"initial" doc:"Which pass this is")~"),
          KV_FIELD(Service, R"~(json:"service" cli:"service" enum:"all,files,db,mail,dns" default:"all" doc:"Limit the pass to one service")~"),
          KV_FIELD(Parallel, R"~(json:"parallel" cli:"parallel" doc:"Override how many transfers run at once")~"),
          KV_FIELD(Freeze, R"~(json:"freeze" cli:"freeze" doc:"Final pass only: take a short database lock window so non-transactional tables are consistent")~"),
          KV_FIELD(Delete, R"~(json:"delete" cli:"delete" doc:"Final pass only: remove files here that are gone on the source")~"),
          KV_FIELD(Timeout, R"~(json:"timeout" cli:"timeout" default:"14400" doc:"Give up on any one transfer after this many seconds")~"));

struct MigrateSyncResult {
  std::string ID;
  std::string Account;
  std::string Pass;
  std::string Service;
  std::vector<LiveStepResult> Items;
  bool Resumable = false;
  std::map<std::string, int64_t> Counts;
  double Seconds = 0;
  bool OK = false;
  MigrateWizardView Wizard;

  std::string Text() const;
};
KV_RECORD(MigrateSyncResult, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Pass, R"(json:"pass")"), KV_FIELD(Service, R"(json:"service,omitempty")"),
          KV_FIELD(Items, R"(json:"items,omitempty")"), KV_FIELD(Resumable, R"(json:"resumable,omitempty")"),
          KV_FIELD(Counts, R"(json:"counts,omitempty")"), KV_FIELD(Seconds, R"(json:"seconds,omitempty")"),
          KV_FIELD(OK, R"(json:"ok")"), KV_FIELD(Wizard, R"(json:"wizard")"));

// One job of a pass: its service and exactly one entry of the plan.
struct planJob {
  std::string Service;  // "files", "db", "mail" or "dns"
  const LivePlanFiles* Files = nullptr;
  const LivePlanDB* DB = nullptr;
  const LivePlanMail* Mail = nullptr;
  const LivePlanZone* Zone = nullptr;
};

// Trees, databases, mailboxes, then zones, each in plan order; a service
// counts when the filter is empty, "all" or its name.
std::vector<planJob> planJobs(const LivePlan& plan, std::string_view service);

// One job as a step of the record; `mu` guards `m`.
LiveStepResult runPlanJob(const opreg::Ctx* ctx, std::mutex& mu, LiveMigration& m, const state::Account& account,
                          liveCredentials& creds, const LivePlan& plan, const planJob& job, const MigrateSyncParams& p);
// The job handed to its transfer step; the transfer's error.
base::Error runPlanJobBody(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                           LiveStepResult& r, const LivePlan& plan, const planJob& job, const MigrateSyncParams& p);

base::Result<MigrateSyncResult> migrateSync(const opreg::Ctx* ctx, const MigrateSyncParams& p);

}  // namespace kelvra::livemig
