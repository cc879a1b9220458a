/*
 * Moves one file's bytes between an account's home and the caller. The Transfers methods build a
 * request, run a file worker with it and turn the answer into TransferMeta; the fileWorker modes
 * do the file work. A download answers first and streams afterwards, while an upload takes in its
 * payload and then answers. Both upload forms fill a temporary file in the destination's directory
 * and rename it into place. A chunked upload keeps its state in the part file alone: its size is
 * the offset, so uploadChunk and uploadOffset must get the same name from partPath.
 */
#include "files/transfer.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "files/fileworker.hpp"
#include "files/home.hpp"
#include "files/support.hpp"
#include "opreg/failure.hpp"
#include "sys/run.hpp"

namespace kelvra::files {

namespace {

constexpr std::string_view kPartPrefix = ".kelvra-part-";

// Two digits a byte, high half first: 0xa3 becomes "a3", and 8 bytes become 16 characters.
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; i++) {
    out += digits[p[i] >> 4];
    out += digits[p[i] & 15];
  }
  return out;
}

// Copies the open file to out: sendfile into the pipe, plain reads where the
// kernel cannot.
base::Error streamFile(int fd, int out) {
  (void)::fcntl(out, F_SETPIPE_SZ, 1 << 20);  // fewer, larger hand-overs to the root side
  while (true) {
    // With a null offset sendfile moves the descriptor's own position, so the read loop below goes
    // on exactly where this one stopped, even after some bytes have gone out.
    ssize_t n = ::sendfile(out, fd, nullptr, 1 << 20);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These two mean that sendfile does not serve this pair of descriptors; any other error is a
    // real one and ends the copy.
    if (errno != EINVAL && errno != ENOSYS) return base::Errno(errno);
    break;
  }
  std::vector<char> buf(1 << 20);
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errno(errno);
    if (n == 0) return {};
    if (base::Error e = sys::WriteAll(out, {buf.data(), static_cast<size_t>(n)})) return e;
  }
}

