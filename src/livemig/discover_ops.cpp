/*
 * Carries a live migration through its discover, plan and approve stages, each working on the
 * stored record. Discovery opens a step, gets the migration's key accepted where SSH credentials
 * exist, reads the source and stores what it found. Planning turns that discovery into a plan,
 * applies the operator's selection, stores the result and, unless told not to, proves it with a
 * dry run whose report is stored beside it. Approval stamps the plan once such a report exists and
 * blocks nothing. The order is therefore binding, and storing a plan again drops the earlier
 * report, so approval needs a new dry run.
 */
#include "livemig/discover_ops.hpp"

#include <map>
#include <vector>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "livemig/conn.hpp"
#include "livemig/discover.hpp"
#include "livemig/dns.hpp"
#include "livemig/ops.hpp"
#include "livemig/plan.hpp"
#include "livemig/probe.hpp"
#include "livemig/step.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

namespace {

std::string trimmed(std::string_view s) { return std::string(base::ascii::TrimSpace(s)); }

// "<zone>@<nameserver>": split at the last "@" when it stands inside the
// element; any other element is the zone alone.
LivePlanZone zoneOf(const std::string& element) {
  const size_t at = element.rfind('@');
  // "a.test @ ns1.test" gives the zone a.test and the server ns1.test, both halves trimmed.
  // "a.test@" and "@ns1.test" lack one half and stay whole as the zone name, "@" included, so it
  // is the zone check in applyPlanSelection that gets to see them.
  if (at == std::string::npos || at == 0 || at + 1 == element.size()) return {.Zone = element, .Apply = true};
  return {.Zone = trimmed(element.substr(0, at)), .Server = trimmed(element.substr(at + 1)), .Apply = true};
}

// Whether the stored plan is still the one a dry run was made of.
bool samePlan(const std::optional<LivePlan>& stored, const LivePlan& plan) {
  // The plans are compared as JSON text, so a difference in any field the JSON carries makes them
  // two plans. Having no stored plan counts as a mismatch too.
  return stored && base::ToJSON(*stored) == base::ToJSON(plan);
}

}  // namespace

// Changes the proposal in place, and a part left empty in the parameters keeps what was proposed.
// It returns at the first error, when earlier parts may already be replaced, so the caller has to
// drop the plan then; migratePlan does, as it stores the plan only after this succeeds.
base::Error applyPlanSelection(const state::Account& account, LivePlan& plan, const MigratePlanParams& p) {
  if (auto pairs = splitPairs(p.Files)) {
    std::map<std::string, const LivePlanFiles*> proposed;
    // The map holds pointers into plan.Files, so that vector must not change until the new trees
    // are complete; this is why they are gathered apart and moved in at the end. Should a source
    // be proposed twice, emplace keeps the first.
    for (const LivePlanFiles& f : plan.Files) proposed.emplace(f.Source, &f);
    std::vector<LivePlanFiles> trees;
    // The map gives the sources in ascending byte order.
    for (const auto& [source, dest] : *pairs) {
      // A source that was proposed keeps its other settings and gets only a new destination. One
      // that discovery did not propose starts with the default excludes.
      auto it = proposed.find(source);
      LivePlanFiles tree =
          it != proposed.end() ? *it->second : LivePlanFiles{.Source = source, .Exclude = defaultPlanExcludes()};
      // Called for its error alone: the plan keeps the destination as the operator wrote it.
      if (auto inside = liveDest(account, dest); !inside) return inside.error();
      tree.Dest = dest;
      trees.push_back(std::move(tree));
    }
    plan.Files = std::move(trees);
  }
  if (auto pairs = splitPairs(p.DBs)) {
    // Unlike the trees, selected databases start as bare entries; nothing is carried over from a
    // proposed entry with the same source name.
    plan.DBs.clear();
    for (const auto& [source, dest] : *pairs) plan.DBs.push_back({.Source = source, .Dest = dest});
  }
  if (auto mail = textfmt::splitList(p.Mail); !mail.empty()) {
    plan.Mail.clear();
    for (std::string& dest : mail) plan.Mail.push_back({.Dest = std::move(dest)});
  }
  if (auto zones = textfmt::splitList(p.Zones); !zones.empty()) {
    plan.Zones.clear();
    for (const std::string& z : zones) {
      LivePlanZone zone = zoneOf(z);
      // One refused zone ends the whole selection, so the operator never gets a plan that silently
      // lacks a zone that was asked for.
      if (base::Error e = zoneOfMigration(zone.Zone, account.Username, false)) return e;
      plan.Zones.push_back(std::move(zone));
    }
  }
  if (auto hosts = textfmt::splitList(p.HTTP); !hosts.empty()) plan.HTTP = std::move(hosts);
  if (!p.SourceIP.empty()) plan.SourceIP = p.SourceIP;
  if (!p.BWLimit.empty()) plan.BWLimit = p.BWLimit;
  // Zero is the parameter's default and means "not given", so neither number can be used to set
  // the proposal's value back to zero.
  if (p.SourcePort > 0) plan.SourcePort = p.SourcePort;
  if (p.Parallel > 0) plan.Parallel = liveTransfers(p.Parallel, 0);
  return nullptr;
}

