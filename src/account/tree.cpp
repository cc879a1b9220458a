/*
 * Removes and visits directory trees through descriptors, leaving the descent itself to homedoor.
 * For removeTree and walkTree, openParent splits the path into an open parent directory and a last
 * name, and the work then starts from that pair. removeTreeBeneath instead opens a door at its
 * base and removes a checked relative path through it.
 */
#include "account/tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "account/homefs.hpp"
#include "base/cleanpath.hpp"
#include "base/oserror.hpp"
#include "homedoor/door.hpp"

namespace kelvra::account {

namespace {

// The directory holding path (trusted: the node's own, or a home's parent),
// and path's last name.
base::Result<homedoor::Fd> openParent(const std::string& path, std::string& name) {
  const std::string clean = base::CleanPath(path);
  const size_t slash = clean.rfind('/');
  name = slash == std::string::npos ? clean : clean.substr(slash + 1);
  // "/home/ann" gives "/home" and the name "ann"; "/x" gives "/" and "x", where cutting at the
  // slash would leave an empty directory name; a bare "x" is looked up in the current directory.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : clean.substr(0, slash);
  homedoor::Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return base::Fail(base::PathError("open", dir, errno));
  return fd;
}

}  // namespace

base::Error removeTreeBeneath(const std::string& base, std::string_view rel) {
  auto comps = componentsBelow(base, rel);
  if (!comps) return comps.error();
  std::string clean;
  // The path is rebuilt from the components that passed the check, "a" and "b" giving "a/b", so
  // the door gets those and not the caller's text.
  for (const std::string& c : *comps) clean += (clean.empty() ? "" : "/") + c;
  auto door = homedoor::Door::Open(base, homedoor::kAnyOwner);
  if (!door) return homedoor::Missing(door.error()) ? base::Error() : door.error();
  return door->RemoveTree(clean);
}

base::Error walkTree(const std::string& root, const TreeVisitor& v) {
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return base::PathError("lstat", root, errno);
  std::string name;
  auto parent = openParent(root, name);
  if (!parent) return parent.error();
  if (S_ISDIR(st.st_mode)) {
    // The directory actually opened is the one described.
    homedoor::Fd fd(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A root directory that cannot be opened fails the call here, before any callback runs. The
    // descriptor closes with this block, and WalkAt starts from the parent and the name.
    if (fd.get() < 0) return base::PathError("open", root, errno);
  }
  // The root's empty relative path is turned into ".". `v.visit` must be set, since calling an
  // empty std::function throws, while `v.fail` may be left empty. Its wrapper returns no error, so
  // an unreadable directory does not end the walk.
  return homedoor::WalkAt(parent->get(), name, root,
                          {.visit = [&](const homedoor::Entry& e) -> base::Result<bool> {
                             return v.visit(e.rel.empty() ? "." : e.rel, e.st);
                           },
                           .fail = [&](const std::string& rel, int err) -> base::Error {
                             if (v.fail) v.fail(rel.empty() ? "." : rel, err);
                             return nullptr;
                           }});
}

base::Error removeTree(const std::string& path) {
  std::string name;
  auto parent = openParent(path, name);
  // If the parent does not exist, neither does the path, which counts as already removed.
  if (!parent) return base::ErrnoOf(parent.error()) == ENOENT ? base::Error() : parent.error();
  return homedoor::RemoveAt(parent->get(), name, path);
}

}  // namespace kelvra::account
