/*
 * Unpacks archives into a home directory and packs files from it, with libarchive reached through
 * the table from sys::Archive(). To unpack, extract() picks a decoder by the file's ending, and
 * MemberLoop takes the members one by one: archivePath vets the stored name, then memberDir and
 * writeMember put it on disk. To pack, compress() creates the target, and writeArchive streams
 * into it what walkInto visits. Entries that are refused or skipped are noted and passed over,
 * while errors end the run. filesExtract and filesCompress start these two modes through
 * runFilesMode and turn the response into a result.
 */
#include "files/archives.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <linux/openat2.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>


#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/inflate.hpp"
#include "base/oserror.hpp"
#include "files/fileworker.hpp"
#include "files/home.hpp"
#include "files/support.hpp"
#include "opreg/failure.hpp"
#include "sys/archive_lib.hpp"
#include "textfmt/text.hpp"

extern char** environ;

namespace kelvra::files {

namespace {

// With these openat2 flags the kernel itself refuses a path that leaves the starting directory,
// with EXDEV, or that crosses a magic link, with ELOOP. This is why the callers test for those two
// codes.
constexpr uint64_t kArcBeneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr size_t kArcBuffer = 1 << 16;

base::Error unreadable(std::string message) { return opreg::Fail("archive_unreadable", "path", std::move(message)); }

// "a/b/c.txt" gives "a/b". A name without a slash gives an empty string, which memberDir takes as
// the home itself.
std::string memberParent(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}
// Also used on absolute paths: walkInto turns a home of "/home/u" into the archive name "u".
std::string memberLeaf(const std::string& rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

bool endsWithAny(const std::string& lower, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return lower.ends_with(e); });
}

// Compares whole components, so "a/../b" is caught while "a..b" and "..." pass. It has to see the
// name before CleanPath, which would fold "a/../b" into "b" and hide the step up.
bool hasDotDot(std::string_view name) {
  for (size_t start = 0; start <= name.size();) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(start, slash - start) == "..") return true;
    start = slash + 1;
  }
  return false;
}

// A libarchive reader, freed on every way out.
struct ArcReader {
  const sys::ArchiveLib& L;
  ::archive* a;
  // read_new can fail and leave a null, so users test a before the first call. error() and the
  // destructor cope with the null themselves.
  explicit ArcReader(const sys::ArchiveLib& lib) : L(lib), a(lib.read_new()) {}
  ~ArcReader() {
    if (a) L.read_free(a);
  }
  std::string error() const {
    const char* m = a ? L.error_string(a) : nullptr;
    return m ? m : "unknown read error";
  }
};

// The `xz -dc` tool reading the archive on its standard input; its output
// is the tar stream.
struct XzTool {
  // -1 means no tool is running. finish() relies on it, so calling it again from the destructor
  // does nothing.
  pid_t pid = -1;
  Fd out;
  // archiveFd and errFd stay with the caller. On success out holds the reading end of the pipe,
  // and on failure nothing is left running.
  base::Error start(int archiveFd, int errFd) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return base::Errno(errno);
    // writeEnd closes in this process when start() returns. If it stayed open, reading out would
    // never reach end of file, because a writer would still exist.
    Fd readEnd(p[0]), writeEnd(p[1]);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, archiveFd, 0);
    posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    char* argv[] = {const_cast<char*>("xz"), const_cast<char*>("-dc"), nullptr};
    // Looks xz up in PATH and returns the error number instead of setting errno, so rc is what
    // gets reported.
    int rc = ::posix_spawnp(&pid, "xz", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      // After a failed spawn the content of pid is not specified, and finish() must not wait for
      // it.
      pid = -1;
      return base::Errno(rc);
    }
    out = std::move(readEnd);
    return {};
  }
  // The rest of the output read and dropped, the tool waited for; its exit
  // status is not looked at.
  void finish() {
    if (pid < 0) return;
    char buf[kArcBuffer];
    // Extraction may stop before the stream ends. A tool blocked on a full pipe would then never
    // exit and waitpid would hang, so the rest is drained first.
    while (true) {
      ssize_t n = ::read(out.get(), buf, sizeof buf);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      break;
    }
    out.reset();
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
  }
  ~XzTool() { finish(); }
};

// Whether the file at fd begins with a gzip header; the position is left at
// the start.
bool gzipHeader(int fd) {
  unsigned char h[10];
  // pread leaves the file position alone, so the tar reader still starts at byte 0. A file shorter
  // than ten bytes, the fixed part of a gzip header, fails the test.
  ssize_t n = ::pread(fd, h, sizeof h, 0);
  return n == static_cast<ssize_t>(sizeof h) && h[0] == 0x1f && h[1] == 0x8b && h[2] == 8;
}

