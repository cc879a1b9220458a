#include "files/worker.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <re2/re2.h>

#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "state/scope.hpp"
#include "sys/account.hpp"
#include "sys/host.hpp"
#include "sys/process.hpp"
#include "textfmt/text.hpp"

namespace kelvra::files {

namespace {

const re2::RE2& accountNamePattern() {
  static const re2::RE2 re("^[a-z][a-z0-9]{2,15}$");
  return re;
}

base::Error writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t r = ::write(fd, data.data(), data.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Errno(errno);
    }
    data.remove_prefix(static_cast<size_t>(r));
  }
  return {};
}

base::Error writeJSONLine(int fd, const fileResponse& r) { return writeAll(fd, base::ToJSON(r) + "\n"); }

fileResponse failure(const base::Error& err) {
  fileResponse r;
  if (const auto* f = base::As<opreg::Failure>(err)) {
    opreg::Failure copy;
    copy.Code = f->Code;
    copy.Field = f->Field;
    copy.Message = f->Message;
    r.Error = std::move(copy);
  } else {
    opreg::Failure copy;
    copy.Code = "file_operation_failed";
    copy.Message = err.Message();
    r.Error = std::move(copy);
  }
  return r;
}

base::Error toError(const opreg::Failure& f) { return opreg::Fail(f.Code, f.Field, f.Message); }

// The failure of a file-system error on the caller's path.
base::Error fsError(int e, std::string_view shown) {
  switch (e) {
    case ENOENT: return opreg::Fail("not_found", "path", base::Sprintf("%s does not exist", shown));
    case EACCES:
    case EPERM: return opreg::Fail("permission_denied", "path", base::Sprintf("%s: permission denied", shown));
    case EMFILE:
    case ENFILE: return opreg::Fail("too_many_files", "path", base::Sprintf("%s: too many open files", shown));
    default: return opreg::Fail("file_operation_failed", "path", base::Sprintf("%s: %v", shown, base::Errno(e)));
  }
}

std::string contentType(std::string_view path) {
  if (path.ends_with(".gz")) return "application/gzip";
  if (path.ends_with(".sql")) return "application/sql";
  return "application/octet-stream";
}

struct fileWorker {
  fileRequest req;
  int out = -1;
  std::string home;
  bool caged = false;
  int afterFd = -1;  // the download's open file, streamed after the answer

  fileResponse run() {
    std::string marker;
    if (auto m = base::ReadFile("/run/kelvra/cage/user")) marker = std::string(base::ascii::TrimSpace(*m));
    caged = !marker.empty() && marker == req.Account;
    if (req.RequireCage && !caged)
      return failure(opreg::Fail(
          "cage_missing", "",
          base::Sprintf("this node isolates accounts, but no cage was built for %s — an administrator can repair it "
                        "with `kelvctl reconcile`",
                        req.Account)));
    char resolved[PATH_MAX];
    if (::realpath(req.Home.c_str(), resolved) == nullptr)
      return failure(opreg::Fail("home_missing", "",
                                 base::Sprintf("the home directory of %s is not reachable", req.Account)));
    home = resolved;
    if (req.Mode == "download") return download();
    return failure(opreg::Fail("invalid_parameter", "mode", base::Sprintf("%q is not a file operation", req.Mode)));
  }

