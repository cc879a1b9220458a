/*
 * Puts the usage sweeper behind the operations a caller can run, and renders their answers as
 * text. usageBreakdown and usageRefresh first resolve the account through its scope, then ask the
 * shared sweeper, and viewOf turns the outcome into a view. SweepUsage loads the node and the
 * accounts, picks the ordinary ones and runs SweepDue inside the maintenance window; usageSweep
 * wraps it for a caller with a context. The sweeper returned by usageSweeper is the state they
 * share.
 */
#include "telemetry/usage_ops.hpp"

#include "base/fmt.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "state/scope.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::telemetry {

namespace {

// Has to parse: usageWindow falls back to it and uses the result without a further check.
constexpr std::string_view kDefaultWindow = "03:00-05:00";

// Adapts the node's parsed window to the interface SweepDue expects, holding its own copy.
struct MaintenanceWindowOf : Window {
  explicit MaintenanceWindowOf(state::MaintenanceWindow w) : w_(std::move(w)) {}
  bool Contains(const base::Time& moment) const override { return w_.Contains(moment); }
  state::MaintenanceWindow w_;
};

int64_t wholeSeconds(base::Duration d) { return d.ns / base::Duration::Second; }

// Without a breakdown the status stays pending. With one, the status is copied out before b is
// moved into the view.
UsageBreakdownView viewOf(const std::string& account, const std::string& window, base::Duration retry,
                          std::optional<Breakdown> b) {
  UsageBreakdownView v{.Account = account, .Status = "pending", .Window = window, .RetryAfterS = wholeSeconds(retry)};
  if (b) {
    v.Status = b->Status;
    v.Breakdown = std::move(b);
  }
  v.At = usageSweeper().now();
  return v;
}

}  // namespace

// Built on first use and returned by reference, so a change to its directory, home or clock
// functions affects every later caller.
Sweeper& usageSweeper() {
  static Sweeper s;
  return s;
}

// A missing node, an empty setting and an unparsable one all end at the default. The spec text is
// copied before the window is moved into the pair.
std::pair<state::MaintenanceWindow, std::string> usageWindow(const state::NodeState* node) {
  std::string_view text = node && !node->Maintenance.Window.empty() ? std::string_view(node->Maintenance.Window)
                                                                    : kDefaultWindow;
  auto w = state::ParseMaintenanceWindow(text);
  if (!w) w = state::ParseMaintenanceWindow(kDefaultWindow);
  std::string spec = w->Spec;
  return {std::move(*w), std::move(spec)};
}

base::Result<UsageBreakdownView> usageBreakdown(opreg::Ctx& ctx, const UsageBreakdownParams& p) {
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  // Taken from the resolved scope, not from the parameter, which may be empty when a user asks
  // about their own account. The reference needs scope to stay alive.
  const std::string& name = scope->Account.Username;
  const std::string window = usageWindow(&scope->Node).second;
  const base::Duration retry = usageSweeper().RetryAfter(name);
  auto stored = usageSweeper().Read(name);
  if (!stored) return base::Fail(stored.error());
  return viewOf(name, window, retry, std::move(*stored));
}

base::Result<UsageBreakdownView> usageRefresh(opreg::Ctx& ctx, const UsageRefreshParams& p) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  auto scope = state::scopeAccount(ctx, p.Account);
  if (!scope) return base::Fail(scope.error());
  const std::string& name = scope->Account.Username;
  const std::string window = usageWindow(&scope->Node).second;
  // Passing false keeps the one-hour limit in force for whoever calls this operation.
  auto r = usageSweeper().Refresh(name, false);
  if (!r) return base::Fail(r.error());
  if (r->RetryAfter > base::Duration(0))
    ctx.Logf("usage: %s was measured less than an hour ago; the stored answer is returned (retry in %s)", name,
             r->RetryAfter);
  return viewOf(name, window, r->RetryAfter, std::move(r->Stored));
}

