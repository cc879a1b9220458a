/*
 * Stores an account's backup destinations as sealed files and turns one of them into the settings
 * rclone needs. userDestStore seals a destination's JSON into one file per name and opens it
 * again; "local" is answered from code, without a file. For a run, attachTransport checks the
 * destination, builds the rclone environment with rcloneEnv and, for SFTP, compares the server's
 * keys from scanHostKeys with the stored ones before it fills the worker's control record.
 * pinHostKey can then save the keys seen on a first contact, so later runs compare against them.
 */
#include "userbackup/dest.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "userbackup/reach.hpp"
#include "sys/seal.hpp"

namespace kelvra::userbackup {

namespace {

std::string_view dropPrefix(std::string_view s, char c) { return s.starts_with(c) ? s.substr(1) : s; }
std::string_view dropSuffix(std::string_view s, char c) { return s.ends_with(c) ? s.substr(0, s.size() - 1) : s; }
// Strips every `c` at both ends, where the two helpers above take off one at most.
std::string_view trimAll(std::string_view s, char c) {
  while (s.starts_with(c)) s.remove_prefix(1);
  while (s.ends_with(c)) s.remove_suffix(1);
  return s;
}

// Used for a malformed name as well as for a missing file, so callers see the same error for both.
base::Error notFound(std::string_view account, std::string_view name) {
  return opreg::Fail(
      "not_found", "dest",
      base::Sprintf("account %s has no backup destination named %q (kelvctl userbackup dest list)", account, name));
}

}  // namespace

// ---- the record -------------------------------------------------------------------

UserDest localDest() { return UserDest{.Name = "local", .Type = "local"}; }

// Text for display, built without any password, key or token. A port of 0 means none was given and
// is left out; types without a case of their own come out like "gdrive:/site" for the path
// "/site".
std::string UserDest::Location() const {
  if (Type == "s3") return base::Sprintf("s3://%s/%s", dropSuffix(Endpoint, '/'), remotePath());
  if (Type == "ftp" || Type == "sftp") {
    std::string host = Port > 0 ? base::Sprintf("%s:%d", Host, Port) : Host;
    return base::Sprintf("%s://%s@%s/%s", Type, User, host, dropPrefix(Path, '/'));
  }
  if (Type == "local") return "~/backups";
  return Type + ":/" + std::string(dropPrefix(Path, '/'));
}

// For S3 the bucket leads the path: bucket "b/" and path "/x/y/" give "b/x/y", and an empty path
// gives just "b" because the outer trim takes the joining slash away. Other types keep a leading
// slash, so an absolute path stays absolute.
std::string UserDest::remotePath() const {
  if (Type == "s3")
    return std::string(trimAll(std::string(dropSuffix(Bucket, '/')) + "/" + std::string(trimAll(Path, '/')), '/'));
  return std::string(dropSuffix(Path, '/'));
}

// The first credential found wins. A private key comes before a password, the same preference
// rcloneEnv has for SFTP.
std::string UserDest::authKind() const {
  if (!PrivateKey.empty()) return "ssh key";
  if (!RefreshToken.empty()) return "oauth refresh token";
  if (!SecretKey.empty()) return "access key";
  if (!Password.empty()) return "password";
  return "";
}

UserDestInfo UserDest::Info() const {
  return UserDestInfo{.Name = Name,
                      .Type = Type,
                      .Location = Location(),
                      .Auth = authKind(),
                      .CreatedAt = CreatedAt,
                      .Allowed = true};
}

bool validDestName(std::string_view name) {
  // The name becomes part of a file path. The pattern has no slash and wants a letter or digit
  // first, so neither "../x" nor ".." matches; 1 + 30 characters give the limit of 31.
  static const re2::RE2 kName("^[a-z0-9][a-z0-9._-]{0,30}$");
  return RE2::FullMatch(re2::StringPiece(name.data(), name.size()), kName);
}

// ---- the store --------------------------------------------------------------------

std::string userDestDir(std::string_view account) {
  return paths::Etc() + "/accounts/" + std::string(account) + "/backup-dests";
}

// dir_ and files_ are built from account_ and keyFile_, so the class has to declare those two
// first. The callbacks hold their own copies of the strings rather than `this`, so they don't
// depend on where the store object lives.
userDestStore::userDestStore(std::string account)
    : account_(std::move(account)),
      dir_(userDestDir(account_)),
      keyFile_(paths::Secrets() + "/userbackup.key"),
      files_(sys::SealKeyFile(keyFile_,
                              [key = keyFile_] {
                                return base::Errorf("no backup destinations on this node yet (%s is missing)", key);
                              }),
             {
                 .missing = [account = account_](std::string_view name) { return notFound(account, name); },
                 .corrupt = [](std::string_view name) { return base::Errorf("destination %q is corrupt", name); },
                 .undecryptable = [key = keyFile_](std::string_view name) {
                   return base::Errorf("destination %q could not be decrypted (wrong or replaced %s)", name, key);
                 },
             }) {}

userDestStore newUserDestStore(std::string_view account) { return userDestStore(std::string(account)); }

// Put and Get must pass the same string for a destination, such as "acct1/offsite". All accounts
// share one key file, and this string ties the sealed data to its account and name.
std::string userDestStore::aad(std::string_view name) const { return account_ + "/" + std::string(name); }

std::string userDestStore::path(std::string_view name) const { return dir_ + "/" + std::string(name) + ".enc"; }

base::Result<void> userDestStore::Put(const UserDest& dest) const {
  if (!validDestName(dest.Name))
    return base::Fail(opreg::Fail("invalid_parameter", "name",
                                  base::Sprintf("invalid destination name %q (a-z0-9.-_, max 31)", dest.Name)));
  return files_.Seal(path(dest.Name), aad(dest.Name), base::ToJSON(dest));
}

base::Result<UserDest> userDestStore::Get(std::string_view name) const {
  if (name == "local") return localDest();
  // A name outside the pattern was never stored and must not become a path.
  if (!validDestName(name)) return base::Fail(notFound(account_, name));
  auto plain = files_.Open(path(name), aad(name), name);
  if (!plain) return base::Fail(plain.error());
  UserDest dest;
  if (auto r = base::UnmarshalJSON(*plain, dest); !r) return base::Fail(r.error());
  // The name asked for replaces whatever the JSON holds, so the record agrees with its file.
  dest.Name = std::string(name);
  return dest;
}

// Looks only for a directory entry and decrypts nothing, so a corrupt destination still counts as
// present.
bool userDestStore::Has(std::string_view name) const {
  if (name == "local") return true;
  if (!validDestName(name)) return false;
  struct stat st;
  return ::lstat(path(name).c_str(), &st) == 0;
}

base::Result<std::vector<UserDestInfo>> userDestStore::List() const {
  std::vector<UserDestInfo> rows{localDest().Info()};
  auto names = sys::SealedNames(dir_);
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    auto dest = Get(name);
    // One destination that can't be opened becomes an "unreadable" row instead of failing the
    // whole list, so it can still be seen and deleted.
    rows.push_back(dest ? dest->Info() : UserDestInfo{.Name = name, .Type = "unreadable"});
  }
  return rows;
}

