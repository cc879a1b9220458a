/*
 * Walks a constant table of rows from top to bottom and calls, for each row, a function pointer
 * that was put into a slot beforehand through `SetStep` or `SetHostnameCertStep`. `reconcile`
 * checks that every slot is filled, repairs the shared directories, loads the lists and only then
 * enters the table. For each row, the role filter decides whether it runs and the failure kind
 * decides what its error does. All calls of one run share a single `ReconcileInput`.
 */
#include "lifecycle/reconcile.hpp"

#include <array>

#include "base/fmt.hpp"
#include "base/shared_dirs.hpp"

namespace kelvra::lifecycle {

namespace {

// `Dropins` must stay the last enumerator: it gives 31 slots here, and a step declared after it
// would index past the array.
constexpr size_t kSteps = static_cast<size_t>(Step::Dropins) + 1;

// A function-local static is built on the first call, so filling a slot works even from another
// file's static initialiser. The `{}` makes every slot start as null.
std::array<StepFn, kSteps>& table() {
  static std::array<StepFn, kSteps> steps{};
  return steps;
}

// Kept apart from the table because this step answers with a bool, which `StepFn` cannot carry.
HostnameCertFn& hostnameCert() {
  static HostnameCertFn fn = nullptr;
  return fn;
}

using F = Failure;

// Position decides the order, not `number`: 27 and 28 each appear twice. Warning texts take the
// error with `%v`, while stopping texts use `%w` so that the cause can still be unwrapped.
constexpr StepRow kRun[] = {
    {4, Step::Network, "reconcileNetwork", "", "ctx, node", F::Stops, ""},
    {5, Step::Maintenance, "applyMaintenance", "", "ctx, node", F::Stops, ""},
    {6, Step::Updates, "applyUpdates", "", "ctx, node", F::Stops, ""},
    {7, Step::TestCAAnchor, "syncTestCAAnchor", "", "ctx, node", F::Warns,
     "[kelvra] warning: the internal test CA's root was not refreshed: %v\n"},
    {8, Step::AdvisorTimer, "ensureAdvisorTimer", "", "ctx", F::Silent, ""},
    {9, Step::TrashPurgeTimer, "ensureTrashPurgeTimer", "", "ctx", F::Silent, ""},
    {10, Step::AppRefreshTimers, "ensureAppRefreshTimers", "", "ctx", F::Silent, ""},
    {11, Step::AppUpdateTimer, "appRenderUpdateTimer", "", "node", F::Warns,
     "[kelvra] warning: the application update timer was not rendered: %v\n"},
    {12, Step::Backup, "reconcileBackup", "", "ctx, node", F::Stops, ""},
    {13, Step::BackupTarget, "reconcileBackupTarget", "", "ctx", F::Stops, ""},
    {14, Step::UserBackups, "reconcileUserBackups", "", "ctx, node, accounts", F::Stops, ""},
    {15, Step::Fail2ban, "reconcileFail2ban", "", "ctx, node", F::Stops, ""},
    {16, Step::FTP, "reconcileFTP", "", "ctx, node", F::Stops, ""},
    {17, Step::Isolation, "reconcileIsolation", "", "ctx, node, accounts", F::Stops, ""},
    {18, Step::SSH, "reconcileSSH", "", "ctx, node, accounts", F::Stops, ""},
    {19, Step::SSHD, "reconcileSSHD", "", "ctx, node", F::Stops, ""},
    {20, Step::SSHAllow, "reconcileSSHAllow", "", "ctx", F::Stops, ""},
    {21, Step::SystemSSHKeys, "reconcileSystemSSHKeys", "", "ctx, node", F::Stops, ""},
    {22, Step::Platform, "reconcilePlatform", "", "ctx, node", F::Stops, ""},
    {23, Step::MailGroup, "ensureMailGroup", "", "ctx, node, accounts", F::Stops, ""},
    {24, Step::Cache, "reconcileCache", "", "ctx, node", F::Stops, "object cache: %w"},
    {25, Step::Tools, "reconcileTools", "", "ctx, node", F::Stops, ""},
    {26, Step::Database, "reconcileDatabase", "db", "ctx, node, accounts", F::Stops, ""},
    {27, Step::Webapps, "reconcileWebapps", "web", "ctx, node", F::Stops, ""},
    {27, Step::Web, "reconcileWeb", "web", "ctx, node, accounts, domains, account map", F::Stops, ""},
    {28, Step::Mail, "reconcileMail", "mail", "ctx, node, domains, account map", F::Stops, ""},
    {28, Step::NullClient, "reconcileNullClient", "!mail", "ctx, node", F::Stops, "mail relay: %w"},
    {29, Step::DNS, "reconcileDNS", "dns", "ctx, node, domains, account map", F::Stops, ""},
    // A new certificate for the host name renders the web role again.
    {30, std::nullopt, "ensureHostnameCert", "", "ctx, node, domains", F::Silent, ""},
    {31, Step::Addons, "reconcileAddons", "", "ctx, node, accounts", F::Stops, ""},
    {32, Step::DNSProviders, "reconcileDNSProviders", "", "ctx", F::Stops, ""},
    {33, Step::Dropins, "reconcileDropins", "", "ctx, node", F::Result, ""},
};

// Calls the slot without a null check, relying on `missingStep` having passed first.
base::Error run(Step step, ReconcileInput& in) { return table()[static_cast<size_t>(step)](in); }

// A program that lacks a step cannot converge the node: the run refuses
// before it touches anything, naming the first step it lacks.
base::Error missingStep() {
  // Roles are not considered, so an empty DNS slot refuses the run even on a node without the dns
  // role.
  for (const StepRow& row : kRun) {
    if (row.step ? !StepFilled(*row.step) : !hostnameCert())
      return base::Errorf("reconcile step %s is not built into this program", row.name);
  }
  return {};
}

// On a node with only the web role, "!mail" becomes "mail", which is absent, so the row runs;
// "mail" itself does not. The answer is taken when the row is reached, so a role changed by an
// earlier step counts.
bool wanted(const StepRow& row, const state::NodeState& node) {
  if (row.role.empty()) return true;
  if (row.role.starts_with('!')) return !node.HasRole(row.role.substr(1));
  return node.HasRole(row.role);
}

}  // namespace

void SetStep(Step step, StepFn fn) { table()[static_cast<size_t>(step)] = fn; }

void SetHostnameCertStep(HostnameCertFn fn) { hostnameCert() = fn; }

bool StepFilled(Step step) { return table()[static_cast<size_t>(step)] != nullptr; }

bool HostnameCertStepFilled() { return hostnameCert() != nullptr; }

std::span<const StepRow> reconcileSteps() { return kRun; }

base::Error reconcile(opreg::Ctx& ctx, state::NodeState& node) {
  if (base::Error err = missingStep()) return err;
  if (base::Error err = paths::RepairSharedDirs())
    ctx.Warnf("[kelvra] warning: the mode of the node's shared directories was not repaired: %v\n", err);
  auto accounts = state::ListAccounts();
  if (!accounts) return accounts.error();
  auto domains = state::ListDomains();
  if (!domains) return domains.error();
  std::map<std::string, const state::Account*, std::less<>> accountMap;
  // The map points into `accounts`, which therefore must not grow or move during the run.
  for (const state::Account& a : *accounts) accountMap[a.Username] = &a;
  ReconcileInput in{ctx, node, *accounts, *domains, accountMap};

  for (const StepRow& row : kRun) {
    if (!wanted(row, node)) continue;
    if (!row.step) {
      // The certificate step stands first in the condition so that it is also called on nodes
      // without the web role.
      if (hostnameCert()(in) && node.HasRole("web")) {
        if (base::Error err = run(Step::Web, in)) return err;
      }
      continue;
    }
    base::Error err = run(*row.step, in);
    switch (row.failure) {
      case Failure::Stops:
        if (err) return row.text.empty() ? err : base::Errorf(row.text, err);
        break;
      case Failure::Warns:
        if (err) ctx.Warnf(row.text, err);
        break;
      case Failure::Silent:
        break;
      case Failure::Result:
        // Returns on success too, so a row placed after this one would never run.
        return err;
    }
  }
  return {};
}

}  // namespace kelvra::lifecycle