// gzip members one after the other from fd, inflated as they arrive, so
// everything before damage or a cut reaches the tar reader; the error of
// the read that meets it goes to the archive.
struct GunzipSource {
  // Borrowed: extractTar sets it after construction, and nothing here closes it.
  int fd;
  base::Inflater z;
  // inputDone says the file has no more bytes, atEnd that the last member is finished. They differ
  // when the file ends in the middle of a member, which is how a cut is recognised.
  bool atEnd = false, inputDone = false;
  // refill() overwrites in, so it is called only once the inflater has nothing pending. out is
  // lent to libarchive and has to stay untouched until its next call.
  unsigned char in[kArcBuffer], out[kArcBuffer];

  // Reads the next piece of fd as the inflater's input; false with errno set
  // when the read fails.
  bool refill() {
    ssize_t n;
    do n = ::read(fd, in, sizeof in);
    while (n < 0 && errno == EINTR);
    if (n < 0) return false;
    inputDone = n == 0;
    z.SetInput(std::string_view(reinterpret_cast<const char*>(in), static_cast<size_t>(n)));
    return true;
  }

  // The read callback of libarchive: a positive count with *buf set is data, 0 is the end of the
  // stream, and -1 is an error already stored by set_error. Since 0 means the end, the loop goes
  // on when a step yields no bytes.
  static la_ssize_t read(::archive* a, void* self, const void** buf) {
    auto* g = static_cast<GunzipSource*>(self);
    const sys::ArchiveLib& L = *sys::Archive().value();
    auto fail = [&](const char* why) -> la_ssize_t {
      L.set_error(a, EIO, "%s", why);
      return -1;
    };
    if (!g->z.Ok()) return fail("zlib could not start");
    *buf = g->out;
    while (!g->atEnd) {
      // Once the input is done the inflater is still called without new bytes, so output it holds
      // back can come out.
      if (g->z.Pending().empty() && !g->inputDone && !g->refill()) return fail(std::strerror(errno));
      const base::Inflater::Step step = g->z.Inflate(reinterpret_cast<char*>(g->out), sizeof g->out);
      const auto got = static_cast<la_ssize_t>(step.produced);
      if (step.ended) {
        // Another member may follow.
        if (g->z.Pending().empty() && !g->inputDone && !g->refill()) return fail(std::strerror(errno));
        // Bytes made by this last step are still returned below. The next call then finds atEnd
        // set and returns 0.
        if (g->z.Pending().empty()) g->atEnd = true;
        else g->z.NextMember();
      } else if (step.err) {
        return fail(step.err.Message().c_str());
      }
      if (got > 0) return got;
      // No output, no input left and the member not finished: the file was cut short.
      if (!g->atEnd && g->inputDone && g->z.Pending().empty()) return fail("unexpected EOF");
    }
    return 0;
  }
};

}  // namespace

// Turns a stored name into an absolute path inside both dest and the home, or nothing if the
// member is to be passed over. With dest "/home/u/site", the name "img/./a.png" gives
// "/home/u/site/img/a.png". This works on text alone, and links on disk are dealt with when
// memberDir and writeMember open the path.
std::optional<std::string> fileWorker::archivePath(const std::string& dest, std::string_view stored) const {
  std::string name(stored);
  // Comes before the other tests, so a name written with backslashes is judged by the same rules
  // for absolute paths and "..".
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.find('\0') != std::string::npos) {
    note("refused a member in the archive: its name contains a null byte");
    return std::nullopt;
  }
  if (name.starts_with('/')) {
    note(base::Sprintf("refused %s in the archive: it is an absolute path", stored));
    return std::nullopt;
  }
  if (hasDotDot(name)) {
    note(base::Sprintf("refused %s in the archive: it points outside the destination", stored));
    return std::nullopt;
  }
  const std::string clean = base::CleanPath(name);
  // An entry for the root of the archive, such as ".", names nothing to create and is dropped
  // without a note.
  if (clean.empty() || clean == ".") return std::nullopt;
  const std::string target = base::CleanPath(dest + "/" + clean);
  // The added slash keeps "/home/u/site2" from counting as inside "/home/u/site". A dest of "/"
  // already ends in one, and "//" would match nothing.
  const bool inDest = target == dest || target.starts_with(dest == "/" ? dest : dest + "/");
  const bool inHome = target == home || target.starts_with(home + "/");
  if (!inDest || !inHome) {
    note(base::Sprintf("refused %s in the archive: it resolves outside the destination", stored));
    return std::nullopt;
  }
  return target;
}