base::Result<void> userDestStore::Delete(std::string_view name) const {
  // Nothing can be stored under a malformed name, so there is nothing to remove and the call
  // succeeds.
  if (name == "local" || !validDestName(name)) return base::Ok();
  return files_.Remove(path(name));
}

// ---- the transport ----------------------------------------------------------------

base::Result<RcloneRemote> rcloneEnv(const ObscureFn& obscure, const UserDest& dest) {
  std::map<std::string, std::string> set;  // the remote's settings by key, in byte order
  // Port 0 becomes empty text, which the loop at the end skips, leaving rclone to its default
  // port. Other unset values are dropped the same way.
  const std::string port = dest.Port > 0 ? std::to_string(dest.Port) : "";
  auto obscured = [&](const std::string& password) -> base::Result<std::string> {
    // An empty password skips `obscure`, so no pass setting is made from it.
    if (password.empty()) return std::string();
    return obscure(password);
  };
  if (dest.Type == "s3") {
    set = {{"access_key_id", dest.AccessKey},
           {"endpoint", dest.Endpoint},
           {"force_path_style", "true"},
           {"provider", "Other"},
           {"region", dest.Region.empty() ? "other-v2-signature" : dest.Region},
           {"secret_access_key", dest.SecretKey},
           {"type", "s3"}};
  } else if (dest.Type == "ftp") {
    auto pass = obscured(dest.Password);
    if (!pass) return base::Fail(pass.error());
    set = {{"explicit_tls", dest.TLS ? "true" : ""}, {"host", dest.Host}, {"pass", *pass},
           {"port", port},                            {"type", "ftp"},    {"user", dest.User}};
  } else if (dest.Type == "sftp") {
    std::string pass, key;
    // With a key present the password is neither obscured nor passed on.
    if (!dest.PrivateKey.empty()) {
      // rclone wants key_pem on a single line, so each line break becomes a backslash followed by
      // "n".
      for (char c : dest.PrivateKey) key += c == '\n' ? std::string("\\n") : std::string(1, c);
    } else {
      auto p = obscured(dest.Password);
      if (!p) return base::Fail(p.error());
      pass = std::move(*p);
    }
    set = {{"host", dest.Host}, {"key_pem", key},   {"md5sum_command", "none"}, {"pass", pass},
           {"port", port},      {"sha1sum_command", "none"}, {"type", "sftp"},  {"user", dest.User}};
  } else if (dest.Type == "gdrive") {
    // The drive.file scope limits rclone to files it created or opened itself.
    set = {{"client_id", dest.ClientID},      {"client_secret", dest.ClientSecret},
           {"root_folder_id", dest.FolderID}, {"scope", "drive.file"},
           {"token", oauthToken(dest.RefreshToken)}, {"type", "drive"}};
  } else if (dest.Type == "dropbox") {
    set = {{"client_id", dest.ClientID},
           {"client_secret", dest.ClientSecret},
           {"token", oauthToken(dest.RefreshToken)},
           {"type", "dropbox"}};
  } else {
    return base::Fail(
        opreg::Fail("invalid_parameter", "type", base::Sprintf("destination type %q has no transport", dest.Type)));
  }
  // Pointing the config at /dev/null keeps a config file on the node from adding settings; the
  // remote is defined by the variables alone.
  RcloneRemote r{.env = {"RCLONE_CONFIG=/dev/null", "RCLONE_USE_JSON_LOG=false"},
                 .root = "kelvradest:" + dest.remotePath()};
  for (const auto& [key, value] : set) {
    if (value.empty()) continue;
    // rclone finds a remote's settings by its name in upper case, so KELVRADEST here must match
    // "kelvradest:" in root. The key "host" becomes RCLONE_CONFIG_KELVRADEST_HOST.
    r.env.push_back("RCLONE_CONFIG_KELVRADEST_" + base::ascii::ToUpper(key) + "=" + value);
  }
  return r;
}

