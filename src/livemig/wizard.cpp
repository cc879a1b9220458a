/*
 * Turns a stored live migration into advice and a status text. Both ways in, loadWizard and
 * migrateStatus, load the record and pass it through reconcileStored, which saves only when a step
 * has to be marked. migrateStatus hands the result to wizardView, which asks wizardNext for the
 * blockers and the next command and fills in the rest from the record; MigrateWizardView::Text
 * then prints from that view alone. The replaceable clock is the one piece of shared state, and it
 * supplies the time against which running steps are judged.
 */
#include "livemig/wizard.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "livemig/plan.hpp"
#include "livemig/step.hpp"
#include "livemig/vault.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

namespace {

constexpr size_t kWrapWidth = 76;

// Steps left running by an interruption, marked resumable in the stored
// record (a reload-change-save under the migration's lock); how many were.
base::Result<int> reconcileStored(LiveMigration& m) {
  const base::Time now = wizardNow();
  // The check runs on a copy because ReconcileSteps changes the record it is called on. When
  // nothing is stale, the function ends here without a save.
  if (LiveMigration probe = m; probe.ReconcileSteps(now, kStaleStep) == 0) return 0;
  int marked = 0;
  auto saved = changeLiveMigration(m.ID, [&](LiveMigration& stored) -> base::Result<void> {
    // Counted again on the reloaded record, which another operation may have changed since `m` was
    // read. The result can therefore be 0 although the probe found a step.
    marked = stored.ReconcileSteps(now, kStaleStep);
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  // The caller goes on with the record as saved, including changes others made in the meantime.
  m = std::move(*saved);
  return marked;
}

// A step counts whatever its state, so a failed or still running transfer is enough; discover,
// plan and verify steps are not.
bool movedData(const LiveMigration& m) {
  for (const LiveStep& s : m.Steps)
    if (s.Service == "files" || s.Service == "db" || s.Service == "mail") return true;
  return false;
}

}  // namespace

std::function<base::Time()>& wizardClock() {
  static std::function<base::Time()> clock;
  return clock;
}

// An empty clock means real time; calling an empty std::function would throw.
base::Time wizardNow() { return wizardClock() ? wizardClock()() : base::Time::Now(); }

base::Result<LoadedWizard> loadWizard(const opreg::Ctx* ctx, std::string_view id) {
  auto loaded = loadLive(id);
  if (!loaded) return base::Fail(loaded.error());
  LiveMigration& m = loaded->migration;
  // Runs before the credentials are opened, so the marks are saved even when that later step
  // fails. `m` refers into `loaded`, so the refreshed record is the one moved out at the end.
  auto marked = reconcileStored(m);
  if (!marked) return base::Fail(marked.error());
  if (*marked > 0)
    opreg::Warnf(ctx, "%d step(s) were left running by an interruption and have been marked resumable", *marked);
  auto creds = requireLiveCredentials(ctx, m);
  if (!creds) return base::Fail(creds.error());
  return LoadedWizard{std::move(m), std::move(loaded->account), std::move(*creds)};
}

WizardAdvice wizardNext(const LiveMigration& m, bool hasCreds) {
  WizardAdvice a;
  if (!hasCreds) a.Blocked.push_back("the source credentials have been wiped; add them again to run another pass");
  const std::string phase = m.Phase();
  if (phase == "connect") {
    a.Next = "migrate discover";
  } else if (phase == "discover") {
    a.Next = "migrate plan";
  } else if (phase == "plan") {
    for (std::string& b : dryRunBlocked(m.DryRun ? &*m.DryRun : nullptr)) a.Blocked.push_back(std::move(b));
    a.Next = "migrate approve";
  } else if (phase == "sync") {
    a.Next = movedData(m) ? "migrate checklist" : "migrate sync --pass initial";
  } else if (phase == "verify") {
    // Relies on Phase() giving "verify" only to a record that holds a checklist.
    for (const LiveCheck& c : m.Checklist->Checks)
      if (c.Status == "FAIL") a.Blocked.push_back(base::Sprintf("%s %s: %s", c.Resource, c.Name, c.Detail));
    a.Next = "migrate sync --pass delta, then migrate checklist";
  } else if (phase == "ready") {
    a.Next = "switch the DNS, then migrate cutover --confirm";
  } else if (phase == "cutover") {
    a.Next = "migrate finalise";
  }
  // A phase not named above, such as "done", leaves Next empty, and Text then prints no next line.
  return a;
}

MigrateWizardView wizardView(const LiveMigration& m) {
  // Looked up once, so that the view's flag and the wiped-credentials blocker agree.
  const bool creds = hasCredentials(m.ID);
  WizardAdvice a = wizardNext(m, creds);
  return {.ID = m.ID,
          .Account = m.Account,
          .Label = m.Label,
          .Host = m.Host,
          .Phase = m.Phase(),
          .Services = m.Services,
          .HasCredentials = creds,
          .KeepForDelta = m.KeepForDelta,
          .ExpiresAt = m.ExpiresAt,
          .PublicKey = m.PublicKey,
          .KeyFingerprint = m.KeyFingerprint,
          .ReadyForCutover = m.ReadyForCutover(),
          .Discovery = m.Discovery,
          .Plan = m.Plan,
          .DryRun = m.DryRun,
          .Checklist = m.Checklist,
          .Cutover = m.Cutover,
          .Steps = m.Steps,
          .Blocked = std::move(a.Blocked),
          .Next = std::move(a.Next),
          .CreatedAt = m.CreatedAt,
          .UpdatedAt = m.UpdatedAt};
}

// The 40 matches the `%-40s` name columns in MigrateWizardView::Text; change them together.
std::string columnName(std::string_view name) { return textfmt::clip(name, 40); }

std::string wrapAt(std::string_view text, size_t width, std::string_view indent) {
  std::string out;
  size_t line = 0;
  bool first = true;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && base::ascii::IsSpace(text[i])) i++;
    const size_t from = i;
    while (i < text.size() && !base::ascii::IsSpace(text[i])) i++;
    // Reached when only white space was left; without it an empty word would add a trailing space.
    if (from == i) break;
    const std::string_view word = text.substr(from, i - from);
    if (!first) {
      // The extra 1 is the joining space. With width 10 and a two-space indent, "alpha beta gamma"
      // puts beta on the first line (5 + 1 + 4 = 10) and gamma on the next, where the count
      // restarts at 2 for the indent.
      if (line + 1 + word.size() > width) {
        out += "\n";
        out += indent;
        line = indent.size();
      } else {
        out += " ";
        line++;
      }
    }
    first = false;
    out += word;
    line += word.size();
  }
  return out;
}

