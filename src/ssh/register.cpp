/*
 * Connects the SSH code to the rest of the program by filling the account-removal and advisor
 * hooks, setting four reconcile steps and registering operations with opreg. The functions here do
 * no SSH work themselves: they hand over callables for others to invoke. Each operation ties a
 * params type and a view type to a handler, beside a descriptor holding its name, HTTP method and
 * path, and command line. The functions do not call one another, so a caller that skips one goes
 * without its hooks, steps or operations.
 */
#include "ssh/register.hpp"

#include "account/removal.hpp"
#include "advisor/hooks.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/registry.hpp"
#include "ssh/access_map.hpp"
#include "ssh/account_ssh.hpp"
#include "ssh/exposure.hpp"
#include "ssh/keys.hpp"
#include "ssh/sshd_allow.hpp"
#include "ssh/sshd.hpp"
#include "ssh/sshd_port.hpp"
#include "ssh/system_keys.hpp"

namespace kelvra::ssh {

// Stores the address in the shared removal-steps object, so calling this again just writes the
// same pointer.
void registerAccountHooks() { account::removalSteps().SSHKeys = &RemoveSSHKeys; }

void registerAdvisorHooks() { advisor::advisorHooks().sshProbe = measureSSHExposureProbe; }

void registerSSHSteps() {
  // The lambdas capture nothing and reach everything through the input record, so they hold no
  // state between reconciles. This step is the one that also needs the account list.
  lifecycle::SetStep(lifecycle::Step::SSH, [](lifecycle::ReconcileInput& in) {
    return reconcileSSH(&in.ctx, in.node, in.accounts);
  });
  lifecycle::SetStep(lifecycle::Step::SSHD,
                     [](lifecycle::ReconcileInput& in) { return reconcileSSHD(&in.ctx, in.node); });
  // Takes no node record because it works from the saved undo record: without root, without a
  // record or before the deadline it returns success and changes nothing. It does not render the
  // list again on an ordinary pass.
  lifecycle::SetStep(lifecycle::Step::SSHAllow, [](lifecycle::ReconcileInput& in) { return reconcileSSHAllow(in.ctx); });
  lifecycle::SetStep(lifecycle::Step::SystemSSHKeys,
                     [](lifecycle::ReconcileInput& in) { return reconcileSystemSSHKeys(&in.ctx, in.node); });
}

// The account SSH operations: four for account users too, then the two
// access-level changes for administrators.
void registerSSHKeys() {
  opreg::Register<SSHKeyAddParams, SSHView>(
      {.Name = "sshkey.add", .Summary = "Add an SSH public key to an account", .Method = "POST",
       .Path = "/v1/accounts/{account}/sshkeys", .CLI = "sshkey add", .Mutates = true, .Roles = {"user"},
       .CLIInput = sshKeyCLIInput},
      sshKeyAdd);
  // Add, list and remove share one path, so the HTTP method alone tells them apart there.
  opreg::Register<SSHKeyListParams, SSHView>(
      {.Name = "sshkey.list", .Summary = "List an account's SSH public keys", .Method = "GET",
       .Path = "/v1/accounts/{account}/sshkeys", .CLI = "sshkey list", .Roles = {"user"}},
      sshKeyList);
  opreg::Register<SSHKeyRemoveParams, SSHView>(
      {.Name = "sshkey.remove", .Summary = "Remove an SSH public key from an account", .Method = "DELETE",
       .Path = "/v1/accounts/{account}/sshkeys", .CLI = "sshkey remove", .Mutates = true, .Roles = {"user"}},
      sshKeyRemove);
  opreg::Register<SSHShowParams, SSHView>(
      {.Name = "ssh.show", .Summary = "Show an account's SSH access and keys", .Method = "GET",
       .Path = "/v1/accounts/{account}/ssh", .CLI = "ssh show", .Roles = {"user"}},
      sshShow);
  // Has no Roles entry, unlike the four operations above; adding "user" here would offer the
  // change to account users.
  opreg::Register<SSHEnableParams, SSHView>(
      {.Name = "ssh.enable", .Summary = "Grant an account SSH access", .Method = "POST",
       .Path = "/v1/accounts/{account}/ssh/enable", .CLI = "ssh enable", .Mutates = true},
      sshEnable);
  opreg::Register<SSHDisableParams, SSHView>(
      {.Name = "ssh.disable", .Summary = "Take an account's SSH access away, keeping its keys", .Method = "POST",
       .Path = "/v1/accounts/{account}/ssh/disable", .CLI = "ssh disable", .Mutates = true},
      sshDisable);
}

// Key-only login, then the four port operations.
void registerSSHD() {
  // The params type has no fields, so there is nothing to pass in. In the result, an empty
  // PasswordAuth means the setting was not measured, not that it is off.
  opreg::Register<NodeSSHHardenParams, NodeSSHHardenView>(
      {.Name = "node.ssh.harden", .Summary = "Render key-only login (PasswordAuthentication no) and make sshd read it",
       .Method = "POST", .Path = "/v1/node/ssh/harden", .CLI = "sshd harden", .Mutates = true, .AIHidden = true},
      nodeSSHHarden);
  opreg::Register<NodeSSHPortShowParams, NodeSSHView>(
      {.Name = "node.ssh.port", .Summary = "Show the port sshd listens on", .Method = "GET",
       .Path = "/v1/node/ssh/port", .CLI = "sshd port"},
      nodeSSHPortShow);
  opreg::Register<NodeSSHPortSetParams, NodeSSHView>(
      {.Name = "node.ssh.port.set", .Summary = "Move sshd to another port, with a confirmation window", .Method = "PUT",
       .Path = "/v1/node/ssh/port", .CLI = "sshd port set", .Mutates = true, .AIHidden = true},
      nodeSSHPortSet);
  opreg::Register<NodeSSHPortConfirmParams, NodeSSHView>(
      {.Name = "node.ssh.port.confirm", .Summary = "Keep the new SSH port and close the old one", .Method = "POST",
       .Path = "/v1/node/ssh/port/confirm", .CLI = "sshd port confirm", .Mutates = true, .AIHidden = true},
      nodeSSHPortConfirm);
  opreg::Register<NodeSSHPortRollbackParams, NodeSSHView>(
      {.Name = "node.ssh.port.rollback", .Summary = "Put the previous SSH port back", .Method = "POST",
       .Path = "/v1/node/ssh/port/rollback", .CLI = "sshd port rollback", .Mutates = true, .AIHidden = true},
      nodeSSHPortRollback);
}

// The SSH source allow list: show, apply, add, remove, confirm, rollback.
void registerSSHAllow() {
  opreg::Register<NodeSSHAllowShowParams, NodeSSHAllowView>(
      {.Name = "node.ssh.allow", .Summary = "Show which sources may reach sshd", .Method = "GET",
       .Path = "/v1/node/ssh/allow", .CLI = "sshd allow list"},
      nodeSSHAllowShow);
  // Enforces the stored list without saving it or arming an undo. A missing gate chain becomes a
  // warning rather than a failure.
  opreg::Register<NodeSSHAllowApplyParams, NodeSSHAllowView>(
      {.Name = "node.ssh.allow.apply", .Summary = "Re-render the SSH allowlist onto this host's firewall",
       .Method = "PUT", .Path = "/v1/node/ssh/allow", .CLI = "sshd allow apply", .Mutates = true, .AIHidden = true},
      nodeSSHAllowApply);
  // The first entry turns an open port into a restricted one, so with a window above zero it arms
  // the undo; adding a second address does not. Without force, an IPv4 /16 passes the width check
  // and a /15 is refused, while a /0 is refused even with force.
  opreg::Register<NodeSSHAllowAddParams, NodeSSHAllowView>(
      {.Name = "node.ssh.allow.add", .Summary = "Let a source reach sshd", .Method = "POST",
       .Path = "/v1/node/ssh/allow", .CLI = "sshd allow add", .Mutates = true, .AIHidden = true},
      nodeSSHAllowAdd);
  // Dropping any address arms the undo when the window is above zero, even if it was the last
  // entry.
  opreg::Register<NodeSSHAllowRemoveParams, NodeSSHAllowView>(
      {.Name = "node.ssh.allow.remove", .Summary = "Take a source off the SSH allowlist", .Method = "POST",
       .Path = "/v1/node/ssh/allow/remove", .CLI = "sshd allow remove", .Mutates = true, .AIHidden = true},
      nodeSSHAllowRemove);
  // Depends on the undo record still existing, not on its deadline, so a late confirmation still
  // keeps the list if the undo has not run.
  opreg::Register<NodeSSHAllowConfirmParams, NodeSSHAllowView>(
      {.Name = "node.ssh.allow.confirm", .Summary = "Keep the current SSH allowlist and cancel its undo",
       .Method = "POST", .Path = "/v1/node/ssh/allow/confirm", .CLI = "sshd allow confirm", .Mutates = true,
       .AIHidden = true},
      nodeSSHAllowConfirm);
  // The undo timer runs this very command line with --expired-only added, so a change to CLI must
  // be matched in armSSHAllowRollback or the timer would no longer reach the handler. With
  // ExpiredOnly set, a missing or unexpired record returns the current view instead of an error.
  opreg::Register<NodeSSHAllowRollbackParams, NodeSSHAllowView>(
      {.Name = "node.ssh.allow.rollback", .Summary = "Put the previous SSH allowlist back", .Method = "POST",
       .Path = "/v1/node/ssh/allow/rollback", .CLI = "sshd allow rollback", .Mutates = true, .AIHidden = true},
      nodeSSHAllowRollback);
}

// Registers the operation alone; the advisor's probe is a different function, set by
// registerAdvisorHooks.
void registerSSHExposure() {
  opreg::Register<NodeSSHExposureParams, NodeSSHExposureView>(
      {.Name = "node.ssh.exposure", .Summary = "Count the failed SSH logins this machine is seeing", .Method = "GET",
       .Path = "/v1/node/ssh/exposure", .CLI = "sshd exposure"},
      nodeSSHExposure);
}

// The system users' keys: list, add, remove.
void registerSystemSSHKeys() {
  opreg::Register<NodeSSHKeyListParams, NodeSSHKeysView>(
      {.Name = "node.sshkey.list", .Summary = "List the SSH keys of a system user", .Method = "GET",
       .Path = "/v1/node/sshkeys", .CLI = "node sshkey list"},
      nodeSSHKeyList);
  opreg::Register<NodeSSHKeyAddParams, NodeSSHKeysView>(
      {.Name = "node.sshkey.add", .Summary = "Add an SSH public key for a system user", .Method = "POST",
       .Path = "/v1/node/sshkeys", .CLI = "node sshkey add", .Mutates = true, .AIHidden = true,
       .CLIInput = nodeSSHKeyCLIInput},
      nodeSSHKeyAdd);
  // Uses the same path as the list and add operations, so DELETE must stay distinct from their GET
  // and POST.
  opreg::Register<NodeSSHKeyRemoveParams, NodeSSHKeysView>(
      {.Name = "node.sshkey.remove", .Summary = "Remove a system user's SSH public key", .Method = "DELETE",
       .Path = "/v1/node/sshkeys", .CLI = "node sshkey remove", .Mutates = true, .AIHidden = true},
      nodeSSHKeyRemove);
}

}  // namespace kelvra::ssh
