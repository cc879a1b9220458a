// node.isolation.show and node.isolation.set, and the view they return.
#include <sys/stat.h>

#include "account/homes.hpp"
#include "account/isolation.hpp"
#include "account/passwd.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::account {

namespace {

// Uses stat, which follows links: a kelvra-shell link whose target is gone counts as absent, and
// the view then reports it as MISSING.
bool fileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0;
}
// For paths as the node sees them; paths::At puts them under the current root. A path that already
// carries the root, such as that of isolationDropInPath, goes to fileExists directly.
bool exists(std::string_view path) { return fileExists(paths::At(path)); }

// A non-zero exit, such as 3 for a stopped unit, comes back as an error and reads as not active.
bool unitActive(const std::string& unit) {
  return !sys::Execute({.program = "systemctl", .args = {"is-active", "--quiet", unit}}).err;
}

// The first matching check decides the text, so the order of the checks ranks the states.
std::string poolLine(const IsolationPool& p) {
  auto line = [&](std::string_view what) { return base::Sprintf("  %-14s %s\n", p.Unit, what); };
  // An on-demand pool may be idle and still be in order, so Active is asked last. A pool that has
  // failed while its socket listens is reported as FAILED, because Failed is tested before
  // Listening.
  if (p.OnDemand) {
    if (!p.DropIn) return line("no cage drop-in — the service refuses to start, its sites answer 503 (kelvctl reconcile)");
    if (p.Failed) return line("FAILED — its sites answer 503 (systemctl status " + p.Unit + ")");
    if (!p.Listening) return line("socket not listening — its sites answer 503 (kelvctl reconcile)");
    if (!p.Applied) return line("drop-in rendered but not loaded (kelvctl reconcile)");
    if (p.Active) return line("caged, running");
    return line("caged, on demand (idle)");
  }
  // nodeIsolationShow leaves Applied false for a stopped unit, so Active must be tested first;
  // otherwise a stopped pool would be described as a running one that predates its drop-in.
  if (!p.DropIn) return line("no drop-in rendered");
  if (!p.Active) return line("drop-in rendered, unit not running");
  if (p.Applied) return line("caged");
  return line("drop-in rendered but the running pool predates it (kelvctl reconcile)");
}

}  // namespace

// One shared, writable instance for the whole process. A probe left null is skipped by
// nodeIsolationShow.
LiteSpeedCageProbes& liteSpeedCageProbes() {
  static LiteSpeedCageProbes probes;
  return probes;
}

