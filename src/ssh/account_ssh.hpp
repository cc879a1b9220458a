// SSH for hosting accounts: the access level (off, sftp or shell) with the
// shell, and the account's public keys. Six operations show the access and
// keys, add, list and remove keys (also for account users over the account
// socket, on their own account or, for a reseller, on the accounts it owns),
// and turn the access on or off (administrators only).
//
// The operations store state only: key records in the account's key store,
// the level and shell in the account record. Every change ends in the
// node-wide reconcile, whose SSH step writes the access map and the managed
// authorized_keys. The mutations run under the node write lock.
//
// Also here, shared with the system users' keys: the shown form of a key,
// reading a key on the command line, and the checks of an add and a remove.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "ssh/keys.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::ssh {

// One key as shown to callers.
struct SSHKeyView {
  std::string Label;
  std::string Fingerprint;
  std::string Type;
  int64_t Bits = 0;
  std::string Comment;
  std::string From;
  std::string Command;
  std::string AddedAt;
  std::string Restrictions;

  static SSHKeyView Of(const SSHKey& k);
};
KV_RECORD(SSHKeyView, KV_FIELD(Label, R"~(json:"label")~"), KV_FIELD(Fingerprint, R"~(json:"fingerprint")~"),
          KV_FIELD(Type, R"~(json:"type")~"), KV_FIELD(Bits, R"~(json:"bits,omitempty")~"),
          KV_FIELD(Comment, R"~(json:"comment,omitempty")~"), KV_FIELD(From, R"~(json:"from,omitempty")~"),
          KV_FIELD(Command, R"~(json:"command,omitempty")~"), KV_FIELD(AddedAt, R"~(json:"added_at,omitempty")~"),
          KV_FIELD(Restrictions, R"~(json:"restrictions")~"));

// The key tables' TYPE column: "ed25519/256" when the size is known, else
// the type as stored.
std::string sshKeyTypeColumn(const SSHKeyView& k);
// The tables' header or one row: "%-20s %-52s %-12s %s" and a line feed.
std::string sshKeyRow(const SSHKeyView& k);
std::string sshKeyHeader();

// The key text a command line gives: the file named (not "" or "-"), else
// standard input, read in the calling process. `field`, `fileField` and
// `usage` shape the failures.
base::Result<std::string> readKeyInput(const std::string& keyFile, std::string_view field,
                                       std::string_view fileField, std::string_view usage);

// What an add asks for, against the keys already stored: the key line parsed,
// the restrictions checked (invalid_parameter on "key", "from", "command"),
// the label chosen (sshKeyLabel's failures), and whether a key of the same
// fingerprint is stored (the new record then keeps its AddedAt) and already
// has the same label and restrictions.
struct keyAddition {
  SSHKey key;
  bool present = false;
  bool unchanged = false;
};
base::Result<keyAddition> keyToAdd(std::string_view line, std::string_view from, std::string_view command,
                                   std::string_view label, const std::vector<SSHKey>& keys);
// The stored key a remove names by label (exact) or fingerprint (any case);
// failures on "label" for neither given, two different keys, or none found
// ("<owner> has no key matching that label or fingerprint").
base::Result<SSHKey> keyToRemove(const std::vector<SSHKey>& keys, std::string_view label,
                                 std::string_view fingerprint, std::string_view owner);

struct SSHView {
  std::string Account;
  std::string Access;
  std::string Shell;
  std::string LoginShell;
  bool Caged = false;
  std::string AuthorizedKeys;
  std::vector<SSHKeyView> Keys;  // [] when none

  std::string Text() const;
};
KV_RECORD(SSHView, KV_FIELD(Account, R"~(json:"account")~"), KV_FIELD(Access, R"~(json:"access")~"),
          KV_FIELD(Shell, R"~(json:"shell,omitempty")~"), KV_FIELD(LoginShell, R"~(json:"login_shell,omitempty")~"),
          KV_FIELD(Caged, R"~(json:"caged")~"), KV_FIELD(AuthorizedKeys, R"~(json:"authorized_keys")~"),
          KV_FIELD(Keys, R"~(json:"keys")~"));

