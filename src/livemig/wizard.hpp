// The migration wizard: the guided road through one live migration, from
// connect through discover, plan, sync, verify and ready to cutover and
// done. Every wizard operation answers with the same view of the record:
// where it stands (the phase, derived from the record each time), what it
// holds, what blocks it and the next command to run.
//
// The wizard's operations run beside the node write lock. Each change they
// make to the record is a reload-change-save under the migration's own lock
// (changeLiveMigration), taken to start a step and again to store its
// result and never while the source is read or data moves, so two
// operations on one migration keep each other's changes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "livemig/credentials.hpp"
#include "livemig/record.hpp"
#include "livemig/sources.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"

namespace kelvra::livemig {

struct MigrateWizardView {
  std::string ID;
  std::string Account;
  std::string Label;
  std::string Host;
  std::string Phase;
  std::vector<std::string> Services;
  bool HasCredentials = false;
  bool KeepForDelta = false;
  std::string ExpiresAt;
  std::string PublicKey;
  std::string KeyFingerprint;
  bool ReadyForCutover = false;
  std::optional<LiveDiscovery> Discovery;
  std::optional<LivePlan> Plan;
  std::optional<LiveDryRun> DryRun;
  std::optional<LiveChecklist> Checklist;
  std::optional<LiveCutover> Cutover;
  std::vector<LiveStep> Steps;
  std::vector<std::string> Blocked;
  std::string Next;
  std::string CreatedAt;
  std::string UpdatedAt;

  std::string Text() const;
};
KV_RECORD(MigrateWizardView, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Account, R"(json:"account")"),
          KV_FIELD(Label, R"(json:"label,omitempty")"), KV_FIELD(Host, R"(json:"host,omitempty")"),
          KV_FIELD(Phase, R"(json:"phase")"), KV_FIELD(Services, R"(json:"services,omitempty")"),
          KV_FIELD(HasCredentials, R"(json:"has_credentials")"),
          KV_FIELD(KeepForDelta, R"(json:"keep_for_delta,omitempty")"),
          KV_FIELD(ExpiresAt, R"(json:"expires_at,omitempty")"), KV_FIELD(PublicKey, R"(json:"public_key,omitempty")"),
          KV_FIELD(KeyFingerprint, R"(json:"key_fingerprint,omitempty")"),
          KV_FIELD(ReadyForCutover, R"(json:"ready_for_cutover")"),
          KV_FIELD(Discovery, R"(json:"discovery,omitempty")"), KV_FIELD(Plan, R"(json:"plan,omitempty")"),
          KV_FIELD(DryRun, R"(json:"dry_run,omitempty")"), KV_FIELD(Checklist, R"(json:"checklist,omitempty")"),
          KV_FIELD(Cutover, R"(json:"cutover,omitempty")"), KV_FIELD(Steps, R"(json:"steps,omitempty")"),
          KV_FIELD(Blocked, R"(json:"blocked,omitempty")"), KV_FIELD(Next, R"(json:"next,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"), KV_FIELD(UpdatedAt, R"(json:"updated_at,omitempty")"));

// The clock the wizard reads steps left running against; tests replace it.
std::function<base::Time()>& wizardClock();
base::Time wizardNow();
// A step running this long is taken for interrupted.
inline constexpr base::Duration kStaleStep{6 * base::Duration::Hour};

struct LoadedWizard {
  LiveMigration migration;
  state::Account account;
  liveCredentials creds;
};
// The record and its account, steps left running by an interruption marked
// resumable (with a warning, and saved), then the opened credentials.
base::Result<LoadedWizard> loadWizard(const opreg::Ctx* ctx, std::string_view id);

struct WizardAdvice {
  std::vector<std::string> Blocked;
  std::string Next;
};
// What stands in the way and the next command, from the phase;
// `hasCredentials` false puts the wiped-credentials entry first.
WizardAdvice wizardNext(const LiveMigration& m, bool hasCredentials);
MigrateWizardView wizardView(const LiveMigration& m);

// A name as a table column shows it: more than 40 bytes become the first
// 39 bytes and "…".
std::string columnName(std::string_view name);

// The text split into words at white space and laid out in lines of at
// most `width` bytes, each further line begun with `indent`; a longer word
// stands alone on its line.
std::string wrapAt(std::string_view text, size_t width, std::string_view indent);

// Where the migration stands; works without credentials and without the
// destination account.
base::Result<MigrateWizardView> migrateStatus(const opreg::Ctx* ctx, const MigrateIDParams& p);

}  // namespace kelvra::livemig
