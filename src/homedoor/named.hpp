// Reading a file root is told to read by name, where the name may lead into
// a tree an account owns (an import file, a key or certificate file given on
// the command line).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.hpp"
#include "homedoor/door.hpp"

namespace kelvra::homedoor {

// The content of the regular file `path`, refused beyond `cap` bytes. A
// path below a home (<root>/home/<user>/...) is read through that home's
// door, so no link below the home is followed and the file must be the
// account's. Elsewhere the directory holding the file is opened as named,
// the file itself with O_NOFOLLOW|O_NONBLOCK and checked with fstat to be a
// regular file within the cap; a directory that a link led into a home is
// refused as a link. A FIFO, a device, a link at the last name and a sparse
// file larger than the cap are refused before a byte is read, as the door
// refuses them (ErrRefused). A relative name is taken from the working
// directory as OpenNamed takes it ($PWD, resolved from "/"); /proc/self/fd/<n> names a descriptor the caller opened by its
// own rules, whose file is read if it is a regular one. A refusal reads as the door's "<path>: <cause>"; any other
// failure as "open <path>: <cause>", the path as given.
base::Result<std::string> ReadNamed(const std::string& path, int64_t cap);

}  // namespace kelvra::homedoor
