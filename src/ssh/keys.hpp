// SSH public keys as stored records: one pasted key line checked and turned
// into an SSHKey, its two restrictions (a source list and a forced command),
// its authorized_keys line, and key stores of one YAML file per key, named
// after the fingerprint. Hosting accounts keep theirs under
// /etc/kelvra/accounts/<account>/sshkeys; other stores pass a directory.
//
// No lock and no cache: writers run inside mutations, under the node write
// lock; the atomic save means a reader sees the old record or the new one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::ssh {

struct SSHKey {
  std::string Fingerprint;  // "SHA256:..."
  std::string Type;         // "ssh-ed25519" or "ssh-rsa"
  int64_t Bits = 0;
  std::string Blob;  // standard base64 of the wire form
  std::string Comment;
  std::string Label;
  std::string From;
  std::string Command;
  std::string AddedAt;  // RFC 3339, UTC, to the second

  // The key as one authorized_keys line, without a line end.
  std::string AuthorizedKeysLine() const;
  // "from <list>, command <cmd>", either part alone, or "-".
  std::string Restrictions() const;
};
KV_RECORD(SSHKey, KV_FIELD(Fingerprint, R"(yaml:"fingerprint")"), KV_FIELD(Type, R"(yaml:"type")"),
          KV_FIELD(Bits, R"(yaml:"bits,omitempty")"), KV_FIELD(Blob, R"(yaml:"blob")"),
          KV_FIELD(Comment, R"(yaml:"comment,omitempty")"), KV_FIELD(Label, R"(yaml:"label")"),
          KV_FIELD(From, R"(yaml:"from,omitempty")"), KV_FIELD(Command, R"(yaml:"command,omitempty")"),
          KV_FIELD(AddedAt, R"(yaml:"added_at,omitempty")"));

// The accepted types, in the order the messages name them.
inline constexpr std::string_view kSSHKeyTypes[] = {"ssh-ed25519", "ssh-rsa"};
inline constexpr int64_t kMinRSABits = 2048;

// One pasted public key line: an unrestricted ssh-ed25519 or ssh-rsa key
// (RSA of 2048 bits or more). Fingerprint, Type, Bits, Blob and Comment are
// filled; the error texts are for people and carry no failure code.
base::Result<SSHKey> ParseSSHPublicKey(std::string_view line);
// The fingerprint of any authorized_keys line, options allowed; false when
// the line is not one.
std::pair<std::string, bool> SSHLineIdentity(std::string_view line);
// RSA: the modulus' bit length; every other key: 256.
base::Result<int64_t> sshKeyBits(std::string_view type, int64_t rsaBits);

// Addresses and CIDR ranges separated by commas, each optionally negated
// with "!"; the trimmed input, or an error.
base::Result<std::string> ValidateSSHFrom(std::string_view text);
// A forced command without quotes, backslashes or control characters.
base::Result<std::string> ValidateSSHCommand(std::string_view text);

// /etc/kelvra/accounts/<account>/sshkeys.
std::string SSHKeysDir(std::string_view account);
// The record's file name for a fingerprint: no "SHA256:", "/" → "_",
// "+" → "-", "=" dropped, ".yaml" appended.
std::string sshKeyFile(std::string_view fingerprint);

// The records of a store sorted by label, then fingerprint; a missing
// directory is an empty store, a damaged record fails the listing.
base::Result<std::vector<SSHKey>> ListSSHKeysIn(const std::string& dir);
base::Result<std::vector<SSHKey>> ListSSHKeys(std::string_view account);
// Writes a copy, AddedAt set to now when empty; replaces a record of the
// same fingerprint.
base::Result<void> SaveIn(const std::string& dir, const SSHKey& key);
base::Result<void> Save(std::string_view account, const SSHKey& key);
// Removes one record; a missing one is no error.
base::Result<void> RemoveSSHKeyIn(const std::string& dir, std::string_view fingerprint);
base::Result<void> RemoveSSHKey(std::string_view account, std::string_view fingerprint);

// Deletes the account's key store with everything in it (never following a
// link), then the account's directory when that is left empty (a failure of
// that second step is ignored).
base::Error RemoveSSHKeys(std::string_view account);

}  // namespace kelvra::ssh
