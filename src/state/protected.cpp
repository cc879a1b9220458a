/*
 * Gives each protected folder one normal path and derives from it the password file's name and
 * place, the context name and the directory on disk. Lookups and removals normalise the asked path
 * and compare it exactly with the stored one, so Path has to be stored in normal form to be found.
 * Different spellings of a folder thus share one password file, while moving to another path means
 * another file name. The folder's login list ignores case, but the password file parser keeps
 * logins as written.
 */
#include "state/protected.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "state/domain.hpp"

namespace kelvra::state {

base::Result<std::string> NormalizeProtectedPath(std::string_view path) {
  std::string p(base::ascii::TrimSpace(path));
  // Has to come before the ".." check, which splits at "/" only; "a\..\b" would otherwise pass as
  // one segment.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (!p.starts_with("/")) p.insert(0, "/");
  // The length 4 is given because the set starts with a NUL, which would otherwise end the string
  // at once.
  if (p.find_first_of(std::string("\0\n\r\t", 4)) != std::string::npos)
    return base::Fail(base::Errorf("a folder path may not contain control characters"));
  if (p.find('"') != std::string::npos) return base::Fail(base::Errorf("a folder path may not contain a quote"));
  size_t start = 0;
  // Compares whole segments, so "..." and "b..c" pass. It looks at the text before CleanPath does,
  // so that a step up is refused and not resolved away.
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    if (std::string_view(p).substr(start, end - start) == "..")
      return base::Fail(base::Errorf("a folder path may not step above the document root"));
    start = end + 1;
  }
  std::string clean = base::CleanPath(p);
  if (clean == ".") return std::string("/");
  if (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return clean;
}

std::string HtpasswdName(std::string_view path) {
  auto norm = NormalizeProtectedPath(path);
  const std::string normal = norm ? *norm : std::string(path);
  std::string_view trimmed = normal;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string base;
  if (trimmed.empty()) base = "root";
  bool inRun = false;
  for (char c : trimmed) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (safe) {
      base += c;
      inRun = false;
    } else if (!inRun) {
      base += '_';
      inRun = true;
    }
  }
  if (base.size() > 48) base.resize(48);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The readable part is not unique, as "/a/b" and "/a_b" both give "a_b" and long names are cut
  // at 48; the digest of the full normal path tells them apart.
  EVP_Digest(normal.data(), normal.size(), md, &len, EVP_sha256(), nullptr);
  return base::Sprintf("%s-%02x%02x%02x%02x.htpasswd", base, md[0], md[1], md[2], md[3]);
}

std::string ProtectedDomainDir(std::string_view account, std::string_view domain) {
  return base::Sprintf("/home/%s/.kelvra/protected/%s", account, domain);
}

std::string ProtectedContextName(std::string_view path) {
  std::string name = HtpasswdName(path);
  name.resize(name.size() - std::string_view(".htpasswd").size());
  return "protected_" + name;
}

std::map<std::string, std::string> htpasswdUsers(const std::string& file) {
  auto text = base::ReadFile(paths::At(file));
  if (!text) return {};
  return parseHtpasswd(*text);
}

std::map<std::string, std::string> parseHtpasswd(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line = base::ascii::TrimSpace(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first colon only, so a second one stays in the hash. A later line for the same
    // login replaces the earlier one.
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    out[std::string(line.substr(0, colon))] = std::string(line.substr(colon + 1));
  }
  return out;
}

std::string ProtectedFolder::RealmName() const {
  return base::ascii::TrimSpace(Realm).empty() ? "Restricted area" : Realm;
}

void ProtectedFolder::AddUser(const std::string& login) {
  for (const std::string& u : Users)
    if (base::ascii::EqualFold(u, login)) return;
  Users.push_back(login);
  std::sort(Users.begin(), Users.end());
}

bool ProtectedFolder::RemoveUser(const std::string& login) {
  const size_t before = Users.size();
  std::erase_if(Users, [&](const std::string& u) { return base::ascii::EqualFold(u, login); });
  return Users.size() != before;
}

// The pointer is into ProtectedFolders, so adding, removing or sorting folders can make it stale.
// Null stands for both a refused path and no match.
ProtectedFolder* Domain::Protected(std::string_view path) {
  auto norm = NormalizeProtectedPath(path);
  if (!norm) return nullptr;
  for (ProtectedFolder& f : ProtectedFolders)
    if (f.Path == *norm) return &f;
  return nullptr;
}

bool Domain::RemoveProtected(std::string_view path) {
  auto norm = NormalizeProtectedPath(path);
  if (!norm) return false;
  const size_t before = ProtectedFolders.size();
  std::erase_if(ProtectedFolders, [&](const ProtectedFolder& f) { return f.Path == *norm; });
  return ProtectedFolders.size() != before;
}

void Domain::SortProtected() {
  // Longer paths come first, so a nested folder stands before its parent: "/a/b", then "/a", then
  // "/". Equal lengths go by text, which makes the order repeatable.
  std::stable_sort(ProtectedFolders.begin(), ProtectedFolders.end(),
                   [](const ProtectedFolder& a, const ProtectedFolder& b) {
                     if (a.Path.size() != b.Path.size()) return a.Path.size() > b.Path.size();
                     return a.Path < b.Path;
                   });
}

std::string Domain::HtpasswdPath(const ProtectedFolder& f) const {
  return ProtectedDomainDir(Account, Name) + "/" + HtpasswdName(f.Path);
}

std::string Domain::ProtectedFSPath(const ProtectedFolder& f) const {
  // The root is handled apart because appending its "/" would leave a trailing slash on the
  // docroot.
  return f.Path == "/" ? Docroot() : Docroot() + f.Path;
}

}  // namespace kelvra::state
