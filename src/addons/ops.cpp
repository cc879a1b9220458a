/*
 * Carries out the addon operations on one node: each call loads the node record, finds the driver
 * by name, and answers with a view built from both. The mutations check their input first, then
 * let the driver do the package work, change the record in memory, and hand it to commit, which
 * saves it and applies the firewall. Install and remove also end in the node-wide reconcile, while
 * a change of allowlist alone does not. A driver error returns before commit, so the saved record
 * keeps its earlier state.
 */
#include "addons/ops.hpp"

#include "base/fmt.hpp"
#include "firewall/desired.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::addons {

namespace {

using base::Sprintf;

// What an operation works on: its own copy of the node record, and a driver that is only borrowed
// and not freed here.
struct Loaded {
  state::NodeState node;
  addonDriver* driver = nullptr;
};

// The node record and the driver; with `root`, only for the root user.
base::Result<Loaded> load(std::string_view name, bool root) {
  // Checked before the node record is read, so a caller who is not root gets that error first.
  if (root)
    if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto driver = addonDriverFor(name);
  if (!driver) return base::Fail(driver.error());
  return Loaded{std::move(*node), *driver};
}

// Shared by remove and allow, so both answer a missing record with the same code and field.
base::Error notInstalled(std::string_view name) {
  return opreg::Fail("not_found", "addon", Sprintf("%s is not installed on this node", name));
}

// Replaces the list, it does not add to it: an empty `from` closes the ports. With the label "ui"
// only that port changes; without a label every port of the record does.
void setAllowlist(Addon& record, const std::vector<std::string>& from, std::string_view label = "") {
  for (AddonPort& p : record.Ports)
    if (label.empty() || p.Label == label) p.AllowFrom = from;
}

// Saves the node record and applies the firewall; with `converge`, runs the
// node-wide reconcile after them. The first error ends it.
base::Error commit(opreg::Ctx& ctx, state::NodeState& node, bool converge) {
  // The record is saved before the firewall is applied, so an error from the later steps leaves
  // the new record on disk; nothing here rolls it back.
  if (auto saved = node.Save(); !saved) return saved.error();
  if (auto applied = firewall::ApplyFirewall(&ctx, node); !applied) return applied.error();
  if (converge) return lifecycle::reconcile(ctx, node);
  return nullptr;
}

// One indented line for each failed row, with the name padded to 16 columns; an empty string means
// that all rows passed.
std::string preflightFailures(const std::vector<AddonCheck>& rows) {
  std::vector<std::string> lines;
  for (const AddonCheck& c : rows)
    if (!c.OK) lines.push_back(Sprintf("  %-16s %s", c.Name, c.Detail));
  return textfmt::Join(lines, "\n");
}

}  // namespace

// Covers every known addon, installed or not. The driver lookup is not checked for an error
// because the names come from addonNames itself.
base::Result<AddonList> addonList(opreg::Ctx&, const AddonListParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  AddonList out;
  for (const std::string& name : addonNames()) out.Addons.push_back(addonViewOf(*node, **addonDriverFor(name), true));
  return out;
}

// Loads without the root check, so other users can ask for the status.
base::Result<AddonView> addonStatus(opreg::Ctx&, const AddonStatusParams& p) {
  auto l = load(p.Addon, false);
  if (!l) return base::Fail(l.error());
  return addonViewOf(l->node, *l->driver, true);
}

