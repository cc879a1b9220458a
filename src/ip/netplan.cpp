/*
 * Renders the node's extra addresses as netplan text and brings the machine in line with it,
 * keeping a way back. reconcileNetwork drives the step: it refreshes the primary marks, renders,
 * stores the rendered copy and calls applyNetplan when the live file or the interfaces disagree
 * with the node. applyNetplan samples the default routes first, so that verifyNetwork can compare
 * them after the change. The work files and the timer unit have fixed names, so two applies must
 * not overlap.
 */
#include "ip/netplan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <thread>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/ascii.hpp"
#include "opreg/ctx.hpp"
#include "state/addresses.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/render.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"

namespace kelvra::ip {
namespace {

// An address netplan carries for the node: not a management address (the
// installer's configuration holds those, whether or not they are marked yet).
bool extraAddress(const state::NodeState& node, const state::NodeIP& e) {
  // The addresses are compared as text, so an unmarked entry is recognised as a management address
  // only when it is spelled exactly like node.IPv4 or node.IPv6.
  return !e.Primary && e.Address != node.IPv4 && e.Address != node.IPv6;
}

int64_t extraCount(const state::NodeState& node) {
  return std::count_if(node.IPs.begin(), node.IPs.end(),
                       [&](const state::NodeIP& e) { return extraAddress(node, e); });
}

// The live file goes through a temporary file in /etc/netplan, flushed and
// renamed: a truncated file would fail netplan generate at the next boot and
// leave the node without its network.
base::Error writeLive(const std::string& text) {
  auto r = base::WriteFileAtomic(netplanLiveFile(), text, 0600);
  return r ? base::Error{} : r.error();
}

// The result is dropped because a file that is already gone is a normal case here.
void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }

}  // namespace

std::string netplanLiveFile() { return paths::At("/etc/netplan/60-kelvra-ips.yaml"); }
std::string netplanRenderedFile() { return paths::At("/etc/kelvra/rendered/netplan/60-kelvra-ips.yaml"); }
std::string netplanWorkDir() { return paths::At("/var/lib/kelvra/netplan"); }
// Staged and previous copies live outside /etc/netplan, so netplan does not merge them with the
// files it reads there.
std::string netplanStagedFile() { return netplanWorkDir() + "/staged.yaml"; }
std::string netplanPreviousFile() { return netplanWorkDir() + "/60-kelvra-ips.yaml.previous"; }

// The text must come out the same for the same set of addresses, because reconcileNetwork compares
// it with the live file byte for byte. The map orders the interfaces and the sort below orders
// each list, so the order of node.IPs does not matter.
base::Result<std::string> renderNetplan(const state::NodeState& node) {
  const std::string fallback = node.PrimaryInterface();
  std::map<std::string, std::vector<std::string>> byIface;
  for (const auto& e : node.IPs) {
    if (!extraAddress(node, e)) continue;
    const std::string iface = !e.Iface.empty() ? e.Iface : fallback;
    // One extra address without an interface fails the whole rendering, so a file that silently
    // lacks an address is not produced.
    if (iface.empty())
      return base::Fail(base::Errorf("no interface known for %s \xE2\x80\x94 add it again with --iface <name>", e.Address));
    const int64_t prefix = e.Prefix > 0 ? e.Prefix : node.PrefixFor(e.Address);
    byIface[iface].push_back(base::Sprintf("%s/%d", e.Address, prefix));
  }
  // Empty text is the signal for "no file wanted": reconcileNetwork and applyNetplan remove their
  // files on it instead of writing an empty one.
  if (byIface.empty()) return std::string();
  netplanData data;
  for (auto& [name, list] : byIface) {
    std::sort(list.begin(), list.end());
    data.Interfaces.push_back({name, list});
  }
  return sys::RenderTemplate(kNetplanTemplate, data);
}

