#include "livemig/cutover.hpp"

#include "base/fmt.hpp"
#include "livemig/plan.hpp"
#include "livemig/step.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"

namespace kelvra::livemig {

base::Result<MigrateWizardView> migrateCutover(const opreg::Ctx* ctx, const MigrateCutoverParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto loaded = loadLive(p.ID);
  if (!loaded) return base::Fail(loaded.error());
  const std::string id = loaded->migration.ID;
  if (!p.Undo && !p.Confirm) return wizardView(loaded->migration);
  const std::string actor = ctx ? ctx->Actor : std::string();
  auto saved = changeLiveMigration(id, [&](LiveMigration& s) -> base::Result<void> {
    if (p.Undo) {
      if (s.Cutover) {
        s.Cutover->ConfirmedAt.clear();
        s.Cutover->ConfirmedBy.clear();
      }
      return base::Ok();
    }
    if (!s.ReadyForCutover())
      return base::Fail(opreg::Fail(
          "not_ready", "",
          base::Sprintf("the checklist for %s is not green, so this migration is not ready for cutover. Run `kelvctl "
                        "migrate checklist %s` and fix what it reports first",
                        id, id)));
    s.NoteReady(ttlAdviceFor(&*s.Plan));
    s.Cutover->ConfirmedAt = liveStamp(base::Time::Now());
    s.Cutover->ConfirmedBy = actor;
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  if (!p.Undo)
    opreg::Logf(ctx, "%s: the cutover was confirmed by %s — run `kelvctl migrate finalise %s` once traffic is arriving "
                     "here",
                id, actor, id);
  return wizardView(*saved);
}

}  // namespace kelvra::livemig
