#include "account/ftp_slices.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "account/account.hpp"
#include "account/ftp.hpp"
#include "account/ftp_waiting.hpp"
#include "base/fields.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "homedoor/door.hpp"
#include "state/account.hpp"
#include "sys/account.hpp"
#include "sys/files.hpp"
#include "sys/host.hpp"
#include "sys/systemd.hpp"

namespace kelvra::account {

namespace {

constexpr int kQuietMS = 100;        // the least time between two passes: a burst of writes is one wake
constexpr int kSettleMS = 250;       // the second look after a wake
constexpr int kFallbackMS = 15000;   // a pass without a wake
constexpr int kRewatchMS = 1000;     // how often a missing scoreboard is looked for
constexpr int kUnwokenMS = 1000;     // a pass of a daemon that writes no file at a login

// The daemon's group on the unified hierarchy, as /proc/<pid>/cgroup names
// it.
std::string daemonGroup(const sessionDaemon& d) { return "/system.slice/" + std::string(d.service); }

// What follows `prefix` on the first line of `text` that begins with it.
std::optional<std::string_view> afterLineStart(std::string_view text, std::string_view prefix) {
  for (size_t at = 0; at < text.size();) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line = text.substr(at, end - at);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
    at = end + 1;
  }
  return std::nullopt;
}

// The process's group on the unified hierarchy ("0::<path>"); empty once it
// is gone.
std::string unifiedGroup(int dir) {
  const std::optional<std::string> text = readProcFile(dir, "cgroup");
  const std::optional<std::string_view> group = text ? afterLineStart(*text, "0::") : std::nullopt;
  return group ? std::string(*group) : "";
}

void logLine(int fd, const std::string& line) { (void)!::write(fd, line.data(), line.size()); }

// Waits `ms` milliseconds.
void pause(int ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// Reads the waiting events; false when the watch is gone (the scoreboard was
// removed or replaced) and must be made again.
bool drainEvents(int in) {
  bool kept = true;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return kept;
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) kept = false;
      at += ssize_t(sizeof(inotify_event) + e->len);
    }
  }
}

}  // namespace

std::string daemonProcs(const sessionDaemon& d) {
  for (std::string_view root : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
    const std::string procs = paths::At(std::string(root) + daemonGroup(d) + "/cgroup.procs");
    if (::access(procs.c_str(), F_OK) == 0) return procs;
  }
  return "";
}