// A refused probe, a failed key installation and a failed reading all end through `failed`, so the
// step in the record shows the reason and the caller gets the error as well.
base::Result<MigrateWizardView> migrateDiscover(const opreg::Ctx* ctx, const MigrateDiscoverParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto w = loadWizard(ctx, p.ID);
  if (!w) return base::Fail(w.error());
  LiveMigration& m = w->migration;
  liveCredentials& creds = w->creds;
  auto seq = startLiveStep(m, "discover", "discover", "probe", "discover");
  if (!seq) return base::Fail(seq.error());
  auto opened = openStepLog(ctx, m, *m.Step(*seq), &creds);
  if (!opened) return base::Fail(opened.error());
  stepLog& log = **opened;

  std::optional<liveKeys> keys;
  std::string fingerprint;
  // Used on the failing and the successful way out alike: the record has to show the public key
  // even after a refusal, because that is the line the operator is asked to install before running
  // again. Without SSH credentials there is no key here and the stored fields stay as they are.
  auto keepKey = [&](LiveMigration& stored) {
    if (!keys) return;
    stored.PublicKey = keys->publicLine;
    stored.KeyFingerprint = fingerprint;
  };
  // The step ends failed and is saved before the failure is given.
  auto failed = [&](const std::string& reason, base::Error err) -> base::Result<MigrateWizardView> {
    auto settled = settleLiveStep(m, *seq, [&](LiveStep& s) { s.Finish("failed", reason); }, keepKey);
    // If the step cannot be saved, the caller gets that error in place of the one from the source.
    if (!settled) return base::Fail(settled.error());
    return base::Fail(err);
  };

  if (creds.SSH) {
    auto made = liveKeypair(m);
    if (!made) return base::Fail(made.error());
    keys = std::move(*made);
    fingerprint = keyFingerprint(keys->privatePath + ".pub");
    liveProbe probe = probeSSH(&log.ctx, m, creds);
    if (probe.Status == "FAIL") {
      // With no password there is no way to install the key from here, so the message hands over
      // the line to be added by hand.
      if (creds.SSH->Password.empty())
        return failed(probe.Detail,
                      opreg::Fail("source_unreachable", "ssh",
                                  base::Sprintf("the source does not accept this migration's key yet, and no password "
                                                "was given to install it with. Put this line in the source account's "
                                                "~/.ssh/authorized_keys and run the discovery again:\n\n  %s\n",
                                                keys->publicLine)));
      log.ctx.Logf("the source did not accept our key yet; installing it with the password, once");
      if (base::Error e = installSourceKey(&log.ctx, m, creds, keys->publicLine))
        return failed(redactedLine(e.Message(), &creds), e);
      // An installation that reported no error does not prove that the source now accepts the key,
      // so the login is probed again before the discovery relies on it.
      probe = probeSSH(&log.ctx, m, creds);
      if (probe.Status == "FAIL")
        return failed(probe.Detail, opreg::Fail("source_unreachable", "ssh",
                                                base::Sprintf("the key was installed on %s but the source still "
                                                              "refuses it: %s",
                                                              creds.SSH->Host, probe.Detail)));
    }
  }

  auto found = runDiscovery(log, m, creds, p.Home, textfmt::splitList(p.Zones), p.Deep);
  if (!found) return failed(redactedLine(found.error().Message(), &creds), found.error());
  const std::map<std::string, int64_t> counts = {{"sites", static_cast<int64_t>(found->Sites.size())},
                                                 {"databases", static_cast<int64_t>(found->Databases.size())},
                                                 {"mailboxes", static_cast<int64_t>(found->Mailboxes.size())},
                                                 {"zones", static_cast<int64_t>(found->Zones.size())}};
  // The counts, the key and the discovery are handed over in one settling, so a step that reads
  // "done" comes with the discovery it stands for.
  auto settled = settleLiveStep(
      m, *seq,
      [&](LiveStep& s) {
        s.Counts = counts;
        s.Finish("done", "");
      },
      [&](LiveMigration& stored) {
        keepKey(stored);
        stored.Discovery = *found;
      });
  if (!settled) return base::Fail(settled.error());
  return wizardView(m);
}

