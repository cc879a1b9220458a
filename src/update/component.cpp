/*
 * Upgrades the installed components that the platform builds itself to the versions apt offers on
 * the node's channel. The request handler checks root and the package source, turns the package
 * text into a selection, refreshes the apt lists and hands over to the delivery loop. For each
 * package that loop simulates the upgrade, screens the resulting plan by origin, and then either
 * reports it or installs it through the verified install. One update trust state, loaded under a
 * lock, is shared by the whole loop and saved at its end. Problems with one package are collected
 * as text, so the remaining packages still get their turn.
 */
#include "update/component.hpp"

#include <algorithm>
#include <optional>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/node.hpp"
#include "state/tables.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/chain.hpp"
#include "update/lines.hpp"
#include "update/origins.hpp"
#include "update/pin.hpp"
#include "update/register.hpp"
#include "update/repo.hpp"
#include "update/trust.hpp"
#include "update/upkeep.hpp"
#include "update/verify.hpp"

namespace kelvra::update {

std::vector<std::string> parseDeliveryPackages(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view raw : splitAt(text, ",")) {
    std::string item(base::ascii::TrimSpace(raw));
    // Matching is by exact name after trimming, so unknown names and empty items drop out
    // silently; the caller has to notice when nothing is left.
    if (item.empty() || !state::IsDeliveredComponentPackage(item)) continue;
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(std::move(item));
  }
  return out;
}

std::string deliveryLine(const std::string& name, const std::string& from, const std::string& to,
                         const std::vector<aptChange>& own, std::string_view suffix) {
  std::string line = base::Sprintf("%s %s -> %s", name, from, to);
  // A plan with a single own build needs no suffix. With proftpd-core and proftpd-mod-crypto in
  // the plan and name proftpd-core, the line gains " (with proftpd-mod-crypto)".
  if (own.size() >= 2) {
    std::vector<std::string> others;
    for (const aptChange& c : own)
      if (c.Name != name) others.push_back(c.Name);
    line += " (with " + textfmt::Join(others, ", ") + ")";
  }
  return line + std::string(suffix);
}

base::Result<Delivery> deliverComponents(const opreg::Ctx* ctx, const state::NodeState& node, bool dryRun,
                                         const std::vector<std::string>& selection) {
  Delivery out;
  auto installed = installedPackages(state::DeliveredComponentPackages());
  if (!installed) return base::Fail(installed.error());
  if (installed->empty()) return out;
  // Taken before the load and held until return, so that loading, changing and saving the trust
  // state form one step for other holders of this lock.
  auto lock = LockUpdateTrust();
  if (!lock) return base::Fail(lock.error());
  auto loaded = LoadUpdateTrust();
  if (!loaded) return base::Fail(loaded.error());
  UpdateTrust trust = std::move(*loaded);
  // Built at the first real install and reused for later packages; a dry run never builds it. Once
  // it exists, its trust member is the state to record into and save.
  std::optional<repoTrust> rt;
  for (const std::string& pkg : *installed) {
    // An empty selection means every installed component.
    if (!selection.empty() && std::find(selection.begin(), selection.end(), pkg) == selection.end()) continue;
    const std::vector<std::string> args = {"install", "--only-upgrade", "-y", "-qq", pkg};
    // The simulation runs the very arguments of the later install behind -s, so the screened plan
    // describes the same request. --only-upgrade keeps apt from newly installing the named
    // package.
    std::vector<std::string> sim = {"-s", "-qq"};
    sim.insert(sim.end(), args.begin(), args.end());
    sys::Captured planned = aptOutput(sim);
    if (planned.err) {
      out.Failures.push_back(base::Sprintf("%s: %v", pkg, planned.err));
      continue;
    }
    const std::vector<aptChange> plan = parseAptChanges(planned.text);
    DeliverySplit split = splitByDelivery(node, plan);
    // One refusal drops the package's whole plan, including any deliveries in it, because apt
    // would carry out the plan as a unit.
    if (!split.Refusals.empty()) {
      for (const std::string& r : split.Refusals) {
        out.Failures.push_back(r);
        recordRefusal(ctx, rt ? rt->trust : trust, refuse("signature", "refusing the delivery: %s", r));
      }
      continue;
    }
    if (split.Deliveries.empty()) continue;
    // The report names the requested package if it is among the deliveries, otherwise the first
    // one. The pointer refers into split, which lives for this iteration only.
    const aptChange* change = &split.Deliveries.front();
    for (const aptChange& c : split.Deliveries)
      if (c.Name == pkg) change = &c;
    if (dryRun) {
      out.Delivered.push_back(deliveryLine(change->Name, change->From, change->To, split.Deliveries,
                                           " (not installed: dry run)"));
      continue;
    }
    if (!rt) {
      auto made = newRepoTrust(node, &trust);
      if (!made) return base::Fail(made.error());
      rt = std::move(*made);
    }
    const std::string actor = ctx ? ctx->Actor : std::string();
    if (base::Error err = verifiedAptInstall(ctx, *rt, args, plan, false, actor, "component delivery on this server"))
      out.Failures.push_back(base::Sprintf("%s: %v", pkg, err));
    else
      out.Delivered.push_back(deliveryLine(change->Name, change->From, change->To, split.Deliveries, ""));
  }
  // A failed save is only logged: packages may already be installed by now, and returning an error
  // would lose the report about them.
  if (!dryRun)
    if (base::Error err = (rt ? rt->trust : trust).Save())
      opreg::Logf(ctx, "could not write %s: %v", "/var/lib/kelvra/update-trust.json", err);
  return out;
}

