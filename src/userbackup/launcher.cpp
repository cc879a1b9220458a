#include "userbackup/launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>

#include "sys/runas.hpp"
#include "base/fd.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "opreg/failure.hpp"
#include "sys/account.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"

namespace kelvra::userbackup {

namespace {

std::mutex& seamMu() {
  static std::mutex mu;
  return mu;
}
std::string& seamPath() {
  static std::string path;
  return path;
}

// A descriptor closed at most once, by whoever gets to it first.
using base::Fd;

bool makePipe(Fd& r, Fd& w) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  r = Fd(p[0]);
  w = Fd(p[1]);
  return true;
}

void relayLine(const opreg::Ctx& ctx, std::string_view line) {
  if (line.starts_with("log: ")) {
    ctx.Logf("%s", line.substr(5));
  } else if (line.starts_with("warn: ")) {
    ctx.Warnf("warning: %s", line.substr(6));
  } else if (!base::ascii::TrimSpace(line).empty()) {
    ctx.Logf("%s", line);
  }
}

}  // namespace

// ---- the payload ------------------------------------------------------------------

payloadReader::payloadReader(const archive::accountGather& g) {
  for (const auto& entry : g.Generated) entries_.push_back(&entry);  // a std::map: names in byte order
}

payloadReader::~payloadReader() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t payloadReader::Read(char* buf, size_t cap) {
  if (err) return -1;
  while (index_ < entries_.size()) {
    const auto& [name, e] = *entries_[index_];
    const int64_t size = e.File.empty() ? static_cast<int64_t>(e.Bytes.size()) : e.Size;
    if (offset_ >= size) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      opened_ = false;
      ++index_;
      offset_ = 0;
      continue;
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - offset_, static_cast<int64_t>(cap)));
    if (e.File.empty()) {
      std::copy_n(e.Bytes.data() + offset_, want, buf);
      offset_ += static_cast<int64_t>(want);
      return static_cast<ssize_t>(want);
    }
    if (!opened_) {
      opened_ = true;
      fd_ = ::open(e.File.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ < 0) {
        err = base::Errorf("reading %s: %w", name, base::PathError("open", e.File, errno));
        return -1;
      }
    }
    ssize_t n;
    do {
      n = ::read(fd_, buf, want);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      err = base::Errorf("reading %s: %w", name, base::PathError("read", e.File, errno));
      return -1;
    }
    if (n == 0) {
      err = base::Errorf("reading %s: %s shrank to %d of %d bytes", name, e.File, offset_, size);
      return -1;
    }
    offset_ += n;
    return n;
  }
  return 0;
}

base::Result<workerPayload> payloadOf(const archive::accountGather& g) {
  workerPayload p;
  for (const auto& [name, e] : g.Generated) {
    p.files.push_back(workerFile{.Name = name,
                                 .Mode = name.ends_with(".zone") ? 0644 : 0600,
                                 .Size = e.File.empty() ? static_cast<int64_t>(e.Bytes.size()) : e.Size});
  }
  p.reader = std::make_unique<payloadReader>(g);
  return p;
}

// ---- the log relay ----------------------------------------------------------------

void relayWorkerLog(const opreg::Ctx& ctx, int fd) {
  std::string line;  // never more than kWorkerLineMax
  bool cutting = false;  // inside a line already cut: drop up to its newline
  char piece[4096];
  auto overflow = [&] {
    relayLine(ctx, line);
    line.clear();
    cutting = true;
    ctx.Warnf("warning: the backup worker printed a line longer than %d bytes; the rest of it was dropped",
              kWorkerLineMax);
  };
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view got(piece, static_cast<size_t>(n));
    while (!got.empty()) {
      const size_t nl = got.find('\n');
      const std::string_view part = got.substr(0, nl);
      if (!cutting) {
        const size_t room = kWorkerLineMax - line.size();
        line.append(part.substr(0, room));
        if (part.size() > room) overflow();
      }
      if (nl == std::string_view::npos) break;
      if (!cutting) relayLine(ctx, line);
      line.clear();
      cutting = false;
      got.remove_prefix(nl + 1);
    }
  }
  if (!cutting && !line.empty()) relayLine(ctx, line);
}

// ---- the launch -------------------------------------------------------------------

std::string workerExecutable() {
  {
    std::lock_guard lock(seamMu());
    if (!seamPath().empty()) return seamPath();
  }
  auto self = sys::SelfExecutable();
  return self ? *self : "/usr/bin/kelvctl";
}

void setWorkerExecutableForTesting(std::string path) {
  std::lock_guard lock(seamMu());
  seamPath() = std::move(path);
}

