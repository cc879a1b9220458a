// The SSH keys of the node's system users, root above all: the three
// `node sshkey` operations and the reconcile step that keeps those users'
// authorized_keys managed. Records live in /etc/kelvra/system/sshkeys/<user>;
// the file is rendered like an account's (authorized_keys.hpp), and keys are
// shown and checked as an account's (account_ssh.hpp). Removing the
// last key while sshd refuses passwords for the user needs --force.
//
// Add and remove run under the node write lock; list reads beside them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "ssh/account_ssh.hpp"
#include "ssh/authorized_keys.hpp"
#include "ssh/keys.hpp"
#include "state/node.hpp"

namespace kelvra::ssh {

struct NodeSSHKeysView {
  std::string User;
  std::string AuthorizedKeys;
  std::vector<SSHKeyView> Keys;  // [] when none
  int64_t Adopted = 0;
  bool PasswordLogin = false;
  std::vector<std::string> Warnings;

  std::string Text() const;
};
KV_RECORD(NodeSSHKeysView, KV_FIELD(User, R"~(json:"user")~"), KV_FIELD(AuthorizedKeys, R"~(json:"authorized_keys")~"),
          KV_FIELD(Keys, R"~(json:"keys")~"), KV_FIELD(Adopted, R"~(json:"adopted,omitempty")~"),
          KV_FIELD(PasswordLogin, R"~(json:"password_login")~"), KV_FIELD(Warnings, R"~(json:"warnings,omitempty")~"));

struct NodeSSHKeyListParams {
  std::string User;
};
KV_RECORD(NodeSSHKeyListParams, KV_FIELD(User, R"~(json:"user" cli:"user" doc:"System user (default: root)")~"));

struct NodeSSHKeyAddParams {
  std::string User;
  std::string Key;
  std::string KeyFile;
  std::string Label;
  std::string From;
  std::string Command;
};
KV_RECORD(NodeSSHKeyAddParams, KV_FIELD(User, R"~(json:"user" cli:"user" doc:"System user (default: root)")~"),
          KV_FIELD(Key, R"~(json:"key" cli:"-" doc:"The public key line, e.g. ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAA... you@laptop")~"),
          KV_FIELD(KeyFile,
                   R"~(json:"key_file" cli:"file" doc:"Read the public key from this file (default: stdin). Command line only")~"),
          KV_FIELD(Label, R"~(json:"label" cli:"label" doc:"Name for this key; defaults to its comment")~"),
          KV_FIELD(From,
                   R"~(json:"from" cli:"from" doc:"Restrict the key to these addresses or CIDR ranges, comma separated")~"),
          KV_FIELD(Command, R"~(json:"command" cli:"command" doc:"Force this command for any session using the key")~"));

struct NodeSSHKeyRemoveParams {
  std::string User;
  std::string Label;
  std::string Fingerprint;
  bool Force = false;
};
KV_RECORD(NodeSSHKeyRemoveParams, KV_FIELD(User, R"~(json:"user" cli:"user" doc:"System user (default: root)")~"),
          KV_FIELD(Label, R"~(json:"label" cli:"label" doc:"Remove the key with this label")~"),
          KV_FIELD(Fingerprint,
                   R"~(json:"fingerprint" cli:"fingerprint" doc:"Remove the key with this SHA256 fingerprint")~"),
          KV_FIELD(Force,
                   R"~(json:"force" cli:"force" doc:"Remove the last remaining key, leaving no way in over SSH")~"));

// /etc/kelvra/system/sshkeys: one record directory per system user.
inline constexpr std::string_view kSystemSSHKeys = "/etc/kelvra/system/sshkeys";

// The user's store, or a failure on "user".
base::Result<keyStore> systemKeyStore(std::string_view user);
// Whether sshd (sshd -T) accepts a password for the user; false when it
// cannot be asked.
bool sshPasswordLogin(std::string_view user);
base::Result<NodeSSHKeysView> systemKeysView(const keyStore& store);
// "root", then every other user with a record directory.
std::vector<std::string> systemKeyOwners();

base::Result<base::Any> nodeSSHKeyCLIInput(const base::Any& params);
base::Result<NodeSSHKeysView> nodeSSHKeyList(opreg::Ctx& ctx, const NodeSSHKeyListParams& p);
base::Result<NodeSSHKeysView> nodeSSHKeyAdd(opreg::Ctx& ctx, const NodeSSHKeyAddParams& p);
base::Result<NodeSSHKeysView> nodeSSHKeyRemove(opreg::Ctx& ctx, const NodeSSHKeyRemoveParams& p);

// The system users' step of the node reconcile: warns, never fails.
base::Error reconcileSystemSSHKeys(const opreg::Ctx* ctx, const state::NodeState& node);

}  // namespace kelvra::ssh
