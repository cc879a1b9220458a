/*
 * Moves sshd to another port in two phases: a set records a pending change, opens the new port
 * beside the old one and arms a rollback timer, and a confirm or a rollback then settles it. The
 * node state is the shared record: each step edits it and saves it, and the sshd and firewall
 * settings are then applied from it, so saving comes before applying throughout. Clock, port
 * probes, firewall and root check go through one replaceable table of functions. The timer runs
 * this program's own rollback command, and a reconcile also undoes a change whose window has run
 * out.
 */
#include "ssh/sshd_port.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "firewall/cpguard.hpp"
#include "firewall/desired.hpp"
#include "opreg/failure.hpp"
#include "ssh/sshd.hpp"
#include "state/firewall.hpp"
#include "sys/host.hpp"
#include "sys/systemd.hpp"

namespace kelvra::ssh {
namespace {

// The limit holds for each of the probe's two waits, connecting and reading the banner, so one
// probe can take about six seconds.
constexpr int kProbeMillis = 3000;
// How long a port sshd was just moved to is given to answer.
constexpr auto kReloadAnswerWait = std::chrono::seconds(20);

// Probes at least once and checks the clock only after a failed probe, so a slow last probe can
// end past the limit. It calls the real probe directly; replacing the serving entry in the seams
// does not change it.
bool servingWithin(int64_t port) {
  const auto until = std::chrono::steady_clock::now() + kReloadAnswerWait;
  while (!sshPortServing(port)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return true;
}

// Builds the table afresh on each call, which is what lets a reset discard whatever was put in its
// place.
portSeams realPortSeams() {
  return {
      .now = [] { return base::Time::Now().UTC(); },
      .serving = sshPortServing,
      .servingAfterReload = servingWithin,
      .applyFirewall = firewall::ApplyFirewall,
      .root = [] { return ::geteuid() == 0; },
  };
}

using opreg::Fail;

// Reduces the result to an error, with nullptr for success, so callers can chain steps with an if.
base::Error applyFirewall(const opreg::Ctx* ctx, const state::NodeState& node) {
  auto r = sshPortSeams().applyFirewall(ctx, node);
  return r ? nullptr : r.error();
}

base::Error saveNode(const state::NodeState& node) {
  auto r = node.Save();
  return r ? nullptr : r.error();
}

// Back to the settled state on the old port; nothing reported.
void undoStartedChange(const opreg::Ctx* ctx, state::NodeState& node) {
  // The set leaves SSHD.Port alone, so dropping the record is enough to make the state mean the
  // old port again. The steps below ignore their errors on purpose: each one runs even if the one
  // before it failed, and the caller reports the failure that led here.
  node.SSHD.Change.reset();
  (void)saveNode(node);
  (void)applySSHD(ctx, node);
  (void)applyFirewall(ctx, node);
  disarmSSHPortRollback();
}

}  // namespace

// Returns a mutable reference to one process-wide table, built on first use; assigning to an entry
// changes what every later call here uses. Nothing locks it.
portSeams& sshPortSeams() {
  static portSeams seams = realPortSeams();
  return seams;
}

void resetSSHPortSeams() { sshPortSeams() = realPortSeams(); }

// Cuts both the clock and the window to whole seconds, so the deadline is not later than the
// timer. With now at 100.7 and a window of 90 s the deadline is 190, while a timer armed for 90 s
// after that moment fires at 190.7 or later and finds the change lapsed. Were the deadline rounded
// up, an expired-only run could come too early and do nothing.
confirmWindow windowDeadline(base::Time now, base::Duration window) {
  const int64_t seconds = window.ns / base::Duration::Second;
  return {base::Time::Unix(now.Unix() + seconds), seconds};
}

// Blank text means ten minutes here, whereas confirmationWindow itself turns blank text into zero;
// the blank case therefore has to be caught before the call.
base::Result<base::Duration> sshWindow(std::string_view text) {
  if (base::ascii::TrimSpace(text).empty()) return base::Duration(10 * base::Duration::Minute);
  return confirmationWindow(text);
}

namespace {
// In nanoseconds; zero means that no other minimum has been set.
std::atomic<int64_t> shortestWindowNs{0};
}  // namespace

void SetShortestWindowForTesting(base::Duration shortest) { shortestWindowNs.store(shortest.ns); }

// Both bounds are inclusive: with the usual minimum of a minute, 90s and 1h pass, while 30s and
// 61m are refused. Blank text gives zero without a bounds check, leaving its meaning to the
// caller.
base::Result<base::Duration> confirmationWindow(std::string_view text) {
  text = base::ascii::TrimSpace(text);
  if (text.empty()) return base::Duration(0);
  auto d = base::ParseDuration(text);
  if (!d)
    return base::Fail(Fail("invalid_parameter", "window",
                           base::Sprintf("--window takes a duration such as 10m or 90s: %v", d.error())));
  const int64_t shortest = shortestWindowNs.load();
  const base::Duration lo(shortest > 0 ? shortest : base::Duration::Minute), hi(base::Duration::Hour);
  if (*d < lo || *d > hi)
    return base::Fail(Fail("invalid_parameter", "window",
                           base::Sprintf("the confirmation window is between %s and %s; got %s", lo.String(),
                                         hi.String(), d->String())));
  return *d;
}

// Returns the reason the port cannot be used, or an empty string if it is free. It looks at what
// the node's state would open, not at which sockets are in use.
std::string sshPortClash(const opreg::Ctx* ctx, const state::NodeState& node, int64_t port) {
  for (const firewall::Port& opening : firewall::firewallPorts(ctx, node)) {
    // sshd's own openings are no clash.
    if (opening.Comment == "SSH") continue;
    std::string_view spec = opening.Spec;
    // Walks a comma-separated spec. For "80, 443" the first pass takes "80" and drops three
    // characters, the second trims " 443" and finds no comma, which ends the loop. A piece that
    // does not parse is passed over.
    while (true) {
      size_t comma = spec.find(',');
      firewall::PortRange r = firewall::parsePortSpec(base::ascii::TrimSpace(spec.substr(0, comma)));
      if (r.Ok && r.Low <= port && port <= r.High)
        return base::Sprintf("port %d is already opened for %s on this node", port, opening.Comment);
      if (comma == std::string_view::npos) break;
      spec.remove_prefix(comma + 1);
    }
  }
  if (node.Agent.Enabled && port == node.Agent.AgentPort())
    return base::Sprintf("port %d is the agent's own API port", port);
  return "";
}

// True only if the port sends the start of an SSH banner, so another service that accepts
// connections there does not count. The connection goes to IPv4 loopback and thus tells nothing
// about reaching the port from outside.
bool sshPortServing(int64_t port) {
  if (port <= 0 || port > 65535) return false;
  // Non-blocking, so that connecting is bounded by poll and not by the kernel's own, much longer
  // timeout.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool serving = false;
  // Runs once; the loop exists so that each break lands on the single close below.
  do {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) break;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, kProbeMillis) != 1) break;
      // A socket also becomes writable when the connection failed, so the outcome has to be read
      // from SO_ERROR.
      int soerr = 0;
      socklen_t len = sizeof soerr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0 || soerr != 0) break;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kProbeMillis) != 1) break;
    char buf[4];
    // A short read counts as not serving, even if the bytes so far match.
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    serving = n == 4 && std::memcmp(buf, "SSH-", 4) == 0;
  } while (false);
  ::close(fd);
  return serving;
}

