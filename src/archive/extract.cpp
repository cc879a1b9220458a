#include "archive/extract.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>

#include "archive/fdclose.hpp"
#include "archive/safepath.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "textfmt/text.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "homedoor/door.hpp"
#include "sys/archive_lib.hpp"

namespace kelvra::archive {

namespace {

// A manifest is a few kilobytes; a larger one is refused rather than read
// into the memory of the root process.
constexpr size_t kMaxMeta = 64 << 20;
constexpr size_t kMaxCachedDirs = 256;

std::string parentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

std::string baseOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The text of the first JSON value in `s` (Go's Decoder reads no further).
std::string_view firstValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  const size_t start = i;
  int depth = 0;
  bool inString = false;
  for (; i < s.size(); i++) {
    const char c = s[i];
    if (inString) {
      if (c == '\\') i++;
      else if (c == '"') inString = false;
      if (!inString && depth == 0) return s.substr(start, i + 1 - start);
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') depth++;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return s.substr(start, i + 1 - start);
    } else if (depth == 0 && (c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == ',')) {
      return s.substr(start, i - start);
    }
  }
  return s.substr(start);
}

// A tar header's size field: octal, or base-256 when its first bit is set.
int64_t tarSize(const unsigned char* f) {
  int64_t v = 0;
  if (f[0] & 0x80) {
    for (int i = 1; i < 12; i++) v = (v << 8) | f[i];
    return v < 0 ? 0 : v;
  }
  for (int i = 0; i < 12 && f[i]; i++) {
    if (f[i] == ' ') continue;
    if (f[i] < '0' || f[i] > '7') break;
    v = v * 8 + (f[i] - '0');
  }
  return v;
}

// An open tar reader over a file.
class tarReader {
 public:
  static base::Result<std::unique_ptr<tarReader>> Open(const std::string& path) {
    auto lib = sys::Archive();
    if (!lib) return base::Fail(lib.error());
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::PathError("open", path, errno));
    std::unique_ptr<tarReader> r(new tarReader(**lib, fd));
    if (!r->a_ || r->L.read_support_format_tar(r->a_) != ARCHIVE_OK || r->L.read_open_fd(r->a_, fd, 1 << 16) != ARCHIVE_OK)
      return base::Fail(r->err());
    return r;
  }
  ~tarReader() {
    if (a_) L.read_free(a_);
    ::close(fd_);
  }
  // The next entry, or nullptr at the end.
  base::Result<::archive_entry*> Next() {
    ::archive_entry* e = nullptr;
    const int rc = L.read_next_header(a_, &e);
    if (rc == ARCHIVE_EOF) return nullptr;
    if (rc < ARCHIVE_WARN) return base::Fail(err());
    return e;
  }
  // Whether the entry just read is a plain regular file by its own tar
  // header. libarchive reports contiguous files ('7') and types it does not
  // know as regular files; they are neither, and are left out. The header is
  // read from the file at the entry's position, past the extended headers
  // (PAX, GNU long names) that precede it.
  bool plainRegular() const {
    int64_t at = L.read_header_position(a_);
    for (int hops = 0; at >= 0 && hops < 64; hops++) {
      unsigned char h[512];
      if (::pread(fd_, h, sizeof h, at) != static_cast<ssize_t>(sizeof h)) return false;
      const char type = static_cast<char>(h[156]);
      if (type == '0' || type == '\0' || type == 'S') return true;
      if (std::string_view("xgLKVAX").find(type) == std::string_view::npos) return false;
      at += 512 + ((tarSize(h + 124) + 511) / 512) * 512;
    }
    return false;
  }
  base::Error err() const {
    const char* m = a_ ? L.error_string(a_) : nullptr;
    return base::Errorf("%s", m ? m : "cannot read the archive");
  }
  const sys::ArchiveLib& L;
  ::archive* a_;

 private:
  tarReader(const sys::ArchiveLib& lib, int fd) : L(lib), a_(lib.read_new()), fd_(fd) {}
  int fd_;
};

// The directories beneath an extraction root, reached from a descriptor of
// the root one component at a time without following links; those already
// verified are kept open (a bounded number). A descriptor lent by `at`
// stays open until `settle`, even when the cache drops it before.
class rootDirs {
 public:
  ~rootDirs() {
    forget();
    settle();
    if (rootfd_ >= 0) ::close(rootfd_);
  }
  base::Error open(const std::string& root) {
    root_ = root;
    rootfd_ = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rootfd_ < 0) return base::PathError("open", root, errno);
    return {};
  }
  const std::string& root() const { return root_; }
  std::string full(const std::string& rel) const { return rel.empty() ? root_ : root_ + "/" + rel; }

