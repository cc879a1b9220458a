// Merging a staged release over a live installation while keeping the paths
// that hold the site's own configuration and content (the recipes'
// upgrades), and placing a fresh release into an installation directory
// (the installer).
//
// The installation lies in an account's home, which the account may change
// at any moment. Root therefore reaches it from the home through real
// directories or links that stay inside the home (account::openDirBeneath),
// and works below it only through directory descriptors: entries are
// removed with unlinkat, moved with renameat and created with
// openat(O_NOFOLLOW) / mkdirat / symlinkat, so a directory the account swaps
// for a link makes a step fail (unsafe_path) but never lets it write
// outside the home.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelvra::apps {

// Opens an installation directory for work as root: below a home
// (/home/<user>/...) from the home without leaving it; elsewhere (the
// node's own staging trees) without following a link at its last name.
base::Result<int> appOpenTree(const std::string& dir);

// Merges the staged tree over the installation: every entry of the release
// replaces the installation's at its own path, except the preserved paths
// (relative to the installation, cleaned) and what lies below them; entries
// the release lacks stay. With replaceDirs a directory holding no preserved
// path is replaced whole. The first error stops the merge.
base::Error appCopyOver(const std::string& staged, const std::string& dir, const std::vector<std::string>& preserved,
                        bool replaceDirs);
// Merges one relative path (and what lies below it) of the staged tree.
base::Error appOverlayEntry(const std::string& staged, const std::string& dir, const std::string& rel,
                            const std::set<std::string>& preserved, bool replaceDirs);
// Whether a preserved path lies below the relative path.
bool appHoldsPreserved(const std::string& rel, const std::set<std::string>& preserved);

// Moves the source's entries into the target directory (the one open at
// targetFd), replacing what stands there under the same name; ".well-known"
// is never placed, so the website's own stays. A move across filesystems
// becomes a copy; a copy error stops the placement.
base::Error appPlaceTree(const std::string& source, int targetFd);

// Test-only: called after the merge made (or found) a destination
// directory and before it checks it again.
void appSetOverlayHookForTesting(std::function<void(const std::string& destination)> hook);

}  // namespace kelvra::apps
