// Whole-file reads and durable atomic replacement of small state files.
//
// WriteFileDurable creates the file's directory (with its missing parents,
// `dir_mode`), writes the bytes to a fresh temporary file in that directory,
// created exclusively (O_EXCL) under a random name "." + base name + "." +
// digits, so concurrent writers never share one; sets `mode`, fsyncs it,
// renames it over the target and fsyncs the directory, so a write reported
// done survives a power cut and a crash leaves the old file or the new one
// whole. On failure the temporary file is removed and the target left as it
// was. It takes no lock; callers that must not lose each other's updates
// serialise themselves. Errors read like Go's *PathError ("open /x: ...").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::state {

// The whole content of a file; `missing` (when given) tells whether the
// failure was that the file does not exist.
base::Result<std::string> ReadWholeFile(const std::string& path, bool* missing = nullptr);

base::Result<void> WriteFileDurable(const std::string& path, std::string_view data, mode_t mode, mode_t dir_mode);

}  // namespace kelvra::state