// The empty access token and the expiry in the past make rclone fetch a fresh token on first use.
// Without a refresh token the result is empty, and rcloneEnv then sets no token.
std::string oauthToken(std::string_view refreshToken) {
  if (refreshToken.empty()) return "";
  return "{\"access_token\":\"\",\"expiry\":\"2000-01-01T00:00:00Z\",\"refresh_token\":" +
         base::QuoteJSON(refreshToken) + ",\"token_type\":\"bearer\"}";
}

// `control` is written only after every step has succeeded, so an error leaves it as it was. A
// local destination needs no transport and leaves it untouched as well.
base::Result<void> attachTransport(workerControl& control, const UserDest& dest) {
  if (dest.Type == "local") return base::Ok();
  auto bin = sys::LookPath("rclone");
  if (!bin) return base::Fail(opreg::Fail("not_configured", "dest", "rclone is not installed on this node"));
  // Must come before the key scan, which is the first contact with the server. The same names go
  // to the scan and to the worker, so both resolve the host alike.
  auto names = checkDestBeforeConnecting(dest);
  if (!names) return base::Fail(names.error());
  auto r = rcloneEnv(rcloneObscure, dest);
  if (!r) return base::Fail(r.error());
  std::string known;
  if (dest.Type == "sftp") {
    auto offered = scanHostKeys(dest, *names);
    if (!offered) return base::Fail(offered.error());
    // The whole set of keys is compared as text, so a key type added or dropped by the server also
    // counts as a change.
    if (!dest.HostKey.empty() && *offered != dest.HostKey)
      return base::Fail(opreg::Fail(
          "conflict", "dest",
          base::Sprintf("the SSH host key of %s changed: it was %s and is now %s; if the server's key was changed on "
                        "purpose, store the destination again (kelvctl userbackup dest add %s ...) to accept the new "
                        "one",
                        dest.Host, hostKeyFingerprints(dest.HostKey), hostKeyFingerprints(*offered), dest.Name)));
    known = dest.HostKey.empty() ? *offered : dest.HostKey;
  }
  control.RcloneBin = *bin;
  control.Remote = std::move(r->root);
  control.RcloneEnv = std::move(r->env);
  control.KnownHosts = std::move(known);
  control.Resolve = std::move(*names);
  return base::Ok();
}