  // A new descriptor of directory `rel` ("" is the root). With `create`,
  // missing components are made with `mode`; without, a missing one is
  // ENOENT (as an Errno).
  base::Result<int> dir(const std::string& rel, mode_t mode, bool create) {
    std::string have = rel;
    int from = -1;
    while (true) {
      if (have.empty()) {
        from = rootfd_;
        break;
      }
      if (auto it = cache_.find(have); it != cache_.end()) {
        from = it->second;
        break;
      }
      have = parentOf(have);
    }
    int cur = ::dup(from);
    if (cur < 0) return base::Fail(base::PathError("dup", full(have), errno));
    std::string at = have;
    size_t pos = have.empty() ? 0 : have.size() + 1;
    while (pos <= rel.size() && !rel.empty() && at != rel) {
      const size_t slash = rel.find('/', pos);
      const std::string comp = rel.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      pos = slash == std::string::npos ? rel.size() + 1 : slash + 1;
      at = at.empty() ? comp : at + "/" + comp;
      if (comp.empty() || comp == ".") continue;
      fdCloser closeCur{cur};
      if (create && ::mkdirat(cur, comp.c_str(), mode) != 0 && errno != EEXIST)
        return base::Fail(base::PathError("mkdir", full(at), errno));
      struct stat st{};
      if (::fstatat(cur, comp.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return base::Fail(base::PathError("lstat", full(at), errno));
      if (S_ISLNK(st.st_mode)) return base::Fail(base::Errorf("refusing to extract through the symlink %s", full(at)));
      if (!S_ISDIR(st.st_mode)) return base::Fail(base::Errorf("%s exists and is not a directory", full(at)));
      const int next = ::openat(cur, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) return base::Fail(base::PathError("open", full(at), errno));
      closeCur.fd = -1;
      ::close(cur);
      cur = next;
      remember(at, cur);
    }
    return cur;
  }
  // Directory `rel` as `dir` finds or makes it, the descriptor lent: the
  // caller does not close it, and it stays valid until `settle`.
  base::Result<int> at(const std::string& rel, mode_t mode, bool create) {
    if (rel.empty()) return rootfd_;
    if (auto it = cache_.find(rel); it != cache_.end()) return it->second;
    auto fd = dir(rel, mode, create);
    if (fd) lent_.push_back(*fd);
    return fd;
  }
  // Drops the verified directories (after one was removed); those lent stay
  // open until `settle`.
  void forget() {
    for (auto& [rel, fd] : cache_) lent_.push_back(fd);
    cache_.clear();
  }
  // Closes what `at` lent and the cache dropped; called between entries.
  void settle() {
    for (int fd : lent_) ::close(fd);
    lent_.clear();
  }

 private:
  void remember(const std::string& rel, int fd) {
    if (cache_.size() >= kMaxCachedDirs) forget();
    const int kept = ::dup(fd);
    if (kept >= 0) cache_.emplace(rel, kept);
  }
  std::string root_;
  int rootfd_ = -1;
  std::map<std::string, int> cache_;
  std::vector<int> lent_;
};

// Removes whatever is at `name` in the directory: a file, a link, an empty
// directory. Nothing there is no error.
base::Error removeAt(rootDirs& dirs, int dirfd, const std::string& name, const std::string& path) {
  if (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno == EISDIR || errno == EPERM) {
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) {
      dirs.forget();
      return {};
    }
  }
  return base::PathError("remove", path, errno);
}

base::Error linkError(const std::string& from, const std::string& to, int code) {
  return base::Errorf("link %s %s: %w", from, to, base::Errno(code));
}

// A hard link at `name` in `dirfd` to `target` in `tdirfd`, replacing
// whatever stands at `name`.
base::Error linkReplacing(rootDirs& dirs, int tdirfd, const std::string& target, int dirfd, const std::string& name,
                          const std::string& targetPath, const std::string& path) {
  if (::linkat(tdirfd, target.c_str(), dirfd, name.c_str(), 0) == 0) return {};
  if (errno != EEXIST) return linkError(targetPath, path, errno);
  if (base::Error err = removeAt(dirs, dirfd, name, path)) return err;
  if (::linkat(tdirfd, target.c_str(), dirfd, name.c_str(), 0) != 0) return linkError(targetPath, path, errno);
  return {};
}

// Where an entry lands: its path relative to the root ("" for the root).
base::Result<std::string> landing(const rootDirs& dirs, std::string_view name) {
  auto dest = safeJoin(dirs.root(), name);
  if (!dest) return base::Fail(dest.error());
  if (*dest == dirs.root()) return std::string();
  return dest->substr(dirs.root() == "/" ? 1 : dirs.root().size() + 1);
}

base::Error writeFile(tarReader& r, rootDirs& dirs, ::archive_entry* e, std::string_view name,
                      const std::vector<std::string>& rels) {
  const sys::ArchiveLib& L = r.L;
  const mode_t perm = L.entry_perm(e) & 0777;
  const std::string& first = rels.front();
  if (first.empty()) return base::Errorf("extracting %q: %s is the extraction directory", name, dirs.root());
  auto pfd = dirs.at(parentOf(first), 0755, true);
  if (!pfd) return pfd.error();
  const std::string leaf = baseOf(first);
  // Whatever stands at the destination is removed and the file made anew:
  // nothing already there is ever opened.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(*pfd, leaf.c_str(), kCreate, perm);
  if (fd < 0 && errno == EEXIST) {
    if (base::Error err = removeAt(dirs, *pfd, leaf, dirs.full(first))) return err;
    fd = ::openat(*pfd, leaf.c_str(), kCreate, perm);
  }
  if (fd < 0) return base::Errorf("extracting %q: %w", name, base::PathError("open", dirs.full(first), errno));
  fdCloser closeFile{fd};
  // Piece by piece where the archive puts it: the holes of a sparse entry
  // stay holes, and the size is set at the end, so a 100 GB file of nothing
  // unpacks into no blocks.
  for (;;) {
    const void* piece = nullptr;
    size_t n = 0;
    la_int64_t at = 0;
    const int rc = L.read_data_block(r.a_, &piece, &n, &at);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return r.err();
    for (size_t off = 0; off < n;) {
      const ssize_t w = ::pwrite(fd, static_cast<const char*>(piece) + off, n - off, at + static_cast<off_t>(off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::PathError("write", dirs.full(first), errno);
      }
      off += static_cast<size_t>(w);
    }
  }
  if (::ftruncate(fd, L.entry_size(e)) != 0) return base::PathError("truncate", dirs.full(first), errno);
  (void)::fchown(fd, static_cast<uid_t>(L.entry_uid(e)), static_cast<gid_t>(L.entry_gid(e)));
  (void)::fchmod(fd, perm);
  const struct timespec times[2] = {{L.entry_mtime(e), 0}, {L.entry_mtime(e), 0}};
  (void)::futimens(fd, times);
  for (size_t i = 1; i < rels.size(); i++) {
    const std::string& q = rels[i];
    if (q.empty()) return base::Errorf("extracting %q: %s is the extraction directory", name, dirs.root());
    auto qfd = dirs.at(parentOf(q), 0755, true);
    if (!qfd) return qfd.error();
    if (base::Error err = linkReplacing(dirs, *pfd, leaf, *qfd, baseOf(q), dirs.full(first), dirs.full(q)))
      return err;
  }
  return {};
}

using linkMap = std::map<std::string, std::string>;                 // link name -> target name
using aliasMap = std::map<std::string, std::vector<std::string>>;  // target name -> link names

// What becomes of a symbolic-link entry: made, left out (noted in links),
// or refused.
enum class linkVerdict { make, leaveOut };
base::Result<linkVerdict> judgeLink(const std::string& root, const std::string& name, const std::string& text,
                                    homeLinks* links) {
  if (!links) {
    if (base::Error err = checkLinkTarget(root, name, text)) return base::Fail(err);
    return linkVerdict::make;
  }
  if (base::Error why = linkResolvesInHome(links->home, name, text, links->taken)) {
    links->leftOut.push_back(why.Message() + "; left out");
    return linkVerdict::leaveOut;
  }
  return linkVerdict::make;
}

base::Result<linkMap> extractPass(const std::string& archive, const std::string& dir, const entrySelector& select,
                                  const aliasMap* aliases, homeLinks* links, leftOutMembers* leftOut) {
  auto reader = tarReader::Open(archive);
  if (!reader) return base::Fail(reader.error());
  tarReader& r = **reader;
  const sys::ArchiveLib& L = r.L;
  if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  char resolved[PATH_MAX];
  if (!::realpath(dir.c_str(), resolved)) return base::Fail(base::PathError("realpath", dir, errno));
  rootDirs dirs;
  if (base::Error err = dirs.open(resolved)) return base::Fail(err);
  linkMap deferred;
  for (;; dirs.settle()) {
    auto next = r.Next();
    if (!next) return base::Fail(next.error());
    ::archive_entry* e = *next;
    if (!e) break;
    const char* rawName = L.entry_pathname(e);
    const std::string name = rawName ? rawName : "";
    const std::string clean = base::CleanPath(name);
    if (select && !select(clean)) continue;
    auto rel = landing(dirs, name);
    if (!rel) return base::Fail(rel.error());
    const char* hard = L.entry_hardlink(e);
    const mode_t type = L.entry_filetype(e);
    if (hard && *hard) {
      auto target = landing(dirs, hard);
      if (!target) return base::Fail(target.error());
      auto dfd = dirs.at(parentOf(*rel), 0755, true);
      if (!dfd) return base::Fail(dfd.error());
      auto tfd = dirs.at(parentOf(*target), 0, false);
      if (!tfd && base::ErrnoOf(tfd.error()) != ENOENT) return base::Fail(tfd.error());
      struct stat st{};
      const bool there = tfd && !target->empty() &&
                         ::fstatat(*tfd, baseOf(*target).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (!there && select) {
        deferred[clean] = base::CleanPath(hard);
        continue;
      }
      // A link to what the archive does not hold as a file (an entry left
      // out, one outside its tree, a link or a directory) is left out, and
      // said, where the caller hears of what is left out.
      if ((!there || !S_ISREG(st.st_mode)) && leftOut) {
        leftOut->add(clean, memberKind(type, true));
        continue;
      }
      if (!there) return base::Fail(linkError(dirs.full(*target), dirs.full(*rel), ENOENT));
      if (!S_ISREG(st.st_mode))
        return base::Fail(base::Errorf("archive entry %q links to %q, which is not a regular file", name, hard));
      if (rel->empty()) return base::Fail(linkError(dirs.full(*target), dirs.root(), EEXIST));
      if (base::Error err = linkReplacing(dirs, *tfd, baseOf(*target), *dfd, baseOf(*rel), dirs.full(*target),
                                          dirs.full(*rel)))
        return base::Fail(err);
      continue;
    }
    if (type == AE_IFREG && r.plainRegular()) {
      std::vector<std::string> rels;
      if (!aliases) {
        rels.push_back(*rel);
      } else if (auto it = aliases->find(clean); it != aliases->end()) {
        for (const std::string& link : it->second) {
          auto l = landing(dirs, link);
          if (!l) return base::Fail(l.error());
          rels.push_back(*l);
        }
      }
      if (rels.empty()) continue;
      if (base::Error err = writeFile(r, dirs, e, name, rels)) return base::Fail(err);
      continue;
    }
    if (type == AE_IFLNK) {
      const char* target = L.entry_symlink(e);
      const std::string text = target ? target : "";
      auto verdict = judgeLink(dirs.root(), name, text, links);
      if (!verdict) return base::Fail(verdict.error());
      if (*verdict == linkVerdict::leaveOut) continue;
      if (rel->empty()) return base::Fail(base::Errorf("archive entry %q is the extraction directory", name));
      auto pfd = dirs.at(parentOf(*rel), 0755, true);
      if (!pfd) return base::Fail(pfd.error());
      int made = ::symlinkat(text.c_str(), *pfd, baseOf(*rel).c_str());
      if (made != 0 && errno == EEXIST) {
        if (base::Error err = removeAt(dirs, *pfd, baseOf(*rel), dirs.full(*rel))) return base::Fail(err);
        made = ::symlinkat(text.c_str(), *pfd, baseOf(*rel).c_str());
      }
      if (made != 0)
        return base::Fail(base::Errorf("symlink %s %s: %w", text, dirs.full(*rel), base::Errno(errno)));
      (void)::fchownat(*pfd, baseOf(*rel).c_str(), static_cast<uid_t>(L.entry_uid(e)),
                       static_cast<gid_t>(L.entry_gid(e)), AT_SYMLINK_NOFOLLOW);
      continue;
    }
    if (type == AE_IFDIR) {
      auto fd = dirs.at(*rel, L.entry_perm(e) & 0777, true);
      if (!fd) return base::Fail(fd.error());
      (void)::fchown(*fd, static_cast<uid_t>(L.entry_uid(e)), static_cast<gid_t>(L.entry_gid(e)));
      continue;
    }
    // Devices, FIFOs and anything else: left out, and said.
    if (leftOut) leftOut->add(clean, memberKind(type));
  }
  return deferred;
}

}  // namespace

namespace {
std::atomic<int64_t> scansStarted{0};
}  // namespace

int64_t archiveScans() { return scansStarted.load(); }

base::Error scanArchive(const std::string& path, const std::function<base::Error(const archiveHeader&)>& visit) {
  scansStarted.fetch_add(1);
  auto reader = tarReader::Open(path);
  if (!reader) return reader.error();
  tarReader& r = **reader;
  archiveHeader h;
  for (;;) {
    auto next = r.Next();
    if (!next) return next.error();
    ::archive_entry* e = *next;
    if (!e) return {};
    const char* name = r.L.entry_pathname(e);
    h.Name = base::CleanPath(name ? name : "");
    const mode_t type = r.L.entry_filetype(e);
    h.Dir = type == AE_IFDIR;
    h.Regular = type == AE_IFREG;
    h.Size = h.Regular ? r.L.entry_size(e) : 0;
    h.Mode = r.L.entry_perm(e) & 0777;
    h.ModTime = r.L.entry_mtime(e);
    if (base::Error err = visit(h)) return err;
  }
}

base::Result<AccountMeta> readArchiveMeta(const std::string& path, const std::string& shown) {
  auto reader = tarReader::Open(path);
  if (!reader) return base::Fail(reader.error());
  tarReader& r = **reader;
  for (;;) {
    auto next = r.Next();
    if (!next) return base::Fail(next.error());
    ::archive_entry* e = *next;
    if (!e) break;
    const char* name = r.L.entry_pathname(e);
    if (!name || base::CleanPath(name) != "meta.json") continue;
    std::string text;
    char buf[1 << 16];
    for (;;) {
      const la_ssize_t n = r.L.read_data(r.a_, buf, sizeof buf);
      if (n < 0) return base::Fail(r.err());
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxMeta)
        return base::Fail(base::Errorf("cannot read %s: %s", "meta.json", "larger than 64 MiB"));
    }
    AccountMeta m;
    if (auto ok = base::UnmarshalJSON(firstValue(text), m); !ok)
      return base::Fail(base::Errorf("cannot read %s: %w", "meta.json", ok.error()));
    if (m.Format != kMetaFormat)
      return base::Fail(base::Errorf("archive format is %q, expected %q", m.Format, kMetaFormat));
    if (m.SchemaVersion >= 2)
      return base::Fail(base::Errorf("archive schema version %d is newer than this kelvctl understands (%d)",
                                     m.SchemaVersion, kMetaSchemaVersion));
    return m;
  }
  return base::Fail(base::Errorf("%s has no %s — this is not a Kelvra account backup",
                                 std::filesystem::path(shown.empty() ? path : shown).filename().string(), "meta.json"));
}

void leftOutMembers::add(std::string_view name, std::string_view why) {
  if (count_++ < static_cast<int64_t>(kNamed)) named_.push_back(base::Sprintf("%s (%s)", name, why));
}

std::vector<std::string> leftOutMembers::warnings() const {
  if (count_ == 0) return {};
  std::string w = base::Sprintf("%d member(s) of the archive were left out: %s", count_, textfmt::Join(named_, ", "));
  if (count_ > static_cast<int64_t>(named_.size()))
    w += base::Sprintf(" and %d more", count_ - static_cast<int64_t>(named_.size()));
  return {w};
}

std::string memberKind(mode_t type, bool hard) {
  if (hard) return "a hard link";
  switch (type & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: case S_IFBLK: return "a device node";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "an entry of another kind";
  }
}

base::Error extractSelected(const std::string& archive, const std::string& dir, const entrySelector& select,
                            homeLinks* links, leftOutMembers* leftOut) {
  auto deferred = extractPass(archive, dir, select, nullptr, links, leftOut);
  if (!deferred) return deferred.error();
  if (deferred->empty()) return {};
  aliasMap aliases;
  for (const auto& [link, target] : *deferred) aliases[target].push_back(link);
  // The second pass makes regular files only: no link is judged twice.
  auto second = extractPass(
      archive, dir, [&](std::string_view name) { return aliases.count(std::string(name)) > 0; }, &aliases, nullptr,
      nullptr);
  if (!second) return second.error();
  return {};
}

base::Error vetArchive(const std::string& archive, homeLinks* links, leftOutMembers* leftOut) {
  auto reader = tarReader::Open(archive);
  if (!reader) return reader.error();
  tarReader& r = **reader;
  const sys::ArchiveLib& L = r.L;
  // The names made so far that nothing can be made below: links and files.
  const std::string root = "/stage";
  std::set<std::string> links_, files;
  auto below = [&](const std::string& rel) -> base::Error {
    for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
      const std::string up = rel.substr(0, slash);
      if (links_.contains(up)) return base::Errorf("refusing to extract through the symlink %s", up);
      if (files.contains(up)) return base::Errorf("%s exists and is not a directory", up);
    }
    return {};
  };
  for (;;) {
    auto next = r.Next();
    if (!next) return next.error();
    ::archive_entry* e = *next;
    if (!e) return {};
    const char* rawName = L.entry_pathname(e);
    const std::string name = rawName ? rawName : "";
    auto dest = safeJoin(root, name);
    if (!dest) return dest.error();
    const std::string rel = *dest == root ? "" : dest->substr(root.size() + 1);
    if (base::Error err = below(rel)) return err;
    const mode_t type = L.entry_filetype(e);
    if (const char* hard = L.entry_hardlink(e); hard && *hard) {
      auto target = safeJoin(root, hard);
      if (!target) return target.error();
      const std::string trel = *target == root ? "" : target->substr(root.size() + 1);
      if (!files.contains(trel)) {
        if (!leftOut) return base::Errorf("archive entry %q links to %q, which is not a regular file", name, hard);
        leftOut->add(base::CleanPath(name), memberKind(type, true));
        continue;
      }
      files.insert(rel);
      links_.erase(rel);
      continue;
    }
    if (type == AE_IFLNK) {
      const char* target = L.entry_symlink(e);
      auto verdict = judgeLink(root, name, target ? target : "", links);
      if (!verdict) return verdict.error();
      if (*verdict == linkVerdict::make) {
        if (rel.empty()) return base::Errorf("archive entry %q is the extraction directory", name);
        links_.insert(rel);
        files.erase(rel);
      }
      continue;
    }
    if (type == AE_IFREG && r.plainRegular()) {
      if (rel.empty()) return base::Errorf("extracting %q: %s is the extraction directory", name, root);
      files.insert(rel);
      links_.erase(rel);
    } else if (type == AE_IFDIR) {
      links_.erase(rel);
      files.erase(rel);
    }
  }
}