struct SSHKeyAddParams {
  std::string Account;
  std::string Key;
  std::string File;
  std::string Label;
  std::string From;
  std::string Command;
};
KV_RECORD(SSHKeyAddParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the key belongs to")~"),
          KV_FIELD(Key,
                   R"~(json:"key" cli:"-" doc:"The public key line, e.g. \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIG2LxQx7v0yqQ5Rz2Hk1n3mK8pQ9wYb4eT6uJ7sN0aB1 laptop\"")~"),
          KV_FIELD(File,
                   R"~(json:"key_file" cli:"file" doc:"Read the public key from this file (default: stdin). Command line only")~"),
          KV_FIELD(Label, R"~(json:"label" cli:"label" doc:"Name for this key; defaults to its comment")~"),
          KV_FIELD(From,
                   R"~(json:"from" cli:"from" doc:"Restrict the key to these addresses or CIDR ranges, comma separated")~"),
          KV_FIELD(Command, R"~(json:"command" cli:"command" doc:"Force this command for any session using the key")~"));

struct SSHKeyListParams {
  std::string Account;
};
KV_RECORD(SSHKeyListParams, KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account (default: the calling account)")~"));

struct SSHShowParams {
  std::string Account;
};
KV_RECORD(SSHShowParams, KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account (default: the calling account)")~"));

struct SSHKeyRemoveParams {
  std::string Account;
  std::string Label;
  std::string Fingerprint;
};
KV_RECORD(SSHKeyRemoveParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account the key belongs to")~"),
          KV_FIELD(Label, R"~(json:"label" cli:"label" doc:"Remove the key with this label")~"),
          KV_FIELD(Fingerprint,
                   R"~(json:"fingerprint" cli:"fingerprint" doc:"Remove the key with this SHA256 fingerprint")~"));

struct SSHEnableParams {
  std::string Account;
  std::string Shell;
  bool SFTPOnly = false;
};
KV_RECORD(SSHEnableParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account to grant SSH access to")~"),
          KV_FIELD(Shell,
                   R"~(json:"shell" cli:"shell" doc:"Shell the account gets inside the cage (default: its current one, or /bin/bash)")~"),
          KV_FIELD(SFTPOnly, R"~(json:"sftp_only" cli:"sftp-only" doc:"Grant file transfer only; refuse an interactive shell")~"));

struct SSHDisableParams {
  std::string Account;
  bool KeepSFTP = false;
};
KV_RECORD(SSHDisableParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account to take SSH access from")~"),
          KV_FIELD(KeepSFTP,
                   R"~(json:"keep_sftp" cli:"keep-sftp" doc:"Keep file transfer working; refuse only the interactive shell")~"));

// forbidden for an account user on the account socket.
base::Error requireSSHAdmin(const opreg::Ctx& ctx);
// The view of the account on this node.
base::Result<SSHView> sshView(const state::NodeState& node, const state::Account& account);

// The command-line hook of sshkey.add: reads --file or standard input into
// the key, in the calling process.
base::Result<base::Any> sshKeyCLIInput(const base::Any& params);

base::Result<SSHView> sshKeyAdd(opreg::Ctx& ctx, const SSHKeyAddParams& p);
base::Result<SSHView> sshKeyList(opreg::Ctx& ctx, const SSHKeyListParams& p);
base::Result<SSHView> sshKeyRemove(opreg::Ctx& ctx, const SSHKeyRemoveParams& p);
base::Result<SSHView> sshShow(opreg::Ctx& ctx, const SSHShowParams& p);
base::Result<SSHView> sshEnable(opreg::Ctx& ctx, const SSHEnableParams& p);
base::Result<SSHView> sshDisable(opreg::Ctx& ctx, const SSHDisableParams& p);

}  // namespace kelvra::ssh