  fileResponse download() {
    const std::string& p = req.Path;
    if (p.starts_with('~'))
      return failure(opreg::Fail("invalid_path", "path",
                                 base::Sprintf("paths are relative to your home directory; %q is not one", p)));
    std::string rel;
    size_t start = 0;
    while (start <= p.size()) {
      size_t slash = p.find('/', start);
      std::string_view seg = std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      if (seg == "..") return failure(opreg::Fail("invalid_path", "path", base::Sprintf("%q leaves your home directory", p)));
      if (!seg.empty() && seg != ".") rel += (rel.empty() ? "" : "/") + std::string(seg);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    int homeFd = ::open(home.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (homeFd < 0)
      return failure(opreg::Fail("home_missing", "",
                                 base::Sprintf("the home directory of %s is not reachable", req.Account)));
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    int fd = static_cast<int>(::syscall(SYS_openat2, homeFd, rel.empty() ? "." : rel.c_str(), &how, sizeof how));
    int e = errno;
    ::close(homeFd);
    if (fd < 0) {
      if (e == EXDEV || e == ELOOP)
        return failure(opreg::Fail("invalid_path", "path",
                                   base::Sprintf("%q leads outside your home directory through a symbolic link", p)));
      return failure(fsError(e, p));
    }
    struct stat st{};
    if (::fstat(fd, &st) != 0) {
      e = errno;
      ::close(fd);
      return failure(fsError(e, p));
    }
    if (S_ISDIR(st.st_mode)) {
      ::close(fd);
      return failure(
          opreg::Fail("not_a_file", "path", base::Sprintf("%s is a directory; make an archive of it first", p)));
    }
    if (!S_ISREG(st.st_mode)) {  // a fifo or a device would stall or never end the transfer
      ::close(fd);
      return failure(opreg::Fail("not_a_file", "path", base::Sprintf("%s is not a regular file", p)));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    afterFd = fd;
    fileResponse r;
    r.Path = rel;
    r.Size = st.st_size;
    r.Mode = base::Sprintf("%04o", static_cast<int64_t>(st.st_mode & 07777));
    r.ModTime = base::Time::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    r.ContentType = contentType(rel);
    return r;
  }

  base::Error after() {
    if (afterFd < 0) return {};
    std::vector<char> buf(262144);
    base::Error err;
    while (true) {
      ssize_t n = ::read(afterFd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = base::Errno(errno);
        break;
      }
      if (n == 0) break;
      if ((err = writeAll(out, {buf.data(), static_cast<size_t>(n)}))) break;
    }
    ::close(afterFd);
    afterFd = -1;
    return err;
  }
};

}  // namespace

std::string workerProgram() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/usr/bin/kelvctl";
  return std::string(buf, static_cast<size_t>(n));
}

base::Result<FilesTarget> filesRequestFor(const opreg::Ctx& ctx, std::string_view account, std::string_view mode,
                                          std::string_view path, bool move) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto scope = state::scopeAccount(ctx, account);
  if (!scope) return base::Fail(scope.error());
  const state::Account& a = scope->Account;
  bool staging = false;
  if (move && !path.empty()) {
    std::string clean = base::CleanPath("/" + std::string(path));
    staging = clean == "/.kelvra-move" || clean.starts_with("/.kelvra-move/");
  }
  if (a.State == "suspended" && !staging)
    return base::Fail(opreg::Fail("account_suspended", "account", base::Sprintf("account %s is suspended", a.Username)));
  FilesTarget t{.account = a};
  t.request.Mode = std::string(mode);
  t.request.Account = a.Username;
  t.request.Home = "/home/" + a.Username;
  t.request.RequireCage = scope->Node.IsolationEnabled();
  return t;
}

