// Files of the CA directory: the names the
// authority's code uses for base's file layer (whole-file reads, atomic
// writes through a temporary created with its final mode and flushed, the
// exclusive store locks).
//
// Every descriptor opened here is close-on-exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/files.hpp"
#include "base/oserror.hpp"

namespace kelvra::ca {

using base::PathError;
using base::FileLock;
using base::ReadFile;

// Replaces `path` by `data` with `mode`; the parent directory must exist.
inline base::Result<void> WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  return base::WriteFileAtomic(path, data, mode);
}

// As WriteFileAtomic, through the fixed temporary `tmp` in the same directory
// (for stores written only under their lock: a stale temporary from a crash
// is removed first).
inline base::Result<void> WriteFileVia(const std::string& tmp, const std::string& path, std::string_view data,
                                       mode_t mode) {
  return base::WriteFileAtomic(path, data, mode, {.temp_name = tmp.substr(tmp.find_last_of('/') + 1)});
}

// Creates a directory and its missing parents with `mode`.
inline base::Result<void> MakeDirs(const std::string& path, mode_t mode) {
  if (base::Error err = base::MkdirAll(path, mode)) return base::Fail(err);
  return base::Ok();
}

}  // namespace kelvra::ca
