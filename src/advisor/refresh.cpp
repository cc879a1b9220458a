// node.advisor.refresh: the seven measurements in order, each when due and
// when the node has its role, one save, and the advisory rows.
#include "advisor/refresh.hpp"

#include <algorithm>
#include <chrono>

#include "advisor/advisory.hpp"
#include "advisor/cache.hpp"
#include "advisor/hooks.hpp"
#include "advisor/rows.hpp"
#include "base/fmt.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::advisor {

namespace {

constexpr base::Duration kReplicationWindow{10 * base::Duration::Minute};
constexpr base::Duration kAppsWindow{1 * base::Duration::Hour};

bool hasRole(const state::NodeState& node, std::string_view role) {
  return std::find(node.Roles.begin(), node.Roles.end(), role) != node.Roles.end();
}

}  // namespace

// One shared object, built on the first call and handed out by reference, so a change made through
// it holds for every later pass until it is put back.
advisorSourceSet& advisorSources() {
  static advisorSourceSet s{
      .BlocklistZone = std::string(kBlocklistZone),
      .LookupBase = "https://check.spamhaus.org",
      .LifecycleBase = "https://endoflife.date",
      .BlocklistDeadline = base::Duration(20 * base::Duration::Second),
      .LifecycleTimeout = base::Duration(10 * base::Duration::Second),
  };
  return s;
}

std::string AdvisorView::Text() const {
  std::string out = Measured.empty()
                        ? std::string("nothing was due \u2014 every measurement is still fresh (--force to re-measure)")
                        : base::Sprintf("measured: %s (%s)", textfmt::Join(Measured, ", "), Took);
  out += "\n";
  // The widths are minimums: a short name is padded to 16 columns, a longer one is printed whole
  // and pushes its detail to the right.
  for (const NodeCheck& row : Checks) out += base::Sprintf("[%-4s] %-16s %s\n", row.Severity, row.Name, row.Detail);
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<AdvisorView> advisorRefresh(opreg::Ctx& ctx, const AdvisorRefreshParams& p) {
  // Both refusals, not being root and having no node state, come before the first probe, so
  // neither leaves a half-updated cache.
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  const auto start = std::chrono::steady_clock::now();
  const AdvisorHooks& hooks = advisorHooks();
  AdvisorCache cache = LoadAdvisorCache();
  AdvisorView view;
  auto due = [&](const AdvisorProbe& probe, base::Duration interval) {
    // Stale is false for a section that was never measured, so Measured has to be asked as well or
    // a new node would never get its first measurement.
    return p.Force || !probe.Measured() || probe.Stale(interval);
  };
  // The names do double duty: an empty list also means there is nothing to save. A section that is
  // measured without calling this could be lost.
  auto measured = [&](const char* name) { view.Measured.emplace_back(name); };

  if (due(cache.RBL.Probe, kRBLWindow)) {
    cache.RBL = measureBlocklist(ctx, *node);
    measured("ip reputation");
  }
  if (due(cache.EOL.Probe, kEOLWindow)) {
    cache.EOL = measureRuntimeEOL(ctx, *node);
    measured("runtime support");
  }
  if (hooks.sshProbe && due(cache.SSH.Probe, kSSHWindow)) {
    cache.SSH = hooks.sshProbe();
    measured("ssh exposure");
  }
  if (hooks.mailProbe && hasRole(*node, "mail") && due(cache.Mail.Probe, kMailWindow)) {
    cache.Mail = hooks.mailProbe();
    measured("mail exposure");
  }
  if (hooks.measureOpcache && due(cache.Opcache.Probe, kOpcacheWindow)) {
    // The old section's cursor goes in as an argument, and the whole section is then replaced by
    // the result.
    cache.Opcache = hooks.measureOpcache(ctx, cache.Opcache.NextAfter);
    measured("opcache");
  }
  if (hooks.measureReplication && hasRole(*node, "dns") && due(cache.Replication.Probe, kReplicationWindow)) {
    cache.Replication = hooks.measureReplication(&ctx, cache.Replication);
    // Runs only after a new measurement and gets the fresh section, not the cached one.
    if (hooks.renotifyBehind) hooks.renotifyBehind(&ctx, cache.Replication);
    measured("dns replication");
  }
  if (hasRole(*node, "web") && due(cache.Apps.Probe, kAppsWindow)) {
    cache.Apps = measureApps(ctx, base::Time::Now().UTC());
    measured("applications");
  }
  // A failed save ends the call before any row is assembled.
  if (!view.Measured.empty())
    if (base::Error err = SaveAdvisorCache(cache)) return base::Fail(err);

  for (NodeCheck& row : advisoryChecks(*node)) view.Checks.push_back(enrich(node->Hostname, std::move(row)));
  int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  constexpr int64_t ms = base::Duration::Millisecond;
  // Rounds to whole milliseconds, halves up: 1,234,567,890 ns becomes 1.235s. The time includes
  // assembling the rows.
  view.Took = base::Duration((took + ms / 2) / ms * ms).String();
  return view;
}

void registerAdvisorRefresh() {
  opreg::Register<AdvisorRefreshParams, AdvisorView>(
      {.Name = "node.advisor.refresh", .Summary = "Re-measure the advisor's cached checks", .Method = "POST",
       .Path = "/v1/node/advisor/refresh", .CLI = "advisor refresh", .Mutates = true},
      advisorRefresh);
}

}  // namespace kelvra::advisor