// Changes the record twice, with the long dry run in between: first the plan is stored and the
// step opened, then the report is added. With NoDryRun it stops after the first change, and
// migrateApprove will refuse the plan for want of a report.
base::Result<MigrateWizardView> migratePlan(const opreg::Ctx* ctx, const MigratePlanParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto w = loadWizard(ctx, p.ID);
  if (!w) return base::Fail(w.error());
  LiveMigration& m = w->migration;
  if (!m.Discovery)
    return base::Fail(opreg::Fail(
        "no_discovery", "",
        base::Sprintf("nothing has been read from the source yet — run `kelvctl migrate discover %s` first", m.ID)));
  LivePlan plan = proposePlan(w->account, &*m.Discovery, &w->creds);
  if (base::Error e = applyPlanSelection(w->account, plan, p)) return base::Fail(e);
  // Asked after the selection and not before, because a selection can fill a proposal that was
  // empty, for example with zones named by hand.
  if (plan.Empty())
    return base::Fail(opreg::Fail("empty_plan", "",
                                  "this plan would move nothing. A migration with no items is not a migration — "
                                  "select at least one tree, database, mailbox or zone"));

  int64_t seq = 0;
  auto stored = changeLiveMigration(m.ID, [&](LiveMigration& s) -> base::Result<void> {
    s.Plan = plan;
    // Both belong to the plan being replaced. A report left here would let migrateApprove accept
    // the new plan on the strength of the old one's dry run.
    s.DryRun.reset();
    s.Checklist.reset();
    if (!p.NoDryRun) seq = s.StartStep("plan", "dry run", "probe", "dry-run").Seq;
    return base::Ok();
  });
  if (!stored) return base::Fail(stored.error());
  // The step was started on the stored record, so m has to be taken from there before m.Step(seq)
  // is dereferenced below.
  m = std::move(*stored);
  if (p.NoDryRun) return wizardView(m);

  auto opened = openStepLog(ctx, m, *m.Step(seq), &w->creds);
  if (!opened) return base::Fail(opened.error());
  LiveDryRun report = runDryRun(**opened, m, w->account, w->creds, plan);
  (*opened)->Close();
  // A report with blocked items is stored all the same and only the step ends failed;
  // migrateApprove later refuses on the same dryRunBlocked list and can name the items.
  const size_t blocked = dryRunBlocked(&report).size();
  bool replaced = false;
  auto settled = settleLiveStep(
      m, seq,
      [&](LiveStep& s) {
        s.Counts = report.Totals;
        if (blocked > 0)
          s.Finish("failed", base::Sprintf("%d item(s) cannot move yet", static_cast<int64_t>(blocked)));
        else
          s.Finish("done", "");
      },
      [&](LiveMigration& s) {
        // A plan stored meanwhile by another run keeps its own report.
        replaced = !samePlan(s.Plan, plan);
        if (!replaced) s.DryRun = report;
      });
  if (!settled) return base::Fail(settled.error());
  // A replaced plan is no failure of this call: the step is settled, the view is returned, and the
  // warning says why it shows no report from this run.
  if (replaced)
    opreg::Warnf(ctx, "warning: the plan of %s was replaced while this dry run ran; its report was not stored", m.ID);
  return wizardView(m);
}

base::Result<MigrateWizardView> migrateApprove(const opreg::Ctx* ctx, const MigrateApproveParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto loaded = loadLive(p.ID);
  if (!loaded) return base::Fail(loaded.error());
  const std::string id = loaded->migration.ID;
  const std::string actor = ctx ? ctx->Actor : std::string();
  // The checks and the stamp share one callback, so the plan and report that are examined are
  // those of the very record being approved, not of the copy loaded above.
  auto saved = changeLiveMigration(id, [&](LiveMigration& s) -> base::Result<void> {
    if (auto plan = requirePlan(s); !plan) return base::Fail(plan.error());
    // Comes before the report checks, so an approval can be withdrawn whatever the state of the
    // report. The report itself stays, and the same plan can be approved again without another dry
    // run.
    if (p.Withdraw) {
      s.Plan->ApprovedAt.clear();
      s.Plan->ApprovedBy.clear();
      return base::Ok();
    }
    if (!s.DryRun)
      return base::Fail(opreg::Fail(
          "no_dry_run", "",
          base::Sprintf("there is no dry-run report to approve. Run `kelvctl migrate plan %s` first — approving a "
                        "plan nobody has seen the consequences of is the one thing this step exists to prevent",
                        id)));
    if (auto blocked = dryRunBlocked(&*s.DryRun); !blocked.empty())
      return base::Fail(opreg::Fail(
          "dry_run_failed", "",
          base::Sprintf("%d item(s) in the report cannot move yet, so approving it would approve a migration that is "
                        "going to fail:\n  %s",
                        static_cast<int64_t>(blocked.size()), textfmt::Join(blocked, "\n  "))));
    s.Plan->ApprovedAt = liveStamp(base::Time::Now());
    s.Plan->ApprovedBy = actor;
    // An existing cutover record is kept; only its TTL advice is worked out again from this plan
    // and its readiness cleared, so that readiness has to be established anew after each approval.
    if (!s.Cutover) s.Cutover.emplace();
    s.Cutover->TTLAdvice = ttlAdviceFor(&*s.Plan);
    s.Cutover->ReadyAt.clear();
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  if (p.Withdraw)
    opreg::Logf(ctx, "the approval of %s has been withdrawn; no further pass will run", id);
  else
    opreg::Logf(ctx, "the plan for %s was approved by %s: %d item(s) may now move", id, actor,
                planItemCount(*saved->Plan));
  return wizardView(*saved);
}

}  // namespace kelvra::livemig