std::string MigrateWizardView::Text() const {
  std::string out = base::Sprintf("[kelvra] live migration %s → %s (%s)\n", ID, Account, Phase);
  if (!Host.empty()) out += base::Sprintf("  source:      %s\n", Host);
  if (Discovery)
    out += base::Sprintf("  discovery:   %s, %s layout — %d site(s), %d database(s), %d mailbox(es), %d zone(s)\n",
                         Discovery->Method, Discovery->Panel.empty() ? std::string("unknown") : Discovery->Panel,
                         static_cast<int64_t>(Discovery->Sites.size()), static_cast<int64_t>(Discovery->Databases.size()),
                         static_cast<int64_t>(Discovery->Mailboxes.size()),
                         static_cast<int64_t>(Discovery->Zones.size()));
  if (Plan)
    out += base::Sprintf("  plan:        %d item(s), %s\n", planItemCount(*Plan),
                         Plan->ApprovedAt.empty() ? std::string("not approved")
                                                  : "approved " + shortStamp(Plan->ApprovedAt) + " by " +
                                                        Plan->ApprovedBy);
  if (DryRun) {
    out += base::Sprintf("\n  %-6s %-40s %-6s %s\n", "WHAT", "NAME", "STATUS", "DETAIL");
    for (const LiveDryRunItem& it : DryRun->Items)
      out += base::Sprintf("  %-6s %-40s %-6s %s\n", it.Service, columnName(it.Name), it.Status,
                           it.Detail);
    if (!DryRun->Totals.empty()) out += "  totals: " + formatCounts(DryRun->Totals) + "\n";
    for (const std::string& w : DryRun->Warnings) out += base::Sprintf("  WARNING: %s\n", w);
    for (const std::string& u : DryRun->Unsupported) out += base::Sprintf("  NOT MIGRATED: %s\n", u);
  }
  if (Checklist) {
    out += base::Sprintf("\n  %-10s %-40s %-6s %s\n", "RESOURCE", "NAME", "STATUS", "DETAIL");
    for (const LiveCheck& c : Checklist->Checks)
      out += base::Sprintf("  %-10s %-40s %-6s %s\n", c.Resource, columnName(c.Name), c.Status,
                           c.Detail);
  }
  // The phase is tested as well as the flag, so a view in a later phase does not ask for the DNS
  // switch again.
  if (ReadyForCutover && Phase == "ready") {
    out += "\n  READY FOR CUTOVER — every check is green.\n";
    if (Cutover && !Cutover->TTLAdvice.empty()) out += "  " + wrapAt(Cutover->TTLAdvice, kWrapWidth, "  ") + "\n";
    out += "  Switch the NS or A records at the current provider, then run `kelvctl migrate cutover " + ID +
           " --confirm`.\n";
  } else if (Phase == "done") {
    out += "\n  The migration is finished.\n";
    // The four-space indent puts further lines under the text after the bullet. wrapAt does not
    // count the bullet prefix, so a first line can reach 4 + 76 = 80 columns.
    if (Cutover)
      for (const std::string& d : Cutover->Decommission) out += "  · " + wrapAt(d, kWrapWidth, "    ") + "\n";
  }
  for (const std::string& b : Blocked) out += base::Sprintf("  BLOCKED: %s\n", b);
  if (!Next.empty()) out += base::Sprintf("  next:        %s\n", Next);
  return out;
}

base::Result<MigrateWizardView> migrateStatus(const opreg::Ctx*, const MigrateIDParams& p) {
  auto m = LoadLiveMigration(p.ID);
  if (!m) return base::Fail(m.error());
  // Asking for the status can therefore write the record. The count is dropped here, whereas
  // loadWizard warns about it.
  auto marked = reconcileStored(*m);
  if (!marked) return base::Fail(marked.error());
  return wizardView(*m);
}

}  // namespace kelvra::livemig
