/*
 * Checks a relative name in its cleaned form, opens the installation and lets a door over that
 * open directory do the removal; failures come back wrapped with the full path.
 */
#include "recipes/tree.hpp"

#include <cerrno>

#include "apps/merge.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "homedoor/door.hpp"

namespace kelvra::recipes {

base::Error removeTreeBeneath(const std::string& dir, std::string_view rel) {
  const std::string clean = base::CleanPath(rel);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/"))
    return base::Errorf("%q names nothing inside %s", rel, dir);
  auto root = apps::appOpenTree(dir);
  // ENOENT means dir itself is gone; any other open error is returned.
  if (!root) return base::ErrnoOf(root.error()) == ENOENT ? base::Error() : root.error();
  const homedoor::Door door = homedoor::Door::Adopt(homedoor::Fd(*root), dir, homedoor::kAnyOwner);
  if (base::Error err = door.RemoveTree(clean))
    return base::Errorf("removing %s: %w", dir + "/" + clean, err);
  return nullptr;
}

}  // namespace kelvra::recipes
