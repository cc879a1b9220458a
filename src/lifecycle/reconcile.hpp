// The node-wide reconcile: one run that converges the whole machine to the
// desired state under /etc/kelvra, step by step in a fixed order.
//
// This module owns only the order, which steps run for which roles, which
// failures stop the run and which only warn, and what each step is given.
// The steps themselves belong to the subsystems that own that part of the
// machine: each registers its step with `SetStep` from its register.cpp at
// start-up. Every slot must be filled: a run on a program that lacks a step
// fails before any step runs, naming the step.
//
// Threads: the step table is written during registration, before any
// operation runs, and only read afterwards; it takes no lock.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::lifecycle {

// What the steps are given. The lists are loaded once per run, sorted by
// user name and by domain name; the map looks accounts up by user name.
struct ReconcileInput {
  opreg::Ctx& ctx;
  state::NodeState& node;
  const std::vector<state::Account>& accounts;
  const std::vector<state::Domain>& domains;
  const std::map<std::string, const state::Account*, std::less<>>& accountMap;
};

// The steps, in the order they run. Role steps run only on a node with that
// role; exactly one of Mail and NullClient runs.
enum class Step {
  Network,           // reconcileNetwork: stops
  Maintenance,       // applyMaintenance: stops
  Updates,           // applyUpdates: stops
  TestCAAnchor,      // syncTestCAAnchor: warns
  AdvisorTimer,      // ensureAdvisorTimer: reports nothing
  TrashPurgeTimer,   // ensureTrashPurgeTimer: reports nothing
  AppRefreshTimers,  // ensureAppRefreshTimers: reports nothing
  AppUpdateTimer,    // appRenderUpdateTimer: warns
  Backup,            // reconcileBackup: stops
  BackupTarget,      // reconcileBackupTarget: stops
  UserBackups,       // reconcileUserBackups: stops
  Fail2ban,          // reconcileFail2ban: stops
  FTP,               // reconcileFTP: stops
  Isolation,         // reconcileIsolation: stops
  SSH,               // reconcileSSH: stops
  SSHD,              // reconcileSSHD: stops
  SSHAllow,          // reconcileSSHAllow: stops
  SystemSSHKeys,     // reconcileSystemSSHKeys: stops
  Platform,          // reconcilePlatform: stops
  MailGroup,         // ensureMailGroup: stops
  Cache,             // reconcileCache: stops, wrapped "object cache: %w"
  Tools,             // reconcileTools: stops
  Database,          // role db — reconcileDatabase: stops
  Webapps,           // role web — reconcileWebapps: stops
  Web,               // role web — reconcileWeb: stops (runs again after a new host certificate)
  Mail,              // role mail — reconcileMail: stops
  NullClient,        // no mail role — reconcileNullClient: stops, wrapped "mail relay: %w"
  DNS,               // role dns — reconcileDNS: stops
  Addons,            // reconcileAddons: stops
  DNSProviders,      // reconcileDNSProviders: stops
  Dropins,           // reconcileDropins: its result is the run's result
};

// A step: nil on success. Steps that report nothing return nil.
using StepFn = base::Error (*)(ReconcileInput& in);
// The host name's certificate step: never fails the run; answers whether it
// put a new certificate for the host name in place during this call.
using HostnameCertFn = bool (*)(ReconcileInput& in);

// Fills a slot; called from a subsystem's registration. A later call for the
// same slot replaces the earlier one.
void SetStep(Step step, StepFn fn);
void SetHostnameCertStep(HostnameCertFn fn);
// Whether a subsystem filled the slot.
bool StepFilled(Step step);
bool HostnameCertStepFilled();

// What a step's failure does.
enum class Failure {
  Stops,    // the run ends with the error (wrapped when `text` is set)
  Warns,    // `text` goes to the warning sink with the error; the run goes on
  Silent,   // the step prints its own warnings; its result is dropped
  Result,   // the last step: its result is the run's result
};

// One row of the run. Steps 1-3 (loading the accounts and domains, building
// the account map) come before the table; step 30, the host name's
// certificate, has no slot of its own (`step` absent) and never fails.
struct StepRow {
  int number;
  std::optional<Step> step;
  std::string_view name;   // the owning subsystem's function
  std::string_view role;   // "", "db", "web", "mail", "dns", or "!mail": only without that role
  std::string_view given;  // what the step reads of ReconcileInput
  Failure failure;
  std::string_view text;   // the warning, or the wrapping of a stopping error
};
// The run, in order.
std::span<const StepRow> reconcileSteps();

// Converges the machine. The caller has loaded (and usually just saved) the
// node record and owns it for the call; steps may change it in place and save
// it themselves, reconcile never saves it. Warnings go to the context's
// warning sink. The error is the first stopping step's error, or, before
// anything ran, "reconcile step <name> is not built into this program" when
// a slot (the host name's certificate among them) is empty.
base::Error reconcile(opreg::Ctx& ctx, state::NodeState& node);

}  // namespace kelvra::lifecycle
