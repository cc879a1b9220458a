/*
 * Resolves paths by their text alone: CleanPath splits at the slashes, keeps a stack of elements
 * and joins it again, while PathBase cuts out the last element.
 */
#include "base/cleanpath.hpp"

#include <vector>

namespace kelvra::base {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> out;
  size_t dotdots = 0;  // leading ".." elements of a relative path, which never pop
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view elem = path.substr(start, slash - start);
    start = slash + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // For "a/../../b" the first ".." pops "a"; the second finds 0 elements against 0 dotdots and
      // is kept, giving "../b". With a leading slash it is dropped, giving "/b".
      if (out.size() > dotdots) {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
        dotdots++;
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) {
    if (i) s += '/';
    s += out[i];
  }
  return s.empty() ? "." : s;
}

std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace kelvra::base
