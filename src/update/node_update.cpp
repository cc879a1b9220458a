/*
 * Carries out a node's package update request. nodeUpdate checks the arguments, changes and saves
 * the node record, and applyUpdates then brings the apt source, pin and systemd timer into line
 * with that record. After that the call ends in a settings report, a rollback, a skip or an
 * upgrade through updatePackages. The installed timer starts the same command with
 * KELVRA_UPDATE_TRIGGER=timer, which lets updateWindowSkip hold back timed runs outside the window
 * while manual ones go ahead. Settings flow from the record to the files, except that
 * ensureRepoConfig fills a record without a repository from an existing source file.
 */
#include "update/node_update.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"
#include "update/chain.hpp"
#include "update/origins.hpp"
#include "update/osmirror.hpp"
#include "update/packages.hpp"
#include "update/pin.hpp"
#include "update/register.hpp"
#include "update/repo.hpp"
#include "update/rollback.hpp"
#include "update/trust.hpp"
#include "update/verify.hpp"

namespace kelvra::update {
namespace {

constexpr std::string_view kSourcePath = "/etc/apt/sources.list.d/kelvra.sources";
constexpr const char* kTimer = "kelvra-update.timer";
constexpr const char* kPinPath = "/etc/apt/preferences.d/kelvra-pin";

// Decides whether nodeUpdate saves the record. A setting that nodeUpdate learns to change has to
// be compared here too, or a request that changes nothing else would not be written.
bool sameUpdates(const state::UpdatesConfig& a, const state::UpdatesConfig& b) {
  return a.Channel == b.Channel && a.Auto == b.Auto && a.Window == b.Window && a.OSMirror == b.OSMirror &&
         a.Repo.URL == b.Repo.URL && a.Repo.Suites == b.Repo.Suites && a.Repo.Keyring == b.Repo.Keyring &&
         a.Repo.TrustRoots == b.Repo.TrustRoots && a.Repo.Installer == b.Repo.Installer;
}

// A file that is already gone counts as success and leaves removed alone. The flag is set but not
// cleared, so one variable can gather the outcome of several calls.
base::Error removeIfThere(const std::string& path, bool& removed) {
  if (::unlink(path.c_str()) == 0) {
    removed = true;
    return nullptr;
  }
  return errno == ENOENT ? base::Error() : base::PathError("remove", path, errno);
}

}  // namespace

std::string channelList() { return "steady, stable, beta, edge"; }

std::string updateServicePath() { return paths::At("/etc/systemd/system/kelvra-update.service"); }
std::string updateTimerPath() { return paths::At("/etc/systemd/system/kelvra-update.timer"); }

// The Environment line is what marks a run as timed, so its value must stay the one
// updateWindowSkip compares with. After= merely orders the units; Wants= is what pulls
// network-online.target in.
std::string updateServiceUnit() {
  return std::string("[Unit]\nDescription=Kelvra package update\nDocumentation=") + sys::kUnitDocumentation +
         "\nAfter=network-online.target\nWants=network-online.target\n\n[Service]\nType=oneshot\n"
         "Environment=KELVRA_UPDATE_TRIGGER=timer\nExecStart=/usr/bin/kelvctl update\n";
}

std::string updateTimerUnit(const state::MaintenanceWindow& w) {
  // Start and End are minutes of the day. An End at or before Start lies on the next day, so equal
  // times mean a full 24 hours.
  int length = w.End - w.Start;
  if (w.Start >= w.End) length += 1440;
  // Caps the random delay so that the latest start still leaves about 15 minutes of the window,
  // because updateWindowSkip looks at the clock again when the run begins. 22:00 to 02:00 gives
  // 120 - 1320 + 1440 = 240 minutes and the cap of 60; 01:00 to 01:30 gives 15; a window of ten
  // minutes gives 0.
  const int delay = std::min(60, std::max(0, length - 15));
  return base::Sprintf(
      "[Unit]\nDescription=Kelvra package update window (%s)\nDocumentation=%s\n\n[Timer]\n"
      "OnCalendar=*-*-* %02d:%02d:00\nRandomizedDelaySec=%dm\nAccuracySec=1m\nUnit=%s\n\n[Install]\n"
      "WantedBy=timers.target\n",
      w.Spec, sys::kUnitDocumentation, static_cast<int64_t>(w.Start / 60), static_cast<int64_t>(w.Start % 60),
      static_cast<int64_t>(delay), "kelvra-update.service");
}

// Once a repository URL is recorded, the record wins and the source file is not read here again. A
// missing file or one without a URI is no error and leaves the record empty, which applyUpdates
// then turns into a warning.
base::Error ensureRepoConfig(const opreg::Ctx* ctx, state::NodeState& node) {
  if (!node.Updates.RepoURL().empty()) return nullptr;
  auto text = base::ReadFile(paths::At(kSourcePath));
  if (!text) return base::Is(text.error(), base::ErrNotExist()) ? base::Error() : text.error();
  SourceFields src = ParseSources(*text);
  if (src.URI.empty()) return nullptr;
  node.Updates.Repo.URL = repoRoot(src.URI);
  if (!src.SignedBy.empty() && src.SignedBy != state::UpdatesConfig::kDefaultKeyring)
    node.Updates.Repo.Keyring = src.SignedBy;
  // Roots already in the record are kept. New ones are stored as public key lines: Ed, 8 id bytes
  // and 32 key bytes in base64. If rootKeys fails, the source is recorded without roots and the
  // log line shows 0.
  if (node.Updates.Repo.TrustRoots.empty()) {
    if (auto roots = rootKeys(nullptr))
      for (const PublicKey& k : *roots) node.Updates.Repo.TrustRoots.push_back(base::Base64("Ed" + k.id + k.key));
  }
  if (auto saved = node.Save(); !saved) return saved.error();
  opreg::Logf(ctx, "package source recorded in %s from %s: %s (roots: %d)", "/etc/kelvra/node.yaml", kSourcePath,
              node.Updates.Repo.URL, static_cast<int64_t>(node.Updates.Repo.TrustRoots.size()));
  return nullptr;
}

base::Error applyUpdates(const opreg::Ctx* ctx, state::NodeState& node) {
  if (base::Error err = ensureRepoConfig(ctx, node)) return err;
  const std::string channel = node.Updates.ChannelName();
  // Having no source is a warning, not a failure: the component pin is still settled, but the
  // source file, the mirror setting and the timer are left as they are.
  if (node.Updates.RepoURL().empty()) {
    if (base::Error err = ensureComponentPin(ctx, node)) return err;
    opreg::Warnf(ctx, "[kelvra] warning: %v\n", ErrNoPackageSource());
    return nullptr;
  }
  if (base::Error err = ensureComponentPin(ctx, node)) return err;
  sys::ChangeResult src = sys::WriteFileIfChanged(paths::At(kSourcePath), Source(node.Updates, channel), 0644);
  if (src.err) return src.err;
  if (src.changed) {
    opreg::Logf(ctx, "apt source now points at channel %s (%s)", channel, node.Updates.RepoURL());
    if (base::Error err = sys::RunQ("apt-get", {"update", "-qq"})) return err;
  }
  if (base::Error err = applyOSMirror(ctx, node)) return err;
  if (node.Updates.Auto) {
    const std::string spec = node.Updates.WindowSpec(node.Maintenance);
    // Parsed again although nodeUpdate checks its window argument, because the spec can also come
    // from the saved record or the maintenance setting.
    auto window = state::ParseMaintenanceWindow(spec);
    if (!window) return opreg::Fail("invalid_state", "window", window.error().Message());
    return sys::InstallTimer(updateServicePath(), updateServiceUnit(), updateTimerPath(), updateTimerUnit(*window),
                             kTimer);
  }
  // The timer is stopped and disabled while its unit file still exists. The result is dropped so
  // that a failure here does not keep the files from being removed, and both removals are tried
  // before either error is returned.
  if (sys::UnitExists(kTimer)) (void)sys::RunQ("systemctl", {"disable", "--now", kTimer});
  bool removed = false;
  base::Error first = removeIfThere(updateTimerPath(), removed);
  base::Error second = removeIfThere(updateServicePath(), removed);
  if (first) return first;
  if (second) return second;
  if (removed) return sys::RunQ("systemctl", {"daemon-reload"});
  return nullptr;
}

base::Result<std::vector<std::string>> updatePackages(const opreg::Ctx* ctx, const state::NodeState& node,
                                                      bool allowDowngrade) {
  const std::string channel = node.Updates.ChannelName();
  // The trust lock first: nothing of apt's moves before this run holds it.
  auto lock = LockUpdateTrust();
  // The lock lives until this function returns, so it covers loading the trust state, the install,
  // saving the state and the final hold.
  if (!lock) return base::Fail(lock.error());
  opreg::Logf(ctx, "refreshing package lists (channel %s)...", channel);
  if (base::Error err = sys::RunV("apt-get", {"update", "-qq"})) return base::Fail(err);
  auto installed = installedPackages({"kelvra-*"});
  if (!installed || installed->empty()) return base::Fail(base::New("no kelvra packages found"));
  if (auto unfinished = unfinishedPackages({"kelvra-*"}); !unfinished.empty())
    return base::Fail(base::Errorf(
        "dpkg has not finished with %s \xE2\x80\x94 run `dpkg --configure -a` on this node, then update again",
        textfmt::Join(unfinished, ", ")));
  auto trust = LoadUpdateTrust();
  if (!trust) return base::Fail(trust.error());
  auto rt = newRepoTrust(node, &*trust);
  if (!rt) return base::Fail(rt.error());
  checkChannelFreshness(ctx, *rt, channel);
  // holdKelvraPackages puts the packages on hold at the end of a run, and with -y apt refuses to
  // change held packages unless --allow-change-held-packages is given.
  std::vector<std::string> args = {"install", "--only-upgrade", "-y", "-qq", "--allow-change-held-packages"};
  args.insert(args.end(), installed->begin(), installed->end());
  // The dry run takes the very arguments of the later install, with -s in front, so the plan that
  // is checked and logged describes the same request.
  std::vector<std::string> sim = {"-s", "-qq"};
  sim.insert(sim.end(), args.begin(), args.end());
  sys::Captured simulated = aptOutput(sim);
  if (simulated.err) return base::Fail(simulated.err);
  const plannedChanges planned = splitPlannedChanges(simulated.text);
  const std::vector<aptChange>& changes = planned.product;
  std::vector<std::string> lines = changeLines(changes);
  // Product changes decide whether anything is installed, but verifiedAptInstall gets planned.all,
  // which takes in the packages that come alongside.
  if (!changes.empty()) {
    opreg::Logf(ctx, "updating: %s", textfmt::Join(lines, ", "));
    if (const std::string alongside = alongsideText(planned); !alongside.empty())
      opreg::Logf(ctx, "installing alongside, from the system's own sources: %s", alongside);
    const std::string actor = ctx ? ctx->Actor : std::string();
    if (base::Error err = verifiedAptInstall(ctx, *rt, args, planned.all, allowDowngrade, actor,
                                             "--allow-downgrade on this node's own update"))
      return base::Fail(err);
  } else {
    opreg::Logf(ctx, "all %d Kelvra package(s) are current on channel %s", static_cast<int64_t>(installed->size()),
                channel);
  }
  if (base::Error err = rt->trust.Save())
    opreg::Logf(ctx, "could not write %s: %v", "/var/lib/kelvra/update-trust.json", err);
  if (base::Error err = holdKelvraPackages(ctx)) return base::Fail(err);
  if (!changes.empty()) opreg::Logf(ctx, "up to date.");
  return lines;
}

// An empty result means go ahead. The now flag wins over everything, and runs without the timer's
// mark are not held to the window. A window that cannot be parsed yields a reason to skip, so a
// timed run then installs nothing.
std::string updateWindowSkip(const state::NodeState& node, bool now) {
  if (now) return "";
  const char* trigger = std::getenv("KELVRA_UPDATE_TRIGGER");
  if (!trigger || std::string_view(trigger) != "timer") return "";
  const std::string spec = node.Updates.WindowSpec(node.Maintenance);
  auto window = state::ParseMaintenanceWindow(spec);
  if (!window) return base::Sprintf("invalid update window %q: %v", spec, window.error());
  if (!window->Contains(base::Time::Now())) return base::Sprintf("outside the update window (%s)", window->Spec);
  return "";
}

UpdateView updateViewOf(const state::NodeState& node) {
  UpdateView v{.Channel = node.Updates.ChannelName(), .Auto = node.Updates.Auto,
               .Window = node.Updates.WindowSpec(node.Maintenance), .OSMirror = node.Updates.OSMirror};
  // RunQ returns an error, which is false on success, so the negation reads as enabled. This is
  // systemd's view while Auto is the record's; Text points out when Auto is on and the timer is
  // not.
  v.TimerEnabled = sys::UnitExists(kTimer) && !sys::RunQ("systemctl", {"is-enabled", "--quiet", kTimer});
  if (v.TimerEnabled) {
    sys::Captured next = sys::Output("systemctl", {"show", kTimer, "--property=NextElapseUSecRealtime", "--value"});
    if (!next.err) v.NextRun = std::string(base::ascii::TrimSpace(next.text));
  }
  return v;
}

// Serves the report alone, so an unreadable pin is logged and shown as an empty list instead of
// failing a request whose work is done.
std::vector<std::string> pinSummary(const opreg::Ctx* ctx) {
  auto pin = readPin();
  if (!pin) {
    opreg::Logf(ctx, "could not read %s: %v", kPinPath, pin.error());
    return {};
  }
  if (pin->Foreign) return {std::string(kPinPath) + " (not written by kelvctl)"};
  std::vector<std::string> out;
  for (const PinEntry& e : pin->Entries) out.push_back(e.String());
  return out;
}

base::Result<UpdateView> nodeUpdate(opreg::Ctx& ctx, const NodeUpdateParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // Every argument is read before anything is written: a refusal leaves the
  // node record and apt's settings as they were.
  std::vector<PinEntry> rollbackTargets;
  if (!p.RollbackTo.empty()) {
    auto targets = parseRollbackTargets(p.RollbackTo);
    if (!targets) return base::Fail(targets.error());
    rollbackTargets = std::move(*targets);
  }
  if (!p.Channel.empty() && !state::UpdatesConfig::IsChannel(p.Channel))
    return base::Fail(opreg::Fail("invalid_parameter", "channel",
                                  base::Sprintf("unknown channel %q (valid: %s)", p.Channel, channelList())));
  if (!p.Window.empty())
    if (auto w = state::ParseMaintenanceWindow(p.Window); !w)
      return base::Fail(opreg::Fail("invalid_parameter", "window", w.error().Message()));
  if (!p.Auto.empty() && p.Auto != "enable" && p.Auto != "disable")
    return base::Fail(
        opreg::Fail("invalid_parameter", "auto", base::Sprintf("unknown value %q (valid: enable, disable)", p.Auto)));
  if (!p.OSMirror.empty() && p.OSMirror != "on" && p.OSMirror != "off")
    return base::Fail(opreg::Fail("invalid_parameter", "os-mirror",
                                  base::Sprintf("unknown value %q (valid: on, off)", p.OSMirror)));
  auto loaded = state::LoadNode();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState& node = *loaded;
  if (base::Error err = ensureRepoConfig(&ctx, node)) return base::Fail(err);
  // Copied after ensureRepoConfig, which saves its own change, so the comparison below sees just
  // what this request alters.
  const state::UpdatesConfig before = node.Updates;
  if (!p.Channel.empty()) {
    if (!node.Updates.SuiteAllowed(p.Channel))
      return base::Fail(opreg::Fail("invalid_parameter", "channel",
                                    base::Sprintf("the package source %s publishes only %s, not %s",
                                                  node.Updates.RepoURL(), textfmt::Join(node.Updates.Repo.Suites, ", "),
                                                  p.Channel)));
    node.Updates.Channel = p.Channel;
  }
  if (!p.Window.empty()) node.Updates.Window = p.Window;
  if (!p.Auto.empty()) node.Updates.Auto = p.Auto == "enable";
  if (p.OSMirror == "on") {
    if (base::Error err = checkOSMirrorReachable(node.Updates)) return base::Fail(err);
    node.Updates.OSMirror = true;
  } else if (p.OSMirror == "off") {
    node.Updates.OSMirror = false;
  }
  // Saved before applyUpdates because the files are derived from the record. The refusals above
  // return earlier, so their changes stay in memory and are lost. If applyUpdates fails, the new
  // settings are already recorded.
  if (!sameUpdates(before, node.Updates))
    if (auto saved = node.Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = applyUpdates(&ctx, node)) return base::Fail(err);
  UpdateView v = updateViewOf(node);

  if (!p.Auto.empty()) {
    ctx.Logf("auto-update %s", node.Updates.Auto ? "enabled, window " + v.Window : std::string("disabled"));
    v.Pin = pinSummary(&ctx);
    return v;
  }
  // Stands ahead of the window check, so a rollback is not held back by the update window.
  if (!p.RollbackTo.empty()) {
    auto lines = rollbackPackages(&ctx, node, rollbackTargets, ctx.Actor);
    if (!lines) return base::Fail(lines.error());
    v.RolledBack = std::move(*lines);
    v.Pin = pinSummary(&ctx);
    return v;
  }
  // Settings given with the request have already been saved and applied at this point; a skip
  // holds back just the package upgrade.
  if (std::string skip = updateWindowSkip(node, p.Now); !skip.empty()) {
    v.Skipped = skip;
    v.Pin = pinSummary(&ctx);
    ctx.Logf("%s", skip);
    return v;
  }
  std::vector<PinEntry> cleared;
  if (p.ClearPin) {
    auto pin = readPin();
    if (!pin) return base::Fail(pin.error());
    if (pin->Foreign) {
      ctx.Logf("leaving %s alone: it was not written by kelvctl", kPinPath);
    } else if (!pin->Entries.empty()) {
      std::vector<std::string> names;
      for (const PinEntry& e : pin->Entries) names.push_back(e.String());
      ctx.Logf("clearing the rollback pin (%s) \xE2\x80\x94 this rollout moves past it", textfmt::Join(names, ", "));
      // An empty list clears the pin. This has to come before updatePackages, whose plan would
      // otherwise still be bound by the pinned versions. cleared is filled after success, so the
      // failure path below restores nothing that was not removed.
      if (base::Error err = applyRollbackPin(&ctx, node, {})) return base::Fail(err);
      cleared = pin->Entries;
    }
  }
  auto upgraded = updatePackages(&ctx, node, p.AllowDowngrade);
  if (!upgraded) {
    // Failing to restore the pin is logged, and the caller still gets the update's own error.
    if (!cleared.empty()) {
      if (base::Error err = applyRollbackPin(&ctx, node, cleared))
        ctx.Logf("could not put the rollback pin back: %v", err);
      else
        ctx.Logf("the update failed; the rollback pin is back in place");
    }
    return base::Fail(upgraded.error());
  }
  v.Upgraded = std::move(*upgraded);
  v.Pin = pinSummary(&ctx);
  return v;
}

std::string UpdateView::Text() const {
  // Labels are padded to 14 columns, and continuation lines are indented by the same 14 spaces.
  std::string out = "channel       " + Channel + "\n";
  std::string autoText = "off";
  if (Auto) {
    autoText = "on, window " + Window;
    if (!TimerEnabled)
      autoText += " \xE2\x80\x94 but kelvra-update.timer is not enabled (kelvctl reconcile)";
    else if (!NextRun.empty())
      autoText += ", next run " + NextRun;
  }
  out += "auto-update   " + autoText + "\n";
  out += std::string("os packages   ") + (OSMirror ? "the Kelvra package source (mirror)" : "the Ubuntu archive") + "\n";
  if (!Pin.empty()) {
    out += "rollback pin  " + textfmt::Join(Pin, ", ") + "\n";
    out += "              held here until a rollout clears it (kelvctl update --clear-pin)\n";
  }
  auto list = [&](const char* what, const std::vector<std::string>& lines) {
    out += base::Sprintf("result        %d package(s) %s\n", static_cast<int64_t>(lines.size()), what);
    for (const std::string& l : lines) out += "              " + l + "\n";
  };
  if (!Skipped.empty())
    out += "result        skipped: " + Skipped + "\n";
  else if (!RolledBack.empty())
    list("rolled back", RolledBack);
  else if (!Upgraded.empty())
    list("upgraded", Upgraded);
  else
    out += "result        already up to date\n";
  // Removes the newline that ends the last line; out always holds at least the channel line.
  out.pop_back();
  return out;
}

void registerNodeUpdate() {
  // The CLI name is the word that ExecStart in updateServiceUnit passes to kelvctl, so renaming it
  // means changing the unit as well.
  opreg::Register<NodeUpdateParams, UpdateView>({.Name = "node.update", .Summary = "Update the Kelvra packages",
                                                  .Method = "POST", .Path = "/v1/node/update", .CLI = "update",
                                                  .Mutates = true, .AIHidden = true},
                                                 nodeUpdate);
}

}  // namespace kelvra::update
