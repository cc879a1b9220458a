/*
 * Lists, shows and removes the recorded migration runs, and renders the results as text for the
 * command line. importRuns and importRunShow turn the records into result structs, which the two
 * Text methods format without going back to the disk. Counts travel as maps in which a zero
 * counter may be missing, so single counters are read through countOf. importRunRemove is the one
 * operation here that deletes anything, and it needs root and the runner lock first.
 */
#include "imports/run_views.hpp"

#include "base/fmt.hpp"
#include "imports/runner.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::imports {

namespace {

// A missing key counts as 0. The map is const, so operator[], which would insert the key, can't be
// used.
int64_t countOf(const std::map<std::string, int64_t>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? 0 : it->second;
}

// Pieces "%d %s" of the keys in this order whose count is above 0.
std::vector<std::string> positive(const std::map<std::string, int64_t>& m, std::initializer_list<const char*> keys) {
  std::vector<std::string> out;
  for (const char* k : keys)
    if (int64_t n = countOf(m, k); n > 0) out.push_back(base::Sprintf("%d %s", n, k));
  return out;
}

}  // namespace

// Kinds outside these five are not shown, and if none of them is above 0 the result is empty.
std::string countsLine(const std::map<std::string, int64_t>& counts) {
  return textfmt::Join(positive(counts, {"domains", "subdomains", "mailboxes", "databases", "zones"}), ", ");
}

// The total is printed even at 0, unlike the other parts: accounts 3, ok 2, pending 1 gives "3
// total, 2 ok, 1 pending".
std::string tallyLine(const std::map<std::string, int64_t>& tally) {
  std::vector<std::string> parts{base::Sprintf("%d total", countOf(tally, "accounts"))};
  for (auto& p : positive(tally, {"ok", "warn", "fail", "skipped", "presynced", "pending"})) parts.push_back(p);
  return textfmt::Join(parts, ", ");
}

std::string ImportRunResult::Text() const {
  const std::vector<ImportRunAccount> none;
  const auto& rows = Accounts ? *Accounts : none;
  const char* verb = Check ? "probed" : DryRun ? "would migrate" : Presync ? "pre-synced" : "migrated";
  std::string out = base::Sprintf("[kelvra] %s %d account(s) from %s\n", verb, static_cast<int64_t>(rows.size()),
                                  Source);
  // importRunShow passes the platform as recorded, which may be empty. The default has to be
  // settled here because the resume command below builds its name from it.
  std::string platform(textfmt::TrimSpace(Platform));
  if (platform.empty()) platform = "directadmin";
  out += base::Sprintf("  run %s, %s, mode %s", RunID, platform, Mode);
  if (Seconds > 0) out += base::Sprintf(", %s", textfmt::humanDuration(Seconds));
  out += "\n";
  if (!rows.empty()) {
    out += base::Sprintf("\n  %-18s %-28s %-10s %-5s %s\n", "ACCOUNT", "DOMAIN", "STATE", "", "DETAIL");
    for (const auto& r : rows) {
      // A reason takes the place of the content counts. Clipping names to the column widths keeps
      // a long one from pushing the later columns out of line.
      const std::string detail = r.Reason.empty() ? countsLine(r.Counts) : r.Reason;
      out += base::Sprintf("  %-18s %-28s %-10s %-5s %s\n", textfmt::clip(r.User, 18), textfmt::clip(r.Domain, 28),
                           r.State, r.Status, textfmt::clip(detail, 60));
      for (const auto& c : r.Checks)
        out += base::Sprintf("      %-10s %-46s %-4s %s\n", c.Resource, textfmt::clip(c.Name, 46), c.Status, c.Detail);
    }
  }
  if (!Counts.empty()) {
    std::vector<std::string> parts;
    for (const auto& [k, n] : Counts) parts.push_back(base::Sprintf("%s %d", k, n));
    out += base::Sprintf("\n  %s\n", textfmt::Join(parts, ", "));
  }
  for (const auto& n : Notes) out += "\n  note: " + n;
  if (!Notes.empty()) out += "\n";
  for (const auto& w : Warnings) out += "\n  WARNING: " + w;
  if (!Warnings.empty()) out += "\n";
  const int64_t warn = countOf(Counts, "warn");
  // Tested first, so a probe or dry run doesn't get the advice to resume even when OK is false.
  if (Check || DryRun) {
    out += "\n  nothing was changed\n";
  } else if (OK && warn == 0) {
    out += "\n  every account is green\n";
  } else if (OK) {
    out += base::Sprintf("\n  no account failed; %d need%s an operator to decide something — see the WARN lines above.\n",
                         warn, warn == 1 ? "s" : "");
  } else {
    out += base::Sprintf("\n  %d account(s) need attention — see the FAIL and WARN lines above.\n",
                         countOf(Counts, "fail") + warn);
    out += base::Sprintf("  Fix what they name and run: kelvctl import %s-server --resume %s\n", platform, RunID);
  }
  return out;
}

