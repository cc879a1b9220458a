#include "lifecycle/reconcile.hpp"

#include <array>

#include "base/fmt.hpp"

namespace kelvra::lifecycle {

namespace {

constexpr size_t kSteps = static_cast<size_t>(Step::Dropins) + 1;

std::array<StepFn, kSteps>& table() {
  static std::array<StepFn, kSteps> steps{};
  return steps;
}

HostnameCertFn& hostnameCert() {
  static HostnameCertFn fn = nullptr;
  return fn;
}

base::Error run(Step step, ReconcileInput& in) {
  StepFn fn = table()[static_cast<size_t>(step)];
  return fn ? fn(in) : base::Error();
}

// Runs a step whose failure only warns, with the warning's text.
void warnOn(Step step, ReconcileInput& in, std::string_view text) {
  if (base::Error err = run(step, in)) in.ctx.Warnf(text, err);
}

}  // namespace

void SetStep(Step step, StepFn fn) { table()[static_cast<size_t>(step)] = fn; }

void SetHostnameCertStep(HostnameCertFn fn) { hostnameCert() = fn; }

base::Error reconcile(opreg::Ctx& ctx, state::NodeState& node) {
  auto accounts = state::ListAccounts();
  if (!accounts) return accounts.error();
  auto domains = state::ListDomains();
  if (!domains) return domains.error();
  std::map<std::string, const state::Account*, std::less<>> accountMap;
  for (const state::Account& a : *accounts) accountMap[a.Username] = &a;
  ReconcileInput in{ctx, node, *accounts, *domains, accountMap};

  for (Step s : {Step::Network, Step::Maintenance, Step::Updates}) {
    if (base::Error err = run(s, in)) return err;
  }
  warnOn(Step::TestCAAnchor, in, "[kelvra] warning: the internal test CA's root was not refreshed: %v\n");
  for (Step s : {Step::AdvisorTimer, Step::TrashPurgeTimer, Step::AppRefreshTimers}) run(s, in);
  warnOn(Step::AppUpdateTimer, in, "[kelvra] warning: the application update timer was not rendered: %v\n");
  for (Step s : {Step::Backup, Step::BackupTarget, Step::UserBackups, Step::Fail2ban, Step::FTP, Step::Isolation,
                 Step::SSH, Step::SSHD, Step::SSHAllow, Step::SystemSSHKeys, Step::Platform, Step::MailGroup}) {
    if (base::Error err = run(s, in)) return err;
  }
  if (base::Error err = run(Step::Cache, in)) return base::Errorf("object cache: %w", err);
  if (base::Error err = run(Step::Tools, in)) return err;

  const bool web = node.HasRole("web");
  if (node.HasRole("db")) {
    if (base::Error err = run(Step::Database, in)) return err;
  }
  if (web) {
    if (base::Error err = run(Step::Webapps, in)) return err;
    if (base::Error err = run(Step::Web, in)) return err;
  }
  if (node.HasRole("mail")) {
    if (base::Error err = run(Step::Mail, in)) return err;
  } else if (base::Error err = run(Step::NullClient, in)) {
    return base::Errorf("mail relay: %w", err);
  }
  if (node.HasRole("dns")) {
    if (base::Error err = run(Step::DNS, in)) return err;
  }
  if (HostnameCertFn cert = hostnameCert(); cert && cert(in) && web) {
    if (base::Error err = run(Step::Web, in)) return err;
  }
  for (Step s : {Step::Addons, Step::DNSProviders}) {
    if (base::Error err = run(s, in)) return err;
  }
  return run(Step::Dropins, in);
}

}  // namespace kelvra::lifecycle