base::Result<fileResponse> runFileWorker(const opreg::Ctx* ctx, const state::Account& account,
                                         const fileRequest& req, const StreamConsumer& consume) {
  const std::string& user = account.Username;
  if (!re2::RE2::FullMatch(user, accountNamePattern()))
    return base::Fail(opreg::Fail("invalid_parameter", "account", base::Sprintf("%q is not a valid account name", user)));
  const std::string requestLine = base::ToJSON(req) + "\n";

  std::string line;
  bool haveLine = false, decoded = false;
  fileResponse answer;
  StreamSink sink;
  bool sinking = false;
  base::Error readErr;
  int64_t copied = 0;
  pid_t pid = -1;

  sys::Command cmd{.program = "su",
                   .args = {"-s", "/bin/sh", "-l", user, "-c", "exec " + workerProgram() + " files-worker"},
                   .env = std::vector<std::string>{"HOME=/home/" + user, "USER=" + user,
                                                   "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "LANG=C.UTF-8"},
                   .input = requestLine,
                   .out = sys::Stream::Capture,
                   .err = sys::Stream::Capture};
  cmd.started = [&](pid_t p) {
    pid = p;
    sys::placeInAccountSlice(p, user);
  };
  auto stopWorker = [&] {
    if (pid > 0) ::kill(pid, SIGKILL);
  };
  cmd.out_sink = [&](std::string_view data) {
    if (!haveLine) {
      size_t nl = data.find('\n');
      line.append(data.substr(0, nl == std::string_view::npos ? data.size() : nl + 1));
      if (nl == std::string_view::npos) return;
      haveLine = true;
      data.remove_prefix(nl + 1);
      if (base::UnmarshalJSON(std::string_view(line).substr(0, line.size() - 1), answer)) decoded = true;
      if (decoded && !answer.Error && consume) {
        auto s = consume(answer);
        if (!s) {
          readErr = s.error();
          stopWorker();
        } else if (*s) {
          sink = std::move(*s);
          sinking = true;
        }
      }
    }
    if (!sinking || data.empty() || readErr) return;
    if (base::Error err = sink(data)) {
      readErr = err;
      sinking = false;
      stopWorker();
      return;
    }
    copied += static_cast<int64_t>(data.size());
  };
  sys::Completed done = sys::Execute(cmd);
  sys::removeAccountSliceScope(user);

  // The worker's notes: non-empty trimmed lines while under 4096 bytes.
  std::string kept;
  for (std::string_view rest = done.errout; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view l = base::ascii::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (l.empty() || kept.size() >= 4096) continue;
    kept += std::string(l) + "\n";
  }
  if (!haveLine && !line.empty() && !decoded) decoded = static_cast<bool>(base::UnmarshalJSON(line, answer));
  if (!decoded) {
    std::string reason(base::ascii::TrimSpace(kept));
    if (reason.empty() && done.err) reason = done.err.Message();
    if (reason.empty()) reason = "the file worker produced no answer";
    return base::Fail(opreg::Fail("file_worker_failed", "",
                                  base::Sprintf("file operation for %s failed: %s", user, textfmt::firstLine(reason))));
  }
  if (answer.Error) return base::Fail(toError(*answer.Error));
  if (readErr) return base::Fail(readErr);
  if (consume && copied > 0) answer.Size = copied;
  if (ctx)
    for (std::string_view rest = kept; !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view l = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (!l.empty()) ctx->Warnf("%s", l);
    }
  return answer;
}

base::Error serveFilesWorker(int in, int out, int) {
  std::string line;
  char c[4096];
  bool any = false;
  while (true) {
    ssize_t n = ::read(in, c, sizeof c);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (!any) return base::Errorf("files-worker: no request on stdin: %w", base::Errno(errno));
      break;
    }
    if (n == 0) break;
    any = true;
    std::string_view chunk(c, static_cast<size_t>(n));
    size_t nl = chunk.find('\n');
    line.append(chunk.substr(0, nl));
    if (nl != std::string_view::npos) break;
  }
  if (!any) return base::Errorf("files-worker: no request on stdin: %w", base::New("EOF"));
  fileWorker w;
  if (auto r = base::UnmarshalJSON(line, w.req); !r) return base::Errorf("files-worker: malformed request: %w", r.error());
  w.out = out;
  fileResponse answer = w.run();
  answer.Caged = w.caged;
  base::Error err = writeJSONLine(out, answer);
  if (answer.Error || err) {
    if (w.afterFd >= 0) ::close(w.afterFd);
    return err;
  }
  return w.after();
}

base::Error RunFilesWorker(int in, int out, int err) {
  if (::getuid() == 0) return base::New("files-worker must not run as root; it is started by kelvctl through su");
  return serveFilesWorker(in, out, err);
}

}  // namespace kelvra::files
