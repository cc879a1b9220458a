/*
 * Turns directory trees and generated content into a tar archive through libarchive. walkTree
 * opens a tree piece by piece and hands its directories, regular files and links to a visitor;
 * countTree uses it to estimate what the archive will take, and tarBuilder::addTree to write the
 * entries. A builder comes from Open, takes one entry after another (a header, then that entry's
 * data) and is finished with Close, while tarSink gathers libarchive's output and writes it to the
 * descriptor. The trees may change while they are read, so a file is examined again once open: one
 * that has vanished is passed over, and one that cannot be opened is noted in the treeCount.
 */
#include "archive/tar.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <vector>

#include "archive/fdclose.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "homedoor/door.hpp"
#include "sys/archive_lib.hpp"

namespace kelvra::archive {

namespace {

// Output gathers up to this size before tarSink writes it out, so small entries do not cost one
// write call each.
constexpr size_t kFlushAt = 1 << 20;
// The size of both buf_ and zeros_, so every read into the one and every write from the other has
// to be capped by it.
constexpr size_t kCopyChunk = 1 << 20;


// Errors that mean the name no longer leads to what the walk examined: it was removed, a link took
// its place (ELOOP under O_NOFOLLOW), a parent is no longer a directory, or a socket stands there
// (ENXIO). Callers treat these as absence and not as failure.
bool gone(int e) { return e == ENOENT || e == ELOOP || e == ENOTDIR || e == ENXIO; }

// Inode numbers repeat across filesystems, so the device has to match too.
bool sameObject(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Errors of our own means, not of the tree: they end a walk rather than
// leave a part of it out.
bool ofOurs(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM; }

// Rounds up to whole tar blocks of 512 bytes: 0 stays 0, 1 gives 512 and 513 gives 1024.
int64_t blocksOf(int64_t n) { return (n + 511) / 512 * 512; }

// What one entry takes in the archive: its ustar header, a pax header with
// the name (and room for the other records) where the name needs one, and
// the data in whole blocks; a sparse file adds its map.
int64_t entryWeight(size_t nameLen, int64_t data, bool sparse) {
  // For example, 1000 bytes under a name of 120 bytes weigh 512 + 1024 for header and data, plus
  // 512 + 512 for the pax header (120 + 256 = 376, rounded up), 2560 in all.
  int64_t w = 512 + blocksOf(data);
  if (nameLen > 99) w += 512 + blocksOf(static_cast<int64_t>(nameLen) + 256);
  if (sparse) w += 1024 + blocksOf(data / 64);
  return w;
}

// The data a file really holds, by blocks: never more than its size.
int64_t heldBytes(const struct stat& st) {
  // st_blocks counts units of 512 bytes whatever the filesystem's own block size. A file of 1 byte
  // with 8 blocks holds min(1, 4096) = 1; one of 1 GiB with 8 blocks holds 4096 and so counts as
  // sparse.
  return std::min<int64_t>(st.st_size, static_cast<int64_t>(st.st_blocks) * 512);
}

}  // namespace

// The notes stop at kMaxLeftOutNotes to bound memory on a tree full of failures, but the count
// goes on, so partialNotes can still say how many went unlisted.
void treeCount::leaveOut(const std::string& what, const std::string& why) {
  if (LeftOut.size() < kMaxLeftOutNotes) LeftOut.push_back(what + ": " + why);
  LeftOutCount++;
}

// Empty when nothing was left out. With 5 entries left out and 3 of them noted, the result is the
// headline with "5 entries left out", the three notes, and "and 2 more left out".
std::vector<std::string> treeCount::partialNotes(const std::string& tree) const {
  if (LeftOutCount == 0) return {};
  std::vector<std::string> out{base::Sprintf("the archive of %s is partial: %d entr%s left out", tree, LeftOutCount,
                                             LeftOutCount == 1 ? "y" : "ies")};
  for (const std::string& n : LeftOut) out.push_back("left out " + n);
  if (LeftOutCount > static_cast<int64_t>(LeftOut.size()))
    out.push_back(base::Sprintf("and %d more left out", LeftOutCount - static_cast<int64_t>(LeftOut.size())));
  return out;
}

// Splits the root's path into a base that is opened by its path and the components below it, which
// are opened one step at a time. `beneath` names the base; when it is empty or not a parent of the
// root, the root's own parent directory serves. An empty rel stands for the root itself. leftOut
// may be unset, in which case entries that cannot be taken are passed over without a note.
base::Error walkTree(const std::string& rootIn, const std::string& beneath, const skipTest& skip,
                     const std::function<base::Result<bool>(const treeNode&)>& visit, const leftOutFn& leftOut) {
  std::string root = rootIn;
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  std::string base = beneath;
  while (base.size() > 1 && base.ends_with('/')) base.pop_back();
  std::string below;  // the components between base and root, the root's name last
  // The slash test keeps a shared prefix from passing for a parent. With beneath "/home/ali", the
  // root "/home/ali/web/site" gives below "web/site", while "/home/alice" has a "c" where the
  // slash should be and falls to the other branch, with base "/home" and below "alice".
  if (!base.empty() && root.size() > base.size() + 1 && root.starts_with(base) &&
      (base == "/" || root[base.size()] == '/')) {
    below = root.substr(base == "/" ? 1 : base.size() + 1);
  } else {
    const size_t slash = root.rfind('/');
    if (slash == std::string::npos) {
      base = ".";
      below = root;
    } else {
      base = slash == 0 ? "/" : root.substr(0, slash);
      below = root.substr(slash + 1);
    }
  }
  // The base is trusted; below it nothing is followed.
  auto door = homedoor::Door::Open(base, homedoor::kAnyOwner);
  // A missing tree is not an error: the walk ends with no visit, so countTree returns zeros and
  // addTree writes nothing.
  if (!door) return homedoor::Missing(door.error()) ? base::Error() : door.error();
  const size_t slash = below.rfind('/');
  const std::string leaf = slash == std::string::npos ? below : below.substr(slash + 1);
  // Only the directories above the last component are opened here. The last one is left to WalkAt,
  // so that the root is examined like any other entry.
  auto dir = door->OpenDir(slash == std::string::npos ? "" : below.substr(0, slash));
  if (!dir) return homedoor::Missing(dir.error()) ? base::Error() : dir.error();
  auto pathOf = [&](const std::string& rel) { return rel.empty() ? root : root + "/" + rel; };
  homedoor::Walker w{
      .visit = [&](const homedoor::Entry& e) -> base::Result<bool> {
        if (e.rel.size() > kMaxTreePath) {
          if (leftOut) leftOut(e.rel, base::Sprintf("its path is longer than %d bytes", kMaxTreePath));
          return false;
        }
        treeNode n{.rel = e.rel, .st = e.st, .dirfd = e.dirfd, .name = e.name};
        if (S_ISLNK(e.st.st_mode)) {
          auto text = homedoor::ReadLinkAt(e.dirfd, e.name, e.rel.empty() ? root : root + "/" + e.rel);
          if (!text) {
            const int code = base::ErrnoOf(text.error());
            if (code == ENOENT || code == EINVAL) return false;  // gone, or no longer a link
            return base::Fail(text.error());
          }
          n.link = std::move(*text);
        } else if (!S_ISREG(e.st.st_mode) && !S_ISDIR(e.st.st_mode)) {
          return false;  // directories, regular files and links only
        }
        return visit(n);
      },
      .skip = skip,
      .fail = [&](const std::string& rel, int code) -> base::Error {
        if (gone(code)) return nullptr;  // swapped away since it was examined
        // An error on the root ends the walk, since passing over it would yield an empty tree that
        // looks like a success. Running out of descriptors or memory ends it too, because it would
        // go on to hit one entry after another. Anything else costs just the entry concerned.
        if (ofOurs(code) || rel.empty()) return base::PathError("open", pathOf(rel), code);
        if (leftOut) leftOut(rel, base::PathError("open", pathOf(rel), code).Message());
        return nullptr;
      },
  };
  return homedoor::WalkAt(dir->get(), leaf, root, w);
}

// Opens the file the walk examined, or returns -1, as a success, when its name no longer leads to
// that same regular file. The caller owns the descriptor, and `now`, when given, receives the
// file's state as opened, which may differ in size from n.st.
base::Result<int> openExamined(const treeNode& n, struct stat* now) {
  // The name may have been replaced since it was examined: O_NOFOLLOW refuses a link, and
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open.
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::openat(n.dirfd, n.name.c_str(), flags | O_NOATIME);
  // Linux refuses O_NOATIME with EPERM to a caller that neither owns the file nor has the
  // privilege, so the open is tried again without it.
  if (fd < 0 && errno == EPERM) fd = ::openat(n.dirfd, n.name.c_str(), flags);
  if (fd < 0) {
    if (gone(errno)) return -1;
    return base::Fail(base::PathError("open", n.rel.empty() ? n.name : n.rel, errno));
  }
  struct stat mine{};
  if (!now) now = &mine;
  // Asks the open descriptor and not the name, so a swap between the walk's examination and the
  // open is noticed.
  if (::fstat(fd, now) != 0 || !S_ISREG(now->st_mode) || !sameObject(*now, n.st)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Weight is an estimate of the archive's size and counts the data held on disk, whereas Bytes adds
// up full file sizes, holes included. Files and Bytes follow the same rules as addTree, so the two
// results can be compared.
base::Result<treeCount> countTree(const std::string& root, const skipTest& skip, const std::string& beneath) {
  treeCount out;
  std::set<std::pair<dev_t, ino_t>> seen;
  base::Error err = walkTree(
      root, beneath, skip,
      [&](const treeNode& n) -> base::Result<bool> {
        // The name as a tree entry: a prefix of a few bytes, the rel, a slash.
        const size_t nameLen = n.rel.size() + 16;
        // Directories, links and empty files cost headers and no data, and count neither as Files
        // nor in Bytes.
        if (!S_ISREG(n.st.st_mode) || n.st.st_size == 0) {
          out.Weight += entryWeight(nameLen + n.link.size(), 0, false);
          return true;
        }
        // The data of a file with several names is weighed once. Further names cost a header that
        // holds two names, their own and the one they link to.
        if (n.st.st_nlink > 1 && !seen.insert({n.st.st_dev, n.st.st_ino}).second) {
          out.Weight += entryWeight(2 * nameLen, 0, false);
          return true;
        }
        const int64_t held = heldBytes(n.st);
        out.Weight += entryWeight(nameLen, held, held < n.st.st_size);
        out.Files++;
        out.Bytes += n.st.st_size;
        return true;
      },
      [&](const std::string& rel, const std::string& why) { out.leaveOut(rel, why); });
  if (err) return base::Fail(err);
  return out;
}

// The archive's output: blocks gathered and written to the file in large pieces.
struct tarSink {
  // Reports the whole block as taken although it may only be buffered, so a write error can
  // surface during a later entry or as late as Close.
  static la_ssize_t write(struct ::archive* a, void* self, const void* buf, size_t len) {
    auto* t = static_cast<tarBuilder*>(self);
    t->out_.append(static_cast<const char*>(buf), len);
    if (t->out_.size() >= kFlushAt && !flush(a, t)) return -1;
    return static_cast<la_ssize_t>(len);
  }
  static int close(struct ::archive* a, void* self) {
    return flush(a, static_cast<tarBuilder*>(self)) ? ARCHIVE_OK : ARCHIVE_FATAL;
  }
  static bool flush(struct ::archive* a, tarBuilder* t) {
    size_t off = 0;
    while (off < t->out_.size()) {
      // A write may take less than it was given, so the loop goes on from where it stopped.
      const ssize_t n = ::write(t->fd_, t->out_.data() + off, t->out_.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        // Drops what did reach the file, so a later flush does not write those bytes twice.
        t->out_.erase(0, off);
        sys::Archive().value()->set_error(a, e, "write: %s", std::strerror(e));
        return false;
      }
      off += static_cast<size_t>(n);
    }
    // The hook sees each buffer after all of it was written, in file order.
    if (t->onOutput && !t->out_.empty()) t->onOutput(t->out_);
    t->out_.clear();
    return true;
  }
};

// The descriptor stays the caller's: neither Close nor the destructor closes it.
tarBuilder::tarBuilder(int fd) : fd_(fd) {}

// The builder is on the heap before write_open because its address goes to libarchive as the
// callbacks' argument and must not change. The other methods call sys::Archive().value() without a
// check, relying on the one made here. On an early return the destructor frees whatever was
// already created.
base::Result<std::unique_ptr<tarBuilder>> tarBuilder::Open(int fd) {
  auto lib = sys::Archive();
  if (!lib) return base::Fail(lib.error());
  const sys::ArchiveLib& L = **lib;
  std::unique_ptr<tarBuilder> t(new tarBuilder(fd));
  t->a_ = L.write_new();
  t->e_ = L.entry_new();
  if (!t->a_ || !t->e_) return base::Fail(base::Errorf("tar writer: out of memory"));
  if (L.write_set_format_pax_restricted(t->a_) != ARCHIVE_OK) return base::Fail(t->fail("tar writer"));
  if (L.write_open(t->a_, t.get(), nullptr, &tarSink::write, &tarSink::close) != ARCHIVE_OK)
    return base::Fail(t->fail("tar writer"));
  return t;
}

tarBuilder::~tarBuilder() {
  const sys::ArchiveLib& L = *sys::Archive().value();
  if (e_) L.entry_free(e_);
  // write_free closes an archive that is still open, which can run tarSink::close and write the
  // buffered rest. The descriptor must therefore outlive the builder, and since an error at this
  // point is lost, Close has to be called first to learn of it.
  if (a_) L.write_free(a_);
}

// Reads the message kept on a_, so it has to follow the failing call before another one replaces
// it.
base::Error tarBuilder::fail(std::string_view what) {
  const char* msg = sys::Archive().value()->error_string(a_);
  return base::Errorf("%s: %s", what, msg ? msg : "unknown libarchive error");
}

// Each uid is looked up once per builder. A uid without an account is remembered as an empty name,
// so a tree full of such files does not repeat the lookup.
const std::string& tarBuilder::userName(uid_t uid) {
  auto [it, fresh] = users_.try_emplace(uid);
  if (fresh) {
    struct passwd pw{}, *found = nullptr;
    std::vector<char> buf(4096);
    // ERANGE says that the buffer is too small for the record; it doubles from 4096 bytes up to 1
    // MiB, after which the name stays empty.
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
      buf.resize(buf.size() * 2);
    if (found) it->second = found->pw_name;
  }
  return it->second;
}

const std::string& tarBuilder::groupName(gid_t gid) {
  auto [it, fresh] = groups_.try_emplace(gid);
  if (fresh) {
    struct group gr{}, *found = nullptr;
    std::vector<char> buf(4096);
    while (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
      buf.resize(buf.size() * 2);
    if (found) it->second = found->gr_name;
  }
  return it->second;
}

base::Error tarBuilder::header(const std::string& name, const struct stat& st, const std::string& link,
                               const std::string& hardlink, const extents* sparse) {
  const sys::ArchiveLib& L = *sys::Archive().value();
  // One entry object serves the whole archive, so without this a link target or sparse map would
  // carry over to the next entry.
  L.entry_clear(e_);
  L.entry_set_pathname(e_, name.c_str());
  const bool generated = st.st_ino == 0;  // addBytes and addFile: no inode, no owner names
  if (S_ISDIR(st.st_mode)) {
    L.entry_set_filetype(e_, AE_IFDIR);
  } else if (S_ISLNK(st.st_mode)) {
    L.entry_set_filetype(e_, AE_IFLNK);
    L.entry_set_symlink(e_, link.c_str());
  } else {
    L.entry_set_filetype(e_, AE_IFREG);
    if (!hardlink.empty()) L.entry_set_hardlink(e_, hardlink.c_str());
  }
  L.entry_set_perm(e_, st.st_mode & 07777);
  // The size promises how many data bytes follow. Hard links, symlinks and directories have none;
  // a sparse file states its full size, holes included.
  L.entry_set_size(e_, S_ISREG(st.st_mode) && hardlink.empty() ? st.st_size : 0);
  L.entry_set_uid(e_, st.st_uid);
  L.entry_set_gid(e_, st.st_gid);
  if (!generated) {
    if (const std::string& u = userName(st.st_uid); !u.empty()) L.entry_set_uname(e_, u.c_str());
    if (const std::string& g = groupName(st.st_gid); !g.empty()) L.entry_set_gname(e_, g.c_str());
  }
  L.entry_set_mtime(e_, st.st_mtim.tv_sec, 0);
  if (sparse)
    for (const auto& [offset, length] : *sparse) L.entry_sparse_add_entry(e_, offset, length);
  // libarchive's codes fall with severity, so below ARCHIVE_WARN means a real failure, while a
  // mere warning lets the entry stand.
  if (L.write_header(a_, e_) < ARCHIVE_WARN) return fail("writing " + name);
  return {};
}

// Reads from the descriptor's current position and takes at most `size` bytes, as the header
// promised, so a file that grew is cut there. If the source ends early, `exact` decides between an
// error and padding: with size 100 and 60 bytes read, 40 zeros follow.
base::Error tarBuilder::copy(int from, int64_t size, const std::string& name, bool exact) {
  const sys::ArchiveLib& L = *sys::Archive().value();
  if (!buf_) buf_.reset(new char[kCopyChunk]);
  int64_t left = size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(left, kCopyChunk));
    const ssize_t n = ::read(from, buf_.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathError("read", name, errno);
    }
    if (n == 0 && exact) return base::New("unexpected EOF");
    if (n == 0) break;  // shrank: the rest of the entry is padded with zeros
    if (L.write_data(a_, buf_.get(), static_cast<size_t>(n)) < 0) return fail("writing " + name);
    left -= n;
  }
  if (L.write_finish_entry(a_) < ARCHIVE_WARN) return fail("writing " + name);
  return {};
}

// The ranges have to be in ascending order without overlap, as each hole is the gap between the
// end of one and the start of the next. For a size of 10 MiB with one range of 1 MiB at offset 4
// MiB, this feeds 4 chunks of zeros, reads one chunk and feeds 5 more.
base::Error tarBuilder::copySparse(int from, int64_t size, const extents& data, const std::string& name) {
  const sys::ArchiveLib& L = *sys::Archive().value();
  if (!zeros_) zeros_.reset(new char[kCopyChunk]());
  if (!buf_) buf_.reset(new char[kCopyChunk]);
  // The writer takes the whole content and passes over what lies in a hole,
  // so a hole costs calls, never reads: zeros from memory, nothing from the
  // file.
  auto feed = [&](const char* p, int64_t n) -> base::Error {
    while (n > 0) {
      const size_t chunk = static_cast<size_t>(std::min<int64_t>(n, kCopyChunk));
      // p does not advance: every chunk comes from the start of the same zero buffer, which works
      // because a chunk is never larger than that buffer.
      if (L.write_data(a_, p, chunk) < 0) return fail("writing " + name);
      n -= static_cast<int64_t>(chunk);
    }
    return {};
  };
  int64_t at = 0;
  for (const auto& [offset, length] : data) {
    if (base::Error e = feed(zeros_.get(), offset - at)) return e;
    for (int64_t done = 0; done < length;) {
      const size_t want = static_cast<size_t>(std::min<int64_t>(length - done, kCopyChunk));
      const ssize_t n = ::pread(from, buf_.get(), want, offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("read", name, errno);
      if (n == 0) {  // shrank: the rest of the range is zeros
        if (base::Error e = feed(zeros_.get(), length - done)) return e;
        break;
      }
      if (L.write_data(a_, buf_.get(), static_cast<size_t>(n)) < 0) return fail("writing " + name);
      done += n;
    }
    at = offset + length;
  }
  // The hole after the last range, or the whole file when the one range is the empty one at its
  // end.
  if (base::Error e = feed(zeros_.get(), size - at)) return e;
  if (L.write_finish_entry(a_) < ARCHIVE_WARN) return fail("writing " + name);
  return {};
}

// Writes the tree with its root named `prefix` and everything else below that. A file that cannot
// be opened is noted and the walk goes on, but an error once its header is being written ends the
// walk, since the archive then holds a broken entry.
base::Result<treeCount> tarBuilder::addTree(const std::string& prefix, const std::string& root, const skipTest& skip,
                                            const std::string& beneath) {
  treeCount out;
  auto leaveOut = [&](const std::string& rel, const std::string& why) { out.leaveOut(rel, why); };
  base::Error err = walkTree(root, beneath, skip, [&](const treeNode& n) -> base::Result<bool> {
    const std::string name = n.rel.empty() ? prefix : prefix + "/" + n.rel;
    if (S_ISDIR(n.st.st_mode)) {
      if (base::Error e = header(name + "/", n.st, "", "")) return base::Fail(e);
      if (afterHeader) afterHeader(name + "/");
      return true;
    }
    if (S_ISLNK(n.st.st_mode)) {
      if (base::Error e = header(name, n.st, n.link, "")) return base::Fail(e);
      return true;
    }
    const std::pair<dev_t, ino_t> key{n.st.st_dev, n.st.st_ino};
    bool noted = false;
    if (n.st.st_nlink > 1) {
      // inodes_ belongs to the builder and not to this call, so names of one file in two trees of
      // the same archive are linked as well.
      if (auto it = inodes_.find(key); it != inodes_.end()) {
        if (base::Error e = header(name, n.st, "", it->second)) return base::Fail(e);
        return true;
      }
      noted = true;
    }
    struct stat st = n.st;
    int fd = -1;
    if (st.st_size > 0) {
      // st is refreshed from the open file, so the header's size agrees with what is about to be
      // read, not with what the walk saw.
      auto opened = openExamined(n, &st);
      if (!opened) {
        if (ofOurs(base::ErrnoOf(opened.error()))) return base::Fail(opened.error());
        leaveOut(n.rel, opened.error().Message());
        return true;
      }
      if (*opened < 0) return true;  // gone since it was examined
      fd = *opened;
    }
    fdCloser closer{fd};
    extents data;
    bool sparse = false;
    if (fd >= 0) {
      data = base::DataRanges(fd, st.st_size);
      // copy reads from the current position, so it has to be back at the start after the ranges
      // were determined.
      if (::lseek(fd, 0, SEEK_SET) != 0) return base::Fail(base::PathError("seek", root + "/" + n.rel, errno));
      int64_t held = 0;
      for (const auto& [offset, length] : data) held += length;
      sparse = held < st.st_size;
      // A file of nothing but a hole still needs a range, or the writer
      // takes it for a plain file: an empty one at its end.
      if (sparse && data.empty()) data.emplace_back(st.st_size, 0);
    }
    // Recorded after the open succeeded, so a file that was left out or had gone cannot become the
    // target of a later hard link.
    if (noted) inodes_.emplace(key, name);
    if (base::Error e = header(name, st, "", "", sparse ? &data : nullptr)) return base::Fail(e);
    // Symlinks and further names of a hard-linked file return earlier and do not reach this hook.
    if (afterHeader) afterHeader(name);
    if (fd < 0) return true;
    const std::string path = root + "/" + n.rel;
    if (base::Error e = sparse ? copySparse(fd, st.st_size, data, path) : copy(fd, st.st_size, path))
      return base::Fail(e);
    out.Files++;
    out.Bytes += st.st_size;
    return true;
  }, leaveOut);
  if (err) return base::Fail(err);
  return out;
}

base::Error tarBuilder::addBytes(const std::string& name, mode_t mode, std::string_view bytes) {
  const sys::ArchiveLib& L = *sys::Archive().value();
  // The zeroed stat leaves the inode at 0, which tells header to omit owner names, and makes the
  // owner uid and gid 0.
  struct stat st{};
  st.st_mode = S_IFREG | mode;
  st.st_size = static_cast<off_t>(bytes.size());
  st.st_mtim.tv_sec = ::time(nullptr);
  if (base::Error e = header(name, st, "", "")) return e;
  if (!bytes.empty() && L.write_data(a_, bytes.data(), bytes.size()) < 0) return fail("writing " + name);
  if (L.write_finish_entry(a_) < ARCHIVE_WARN) return fail("writing " + name);
  return {};
}

base::Error tarBuilder::addFile(const std::string& name, mode_t mode, int fd) {
  struct stat src{};
  if (::fstat(fd, &src) != 0) return base::PathError("stat", name, errno);
  // The caller may have just written the file and stand at its end, so reading starts over from
  // the beginning.
  if (::lseek(fd, 0, SEEK_SET) < 0) return base::PathError("seek", name, errno);
  struct stat st{};
  st.st_mode = S_IFREG | mode;
  st.st_size = src.st_size;
  st.st_mtim.tv_sec = ::time(nullptr);
  if (base::Error e = header(name, st, "", "")) return e;
  return copy(fd, st.st_size, name);
}

// For a source whose size must be given beforehand, as the header goes out before the data. A
// source that ends early is an error here, because padding would pass off a cut stream as
// complete.
base::Error tarBuilder::addStream(const std::string& name, mode_t mode, int fd, int64_t size) {
  struct stat st{};
  st.st_mode = S_IFREG | mode;
  st.st_size = static_cast<off_t>(size);
  st.st_mtim.tv_sec = ::time(nullptr);
  if (base::Error e = header(name, st, "", "")) return e;
  return copy(fd, size, name, true);
}

base::Error tarBuilder::Close() {
  if (closed_) return {};
  // Set before the attempt, so the close is not repeated. A second call returns nil even when the
  // first failed, which makes the first result the one to check.
  closed_ = true;
  if (sys::Archive().value()->write_close(a_) != ARCHIVE_OK) return fail("closing the archive");
  return {};
}

}  // namespace kelvra::archive
