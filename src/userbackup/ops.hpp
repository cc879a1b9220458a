// The customer backup gate, and the destination operations
// userbackup.dest.list, userbackup.dest.add and userbackup.dest.remove with
// the resolution of a destination name that every operation writing to or
// reading from a destination goes through.
//
// Account users reach these operations on the account socket for their own
// account (a reseller also for the accounts it owns). Add and remove run
// under the node write lock as every mutation does; the listing beside it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/account.hpp"
#include "state/node.hpp"
#include "userbackup/dest.hpp"

namespace kelvra::userbackup {

// What the gate hands the operations that act on an allowance.
struct UserBackupScope {
  state::NodeState Node;
  state::Account Account;
  state::UserBackupPolicy Policy;
};
// The account scope of the caller, then its effective allowance; forbidden
// "customer backups are not included in %s's package" when it is off.
base::Result<UserBackupScope> requireUserBackups(const opreg::Ctx& ctx, std::string_view account);

// The destination of a name ("" is local) with its credentials, allowed by
// the policy and reachable: the store's failures, forbidden on dest for a
// type the package leaves out, not_configured on dest for a remote type
// without rclone on the node.
base::Result<UserDest> resolveDest(const state::Account& account, const state::UserBackupPolicy& policy,
                                   std::string_view name);

struct UserDestListParams {
  std::string Account;
};
KV_RECORD(UserDestListParams,
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account (default: the calling account)")~"));

struct UserDestRemoveParams {
  std::string Name;
  std::string Account;
};
KV_RECORD(UserDestRemoveParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Destination to remove")~"),
          KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account (default: the calling account)")~"));

struct UserDestAddParams {
  std::string Name;
  std::string Account;
  std::string Type;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Path;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  bool TLS = false;
  std::string Folder;
  std::string ClientID;
  std::string Password;
  bool PasswordStdin = false;
  std::string AccessKey;
  std::string SecretKey;
  bool SecretKeyStdin = false;
  std::string RefreshToken;
  bool RefreshTokenStdin = false;
  std::string ClientSecret;
  std::string KeyFile;
};
KV_RECORD(
    UserDestAddParams, KV_FIELD(Name, R"~(json:"name" arg:"1" doc:"Name for this destination")~"),
    KV_FIELD(Account, R"~(json:"account" cli:"account" validate:"username" doc:"Account (default: the calling account)")~"),
    KV_FIELD(Type, R"~(json:"type" cli:"type" enum:"s3,ftp,sftp,dropbox,gdrive" required:"name the destination type: --type s3|ftp|sftp|dropbox|gdrive" doc:"Destination type")~"),
    KV_FIELD(Host, R"~(json:"host" cli:"host" doc:"Host name (ftp, sftp)")~"),
    KV_FIELD(Port, R"~(json:"port" cli:"port" doc:"Port (ftp, sftp); empty is the protocol default")~"),
    KV_FIELD(User, R"~(json:"user" cli:"user" doc:"User name (ftp, sftp)")~"),
    KV_FIELD(Path, R"~(json:"path" cli:"path" doc:"Directory at the destination")~"),
    KV_FIELD(Endpoint, R"~(json:"endpoint" cli:"endpoint" doc:"S3 endpoint, e.g. s3.eu-central-1.amazonaws.com")~"),
    KV_FIELD(Region, R"~(json:"region" cli:"region" doc:"S3 region")~"),
    KV_FIELD(Bucket, R"~(json:"bucket" cli:"bucket" doc:"S3 bucket")~"),
    KV_FIELD(TLS, R"~(json:"tls" cli:"tls" doc:"FTP over explicit TLS (FTPS)")~"),
    KV_FIELD(Folder, R"~(json:"folder" cli:"folder" doc:"Google Drive folder id to write into")~"),
    KV_FIELD(ClientID, R"~(json:"client_id" cli:"client-id" doc:"OAuth client id (dropbox, gdrive)")~"),
    KV_FIELD(Password, R"~(json:"password" cli:"password" secret:"true" doc:"Password; prefer --password-stdin, argv is world-readable")~"),
    KV_FIELD(PasswordStdin, R"~(json:"password_stdin" cli:"password-stdin" stdin:"password" doc:"Read the password from stdin")~"),
    KV_FIELD(AccessKey, R"~(json:"access_key" cli:"access-key" doc:"S3 access key id")~"),
    KV_FIELD(SecretKey, R"~(json:"secret_key" cli:"secret-key" secret:"true" doc:"S3 secret key; prefer --secret-key-stdin")~"),
    KV_FIELD(SecretKeyStdin, R"~(json:"secret_key_stdin" cli:"secret-key-stdin" stdin:"secret_key" doc:"Read the S3 secret key from stdin")~"),
    KV_FIELD(RefreshToken, R"~(json:"refresh_token" cli:"refresh-token" secret:"true" doc:"OAuth refresh token; prefer --refresh-token-stdin")~"),
    KV_FIELD(RefreshTokenStdin, R"~(json:"refresh_token_stdin" cli:"refresh-token-stdin" stdin:"refresh_token" doc:"Read the OAuth refresh token from stdin")~"),
    KV_FIELD(ClientSecret, R"~(json:"client_secret" cli:"client-secret" secret:"true" doc:"OAuth client secret (dropbox, gdrive)")~"),
    KV_FIELD(KeyFile, R"~(json:"key_file" cli:"key-file" doc:"Path to an SSH private key for sftp; its contents are stored encrypted")~"));

struct UserDestList {
  std::string Account;
  std::vector<UserDestInfo> Destinations;
  std::string Text() const;
};
KV_RECORD(UserDestList, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Destinations, R"(json:"destinations")"));

struct UserDestResult {
  std::string Account;
  UserDestInfo Destination;
  bool Removed = false;
  std::string Text() const;
};
KV_RECORD(UserDestResult, KV_FIELD(Account, R"(json:"account")"), KV_FIELD(Destination, R"(json:"destination")"),
          KV_FIELD(Removed, R"(json:"removed,omitempty")"));

base::Result<UserDestList> userDestList(opreg::Ctx& ctx, const UserDestListParams& p);
base::Result<UserDestResult> userDestAdd(opreg::Ctx& ctx, const UserDestAddParams& p);
base::Result<UserDestResult> userDestRemove(opreg::Ctx& ctx, const UserDestRemoveParams& p);

// The first parameter_required failure of what the type needs, or nil.
base::Error validateDest(const UserDest& dest);
// The first non-empty of password, secret_key and refresh_token, trimmed.
std::string readOneSecret(const UserDestAddParams& p);
// The key file to read for the caller. An account user's path has every link
// resolved and must lie in /home/<account>; any other caller's is returned
// as given.
base::Result<std::string> ownedKeyFile(const opreg::Ctx& ctx, const state::Account& account, std::string_view path);
// The content of the key file ownedKeyFile returned for the path given. For
// an account user it is opened without following any link on the way, and
// must be a regular file the account owns (uid); for any other caller a
// regular file. Never waits on a FIFO or device. At most 1 MiB.
base::Result<std::string> readKeyFile(const opreg::Ctx& ctx, const state::Account& account, const std::string& path,
                                      std::string_view given);

}  // namespace kelvra::userbackup
