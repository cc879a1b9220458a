// What a benchmark run wrote: every entry below a root by inode, size and
// modification time, and the entries two snapshots disagree on (written,
// replaced, removed or added).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace kelvra::benchtree {

using Snapshot = std::map<std::string, std::tuple<ino_t, off_t, int64_t>>;

inline Snapshot snapshot(const std::string& root) {
  Snapshot s;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st{};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    s[e.path()] = {st.st_ino, st.st_size, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
  }
  return s;
}

// The entries two snapshots disagree on, by path.
inline std::vector<std::string> changedPaths(const Snapshot& a, const Snapshot& b) {
  std::vector<std::string> out;
  for (const auto& [path, v] : a) {
    auto it = b.find(path);
    if (it == b.end() || it->second != v) out.push_back(path);
  }
  for (const auto& [path, v] : b)
    if (!a.count(path)) out.push_back(path);
  return out;
}

inline int differences(const Snapshot& a, const Snapshot& b) { return int(changedPaths(a, b).size()); }

}  // namespace kelvra::benchtree
