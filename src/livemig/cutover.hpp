// The close of a live migration: the checklist that verifies what the
// passes moved, the owner's DNS switch recorded (or taken back), and the
// finalise that runs the final pass, issues the migrated names' certificates
// and stores the advice for the old server. The switch itself is the
// owner's: nothing here changes any DNS.
//
// The operations run beside the node write lock; every change of the record
// is a reload-change-save under the migration's lock. Only the certificate
// issuance, which writes the certificate store and the web server's files,
// takes the node write lock, and only for as long as it issues.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "livemig/ops.hpp"
#include "livemig/record.hpp"
#include "livemig/sync.hpp"
#include "livemig/wizard.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::livemig {

struct MigrateChecklistParams {
  std::string ID;
  std::string Resolver = kDefaultVerifyResolver;
  bool NoHTTP = false;
  bool NoMail = false;
};
KV_RECORD(MigrateChecklistParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Resolver, R"~(json:"resolver" cli:"resolver" default:"1.1.1.1" doc:"A clean resolver to ask as well as our own nameserver")~"),
          KV_FIELD(NoHTTP, R"~(json:"no_http" cli:"no-http" doc:"Skip the page comparison (a source that is already switched off)")~"),
          KV_FIELD(NoMail, R"~(json:"no_mail" cli:"no-mail" doc:"Skip the mailbox comparison")~"));

struct MigrateCutoverParams {
  std::string ID;
  bool Confirm = false;
  bool Undo = false;
};
KV_RECORD(MigrateCutoverParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Confirm, R"~(json:"confirm" cli:"confirm" doc:"Confirm that the NS or A records have been switched to this server")~"),
          KV_FIELD(Undo, R"~(json:"undo" cli:"undo" doc:"Take the confirmation back (the DNS was not switched after all)")~"));

// --undo wins over --confirm; neither shows the view and saves nothing;
// --confirm needs a green checklist and an approved plan (not_ready).
base::Result<MigrateWizardView> migrateCutover(const opreg::Ctx* ctx, const MigrateCutoverParams& p);

struct MigrateFinaliseParams {
  std::string ID;
  bool Freeze = false;
  bool Delete = false;
  bool NoCert = false;
  bool Staging = false;
  int64_t Parallel = 0;
  int64_t Timeout = 14400;
};
KV_RECORD(MigrateFinaliseParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Freeze, R"~(json:"freeze" cli:"freeze" doc:"Re-dump the databases under a short lock window (needed when the source has non-transactional tables)")~"),
          KV_FIELD(Delete, R"~(json:"delete" cli:"delete" doc:"Remove files here that are gone on the source")~"),
          KV_FIELD(NoCert, R"~(json:"no_certificates" cli:"no-certificates" doc:"Do not try to issue certificates yet")~"),
          KV_FIELD(Staging, R"~(json:"staging" cli:"staging" doc:"Issue certificates against the Let's Encrypt staging environment")~"),
          KV_FIELD(Parallel, R"~(json:"parallel" cli:"parallel" doc:"Override how many transfers run at once")~"),
          KV_FIELD(Timeout, R"~(json:"timeout" cli:"timeout" default:"14400" doc:"Give up on any one transfer after this many seconds")~"));

// The verification of the plan as the record's checklist: one run for the
// plan (pages, trees, databases, mailboxes and its first zone), one more per
// further zone. Green when it holds a check and none failed; the error only
// when the first run failed and no check could be made.
base::Result<MigrateWizardView> migrateChecklist(const opreg::Ctx* ctx, const MigrateChecklistParams& p);

// At least one check and none FAIL.
bool checklistGreen(const std::vector<LiveCheck>& checks);

// After a confirmed cutover: the final pass, then the certificates (unless
// NoCert), the decommission advice and FinalisedAt. A failed pass fails it.
base::Result<MigrateSyncResult> migrateFinalise(const opreg::Ctx* ctx, const MigrateFinaliseParams& p);

// The pass finalise runs; tests replace it.
std::function<base::Result<MigrateSyncResult>(const opreg::Ctx*, const MigrateSyncParams&)>& finalPass();

// How long issueAfterCutover waits for the node write lock; tests shorten it.
base::Duration& certificateLockWait();

// One "certificate" line per name of the plan (its host names and zones in
// lower case, once each), sorted by name: issued over HTTP-01 under the node
// write lock, or a WARN saying why not; a single FAIL line named after the
// account when the node record cannot be read. Never fails as a whole.
std::vector<LiveCheck> issueAfterCutover(const opreg::Ctx* ctx, const LiveMigration& m, bool staging);

}  // namespace kelvra::livemig