std::string ImportRunsResult::Text() const {
  if (!Runs || Runs->empty()) return "no migration runs on this node\n";
  std::string out = base::Sprintf("%-22s %-26s %-9s %-9s %s\n", "RUN", "SOURCE", "MODE", "STATE", "ACCOUNTS");
  for (const auto& r : *Runs)
    out += base::Sprintf("%-22s %-26s %-9s %-9s %s\n", r.RunID, textfmt::clip(r.Source, 26), r.Mode, r.State,
                         tallyLine(r.Counts));
  return out;
}

base::Result<ImportRunsResult> importRuns(const opreg::Ctx*) {
  auto runs = ListMigrationRuns();
  if (!runs) return base::Fail(runs.error());
  ImportRunsResult out;
  for (const auto& r : *runs) {
    // Created on the first run, so with no runs it stays unset and the JSON holds null.
    if (!out.Runs) out.Runs.emplace();
    out.Runs->push_back({.RunID = r.ID, .Platform = r.PlatformOr(), .Source = r.Source, .Mode = r.Mode,
                         .State = r.State, .Created = r.CreatedAt, .Finished = r.FinishedAt, .Counts = r.Tally()});
  }
  return out;
}

base::Result<ImportRunResult> importRunShow(const opreg::Ctx*, const ImportRunParams& p) {
  auto run = LoadMigrationRun(p.Run);
  if (!run) return base::Fail(run.error());
  ImportRunResult out{.RunID = run->ID, .Platform = run->Platform, .Source = run->Source, .Mode = run->Mode,
                      .State = run->State, .DryRun = run->DryRun, .Presync = run->Presync,
                      .StartedAt = run->StartedAt, .FinishedAt = run->FinishedAt};
  auto rows = summaryOf(*run);
  if (!rows.empty()) out.Accounts = std::move(rows);
  out.Counts = run->Tally();
  // Tally leaves out counters at zero, so presence of the key is the test. A run still in progress
  // is not OK while it has running accounts, because those count as pending.
  out.OK = !out.Counts.contains("fail") && !out.Counts.contains("pending");
  return out;
}

base::Result<ImportRunRemoveResult> importRunRemove(const opreg::Ctx* ctx, const ImportRunParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // Held under the node write lock: taken without waiting, so a running
  // server import refuses the removal instead of holding the node.
  auto held = TakeMigrationRunnerLock(
      "a server import is running on this node; remove the run once it has finished");
  if (!held) return base::Fail(held.error());
  // Reached after root and the lock are both granted. An invalid or unknown id fails here, before
  // the log line reports a removal.
  if (auto removed = RemoveMigrationRun(p.Run); !removed) return base::Fail(removed.error());
  opreg::Logf(ctx, "migration run %s removed", p.Run);
  return ImportRunRemoveResult{.RunID = p.Run, .Removed = true};
}

}  // namespace kelvra::imports
