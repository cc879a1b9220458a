#include "livemig/sync.hpp"

#include <chrono>
#include <cmath>
#include <semaphore>
#include <thread>

#include "base/fmt.hpp"
#include "livemig/mail.hpp"
#include "livemig/ops.hpp"
#include "livemig/plan.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::livemig {

namespace {

constexpr int64_t kDefaultTransfers = 3;
constexpr int64_t kDefaultTimeout = 14400;

bool wanted(std::string_view filter, std::string_view service) {
  return filter.empty() || filter == "all" || filter == service;
}

// The step's name and the tool it starts with.
std::pair<std::string, std::string> stepOf(const planJob& job) {
  if (job.Files) return {job.Files->Source, "auto"};
  if (job.DB) return {job.DB->Source, "mysqldump"};
  if (job.Mail) return {job.Mail->Dest, "auto"};
  if (job.Zone) return {job.Zone->Zone, "dns"};
  return {job.Service, ""};
}

double roundedSeconds(std::chrono::steady_clock::duration d) {
  return std::round(std::chrono::duration<double>(d).count() * 1000) / 1000;
}

}  // namespace

std::vector<planJob> planJobs(const LivePlan& plan, std::string_view service) {
  std::vector<planJob> jobs;
  if (wanted(service, "files"))
    for (const LivePlanFiles& f : plan.Files) jobs.push_back({.Service = "files", .Files = &f});
  if (wanted(service, "db"))
    for (const LivePlanDB& d : plan.DBs) jobs.push_back({.Service = "db", .DB = &d});
  if (wanted(service, "mail"))
    for (const LivePlanMail& mb : plan.Mail) jobs.push_back({.Service = "mail", .Mail = &mb});
  if (wanted(service, "dns"))
    for (const LivePlanZone& z : plan.Zones) jobs.push_back({.Service = "dns", .Zone = &z});
  return jobs;
}

base::Error runPlanJobBody(stepLog& log, LiveMigration& m, const state::Account& account, liveCredentials& creds,
                           LiveStepResult& r, const LivePlan& plan, const planJob& job, const MigrateSyncParams& p) {
  const base::Duration timeout = liveTimeout(p.Timeout, kDefaultTimeout);
  // Deleting here and freezing the source belong to the final pass alone.
  const bool final = p.Pass == "final";
  if (job.Service == "files" && job.Files) {
    auto dest = liveDest(account, job.Files->Dest);
    if (!dest) return dest.error();
    return syncFiles(log, m, account, creds, r,
                     planFilesJob(plan, *job.Files, *dest, p.Pass, final && p.Delete, timeout, false));
  }
  if (job.Service == "db" && job.DB)
    return syncDatabase(log, m, account, creds, r, planDBJob(*job.DB, p.Pass, final && p.Freeze, timeout, false));
  if (job.Service == "mail" && job.Mail)
    return syncMail(log, m, account, creds, r, job.Mail->Dest, p.Pass, "auto", final ? "sync" : "backup", "",
                    timeout, false);
  if (job.Service == "dns" && job.Zone) return syncDNS(log, m, account, creds, r, planDNSJob(*job.Zone, p.Pass, false));
  return opreg::Fail("internal", "service", base::Sprintf("unknown service %q in the plan", job.Service));
}

LiveStepResult runPlanJob(const opreg::Ctx* ctx, std::mutex& mu, LiveMigration& m, const state::Account& account,
                          liveCredentials& creds, const LivePlan& plan, const planJob& job, const MigrateSyncParams& p) {
  const auto [name, tool] = stepOf(job);
  LiveStepResult r{.Account = account.Username, .Service = job.Service, .Pass = p.Pass, .Tool = tool};
  auto failed = [&r] {
    r.State = "failed";
    r.OK = false;
    return r;
  };
  int64_t seq = 0;
  LiveMigration mine;  // the transfer's own copy: the shared record changes under it
  {
    std::lock_guard g(mu);
    r.ID = m.ID;
    auto started = startLiveStep(m, job.Service, name, p.Pass, tool);
    if (!started) return failed();
    seq = *started;
    r.Log = m.Step(seq)->Log;
    mine = m;
  }
  auto log = openStepLog(ctx, mine, *mine.Step(seq), &creds);
  if (!log) return failed();
  base::Error err =
      guardedBody([&] { return runPlanJobBody(**log, mine, account, creds, r, plan, job, p); });
  {
    std::lock_guard g(mu);
    (void)finishLiveStep(m, seq, r, err, &creds, "stopped part-way; run the pass again to resume");
  }
  (*log)->Close();
  return r;
}

