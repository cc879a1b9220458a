/*
 * Takes product packages back to older versions through apt, under a pin that keeps them there.
 * Targets are parsed first, then checked against what is installed and offered, then pinned,
 * simulated, verified and installed. The order matters: the package lists must be fresh before the
 * check, and the pin must be in place before the simulation. A refused simulation, verification or
 * install puts the previous pin back.
 */
#include "update/rollback.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "state/tables.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/chain.hpp"
#include "update/lines.hpp"
#include "update/origins.hpp"
#include "update/packages.hpp"
#include "update/trust.hpp"
#include "update/verify.hpp"
#include "update/versions.hpp"

namespace kelvra::update {
namespace {

// Used only for wording messages here; readPin and applyRollbackPin are not given a path.
constexpr const char* kPinFile = "/etc/apt/preferences.d/kelvra-pin";

// Ties a refusal to the rollback-to parameter. The refusal over a foreign pin file does not use
// it, since that one concerns "pin".
base::Error refusal(const std::string& code, const std::string& message) {
  return opreg::Fail(code, "rollback-to", message);
}

std::string joined(const std::vector<PinEntry>& targets, std::string_view sep) {
  std::vector<std::string> out;
  for (const PinEntry& t : targets) out.push_back(t.String());
  return textfmt::Join(out, sep);
}

}  // namespace

// All or nothing: the first bad item fails the whole text, so a caller never gets part of the
// list. For example "kelvra-agent=1.4.0, " gives one entry, as the blank item after the comma is
// skipped.
base::Result<std::vector<PinEntry>> parseRollbackTargets(std::string_view text) {
  std::vector<PinEntry> out;
  for (std::string_view raw : splitAt(text, ",")) {
    std::string_view item = base::ascii::TrimSpace(raw);
    if (item.empty()) continue;
    // The split is at the first "=", so any later one stays in the version.
    const size_t eq = item.find('=');
    std::string name, version;
    if (eq != std::string_view::npos) {
      name = std::string(base::ascii::TrimSpace(item.substr(0, eq)));
      version = std::string(base::ascii::TrimSpace(item.substr(eq + 1)));
    }
    // Catches "pkg" without a separator, "=1.4.0" without a name and "pkg=" without a version.
    if (eq == std::string_view::npos || name.empty() || version.empty())
      return base::Fail(refusal("invalid_parameter",
                                base::Sprintf("%q is not a target: write it as <package>=<version>", item)));
    if (!productPackage(name))
      return base::Fail(refusal(
          "invalid_parameter",
          base::Sprintf("%s is neither a %s* package nor a component this platform builds; this rolls back what "
                        "Kelvra delivers only",
                        name, "kelvra-")));
    out.push_back(PinEntry{std::move(name), std::move(version)});
  }
  // Reached with nothing collected when the text is empty or holds only commas and blanks.
  if (out.empty()) return base::Fail(refusal("invalid_parameter", "name at least one target as <package>=<version>"));
  return out;
}

// Stops at the first target that cannot be rolled back and changes nothing itself. It depends on
// apt's current lists, so the caller refreshes them beforehand.
base::Error checkRollbackFeasible(const opreg::Ctx* ctx, const std::string& channel,
                                  const std::vector<PinEntry>& targets) {
  const std::map<std::string, std::string> installed = installedVersions();
  for (const PinEntry& t : targets) {
    auto it = installed.find(t.Package);
    // A package that is known but has an empty version counts as not installed.
    if (it == installed.end() || it->second.empty())
      return refusal("invalid_parameter",
                     base::Sprintf("%s is not installed on this node, so there is nothing to roll back", t.Package));
    const std::vector<std::string> offered = aptVersions(t.Package);
    // The version must match an offered one character for character.
    if (std::find(offered.begin(), offered.end(), t.Version) == offered.end())
      return refusal("invalid_state",
                     base::Sprintf("channel %s does not carry %s %s, so it cannot be installed. Retention keeps the "
                                   "current version and three older ones; this one is past that. Available here: %s",
                                   channel, t.Package, t.Version, orNothing(offered, "nothing at all")));
    // A positive result means the target is newer. With 1.5.0 installed, 1.4.0 passes, 1.5.0 is
    // logged and passes, and 1.6.0 is refused.
    const int cmp = CompareVersions(t.Version, it->second);
    if (cmp == 0) {
      opreg::Logf(ctx, "%s is already at %s; the pin will hold it there", t.Package, it->second);
    } else if (cmp > 0) {
      return refusal("invalid_parameter",
                     base::Sprintf("%s %s is newer than the installed %s. This is the rollback path; to move forward "
                                   "run `kelvctl update`.",
                                   t.Package, t.Version, it->second));
    }
  }
  return nullptr;
}

// Returns one "name from -> to" line per product package changed, or an empty list when the
// targets are already in place.
base::Result<std::vector<std::string>> rollbackPackages(const opreg::Ctx* ctx, const state::NodeState& node,
                                                        const std::vector<PinEntry>& targets,
                                                        const std::string& actor) {
  const std::string channel = node.Updates.ChannelName();
  opreg::Logf(ctx, "refreshing package lists before rolling back (channel %s)...", channel);
  // Taken before the refresh and kept in scope until the function returns, so the check, the pin
  // and the install all happen under it.
  auto lock = LockUpdateTrust();
  if (!lock) return base::Fail(lock.error());
  if (base::Error err = sys::RunV("apt-get", {"update", "-qq"})) return base::Fail(err);
  // Runs before the pin is touched, so an infeasible target needs no undoing.
  if (base::Error err = checkRollbackFeasible(ctx, channel, targets)) return base::Fail(err);
  auto trust = LoadUpdateTrust();
  if (!trust) return base::Fail(trust.error());
  auto pin = readPin();
  if (!pin) return base::Fail(pin.error());
  if (pin->Foreign)
    return base::Fail(opreg::Fail("invalid_state", "pin",
                                  base::Sprintf("%s exists and was not written by kelvctl. Refusing to overwrite "
                                                "somebody's apt policy; move it aside first.",
                                                kPinFile)));
  // Kept as the state to return to; the failure helper below writes these entries back.
  const std::vector<PinEntry> previous = pin->Entries;
  if (base::Error err = applyRollbackPin(ctx, node, mergePins(previous, targets))) return base::Fail(err);
  // From here on every failure puts the previous pin back.
  auto fail = [&](base::Error err) -> base::Result<std::vector<std::string>> {
    // A failed restore is only logged, so the caller still receives the error that caused it.
    if (base::Error restored = applyRollbackPin(ctx, node, previous))
      opreg::Logf(ctx, "could not restore the previous pin: %v", restored);
    return base::Fail(err);
  };
  // With -y, apt refuses downgrades and changes to held packages unless these two options are
  // given, and this code holds its packages after each successful run.
  std::vector<std::string> args = {"install", "-y", "-qq", "--allow-downgrades", "--allow-change-held-packages"};
  for (const PinEntry& t : targets) args.push_back(t.String());
  std::vector<std::string> sim = {"-s", "-qq"};
  // The simulation is built from the install arguments themselves, so both ask apt for the same
  // thing.
  sim.insert(sim.end(), args.begin(), args.end());
  sys::Captured planned = aptOutput(sim);
  if (planned.err) return fail(planned.err);
  const plannedChanges plan = splitPlannedChanges(planned.text);
  // Product changes alone decide whether there is work to do and what is reported, while
  // verification further down gets the full plan.
  const std::vector<aptChange>& changes = plan.product;
  std::vector<std::string> lines;
  for (const aptChange& c : changes) lines.push_back(base::Sprintf("%s %s -> %s", c.Name, c.From, c.To));
  // No product package would change, so the pin stays and the hold is applied without an install.
  if (changes.empty()) {
    opreg::Logf(ctx, "already at %s; the pin is in place", joined(targets, ", "));
    if (base::Error err = holdKelvraPackages(ctx)) return base::Fail(err);
    return std::vector<std::string>{};
  }
  // Read from the simulated output, so a plan that removes packages is refused before anything is
  // installed.
  if (std::vector<std::string> removed = parseAptRemovals(planned.text); !removed.empty())
    return fail(refusal("invalid_state",
                        base::Sprintf("rolling back %s would REMOVE %s. Refusing: that is not a downgrade, it is an "
                                      "uninstall. Roll forward instead, or name the whole set.",
                                      joined(targets, ", "), textfmt::Join(removed, ", "))));
  opreg::Logf(ctx, "rolling back: %s", textfmt::Join(lines, ", "));
  auto rt = newRepoTrust(node, &*trust);
  if (!rt) return fail(rt.error());
  if (const std::string alongside = alongsideText(plan); !alongside.empty())
    opreg::Logf(ctx, "installing alongside, from the system's own sources: %s", alongside);
  // Checks plan.all, which means packages pulled in alongside the product ones are covered too.
  auto verified = verifyPlan(ctx, *rt, plan.all, true, actor, "kelvctl update --rollback-to " + joined(targets, ","));
  if (!verified) {
    // The refusal is recorded before the pin is restored, so a failed restore cannot keep it from
    // being noted.
    recordRefusal(ctx, rt->trust, verified.error());
    return fail(verified.error());
  }
  if (base::Error err = installVerifiedPlan(ctx, rt->trust, *verified, args)) return fail(err);
  // Set only once the install has succeeded. Failing to save it is logged and no more, because the
  // packages have already been replaced.
  rt->trust.LastVerifiedAt = base::Time::Now().UTC();
  if (base::Error err = rt->trust.Save())
    opreg::Logf(ctx, "could not write %s: %v", "/var/lib/kelvra/update-trust.json", err);
  if (base::Error err = holdKelvraPackages(ctx)) return base::Fail(err);
  opreg::Logf(ctx, "rolled back. The pin at %s holds these versions until the next rollout clears it.", kPinFile);
  for (const PinEntry& t : targets)
    if (t.Package == "kelvra-agent")
      opreg::Logf(ctx,
                  "NOTE: %s was rolled back to %s. If that version predates `kelvctl update --clear-pin`, the panel "
                  "cannot unpin this node remotely \xE2\x80\x94 the binary that would take the instruction is the one "
                  "just replaced. Recover on the node with: rm -f %s && kelvctl update --now",
                  t.Package, t.Version, kPinFile);
  // These lines were built from the simulation, not from the output of the real install.
  return lines;
}

}  // namespace kelvra::update
