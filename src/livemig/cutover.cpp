#include "livemig/cutover.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "livemig/plan.hpp"
#include "livemig/step.hpp"
#include "livemig/verify.hpp"
#include "nodelock/lock.hpp"
#include "opreg/failure.hpp"
#include "ssl/ssl.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

namespace {

// The rows of a verification as lines of the checklist.
void appendChecks(std::vector<LiveCheck>& to, const LiveVerifyResult& run) {
  for (const imports::ImportCheck& c : run.Checks)
    to.push_back({.Resource = c.Resource, .Name = c.Name, .Status = c.Status, .Detail = c.Detail});
}

// The first verification: everything the plan moves, and its first zone.
liveVerifySpec planVerifySpec(const LivePlan& plan, const MigrateChecklistParams& p) {
  liveVerifySpec spec{.SourceIP = plan.SourceIP,
                      .SourcePort = plan.SourcePort,
                      .Path = "/",
                      .HTTPS = false,
                      .Resolver = p.Resolver,
                      .NoMail = p.NoMail,
                      .Transport = "auto"};
  if (!p.NoHTTP && !plan.SourceIP.empty()) spec.HTTP = plan.HTTP;
  for (const LivePlanFiles& f : plan.Files) spec.Files[f.Source] = f.Dest;
  for (const LivePlanDB& d : plan.DBs) spec.DBs[d.Source] = d.Dest;
  for (const LivePlanMail& mb : plan.Mail) spec.Mail.push_back(mb.Dest);
  if (!plan.Zones.empty()) {
    spec.Zone = plan.Zones.front().Zone;
    spec.DNSServer = plan.Zones.front().Server;
  }
  return spec;
}

LiveCheck certificateLine(std::string name, std::string status, std::string detail) {
  return {.Resource = "certificate", .Name = std::move(name), .Status = std::move(status), .Detail = std::move(detail)};
}

// The plan's host names and zones in lower case, each once, sorted.
std::vector<std::string> certificateNames(const LiveMigration& m) {
  std::set<std::string> names;
  if (m.Plan) {
    for (const std::string& h : m.Plan->HTTP) names.insert(base::ascii::ToLower(h));
    for (const LivePlanZone& z : m.Plan->Zones) names.insert(base::ascii::ToLower(z.Zone));
  }
  names.erase("");
  return {names.begin(), names.end()};
}

std::string notIssued(std::string_view why, std::string_view retry, std::string_view name) {
  return base::Sprintf("not issued yet: %s — retry once %s (kelvctl ssl issue %s)", why, retry, name);
}

// The node write lock for the issuance, waiting at most the bound; the
// caller hears when it has to wait and for whom.
base::Result<std::unique_ptr<nodelock::Handle>> lockForCertificates(const opreg::Ctx* ctx) {
  const std::string dir = paths::Tasks();
  auto handle = nodelock::AcquireWait(dir, certificateLockWait(), [&] {
    auto holder = nodelock::Peek(dir);
    opreg::Logf(ctx, "waiting for the node write lock to issue certificates: %s is rendering this node",
                nodelock::Describe(holder ? *holder : std::nullopt, base::Time::Now()));
  });
  if (!handle) return base::Fail(handle.error());
  (*handle)->Describe({.Op = "migrate.finalise", .Actor = ctx ? ctx->Actor : std::string()});
  return handle;
}

}  // namespace

std::function<base::Result<MigrateSyncResult>(const opreg::Ctx*, const MigrateSyncParams&)>& finalPass() {
  static std::function<base::Result<MigrateSyncResult>(const opreg::Ctx*, const MigrateSyncParams&)> pass =
      migrateSync;
  return pass;
}

base::Duration& certificateLockWait() {
  static base::Duration wait(10 * base::Duration::Minute);
  return wait;
}

bool checklistGreen(const std::vector<LiveCheck>& checks) {
  return !checks.empty() &&
         std::none_of(checks.begin(), checks.end(), [](const LiveCheck& c) { return c.Status == "FAIL"; });
}

