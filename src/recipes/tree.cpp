#include "recipes/tree.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "appengine/copy.hpp"
#include "apps/merge.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::recipes {

base::Error removeTreeBeneath(const std::string& dir, std::string_view rel) {
  const std::string clean = base::CleanPath(rel);
  if (clean == "." || clean == ".." || clean.starts_with("../") || clean.starts_with("/"))
    return base::Errorf("%q names nothing inside %s", rel, dir);
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    const size_t slash = clean.find('/', start);
    names.push_back(clean.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  auto root = apps::appOpenTree(dir);
  if (!root) return base::ErrnoOf(root.error()) == ENOENT ? base::Error() : root.error();
  appengine::AppFd parent(*root);
  for (size_t i = 0; i + 1 < names.size(); i++) {
    const int next = ::openat(parent.fd, names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno == ENOENT ? base::Error() : base::PathError("open", dir + "/" + clean, errno);
    ::close(parent.fd);
    parent.fd = next;
  }
  if (base::Error err = appengine::appRemoveAt(parent.fd, names.back()))
    return base::Errorf("removing %s: %w", dir + "/" + clean, err);
  return nullptr;
}

}  // namespace kelvra::recipes