std::string IsolationView::Text() const {
  std::string out;
  const bool off = Mode == "off";
  if (off) {
    out += "isolation  off — accounts see every home, every site and every process\n";
    out += "           turn it on with: kelvctl isolation set basic\n";
  } else {
    out += base::Sprintf("isolation  %s (routes A+B: own home, own processes, no node state)\n", Mode);
    out += base::Sprintf("sessions   %s\n", textfmt::joinOr(PAMStacks, "(no PAM stack wired)"));
    auto yes = [](bool b) { return b ? "yes" : "MISSING"; };
    // With no accounts, a missing namespace.conf is normal, as reconcileIsolation removes it then;
    // it is MISSING only once an account exists.
    out += base::Sprintf("rendered   namespace.conf %s, namespace.init %s, kelvra-shell %s\n",
                         NSConfig ? "yes" : Accounts.empty() ? "not needed yet (no hosting accounts)" : "MISSING",
                         yes(InitScript), yes(ShellWrapper));
  }
  // The heading shows the recorded shell and the sessions row the one in passwd. For a caged
  // account they differ: /bin/bash above, /usr/sbin/kelvra-shell below.
  for (const IsolationAccount& a : Accounts) {
    if (a.Access == "sftp")
      out += base::Sprintf("\n%-16s sftp only\n", a.Username);
    else if (a.Access == "shell")
      out += base::Sprintf("\n%-16s %s\n", a.Username, a.Shell);
    else
      out += base::Sprintf("\n%-16s no SSH access\n", a.Username);
    if (a.Access != "off")
      out += base::Sprintf("  sessions       %s (login shell %s)\n", a.Caged ? "caged" : "NOT caged", a.LoginShell);
    for (const IsolationPool& p : a.Pools) out += poolLine(p);
  }
  // The newline in front of each warning gives it a blank line above; the newlines left at the
  // very end are trimmed.
  for (const std::string& w : Warnings) out += base::Sprintf("\nwarning: %s\n", w);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The context is not used, so callers may pass null.
base::Result<IsolationView> nodeIsolationShow(opreg::Ctx*, const NodeIsolationShowParams&) {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  auto accounts = state::ListAccounts();
  if (!accounts) return base::Fail(accounts.error());
  IsolationView v;
  v.Mode = node->IsolationMode();
  const bool on = node->IsolationEnabled();
  const LiteSpeedCageProbes& probes = liteSpeedCageProbes();
  // When isolation is off this block is skipped: the stack list stays empty, the flags keep their
  // defaults and none of these warnings is raised.
  if (on) {
    for (std::string_view stack : kPAMStacks)
      if (pamStackHas(paths::At(stack))) v.PAMStacks.emplace_back(stack.substr(stack.rfind('/') + 1));
    v.NSConfig = exists(kNamespaceConf);
    v.InitScript = exists(kNamespaceInit);
    v.ShellWrapper = exists(kShellWrapper);
    // pamStackHas also accepts a stack that does not exist, so the count falls short only for one
    // that is there without the cage lines.
    if (v.PAMStacks.size() < kPAMStacks.size())
      v.Warnings.push_back("not every PAM stack carries the cage — run kelvctl reconcile");
    if (!(v.InitScript && v.ShellWrapper && (v.NSConfig || accounts->empty())))
      v.Warnings.push_back("the cage is not fully rendered — run kelvctl reconcile");
    if (std::string old = pamNamespaceTooOld(); !old.empty()) v.Warnings.push_back(old);
    if (node->Webserver == "litespeed" && probes.litespeedCageWarnings)
      for (std::string& w : probes.litespeedCageWarnings(*accounts)) v.Warnings.push_back(std::move(w));
  }
  PasswdShells shells = PasswdShells::Read();
  for (const state::Account& a : *accounts) {
    IsolationAccount ia;
    ia.Username = a.Username;
    ia.Shell = a.Shell;
    ia.LoginShell = shells.Of(a.Username);
    ia.Access = a.SSHAccess();
    // All three must hold. Under basic, an sftp account whose passwd shell is still /bin/bash is
    // not caged; with isolation off, even one on the wrapper is not.
    ia.Caged = on && a.SessionAccess() && ia.LoginShell == kShellWrapper;
    if (on && !userManagerOutsideCage(a.Username).empty())
      v.Warnings.push_back(base::Sprintf("the user manager of %s runs outside her cage — run kelvctl reconcile",
                                         a.Username));
    for (const std::string& unit : fpmUnitsFor(a.Username)) {
      IsolationPool p;
      p.Unit = unit;
      p.DropIn = fileExists(isolationDropInPath(unit));
      p.Active = unitActive(unit);
      // A rendered drop-in does not show what the running process was started with, so the unit
      // itself is asked, and only if it is active.
      p.Applied = p.Active && unitIsCaged(unit);
      ia.Pools.push_back(std::move(p));
    }
    if (probes.lsphpPoolStates)
      for (IsolationPool& p : probes.lsphpPoolStates(a.Username)) ia.Pools.push_back(std::move(p));
    v.Accounts.push_back(std::move(ia));
  }
  return v;
}

base::Result<IsolationView> nodeIsolationSet(opreg::Ctx& ctx, const NodeIsolationSetParams& params) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  // Refused before the node is loaded, so node.yaml stays as it was.
  if (params.Mode == "full")
    return base::Fail(opreg::Fail(
        "invalid_parameter", "mode",
        "isolation: full is route C — the read-only skeleton with a filtered /etc/passwd — and it is not built yet. "
        "basic already hides homes, node state and processes; see docs/isolation.md"));
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  node->Isolation = params.Mode;
  // The mode is saved before reconcile runs. If reconcile fails, the error is returned and the new
  // mode stays recorded; nothing here rolls it back.
  if (auto saved = node->Save(); !saved) return base::Fail(saved.error());
  if (base::Error err = lifecycle::reconcile(ctx, *node)) return base::Fail(err);
  if (node->IsolationMode() == "off")
    ctx.Logf("isolation off — accounts see every home and every process again");
  else
    ctx.Logf("isolation %s — accounts see their own home, their own processes and no node state",
             node->IsolationMode());
  // The view is read afresh, so it shows what reconcile left in place and not what was asked for.
  return nodeIsolationShow(&ctx, {});
}

namespace {
base::Error isolationStep(lifecycle::ReconcileInput& in) {
  // The homes' own door comes first: it keeps accounts apart in every mode.
  reconcileHomes(in.ctx, in.node, in.accounts);
  // A copy, so that changes reconcileIsolation makes to its list, such as adopted shells, do not
  // reach in.accounts.
  std::vector<state::Account> accounts = in.accounts;
  return reconcileIsolation(in.ctx, in.node, accounts);
}
// Separate from the isolation step because it applies with isolation off too.
base::Error mailGroupStep(lifecycle::ReconcileInput& in) { return ensureMailGroup(in.ctx, in.node, in.accounts); }
}  // namespace

void registerIsolation() {
  opreg::Register<NodeIsolationShowParams, IsolationView>(
      {.Name = "node.isolation.show", .Summary = "Show the filesystem isolation policy and what each account gets",
       .Method = "GET", .Path = "/v1/node/isolation", .CLI = "isolation status", .Aliases = {"isolation show"}},
      [](opreg::Ctx& ctx, const NodeIsolationShowParams& p) { return nodeIsolationShow(&ctx, p); });
  opreg::Register<NodeIsolationSetParams, IsolationView>(
      {.Name = "node.isolation.set", .Summary = "Turn the per-account filesystem cage off, on (basic) or full",
       .Method = "PUT", .Path = "/v1/node/isolation", .CLI = "isolation set", .Mutates = true, .AIHidden = true},
      nodeIsolationSet);
}

// Must run before a reconcile that is to apply isolation, including the one inside
// nodeIsolationSet.
void registerIsolationSteps() {
  lifecycle::SetStep(lifecycle::Step::Isolation, isolationStep);
  lifecycle::SetStep(lifecycle::Step::MailGroup, mailGroupStep);
}

}  // namespace kelvra::account
