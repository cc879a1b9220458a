#include "web/protected.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "account/homes.hpp"
#include "base/ascii.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "sys/bcrypt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "state/node.hpp"
#include "state/protected.hpp"
#include "sys/account.hpp"
#include "sys/files.hpp"

namespace kelvra::web {

namespace {

using base::Fd;

base::Error sysErr(const std::string& what, const std::string& path) {
  return base::Errorf("%s %s: %s", what, path, std::strerror(errno));
}

// Opens (creating when missing) the directory `name` below `parent`
// without following a link; a link there is an error.
int openDirBelow(int parent, const std::string& name) {
  if (::mkdirat(parent, name.c_str(), 0750) != 0 && errno != EEXIST) return -1;
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

void own(int fd, gid_t gid, bool haveGID, mode_t mode) {
  if (haveGID)
    while (::fchown(fd, 0, gid) != 0 && errno == EINTR) {
    }
  ::fchmod(fd, mode);
}

}  // namespace

base::Result<std::string> protectHash(std::string_view password) { return sys::bcryptHash(password, "$2y$"); }

base::Result<gid_t> protectWebServerGIDFor(std::string_view webserver) {
  auto gid = sys::groupID(account::webServerGroupFor(webserver));
  if (!gid) return base::Fail(gid.error());
  return static_cast<gid_t>(*gid);
}

base::Result<gid_t> protectWebServerGID() {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return protectWebServerGIDFor(node->Webserver);
}

namespace {

constexpr std::string_view kRealmSignature = "/etc/kelvra/rendered/litespeed-realms.signature";

// How the walk from the home to a website's protected directory treats
// what it meets.
enum class walkMode {
  open,    // nothing is made; a missing directory is reported as missing
  create,  // missing directories are made; anything else in their place fails
  repair,  // as create, but what stands in a directory's place is moved aside
};

// The three directories from the home down to a website's protected
// directory, opened by a walk that follows no link. When creating, missing
// ones are made and all three given to root and the web server's group with
// mode 0750; `missing` tells a directory that is not there apart from any
// other failure, and `moved` names what a repairing walk moved aside.
struct protectedDirs {
  std::vector<Fd> fds;  // .kelvra, protected, <domain>
  bool missing = false;
  std::vector<std::pair<std::string, std::string>> moved;  // what, and where it went
  int dir() const { return fds.back().get(); }
  int parent() const { return fds[fds.size() - 2].get(); }
};

// Moves the entry `name` of the directory open at `parent` to a free name
// beside it, "<name>.moved-<seconds>[-<n>]": the entry itself, never what a
// link names. Answers the new name.
base::Result<std::string> moveAside(int parent, const std::string& name) {
  const std::string stem = base::Sprintf("%s.moved-%d", name, int64_t(::time(nullptr)));
  for (int n = 1; n < 100; n++) {
    const std::string aside = n == 1 ? stem : base::Sprintf("%s-%d", stem, n);
    if (::renameat2(parent, name.c_str(), parent, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return base::Fail(base::Errno(errno));
  }
  return base::Fail(base::Errno(EEXIST));
}

base::Result<protectedDirs> openProtectedDirs(const state::Domain& site, std::optional<gid_t> gid, walkMode mode) {
  const bool create = mode != walkMode::open;
  const std::string home = site.Home();
  Fd homeFd(::open(paths::At(home).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (homeFd.get() < 0) return base::Fail(sysErr("open", home));
  protectedDirs out;
  int parent = homeFd.get();
  std::string shown = home;
  for (const std::string& name : {std::string(".kelvra"), std::string("protected"), site.Name}) {
    shown += "/" + name;
    struct stat st {};
    // Only a directory is ours to use: a link, a file or anything else the
    // account put in its place is moved out of the way, never followed.
    if (mode == walkMode::repair && ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(st.st_mode)) {
      auto aside = moveAside(parent, name);
      if (!aside) return base::Fail(base::Errorf("move aside %s: %w", shown, aside.error()));
      out.moved.emplace_back(shown, base::DirOf(shown) + "/" + *aside);
    }
    int fd = create ? openDirBelow(parent, name)
                    : ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && !create && errno == ENOENT) {
      out.missing = true;
      return out;
    }
    if (fd < 0) return base::Fail(sysErr("open", shown));
    out.fds.emplace_back(fd);
    if (create) own(fd, gid.value_or(0), gid.has_value(), 0750);
    parent = fd;
  }
  return out;
}

// A regular file below `dir`, read without following a link; nothing when
// it is missing, a link or anything but a plain file.
std::optional<std::string> readBelow(int dir, const std::string& name) {
  Fd f(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (f.get() < 0 || ::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(f.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  return text;
}

std::string htpasswdText(const state::Domain& site, const std::map<std::string, std::string>& hashes,
                         const state::ProtectedFolder& folder) {
  std::string content = "# Kelvra — generated from /etc/kelvra/domains/" + site.Name + ".yaml. Do not edit.\n";
  std::vector<std::string> logins = folder.Users;
  std::sort(logins.begin(), logins.end());
  for (const std::string& login : logins)
    if (auto h = hashes.find(login); h != hashes.end() && !h->second.empty()) content += login + ":" + h->second + "\n";
  return content;
}

// Replaces the folder's password file inside the open protected directory:
// a temporary file with the final owner and mode, flushed, renamed over it.
base::Error writeBelow(int dir, const std::string& shownPath, const std::string& name, const std::string& content,
                       std::optional<gid_t> gid) {
  const bool haveGID = gid.has_value();
  // Unchanged content stays untouched; a link in the file's place is an error.
  {
    Fd existing(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (existing.get() < 0 && errno == ELOOP) return sysErr("open", shownPath);
    struct stat st {};
    if (existing.get() >= 0 && ::fstat(existing.get(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size == static_cast<off_t>(content.size())) {
      std::string old;
      char buf[8192];
      ssize_t n;
      while ((n = ::read(existing.get(), buf, sizeof buf)) > 0) old.append(buf, static_cast<size_t>(n));
      if (old == content) {
        own(existing.get(), haveGID ? *gid : 0, haveGID, 0640);
        return nullptr;
      }
    }
  }
  const std::string tmp = "." + name + ".tmp";
  ::unlinkat(dir, tmp.c_str(), 0);
  Fd out(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (out.get() < 0) return sysErr("create", shownPath);
  own(out.get(), haveGID ? *gid : 0, haveGID, 0640);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(out.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = sysErr("write", shownPath);
      ::unlinkat(dir, tmp.c_str(), 0);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(out.get()) != 0 || ::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
    base::Error err = sysErr("write", shownPath);
    ::unlinkat(dir, tmp.c_str(), 0);
    return err;
  }
  return nullptr;
}

// Removes the entries of the open protected directory that are not kept (a
// subdirectory only when empty), then the directory itself when nothing is.
base::Error pruneBelow(const protectedDirs& dirs, const std::string& shownDir, const std::set<std::string>& keep,
                       const std::string& domain) {
  int copy = ::dup(dirs.dir());
  if (copy < 0) return sysErr("open", shownDir);
  DIR* d = ::fdopendir(copy);
  if (!d) {
    ::close(copy);
    return sysErr("open", shownDir);
  }
  std::vector<std::string> stale;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != ".." && !keep.contains(name)) stale.push_back(name);
  }
  ::closedir(d);
  for (const std::string& name : stale) {
    if (::unlinkat(dirs.dir(), name.c_str(), 0) == 0) continue;
    if (errno == EISDIR && ::unlinkat(dirs.dir(), name.c_str(), AT_REMOVEDIR) == 0) continue;
    return sysErr("remove", shownDir + "/" + name);
  }
  if (keep.empty()) ::unlinkat(dirs.parent(), domain.c_str(), AT_REMOVEDIR);
  return nullptr;
}

// Drops what would end the quoted string a realm is written in, or make it
// something other than text to a server: quotes, backslashes, "$" and
// control characters.
std::string safeRealm(const state::ProtectedFolder& folder) {
  std::string realm;
  for (char c : folder.RealmName())
    if (c != '"' && c != '\\' && c != '$' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) realm += c;
  if (base::ascii::TrimSpace(realm).empty()) return "Restricted area";
  return realm;
}

}  // namespace

std::map<std::string, std::string> htpasswdUsersOf(const state::Domain& site, const state::ProtectedFolder& folder) {
  auto dirs = openProtectedDirs(site, std::nullopt, walkMode::open);
  if (!dirs || dirs->missing) return {};
  auto text = readBelow(dirs->dir(), state::HtpasswdName(folder.Path));
  if (!text) return {};
  return state::parseHtpasswd(*text);
}

base::Error removeHtpasswd(const state::Domain& site, const state::ProtectedFolder& folder) {
  // What cannot be walked to without a link holds no file of this website:
  // a link the account put on the way leads to somebody else's files.
  auto dirs = openProtectedDirs(site, std::nullopt, walkMode::open);
  if (!dirs || dirs->missing) return nullptr;
  if (::unlinkat(dirs->dir(), state::HtpasswdName(folder.Path).c_str(), 0) != 0 && errno != ENOENT)
    return sysErr("remove", site.HtpasswdPath(folder));
  return nullptr;
}

base::Error writeHtpasswd(const state::Domain& site, const std::map<std::string, std::string>& hashes,
                          const state::ProtectedFolder& folder) {
  auto found = protectWebServerGID();
  std::optional<gid_t> gid;
  if (found) gid = *found;
  auto dirs = openProtectedDirs(site, gid, walkMode::create);
  if (!dirs) return dirs.error();
  return writeBelow(dirs->dir(), site.HtpasswdPath(folder), state::HtpasswdName(folder.Path),
                    htpasswdText(site, hashes, folder), gid);
}

base::Error reconcileProtected(opreg::Ctx& ctx, const std::vector<state::Domain>& sites, std::string_view webserver) {
  auto found = protectWebServerGIDFor(webserver);
  std::optional<gid_t> gid;
  if (found) gid = *found;
  // One website's files are that website's alone: what fails there is
  // reported and the pass goes on with the others.
  auto skipped = [&ctx](const state::Domain& site, const base::Error& err) {
    ctx.Warnf("[kelvra] warning: the password files of %s (account %s) were left as they are: %v\n"
              "         Other websites are not affected.\n",
              site.Name, site.Account, err);
  };
  for (const state::Domain& site : sites) {
    if (site.ProtectedFolders.empty()) {
      // Only a directory reached without a link is looked at; anything else
      // is left as it is.
      auto dirs = openProtectedDirs(site, gid, walkMode::open);
      if (!dirs || dirs->missing) continue;
      if (base::Error err = pruneBelow(*dirs, state::ProtectedDomainDir(site.Account, site.Name), {}, site.Name))
        skipped(site, err);
      continue;
    }
    auto dirs = openProtectedDirs(site, gid, walkMode::repair);
    if (!dirs) {
      skipped(site, dirs.error());
      continue;
    }
    for (const auto& [what, where] : dirs->moved)
      ctx.Warnf("[kelvra] warning: %s was not a directory; it was moved aside to %s and a new one made\n", what,
                where);
    std::set<std::string> keep;
    base::Error failed;
    for (const state::ProtectedFolder& folder : site.ProtectedFolders) {
      const std::string name = state::HtpasswdName(folder.Path);
      auto text = readBelow(dirs->dir(), name);
      const auto hashes = text ? state::parseHtpasswd(*text) : std::map<std::string, std::string>{};
      if ((failed = writeBelow(dirs->dir(), site.HtpasswdPath(folder), name, htpasswdText(site, hashes, folder), gid)))
        break;
      keep.insert(name);
    }
    if (!failed) failed = pruneBelow(*dirs, state::ProtectedDomainDir(site.Account, site.Name), keep, site.Name);
    if (failed) skipped(site, failed);
  }
  return nullptr;
}

protectedBlock protectedBlockOf(const state::Domain& site, const state::ProtectedFolder& folder) {
  return {.URI = folder.Path == "/" ? "/" : folder.Path + "/",
          .Dir = site.ProtectedFSPath(folder),
          .Realm = safeRealm(folder),
          .File = site.HtpasswdPath(folder),
          .Context = state::ProtectedContextName(folder.Path),
          .Empty = folder.Users.empty()};
}

protectedRender protectedRenderFor(const state::Domain& site, bool suspended) {
  protectedRender out;
  if (suspended) return out;
  for (const state::ProtectedFolder& folder : site.ProtectedFolders) {
    protectedBlock b = protectedBlockOf(site, folder);
    if (folder.Path == "/") out.Root = std::move(b);
    else out.Others.push_back(std::move(b));
  }
  out.All = out.Others;
  if (out.Root) out.All.push_back(*out.Root);
  return out;
}

std::string signFiles(std::vector<std::string> files) {
  if (files.empty()) return "";
  std::sort(files.begin(), files.end());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  for (const std::string& file : files) {
    std::string bytes;
    Fd f(::open(paths::At(file).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (f.get() >= 0 && ::fstat(f.get(), &st) == 0 && S_ISREG(st.st_mode)) {
      char buf[8192];
      ssize_t n;
      while ((n = ::read(f.get(), buf, sizeof buf)) > 0) bytes.append(buf, static_cast<size_t>(n));
      if (n < 0) bytes.clear();
    }
    const std::string head = base::Sprintf("%s\n%d\n", file, bytes.size());
    EVP_DigestUpdate(md.get(), head.data(), head.size());
    EVP_DigestUpdate(md.get(), bytes.data(), bytes.size());
  }
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  std::string hex;
  for (unsigned i = 0; i < len; i++) hex += base::Sprintf("%02x", sum[i]);
  return hex;
}

std::string protectedFilesSignature(const std::vector<state::Domain>& sites) {
  std::vector<std::string> files;
  for (const state::Domain& site : sites)
    for (const state::ProtectedFolder& folder : site.ProtectedFolders) files.push_back(site.HtpasswdPath(folder));
  return signFiles(std::move(files));
}

bool realmsNeedRestart(const std::string& signature) {
  auto recorded = base::ReadFile(paths::At(kRealmSignature));
  if (!recorded) return !signature.empty();
  return *recorded != signature;
}

base::Error recordRealmSig(const std::string& signature) {
  const std::string file = paths::At(kRealmSignature);
  if (signature.empty()) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return sysErr("remove", std::string(kRealmSignature));
    return nullptr;
  }
  return sys::WriteFileIfChanged(file, signature, 0600).err;
}

}  // namespace kelvra::web
