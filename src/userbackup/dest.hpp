// Customer backup destinations: the record of one destination with its
// credential, its public view, the sealed store that keeps an account's
// destinations, and the rclone remote that reaches one.
//
// The destination "local" (the account's ~/backups) is built in: never
// stored, always there, without credential or transfer tool.
//
// Every destination of the node is sealed with AES-256-GCM under one key,
// /etc/kelvra/secrets/userbackup.key, made by the first store write that
// finds it missing (never by a read). Each file is
// /etc/kelvra/accounts/<account>/backup-dests/<name>.enc: base64 of nonce,
// ciphertext and tag, with "<account>/<name>" as additional data, so a file
// renamed or copied into another account's store does not open.
//
// The store takes no lock: writers run inside mutating operations under the
// node write lock, readers may run beside them. Nothing is cached; every seal
// and open reads the key file again.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "sys/sealed_store.hpp"
#include "userbackup/protocol.hpp"

namespace kelvra::userbackup {

// The public view of a destination; it never carries a credential.
struct UserDestInfo {
  std::string Name;
  std::string Type;  // or "unreadable" for a stored file that does not open
  std::string Location;
  std::string Auth;
  std::string CreatedAt;
  bool Allowed = false;
};
KV_RECORD(UserDestInfo, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Type, R"(json:"type")"),
          KV_FIELD(Location, R"(json:"location")"), KV_FIELD(Auth, R"(json:"auth,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"), KV_FIELD(Allowed, R"(json:"allowed")"));

struct UserDest {
  std::string Name;
  std::string Type;  // local, s3, ftp, sftp, dropbox, gdrive
  std::string Host;
  int64_t Port = 0;  // 0 or less: the protocol's default
  std::string User;
  std::string Path;
  std::string Endpoint;
  std::string Region;
  std::string Bucket;
  bool TLS = false;
  std::string FolderID;
  std::string ClientID;
  std::string Password;
  std::string AccessKey;
  std::string SecretKey;
  std::string RefreshToken;
  std::string ClientSecret;
  std::string PrivateKey;
  std::string CreatedAt;  // RFC 3339, UTC, whole seconds
  // sftp: the server's host keys as known_hosts lines, pinned by the first
  // transfer that succeeded; a server offering other keys is refused.
  std::string HostKey;

  // Name, type, location, auth kind and creation time; Allowed true.
  UserDestInfo Info() const;
  // Where it writes, for people: "s3://<endpoint>/<remote path>",
  // "<type>://<user>@<host[:port]>/<path>" for ftp and sftp, "~/backups" for
  // local, "<type>:/<path>" for the others.
  std::string Location() const;
  // The path inside the transfer remote: "<bucket>/<path>" without outer
  // slashes for s3, else the path less one trailing "/".
  std::string remotePath() const;
  // "ssh key", "oauth refresh token", "access key", "password" or "".
  std::string authKind() const;
};
KV_RECORD(UserDest, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Type, R"(json:"type")"),
          KV_FIELD(Host, R"(json:"host,omitempty")"), KV_FIELD(Port, R"(json:"port,omitempty")"),
          KV_FIELD(User, R"(json:"user,omitempty")"), KV_FIELD(Path, R"(json:"path,omitempty")"),
          KV_FIELD(Endpoint, R"(json:"endpoint,omitempty")"), KV_FIELD(Region, R"(json:"region,omitempty")"),
          KV_FIELD(Bucket, R"(json:"bucket,omitempty")"), KV_FIELD(TLS, R"(json:"tls,omitempty")"),
          KV_FIELD(FolderID, R"(json:"folder,omitempty")"), KV_FIELD(ClientID, R"(json:"client_id,omitempty")"),
          KV_FIELD(Password, R"(json:"password,omitempty")"), KV_FIELD(AccessKey, R"(json:"access_key,omitempty")"),
          KV_FIELD(SecretKey, R"(json:"secret_key,omitempty")"),
          KV_FIELD(RefreshToken, R"(json:"refresh_token,omitempty")"),
          KV_FIELD(ClientSecret, R"(json:"client_secret,omitempty")"),
          KV_FIELD(PrivateKey, R"(json:"private_key,omitempty")"),
          KV_FIELD(CreatedAt, R"(json:"created_at,omitempty")"), KV_FIELD(HostKey, R"(json:"host_key,omitempty")"));

// The built-in destination: name and type "local", nothing else.
UserDest localDest();

// Whether a name can be a stored destination: "^[a-z0-9][a-z0-9._-]{0,30}$".
bool validDestName(std::string_view name);

// The destinations of one account.
class userDestStore {
 public:
  // The account's user name must be a checked account name.
  explicit userDestStore(std::string account);

  // Seals the record into the file of its name (replacing one), making the
  // node key when it is missing; invalid_parameter on name for a name
  // outside the pattern.
  base::Result<void> Put(const UserDest& dest) const;
  // The record with its credentials, named as asked (the name inside the
  // file is ignored); not_found on dest when there is no such file.
  base::Result<UserDest> Get(std::string_view name) const;
  // True for "local" and for a name whose file exists (any entry).
  bool Has(std::string_view name) const;
  // local first, then every stored destination in name order; one that does
  // not open is a row of type "unreadable", not allowed.
  base::Result<std::vector<UserDestInfo>> List() const;
  // Removes the file (and what killed seals left of it); a missing file, or
  // a name outside the pattern, is no error.
  base::Result<void> Delete(std::string_view name) const;

  // The 32-byte node key, made when missing only with create.
  base::Result<std::string> key(bool create) const { return files_.key(create); }
  // "<account>/<name>".
  std::string aad(std::string_view name) const;
  // <store dir>/<name>.enc.
  std::string path(std::string_view name) const;
  const std::string& dir() const { return dir_; }
  const std::string& keyFile() const { return keyFile_; }

 private:
  std::string account_;
  std::string dir_;
  std::string keyFile_;
  sys::SealedStore files_;
};
userDestStore newUserDestStore(std::string_view account);

// /etc/kelvra/accounts/<account>/backup-dests.
std::string userDestDir(std::string_view account);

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
// The token document rclone renews from a refresh token: compact JSON with
// an empty access token that expired in 2000; "" for an empty token.
std::string oauthToken(std::string_view refreshToken);
// Puts rclone's path, the remote and its environment into the worker's
// control document; a local destination leaves them empty. not_configured
// on dest when rclone is not on the search path.
// For sftp it also reads the server's host keys (ssh-keyscan) into
// `known_hosts`: a destination with a pinned key that the server no longer
// offers is refused (conflict on dest, naming both fingerprints). The names
// the check before connecting saw go into `Resolve`: the scan and the run
// reach the host only at the addresses checked.
base::Result<void> attachTransport(workerControl& control, const UserDest& dest);
// The host keys an SSH server offers, as sorted known_hosts lines; `names`
// are those ssh-keyscan may resolve (reach.hpp's CheckedNames; empty: any).
base::Result<std::string> scanHostKeys(const UserDest& dest,
                                       const std::vector<std::pair<std::string, std::string>>& names = {});
// "SHA256:<base64>" of each known_hosts line's key, joined by ", ".
std::string hostKeyFingerprints(std::string_view lines);
// After a transfer that succeeded: stores the keys the transfer trusted as
// the destination's pin when it had none yet.
base::Result<void> pinHostKey(std::string_view account, UserDest dest, const workerControl& control);

}  // namespace kelvra::userbackup
