// The close of a live migration: the owner's DNS switch recorded (or taken
// back). The switch itself is the owner's: nothing here changes any DNS.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/record.hpp"
#include "livemig/wizard.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::livemig {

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

}  // namespace kelvra::livemig
