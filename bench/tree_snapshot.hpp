// What a benchmark run wrote: every entry below a root by inode, size and
// modification time, and the number of entries two snapshots disagree on
// (written, replaced, removed or added).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>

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

inline int differences(const Snapshot& a, const Snapshot& b) {
  int n = 0;
  for (const auto& [path, v] : a) {
    auto it = b.find(path);
    if (it == b.end() || it->second != v) n++;
  }
  for (const auto& [path, v] : b)
    if (!a.count(path)) n++;
  return n;
}

}  // namespace kelvra::benchtree
