// Customer backup destinations as other subsystems reach them: the policy an
// account's backups run under, the destination of a name, its display
// location and the rclone remote that reaches it.
//
// Only the built-in destination "local" (the account's ~/backups) exists on
// this node so far: an account's own destination store is not kept here yet,
// so every other name is unknown.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "state/account.hpp"
#include "state/node.hpp"

namespace kelvra::userbackup {

struct UserDest {
  std::string Name;
  std::string Type;  // local, s3, ftp, sftp, gdrive, dropbox
  std::string Host;
  int Port = 0;
  std::string User;
  std::string Path;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  bool TLS = false;
  std::string FolderID;

  // "s3://<endpoint>/<path>", "<type>://<user>@<host[:port]>/<path>" for ftp
  // and sftp, "~/backups" for local, else "<type>:/<path>".
  std::string Location() const;
};

// The account's effective customer-backup policy: the account's own policy
// over its package's over the node's section.
state::UserBackupPolicy ResolveUserBackupPolicy(const state::NodeState& node, const state::Account& account);

// The destination of a name ("" and "local" are the built-in local one);
// not_found on dest for any other name.
base::Result<UserDest> resolveDest(const state::Account& account, const state::UserBackupPolicy& policy,
                                   std::string_view name);

// The environment that defines a destination's rclone remote and the
// remote's root.
struct RcloneRemote {
  std::vector<std::string> env;
  std::string root;
};
using ObscureFn = std::function<base::Result<std::string>(std::string_view secret)>;
// invalid_parameter on type, "destination type %q has no transport", for a
// type rclone has no transport for (the local type among them).
base::Result<RcloneRemote> rcloneEnv(const ObscureFn& obscure, const UserDest& dest);
// `rclone obscure -` of the secret on standard input, trimmed.
base::Result<std::string> rcloneObscure(std::string_view secret);

}  // namespace kelvra::userbackup