// The unit name is fixed, so an earlier timer is cleared before the new one is armed. The flag
// matters: a run that comes before the deadline leaves the change alone.
base::Error armSSHPortRollback(base::Duration window) {
  disarmSSHPortRollback();
  auto self = sys::SelfExecutable();
  if (!self) return self.error();
  return sys::ArmTransientTimer(kSSHPortRollbackUnit, window.ns / base::Duration::Second,
                                {*self, "sshd", "port", "rollback", "--expired-only"});
}

void disarmSSHPortRollback() { sys::DisarmTransientTimer(kSSHPortRollbackUnit); }

// Probes every configured port as it builds the view, so it can block for seconds when one does
// not answer. The firewall list is a copy of the ports the state calls for, not a reading of the
// live rules.
NodeSSHView nodeSSHView(const state::NodeState& node, base::Time now) {
  NodeSSHView v{.Port = node.SSHPort()};
  v.Listening = node.SSHListenPorts();
  v.FirewallPorts = v.Listening;
  const bool socket = sshSocketActivated();
  v.Mechanism = socket ? "socket" : "sshd_config";
  v.ConfigPath = std::string(socket ? kSSHSocketDropIn : kSSHDPortDropIn);
  for (int64_t p : v.Listening) {
    if (sshPortSeams().serving(p))
      v.Serving.push_back(p);
    else
      v.Warnings.push_back(base::Sprintf("port %d is configured but nothing answers on it", p));
  }
  if (const auto& c = node.SSHD.Change) {
    v.Pending = NodeSSHPortPending{.From = c->From,
                                   .To = c->To,
                                   .StartedAt = c->StartedAt,
                                   .Deadline = c->Deadline,
                                   .SecondsLeft = state::SecondsLeft(c, now),
                                   .Lapsed = state::Lapsed(c, now),
                                   .Actor = c->Actor};
  }
  return v;
}