// Opens relDir beneath the home, making missing levels. The descriptor belongs to the worker and
// holds only until a call for another directory replaces it. If a link leads out of the home, out
// is true and the value is -1, so callers must look at out before using the result.
base::Result<int> fileWorker::memberDir(const std::string& relDir, const std::string& shown, bool& out) {
  out = false;
  // Members of one directory tend to follow each other, so the last directory is kept and reused.
  if (memberDirFd_ && memberDirRel_ == relDir) return memberDirFd_.get();
  auto reach = [&](const std::string& rel) -> Fd {
    return Fd(openBeneath(homeFd.get(), rel, O_PATH | O_DIRECTORY, kArcBeneath));
  };
  Fd cur = reach(relDir);
  if (!cur && errno == ENOENT) {
    // Level by level from the home: each missing one made in the directory
    // above it, then reached again from the home, so a link met on the way
    // is followed only while it stays beneath the home.
    cur = reach("");
    // For "a/b" the first pass has part "a" and upTo "a", the second part "b" and upTo "a/b". An
    // empty cur ends the loop and leaves errno for the test after it.
    for (size_t start = 0; cur && start < relDir.size();) {
      size_t slash = relDir.find('/', start);
      if (slash == std::string::npos) slash = relDir.size();
      const std::string part = relDir.substr(start, slash - start);
      const std::string upTo = relDir.substr(0, slash);
      start = slash + 1;
      Fd next = reach(upTo);
      if (!next && errno == ENOENT) {
        // EEXIST is no failure: something else may have made the name in the meantime, and
        // reaching it again decides whether it is a usable directory.
        if (::mkdirat(cur.get(), part.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(fsErrno(errno, shown));
        next = reach(upTo);
      }
      cur = std::move(next);
    }
  }
  if (!cur) {
    if (errno == EXDEV || errno == ELOOP) {
      // Reported apart from errors because the callers differ: an archive member is noted and
      // skipped, while extract() fails if its destination leads out.
      out = true;
      return -1;
    }
    return base::Fail(fsErrno(errno, shown));
  }
  // Name and descriptor change together and only on success, so a failed call leaves the earlier
  // pair valid.
  memberDirRel_ = relDir;
  memberDirFd_ = std::move(cur);
  return memberDirFd_.get();
}

// Writes the data of the entry whose header was read last, so it has to run before the next header
// is read. Returns the bytes written, or -1 when the member was refused and noted, which the
// caller must not count.
base::Result<int64_t> fileWorker::writeMember(const std::string& target, ::archive* a, mode_t perm,
                                              std::string_view stored) {
  const sys::ArchiveLib& L = *sys::Archive().value();
  const std::string r = rel(target);
  const std::string shown = r;
  bool out = false;
  auto dir = memberDir(memberParent(r), shown, out);
  if (!dir) return base::Fail(dir.error());
  auto refused = [&]() -> base::Result<int64_t> {
    note(base::Sprintf("refused %s in the archive: it resolves outside the destination", stored));
    return -1;
  };
  if (out) return refused();
  const std::string leaf = memberLeaf(r);
  // O_NONBLOCK keeps the open from hanging on a named pipe that has no reader, and O_NOCTTY keeps
  // a terminal from becoming the controlling one.
  const int wflags = O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A new file: made here, never through a link, with the member's bits.
  Fd fd(::openat(*dir, leaf.c_str(), wflags | O_CREAT | O_EXCL | O_NOFOLLOW, 0600));
  if (fd) {
    // The file starts as 0600 and gets its bits here, because fchmod is not cut by the umask as
    // the mode given to openat is. An entry with no permission bits set gets 0644.
    if (::fchmod(fd.get(), perm == 0 ? 0644 : perm) != 0) return base::Fail(fsErrno(errno, shown));
  } else if (errno == EEXIST) {
    // An existing one is emptied in place and keeps its mode; a link there
    // is followed only while it stays beneath the home.
    fd = Fd(openBeneath(homeFd.get(), r, static_cast<uint64_t>(wflags | O_TRUNC), kArcBeneath));
    if (!fd && (errno == EXDEV || errno == ELOOP)) return refused();
    if (!fd) return base::Fail(fsErrno(errno, shown));
    // Asked of the open descriptor, so the answer is about the very file that will be written.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::Fail(fsErrno(errno, shown));
    if (!S_ISREG(st.st_mode))
      return base::Fail(opreg::Fail("not_a_file", "path", base::Sprintf("%s is not a regular file", shown)));
  } else {
    return base::Fail(fsErrno(errno, shown));
  }
  int64_t written = 0;
  // On the heap for the call: a thread-local array would be zeroed into every
  // thread of the program at its start, used or not.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kArcBuffer);
  char* const buf = buffer.get();
  while (true) {
    // Returns 0 at the end of this entry, not of the archive, and a negative value on error.
    la_ssize_t n = L.read_data(a, buf, kArcBuffer);
    if (n < 0) {
      const char* m = L.error_string(a);
      return base::Fail(fsError(base::Errorf("%s", m ? m : "read error"), shown));
    }
    if (n == 0) break;
    // write may take only part of the buffer, so off moves by what was accepted until all n bytes
    // are out.
    for (la_ssize_t off = 0; off < n;) {
      ssize_t w = ::write(fd.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::Fail(fsErrno(errno, shown));
      off += w;
    }
    written += n;
  }
  // Closing can bring up a write error that was held back, so its result counts before the member
  // is reported as written.
  if (int e = fd.reset()) return base::Fail(fsErrno(e, shown));
  return written;
}

namespace {

// The member loop shared by zip and tar.
struct MemberLoop {
  fileWorker& w;
  ArcReader& r;
  bool zip;
  const std::string& dest;

  // Walks all members and totals the regular files written. Directories are made but not counted.
  // headerFailed words the error for any bad header in a tar, but only for the first one in a zip.
  base::Result<fileWorker::Unpacked> run(const std::function<base::Error(const std::string&)>& headerFailed) {
    const sys::ArchiveLib& L = r.L;
    fileWorker::Unpacked got;
    // A zip that fails at its first header is reported as no zip at all. A later failure means a
    // real archive with damage, so libarchive's own text is given.
    for (bool first = true;; first = false) {
      ::archive_entry* e = nullptr;
      int rc = L.read_next_header(r.a, &e);
      if (rc == ARCHIVE_EOF) break;
      // The status codes of libarchive fall as they get worse, so this catches failures and lets
      // through warnings, whose entry can still be used.
      if (rc < ARCHIVE_WARN) {
        if (first || !zip) return base::Fail(headerFailed(r.error()));
        return base::Fail(opreg::Fail("file_operation_failed", "path", r.error()));
      }
      const char* raw = L.entry_pathname(e);
      const std::string stored = raw ? raw : "";
      auto target = w.archivePath(dest, stored);
      // Any refusal has been noted by archivePath. The data of the member needs no reading, since
      // the next header call skips it.
      if (!target) continue;
      const mode_t type = L.entry_filetype(e);
      // In a zip a directory may be marked only by the slash at the end of its name.
      const bool dirByName = zip && (stored.ends_with('/') || stored.ends_with('\\'));
      // Tested before the other types because a hard link in a tar can carry the type of a regular
      // file and would otherwise be written out as one.
      if (type == AE_IFLNK || (!zip && L.entry_hardlink(e) && *L.entry_hardlink(e))) {
        w.note(zip ? base::Sprintf("skipped the symbolic link %s in the archive", stored)
                   : base::Sprintf("skipped the link %s in the archive", stored));
        continue;
      }
      if (type == AE_IFDIR || dirByName) {
        bool out = false;
        // The mode stored for a directory is not applied. Directory entries may also come late or
        // be missing, because writeMember makes the parents it needs.
        auto d = w.memberDir(w.rel(*target), stored, out);
        if (!d) return base::Fail(d.error());
        if (out) w.note(base::Sprintf("refused %s in the archive: it resolves outside the destination", stored));
        continue;
      }
      if (!zip && type != AE_IFREG) {
        w.note(base::Sprintf("skipped %s in the archive (not a regular file)", stored));
        continue;
      }
      // The mask drops the setuid, setgid and sticky bits and keeps only read, write and execute.
      auto n = w.writeMember(*target, r.a, L.entry_perm(e) & 0777, stored);
      if (!n) return base::Fail(n.error());
      if (*n < 0) continue;
      got.files++;
      got.bytes += *n;
    }
    return got;
  }
};

}  // namespace

// Uses the seekable zip reader, so fd must be a real file and not a pipe. The same message serves
// a failed open and a bad first header. fd stays open for the caller.
base::Result<fileWorker::Unpacked> fileWorker::extractZip(int fd, const std::string& dest) {
  auto lib = sys::Archive();
  if (!lib) return base::Fail(lib.error());
  ArcReader r(**lib);
  auto invalid = [&](const std::string&) { return unreadable(base::Sprintf("%s is not a valid zip archive", req.Path)); };
  if (!r.a || r.L.read_support_format_zip_seekable(r.a) != ARCHIVE_OK ||
      r.L.read_open_fd(r.a, fd, kArcBuffer) != ARCHIVE_OK)
    return base::Fail(invalid(""));
  return MemberLoop{*this, r, true, dest}.run(invalid);
}

// filter names the compression still to be undone. It is empty for a plain tar and also for
// .tar.xz, whose stream arrives already unpacked by the tool.
base::Result<fileWorker::Unpacked> fileWorker::extractTar(int fd, std::string_view filter, const std::string& dest) {
  auto lib = sys::Archive();
  if (!lib) return base::Fail(lib.error());
  ArcReader r(**lib);
  auto cut = [&](const std::string& why) {
    return unreadable(base::Sprintf("%s could not be read to the end: %s", req.Path, why));
  };
  bool ok = r.a && r.L.read_support_format_tar(r.a) == ARCHIVE_OK;
  // A warning is accepted here, as libarchive gives one when it falls back on an external program
  // for the filter.
  if (ok && filter == "bzip2") ok = r.L.read_support_filter_bzip2(r.a) >= ARCHIVE_WARN;
  // Declared at this level so that the source outlives the member loop, during which libarchive
  // keeps calling into it.
  std::unique_ptr<GunzipSource> gunzip;
  if (ok && filter == "gzip") {
    gunzip = std::make_unique<GunzipSource>();
    gunzip->fd = fd;
    ok = r.L.read_open(r.a, gunzip.get(), nullptr, &GunzipSource::read, nullptr) == ARCHIVE_OK;
  } else if (ok) {
    ok = r.L.read_open_fd(r.a, fd, kArcBuffer) == ARCHIVE_OK;
  }
  if (!ok) {
    // An empty stream is an empty archive.
    struct stat st {};
    // The test for a regular file matters because the pipe from xz also reports a size of 0, which
    // says nothing about its content.
    if (filter.empty() && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) return Unpacked{};
    return base::Fail(cut(r.error()));
  }
  return MemberLoop{*this, r, false, dest}.run(cut);
}

// Settles the destination first, then opens the archive and chooses the reader by the ending of
// its name in lower case. Count and Size cover regular files only, and Path is the destination
// relative to the home.
fileResponse fileWorker::extract() {
  auto p = at(req.Path, true);
  if (!p) return failure(p.error());
  std::string dest;
  const std::string to(base::ascii::TrimSpace(req.To));
  if (!to.empty()) {
    auto abs = resolveInHome(home, to, false);
    if (!abs) return failure(abs.error());
    dest = *abs;
    bool out = false;
    // Makes the destination if it is missing, before the archive itself is opened.
    auto d = memberDir(rel(dest), to, out);
    if (!d) return failure(d.error());
    if (out)
      return failure(opreg::Fail("invalid_path", "to",
                                 base::Sprintf("%q leads outside your home directory through a symbolic link", to)));
  } else {
    // Without a destination the members go beside the archive: "/home/u/a.zip" gives "/home/u".
    // For "/a.zip" the cut leaves an empty string, which the next line turns into "/".
    dest = p->abs == home ? home : p->abs.substr(0, p->abs.rfind('/'));
    if (dest.empty()) dest = "/";
  }
  struct stat st {};
  auto fd = openRegular(*p, req.Path, "%s is a directory, not an archive", st);
  if (!fd) return failure(fd.error());
  const std::string lower = base::ascii::ToLower(p->abs);
  base::Result<Unpacked> got = Unpacked{};
  if (lower.ends_with(".zip")) {
    got = extractZip(fd->get(), dest);
  } else if (lower.ends_with(".tar")) {
    got = extractTar(fd->get(), "", dest);
  } else if (endsWithAny(lower, {".tar.gz", ".tgz"})) {
    // Checked up front so that a file which is not gzip gets this message instead of a failure to
    // read to the end.
    if (!gzipHeader(fd->get()))
      return failure(unreadable(base::Sprintf("%s is not a valid gzip archive", req.Path)));
    got = extractTar(fd->get(), "gzip", dest);
  } else if (endsWithAny(lower, {".tar.bz2", ".tbz2", ".tbz"})) {
    got = extractTar(fd->get(), "bzip2", dest);
  } else if (endsWithAny(lower, {".tar.xz", ".txz"})) {
    XzTool xz;
    if (xz.start(fd->get(), stderrFd))
      return failure(unreadable("this node cannot read .tar.xz archives (xz is not installed)"));
    got = extractTar(xz.out.get(), "", dest);
    xz.finish();
  } else {
    return failure(opreg::Fail(
        "archive_unsupported", "path",
        base::Sprintf("%s is not an archive this panel can extract (.zip, .tar, .tar.gz, .tar.bz2 and .tar.xz are)",
                      req.Path)));
  }
  if (!got) return failure(got.error());
  fileResponse r;
  r.Path = rel(dest);
  r.Count = got->files;
  r.Size = got->bytes;
  return r;
}

// Visits the sources depth first and hands each directory and regular file to write, with -1 in
// place of a descriptor for a directory. Entries that cannot be read are noted and skipped, while
// an error from write stops the whole walk. The count covers files only.
base::Result<int> fileWorker::walkInto(const std::vector<Place>& sources, const struct stat& self,
                                       const EntryWriter& write) {
  int count = 0;
  // One entry at (dirFd, name); `shown` names the source being walked.
  std::function<base::Error(int, const std::string&, const std::string&, const std::string&, const std::string&)>
      entry = [&](int dirFd, const std::string& name, const std::string& arcName, const std::string& abs,
                  const std::string& shown) -> base::Error {
    const std::string relPath = rel(abs);
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      note(base::Sprintf("skipped %s: %v", relPath, base::PathError("lstat", abs, errno)));
      return {};
    }
    // compress() has created the archive before the walk, and it may lie inside a source. Matching
    // device and inode keeps it from being packed into itself.
    if (st.st_dev == self.st_dev && st.st_ino == self.st_ino) return {};
    if (S_ISLNK(st.st_mode)) {
      note(base::Sprintf("skipped the symbolic link %s", relPath));
      return {};
    }
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      note(base::Sprintf("skipped %s (not a regular file)", relPath));
      return {};
    }
    if (S_ISREG(st.st_mode)) {
      // The entry may have changed since fstatat: O_NOFOLLOW refuses a link put in its place, and
      // O_NONBLOCK keeps a pipe from hanging the open.
      Fd f(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      struct stat now {};
      if (!f || ::fstat(f.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino) {
        // ESTALE stands for a file that opened but is not the one seen before, where errno would
        // hold nothing of use.
        note(base::Sprintf("skipped %s: %v", relPath, base::PathError("open", abs, f ? ESTALE : errno)));
        return {};
      }
      if (base::Error err = write(arcName, abs, now, f.get())) return fsError(err, shown);
      count++;
      return {};
    }
    // A directory is written before its children. If it then cannot be opened, it remains in the
    // archive as an empty one.
    if (base::Error err = write(arcName, abs, st, -1)) return fsError(err, shown);
    Fd d(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!d) {
      note(base::Sprintf("skipped %s: %v", relPath, base::PathError("open", abs, errno)));
      return {};
    }
    auto names = readDirNames(d.get(), SIZE_MAX);
    if (!names) {
      note(base::Sprintf("skipped %s: %v", relPath, base::PathError("open", abs, base::ErrnoOf(names.error()))));
      return {};
    }
    // Directory order is not defined, so sorting gives the same sequence of entries for the same
    // tree.
    std::sort(names->begin(), names->end());
    for (const std::string& n : *names)
      if (base::Error err = entry(d.get(), n, arcName + "/" + n, abs + "/" + n, shown)) return err;
    return {};
  };
  for (const Place& src : sources) {
    // When the home itself is a source its name is ".", so the entries go under the last part of
    // its path instead.
    const std::string arcName = src.name == "." ? memberLeaf(home) : src.name;
    const std::string shown = rel(src.abs);
    if (base::Error err = entry(src.dir.get(), src.name, arcName, src.abs, shown)) return base::Fail(err);
  }
  return count;
}

// Streams the sources into fd, which stays with the caller. self describes the archive file for
// walkInto to leave out. Any error means the archive is incomplete, and compress() removes it.
base::Result<int> fileWorker::writeArchive(int fd, const std::vector<Place>& sources, const struct stat& self) {
  auto lib = sys::Archive();
  if (!lib) return base::Fail(lib.error());
  const sys::ArchiveLib& L = **lib;
  // Every other format value is written as zip.
  const bool tarGz = req.Format == "tar.gz";
  // libarchive's zip writer takes a fresh deflate state for every entry;
  // kept on the heap rather than mapped and unmapped each time, that costs
  // a tenth of the time on a tree of many small files.
  ::mallopt(M_MMAP_THRESHOLD, 8 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  const std::unique_ptr<::archive, decltype(L.write_free)> writer(L.write_new(), L.write_free);
  ::archive* a = writer.get();
  if (!a) return base::Fail(base::Errorf("cannot start the archive"));
  const std::unique_ptr<::archive_entry, decltype(L.entry_free)> entry(L.entry_new(), L.entry_free);
  ::archive_entry* e = entry.get();
  auto lastError = [&]() {
    const char* m = L.error_string(a);
    return base::Errorf("%s", m ? m : "cannot write the archive");
  };
  // libarchive keeps the errno of a failed write of its own; a quota stop
  // keeps its code that way.
  auto writeError = [&]() -> base::Error {
    // Read first, before another call can change it. Only a full disk or a quota stop is passed on
    // as a code, and the rest uses libarchive's text.
    int e2 = errno;
    if (e2 == EDQUOT || e2 == ENOSPC) return base::Errno(e2);
    return lastError();
  };
  bool ok = tarGz ? L.write_set_format_pax_restricted(a) == ARCHIVE_OK && L.write_add_filter_gzip(a) == ARCHIVE_OK
                  : L.write_set_format_zip(a) == ARCHIVE_OK && L.write_zip_set_compression_deflate(a) == ARCHIVE_OK &&
                        L.write_set_bytes_per_block(a, 4096) == ARCHIVE_OK;
  // Format, filter and block sizes have to be set before the open. A last block of 1 byte means
  // the end of the file is not padded.
  ok = ok && L.write_set_bytes_in_last_block(a, 1) == ARCHIVE_OK && L.write_open_fd(a, fd) == ARCHIVE_OK;
  if (!ok) return base::Fail(lastError());
  // On the heap for the call: a thread-local array would be zeroed into every
  // thread of the program at its start, used or not.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kArcBuffer);
  char* const buf = buffer.get();
  auto count = walkInto(sources, self, [&](const std::string& name, const std::string&, const struct stat& st,
                                           int file) -> base::Error {
    // One entry object serves all files, and clearing it keeps the fields of the last one from
    // showing up in the next.
    L.entry_clear(e);
    const bool dir = S_ISDIR(st.st_mode);
    if (tarGz) {
      L.entry_set_pathname(e, name.c_str());
      L.entry_set_filetype(e, dir ? AE_IFDIR : AE_IFREG);
      L.entry_set_perm(e, st.st_mode & 0777);
      // The size goes into the header ahead of the data, which is why the loop below must deliver
      // exactly that many bytes.
      L.entry_set_size(e, dir ? 0 : st.st_size);
      L.entry_set_mtime(e, st.st_mtim.tv_sec, 0);
      L.entry_set_uid(e, st.st_uid);
      L.entry_set_gid(e, st.st_gid);
      L.entry_set_uname(e, lookupUID(st.st_uid).c_str());
      L.entry_set_gname(e, lookupGID(st.st_gid).c_str());
    } else if (dir) {
      // The slash at the end marks a directory in a zip, the same sign that MemberLoop looks for
      // when reading.
      L.entry_set_pathname(e, (name + "/").c_str());
      L.entry_set_filetype(e, AE_IFDIR);
      L.entry_set_perm(e, 0755);
    } else {
      L.entry_set_pathname(e, name.c_str());
      L.entry_set_filetype(e, AE_IFREG);
      L.entry_set_perm(e, st.st_mode & 0777);
      L.entry_set_size(e, st.st_size);
      L.entry_set_mtime(e, st.st_mtim.tv_sec, 0);
    }
    if (L.write_header(a, e) < ARCHIVE_WARN) return writeError();
    if (dir) return {};
    // Exactly the size in the header: a file that grows meanwhile is cut,
    // one that shrinks padded with zeros.
    int64_t left = st.st_size;
    // A file of 100000 bytes takes two full reads at best, 65536 and then 34464. An empty file
    // skips the loop.
    while (left > 0) {
      ssize_t n = ::read(file, buf, static_cast<size_t>(std::min<int64_t>(left, kArcBuffer)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::PathError("read", name, errno);
      if (n == 0) {
        std::memset(buf, 0, kArcBuffer);
        n = static_cast<ssize_t>(std::min<int64_t>(left, kArcBuffer));
      }
      if (L.write_data(a, buf, static_cast<size_t>(n)) < 0) return writeError();
      left -= n;
    }
    if (L.write_finish_entry(a) < ARCHIVE_WARN) return writeError();
    return {};
  });
  // After a failed walk the archive is not closed in the regular way, since the caller throws it
  // away.
  if (!count) return count;
  // Closing writes what is still held back, such as the directory at the end of a zip, so the disk
  // can still run full here.
  if (L.write_close(a) != ARCHIVE_OK) return base::Fail(fsError(writeError(), req.To));
  return count;
}

// Checks the target and gathers the sources before creating anything, so a bad request leaves no
// file behind. From the creation on, every failure removes the partial archive.
fileResponse fileWorker::compress() {
  const std::string to(base::ascii::TrimSpace(req.To));
  auto target = at(to, false);
  if (!target) return failure(target.error());
  struct stat st {};
  // "." is the home itself. Links are not followed, so even one that points nowhere counts as
  // existing.
  if (target->name == "." || ::fstatat(target->dir.get(), target->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
    return failure(opreg::Fail("already_exists", "to", base::Sprintf("%s already exists", req.To)));
  std::vector<Place> sources;
  for (const std::string& path : req.Paths) {
    auto p = at(path, true);
    if (!p) return failure(p.error());
    if (p->abs == target->abs)
      return failure(opreg::Fail("invalid_path", "to", "the archive cannot be one of the entries going into it"));
    sources.push_back(std::move(*p));
  }
  // O_EXCL covers the time since the check above: if the name has appeared meanwhile, the open
  // fails and the other file is neither changed nor removed.
  Fd fd(::openat(target->dir.get(), target->name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return failure(fsErrno(errno, req.To));
  auto removePartial = [&] { (void)::unlinkat(target->dir.get(), target->name.c_str(), 0); };
  // From here st describes the new archive, which is how walkInto recognises it. fchmod sets 0644
  // whatever the umask took away.
  if (::fstat(fd.get(), &st) != 0 || ::fchmod(fd.get(), 0644) != 0) {
    // Saved because unlinkat in removePartial may overwrite errno.
    int e = errno;
    removePartial();
    return failure(fsErrno(e, req.To));
  }
  auto count = writeArchive(fd.get(), sources, st);
  // After the last write the position equals the size of the file. It has to be asked for before
  // the descriptor is closed.
  const off_t size = ::lseek(fd.get(), 0, SEEK_CUR);
  const int closed = fd.reset();
  if (!count || closed) {
    removePartial();
    // An error from writing wins over one from closing, as it is the earlier cause.
    return failure(count ? fsErrno(closed, req.To) : count.error());
  }
  fileResponse r;
  r.Path = rel(target->abs);
  r.Count = *count;
  r.Size = size;
  return r;
}

// Runs the "extract" mode for the account. The path in the log and the result is the destination
// the worker settled on, which is filled in even when p.To was empty.
base::Result<FileResult> filesExtract(opreg::Ctx& ctx, const FilesExtractParams& p) {
  auto r = runFilesMode(ctx, p.Account, "extract", p.Path, [&](fileRequest& q) { q.To = p.To; });
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  ctx.Logf("%s: extracted %d entries from %s into %s", account.Username, resp.Count, p.Path, resp.Path);
  return FileResult{.Account = account.Username,
                    .Path = resp.Path,
                    .Entries = resp.Count,
                    .Bytes = resp.Size,
                    .Message = base::Sprintf("%d entries extracted into %s (%s)", resp.Count, resp.Path,
                                             textfmt::humanBytes(resp.Size))};
}

base::Result<FileResult> filesCompress(opreg::Ctx& ctx, const FilesCompressParams& p) {
  std::vector<std::string> paths = splitPaths(p.Paths);
  // Refused here, before the worker mode is run for nothing.
  if (paths.empty())
    return base::Fail(
        opreg::Fail("parameter_required", "paths", "name at least one file or directory to put in the archive"));
  auto r = runFilesMode(ctx, p.Account, "compress", "", [&](fileRequest& q) {
    q.Path.clear();
    q.Paths = paths;
    q.To = p.To;
    // An empty format means zip. writeArchive compares only with "tar.gz", so the default is made
    // explicit here.
    q.Format = p.Format.empty() ? "zip" : p.Format;
  });
  if (!r) return base::Fail(r.error());
  auto& [account, resp] = *r;
  ctx.Logf("%s: archived %d entries into %s", account.Username, resp.Count, resp.Path);
  return FileResult{.Account = account.Username,
                    .Path = resp.Path,
                    .Entries = resp.Count,
                    .Bytes = resp.Size,
                    .Message = base::Sprintf("%s written (%d entries, %s)", resp.Path, resp.Count,
                                             textfmt::humanBytes(resp.Size))};
}

}  // namespace kelvra::files