std::optional<std::string> readProcFile(int dir, const char* name) {
  homedoor::Fd fd(::openat(dir, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  auto text = homedoor::ReadOpened(fd.get(), name, 1 << 16);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// One pass that logs each move, and each failing session once; true when
// it dropped waiting connections that may still be going.
static bool passOnce(const sessionDaemon& d, std::set<pid_t>& complained, waitingGate& gate) {
  std::set<pid_t> failing;
  if (d.boundsWaiting)
    for (const std::string& line : dropWaitingSessions(d, gate)) logLine(1, line);
  for (const ftpSessionMove& m : moveSessions(d)) {
    if (m.moved)
      logLine(1, base::Sprintf("[kelvra] %s %d of %s moved into kelvra-%s.slice\n", d.session, int64_t(m.pid),
                               m.account, m.account));
    if (!m.err) continue;
    failing.insert(m.pid);
    if (!complained.contains(m.pid))
      logLine(2, base::Sprintf("kelvctl: %s: %s %d of %s stays outside her slice: %v\n", d.command, d.session,
                               int64_t(m.pid), m.account, m.err));
  }
  complained = std::move(failing);
  return d.boundsWaiting && gate.dropping();
}

std::string sliceMoverUnit(const sessionDaemon& d) {
  return std::string(kFTPHeader) +
         "\n[Unit]\n"
         "Description=" +
         std::string(d.description) +
         "\nDocumentation=" +
         sys::kUnitDocumentation +
         "\n"
         "# Runs while " +
         std::string(d.service.substr(0, d.service.find('.'))) +
         " runs, and restarts with it.\n"
         "After=" +
         std::string(d.service) + "\nBindsTo=" + std::string(d.service) +
         "\n\n"
         "[Service]\n"
         "Type=exec\n"
         "ExecStart=/usr/bin/kelvctl " +
         std::string(d.command) +
         "\n"
         "Restart=on-failure\n"
         "RestartSec=2s\n"
         "\n"
         "[Install]\n"
         "WantedBy=" +
         std::string(d.service) + "\n";
}

std::string ftpSliceUnit() { return sliceMoverUnit(kFTPSessions); }

void ensureSliceMover(const opreg::Ctx& ctx, const sessionDaemon& d) {
  const std::string unit(d.moverUnit);
  sys::ChangeResult w = sys::WriteFileIfChanged(paths::At(d.moverPath), sliceMoverUnit(d), 0644);
  base::Error err = w.err;
  if (!err) err = w.changed ? sys::ReloadAndEnableNow({unit}) : sys::EnableNow({unit});
  if (err)
    ctx.Warnf("warning: %s does not run (%v); %s stay outside their accounts' slices", unit, err, d.stays);
}

void ensureFTPSliceMover(opreg::Ctx& ctx) { ensureSliceMover(ctx, kFTPSessions); }

base::Error removeSliceMover(const sessionDaemon& d) {
  const std::string path = paths::At(d.moverPath);
  if (::access(path.c_str(), F_OK) != 0) return nullptr;
  if (base::Error err = sys::DisableNow({std::string(d.moverUnit)})) return err;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", path, errno);
  return sys::DaemonReload();
}

base::Error removeFTPSliceMover() { return removeSliceMover(kFTPSessions); }

std::optional<procUIDs> parseStatusUIDs(std::string_view status) {
  const std::optional<std::string_view> line = afterLineStart(status, "Uid:");
  if (!line) return std::nullopt;
  const std::vector<std::string_view> f = base::ascii::Fields(*line);
  if (f.size() != 4) return std::nullopt;
  uid_t ids[4];
  for (size_t i = 0; i < 4; i++) {
    auto v = base::ParseUint(f[i], 32);
    if (!v) return std::nullopt;
    ids[i] = uid_t(*v);
  }
  return procUIDs{ids[0], ids[1], ids[2], ids[3]};
}

std::optional<uid_t> sessionUID(const procUIDs& ids, bool rootKept) {
  std::optional<uid_t> one;
  for (uid_t id : {ids.real, ids.effective, ids.saved, ids.fs}) {
    if (id == 0 && !rootKept) return std::nullopt;
    if (id == 0) continue;
    if (one && *one != id) return std::nullopt;
    one = id;
  }
  return one;
}

std::vector<ftpSessionMove> moveFTPSessions() { return moveSessions(kFTPSessions); }

std::vector<ftpSessionMove> moveSessions(const sessionDaemon& d) {
  std::vector<ftpSessionMove> out;
  const std::string procs = daemonProcs(d);
  if (procs.empty()) return out;
  auto text = base::ReadFile(procs);
  if (!text) return out;
  const std::string daemon = daemonGroup(d);
  std::map<uid_t, std::string> accounts;  // this pass's answers, "" for no account
  for (std::string_view line : base::ascii::Fields(*text)) {
    auto pid = base::ParseInt(line, 32);
    if (!pid || *pid <= 1) continue;
    // The descriptor holds this very process: once it is gone, reads through
    // it fail even where its pid has been given to another.
    homedoor::Fd dir(::open(("/proc/" + std::to_string(*pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) continue;
    const std::optional<std::string> status = readProcFile(dir.get(), "status");
    const std::optional<procUIDs> ids = status ? parseStatusUIDs(*status) : std::nullopt;
    const std::optional<uid_t> uid = ids ? sessionUID(*ids, d.rootKept) : std::nullopt;
    if (!uid) continue;
    auto [known, fresh] = accounts.try_emplace(*uid);
    if (fresh) known->second = accountOfUID(*uid);
    const std::string& account = known->second;
    if (account.empty() || unifiedGroup(dir.get()) != daemon) continue;
    ftpSessionMove m{.pid = pid_t(*pid), .account = account};
    m.err = sys::placeInAccountSlice(m.pid, account);
    // Still alive, and out of the daemon's group: in hers (an account without
    // a slice has nothing to move into).
    const std::string now = m.err ? "" : unifiedGroup(dir.get());
    m.moved = !now.empty() && now != daemon;
    out.push_back(std::move(m));
  }
  return out;
}

base::Error RunFTPSliceMover() { return RunSliceMover(kFTPSessions); }

base::Error RunSliceMover(const sessionDaemon& d) {
  if (base::Error err = sys::RequireRoot()) return err;
  if (d.wakeFile.empty()) {
    // Nothing to wake on: a pass every second.
    std::set<pid_t> complained;
    waitingGate gate;
    for (;;) {
      passOnce(d, complained, gate);
      pause(kUnwokenMS);
    }
  }
  homedoor::Fd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (in.get() < 0) return base::Errorf("inotify: %w", base::Errno(errno));
  const std::string scoreboard = paths::At(d.wakeFile);
  auto watchScoreboard = [&] {
    return ::inotify_add_watch(in.get(), scoreboard.c_str(), IN_MODIFY | IN_DELETE_SELF | IN_MOVE_SELF);
  };
  int watch = watchScoreboard();
  bool settle = false;         // the second look after a wake is due
  std::set<pid_t> complained;  // sessions whose failed move was logged
  waitingGate gate;            // who may open no more waiting connections
  for (;;) {
    const bool dropping = passOnce(d, complained, gate);
    if (watch < 0) {
      // No scoreboard to watch yet: it is looked for every second, and the
      // next pass comes once it is there or the fallback time is up.
      settle = false;
      for (int waited = 0; waited < kFallbackMS && watch < 0; waited += kRewatchMS) {
        pause(kRewatchMS);
        watch = watchScoreboard();
      }
      continue;
    }
    pollfd p{in.get(), POLLIN, 0};
    const int n = ::poll(&p, 1, settle || dropping ? kSettleMS : kFallbackMS);
    if (n < 0 && errno != EINTR) return base::Errorf("poll: %w", base::Errno(errno));
    settle = n > 0;
    if (n <= 0) continue;
    pause(kQuietMS);
    if (!drainEvents(in.get())) {
      (void)::inotify_rm_watch(in.get(), watch);
      watch = -1;
    }
  }
}

}  // namespace kelvra::account