// "docs/a.txt" gives "a.txt"; a path without a slash comes back whole.
std::string lastElement(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

// Depends on the name alone, so every chunk of an upload finds the same file. A file name may have
// 255 bytes and the prefix takes 13: names up to 242 bytes are kept readable, longer ones become
// the prefix and 16 hex digits of their SHA-256, 29 characters in all.
std::string partPath(std::string_view name) {
  std::string plain = std::string(kPartPrefix) + std::string(name);
  if (plain.size() <= 255) return plain;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(name.data(), name.size(), digest, &len, EVP_sha256(), nullptr);
  return std::string(kPartPrefix) + hex(digest, 8);
}

// ---- the worker's modes -----------------------------------------------------------------

base::Result<Fd> fileWorker::openRegular(const Place& p, const std::string& shown, std::string_view dirMessage,
                                         struct stat& st) const {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the worker's own. The type is then judged on the open descriptor, so a
  // swap of the name cannot change the result, and the flag is taken off again for a regular file.
  auto fd = openFollowing(p, shown, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return base::Fail(fd.error());
  if (::fstat(fd->get(), &st) != 0) return base::Fail(fsErrno(errno, shown));
  if (S_ISDIR(st.st_mode)) return base::Fail(opreg::Fail("not_a_file", "path", base::Sprintf(dirMessage, shown)));
  // A pipe or a device would stall the read or never end it.
  if (!S_ISREG(st.st_mode))
    return base::Fail(opreg::Fail("not_a_file", "path", base::Sprintf("%s is not a regular file", shown)));
  ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

fileResponse fileWorker::download() {
  auto p = at(req.Path, true);
  if (!p) return failure(p.error());
  struct stat st {};
  auto fd = openRegular(*p, req.Path, "%s is a directory; make an archive of it first", st);
  if (!fd) return failure(fd.error());
  auto file = std::make_shared<Fd>(std::move(*fd));
  // Runs after this function has returned, so the lambda shares ownership of the open file instead
  // of referring to a local.
  after = [file, out = stdoutFd] {
    base::Error err = streamFile(file->get(), out);
    file->reset();
    return err;
  };
  fileResponse r;
  r.Path = rel(p->abs);
  // The size at the time of opening. Transfers::Download holds the stream to it, so a file that
  // shrinks while it is being sent ends in an error there.
  r.Size = st.st_size;
  r.Mode = modeText(st.st_mode);
  r.ModTime = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  r.ContentType = contentTypeOf(p->abs);
  return r;
}

base::Error fileWorker::uploadDestinationCheck(const Place& p) {
  struct stat st {};
  // Links are not followed, so a dangling link counts as existing.
  if (::fstatat(p.dir.get(), p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return fsErrno(errno, req.Path);
  }
  // Tested before Overwrite, which cannot turn a directory into a file.
  if (S_ISDIR(st.st_mode)) return opreg::Fail("not_a_file", "path", base::Sprintf("%s is a directory", req.Path));
  // Only a request with Overwrite gets past here, and even then a link is refused: the rename
  // would replace the link itself and leave the file it points at untouched.
  if (!req.Overwrite) return opreg::Fail("already_exists", "path", base::Sprintf("%s already exists", req.Path));
  if (S_ISLNK(st.st_mode))
    return opreg::Fail("is_symlink", "path",
                       base::Sprintf("%s is a symbolic link; upload to the file it points at instead", req.Path));
  return {};
}

fileResponse fileWorker::upload() {
  auto p = at(req.Path, false);
  if (!p) return failure(p.error());
  if (base::Error err = uploadDestinationCheck(*p)) return failure(err);
  return req.Chunked ? uploadChunk(*p) : uploadWhole(*p);
}

// The bytes go into an unnamed file first (O_TMPFILE), so a worker killed
// mid-body leaves nothing behind; once they are all there it gets its
// ".kelvra-upload-*" name and is renamed over the destination. A file
// system without unnamed files gets the named one from the start (O_EXCL).
fileResponse fileWorker::uploadWhole(const Place& p) {
  // Sixteen random hex digits after the prefix. When the random bytes cannot be had the name is
  // empty, which openat and linkat refuse with ENOENT, so the upload fails instead of using a
  // predictable name.
  auto fresh = [] {
    unsigned char rnd[8];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return std::string();
    return ".kelvra-upload-" + hex(rnd, sizeof rnd);
  };
  // The temporary name goes on every way out but the rename.
  struct Leftover {
    int dir;
    std::string name;
    // An empty name means nothing to remove: none was given yet, or the rename has used it up.
    ~Leftover() {
      if (!name.empty()) ::unlinkat(dir, name.c_str(), 0);
    }
  } leftover{p.dir.get(), ""};
  // Opened in the destination's own directory because neither a link nor a rename can cross file
  // systems. The mode stays 0600 while the content is incomplete.
  Fd fd(::openat(p.dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  const bool unnamed = static_cast<bool>(fd);
  // These three are how a file system or kernel without O_TMPFILE answers; they lead to the named
  // file, anything else is a failure.
  if (!unnamed && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return failure(fsErrno(errno, req.Path));
  // Only a name already taken is worth another try, so leaving the loop without a file means eight
  // collisions.
  for (int attempt = 0; !unnamed && attempt < 8 && !fd; attempt++) {
    std::string tmp = fresh();
    fd = Fd(::openat(p.dir.get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) leftover.name = tmp;
    else if (errno != EEXIST) return failure(fsErrno(errno, req.Path));
  }
  if (!fd) return failure(fsErrno(EEXIST, req.Path));
  // On failure the unnamed file vanishes with its descriptor and a named one is unlinked by
  // leftover.
  auto n = payload->copyTo(fd.get());
  if (!n) return failure(fsError(n.error(), req.Path));
  // Set explicitly because the mode given to openat is narrowed by the umask; fchmod's is not.
  if (::fchmod(fd.get(), 0644) != 0) return failure(fsErrno(errno, req.Path));
  if (unnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    for (int attempt = 0; attempt < 8 && leftover.name.empty(); attempt++) {
      std::string tmp = fresh();
      // Following the /proc link names the open file without the privilege that linking a bare
      // descriptor takes. linkat never replaces an existing name, which is why the destination is
      // reached by a rename in a second step.
      if (::linkat(AT_FDCWD, self.c_str(), p.dir.get(), tmp.c_str(), AT_SYMLINK_FOLLOW) == 0) leftover.name = tmp;
      else if (errno != EEXIST) return failure(fsErrno(errno, req.Path));
    }
    if (leftover.name.empty()) return failure(fsErrno(EEXIST, req.Path));
  }
  // Closed before the rename so that a write error reported only at close leaves the destination
  // as it was.
  if (int e = fd.reset()) return failure(fsErrno(e, req.Path));
  if (::renameat(p.dir.get(), leftover.name.c_str(), p.dir.get(), p.name.c_str()) != 0)
    return failure(fsErrno(errno, req.Path));
  leftover.name.clear();
  fileResponse r;
  r.Path = rel(p.abs);
  r.Size = r.Offset = *n;
  r.Complete = true;
  return r;
}

// Appends one chunk to the part file under a lock, and renames the file over the destination when
// the chunk is the final one.
fileResponse fileWorker::uploadChunk(const Place& p) {
  const std::string part = partPath(p.name);
  const size_t slash = p.abs.rfind('/');
  const std::string partShown = rel(p.abs.substr(0, slash) + "/" + part);
  auto inTheWay = [&] {
    return failure(opreg::Fail("not_a_file", "path",
                               base::Sprintf("%s is in the way of this upload and is not a file", partShown)));
  };
  struct stat st {};
  // Looked at before the open so that a pipe, device or link in the part file's place is not
  // opened at all.
  if (::fstatat(p.dir.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return inTheWay();
  } else if (errno != ENOENT) {
    return failure(fsErrno(errno, req.Path));
  }
  // Covers a change since the look above: O_NOFOLLOW makes a link fail with ELOOP, and O_NONBLOCK
  // makes a pipe without a reader fail with ENXIO instead of waiting. The fstat below catches what
  // opens all the same.
  Fd fd(::openat(p.dir.get(), part.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return errno == ELOOP || errno == ENXIO ? inTheWay() : failure(fsErrno(errno, req.Path));
  if (::fstat(fd.get(), &st) != 0) return failure(fsErrno(errno, req.Path));
  if (!S_ISREG(st.st_mode)) return inTheWay();
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  int rc;
  // Two chunks for the same file must not interleave. The wait may be long and a signal may
  // interrupt it, hence the loop.
  do rc = ::flock(fd.get(), LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) return failure(fsErrno(errno, req.Path));
  // Read again under the lock: another chunk may have grown the file while this one waited.
  if (::fstat(fd.get(), &st) != 0) return failure(fsErrno(errno, req.Path));
  int64_t size = st.st_size;
  // With 4096 bytes in the part file, offset 4096 appends, offset 0 throws them away and starts
  // over, and 3000 or 5000 is refused with 4096 in the message.
  if (req.Offset == 0) {
    if (::ftruncate(fd.get(), 0) != 0) return failure(fsErrno(errno, req.Path));
    size = 0;
  } else if (req.Offset != size) {
    return failure(opreg::Fail(
        "offset_mismatch", "offset",
        base::Sprintf("this upload is at %d bytes, not %d; ask for the offset and send from there", size, req.Offset)));
  }
  if (::lseek(fd.get(), 0, SEEK_END) < 0) return failure(fsErrno(errno, req.Path));
  auto n = payload->copyTo(fd.get());
  // The part file stays, with whatever arrived; uploadOffset then tells the sender where to go on.
  if (!n) return failure(fsError(n.error(), req.Path));
  if (req.Final && ::fchmod(fd.get(), 0644) != 0) return failure(fsErrno(errno, req.Path));
  if (int e = fd.reset()) return failure(fsErrno(e, req.Path));
  fileResponse r;
  r.Path = rel(p.abs);
  // A chunk of 1000 bytes at 4096 answers 5096, the offset the next chunk has to name.
  r.Size = r.Offset = size + *n;
  if (req.Final) {
    if (::renameat(p.dir.get(), part.c_str(), p.dir.get(), p.name.c_str()) != 0)
      return failure(fsErrno(errno, req.Path));
    r.Complete = true;
  }
  return r;
}

fileResponse fileWorker::uploadOffset() {
  // Resolved separately from at() so that the answer can name the path even when its directory
  // does not exist yet.
  auto abs = resolveInHome(home, req.Path, false);
  if (!abs) return failure(abs.error());
  fileResponse r;
  r.Path = rel(*abs);
  auto p = at(req.Path, false);
  if (!p) {
    // A directory that does not exist holds no upload yet.
    if (const auto* f = base::As<opreg::Failure>(p.error()); f && f->Code == "not_found") return r;
    return failure(p.error());
  }
  struct stat st {};
  // The part file is asked first: during an overwriting upload both files exist, and the
  // unfinished one decides the offset. With neither, the zero offset tells the sender to begin.
  if (::fstatat(p->dir.get(), partPath(p->name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    r.Offset = r.Size = st.st_size;
  } else if (::fstatat(p->dir.get(), p->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
    // Offset stays 0 here; Complete is what tells a finished file from an upload not begun.
    r.Size = st.st_size;
    r.Complete = true;
  }
  return r;
}

// ---- the service ----------------------------------------------------------------------

base::Error Transfers::Download(const base::Context&, const stream::TransferRequest& req,
                                const std::function<void(const stream::TransferMeta&)>& start,
                                const stream::ByteSink& sink) {
  opreg::Ctx ctx{.Actor = req.Actor};
  auto t = filesRequestFor(ctx, req.Account, "download", req.Path, req.MoveStaging);
  if (!t) return t.error();
  t->request.Path = req.Path;
  // The announced size becomes the response's length: the bytes after the
  // answer are held to it, so no worker can run past the body into the
  // connection, and a short stream ends with an error (the connection is
  // then closed rather than left waiting for the rest).
  int64_t announced = 0, sent = 0;
  auto answer = runFileWorker(nullptr, t->account, t->request, Payload(),
                              [&](const fileResponse& a) -> base::Result<StreamSink> {
                                // Runs once the answer is in and before any of the file's bytes,
                                // so start sees name and size first. The returned sink counts in
                                // locals of this function, which runFileWorker's call does not
                                // outlive.
                                announced = a.Size;
                                start({.Name = lastElement(a.Path),
                                       .Size = a.Size,
                                       .ContentType = a.ContentType,
                                       .Mode = a.Mode});
                                return StreamSink([&](std::string_view d) -> base::Error {
                                  // With 10 bytes announced and 8 sent, a piece of 5 passes on 2
                                  // and then fails, so the caller gets exactly 10.
                                  if (announced > 0 && sent + static_cast<int64_t>(d.size()) > announced) {
                                    (void)sink(d.substr(0, static_cast<size_t>(announced - sent)));
                                    sent = announced;
                                    return base::Errorf("the file worker sent more than the %d bytes it announced",
                                                        announced);
                                  }
                                  sent += static_cast<int64_t>(d.size());
                                  return sink(d);
                                });
                              });
  if (!answer) return answer.error();
  // The worker ended without an error of its own, yet too few bytes came; without this a truncated
  // file would pass as complete.
  if (announced > 0 && sent < announced)
    return base::Errorf("the download ended after %d of its %d bytes", sent, announced);
  return {};
}

base::Result<stream::TransferMeta> Transfers::Upload(const base::Context&, const stream::TransferRequest& req,
                                                     const stream::ByteSource& body) {
  opreg::Ctx ctx{.Actor = req.Actor};
  auto t = filesRequestFor(ctx, req.Account, "upload", req.Path, req.MoveStaging);
  if (!t) return base::Fail(t.error());
  t->request.Path = req.Path;
  t->request.Overwrite = req.Overwrite;
  // The presence of an offset, not its value, selects the chunked form: 0 opens a chunked upload,
  // while no offset sends the whole file and leaves Final unused.
  if (req.Offset) {
    t->request.Chunked = true;
    t->request.Offset = *req.Offset;
    t->request.Final = req.Final;
  }
  // Nothing follows an upload's answer, so the consumer is empty.
  auto a = runFileWorker(nullptr, t->account, t->request, Payload(body), StreamConsumer());
  if (!a) return base::Fail(a.error());
  return stream::TransferMeta{
      .Name = lastElement(a->Path), .Size = a->Size, .Mode = a->Mode, .Offset = a->Offset, .Complete = a->Complete};
}

base::Result<stream::TransferMeta> Transfers::UploadOffset(const base::Context&, const stream::TransferRequest& req) {
  opreg::Ctx ctx{.Actor = req.Actor};
  auto t = filesRequestFor(ctx, req.Account, "upload-offset", "", false);
  if (!t) return base::Fail(t.error());
  // The path travels only in the request here; the worker resolves it inside the home.
  t->request.Path = req.Path;
  auto a = runFileWorker(nullptr, t->account, t->request, Payload(), StreamConsumer());
  if (!a) return base::Fail(a.error());
  return stream::TransferMeta{
      .Name = lastElement(a->Path), .Size = a->Size, .Offset = a->Offset, .Complete = a->Complete};
}

}  // namespace kelvra::files
