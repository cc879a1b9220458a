#include "web/protected.hpp"

#include <crypt.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstring>
#include <vector>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "state/node.hpp"
#include "state/protected.hpp"

namespace kelvra::web {

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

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

base::Result<std::string> protectHash(std::string_view password) {
  if (password.size() > 72) return base::Fail(base::Errorf("bcrypt: password length exceeds 72 bytes"));
  // No random bytes of ours: libxcrypt draws the salt from the system's source.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!::crypt_gensalt_rn("$2y$", 10, nullptr, 0, salt, sizeof salt))
    return base::Fail(base::Errorf("bcrypt: %s", std::strerror(errno)));
  struct crypt_data data {};
  const std::string pw(password);
  const char* hash = ::crypt_r(pw.c_str(), salt, &data);
  if (!hash || hash[0] == '*') return base::Fail(base::Errorf("bcrypt: hashing failed"));
  std::string out(hash);
  if (out.starts_with("$2a$")) out.replace(0, 4, "$2y$");
  return out;
}

base::Result<gid_t> protectWebServerGIDFor(std::string_view webserver) {
  const std::string name = webserver == "litespeed" ? "nogroup" : "www-data";
  struct group grp {};
  struct group* found = nullptr;
  std::vector<char> buf(16384);
  int rc = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &found);
  if (rc != 0 || !found) return base::Fail(base::Errorf("group %s: not found", name));
  return found->gr_gid;
}

base::Result<gid_t> protectWebServerGID() {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return protectWebServerGIDFor(node->Webserver);
}

base::Error writeHtpasswd(const state::Domain& site, const std::map<std::string, std::string>& hashes,
                          const state::ProtectedFolder& folder) {
  const std::string file = site.HtpasswdPath(folder);
  const std::string home = site.Home();
  auto gid = protectWebServerGID();
  const bool haveGID = static_cast<bool>(gid);

  Fd homeFd(::open(paths::At(home).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (homeFd.fd < 0) return sysErr("open", home);
  int parent = homeFd.fd;
  std::vector<std::unique_ptr<Fd>> dirs;
  std::string shown = home;
  for (const std::string& name : {std::string(".kelvra"), std::string("protected"), site.Name}) {
    shown += "/" + name;
    int fd = openDirBelow(parent, name);
    if (fd < 0) return sysErr("open", shown);
    dirs.push_back(std::make_unique<Fd>(fd));
    own(fd, haveGID ? *gid : 0, haveGID, 0750);
    parent = fd;
  }

  std::string content = "# Kelvra — generated from /etc/kelvra/domains/" + site.Name + ".yaml. Do not edit.\n";
  std::vector<std::string> logins = folder.Users;
  std::sort(logins.begin(), logins.end());
  for (const std::string& login : logins)
    if (auto h = hashes.find(login); h != hashes.end() && !h->second.empty()) content += login + ":" + h->second + "\n";

  const std::string name = state::HtpasswdName(folder.Path);
  // Unchanged content stays untouched; a link in the file's place is an error.
  {
    Fd existing(::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (existing.fd < 0 && errno == ELOOP) return sysErr("open", file);
    if (existing.fd >= 0) {
      std::string old;
      char buf[8192];
      ssize_t n;
      while ((n = ::read(existing.fd, buf, sizeof buf)) > 0) old.append(buf, static_cast<size_t>(n));
      if (old == content) {
        own(existing.fd, haveGID ? *gid : 0, haveGID, 0640);
        return nullptr;
      }
    }
  }
  const std::string tmp = "." + name + ".tmp";
  ::unlinkat(parent, tmp.c_str(), 0);
  Fd out(::openat(parent, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (out.fd < 0) return sysErr("create", file);
  own(out.fd, haveGID ? *gid : 0, haveGID, 0640);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(out.fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      base::Error err = sysErr("write", file);
      ::unlinkat(parent, tmp.c_str(), 0);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(out.fd) != 0 || ::renameat(parent, tmp.c_str(), parent, name.c_str()) != 0) {
    base::Error err = sysErr("write", file);
    ::unlinkat(parent, tmp.c_str(), 0);
    return err;
  }
  return nullptr;
}

}  // namespace kelvra::web