base::Result<MigrateWizardView> migrateChecklist(const opreg::Ctx* ctx, const MigrateChecklistParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto w = loadWizard(ctx, p.ID);
  if (!w) return base::Fail(w.error());
  LiveMigration& m = w->migration;
  auto approved = requireApproved(m);
  if (!approved) return base::Fail(approved.error());
  const LivePlan plan = std::move(*approved);

  auto [first, firstErr] = runVerify(ctx, m, w->account, w->creds, planVerifySpec(plan, p));
  LiveChecklist list{.At = liveStamp(base::Time::Now())};
  appendChecks(list.Checks, first);
  for (size_t i = 1; i < plan.Zones.size(); i++) {
    const liveVerifySpec zone{.Zone = plan.Zones[i].Zone,
                              .DNSServer = plan.Zones[i].Server,
                              .Resolver = p.Resolver,
                              .NoMail = true,
                              .Transport = "auto"};
    appendChecks(list.Checks, runVerify(ctx, m, w->account, w->creds, zone).first);
  }
  list.OK = checklistGreen(list.Checks);

  auto saved = changeLiveMigration(m.ID, [&](LiveMigration& s) -> base::Result<void> {
    s.Checklist = list;
    if (list.OK) s.NoteReady(ttlAdviceFor(s.Plan ? &*s.Plan : &plan));
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  if (list.OK) opreg::Logf(ctx, "every check is green: %s is ready for cutover", m.ID);
  if (firstErr && list.Checks.empty()) return base::Fail(firstErr);
  return wizardView(*saved);
}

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

std::vector<LiveCheck> issueAfterCutover(const opreg::Ctx* ctx, const LiveMigration& m, bool staging) {
  const std::vector<std::string> names = certificateNames(m);
  // Issuing writes the certificate store and the web server's files and
  // reloads it: only under the node write lock, never beside another writer.
  std::unique_ptr<nodelock::Handle> lock;
  if (!names.empty()) {
    auto taken = lockForCertificates(ctx);
    if (!taken) {
      const bool busy = base::Is(taken.error(), nodelock::ErrBusy());
      const std::string why = busy ? "the node is busy" : textfmt::firstLine(taken.error().Message());
      std::vector<LiveCheck> lines;
      for (const std::string& name : names)
        lines.push_back(certificateLine(name, "WARN", notIssued(why, "it is free", name)));
      return lines;
    }
    lock = std::move(*taken);
  }
  auto node = state::LoadNode();
  if (!node) return {certificateLine(m.Account, "FAIL", textfmt::firstLine(node.error().Message()))};

  opreg::Ctx issuing = ctx ? *ctx : opreg::Ctx{};
  std::vector<LiveCheck> lines;
  int64_t done = 0;
  for (const std::string& name : names) {
    lock->Progress(base::Sprintf("%d of %d certificates", done++, static_cast<int64_t>(names.size())));
    auto d = state::LoadDomain(name);
    if (!d) {
      lines.push_back(certificateLine(name, "WARN", "not a domain on this node yet — add it here first, then issue"));
      continue;
    }
    if (d->Account != m.Account) {
      lines.push_back(certificateLine(
          name, "WARN", base::Sprintf("belongs to %s on this node, not to %s", d->Account, m.Account)));
      continue;
    }
    if (base::Error e = ssl::sslIssueOpts(issuing, *node, *d, staging, false))
      lines.push_back(
          certificateLine(name, "WARN", notIssued(textfmt::firstLine(e.Message()), "the name resolves here", name)));
    else
      lines.push_back(certificateLine(name, "OK", "issued over HTTP-01"));
  }
  if (lock) lock->Release();
  return lines;  // in name order already
}

base::Result<MigrateSyncResult> migrateFinalise(const opreg::Ctx* ctx, const MigrateFinaliseParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto loaded = loadLive(p.ID);
  if (!loaded) return base::Fail(loaded.error());
  const std::string id = loaded->migration.ID;
  const LiveCutover* cut = loaded->migration.Cutover ? &*loaded->migration.Cutover : nullptr;
  if (!cut || cut->ConfirmedAt.empty())
    return base::Fail(opreg::Fail(
        "not_cut_over", "",
        base::Sprintf("the cutover of %s has not been confirmed. The final delta exists to catch what changed on the "
                      "source *after* the switch; running it before is just another delta",
                      id)));

  auto pass = finalPass()(ctx, {.ID = id,
                                .Pass = "final",
                                .Service = "all",
                                .Parallel = p.Parallel,
                                .Freeze = p.Freeze,
                                .Delete = p.Delete,
                                .Timeout = p.Timeout});
  if (!pass) return base::Fail(pass.error());

  auto after = loadLive(id);
  if (!after) return base::Fail(after.error());
  std::optional<std::vector<LiveCheck>> certificates;
  if (!p.NoCert) certificates = issueAfterCutover(ctx, after->migration, p.Staging);

  auto saved = changeLiveMigration(id, [&](LiveMigration& s) -> base::Result<void> {
    if (!s.Cutover) s.Cutover = LiveCutover{};
    if (certificates) s.Cutover->Certificates = *certificates;
    s.Cutover->Decommission = decommissionAdvice(s, s.Plan ? &*s.Plan : nullptr);
    s.Cutover->FinalisedAt = liveStamp(base::Time::Now());
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  MigrateSyncResult result = std::move(*pass);
  result.Wizard = wizardView(*saved);
  opreg::Logf(ctx,
              "%s is finished: the final delta is done and the old server can be decommissioned on the schedule in "
              "the advice",
              id);
  return result;
}

}  // namespace kelvra::livemig