base::Result<std::string> scanHostKeys(const UserDest& dest,
                                       const std::vector<std::pair<std::string, std::string>>& names) {
  if (dest.Host.empty()) return base::Fail(base::New("the destination names no host"));
  std::vector<std::string> args{"-T", "10"};
  if (dest.Port > 0) args.insert(args.end(), {"-p", std::to_string(dest.Port)});
  // "--" ends the options, so a host starting with a dash isn't read as one.
  args.insert(args.end(), {"--", dest.Host});
  sys::Completed run = sys::Execute({.program = "ssh-keyscan",
                                     .args = args,
                                     .out = sys::Stream::Capture,
                                     .err = sys::Stream::Capture,
                                     .resolve_only = names});
  std::vector<std::string> lines;
  for (std::string_view rest = run.out; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = base::ascii::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && !line.starts_with('#')) lines.emplace_back(line);
  }
  // Only an empty result is a failure; if keys were read, an error from the command is ignored.
  if (lines.empty())
    return base::Fail(base::Errorf("cannot read the SSH host key of %s: %s", dest.Host,
                                   run.err ? run.err.Message() : std::string("the server offered none")));
  // The order in which keys arrive can vary, and attachTransport compares the text exactly.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::string hostKeyFingerprints(std::string_view lines) {
  std::vector<std::string> prints;
  for (std::string_view rest = lines; !rest.empty();) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // A line reads "host type base64", perhaps with a comment after it. In "h t QUJD", a is 1 and
    // b is 3, so the key data starts at 4. Lines with fewer than three parts, or with data that
    // doesn't decode, are skipped.
    const size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) continue;
    const size_t c = line.find(' ', b + 1);
    auto blob = base::Base64Decode(line.substr(b + 1, c == std::string_view::npos ? c : c - b - 1));
    if (!blob) continue;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(blob->data(), blob->size(), md, &len, EVP_sha256(), nullptr);
    // The padding is cut off because OpenSSH prints its SHA256 fingerprints without it.
    std::string b64 = base::Base64(std::string_view(reinterpret_cast<const char*>(md), len));
    while (b64.ends_with('=')) b64.pop_back();
    prints.push_back("SHA256:" + b64);
  }
  std::string out;
  for (const std::string& p : prints) out += (out.empty() ? "" : ", ") + p;
  return out.empty() ? "(none)" : out;
}

// Stores the keys only if none are stored yet, so an existing pin is never replaced here. Put
// rewrites the whole record, so `dest` must be the complete destination with its credentials; it
// is taken by value because HostKey is changed.
base::Result<void> pinHostKey(std::string_view account, UserDest dest, const workerControl& control) {
  if (dest.Type != "sftp" || !dest.HostKey.empty() || control.KnownHosts.empty()) return base::Ok();
  dest.HostKey = control.KnownHosts;
  return newUserDestStore(account).Put(dest);
}

base::Result<std::string> rcloneObscure(std::string_view secret) {
  // "-" makes rclone read the secret from standard input, which keeps it out of the process's
  // argument list.
  auto out = sys::RunInput(secret, "rclone", {"obscure", "-"});
  if (!out) return base::Fail(base::Errorf("rclone obscure: %w", out.error()));
  return std::string(base::ascii::TrimSpace(*out));
}

}  // namespace kelvra::userbackup
