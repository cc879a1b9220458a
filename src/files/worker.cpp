/*
 * Carries out one file operation in a separate process that runs as the account. The root side
 * sends the request as one line of JSON, with an upload's payload behind it on the same stream,
 * and gets back one line of JSON that may be followed by raw bytes. The worker side reads that
 * line, pins the home directory as homeFd and calls the handler for the mode. Handlers reach files
 * through at, openFollowing and openBeneath, which resolve paths below homeFd. runFileWorker
 * settles the outcome only after the worker has ended.
 */
#include "files/worker.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "files/fileworker.hpp"
#include "files/home.hpp"
#include "files/launch.hpp"
#include "files/support.hpp"
#include "state/scope.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::files {

namespace {

// The modes the worker serves; every other mode is refused.
constexpr WorkerMode kModes[] = {
    {"download", &fileWorker::download},
    {"upload", &fileWorker::upload},
    {"upload-offset", &fileWorker::uploadOffset},
    {"list", &fileWorker::list},
    {"read", &fileWorker::read},
    {"write", &fileWorker::write},
    {"mkdir", &fileWorker::mkdir},
    {"remove", &fileWorker::remove},
    {"rename", &fileWorker::rename},
    {"chmod", &fileWorker::chmod},
    {"extract", &fileWorker::extract},
    {"compress", &fileWorker::compress},
    {"perms-repair", &fileWorker::permsRepair},
    {"trash-list", &fileWorker::trashList},
    {"trash-restore", &fileWorker::trashRestore},
    {"trash-empty", &fileWorker::trashEmpty},
    {"trash-purge", &fileWorker::trashPurge},
};

// The modes whose answer comes after a bounded piece of work (one directory
// read, one file opened, read or written within the editor's limit): their
// worker must begin its answer within the answer limit of its start. The
// others may rightly work for long (an extraction, a recursive removal, an
// upload that takes its payload first).
bool answersPromptly(std::string_view mode) {
  for (std::string_view m : {"list", "read", "write", "mkdir", "download", "upload-offset", "trash-list"})
    if (mode == m) return true;
  return false;
}

// For failures of the worker itself, as opposed to errors it answered with. The reason may be
// several lines of kept notes, so it goes through firstLine.
base::Error workerFailed(std::string_view user, std::string_view reason) {
  return opreg::Fail("file_worker_failed", "",
                     base::Sprintf("file operation for %s failed: %s", user, textfmt::firstLine(reason)));
}

// Whether a path of an answer names something inside the home: relative,
// without a ".." element.
bool insideHome(std::string_view p) {
  // Whole elements are compared, so "a/..b" passes while "a/../b" does not. An empty path stands
  // for the home itself and passes.
  if (p.starts_with('/')) return false;
  for (size_t start = 0; start <= p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    if (p.substr(start, slash - start) == "..") return false;
    start = slash + 1;
  }
  return true;
}

// The worker's notes: trimmed non-empty lines while the kept text is under
// 4096 bytes (the line crossing the mark is kept); a line is cut at 64 KiB.
void keepNote(std::string& kept, std::string_view line) {
  std::string_view l = base::ascii::TrimSpace(line);
  if (l.empty() || kept.size() >= 4096) return;
  kept.append(l);
  kept += '\n';
}

}  // namespace

// Chunks end anywhere, so the unfinished tail waits in partial_: "ab\ncd" followed by "e\n" gives
// the lines "ab" and "cde".
void WorkerLines::feed(std::string_view chunk) {
  constexpr size_t kLongestLine = 64 << 10;
  while (!chunk.empty()) {
    size_t nl = chunk.find('\n');
    std::string_view piece = chunk.substr(0, nl);
    // Bytes past the limit are dropped, but the search for the line feed goes on, so the next line
    // starts where it should.
    if (partial_.size() < kLongestLine) partial_.append(piece.substr(0, kLongestLine - partial_.size()));
    if (nl == std::string_view::npos) break;
    if (each_) each_(partial_);
    partial_.clear();
    chunk.remove_prefix(nl + 1);
  }
}

