// Opening a file, or a directory to write into, that root is told to open
// by name, where the name may lead into a tree an account owns or a
// directory an account can write (an import file, a token, key,
// certificate or configuration file given on the command line, a directory
// to restore into).
//
// A name is resolved from "/" one directory at a time. A directory is the
// node's own while root owns it and no one else can write it (a sticky
// directory such as /tmp lends that only to the entries root owns in it);
// below the first directory that is not, every entry is an account's: no
// link is followed there, not even one that stays inside, and the file must
// be a regular one of that account's (or a file of root's with one name).
// Links in the node's own directories are followed, but never into a home:
// a home's files are reached through its door, by a name below the home.
// ReadNamed (homedoor/named.hpp) reads by the same rules.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "homedoor/door.hpp"
#include "homedoor/named.hpp"

namespace kelvra::homedoor {

// "lies where an account can write"
const base::Error& ErrShared();

// A file opened by name.
struct NamedFile {
  Fd fd;               // open for reading
  struct stat st {};   // its status
  bool account = false;  // it is an account's: reached in a home or where an account can write
  std::string path;    // the name it was found at (cleaned, absolute), for messages
};

// Opens the regular file `path` for reading, refused beyond `cap` bytes of
// apparent size (no cap when below 0). A path below a home
// (<root>/home/<user>/...) is opened through that home's door. A FIFO, a
// device, a link at the last name, a link on the way in an account's
// directory, and a file larger than the cap (a sparse one included) are
// refused before a byte is read (ErrRefused). A relative name is taken
// from the working directory by the name the administrator entered it by
// ($PWD joined with it, resolved from "/" like any other), and refused when
// $PWD is not the working directory; /proc/self/fd/<n> names a descriptor
// the caller opened by its own rules, whose file is opened again if it is a
// regular one. A refusal reads as the door's "<path>: <cause>"; any other failure as
// "open <path>: <cause>", the path as given.
// What becomes of a FIFO root made itself in the node's own directories
// (an administrator piping a backup in); anywhere else a FIFO is refused.
enum class Pipes {
  refuse,  // refused as not a regular file
  look,    // opened without waiting for a writer, to be looked at only
  read,    // opened to be read: waits for its writer
};

base::Result<NamedFile> OpenNamed(const std::string& path, int64_t cap, Pipes pipes = Pipes::refuse);

// A directory opened by name, to be read through its descriptor alone.
struct NamedDir {
  Fd fd;              // open for reading (O_RDONLY | O_DIRECTORY)
  struct stat st {};  // its status
  // Whom the files in it must belong to (homedoor OpenFileAt): the
  // account's uid for a directory in a home or where an account can write,
  // kAnyOwner for one of the node's own.
  int owner = kAnyOwner;
  std::string path;  // the name it was found at (cleaned, absolute), for messages
};

// Opens the directory `path` by the rules of OpenNamed: below a home
// through its door, elsewhere one directory at a time from "/", no link of
// an account's followed on the way and none at the last name; a relative
// name as OpenNamed takes it. A directory that is neither the node's own
// nor one account's (the sticky /tmp itself) is refused (ErrShared).
// Nothing below it is to be reached by name again: walk it by descriptor
// (WalkAt) and open its files with OpenFileAt and `owner`.
base::Result<NamedDir> OpenNamedDir(const std::string& path);

// Makes the directory `path` for root to write into by name: every
// directory on the way is the node's own (ErrShared otherwise: a home or
// any directory an account owns or can write; a sticky one such as /tmp
// only for a directory root made there), and `path` itself is made now with
// `mode`, or is already a directory of root's that no one else can write,
// and empty. A link at the last name, or anything but a directory there, is
// refused.
base::Result<Fd> MakeNamedDir(const std::string& path, mode_t mode);

// The directory `path` opened when it, and every directory on the way, is
// the node's own (ErrShared otherwise; a link at its last name is refused):
// a place root may write a file by a name the caller gave.
base::Result<Fd> OpenNodeDir(const std::string& path);

}  // namespace kelvra::homedoor
