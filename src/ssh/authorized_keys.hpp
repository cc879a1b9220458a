// Managed authorized_keys files: a user's file rendered from the user's key
// store, keeping what was already there. Keys in the file that the store
// accepts are adopted into it; every other line stays, line for line, in a
// block of its own below the managed keys.
//
// The home and ".ssh" belong to the user, who may change them at any moment.
// Every step works relative to a descriptor of ".ssh" opened without
// following a link (O_NOFOLLOW|O_DIRECTORY, created with mkdirat): the read,
// the removal of an old temporary, the exclusive creation of the new one,
// its owner and mode (fchown, fchmod) and the rename. A link in place of the
// home, ".ssh" or the file is refused, never followed.
//
// Callers run under the node write lock.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "ssh/keys.hpp"
#include "state/account.hpp"
#include "sys/account.hpp"

namespace kelvra::ssh {

// The most of an authorized_keys file that is read; a longer file is left
// untouched.
inline constexpr size_t kAuthorizedKeysMax = 1 << 20;

// One managed authorized_keys target.
struct keyStore {
  std::string user;
  std::string dir;   // the key records
  std::string home;  // machine path
  int uid = 0;       // 0 and 0: looked up by name, except for root
  int gid = 0;
  std::string manage;  // the command shown in the header
  std::string note;    // an extra header line, or empty

  std::string path() const { return home + "/.ssh/authorized_keys"; }
};

keyStore accountKeyStore(const state::Account& account);

// One key line of an existing file: trimmed, and whether a key marker
// comment stood right above it.
struct authorizedKeysLine {
  std::string text;
  bool ours = false;
};
struct authorizedKeysFile {
  bool managed = false;  // carried our header
  std::vector<authorizedKeysLine> lines;
};

// The file's key lines; a missing file (or a path through a non-directory)
// is empty. A link in place of the file or of ".ssh" is refused, and so is a
// file larger than kAuthorizedKeysMax.
base::Result<authorizedKeysFile> readAuthorizedKeys(const std::string& path);

// Adopts the acceptable keys among the lines into the store; whether any was
// adopted, and the lines to keep.
struct adoption {
  bool adopted = false;
  std::vector<std::string> kept;
};
base::Result<adoption> adoptAuthorizedKeys(const opreg::Ctx* ctx, const std::vector<authorizedKeysLine>& lines,
                                           const keyStore& store);

// The label to store for the key: the requested one checked, or one made
// from its comment or type; a Failure on "label".
base::Result<std::string> sshKeyLabel(std::string_view requested, const std::vector<SSHKey>& keys,
                                      const SSHKey& key);

// The file's content for the store's keys and the kept lines.
std::string authorizedKeysContent(const keyStore& store, const std::vector<SSHKey>& keys,
                                  const std::vector<std::string>& kept);

// Brings the user's authorized_keys up to date. A missing home does nothing.
base::Error renderAuthorizedKeys(const opreg::Ctx* ctx, const keyStore& store);

// Writes the file (0600, uid:gid) unless it already holds the content.
base::Error writeAccountFile(const std::string& path, std::string_view content, int uid, int gid);
// Whether the file holds exactly the content.
base::Result<bool> authorizedKeysUnchanged(const std::string& path, std::string_view content);
// Makes ".ssh" (0700, handed to uid:gid) or narrows one that group or
// others may write to 0700.
base::Error ensureAccountDir(const std::string& dir, int uid, int gid);

// The user's uid and gid from the user database.
base::Result<sys::UnixIDs> accountIDs(std::string_view user);

}  // namespace kelvra::ssh