bool netplanAvailable() {
  if (!sys::LookPath("netplan")) return false;
  struct stat st {};
  return ::stat(paths::At("/etc/netplan").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Looks up the extra addresses alone; management entries pass without a lookup. A node with no
// extra addresses therefore counts as live.
bool netplanAddressesLive(const state::NodeState& node) {
  return std::all_of(node.IPs.begin(), node.IPs.end(), [&](const state::NodeIP& e) {
    return !extraAddress(node, e) || state::InterfaceOf(e.Address).Found;
  });
}

namespace {
// Zero selects kNetplanRollbackSeconds.
std::atomic<int64_t> rollbackSecondsForTesting{0};
}  // namespace

void SetNetplanRollbackSecondsForTesting(int64_t seconds) { rollbackSecondsForTesting.store(seconds); }

void disarmNetplanRollback() { sys::DisarmTransientTimer(kNetplanRollbackUnit); }

void armNetplanRollback(const opreg::Ctx* ctx, const std::string& command) {
  // The unit name is fixed, so a timer left by an earlier run has to go before a new one can take
  // the name.
  disarmNetplanRollback();
  const int64_t testing = rollbackSecondsForTesting.load();
  // The semicolon makes "netplan apply" run even if the restoring command fails. The whole line is
  // one argument to sh -c, which is what lets the command use "&&".
  if (base::Error e = sys::ArmTransientTimer(kNetplanRollbackUnit, testing > 0 ? testing : kNetplanRollbackSeconds,
                                             {"/bin/sh", "-c", command + "; netplan apply"}))
    opreg::Warnf(ctx,
                 "the network rollback timer could not be armed, so nothing will undo this change by itself if it "
                 "cuts the node off: %v\n",
                 e);
}

DefaultRoutes defaultRoutes() {
  auto has = [](const char* family) {
    // With no default route ip prints nothing yet can still exit 0, so the output decides as well
    // as the status. A failed command counts as no route.
    sys::Captured c = sys::Output("ip", {family, "route", "show", "default"});
    return !c.err && !base::ascii::TrimSpace(c.text).empty();
  };
  DefaultRoutes r;
  r.v4 = has("-4");
  r.v6 = has("-6");
  return r;
}

// Returned by reference so that an assignment replaces the clock for later verifyNetwork calls.
VerifyClock& verifyClock() {
  static VerifyClock clock{[] { return std::chrono::steady_clock::now(); },
                           [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }};
  return clock;
}

base::Error verifyNetwork(const state::NodeState& node, DefaultRoutes before) {
  const VerifyClock& clock = verifyClock();
  // With a sleep of 500 ms per round, an address that never appears costs 16 sleeps before the
  // verdict.
  const auto deadline = clock.now() + std::chrono::seconds(8);
  std::vector<std::string> missing;
  for (;;) {
    // Each round starts afresh, so after the loop the list holds what the last round missed, not
    // what was late earlier.
    missing.clear();
    for (const std::string* a : {&node.IPv4, &node.IPv6})
      if (!a->empty() && !state::InterfaceOf(*a).Found) missing.push_back(*a);
    for (const auto& e : node.IPs)
      if (!state::InterfaceOf(e.Address).Found) missing.push_back(e.Address);
    // The deadline is tested after the lookups, so they run at least once and once more after the
    // final sleep.
    if (missing.empty() || clock.now() >= deadline) break;
    clock.sleep(std::chrono::milliseconds(500));
  }
  // The verdicts go from worst to mildest: management address, default routes, then the rest. A
  // management address may be in the list twice, from here and from node.IPs, but this return
  // comes before the list is joined.
  for (const std::string* a : {&node.IPv4, &node.IPv6})
    if (!a->empty() && std::find(missing.begin(), missing.end(), *a) != missing.end())
      return base::Errorf("the management address %s is no longer configured", *a);
  const DefaultRoutes now = defaultRoutes();
  // A family without a default route beforehand is not held against the change: an IPv4-only node
  // has before.v6 false and passes.
  if (before.v4 && !now.v4) return base::New("the IPv4 default route disappeared");
  if (before.v6 && !now.v6) return base::New("the IPv6 default route disappeared");
  if (!missing.empty()) return base::Errorf("address(es) not configured after apply: %s", textfmt::Join(missing, ", "));
  return {};
}

// netplan 0.106 (Debian 12) needs no terminal for its try mode: with
// /dev/null as standard input and no controlling terminal it applies the
// candidate, counts the timeout down, reverts, and exits 0; a candidate it
// cannot parse exits 78 with the parse error. So the plain form serves both
// that release and the later ones.
base::Error netplanTry(const std::string& configFile, int timeoutSeconds) {
  return sys::RunQ("netplan", {"try", "--config-file", configFile, "--timeout", base::Sprintf("%d", timeoutSeconds)});
}

base::Error applyNetplan(opreg::Ctx& ctx, const state::NodeState& node, const std::string& text) {
  if (base::Error e = base::MkdirAll(netplanWorkDir(), 0700)) return e;
  // The optional tells "no file" from "an empty file": the first is undone by removing the live
  // file, the second by writing it back.
  std::optional<std::string> previous;
  if (auto live = base::ReadFile(netplanLiveFile())) previous = std::move(*live);
  // Must be read before anything changes, or a route lost in the apply would look as if it had
  // never existed.
  const DefaultRoutes before = defaultRoutes();

  // Removing the file leaves no candidate to try, so empty text goes straight to the timer.
  if (!text.empty()) {
    if (sys::ChangeResult w = sys::WriteFileIfChanged(netplanStagedFile(), text, 0600); w.err) return w.err;
    if (base::Error e = netplanTry(netplanStagedFile(), 5))
      return base::Errorf("netplan refused the new addresses (nothing was changed): %w", e);
    ctx.Logf("netplan try accepted the configuration and rolled itself back");
  }

  std::string command;
  if (previous) {
    // The copy must be on disk before the timer is armed, as the timer's command reads it,
    // possibly after this process has died.
    if (auto r = base::WriteFileAtomic(netplanPreviousFile(), *previous, 0600); !r) return r.error();
    command = base::Sprintf("cp %s %s && chmod 600 %s", netplanPreviousFile(), netplanLiveFile(), netplanLiveFile());
  } else {
    removeFile(netplanPreviousFile());
    command = base::Sprintf("rm -f %s", netplanLiveFile());
  }
  armNetplanRollback(&ctx, command);

  if (!text.empty()) {
    if (base::Error e = writeLive(text)) {
      // Neither generate nor apply has run on the new text yet, so the timer is dropped without a
      // rollback.
      disarmNetplanRollback();
      return e;
    }
  } else {
    removeFile(netplanLiveFile());
  }

  // Undoes the change from the copy in memory and hands the original error back for the caller to
  // return; errors of the undo itself are not reported.
  auto rollback = [&](base::Error e) {
    ctx.Warnf("rolling the network configuration back: %v\n", e);
    if (previous)
      (void)writeLive(*previous);
    else
      removeFile(netplanLiveFile());
    (void)sys::RunQ("netplan", {"apply"});
    // Disarmed last, so the timer still covers a process that dies during the rollback.
    disarmNetplanRollback();
    return e;
  };
  if (base::Error e = sys::RunQ("netplan", {"generate"})) return rollback(base::Errorf("netplan generate failed: %w", e));
  if (base::Error e = sys::RunQ("netplan", {"apply"})) return rollback(base::Errorf("netplan apply failed: %w", e));
  if (base::Error e = verifyNetwork(node, before)) return rollback(e);
  disarmNetplanRollback();
  ctx.Logf("network: %d extra address(es) configured, management address intact", extraCount(node));
  return {};
}

base::Error reconcileNetwork(opreg::Ctx& ctx, state::NodeState& node) {
  if (::geteuid() != 0) return {};
  // Comes before rendering because the Primary marks decide which entries are left out of the
  // text.
  if (node.EnsurePrimaryIPs())
    if (auto r = node.Save(); !r) return r.error();
  auto text = renderNetplan(node);
  if (!text) return text.error();
  const std::string rendered = netplanRenderedFile();
  if (base::Error e = base::MkdirAll(base::DirOf(rendered), 0700)) return e;
  // The rendered copy is kept before netplan is looked for, so nodes without netplan have it too.
  if (!text->empty()) {
    if (sys::ChangeResult w = sys::WriteFileIfChanged(rendered, *text, 0600); w.err) return w.err;
  } else {
    removeFile(rendered);
  }
  if (netplanAvailable()) {
    auto live = base::ReadFile(netplanLiveFile());
    // A missing live file reads as empty text and so equals the rendering of a node without extra
    // addresses: nothing is applied.
    const std::string current = live ? *live : std::string();
    // The second test catches an address that was dropped from its interface while the file stayed
    // unchanged.
    if (current != *text || !netplanAddressesLive(node)) return applyNetplan(ctx, node, *text);
    return {};
  }
  if (!text->empty())
    ctx.Warnf("this node is not configured by netplan; %d extra address(es) are tracked in /etc/kelvra but not "
              "configured on an interface\n",
              extraCount(node));
  return {};
}

}  // namespace kelvra::ip
