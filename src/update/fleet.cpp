/*
 * Installs or pins Kelvra packages through apt, with the plan simulated and checked before
 * anything changes. RunFleetUpdate turns the command's words into checked values and hands them to
 * fleetUpdate, which works under the update-trust lock: it simulates the install, refuses unwanted
 * downgrades, runs the verified install and compares the package versions before and after. The
 * trust state is loaded once and saved after the plan has been judged or the install has run.
 * HoldGuard restores package holds however the run ends.
 */
#include "update/fleet.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "cli/flag.hpp"
#include "opreg/ctx.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/chain.hpp"
#include "update/packages.hpp"
#include "update/trust.hpp"
#include "update/verify.hpp"

namespace kelvra::update {
namespace {

// The odd cast discards the result of write even where the C library marks it as one that must be
// used. A short or failed write to stderr is let go.
void toStderr(std::string_view text) { (void)!::write(2, text.data(), text.size()); }

// A failed save is logged and goes no further, so it does not change the result of the run that
// called it.
void saveTrust(const opreg::Ctx* ctx, UpdateTrust& trust) {
  if (base::Error err = trust.Save())
    opreg::Logf(ctx, "could not write %s: %v", "/var/lib/kelvra/update-trust.json", err);
}

// Puts back the holds an install cleared, on every way out of fleetUpdate.
struct HoldGuard {
  const opreg::Ctx* ctx;
  std::vector<std::string> held;
  // The holds are read again here and only the missing ones are set. If kelvra-agent and
  // kelvra-panel were held and only kelvra-panel still is, kelvra-agent alone is marked. A
  // destructor has no way to return an error, so a failure goes to the log.
  ~HoldGuard() {
    if (held.empty()) return;
    const std::vector<std::string> now = kelvraHolds();
    std::vector<std::string> lost;
    for (const std::string& h : held)
      if (std::find(now.begin(), now.end(), h) == now.end()) lost.push_back(h);
    if (lost.empty()) return;
    if (base::Error err = aptMarkHold(lost))
      opreg::Logf(ctx, "could not put the holds back (%s): %v", textfmt::Join(held, " "), err);
    else
      opreg::Logf(ctx, "put back the hold on %s (the install cleared it)", textfmt::Join(lost, " "));
  }
};

}  // namespace

std::string fleetUsage() {
  return "kelvctl fleet-update \xE2\x80\x94 install Kelvra packages on a managed panel, verified\n\n"
         "  --packages <a,b>          the packages to install (required; already installed)\n"
         "  --version <v>             pin every package to this exact version\n"
         "  --channel <c>             the apt suite this panel follows, for freshness\n"
         "  --allow-downgrade         permit a version below this machine's floor\n"
         "  --downgrade-reason <why>  why (required with --allow-downgrade)\n"
         "  --actor <who>             who asked, for the ledger and the log\n\n"
         "Started by kelvra-fleet-apply, as root. Not an API operation.\n";
}

std::vector<std::string> fleetPackageList(std::string_view value) {
  std::vector<std::string> out;
  std::string word;
  // The added comma ends the last word, which would otherwise stay in word and be lost.
  // "kelvra-a,,kelvra-b " yields two names, because the empty words between and after separators
  // are dropped.
  for (char c : std::string(value) + ",") {
    if (c == ',' || c == ' ') {
      std::string w(base::ascii::TrimSpace(word));
      if (!w.empty()) out.push_back(std::move(w));
      word.clear();
    } else {
      word += c;
    }
  }
  return out;
}

// dpkg-query prints one line per package, and turning the newlines into spaces gives a single line
// such as "kelvra-agent 1.1 kelvra-panel 2.0". fleetUpdate compares two of these texts to tell
// whether anything changed, so both must be built the same way.
std::string packageVersions(const std::vector<std::string>& packages) {
  std::vector<std::string> args = {"-W", "-f", "${Package} ${Version}\n"};
  args.insert(args.end(), packages.begin(), packages.end());
  std::string text(base::ascii::TrimSpace(sys::Output("dpkg-query", args).text));
  for (char& c : text)
    if (c == '\n') c = ' ';
  return std::string(base::ascii::TrimSpace(text));
}

// A value with an equals sign names its package, and that package must be among the installed
// ones: "kelvra-agent = 1.1" gives kelvra-agent and 1.1. A bare version needs a package chosen for
// it, and the order of the cases below decides which.
base::Result<std::pair<std::string, std::string>> pinnedTarget(std::string_view value,
                                                               const std::vector<std::string>& installed) {
  const std::string v(base::ascii::TrimSpace(value));
  if (v.empty()) return std::pair<std::string, std::string>{};
  auto has = [&](const std::string& p) { return std::find(installed.begin(), installed.end(), p) != installed.end(); };
  if (size_t eq = v.find('='); eq != std::string::npos) {
    std::string pkg(base::ascii::TrimSpace(std::string_view(v).substr(0, eq)));
    std::string ver(base::ascii::TrimSpace(std::string_view(v).substr(eq + 1)));
    if (ver.empty()) return base::Fail(base::Errorf("fleet-update: %q names a package and no version", v));
    if (!has(pkg))
      return base::Fail(base::Errorf("fleet-update: %q is not installed on this panel (installed: %s)", pkg,
                                     textfmt::Join(installed, ", ")));
    return std::pair{pkg, ver};
  }
  // With kelvra-agent and kelvra-panel installed, a bare "2.0" means the panel. Without
  // kelvra-panel, a bare version is accepted only when a single package is installed; otherwise
  // the caller has to name one.
  if (has("kelvra-panel")) return std::pair<std::string, std::string>{"kelvra-panel", v};
  if (installed.size() == 1) return std::pair{installed.front(), v};
  return base::Fail(base::Errorf(
      "fleet-update: this panel carries %s, which are separate version streams \xE2\x80\x94 say which one %q is "
      "about, as <package>=<version>",
      textfmt::Join(installed, " and "), v));
}

base::Result<std::string> fleetUpdate(const opreg::Ctx* ctx, const std::vector<std::string>& packages,
                                      const std::string& version, const std::string& channel, bool allowDowngrade,
                                      const std::string& reason, const std::string& actor) {
  const std::string shownChannel = channel.empty() ? std::string("unset") : channel;
  auto installedOr = installedPackages(packages);
  std::vector<std::string> installed = installedOr ? *installedOr : std::vector<std::string>{};
  if (installed.empty())
    return base::Sprintf("no Kelvra packages are installed on this machine; nothing to upgrade (channel %s)",
                         shownChannel);
  if (auto unfinished = unfinishedPackages(packages); !unfinished.empty())
    return base::Fail(base::Errorf(
        "dpkg has not finished with %s \xE2\x80\x94 run `dpkg --configure -a` on this panel, then apply again",
        textfmt::Join(unfinished, ", ")));
  // The lock is held until this function returns, so the load below and every later save fall
  // under it. Another run that takes the same lock cannot change the state in between.
  auto lock = LockUpdateTrust();
  if (!lock) return base::Fail(lock.error());
  auto trust = LoadUpdateTrust();
  if (!trust) return base::Fail(trust.error());
  auto node = loadNodeOrNone();
  if (!node) return base::Fail(node.error());
  // rt is given the address of the loaded trust state, so trust has to be declared first and
  // outlive it.
  auto rt = newRepoTrust(*node, &*trust);
  if (!rt) return base::Fail(rt.error());
  if (!channel.empty()) checkChannelFreshness(ctx, *rt, channel);
  // Must be read before the install, as it is the left side of the final comparison and of the
  // summary.
  const std::string before = packageVersions(installed);
  // Declared after the lock, so it is destroyed first and the holds go back while the lock is
  // still held. The holds are read now because the install may clear them.
  HoldGuard holds{ctx, kelvraHolds()};
  auto pin = pinnedTarget(version, installed);
  if (!pin) return base::Fail(pin.error());
  std::vector<std::string> targets;
  // Only the pinned package gets a version: a pin on kelvra-agent at 1.1 gives "kelvra-agent=1.1"
  // and leaves the rest as plain names. An empty pin matches no name, so apt picks all the
  // versions.
  for (const std::string& p : installed) targets.push_back(p == pin->first ? p + "=" + pin->second : p);
  // With -y apt answers its own questions but still stops at a held package unless the last option
  // allows it. The confold option makes dpkg keep a locally changed configuration file instead of
  // asking.
  const std::vector<std::string> base = {"install", "-y", "-qq", "-o", "Dpkg::Options::=--force-confold",
                                         "--allow-change-held-packages"};
  std::vector<std::string> args = base;
  if (allowDowngrade) args.push_back("--allow-downgrades");
  args.insert(args.end(), targets.begin(), targets.end());
  // The simulation permits downgrades even when the caller does not. Otherwise apt would stop with
  // its own error, and the check below could not name the package and both versions.
  std::vector<std::string> sim = {"-s", "-qq", "--allow-downgrades"};
  sim.insert(sim.end(), base.begin(), base.end());
  sim.insert(sim.end(), targets.begin(), targets.end());
  sys::Captured planned = aptOutput(sim);
  if (planned.err) return base::Fail(planned.err);
  const plannedChanges plan = splitPlannedChanges(planned.text);
  const std::vector<aptChange>& changes = plan.product;
  if (!allowDowngrade) {
    for (const aptChange& c : changes) {
      // An empty From has no earlier version to fall below, so it is passed over. A change from
      // 1.2 to 1.1 compares below zero and is refused.
      if (c.From.empty() || CompareVersions(c.To, c.From) >= 0) continue;
      // Saved on the refusal too, so that changes made to the trust state since it was loaded are
      // not lost.
      saveTrust(ctx, rt->trust);
      return base::Fail(base::Errorf(
          "refusing the update: %s %s is older than %s, the version this panel runs. A signed but older package is "
          "how a fleet is walked back onto a known hole. If this is a deliberate rollback, send allow_downgrade with "
          "a reason; it is recorded.",
          c.Name, c.To, c.From));
    }
  }
  // Only the product changes decide this. A plan that would touch nothing but other packages
  // counts as current and installs nothing.
  if (changes.empty()) {
    saveTrust(ctx, rt->trust);
    return base::Sprintf("already current: %s (channel %s)", before, shownChannel);
  }
  if (const std::string alongside = alongsideText(plan); !alongside.empty())
    opreg::Logf(ctx, "installing alongside, from the system's own sources: %s", alongside);
  // The whole plan is handed over here, not just the product part, so packages that come along
  // from other sources are covered by the call too.
  if (base::Error err = verifiedAptInstall(ctx, *rt, args, plan.all, allowDowngrade, actor, reason)) {
    saveTrust(ctx, rt->trust);
    return base::Fail(err);
  }
  saveTrust(ctx, rt->trust);
  // The installed set is read afresh, so the after text describes what dpkg holds now and not what
  // the plan promised.
  auto again = installedPackages(packages);
  if (!again) return base::Fail(again.error());
  const std::string after = packageVersions(*again);
  if (after == before) return base::Sprintf("already current: %s (channel %s)", after, shownChannel);
  if (allowDowngrade) return base::Sprintf("DOWNGRADED by %s: %s -> %s (reason: %s)", actor, before, after, reason);
  return base::Sprintf("upgraded: %s -> %s", before, after);
}

// The argument checks come before the root check, so a bad command line gets its own message
// whoever runs it. The flag pointers hold their defaults until Parse has run and must not be read
// earlier.
base::Error RunFleetUpdate(const std::vector<std::string>& args) {
  cli::FlagSet fs("fleet-update");
  fs.SetOutput(toStderr);
  fs.Usage = [] { toStderr(fleetUsage()); };
  std::string* packages = fs.String("packages", "", "the packages to install");
  std::string* version = fs.String("version", "", "pin to this version");
  std::string* channel = fs.String("channel", "", "the apt suite this panel follows");
  bool* allow = fs.Bool("allow-downgrade", false, "permit a version below this machine's floor");
  std::string* why = fs.String("downgrade-reason", "", "why");
  std::string* actorFlag = fs.String("actor", "", "who asked");
  if (base::Error err = fs.Parse(args)) return err;
  const std::vector<std::string> list = fleetPackageList(*packages);
  if (list.empty()) return base::New("fleet-update: --packages names nothing to install");
  for (const std::string& p : list)
    if (!p.starts_with("kelvra-")) return base::Errorf("fleet-update: %q is not a Kelvra package", p);
  // Trimmed before the two checks below, so a reason of blanks counts as none. The flag and the
  // reason have to come together or not at all.
  const std::string reason(base::ascii::TrimSpace(*why));
  if (*allow && reason.empty())
    return base::New(
        "fleet-update: --allow-downgrade needs --downgrade-reason: a step back below this machine's anti-rollback "
        "floor is recorded, and a record with no reason answers nothing");
  if (!*allow && !reason.empty()) return base::New("fleet-update: --downgrade-reason without --allow-downgrade");
  if (base::Error err = sys::RequireRoot()) return err;
  std::string actor(base::ascii::TrimSpace(*actorFlag));
  if (actor.empty()) actor = "fleet";
  auto line = [](const std::string& l) { toStderr("[kelvra] " + l + "\n"); };
  opreg::Ctx ctx{.Actor = actor, .Log = line, .Warn = line};
  auto summary = fleetUpdate(&ctx, list, std::string(base::ascii::TrimSpace(*version)),
                             std::string(base::ascii::TrimSpace(*channel)), *allow, reason, actor);
  if (!summary) return summary.error();
  // Log lines and warnings go to stderr and only this summary goes to stdout, so a caller can
  // capture it alone.
  std::string out = "fleet-update: " + *summary + "\n";
  (void)!::write(1, out.data(), out.size());
  return nullptr;
}

}  // namespace kelvra::update
