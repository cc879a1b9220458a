#pragma once

namespace kelvra::ssh {

// Puts RemoveSSHKeys into account removal.
void registerAccountHooks();
// Puts the SSH steps into the node reconcile: the access map and account
// keys, sshd, the allow list's lapsed undo, the system users' keys.
void registerSSHSteps();
// The advisor's SSH exposure probe.
void registerAdvisorHooks();
// The six account SSH operations (keys and access levels).
void registerSSHKeys();
// node.ssh.harden and the four port operations.
void registerSSHD();
// The six SSH allow-list operations.
void registerSSHAllow();
// node.ssh.exposure.
void registerSSHExposure();
// The three node sshkey operations.
void registerSystemSSHKeys();

}  // namespace kelvra::ssh
