/*
 * Counts the regular files below a directory and adds up their sizes, with an lstat for each path
 * the caller's filter lets through. Device and inode tell whether a file was already counted under
 * another name.
 */
#include "userbackup/tree.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <utility>

#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::userbackup {

base::Result<treeCount> countTree(const std::string& dir, const std::function<bool(std::string_view)>& skip) {
  namespace fs = std::filesystem;
  treeCount out;
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return out;
    return base::Fail(base::PathError("lstat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return out;
  std::set<std::pair<dev_t, ino_t>> seen;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return base::Fail(base::Errorf("walk %s: %s", dir, ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) {
      if (ec == std::errc::no_such_file_or_directory) {
        ec.clear();
        continue;
      }
      return base::Fail(base::Errorf("walk %s: %s", dir, ec.message()));
    }
    const std::string path = it->path().string();
    // The filter sees the path without the root and its slash: "/home/ann" has 9 characters plus
    // 1, "/home/ann/" has 10 plus 0, and both give "site/a.txt".
    if (skip && skip(std::string_view(path).substr(dir.size() + (dir.ends_with('/') ? 0 : 1)))) {
      it.disable_recursion_pending();
      continue;
    }
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(base::PathError("lstat", path, errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0) continue;
    // Inode numbers repeat across filesystems, hence the device in the key. Names the filter left
    // out are not recorded here.
    if (st.st_nlink > 1 && !seen.insert({st.st_dev, st.st_ino}).second) continue;
    ++out.Files;
    out.Bytes += st.st_size;
  }
  return out;
}

}  // namespace kelvra::userbackup