// Hands over a last line that had no line feed. It belongs after the final chunk; called earlier,
// it would split a line in two.
void WorkerLines::end() {
  if (!partial_.empty() && each_) each_(partial_);
  partial_.clear();
}

// ---- the root side ----------------------------------------------------------------

std::string workerProgram() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/usr/bin/kelvctl";
  return std::string(buf, static_cast<size_t>(n));
}

bool isMoveStaging(std::string_view path, bool move) {
  if (!move || path.empty()) return false;
  // The path is cleaned before the comparison, so detours through "." or ".." do not affect the
  // result. The slash in the prefix keeps "/.kelvra-movement" from matching.
  std::string clean = base::CleanPath(path.starts_with('/') ? std::string(path) : "/" + std::string(path));
  return clean == "/.kelvra-move" || clean.starts_with("/.kelvra-move/");
}

// Checks for root, resolves the account within the caller's scope and refuses a suspended one
// unless the caller allows it.
base::Result<WorkerAccount> workerAccountFor(const opreg::Ctx& ctx, std::string_view account, bool suspendedOK) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = state::scopeAccount(ctx, account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& a = scope->Account;
  if (a.State == "suspended" && !suspendedOK)
    return base::Fail(opreg::Fail("account_suspended", "account", base::Sprintf("account %s is suspended", a.Username)));
  // The worker receives this flag in its request and checks it in checkCage before it touches the
  // home.
  return WorkerAccount{.account = a, .requireCage = scope->Node.Isolation == "full" || scope->Node.Isolation == "basic"};
}

base::Result<FilesTarget> filesRequestFor(const opreg::Ctx& ctx, std::string_view account, std::string_view mode,
                                          std::string_view path, bool move) {
  // The path only decides whether a suspended account is acceptable here. It is not passed to
  // workerRequest, so callers set the request's own path themselves.
  auto w = workerAccountFor(ctx, account, isMoveStaging(path, move));
  if (!w) return base::Fail(w.error());
  return FilesTarget{.account = w->account, .request = workerRequest<fileRequest>(*w, mode)};
}

