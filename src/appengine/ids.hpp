// File names the engine makes from ids: the check that a restore-point or
// run id is safe to use as a file name, the file-name-safe form of an
// installation or site id, and the listing of restore-point directories.
// The WordPress restore points and runs use the same rules.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::appengine {

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", not beginning
// with "." and holding no "..".
bool appSafeFileID(std::string_view id);

// The id as a file-name part: "a"-"z", "0"-"9", "-" and "." kept, "A"-"Z"
// lowered, every other character (one per UTF-8 sequence) "_"; then ".",
// "_" and "-" trimmed at both ends; `fallback` when nothing is left; cut to
// 64 bytes.
std::string appFileSlug(std::string_view id, std::string_view fallback);

// The names of the directories directly below root (links are not
// directories), in no particular order; a missing root has none.
base::Result<std::vector<std::string>> restorePointDirs(const std::string& root);

}  // namespace kelvra::appengine
