// Replacing a file in two steps: its new bytes written to a temporary beside
// it, then the temporary renamed over it. WriteFileIfChanged takes both at
// once; a writer of many files writes all their temporaries first, makes
// them durable together and only then renames them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::sys {

struct UnixIDs;

// A temporary holding a file's new bytes, beside the file it replaces.
struct StagedFile {
  std::string path;        // the file replaced: for a link, the file it names
  std::string temp;        // in the same directory
  unsigned long dev = 0;   // the file system holding both
  bool flushed = false;    // flushed on its own
};

// Writes `content` to a new temporary beside `path`, created with `mode` and
// `owner` (without one, the owner and group of the file it replaces), so a
// secret is never readable under a looser mode. Missing parent directories
// are made with mode 0755. The temporary is flushed, unless its file system
// is one of `deferred`: the caller makes those durable before renaming. On
// failure no temporary is left.
base::Result<StagedFile> StageFile(const std::string& path, std::string_view content, unsigned mode,
                                   const UnixIDs* owner, std::span<const unsigned long> deferred = {});

// Renames the temporary over its file; when that fails the temporary is
// removed.
base::Error PlaceStaged(const StagedFile& f);

// Removes the temporary.
void DropStaged(const StagedFile& f);

}  // namespace kelvra::sys