// Starts the worker, decodes its answer line as soon as it is complete, passes the bytes behind it
// to the consumer's sink and, once the process has ended, picks the one error that explains a
// failure.
base::Result<fileResponse> runFileWorker(const opreg::Ctx* ctx, const state::Account& account, const fileRequest& req,
                                         const Payload& payload, const StreamConsumer& consume) {
  const std::string& user = account.Username;
  if (base::Error err = checkWorkerAccount(user)) return base::Fail(err);
  // The callbacks below capture these variables by reference while worker.run is going on, and the
  // checks after it read what they left behind.
  std::string kept;
  AnswerLine line(kMaxAnswerLine);
  bool decoded = false, outside = false;
  fileResponse answer;
  StreamSink sink;
  bool sinking = false;
  base::Error readErr;
  int64_t copied = 0;

  AccountWorker worker(user);
  // The line feed ends the request for the worker's readLine; without it the start of a payload
  // would be read as part of the JSON. Modes that may work for long get a zero answer limit.
  WorkerJob job{.word = "files-worker",
                .answerWithin = answersPromptly(req.Mode) ? workerLimits().answer : base::Duration(),
                .request = base::ToJSON(req) + "\n",
                .payload = payload,
                .note = [&](std::string_view l) { keepNote(kept, l); }};
  job.output = [&](std::string_view data) {
    // Once the line is too long the worker is being stopped, and whatever it still sends is
    // ignored.
    if (line.state() == AnswerLine::State::overlong) return;
    if (line.state() == AnswerLine::State::partial) {
      const AnswerLine::State state = line.take(data);
      if (state == AnswerLine::State::overlong) return worker.stop();
      if (state == AnswerLine::State::partial) return;
      // Decoding happens here and not after the run, because the consumer needs the answer before
      // the first byte of the body.
      if (!line.text().empty() && base::UnmarshalJSON(line.text(), answer)) decoded = true;
      line.release();
      if (decoded) {
        outside = !insideHome(answer.Path);
        for (const FileEntry& e : answer.Entries) outside = outside || !insideHome(e.Path);
        if (outside) {
          worker.stop();
          return;
        }
      }
      // The consumer is asked once, and only about an answer without an error. It may fail, which
      // stops the worker, return no sink, after which the body is discarded, or return the sink
      // for what follows.
      if (decoded && !answer.Error && consume) {
        auto s = consume(answer);
        if (!s) {
          readErr = s.error();
          worker.stop();
        } else if (*s) {
          sink = std::move(*s);
          sinking = true;
        }
      }
    }
    // The chunk that completed the line may already hold the start of the body, so control falls
    // through to here in the same call.
    if (!sinking || data.empty() || readErr) return;
    // After a failed write the sink is not called again, even if more output arrives before the
    // worker is gone.
    if (base::Error err = sink(data)) {
      readErr = err;
      sinking = false;
      worker.stop();
      return;
    }
    copied += static_cast<int64_t>(data.size());
  };
  const WorkerEnd end = worker.run(job);
  const sys::Completed& done = end.done;
  const base::Error& writeErr = end.writeErr;

  // The order of these checks matters. A worker that was stopped or cut off also leaves a missing
  // answer or a bad exit, so the actual cause has to be reported before those consequences.
  if (!end.started) return base::Fail(done.err);  // su could not be started: its own error
  // A cut body ends with the body's own error, whatever the killed worker said.
  if (end.cut) return base::Fail(writeErr);
  if (!end.late.empty()) return base::Fail(workerFailed(user, end.late));
  if (line.state() == AnswerLine::State::overlong)
    return base::Fail(workerFailed(user, "the file worker's answer is longer than 32 MiB"));
  if (outside)
    return base::Fail(workerFailed(user, "the file worker's answer names a path outside the home"));
  if (line.state() == AnswerLine::State::partial && !line.text().empty())
    decoded = static_cast<bool>(base::UnmarshalJSON(line.text(), answer));
  // Without an answer the worker's own notes explain most, then the way the process ended, and
  // last a fixed text.
  if (!decoded) {
    std::string reason(base::ascii::TrimSpace(kept));
    if (reason.empty() && done.err) reason = done.err.Message();
    if (reason.empty()) reason = "the file worker produced no answer";
    return base::Fail(workerFailed(user, reason));
  }
  // An error the worker answered with keeps its code and field, so the caller sees it as if the
  // operation had run in this process.
  if (answer.Error) return base::Fail(quotaDetail(account, opreg::Fail(answer.Error->Code, answer.Error->Field,
                                                                       answer.Error->Message)));
  if (readErr) return base::Fail(readErr);
  if (writeErr) return base::Fail(writeErr);
  // For a streamed body the size becomes the number of bytes the sink accepted, whatever the
  // answer line announced.
  if (consume && copied > 0) answer.Size = copied;
  // Notes become warnings only on success, and only when there is a context to take them.
  if (ctx)
    for (std::string_view rest = kept; !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view l = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!l.empty()) ctx->Warnf("%s", l);
    }
  return answer;
}

// ---- the worker side ------------------------------------------------------------------

base::Error writeJSONLine(int fd, base::Ref value) { return sys::WriteAll(fd, base::MarshalJSON(value) + "\n"); }

// A Failure found in the error keeps its code, field and message. Any other error gets the given
// code and no field.
opreg::Failure failureOf(const base::Error& err, std::string_view otherCode) {
  opreg::Failure f;
  if (const auto* got = base::As<opreg::Failure>(err)) {
    f.Code = got->Code;
    f.Field = got->Field;
    f.Message = got->Message;
  } else {
    f.Code = std::string(otherCode);
    f.Message = err.Message();
  }
  return f;
}

