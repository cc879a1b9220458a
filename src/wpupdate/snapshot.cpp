#include "wpupdate/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"

namespace kelvra::wpupdate {

std::string snapshotsRoot() { return paths::VarLib() + "/wp/snapshots"; }

bool wpSafeID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.' || id.find("..") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

base::Result<WPSnapshot> LoadWPSnapshot(std::string_view id) {
  if (!wpSafeID(id)) return base::Fail(base::Errorf("%q is not a snapshot id", id));
  auto text = base::ReadFile(snapshotsRoot() + "/" + std::string(id) + "/snapshot.json");
  if (!text) return base::Fail(text.error());
  WPSnapshot s;
  if (auto r = base::UnmarshalJSON(*text, s); !r) return base::Fail(base::Errorf("%s is unreadable: %v", id, r.error()));
  return s;
}

base::Result<std::vector<std::string>> restorePointDirs(const std::string& root) {
  std::vector<std::string> out;
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    if (errno == ENOENT) return out;
    return base::Fail(base::PathError("open", root, errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(st.st_mode)))
      out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

base::Result<std::vector<WPSnapshot>> ListWPSnapshots(std::string_view site) {
  auto names = restorePointDirs(snapshotsRoot());
  if (!names) return base::Fail(names.error());
  std::vector<WPSnapshot> out;
  for (const std::string& name : *names) {
    auto s = LoadWPSnapshot(name);
    if (s && (site.empty() || s->Site == site)) out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const WPSnapshot& a, const WPSnapshot& b) { return a.CreatedAt.After(b.CreatedAt); });
  return out;
}

}  // namespace kelvra::wpupdate
