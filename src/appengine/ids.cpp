/*
 * Checks ids for use as file names, reduces free text to a lower-case file name, and lists the
 * directories directly under a root.
 */
#include "appengine/ids.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/oserror.hpp"
#include "base/utf8.hpp"

namespace kelvra::appengine {

// The size limit counts bytes. With '/' outside the allowed set, an accepted id is a single path
// component: "a.b" passes, "a..b" and ".a" do not.
bool appSafeFileID(std::string_view id) {
  if (id.empty() || id.size() > 128 || id.front() == '.' || id.find("..") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::string appFileSlug(std::string_view id, std::string_view fallback) {
  std::string out;
  out.reserve(id.size());
  while (!id.empty()) {
    const char c = id.front();
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.') {
      out += c;
      id.remove_prefix(1);
    } else if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
      id.remove_prefix(1);
    } else {
      out += '_';
      // A multi-byte character becomes one underscore, not one per byte; taking at least one byte
      // guarantees the loop ends.
      id.remove_prefix(std::max<size_t>(1, base::utf8::DecodeRune(id).size));
    }
  }
  // "_My Site!" has become "_my_site_" here and leaves as "my_site".
  auto trimmed = [](char c) { return c == '.' || c == '_' || c == '-'; };
  size_t b = 0, e = out.size();
  while (b < e && trimmed(out[b])) b++;
  while (e > b && trimmed(out[e - 1])) e--;
  out = out.substr(b, e - b);
  // The fallback is returned as given, neither cleaned nor cut to 64.
  if (out.empty()) return std::string(fallback);
  if (out.size() > 64) out.resize(64);
  return out;
}

base::Result<std::vector<std::string>> restorePointDirs(const std::string& root) {
  std::vector<std::string> out;
  DIR* d = ::opendir(root.c_str());
  if (!d) {
    // A root not yet created counts as empty, not as a failure.
    if (errno == ENOENT) return out;
    return base::Fail(base::PathError("open", root, errno));
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Some filesystems report no entry type, hence the stat; a link to a directory is left out
    // either way.
    if (e->d_type == DT_DIR || (e->d_type == DT_UNKNOWN && ::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                S_ISDIR(st.st_mode)))
      out.emplace_back(name);
  }
  ::closedir(d);
  return out;
}

}  // namespace kelvra::appengine