// Lets a handler return its error as an ordinary answer, so the root side still receives a line it
// can decode.
fileResponse failure(const base::Error& err) {
  fileResponse r;
  r.Error = failureOf(err, "file_operation_failed");
  return r;
}

// Returns the line with its line feed, or the unfinished rest at the end of input; the error "EOF"
// comes only when nothing was read. Bytes behind the line stay in buf_ for read and copyTo.
base::Result<std::string> LineReader::readLine() {
  std::string line;
  bool any = false;
  while (true) {
    if (pos_ < len_) {
      any = true;
      std::string_view avail(buf_ + pos_, len_ - pos_);
      size_t nl = avail.find('\n');
      size_t take = nl == std::string_view::npos ? avail.size() : nl + 1;
      line.append(avail.substr(0, take));
      pos_ += take;
      if (nl != std::string_view::npos) return line;
    }
    ssize_t n = ::read(fd_, buf_, sizeof buf_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (any) return line;
      return base::Fail(base::Errno(errno));
    }
    pos_ = 0;
    len_ = static_cast<size_t>(n);
    if (n == 0) {
      if (any) return line;
      return base::Fail(base::New("EOF"));
    }
  }
}

// Returns what is buffered first, even if that is less than n, and 0 at the end of input. Callers
// have to loop.
base::Result<size_t> LineReader::read(char* p, size_t n) {
  if (pos_ < len_) {
    size_t take = std::min(n, len_ - pos_);
    std::memcpy(p, buf_ + pos_, take);
    pos_ += take;
    return take;
  }
  while (true) {
    // A request at least as large as the buffer is read straight into the caller's memory. A
    // smaller one refills the buffer, and the call below then finds bytes there, so it recurses
    // only once.
    ssize_t r = n >= sizeof buf_ ? ::read(fd_, p, n) : ::read(fd_, buf_, sizeof buf_);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::Fail(base::Errno(errno));
    if (n >= sizeof buf_ || r == 0) return static_cast<size_t>(r);
    pos_ = 0;
    len_ = static_cast<size_t>(r);
    return read(p, n);
  }
}

base::Result<int64_t> LineReader::copyTo(int fd) {
  int64_t total = 0;
  // What readLine read ahead is the beginning of the payload and has to be written before anything
  // is taken from the descriptor.
  if (pos_ < len_) {
    if (base::Error e = sys::WriteAll(fd, {buf_ + pos_, len_ - pos_})) return base::Fail(e);
    total += static_cast<int64_t>(len_ - pos_);
    pos_ = len_ = 0;
  }
  bool spliceOk = true;
  std::vector<char> buf;
  while (true) {
    if (spliceOk) {
      // splice moves the data inside the kernel but needs a pipe on at least one side.
      ssize_t n = ::splice(fd_, nullptr, fd, nullptr, 1 << 20, SPLICE_F_MOVE);
      if (n > 0) {
        total += n;
        continue;
      }
      if (n == 0) return total;
      if (errno == EINTR) continue;
      // EINVAL and ENOSYS mean that splice does not work for these descriptors. Copying through a
      // buffer continues from the same position, and the bytes already moved remain in total.
      if (errno != EINVAL && errno != ENOSYS) return base::Fail(base::Errno(errno));
      spliceOk = false;
      buf.resize(1 << 20);
    }
    auto n = read(buf.data(), buf.size());
    if (!n) return base::Fail(n.error());
    if (*n == 0) return total;
    if (base::Error e = sys::WriteAll(fd, {buf.data(), *n})) return base::Fail(e);
    total += static_cast<int64_t>(*n);
  }
}

// The qualifier is needed because this method hides the function of the same name.
// serveFilesWorker later puts caged into the answer.
base::Error fileWorker::checkCage() { return files::checkCage(req.Account, req.RequireCage, caged); }

