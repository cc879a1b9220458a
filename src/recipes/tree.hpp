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
// from there the removal goes through the home door: no link is followed on
// the way to rel, and every entry below it is removed itself (a link as a
// link), so a directory swapped for a link while the removal runs makes it
// fail, never reach outside the site. A missing rel, or a missing directory
// on the way to it, is no error; a rel that names no entry below dir is.
base::Error removeTreeBeneath(const std::string& dir, std::string_view rel);

}  // namespace kelvra::recipes