// The padding matches the 14-character label column, so continuation lines stand under the values.
std::string NodeSSHView::Text() const {
  const std::string pad(14, ' ');
  std::string out = base::Sprintf("%-14s%d%s\n", "ssh port", Port, Port == 22 ? " (the default)" : "");
  out += base::Sprintf("%-14s%s\n", "listening on", joinPorts(Listening));
  out += base::Sprintf("%-14s%s\n", "answering on", joinPorts(Serving));
  out += base::Sprintf("%-14s%s\n", "firewall", joinPorts(FirewallPorts));
  out += base::Sprintf("%-14s%s (%s)\n", "decided by", Mechanism, ConfigPath);
  if (Pending) {
    const NodeSSHPortPending& p = *Pending;
    out += "\n";
    if (p.Lapsed) {
      out += base::Sprintf("%-14s%d → %d, window ran out at %s\n", "PENDING", p.From, p.To, p.Deadline);
      out += pad + "the old port is still open; confirm or roll back\n";
    } else {
      out += base::Sprintf("%-14s%d → %d, %s left of the confirmation window\n", "PENDING", p.From, p.To,
                           base::Duration(p.SecondsLeft * base::Duration::Second).String());
      out += pad + base::Sprintf("without a confirmation the node goes back to %d at %s\n", p.From, p.Deadline);
    }
    out += pad + "confirm with: " + p.ConfirmCommand + "\n";
  }
  // Each warning brings its own leading newline: the first leaves a blank line after the text
  // above, later ones just start a new line.
  for (const std::string& w : Warnings) out += "\nwarning: " + w;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Does nothing without a pending change. The caller's node is altered in place, so a view built
// from it afterwards shows the old port.
base::Error sshRollback(const opreg::Ctx* ctx, state::NodeState& node) {
  if (!node.SSHD.Change) return nullptr;
  // Copied because the reset below destroys the record, and the log line still needs both ports.
  const state::SSHPortChange change = *node.SSHD.Change;
  node.SSHD.Port = change.From;
  node.SSHD.Change.reset();
  // If saving fails, the function leaves before the disarm and the timer stays armed.
  if (base::Error err = saveNode(node)) return err;
  disarmSSHPortRollback();
  if (base::Error err = applySSHD(ctx, node)) return err;
  if (base::Error err = applyFirewall(ctx, node)) return err;
  opreg::Logf(ctx, "the change to port %d was not confirmed; sshd is back on port %d", change.To, change.From);
  return nullptr;
}

// Catches a lapsed change that the timer did not undo. A change still within its window is kept,
// and sshd is applied with it pending. Without root it does nothing and reports success.
base::Error reconcileSSHD(const opreg::Ctx* ctx, state::NodeState& node) {
  if (!sshPortSeams().root()) return nullptr;
  if (node.SSHD.Change && state::Lapsed(node.SSHD.Change, sshPortSeams().now())) {
    opreg::Warnf(ctx, "warning: the SSH port change to %d was never confirmed and its window has run out",
                 node.SSHD.Change->To);
    return sshRollback(ctx, node);
  }
  return applySSHD(ctx, node);
}

base::Result<NodeSSHView> nodeSSHPortShow(opreg::Ctx&, const NodeSSHPortShowParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return nodeSSHView(*node, sshPortSeams().now());
}

// Everything up to the save is checking, so a refusal there leaves the node untouched. After the
// save, each failure goes through undo.
base::Result<NodeSSHView> nodeSSHPortSet(opreg::Ctx& ctx, const NodeSSHPortSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = state::LoadNode();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState& node = *loaded;
  if (auto ok = state::ValidSSHPort(p.Port); !ok)
    return base::Fail(Fail("invalid_parameter", "port", ok.error().Message()));
  auto window = sshWindow(p.Window);
  if (!window) return base::Fail(window.error());
  // Checked before the same-port case below, so a pending change is a conflict even if the port
  // asked for is the current one.
  if (node.SSHD.Change)
    return base::Fail(Fail("conflict", "port",
                           base::Sprintf("a change to port %d is already waiting for its confirmation; confirm it or "
                                         "roll it back before starting another",
                                         node.SSHD.Change->To)));
  const int64_t from = node.SSHPort();
  const base::Time now = sshPortSeams().now();
  if (p.Port == from) {
    ctx.Logf("sshd already listens on port %d", from);
    return nodeSSHView(node, now);
  }
  if (std::string clash = sshPortClash(&ctx, node, p.Port); !clash.empty())
    return base::Fail(Fail("conflict", "port", clash));

  const confirmWindow cw = windowDeadline(now, *window);
  node.SSHD.Change = state::SSHPortChange{.From = from,
                                          .To = p.Port,
                                          .StartedAt = base::Time::Unix(now.Unix()).RFC3339(),
                                          .Deadline = cw.Deadline.RFC3339(),
                                          .Actor = ctx.Actor};
  // Saved before the firewall or sshd is touched: if the process dies midway, the record remains
  // and a later reconcile can roll it back once it lapses.
  if (base::Error err = saveNode(node)) return base::Fail(err);

  auto undo = [&](base::Error err) -> base::Result<NodeSSHView> {
    undoStartedChange(&ctx, node);
    return base::Fail(err);
  };
  // The firewall goes first, so the new port is already open when sshd starts listening on it.
  if (base::Error err = applyFirewall(&ctx, node))
    return undo(base::Errorf("opening port %d in the firewall failed, nothing was changed: %w", p.Port, err));
  if (base::Error err = applySSHD(&ctx, node))
    return undo(base::Errorf("moving sshd to port %d failed, nothing was changed: %w", p.Port, err));
  // Armed before the wait for an answer, so the way back exists even if this process is cut off
  // while probing.
  if (base::Error err = armSSHPortRollback(base::Duration(cw.Seconds * base::Duration::Second)))
    return undo(base::Errorf("the automatic rollback could not be armed, so the port was not moved: %w", err));
  if (!sshPortSeams().servingAfterReload(p.Port))
    return undo(Fail("conflict", "port",
                     base::Sprintf("sshd is not answering on port %d after the change; the node is back on %d", p.Port,
                                   from)));
  ctx.Logf("sshd now answers on port %d as well as %d", p.Port, from);
  ctx.Logf("the node goes back to port %d at %s unless the change is confirmed", from, node.SSHD.Change->Deadline);
  ctx.Warnf(
      "warning: open a NEW connection on port %d and confirm from there — a confirmation given from the old port "
      "proves nothing about the new one",
      p.Port);
  return nodeSSHView(node, sshPortSeams().now());
}

// Makes the new port the settled one, provided it answers now; otherwise the record and timer stay
// as they are.
base::Result<NodeSSHView> nodeSSHPortConfirm(opreg::Ctx& ctx, const NodeSSHPortConfirmParams&) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = state::LoadNode();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState& node = *loaded;
  if (!node.SSHD.Change)
    return base::Fail(Fail("not_found", "",
                           base::Sprintf("no port change is waiting for a confirmation; sshd is on port %d",
                                         node.SSHPort())));
  const state::SSHPortChange change = *node.SSHD.Change;
  // Taken before the reset, since the record is gone by the time the warning is decided. A lapsed
  // change can still be confirmed as long as no rollback has removed it.
  const bool lapsed = state::Lapsed(node.SSHD.Change, sshPortSeams().now());
  if (!sshPortSeams().serving(change.To))
    return base::Fail(Fail("conflict", "port",
                           base::Sprintf("port %d is not answering, so there is nothing to confirm; the node is still "
                                         "reachable on %d and goes back to it by itself",
                                         change.To, change.From)));
  node.SSHD.Port = change.To;
  node.SSHD.Change.reset();
  if (base::Error err = saveNode(node)) return base::Fail(err);
  disarmSSHPortRollback();
  // The reverse of the order in the set: sshd gives up the old port first, then the firewall
  // follows.
  if (base::Error err = applySSHD(&ctx, node)) return base::Fail(err);
  if (base::Error err = applyFirewall(&ctx, node)) return base::Fail(err);
  ctx.Logf("sshd is on port %d; port %d is closed", change.To, change.From);
  if (lapsed)
    ctx.Warnf(
        "warning: the confirmation window had already run out — the change was confirmed anyway because the new port "
        "answered");
  return nodeSSHView(node, sshPortSeams().now());
}

// Serves both the operator and the timer. Having nothing to undo is a success, so a timer run that
// comes after a confirm ends quietly.
base::Result<NodeSSHView> nodeSSHPortRollback(opreg::Ctx& ctx, const NodeSSHPortRollbackParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = state::LoadNode();
  if (!loaded) return base::Fail(loaded.error());
  state::NodeState& node = *loaded;
  if (!node.SSHD.Change) {
    ctx.Logf("no port change is in flight; sshd stays on port %d", node.SSHPort());
    return nodeSSHView(node, sshPortSeams().now());
  }
  // Without the flag a rollback takes effect at once, however much of the window is left.
  if (p.ExpiredOnly && !state::Lapsed(node.SSHD.Change, sshPortSeams().now())) {
    ctx.Logf("the confirmation window for port %d has not run out yet; nothing was changed", node.SSHD.Change->To);
    return nodeSSHView(node, sshPortSeams().now());
  }
  if (base::Error err = sshRollback(&ctx, node)) return base::Fail(err);
  return nodeSSHView(node, sshPortSeams().now());
}

}  // namespace kelvra::ssh
