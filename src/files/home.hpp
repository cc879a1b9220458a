// Confinement to an account's home: a path the caller gives relative to the
// home becomes a path inside it, or a refusal. Symbolic links in the
// directories above the last element are resolved, and may not lead out.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::files {

// The path inside `home` that `rel` names (white space and one leading "/"
// trimmed; empty or "." is the home). Refusals (code invalid_path, field
// path): a path starting with "~", any ".." element or a cleaned path
// outside the home, and a directory above the last element whose links lead
// outside the home. The directory above the last element is resolved; when
// it does not exist the joined path comes back unresolved, any other failure
// is not_found "%s does not exist" (a missing directory too when mustExist).
// With mustExist the last element must exist as well (a dangling link
// counts). The answer decides names and messages only: the worker then
// reaches the entry through descriptors beneath the home (fileworker.hpp).
// The fully resolved form of an absolute path of the system (every link
// followed), or "" with errno set when it does not resolve.
std::string resolvedPath(const std::string& path);

base::Result<std::string> resolveInHome(const std::string& home, std::string_view rel, bool mustExist);

// The first step of every worker run (file and git workers alike): `caged`
// says whether the worker runs inside the account's cage (the marker
// "/run/kelvra/cage/user" names the account), and a node that requires the
// cage gets cage_missing when it does not.
base::Error checkCage(std::string_view account, bool requireCage, bool& caged);

}  // namespace kelvra::files
