#pragma once

namespace kelvra::ssh {

// Puts RemoveSSHKeys into account removal.
void registerAccountHooks();
// Puts the SSH steps into the node reconcile: the access map and account
// keys, sshd, the system users' keys.
void registerSSHSteps();
// node.ssh.harden and the four port operations.
void registerSSHD();
// The three node sshkey operations.
void registerSystemSSHKeys();

}  // namespace kelvra::ssh
