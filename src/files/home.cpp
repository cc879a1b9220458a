/*
 * Turns a path given relative to an account's home into a full path, and tests whether the process
 * sits in that account's cage. A path is first refused on its text alone, then its parent
 * directory is resolved through symbolic links and compared with the home. The last component is
 * left unresolved, so a final link is returned as the link itself.
 */
#include "files/home.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"

namespace kelvra::files {

namespace {

// The added slash keeps /home/bob2 from counting as inside /home/bob.
bool within(const std::string& path, const std::string& home) { return path == home || path.starts_with(home + "/"); }

}  // namespace

// Returns "" on failure with errno from realpath still set, which resolveInHome reads to tell a
// missing directory from other errors.
std::string resolvedPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(paths::At(path).c_str(), buf)) return "";
  std::string real(buf);
  if (const std::string& root = paths::Root(); !root.empty()) {
    const int saved = errno;
    char rootBuf[PATH_MAX];
    std::string realRoot = ::realpath(root.c_str(), rootBuf) ? std::string(rootBuf) : root;
    errno = saved;
    // The root is resolved too, because realpath has already replaced links in it; results are
    // paths without that prefix.
    if (real.starts_with(realRoot)) real.erase(0, realRoot.size());
    if (real.empty()) real = "/";
  }
  return real;
}

base::Result<std::string> resolveInHome(const std::string& home, std::string_view rel, bool mustExist) {
  auto invalid = [&](std::string message) { return base::Fail(opreg::Fail("invalid_path", "path", std::move(message))); };
  std::string p(base::ascii::TrimSpace(rel));
  if (p.starts_with("/")) p.erase(0, 1);
  if (p.empty() || p == ".") return home;
  if (p.starts_with("~")) return invalid(base::Sprintf("paths are relative to your home directory; %q is not one", rel));
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    // Whole components are compared before cleaning: "a/../b" is refused although it would stay
    // inside, while "a..b" passes.
    if (p.substr(start, end - start) == "..") return invalid(base::Sprintf("%q leaves your home directory", rel));
    start = end + 1;
  }
  const std::string joined = base::CleanPath(home + "/" + p);
  if (!within(joined, home)) return invalid(base::Sprintf("%q leaves your home directory", rel));
  if (joined == home) return home;

  const size_t slash = joined.rfind('/');
  const std::string parent = joined.substr(0, slash), last = joined.substr(slash + 1);
  std::string realParent = resolvedPath(parent);
  if (realParent.empty()) {
    // With mustExist false, a parent that does not exist yet yields the cleaned path; other
    // failures report not_found.
    if (errno == ENOENT && !mustExist) return joined;
    return base::Fail(opreg::Fail("not_found", "path", base::Sprintf("%s does not exist", rel)));
  }
  std::string realHome = resolvedPath(home);
  if (realHome.empty()) realHome = home;
  if (!within(realParent, realHome) && !within(realParent, home))
    return invalid(base::Sprintf("%q leads outside your home directory through a symbolic link", rel));
  const std::string out = (realParent == "/" ? "" : realParent) + "/" + last;
  if (mustExist) {
    struct stat st {};
    // lstat lets a dangling final link count as existing.
    if (::lstat(paths::At(out).c_str(), &st) != 0)
      return base::Fail(opreg::Fail("not_found", "path", base::Sprintf("%s does not exist", rel)));
  }
  return out;
}

base::Error checkCage(std::string_view account, bool requireCage, bool& caged) {
  caged = false;
  // An unreadable file leaves caged false, which is an error only when requireCage is set.
  if (auto m = base::ReadFile("/run/kelvra/cage/user")) caged = base::ascii::TrimSpace(*m) == account;
  if (requireCage && !caged)
    return opreg::Fail("cage_missing", "",
                       base::Sprintf("this node isolates accounts, but no cage was built for %s — an administrator can "
                                     "repair it with `kelvctl reconcile`",
                                     account));
  return {};
}

}  // namespace kelvra::files
