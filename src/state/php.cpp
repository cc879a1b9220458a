/*
 * Finds the installed PHP builds by probing the file system, and composes the unit, socket and
 * configuration names of a pool from its name and series key. Probes go through paths::At, while
 * the paths handed back lack the root, so a returned path can be fed into the next probe.
 * PHPRegistryFor makes the records the extension functions start from: Package tells whether the
 * node made the build, and Binary then leads to its prefix.
 */
#include "state/php.hpp"

#include <dirent.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/paths.hpp"

namespace kelvra::state {
namespace {

bool Exists(const std::string& path) {
  struct stat st{};
  return ::stat(paths::At(path).c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st{};
  return ::stat(paths::At(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entry names of a directory in name order; none when it cannot be read.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(paths::At(dir).c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    // The name is copied at once because a later readdir may overwrite the entry.
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// System paths matching a pattern, sorted (glob runs under the paths root).
std::vector<std::string> Glob(const std::string& pattern) {
  std::vector<std::string> out;
  const std::string& root = paths::Root();
  glob_t g{};
  if (::glob(paths::At(pattern).c_str(), 0, nullptr, &g) == 0) {
    // Cutting the root off gives a system path again; leaving it on would apply the root twice at
    // the next paths::At.
    for (size_t i = 0; i < g.gl_pathc; i++) out.emplace_back(std::string(g.gl_pathv[i]).substr(root.size()));
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

// The first digit is the major version: "84" gives "8.4". The key must not be empty, as substr(1)
// would throw; callers check for two characters first.
std::string Dotted(const std::string& key) { return key.substr(0, 1) + "." + key.substr(1); }

std::string Dir(const std::string& path) {
  size_t s = path.find_last_of('/');
  return s == std::string::npos ? "" : s == 0 ? "/" : path.substr(0, s);
}

std::string BaseName(const std::string& path) {
  size_t s = path.find_last_of('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

}  // namespace

std::string normalizePHPVer(std::string_view version) {
  // Only a lower-case "php" is dropped and no digits are checked: "8.4.1" gives "841".
  if (version.size() > 2 && version.starts_with("php")) version.remove_prefix(3);
  std::string out;
  for (char c : version)
    if (c != '.') out += c;
  return out;
}

std::map<std::string, PHPVersion> PHPRegistryFor(std::string_view provider) {
  std::map<std::string, PHPVersion> reg;
  if (provider == "lsphp") {
    for (auto& bin : Glob("/usr/local/lsws/lsphp*/bin/lsphp")) {
      // Two steps up from /usr/local/lsws/lsphp83/bin/lsphp is lsphp83, which leaves the key "83".
      std::string n = BaseName(Dir(Dir(bin)));
      if (n.starts_with("lsphp")) n = n.substr(5);
      if (n.size() >= 2) reg[n] = PHPVersion{Dotted(n), "lsphp", bin, "lsphp" + n, ""};
    }
    // Read second, so a node build replaces a LiteSpeed one with the same key.
    for (auto& n : Entries("/opt/kelvra/lsphp")) {
      std::string bin = "/opt/kelvra/lsphp/" + n + "/bin/lsphp";
      if (n.size() >= 2 && Exists(bin)) reg[n] = PHPVersion{Dotted(n), "lsphp", bin, "kelvra-lsphp" + n, ""};
    }
    return reg;
  }
  // The distribution's own php-fpm: 8.5 where it ships that, whatever series
  // it installed elsewhere (8.2 on Debian 12).
  for (auto& bin : Glob("/usr/sbin/php-fpm[0-9].[0-9]")) {
    // The pattern fixes one digit on each side of the dot, so the offsets hold: php-fpm8.2 gives
    // "8.2" and the key "82".
    std::string dot = BaseName(bin).substr(7);
    std::string key = dot.substr(0, 1) + dot.substr(2);
    reg[key] = PHPVersion{dot, "fpm", bin, "php" + dot + "-fpm", "notify"};
  }
  // As above, a node build takes the key over from the distribution's.
  for (auto& n : Entries("/opt/kelvra/php")) {
    std::string bin = "/opt/kelvra/php/" + n + "/sbin/php-fpm";
    if (n.size() >= 2 && Exists(bin)) reg[n] = PHPVersion{Dotted(n), "fpm", bin, "kelvra-php" + n, "simple"};
  }
  return reg;
}

std::string PHPCLIFor(std::string_view ver) {
  // Just two or three digits pass, because the text becomes part of a path; "8.4" gives "", so
  // normalise it first.
  if (ver.size() < 2 || ver.size() > 3 || !std::all_of(ver.begin(), ver.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "";
  const std::string key(ver);
  for (const std::string& bin : {"/opt/kelvra/php/" + key + "/bin/php", "/usr/bin/php" + Dotted(key)})
    if (::access(paths::At(bin).c_str(), X_OK) == 0) return bin;
  return "";
}

std::string PHPUnitFor(std::string_view pool, std::string_view ver) {
  std::string out = "kelvra-php";
  out.append(ver).append("-fpm-").append(pool).append(".service");
  return out;
}

std::string PHPSocketFor(std::string_view pool, std::string_view ver) {
  std::string out = "/run/kelvra/php/";
  out.append(pool).append("-").append(ver).append(".sock");
  return out;
}

std::string PHPPoolConfig(std::string_view ver, std::string_view pool) {
  std::string out = "/etc/kelvra/php/";
  out.append(ver).append("/").append(pool).append(".conf");
  return out;
}

std::string PHPPoolIniDir(std::string_view ver, std::string_view pool) {
  std::string out = "/etc/kelvra/php/";
  out.append(ver).append("/").append(pool).append(".d");
  return out;
}

std::string phpPrefixOf(const PHPVersion& v) {
  // Goes by the package name, which the registry starts with "kelvra-" for node builds alone.
  if (!v.Package.starts_with("kelvra-")) return "";
  return Dir(Dir(v.Binary));
}

std::string PHPExtensionDir(const PHPVersion& v) {
  std::string prefix = phpPrefixOf(v);
  if (prefix.empty()) return "";
  for (auto& p : Glob(prefix + "/lib/php/extensions/*"))
    if (IsDir(p)) return p;
  return "";
}

std::vector<std::string> PHPBuildExtensions(const PHPVersion& v) {
  std::vector<std::string> out;
  std::string dir = PHPExtensionDir(v);
  if (dir.empty()) return out;
  for (auto& p : Glob(dir + "/*.so")) {
    std::string n = BaseName(p);
    out.push_back(n.substr(0, n.size() - 3));
  }
  // Sorted again without the suffix, since "a-b.so" comes before "a.so" but "a" before "a-b".
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace kelvra::state