base::Error mkdirNoFollow(const std::string& root, const std::string& dir, mode_t mode) {
  const std::string r = base::CleanPath(root), d = base::CleanPath(dir);
  std::string rel;
  if (d != r) {
    const std::string prefix = r == "/" ? r : r + "/";
    if (!d.starts_with(prefix)) return base::Errorf("%q leaves %s", dir, root);
    rel = d.substr(prefix.size());
  }
  rootDirs dirs;
  if (base::Error err = dirs.open(r)) return err;
  auto fd = dirs.dir(rel, mode == 0 ? 0755 : mode, true);
  if (!fd) return fd.error();
  ::close(*fd);
  return {};
}

void removeStage(const std::string& dir) {
  const std::string clean = base::CleanPath(dir);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos || slash + 1 == clean.size()) return;
  const std::string parent = slash == 0 ? "/" : clean.substr(0, slash);
  homedoor::Fd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) (void)homedoor::RemoveAt(fd.get(), clean.substr(slash + 1), clean);
}

void removeIfSymlink(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
}

base::Result<int> openStaged(const std::string& root, std::string_view name) {
  rootDirs dirs;
  if (base::Error err = dirs.open(base::CleanPath(root))) return base::Fail(err);
  auto rel = landing(dirs, name);
  if (!rel) return base::Fail(rel.error());
  if (rel->empty()) return base::Fail(base::Errorf("%s is not a plain file", dirs.root()));
  auto pfd = dirs.dir(parentOf(*rel), 0, false);
  if (!pfd) return base::Fail(pfd.error());
  fdCloser closeParent{*pfd};
  const int fd = ::openat(*pfd, baseOf(*rel).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return base::Fail(base::Errorf("%s is not a plain file", dirs.full(*rel)));
    return base::Fail(base::PathError("open", dirs.full(*rel), errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(base::Errorf("%s is not a plain file", dirs.full(*rel)));
  }
  return fd;
}

base::Result<int> openStagedDir(const std::string& root, std::string_view name) {
  rootDirs dirs;
  if (base::Error err = dirs.open(base::CleanPath(root))) return base::Fail(err);
  auto rel = landing(dirs, name);
  if (!rel) return base::Fail(rel.error());
  return dirs.dir(*rel, 0, false);
}

}  // namespace kelvra::archive
