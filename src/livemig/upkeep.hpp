// Looking after a migration's source credentials: the test of every road
// to the source (with the migration's key installed there on request), the
// wipe of one migration's credentials (optionally with the migration), and
// the wipe of every migration's credentials past their retention.
//
// Each change of the record is a reload-change-save under the migration's
// lock; the probes run with no lock held.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "livemig/sources.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::livemig {

struct MigrateSourceTestParams {
  std::string ID;
  bool InstallKey = false;
};
KV_RECORD(MigrateSourceTestParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(InstallKey, R"~(json:"install_key" cli:"install-key" doc:"Use the source password once to install this migration's key on the source")~"));

struct MigrateForgetParams {
  std::string ID;
  bool Purge = false;
};
KV_RECORD(MigrateForgetParams, KV_FIELD(ID, R"~(json:"id" arg:"1" doc:"Live migration id")~"),
          KV_FIELD(Purge, R"~(json:"purge" cli:"purge" doc:"Also remove the record, its logs and its transfer state")~"));

struct MigrateExpireParams {
  bool DryRun = false;
};
KV_RECORD(MigrateExpireParams,
          KV_FIELD(DryRun, R"~(json:"dry_run" cli:"dry-run" doc:"Report what would be wiped and wipe nothing")~"));

struct MigrateExpireResult {
  int64_t Checked = 0;
  std::vector<std::string> Wiped;
  bool DryRun = false;

  std::string Text() const;
};
KV_RECORD(MigrateExpireResult, KV_FIELD(Checked, R"(json:"checked")"), KV_FIELD(Wiped, R"(json:"wiped,omitempty")"),
          KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"));

// The view with every probe; source_unreachable beside it when a probe
// failed. Each failed probe is also written to the warning sink.
std::pair<MigrateSourceView, base::Error> migrateSourceTest(const opreg::Ctx* ctx, const MigrateSourceTestParams& p);
base::Result<MigrateSourceView> migrateSourceForget(const opreg::Ctx* ctx, const MigrateForgetParams& p);
base::Result<MigrateExpireResult> migrateExpire(const opreg::Ctx* ctx, const MigrateExpireParams& p);

}  // namespace kelvra::livemig