base::Result<MigrateSyncResult> migrateSync(const opreg::Ctx* ctx, const MigrateSyncParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  if (base::Error e = validLivePass(p.Pass)) return base::Fail(e);
  auto w = loadWizard(ctx, p.ID);
  if (!w) return base::Fail(w.error());
  LiveMigration& m = w->migration;
  auto approved = requireApproved(m);
  if (!approved) return base::Fail(approved.error());
  const LivePlan plan = std::move(*approved);  // the jobs point into this copy
  if (p.Pass == "final" && (!m.Cutover || m.Cutover->ConfirmedAt.empty()))
    return base::Fail(opreg::Fail(
        "not_cut_over", "pass",
        base::Sprintf("a final pass deletes on the destination and freezes the source, so it only runs after the "
                      "cutover has been confirmed with `kelvctl migrate cutover %s --confirm`",
                      m.ID)));
  const auto start = std::chrono::steady_clock::now();
  MigrateSyncResult result{.ID = m.ID, .Account = w->account.Username, .Pass = p.Pass, .Service = p.Service,
                           .OK = true};
  const std::vector<planJob> jobs = planJobs(plan, p.Service);
  if (jobs.empty())
    return base::Fail(
        opreg::Fail("nothing_to_do", "service", base::Sprintf("the plan has no %s items", p.Service)));
  const int64_t atOnce = liveTransfers(p.Parallel, liveTransfers(plan.Parallel, kDefaultTransfers));
  opreg::Logf(ctx, "%s pass: %d item(s), %d at a time", p.Pass, static_cast<int64_t>(jobs.size()), atOnce);

  std::mutex mu;
  std::counting_semaphore<> slots(static_cast<std::ptrdiff_t>(atOnce));
  std::vector<LiveStepResult> results(jobs.size());
  {
    std::vector<std::jthread> threads;
    threads.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); i++)
      threads.emplace_back([&, i] {
        slots.acquire();
        results[i] = runPlanJob(ctx, mu, m, w->account, w->creds, plan, jobs[i], p);
        slots.release();
      });
  }  // every thread joined

  for (LiveStepResult& r : results) {
    for (const auto& [name, n] : r.Counts) result.Counts[name] += n;
    if (r.Resumable) result.Resumable = true;
    if (!r.OK) result.OK = false;
    result.Items.push_back(std::move(r));
  }
  result.Seconds = roundedSeconds(std::chrono::steady_clock::now() - start);

  // A pass makes the last checklist stale.
  auto saved = changeLiveMigration(m.ID, [](LiveMigration& s) -> base::Result<void> {
    s.Checklist.reset();
    if (s.Cutover) s.Cutover->ReadyAt.clear();
    return base::Ok();
  });
  if (!saved) return base::Fail(saved.error());
  result.Wizard = wizardView(*saved);
  if (!result.OK && !result.Resumable)
    return base::Fail(opreg::Fail("pass_failed", "",
                                  base::Sprintf("one or more items of the %s pass failed — see `kelvctl migrate log %s`",
                                                p.Pass, m.ID)));
  return result;
}

std::string MigrateSyncResult::Text() const {
  std::string out = base::Sprintf("[kelvra] %s pass on %s (%d item(s))\n", Pass, Account,
                                  static_cast<int64_t>(Items.size()));
  for (const LiveStepResult& r : Items)
    out += base::Sprintf("  %-6s %-40s %-8s %s\n", r.Service,
                         columnName(r.Items.empty() ? r.Service : r.Items.front().Name), r.State,
                         formatCounts(r.Counts));
  if (!Counts.empty()) out += "  totals: " + formatCounts(Counts) + "\n";
  if (Resumable)
    out += "  one or more transfers stopped part-way — run the same pass again to resume\n";
  else if (OK)
    out += "  the pass is green\n";
  else
    out += "  the pass has failures — see `kelvctl migrate log " + ID + "`\n";
  return out + Wizard.Text();
}

}  // namespace kelvra::livemig
