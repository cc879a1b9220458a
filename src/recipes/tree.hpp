// Removing a directory an application leaves in its installation (an
// installer, a web setup) as root, while the account that owns the tree may
// change it at the same moment.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelvra::recipes {

// Removes rel (plain names below the installation directory dir) with
// everything in it. The installation is opened as the engine's merge opens
// it (from the account's home, through links that stay inside the home);
// from there each level is opened relative to the one above with
// O_NOFOLLOW|O_DIRECTORY and every entry removed with unlinkat, so a link
// anywhere in the tree, rel itself included, is removed as a link and never
// followed: a directory swapped for a link while the removal runs makes it
// fail, never reach outside the site. A missing rel, or a missing directory
// on the way to it, is no error; a rel that names no entry below dir is.
base::Error removeTreeBeneath(const std::string& dir, std::string_view rel);

}  // namespace kelvra::recipes