// Without Force, an addon that has a record is not installed again: an empty Allow changes
// nothing, and a given one only updates the firewall. Otherwise the order is preflight, driver,
// record, commit.
base::Result<AddonView> addonInstall(opreg::Ctx& ctx, const AddonInstallParams& p) {
  auto l = load(p.Addon, true);
  if (!l) return base::Fail(l.error());
  state::NodeState& node = l->node;
  addonDriver& driver = *l->driver;
  const std::string name = driver.Name();
  // Parsed before anything is touched, so a bad address cannot leave a half-finished install.
  auto allow = parseAllowlist(p.Allow);
  if (!allow) return base::Fail(allow.error());

  const Addon* have = node.FindAddon(name);
  if (have && !p.Force) {
    if (allow->empty()) {
      ctx.Logf("%s is already present (%s) \xE2\x80\x94 nothing to do", name, have->Version.empty() ? "-" : have->Version);
      return addonViewOf(node, driver, false);
    }
    // Edits the record inside `node`, which is what commit saves.
    setAllowlist(*node.FindAddon(name), *allow);
    if (base::Error err = commit(ctx, node, false)) return base::Fail(err);
    ctx.Logf("%s is already present (%s); the firewall allowlist was updated", name,
             have->Version.empty() ? "-" : have->Version);
    return addonViewOf(node, driver, false);
  }

  // Runs for a forced reinstall too, and reports all failed rows at once instead of stopping at
  // the first.
  std::string failed = preflightFailures(driver.Preflight(node, p));
  if (!failed.empty())
    return base::Fail(opreg::Fail("addon_preflight_failed", "addon",
                                  Sprintf("%s cannot be installed on this node:\n%s", name, failed)));

  // A copy, so the driver can fill it in without touching the node until SetAddon. A forced
  // reinstall starts from the existing record and so keeps its allowlist unless a new one is
  // given.
  Addon record = have ? *have : Addon{.Name = name, .Ports = driver.Ports()};
  if (!allow->empty()) setAllowlist(record, *allow);
  ctx.Logf("installing %s", name);
  // The install error is what the caller gets; a failure of the cleanup is only logged, so it
  // cannot hide the cause.
  if (base::Error err = driver.Install(ctx, node, p, record)) {
    ctx.Warnf("warning: %s failed to install; undoing what it left behind", name);
    if (base::Error undo = driver.Remove(ctx, node, record))
      ctx.Warnf("warning: the cleanup after that failure was itself incomplete: %v", undo);
    return base::Fail(err);
  }
  record.Installed = textfmt::nowRFC3339();
  node.SetAddon(record);
  if (base::Error err = commit(ctx, node, true)) return base::Fail(err);
  // Names each port that nobody can reach yet, for instance 3035/tcp (ui), with the command that
  // opens it.
  for (const AddonPort& port : record.Ports)
    if (port.AllowFrom.empty())
      ctx.Logf("port %d/%s (%s) is open to nobody \xE2\x80\x94 allow an address with: kelvctl addon allow %s --from <ip>",
               port.Port, port.Protocol(), port.Label, name);
  ctx.Logf("%s %s installed", name, record.Version);
  return addonViewOf(node, driver, false);
}

// The driver removes the software first and the record goes after it. If the driver fails, the
// record stays and the removal can be run again.
base::Result<AddonView> addonRemove(opreg::Ctx& ctx, const AddonRemoveParams& p) {
  auto l = load(p.Addon, true);
  if (!l) return base::Fail(l.error());
  state::NodeState& node = l->node;
  addonDriver& driver = *l->driver;
  const Addon* have = node.FindAddon(driver.Name());
  if (!have) return base::Fail(notInstalled(driver.Name()));
  if (p.KeepPackages) {
    ctx.Logf("--keep-packages: %s stays installed, this node only forgets it", driver.Name());
  } else {
    // A copy of its own, because the driver also gets the node and may change it.
    Addon record = *have;
    if (base::Error err = driver.Remove(ctx, node, record)) return base::Fail(err);
  }
  // Dropped before commit, so that the firewall is built from a node without this addon's ports.
  node.RemoveAddon(driver.Name());
  if (base::Error err = commit(ctx, node, true)) return base::Fail(err);
  ctx.Logf("%s removed; its ports are closed again", driver.Name());
  return addonViewOf(node, driver, false);
}

base::Result<AddonView> addonAllow(opreg::Ctx& ctx, const AddonAllowParams& p) {
  auto l = load(p.Addon, true);
  if (!l) return base::Fail(l.error());
  state::NodeState& node = l->node;
  addonDriver& driver = *l->driver;
  Addon* record = node.FindAddon(driver.Name());
  if (!record) return base::Fail(notInstalled(driver.Name()));
  auto from = parseAllowlist(p.From);
  if (!from) return base::Fail(from.error());
  // An unknown label would match no port in setAllowlist and look like success, so it is refused
  // here.
  if (!p.Label.empty() && !record->Port(p.Label).Found)
    return base::Fail(
        opreg::Fail("not_found", "label", Sprintf("%s has no port labelled %q", driver.Name(), p.Label)));
  // An empty From closes the chosen ports; an empty Label chooses them all.
  setAllowlist(*record, *from, p.Label);
  if (base::Error err = commit(ctx, node, false)) return base::Fail(err);
  if (from->empty())
    ctx.Logf("%s: the allowlist is empty; its ports are closed from outside", driver.Name());
  else
    ctx.Logf("%s: reachable from %s", driver.Name(), textfmt::Join(*from, ", "));
  return addonViewOf(node, driver, false);
}

}  // namespace kelvra::addons
