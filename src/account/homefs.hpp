// Confined directory work beneath an account's home.
//
// The node runs as root, but everything below /home/<user> is the account's
// to change, and the account may swap a directory for a symbolic link at any
// moment. These functions create or adopt directories one component at a
// time relative to the descriptor of the directory above (mkdirat, openat
// with O_NOFOLLOW, fstatat), never follow a link out of the trusted base, and
// give owner and mode through the open descriptor (fchown, then fchmod), so
// a swap can make a call fail but never redirect it. Every descriptor is
// O_CLOEXEC and closed on every way out; nothing is rolled back.
//
// They keep no state and take no lock; mutating callers hold the node write
// lock.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/cleanpath.hpp"

namespace kelvra::account {

// Which directories on the path get the owner (and, the last one, the mode).
enum OwnScope : int {
  ownNewOnly = 0,    // only those this call creates
  ownWholePath = 1,  // every directory below the base, existing or new
};

// "is a symbolic link; refusing to follow it out of the home directory"
const base::Error& errSymlinkOutOfHome();
// "is not a directory"
const base::Error& errNotDirectory();

// Makes sure rel exists below base as real directories (or through links
// that stay inside base), owned and moded as scope says. mode 0 means "no
// explicit mode" (new directories 0755 less the umask); otherwise only its
// 0777 bits count and the final directory is set exactly. The base itself is
// trusted and never created, chowned or chmodded.
base::Error ensureDirBeneath(const std::string& base, std::string_view rel, int uid, int gid, uint32_t mode,
                             OwnScope scope);

// Opens the directory rel below base without following any symbolic link
// on the way, creating the missing components with `mode` (less the umask,
// owned by the caller) when `create` is set. A link anywhere on the way is
// refused: "<path>: is a symbolic link; refusing to follow it out of the
// home directory". The descriptor (O_CLOEXEC) is the caller's to close.
base::Result<int> openDirStrict(const std::string& base, std::string_view rel, bool create, mode_t mode);

// Opens the existing directory rel below base, following a symbolic link
// on the way only when its target stays below base (the rule
// ensureDirBeneath walks by, at most 16 links). A link that leaves base is
// "<path>: is a symbolic link; refusing to follow it out of the home
// directory"; other failures are the system's, prefixed with the path. The
// descriptor (O_CLOEXEC) is the caller's to close.
base::Result<int> openDirBeneath(const std::string& base, std::string_view rel);

// A file an account user named for root to read (a relative name is taken
// below `home`): it is opened from the home one component at a time, a link
// on the way followed only while its target, read as text, stays below the
// home, non-blocking (a FIFO or a device never holds the caller), and must
// be a regular file owned by `uid`. Those refusals test as ErrNotOwnedFile,
// and so does every name outside the home, given or reached through a link,
// before anything there is looked at: whether it exists is not told. A file
// inside the home that cannot be found or opened is the system's error.
// `path` is the resolved name; the descriptor (O_CLOEXEC, blocking again) is
// the caller's to close.
struct ownedFile {
  int fd = -1;
  std::string path;
};
base::Result<ownedFile> openOwnedFile(const std::string& home, int uid, std::string_view path);
const base::Error& ErrNotOwnedFile();

// Gives the one directory at path to uid:gid (and mode & 0777 unless mode is
// 0), refusing a symbolic link.
base::Error handOverDir(const std::string& path, int uid, int gid, uint32_t mode);

// Writes `content` to the file rel below base unless it holds exactly those
// bytes (then nothing is touched). The directories on the way are opened
// without following any link; the text goes to a new temporary file in the
// file's directory (O_EXCL, O_NOFOLLOW), given uid:gid and mode & 0777
// through its descriptor, flushed and renamed over the name with renameat. A
// link standing at the file's name is replaced, never followed. Returns
// whether the file was written.
base::Result<bool> writeFileBeneath(const std::string& base, std::string_view rel, std::string_view content,
                                    uint32_t mode, int uid, int gid);

// Removes the file rel below base (unlinkat in its directory, opened without
// following links). A missing file or directory is no error; returns whether
// a file was removed.
base::Result<bool> removeFileBeneath(const std::string& base, std::string_view rel);

// Gives the directory rel below base and every entry directly in it to
// uid:gid (fchown, fchownat without following links): a one-level chown -R
// that a link cannot redirect.
base::Error handOverEntriesBeneath(const std::string& base, std::string_view rel, int uid, int gid);

// The components of rel after lexical cleaning; an error when rel names
// nothing below base or leaves it.
base::Result<std::vector<std::string>> componentsBelow(std::string_view base, std::string_view rel);

// The lexical path of target relative to the cleaned base; ".." when none
// can be formed.
std::string mustRel(std::string_view base, std::string_view target);

// One walk from the base (used by ensureDirBeneath): when it meets a link
// that stays inside the base, `link` holds the target's components and
// `rest` the components after the link; both empty when the path is done.
struct Walk {
  std::vector<std::string> link;
  std::vector<std::string> rest;
};
base::Result<Walk> walkBeneath(int baseFd, const std::string& base, const std::vector<std::string>& components,
                               int uid, int gid, mode_t mode, bool explicitMode, OwnScope scope);

// ELOOP becomes errSymlinkOutOfHome, ENOTDIR errNotDirectory; anything else
// is returned unchanged. Looks through wrapping.
base::Error noFollowErr(base::Error err);

// Go's filepath.Clean: lexical cleaning of a slash-separated path.
inline std::string cleanPath(std::string_view path) { return base::CleanPath(path); }

}  // namespace kelvra::account