// With the home "/home/u1", "/home/u1/docs/a" becomes "docs/a". The home itself and "/home/u10/x"
// both give an empty string, so an empty result does not prove that the path was inside.
std::string fileWorker::rel(std::string_view abs) const {
  if (abs == home || !abs.starts_with(home + "/")) return "";
  return std::string(abs.substr(home.size() + 1));
}

// Returns a reference so that a test can set the flag and send openBeneath down its fallback.
bool& openat2RefusedForTesting() {
  static bool refused = false;
  return refused;
}

namespace {

// openBeneath without openat2: each component opened O_NOFOLLOW from the
// one before; the last with the caller's flags.
int openByComponents(int dirFd, const std::string& path, uint64_t flags) {
  Fd cur(::openat(dirFd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return -1;
  std::vector<std::string> parts;
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    std::string part = path.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    // Refused outright, since walking up could leave dirFd. EXDEV is also what openat2 reports for
    // an escape, so callers treat both alike.
    if (part == "..") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return ::openat(cur.get(), ".", static_cast<int>(flags) | O_CLOEXEC);
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    Fd next(::openat(cur.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      // O_PATH with O_NOFOLLOW takes a link itself, which then is no directory.
      struct stat st {};
      // Turns the error into the one openat2 gives for a refused link, so that callers can tell a
      // link from a plain file in the middle of a path. errno is tested first because fstatat may
      // overwrite it.
      if (errno == ENOTDIR && ::fstatat(cur.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        errno = ELOOP;
      return -1;
    }
    cur = std::move(next);
  }
  return ::openat(cur.get(), parts.back().c_str(), static_cast<int>(flags) | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

// Opens a path below dirFd under the given resolve flags. The fallback does not take those flags;
// it follows no link at all, not even one that stays inside the home.
int openBeneath(int dirFd, const std::string& path, uint64_t flags, uint64_t resolve) {
  if (!openat2RefusedForTesting()) {
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = resolve;
    // openat2 answers EAGAIN when a rename or a mount anywhere on the machine
    // raced a ".." it resolved: the resolution is simply tried again.
    int fd = -1;
    for (int tries = 0; tries < 64; tries++) {
      // openat2 rejects an empty path, so "." stands for the directory itself.
      fd = static_cast<int>(::syscall(SYS_openat2, dirFd, path.empty() ? "." : path.c_str(), &how, sizeof how));
      if (fd >= 0 || errno != EAGAIN) break;
    }
    // Only ENOSYS, a kernel without the call, leads to the fallback. Any other error is the real
    // answer and is returned with errno intact.
    if (fd >= 0 || errno != ENOSYS) return fd;
  }
  return openByComponents(dirFd, path, flags);
}

// The root side collects these lines through keepNote. A failed write is ignored, since a note
// must not fail the operation.
void fileWorker::note(std::string_view line) const { (void)sys::WriteAll(stderrFd, std::string(line) + "\n"); }

namespace {

base::Error linkOut(std::string_view shown) {
  return opreg::Fail("invalid_path", "path",
                     base::Sprintf("%q leads outside your home directory through a symbolic link", shown));
}

}  // namespace

// Splits a path into an open handle on its parent and the last name, so that handlers can act on
// the entry itself without resolving the path again. "docs/a.txt" gives the parent "docs" and the
// name "a.txt"; the home gives itself and ".".
base::Result<Place> fileWorker::at(const std::string& shown, bool mustExist) const {
  auto abs = resolveInHome(home, shown, mustExist);
  if (!abs) return base::Fail(abs.error());
  Place p{.abs = *abs};
  std::string relative = rel(*abs), parent;
  if (relative.empty()) {
    p.name = ".";
  } else {
    size_t slash = relative.rfind('/');
    parent = slash == std::string::npos ? "" : relative.substr(0, slash);
    p.name = slash == std::string::npos ? relative : relative.substr(slash + 1);
  }
  // Links on the way to the parent may be followed as long as they stay below the home.
  p.dir = Fd(openBeneath(homeFd.get(), parent, O_PATH | O_DIRECTORY, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS));
  if (!p.dir) {
    if (errno == ELOOP || errno == EXDEV) return base::Fail(linkOut(shown));
    return base::Fail(fsErrno(errno, shown));
  }
  return p;
}

base::Result<Fd> fileWorker::openFollowing(const Place& p, const std::string& shown, int flags) const {
  const uint64_t beneath = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // RESOLVE_BENEATH rejects every absolute link with EXDEV, even one that points back into the
  // home, so that error needs a second look.
  Fd fd(openBeneath(homeFd.get(), rel(p.abs), static_cast<uint64_t>(flags), beneath));
  if (!fd && errno == EXDEV) {
    // An absolute link: followed when where it leads lies in the home, and
    // then opened with no link at all on the way.
    char real[PATH_MAX];
    if (!::realpath(p.abs.c_str(), real)) return base::Fail(fsErrno(errno, shown));
    std::string target(real);
    if (target != home && !target.starts_with(home + "/")) return base::Fail(linkOut(shown));
    // The resolved path should contain no links any more. If one appears after realpath has
    // looked, this open fails with ELOOP instead of following it.
    fd = Fd(openBeneath(homeFd.get(), rel(target), static_cast<uint64_t>(flags), beneath | RESOLVE_NO_SYMLINKS));
  }
  if (!fd) {
    if (errno == ELOOP || errno == EXDEV) return base::Fail(linkOut(shown));
    return base::Fail(fsErrno(errno, shown));
  }
  return fd;
}

// The cage is checked before the home is touched, and home and homeFd are set before any handler
// runs, because the handlers depend on both.
fileResponse fileWorker::run() {
  if (base::Error err = checkCage()) return failure(err);
  char resolved[PATH_MAX];
  auto missing = [&] {
    return failure(
        opreg::Fail("home_missing", "", base::Sprintf("the home directory of %s is not reachable", req.Account)));
  };
  if (::realpath(req.Home.c_str(), resolved) == nullptr) return missing();
  // The home is stored with its links resolved, so that prefix comparisons against paths from
  // realpath hold.
  home = resolved;
  homeFd = Fd(::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!homeFd) return missing();
  for (const WorkerMode& m : kModes)
    if (m.name == req.Mode) return (this->*m.handler)();
  return failure(opreg::Fail("invalid_parameter", "mode", base::Sprintf("%q is not a file operation", req.Mode)));
}

base::Error serveFilesWorker(int in, int out, int err) {
  LineReader reader(in);
  auto line = reader.readLine();
  // Without a readable request there is no answer line; the error goes back to the caller of this
  // function instead.
  if (!line) return base::Errorf("files-worker: no request on stdin: %w", line.error());
  if (line->ends_with('\n')) line->pop_back();
  fileWorker w;
  if (auto r = base::UnmarshalJSON(*line, w.req); !r) return base::Errorf("files-worker: malformed request: %w", r.error());
  w.stdoutFd = out;
  w.stderrFd = err;
  // The payload has to come from this same reader, because its buffer may already hold the first
  // bytes after the request line.
  w.payload = &reader;
  fileResponse answer = w.run();
  answer.Caged = w.caged;
  base::Error written = writeJSONLine(out, base::RefOf(answer));
  // The answer line goes out first and w.after runs behind it, so anything it writes to the output
  // follows the line. It is skipped when the answer is an error or could not be written.
  if (answer.Error || written || !w.after) return written;
  return w.after();
}

base::Error RunFilesWorker(int in, int out, int err) {
  // The account's own permissions limit what the worker can do, and as root they would not apply.
  if (::getuid() == 0) return base::New("files-worker must not run as root; it is started by kelvctl through su");
  return serveFilesWorker(in, out, err);
}

}  // namespace kelvra::files
