// Root's work in a tree the node keeps for one of its daemons' users (the
// web applications' /var/lib/kelvra/webapps, a list server's spool, a
// report mailbox): root makes the directories and hands them over, and from
// then on the user may put a symbolic link, a FIFO, a hard link or another
// directory at any name in them, and change it between two calls.
//
// So root reaches such a directory as it reaches a home: the way down is
// walked from "/" as OpenNamedDir walks it (the node's own directories as
// named, and from the first one another user owns or can write, each name
// opened without following a link), and every create, chmod, chown, write
// and remove inside it goes through the directory's descriptor, on entries
// opened without following. A file root hands to the user is made under a
// fresh name, given its mode and owner on its own descriptor and only then
// renamed into place.
//
// A link or anything but a directory where a directory is expected is
// refused (ErrRefused, and ErrLink or ErrNotDir) with a message naming it:
// "<path>: is a symbolic link; refusing to follow it".
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "homedoor/door.hpp"

namespace kelvra::homedoor {

// A mode left as it is.
inline constexpr mode_t kKeepMode = static_cast<mode_t>(-1);

// The directory `path` (absolute, as the file system has it), made first
// where missing, its missing parents too, each with `mode` (less the
// umask) by mkdirat in the directory above; one there already is taken as
// it is. A path in a home is refused (ErrShared): a home is its door's.
base::Result<Fd> MakeTreeDir(const std::string& path, mode_t mode);
// The same, making nothing: a missing directory is ENOENT.
base::Result<Fd> OpenTreeDir(const std::string& path);

// Sets the directory open at fd (`path` in messages) to `mode` (unless
// kKeepMode) and gives it to uid:gid (unless uid is -1), on the descriptor.
base::Error SetDirAt(int fd, const std::string& path, mode_t mode, int uid, int gid);

// Gives the entry `name` of the directory open at dirfd to uid:gid and
// `mode` (unless kKeepMode) on its own descriptor, opened without following
// and without waiting: a link, a FIFO or device, and a regular file with a
// second name (a hard link to a file elsewhere) are refused. A missing
// entry is ENOENT (Missing tells).
base::Error GiveAt(int dirfd, const std::string& name, const std::string& path, mode_t mode, int uid, int gid);

// Writes `content` as the file `name` of the directory open at dirfd: a new
// file under a fresh name beside it (O_EXCL, no link followed), given
// `mode` and uid:gid (unless uid is -1) on its descriptor, written, flushed
// and renamed over the name, so whatever stood there (a link, a FIFO,
// another's file) is replaced and never written through. With `ifChanged`,
// a regular file there that already holds exactly `content`, with that
// mode and owner, is left alone. Answers whether it wrote.
base::Result<bool> WriteFileAt(int dirfd, const std::string& name, const std::string& path, std::string_view content,
                               mode_t mode, int uid, int gid, bool ifChanged = true);

// The regular file `name` of the directory open at dirfd, opened for
// reading without following or waiting, its status in `st` when given: a
// link, a FIFO or device, and anything but a file of uid's or root's with
// one name are refused.
base::Result<Fd> OpenFileIn(int dirfd, const std::string& name, const std::string& path, int uid,
                            struct stat* st = nullptr);

// Appends `data` in one write to the regular file `name` of the directory
// open at dirfd, made with `mode` and given to uid:gid on its descriptor
// when this call made it. A link there, or anything but a regular file of
// uid's or root's with one name, is refused and nothing is written.
base::Error AppendFileAt(int dirfd, const std::string& name, const std::string& path, std::string_view data,
                         mode_t mode, int uid, int gid);

}  // namespace kelvra::homedoor