base::Result<ComponentDeliveryView> nodeComponentDeliver(opreg::Ctx& ctx, const NodeComponentDeliverParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  if (node->Updates.RepoURL().empty())
    return base::Fail(opreg::Fail("invalid_state", "source", ErrNoPackageSource().Message()));
  const std::vector<std::string> selection = parseDeliveryPackages(p.Packages);
  // Text that names no known package must fail here. "nginx" parses to an empty selection, which
  // further down would mean all components instead of none.
  if (!p.Packages.empty() && selection.empty())
    return base::Fail(opreg::Fail(
        "invalid_parameter", "packages",
        base::Sprintf("none of %q is a package this platform delivers; it delivers %s", p.Packages,
                      textfmt::Join(state::DeliveredComponentPackages(), ", "))));
  ComponentDeliveryView v{.Channel = node->Updates.ChannelName(), .DryRun = p.DryRun};
  auto installed = installedPackages(state::DeliveredComponentPackages());
  if (!installed) return base::Fail(installed.error());
  for (const std::string& pkg : *installed)
    if (selection.empty() || std::find(selection.begin(), selection.end(), pkg) != selection.end())
      v.Candidates.push_back(pkg);
  // Also reached when the selected packages are known but not installed. That is a success with
  // empty lists, and apt is not contacted.
  if (v.Candidates.empty()) {
    ctx.Logf("no component this platform builds itself is installed on this server");
    return v;
  }
  // A dry run refreshes the lists too, since its simulation plans from them.
  ctx.Logf("refreshing package lists (channel %s)...", v.Channel);
  if (base::Error err = sys::RunV("apt-get", {"update", "-qq"})) return base::Fail(err);
  auto d = deliverComponents(&ctx, *node, p.DryRun, selection);
  if (!d) return base::Fail(d.error());
  v.Delivered = std::move(d->Delivered);
  v.Problems = std::move(d->Failures);
  // Partial success stays a success: one delivery and one problem return a view showing both. Only
  // problems without any delivery turn into an error.
  if (!v.Problems.empty() && v.Delivered.empty())
    return base::Fail(opreg::Fail("invalid_state", "component",
                                  base::Sprintf("no component could be delivered: %s", textfmt::Join(v.Problems, "; "))));
  return v;
}

std::string ComponentDeliveryView::Text() const {
  std::vector<std::string> lines = {"channel       " + Channel,
                                    "components    " + orNothing(Candidates, "none of the register's own builds are installed here")};
  // DryRun is tested first so that planned deliveries are never worded as done.
  if (DryRun && Delivered.empty())
    lines.push_back("result        dry run: nothing to deliver");
  else if (DryRun)
    lines.push_back(base::Sprintf("result        dry run: %d component(s) would be delivered",
                                  static_cast<int64_t>(Delivered.size())));
  else if (!Delivered.empty())
    lines.push_back(base::Sprintf("result        %d component(s) delivered", static_cast<int64_t>(Delivered.size())));
  else
    lines.push_back("result        already current");
  // Fourteen spaces line the entries up with the values after the labels above.
  for (const std::string& d : Delivered) lines.push_back("              " + d);
  for (const std::string& pr : Problems) lines.push_back("refused       " + pr);
  return textfmt::Join(lines, "\n");
}

void registerComponentDeliver() {
  opreg::Register<NodeComponentDeliverParams, ComponentDeliveryView>(
      {.Name = "node.component.deliver", .Summary = "Install the component versions this server's channel offers",
       .Method = "POST", .Path = "/v1/node/component/deliver", .CLI = "component deliver", .Mutates = true,
       .AIHidden = true},
      nodeComponentDeliver);
}

}  // namespace kelvra::update
