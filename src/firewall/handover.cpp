/*
 * Reports which provider runs the node's firewall and moves that job from one provider to another.
 * nodeFirewallProviderSet checks the request, then applies the current provider again, starts a
 * hand-over, or passes an unfinished one to resolveHandover. completeHandover does the forward
 * steps; when one fails, rolledBack calls handBack, which runs them in the other direction. The
 * Handover record in the node's firewall section links these steps: it is saved before the first
 * provider step and cleared once one provider is in charge. A copy of the earlier section travels
 * along as the state to return to.
 */
#include "firewall/handover.hpp"

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "firewall/desired.hpp"
#include "firewall/machine.hpp"
#include "firewall/watch.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"
#include "opreg/registry.hpp"

namespace kelvra::firewall {
namespace {

// Requests are lower-cased before they are looked up here, so entries must be lower case. The same
// list, in this order, is what users see as the known providers.
const std::vector<std::string> kKnown = {"nftables", "cpguard"};

// Called once nftables is in charge. By then the packet filter is already in place, so a failure
// here is a warning and does not turn the switch into an error.
void WatchersBack(opreg::Ctx& ctx, const state::NodeState& node) {
  if (base::Error e = reconcileFail2ban(&ctx, node)) ctx.Warnf("warning: the log watchers did not come back: %v", e);
}

// The view is built after the change, so its ports and drift describe the provider now in charge;
// from and changed add what the call did.
base::Result<FirewallProvider> finishHandoverView(const state::NodeState& node, const std::string& from, bool changed) {
  auto v = firewallProviderView(node);
  if (!v) return v;
  v->From = from;
  v->Changed = changed;
  return v;
}

// Puts `from` back in charge with the previous firewall section.
base::Error handBack(opreg::Ctx& ctx, state::NodeState& node, Provider& from, Provider& to, const std::string& reason,
                     const state::FirewallConfig& previous) {
  // The record is where stop writes its reason, so without one there is nothing to mark and the
  // way back is not started.
  if (!node.Firewall.Handover)
    return base::Errorf("%s; there is no hand-over marked on this node to go back from", reason);
  // A copy is needed because assigning previous to the section below also drops the record, and a
  // failed save has to put it back.
  state::FirewallHandover kept = *node.Firewall.Handover;
  firewallMachine& m = Machine();
  CtxLog log(&ctx);
  // The model to restore is worked out from the earlier section on a copy. The real node keeps the
  // new provider and the mark until both steps back have succeeded.
  state::NodeState back = node;
  back.Firewall = previous;
  Desired want = firewallDesired(&ctx, back);
  // Writes the reason into the record and saves it, leaving the hand-over marked. The saved text
  // joins the first failure and the failed step back, so a later view shows both. If the save
  // fails too, that is only a warning, and the caller still gets the incomplete error.
  auto stop = [&](const std::string& step, const base::Error& e) {
    node.Firewall.Handover->Failure = base::Sprintf("%s; going back, %s: %v", reason, step, e);
    if (base::Error se = m.SaveNode(node))
      ctx.Warnf("warning: the node file could not record why the hand-over stopped: %v", se);
    return opreg::Fail(
        "firewall_handover_incomplete", "provider",
        base::Sprintf("%s, and the way back failed too: %s: %v. The node file marks the hand-over from %s to %s "
                      "unfinished, and every firewall apply is refused until it is resolved: `kelvctl firewall provider "
                      "set %s` goes back, `kelvctl firewall provider set %s` tries the move again",
                      reason, step, e, kept.From, kept.To, kept.From, kept.To));
  };
  // The returning provider applies its rules before the other one withdraws, so the node is not
  // left without a filter between the two steps. If this apply fails, the other provider is not
  // asked to withdraw.
  if (auto r = from.Apply(log, want); !r) return stop(base::Sprintf("%s did not take the model back", from.Name()), r.error());
  if (auto r = to.Withdraw(log); !r) return stop(base::Sprintf("%s did not let go", to.Name()), r.error());
  if (from.Name() == "nftables") WatchersBack(ctx, back);
  // Both callers hand in a section without a Handover record, so this one assignment restores the
  // settings and clears the mark.
  node.Firewall = previous;
  if (base::Error e = m.SaveNode(node)) {
    node.Firewall.Handover = kept;
    return base::Errorf(
        "%s; %s is back in charge, but the node file could not be rolled back (run `kelvctl firewall provider set %s`): "
        "%w",
        reason, from.Name(), from.Name(), e);
  }
  return {};
}

// Returns an error even when the way back worked, because the requested change did not happen. The
// code tells the two outcomes apart: firewall_provider_failed means the old state is back, and an
// error from handBack is passed on as it is.
base::Error rolledBack(opreg::Ctx& ctx, state::NodeState& node, Provider& from, Provider& to, const std::string& reason,
                       const state::FirewallConfig& previous) {
  if (base::Error e = handBack(ctx, node, from, to, reason, previous)) return e;
  ctx.Warnf("%s \xE2\x80\x94 rolled back: %s manages this node's firewall again", reason, from.Name());
  return opreg::Fail("firewall_provider_failed", "provider",
                     base::Sprintf("%s. Rolled back: %s manages this node's firewall again, and the node file is as it was",
                                   reason, from.Name()));
}

// Expects node to name the new provider already and to carry the Handover record, which handBack
// needs if a step fails. previous is the section to restore, naming the old provider.
base::Result<FirewallProvider> completeHandover(opreg::Ctx& ctx, state::NodeState& node, Provider& from, Provider& to,
                                                const state::FirewallConfig& previous) {
  CtxLog log(&ctx);
  Desired want = firewallDesired(&ctx, node);
  // A failed apply may have left part of its rules behind, so the way back also withdraws the new
  // provider and does not just stop here.
  if (auto r = to.Apply(log, want); !r)
    return base::Fail(
        rolledBack(ctx, node, from, to, base::Sprintf("%s did not take the model: %v", to.Name(), r.error()), previous));
  if (auto r = from.Withdraw(log); !r)
    return base::Fail(
        rolledBack(ctx, node, from, to, base::Sprintf("%s did not let go: %v", from.Name(), r.error()), previous));
  ctx.Logf("%s has withdrawn; %s manages this node's firewall", from.Name(), to.Name());
  if (to.Name() == "nftables") WatchersBack(ctx, node);
  // The mark is cleared only after the old provider has let go. If the save then fails, running
  // the same command again with the mark still on file leads to resolveHandover, which repeats the
  // steps and finishes.
  node.Firewall.Handover.reset();
  if (base::Error e = Machine().SaveNode(node))
    return base::Fail(base::Errorf("%s manages this node's firewall, but the node file could not be told the hand-over is "
                                   "finished (run `kelvctl firewall provider set %s` again): %w",
                                   to.Name(), to.Name(), e));
  return finishHandoverView(node, from.Name(), true);
}

// Settles a marked hand-over in one of two directions: asking for h.To finishes it, asking for
// h.From reverses it. A third provider is refused, since it would leave two half-finished moves.
base::Result<FirewallProvider> resolveHandover(opreg::Ctx& ctx, state::NodeState& node, const std::string& requested,
                                               const state::FirewallHandover& h) {
  if (requested != h.From && requested != h.To)
    return base::Fail(handoverRefusal(h.From, h.To, h.Started, h.Failure));
  // The record holds only the names, the start time and the failure, not the old section. The
  // section to go back to is therefore rebuilt from the current one with the old provider's name
  // and no mark.
  state::FirewallConfig from_section = node.Firewall;
  from_section.Provider = h.From;
  from_section.Handover.reset();
  // The provider is looked up from a node, so each side gets its own copy naming it. The node
  // itself stays unchanged until a direction is chosen.
  state::NodeState from_node = node;
  from_node.Firewall = from_section;
  state::NodeState to_node = node;
  to_node.Firewall.Provider = h.To;
  auto from = firewallProviderFor(from_node);
  if (!from) return base::Fail(from.error());
  auto to = firewallProviderFor(to_node);
  if (!to) return base::Fail(to.error());
  if (requested == h.To) {
    ctx.Logf("finishing the hand-over from %s to %s", h.From, h.To);
    node.Firewall.Provider = h.To;
    // The fit is tested again here, before the new provider is asked to do anything. A refusal
    // leaves the saved mark as it was.
    if (base::Error e = refuseIfTheModelDoesNotFit(&ctx, node, **to)) return base::Fail(e);
    return completeHandover(ctx, node, **from, **to, from_section);
  }
  std::string reason = base::Sprintf("reversing the hand-over from %s to %s", h.From, h.To);
  ctx.Logf("%s", reason);
  // Here going back is what was asked for, so handBack is called directly and its success is
  // reported as success, unlike in rolledBack.
  if (base::Error e = handBack(ctx, node, **from, **to, reason, from_section)) return base::Fail(e);
  // The provider that gave up control is h.To, so a reversed move from nftables to cpguard reads
  // "handed over cpguard -> nftables".
  return finishHandoverView(node, h.To, true);
}

}  // namespace

// Puts the provider's abilities, the ports the node should open and the ports found live side by
// side. If the live state cannot be read, the whole view fails instead of showing empty ports.
base::Result<FirewallProvider> firewallProviderView(const state::NodeState& node) {
  auto provider = firewallProviderFor(node);
  if (!provider) return base::Fail(provider.error());
  Caps caps = (*provider)->Caps();
  FirewallProvider v;
  v.Provider = (*provider)->Name();
  v.Renders = caps.Renders;
  v.Watcher = caps.Watcher;
  v.Gaps = firewallGaps(caps);
  if (const auto& h = node.Firewall.Handover) v.Handover = FirewallHandoverView{h->From, h->To, h->Started, h->Failure};
  v.Known = kKnown;
  v.Desired = PortTokens(firewallDesired(nullptr, node).Ports);
  auto live = (*provider)->Read();
  if (!live) return base::Fail(live.error());
  v.Present = live->Present;
  v.Active = live->Active;
  v.PortsEnforced = live->PortsEnforced;
  v.Ports = live->Ports;
  v.Detail = live->Detail;
  auto has = [](const std::vector<std::string>& list, const std::string& t) {
    return std::find(list.begin(), list.end(), t) != list.end();
  };
  // Drift lists differences in both directions, missing ports first. With 22/tcp and 80/tcp
  // desired and 22/tcp and 8080/tcp live, it holds 80/tcp, then 8080/tcp.
  for (const auto& t : v.Desired)
    if (!has(v.Ports, t)) v.Drift.push_back(t);
  for (const auto& t : v.Ports)
    if (!has(v.Desired, t)) v.Drift.push_back(t);
  return v;
}

// A port with an empty From list is open to every source and fits any provider. Only ports limited
// to named sources need PerSourcePorts, so a node without such ports passes for both kinds.
base::Error refuseIfTheModelDoesNotFit(const opreg::Ctx*, const state::NodeState& node, const Provider& provider) {
  if (provider.Caps().PerSourcePorts) return {};
  std::vector<Port> named;
  for (const auto& p : firewallDesired(nullptr, node).Ports)
    if (!p.From.empty()) named.push_back(p);
  if (named.empty()) return {};
  return opreg::Fail(
      "firewall_provider_cannot_carry_model", "provider",
      base::Sprintf("%s cannot carry this node's port model: %s %s open only to named sources, and this backend has one "
                    "flat list of ports for every source \xE2\x80\x94 enforcing it would either put those ports on the "
                    "internet or stop the panel reaching this node. Read them with `kelvctl firewall show`; the packet "
                    "filter stays with nftables",
                    provider.Name(), PortSummary(named), PortTokens(named).size() == 1 ? "is" : "are"));
}

std::string FirewallProvider::Text() const {
  std::string out = base::Sprintf("provider    %s%s\n", Provider,
                                  Renders ? " (Kelvra renders the ruleset)" : " (Kelvra has withdrawn)");
  // From is also set when the same provider is applied again, so Changed decides whether a move is
  // shown.
  if (!From.empty() && Changed) out += base::Sprintf("handed over %s -> %s\n", From, Provider);
  if (Handover) {
    out += base::Sprintf(
        "UNFINISHED  hand-over %s -> %s \xE2\x80\x94 every firewall apply is refused until it is resolved\n",
        Handover->From, Handover->To);
    if (!Handover->Failure.empty()) out += base::Sprintf("stopped     %s\n", Handover->Failure);
    out += base::Sprintf("resolve     kelvctl firewall provider set %s (finish) or %s (go back)\n", Handover->To,
                         Handover->From);
  }
  out += base::Sprintf("installed   %s\n", Present ? "yes" : "no");
  out += base::Sprintf("filtering   %s\n", Active ? "yes" : "no");
  out += base::Sprintf("ports       %s, %d opening%s\n", PortsEnforced ? "enforced" : "NOT enforced",
                       static_cast<int64_t>(Ports.size()), Ports.size() == 1 ? "" : "s");
  out += base::Sprintf("watcher     %s\n", Watcher);
  out += base::Sprintf("known       %s\n", textfmt::joinOr(Known, ""));
  if (!Drift.empty()) out += base::Sprintf("drift       %s\n", textfmt::joinOr(Drift, ""));
  // Only the first gap carries the label; the others get 11 blanks and a space, which lines them
  // up with the values above.
  for (size_t i = 0; i < Gaps.size(); i++) out += base::Sprintf("%-11s %s\n", i == 0 ? "gaps" : "", Gaps[i].Text);
  if (!Detail.empty()) out += "\n" + Detail + "\n";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

base::Result<FirewallProvider> nodeFirewallProvider(opreg::Ctx&, const NodeFirewallProviderParams&) {
  auto node = Machine().LoadNode();
  if (!node) return base::Fail(node.error());
  return firewallProviderView(*node);
}

// Checks run from cheap to costly, and nothing is saved until the name is known, the provider can
// be built and the port model fits it.
base::Result<FirewallProvider> nodeFirewallProviderSet(opreg::Ctx& ctx, const NodeFirewallProviderSetParams& p) {
  firewallMachine& m = Machine();
  if (base::Error e = m.RequireRoot()) return base::Fail(e);
  std::string requested = base::ascii::ToLower(base::ascii::TrimSpace(p.Provider));
  if (std::find(kKnown.begin(), kKnown.end(), requested) == kKnown.end())
    return base::Fail(opreg::Fail(
        "unknown_firewall_provider", "provider",
        base::Sprintf("%q is not a firewall provider this version has \xE2\x80\x94 known providers are %s", p.Provider,
                      textfmt::joinOr(kKnown, ""))));
  auto node = m.LoadNode();
  if (!node) return base::Fail(node.error());
  if (node->Firewall.Handover) {
    // A copy, because resolving clears the record inside the node while the names in h are still
    // needed for the result.
    state::FirewallHandover h = *node->Firewall.Handover;
    return resolveHandover(ctx, *node, requested, h);
  }
  std::string old_name = node->Firewall.Backend();
  // Taken before the port filter and provider are edited, so that restoring it undoes both
  // changes.
  state::FirewallConfig previous = node->Firewall;
  state::NodeState old_node = *node;
  auto old_provider = firewallProviderFor(old_node);
  if (!old_provider) return base::Fail(old_provider.error());
  // "off" is stored as such, any other value clears the setting, and an empty parameter leaves the
  // stored value alone.
  if (!p.PortFilter.empty()) node->Firewall.CPGuard.PortFilter = p.PortFilter == "off" ? "off" : "";
  node->Firewall.Provider = requested;
  auto new_provider = firewallProviderFor(*node);
  if (!new_provider) return base::Fail(new_provider.error());
  if (base::Error e = refuseIfTheModelDoesNotFit(&ctx, *node, **new_provider)) return base::Fail(e);
  // Nobody has to let go here, so no hand-over is marked: the node is saved and the rules applied.
  // If the apply fails, the earlier section is written back to the node file.
  if (requested == old_name) {
    if (base::Error e = m.SaveNode(*node)) return base::Fail(e);
    CtxLog log(&ctx);
    if (auto r = (*new_provider)->Apply(log, firewallDesired(&ctx, *node)); !r) {
      node->Firewall = previous;
      if (base::Error e = m.SaveNode(*node)) ctx.Warnf("warning: the node file could not be put back: %v", e);
      return base::Fail(r.error());
    }
    if (requested == "nftables") WatchersBack(ctx, *node);
    return finishHandoverView(*node, old_name, false);
  }
  node->Firewall.Handover = state::FirewallHandover{old_name, requested, base::Time::Now().UTC().RFC3339(), ""};
  if (base::Error e = m.SaveNode(*node)) return base::Fail(e);
  return completeHandover(ctx, *node, **old_provider, **new_provider, previous);
}

void registerFirewallProvider() {
  opreg::Register<NodeFirewallProviderParams, FirewallProvider>(
      {.Name = "node.firewall.provider", .Summary = "Show which backend manages this node's firewall", .Method = "GET",
       .Path = "/v1/node/firewall/provider", .CLI = "firewall provider"},
      nodeFirewallProvider);
  // Shares its path with the read operation above and differs by method: GET shows the provider,
  // PUT changes it.
  opreg::Register<NodeFirewallProviderSetParams, FirewallProvider>(
      {.Name = "node.firewall.provider.set", .Summary = "Hand this node's firewall to another backend", .Method = "PUT",
       .Path = "/v1/node/firewall/provider", .CLI = "firewall provider set", .Mutates = true, .Destructive = true,
       .AIHidden = true},
      nodeFirewallProviderSet);
}

}  // namespace kelvra::firewall