base::Result<UsageSweep> SweepUsage(const LogFn& log) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto [window, text] = usageWindow(&*node);
  auto accounts = state::ListAccounts();
  if (!accounts) return base::Fail(accounts.error());
  std::vector<std::string> names;
  // An empty type counts as an ordinary account. Resellers are passed over here but can still be
  // measured through usageRefresh.
  for (const state::Account& a : *accounts)
    if (a.Type.empty() || a.Type == "user") names.push_back(a.Username);
  MaintenanceWindowOf w(std::move(window));
  return UsageSweep{.Run = usageSweeper().SweepDue(names, &w, log), .Window = std::move(text)};
}

base::Result<UsageSweepView> usageSweep(opreg::Ctx& ctx, const UsageSweepParams&) {
  if (base::Error e = sys::RequireRoot()) return base::Fail(e);
  // The line goes in as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  auto r = SweepUsage([&ctx](const std::string& line) { ctx.Logf("%s", line); });
  if (!r) return base::Fail(r.error());
  return UsageSweepView{.Run = std::move(r->Run), .Window = std::move(r->Window), .At = usageSweeper().now()};
}

// The files flag also sets the unit of remainder: a file count when true, bytes when false. An
// empty list prints nothing, not even its heading.
void writeUsageList(std::string& out, std::string_view heading, const std::vector<Entry>& list, int64_t remainder,
                    bool files) {
  if (list.empty()) return;
  out += base::Sprintf("\n%s\n", heading);
  for (const Entry& e : list) {
    const std::string& name = e.Label.empty() ? e.Path : e.Label;
    if (files) out += base::Sprintf("  %10d files  %s\n", e.Inodes, name);
    else out += base::Sprintf("  %10s  %8d files  %s\n", textfmt::humanBytes(e.Bytes), e.Inodes, name);
  }
  if (remainder > 0) {
    if (files) out += base::Sprintf("  %10d files  (everything else)\n", remainder);
    else out += base::Sprintf("  %10s            (everything else)\n", textfmt::humanBytes(remainder));
  }
}

std::string UsageBreakdownView::Text() const {
  // The field named Breakdown hides the type of that name inside this struct, hence the qualified
  // name below.
  if (!Breakdown) return base::Sprintf("%s: not measured yet (next walk in the %s window)", Account, Window);
  const telemetry::Breakdown& b = *Breakdown;
  // The status shown is the view's own. The time layout is written as a sample date, so 03:41:09
  // UTC on 2 March 2026 prints as "2026-03-02 03:41 UTC".
  std::string out = base::Sprintf("%s \u2014 %s over %d files, measured %s (%s)\n", b.Account,
                                  textfmt::humanBytes(b.Bytes), b.Inodes,
                                  b.GeneratedAt.Format("2006-01-02 15:04 MST"), Status);
  writeUsageList(out, "LARGEST FOLDERS", b.Folders, b.OtherBytes, false);
  // Walk keeps no remainder for mailboxes, so zero is passed and the closing line is left out.
  writeUsageList(out, "MAILBOXES", b.Mailboxes, 0, false);
  writeUsageList(out, "MOST FILES", b.Hotspots, b.OtherInodes, true);
  for (const std::string& w : b.Warnings) out += base::Sprintf("! %s\n", w);
  while (out.ends_with('\n')) out.pop_back();
  return out;
}

std::string UsageSweepView::Text() const {
  // Here Skipped holds the whole list, none of it examined, so the wording differs from the
  // "already current" below.
  if (Run.Status == "outside_window")
    return base::Sprintf("skipped: outside the %s window \u2014 %d account(s) stay due", Window, Run.Skipped);
  std::string out = base::Sprintf("%s: %d of %d accounts measured, %d already current, %d ms", Run.Status, Run.Walked,
                                  Run.Accounts, Run.Skipped, Run.TookMS);
  for (const std::string& w : Run.Warnings) out += base::Sprintf("\n! %s", w);
  return out;
}

}  // namespace kelvra::telemetry