base::Result<workerResult> runUserWorker(opreg::Ctx& ctx, const state::Account& account,
                                         const workerControl& control, payloadReader* payload,
                                         const archiveSink& archive) {
  const std::string& user = account.Username;
  auto ids = sys::userIDs(user);
  if (!ids) return base::Fail(ids.error());
  const std::string program = workerExecutable();

  Fd ctlR, ctlW, resR, resW, errR, errW;
  if (!makePipe(ctlR, ctlW) || !makePipe(resR, resW) || !makePipe(errR, errW)) return base::Fail(base::Errno(errno));

  // The companions. Each owns its own pipe end; the launcher reads what they
  // recorded only after joining them.
  std::thread writer([&, doc = base::ToJSON(control) + "\n"] {
    sys::PipeSignalGuard guard;  // a worker that never reads makes this EPIPE, not SIGPIPE
    (void)sys::WriteAll(ctlW.get(), doc);
    ctlW.reset();
  });
  std::string resultText;
  bool resultTooLong = false;
  base::Error resultReadErr;
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(resR.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        resultReadErr = base::Errno(errno);
        break;
      }
      if (n == 0) break;
      // Past the limit the rest is drained and dropped, so the worker never
      // blocks on a full pipe.
      if (resultText.size() + static_cast<size_t>(n) > kWorkerResultMax)
        resultTooLong = true;
      else
        resultText.append(buf, static_cast<size_t>(n));
    }
    resR.reset();
  });
  std::thread relay([&] {
    relayWorkerLog(ctx, errR.get());
    errR.reset();
  });

  base::Error archiveErr;
  sys::Command cmd{.program = program,
                   .args = {"userbackup-worker"},
                   .env = std::vector<std::string>{"HOME=/home/" + user, "USER=" + user,
                                                   "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                                                   "LANG=C.UTF-8"},
                   .err = sys::Stream::File,
                   .file = errW.get(),
                   .uid = ids->uid,
                   .gid = ids->gid,
                   .supplementary_gid = ids->gid,
                   .dir = "/home/" + user};
  cmd.extra_fds = {ctlR.get(), resW.get()};
  // The worker and its rclone reach the destination's name only at the
  // addresses checked before the run.
  cmd.resolve_only = control.Resolve;
  if (payload) cmd.input_source = [payload](char* buf, size_t cap) { return payload->Read(buf, cap); };
  // The worker leads a process group of its own, so a sink that refuses the
  // stream ends it with its rclone at once; a descendant that left the group
  // keeps the pipes for at most the grace.
  cmd.new_group = true;
  cmd.pipe_grace = base::Duration{10LL * 1000000000LL};
  // The run's limit, a cancel and a sink that refuses the stream end the
  // worker's whole group with its rclone. Shared with the clock's callback,
  // which may still run on the clock's thread after this call has returned.
  auto stop = std::make_shared<sys::RunStop>();
  // Her stream may rightly take hours, but not stall: a worker she stopped,
  // or a destination that went quiet, ends once nothing came for the bound.
  // A backup's worker reports its progress on its standard output.
  const bool progress = !archive && control.Mode == "create";
  if (archive || progress) {
    cmd.idle = fetchIdleBound();
    cmd.out = sys::Stream::Capture;
    cmd.out_sink = [&](std::string_view chunk) {
      if (archiveErr || !archive) return;
      archiveErr = archive(chunk);
      if (archiveErr) stop->Stop();
    };
  }
  const base::Context clock = ctx.Context();
  if (auto deadline = clock.Deadline()) cmd.deadline = *deadline;
  const uint64_t watch = clock.OnDone([stop] { stop->Stop(); });
  if (clock.Done()) stop->Stop();
  bool placed = false;
  cmd.started = [&](pid_t pid) {
    ctlR.reset();
    resW.reset();
    errW.reset();
    sys::placeInAccountSlice(pid, user);
    placed = true;
  };
  // In her cage when the node isolates accounts, like every program of hers:
  // a process of her uid outside it would open the machine's tree to her
  // through /proc/<pid>/root.
  sys::Completed run = sys::runAsAccountUser(user, cmd, stop.get());
  clock.Unregister(watch);
  // A start that failed leaves the worker's ends here: closing them ends the companions.
  ctlR.reset();
  resW.reset();
  errW.reset();
  writer.join();
  reader.join();
  relay.join();
  if (placed) sys::removeAccountSliceScope(user);

  if (!placed) return base::Fail(run.err);
  workerResult result;
  base::Error decodeErr = resultReadErr;
  if (!decodeErr && resultTooLong)
    decodeErr = base::Errorf("the result document is larger than %d bytes", kWorkerResultMax);
  if (!decodeErr && !base::ascii::TrimSpace(resultText).empty()) {
    if (auto r = base::UnmarshalJSON(resultText, result); !r) {
      decodeErr = r.error();
      result = workerResult{};
    }
  }
  // The node's own refusal of the stream is the reason, whatever the killed
  // worker said.
  if (archiveErr) return base::Fail(archiveErr);
  if (run.idled)
    return base::Fail(opreg::Fail("backup_failed", "",
                                  base::Sprintf(progress ? "the backup worker of %s made no progress for %s and was stopped"
                                                         : "the backup worker of %s sent nothing for %s and was stopped",
                                                user, cmd.idle.String())));
  if (!result.Error.empty()) return base::Fail(opreg::Fail("backup_failed", "", result.Error));
  base::Error failed = run.err;
  if (!failed && payload && payload->err) failed = payload->err;
  if (!failed && run.input_err) failed = base::Errorf("writing the payload: %w", run.input_err);
  if (failed) return base::Fail(base::Errorf("the backup worker failed: %w", failed));
  if (decodeErr) return base::Fail(base::Errorf("the backup worker returned nothing readable: %w", decodeErr));
  return result;
}

base::Duration& fetchIdleBound() {
  static base::Duration bound(10 * base::Duration::Minute);
  return bound;
}

}  // namespace kelvra::userbackup
