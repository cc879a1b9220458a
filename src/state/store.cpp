/*
 * Moves state records between memory and YAML files, and checks and lists the names those files go
 * by. Nothing is kept between calls, and each failure comes back as an error value. Callers run
 * CheckName before they build a path, since the load, save and remove functions take the path as
 * given.
 */
#include "state/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::state {
namespace {

// The default argument reads errno at the point of the call, so call this straight after the
// failing function, or pass a saved code.
base::Error SysErr(std::string_view op, const std::string& path, int err = errno) {
  return base::PathError(op, path, err);
}

}  // namespace

bool IsMissing(const base::Error& err) { return base::Is(err, base::ErrNotExist()); }

base::Result<void> loadYAML(const std::string& path, void* record, const base::TypeDesc* type) {
  auto data = base::ReadFile(path);
  if (!data) return base::Fail(data.error());
  return yaml::Unmarshal(*data, record, type);
}

base::Result<void> saveYAML(const std::string& path, base::Ref record) {
  auto text = yaml::Marshal(record);
  if (!text) return base::Fail(text.error());
  return base::WriteFileAtomic(path, *text, 0600, {.dir_mode = 0755});
}

base::Result<void> removeYAML(const std::string& path) {
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::Fail(SysErr("remove", path));
  return base::Ok();
}

base::Result<void> CheckName(std::string_view what, std::string_view name) {
  // A NUL matters because c_str() paths end there: "a\0b" would name the file "a".
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return base::Fail(base::New(std::string(what) + " name " + base::Sprintf("%q", name) + " is not a valid file name"));
  return base::Ok();
}

base::Result<std::vector<std::string>> ListYAMLNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return names;
    return base::Fail(SysErr("open", dir));
  }
  ::fcntl(::dirfd(d), F_SETFD, FD_CLOEXEC);
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    // The length check drops an entry called just ".yaml", whose name would be empty.
    if (n.size() > 5 && n.ends_with(".yaml")) names.emplace_back(n);
    errno = 0;
  }
  // Saved before closedir can overwrite it.
  int e = errno;
  ::closedir(d);
  if (e != 0) return base::Fail(SysErr("readdirent", dir, e));
  // Sorting comes before the suffix is cut, and the order can differ: "a-b.yaml" sorts before
  // "a.yaml", but "a" before "a-b".
  std::sort(names.begin(), names.end());
  for (auto& n : names) n.resize(n.size() - 5);
  return names;
}

}  // namespace kelvra::state
