/*
 * Finds the newest installed copy of a PostgreSQL program and remembers its path. pgClient drops
 * the remembered paths when the library directory or its modification time differs, then tries the
 * saved path and scans only if that fails. The scan in pgNewestClientVersion uses no shared state;
 * the mutex guards just the saved values.
 */
#include "dbserver/pgclient.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <functional>
#include <map>
#include <mutex>

#include "base/paths.hpp"

namespace kelvra::dbserver {

namespace {

// A version directory's name as pg_wrapper takes it (/^\d+\.?\d+$/), as a number.
bool pgVersionNumber(std::string_view name, double& out) {
  size_t digits = 0, dots = 0;
  for (size_t i = 0; i < name.size(); i++) {
    if (name[i] >= '0' && name[i] <= '9') {
      digits++;
    } else if (name[i] == '.' && i > 0 && i + 1 < name.size() && dots == 0) {
      dots++;
    } else {
      return false;
    }
  }
  // "9" stops here, while "9.6" passes with two digits and one dot.
  if (digits < 2) return false;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), out);
  return ec == std::errc() && end == name.data() + name.size();
}

// The programs found, per name, for one directory as it was at one
// modification time; all guarded by g_clientMu.
std::mutex g_clientMu;
std::string g_clientDir;
struct timespec g_clientStamp {};
std::map<std::string, std::string, std::less<>> g_clientPaths;

}  // namespace

std::string pgNewestClientVersion(const std::string& libDir, std::string_view program) {
  DIR* dir = ::opendir(libDir.c_str());
  if (!dir) return {};
  std::string best;
  double bestNumber = 0;
  while (const struct dirent* e = ::readdir(dir)) {
    double number = 0;
    // Numbers are compared, so 15 beats 9.6, which would win as text.
    if (!pgVersionNumber(e->d_name, number) || (!best.empty() && number <= bestNumber)) continue;
    std::string path = libDir + "/" + e->d_name + "/bin/" + std::string(program);
    struct stat st {};
    // A version without the program is passed over before best changes: if 16 lacks it and 15 has
    // it, 15 is the answer.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) continue;
    best = e->d_name;
    bestNumber = number;
  }
  ::closedir(dir);
  return best;
}

std::string pgClient(std::string_view program) {
  const std::string libDir = paths::At("/usr/lib/postgresql");
  struct stat st {};
  if (::stat(libDir.c_str(), &st) != 0) return std::string(program);
  std::lock_guard lock(g_clientMu);
  if (libDir != g_clientDir || st.st_mtim.tv_sec != g_clientStamp.tv_sec || st.st_mtim.tv_nsec != g_clientStamp.tv_nsec) {
    g_clientPaths.clear();
    g_clientDir = libDir;
    g_clientStamp = st.st_mtim;
  }
  auto it = g_clientPaths.find(program);
  // Removing a program from a version's bin leaves the library directory's own modification time
  // alone, so the saved path is checked again on each call.
  if (it != g_clientPaths.end() && ::access(it->second.c_str(), X_OK) == 0) return it->second;
  std::string version = pgNewestClientVersion(libDir, program);
  if (version.empty()) {
    if (it != g_clientPaths.end()) g_clientPaths.erase(it);
    return std::string(program);
  }
  std::string path = libDir + "/" + version + "/bin/" + std::string(program);
  g_clientPaths.insert_or_assign(std::string(program), path);
  return path;
}

}  // namespace kelvra::dbserver
