/*
 * Implements the lock with two flocks and a small record file. AcquireWait opens .lock and lets
 * Handle::take poll for the exclusive flock; a blocked taker also holds a shared flock on
 * .lock.want, which OthersWaiting and AwaitHandover probe with an exclusive try. Yield joins these
 * parts: it drops the lock, lets the registered waiters through and calls take again. The record
 * is written after the lock is won and removed before it is given up, so Read and Peek trust it
 * only while the flock is held.
 */
#include "nodelock/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/time.hpp"
#include "sys/files.hpp"
#include "base/oserror.hpp"

namespace kelvra::nodelock {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPoll = std::chrono::milliseconds(100);
constexpr auto kRegisterFor = std::chrono::seconds(5);

constexpr const char* kLock = "/.lock";
constexpr const char* kWant = "/.lock.want";
constexpr const char* kHolder = "/.lock.holder";
constexpr const char* kHolderTmp = "/.lock.holder.tmp";

// Opens (creating) a lock file, and its directory with mode 0700 when missing.
base::Result<int> open_lock_file(const std::string& dir, const char* name) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    if (base::Error err = base::MkdirAll(dir, 0700)) return base::Fail(err);
  }
  std::string path = dir + name;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  return fd;
}

int open_or_none(const std::string& dir, const char* name) {
  auto fd = open_lock_file(dir, name);
  return fd ? *fd : -1;
}

// A non-blocking flock; 0, EWOULDBLOCK or another errno.
int try_lock(int fd, int how) {
  while (true) {
    if (::flock(fd, how | LOCK_NB) == 0) return 0;
    // A signal may interrupt the call without saying anything about the lock, so only EINTR is
    // tried again.
    if (errno != EINTR) return errno;
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The record of a held lock; an empty Holder when it is missing or corrupt.
Holder read_holder(const std::string& dir) {
  Holder h;
  int fd = ::open((dir + kHolder).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return h;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // A fresh Holder is returned on failure, so fields parsed before the error cannot slip out.
  if (n < 0 || !base::UnmarshalJSON(text, h)) return Holder{};
  return h;
}

}  // namespace

const base::Error& ErrBusy() {
  static const base::Error e = base::New("the node write lock is held by another process");
  return e;
}

base::Result<std::unique_ptr<Handle>> AcquireWait(const std::string& dir, base::Duration timeout, const Hook& hook) {
  auto f = open_lock_file(dir, kLock);
  if (!f) return base::Fail(f.error());
  std::unique_ptr<Handle> h(new Handle(dir, *f));
  if (base::Error err = h->take(timeout, hook)) return base::Fail(err);  // ~Handle closes the file
  return h;
}

Handle::~Handle() { Release(); }

// The first try settles the free case without hook or registration. After that the lock is polled
// until it is won, the deadline passes or flock fails, and each of these ends closes `want`, which
// takes this waiter off the register.
base::Error Handle::take(base::Duration timeout, const Hook& hook) {
  int f;
  {
    std::lock_guard lk(mu_);
    f = f_;
  }
  int e = try_lock(f, LOCK_EX);
  if (e != 0 && e != EWOULDBLOCK) return base::Errno(e);
  int want = -1;
  if (e == EWOULDBLOCK) {
    if (hook) hook();
    // Register as a waiter, so that a yielding holder steps aside.
    want = open_or_none(dir_, kWant);
    if (want >= 0) {
      auto start = Clock::now();
      // The shared flock is refused only while someone holds .lock.want exclusively, as the probes
      // in OthersWaiting and AwaitHandover do for a moment. If that lasts 5 s, or flock fails
      // otherwise, waiting goes on unregistered.
      while (true) {
        int w = try_lock(want, LOCK_SH);
        if (w == 0 || w != EWOULDBLOCK || Clock::now() - start >= kRegisterFor) break;
        std::this_thread::sleep_for(kPoll);
      }
    }
    std::optional<Clock::time_point> deadline;
    // The timeout counts from here, so time spent in the hook and on registering is not part of
    // it.
    if (timeout.ns > 0) deadline = Clock::now() + timeout.Chrono();
    while (true) {
      // Trying before looking at the clock gives the lock a last chance at the deadline: with 300
      // ms the tries fall at about 0, 100, 200 and 300 ms.
      e = try_lock(f, LOCK_EX);
      if (e == 0) break;
      if (e != EWOULDBLOCK) {
        close_fd(want);
        return base::Errno(e);
      }
      if (deadline && Clock::now() >= *deadline) {
        close_fd(want);
        return base::Errorf("%w (waited %s)", ErrBusy(), timeout);
      }
      std::this_thread::sleep_for(kPoll);
    }
  }
  writeHolder();
  // Leave the register only once the lock is ours and its record is on disk.
  close_fd(want);
  return nullptr;
}

void Handle::writeHolder() {
  std::lock_guard lk(mu_);
  held_ = true;
  writeHolderLocked();
}

// The caller must hold `mu_`. The record goes to a temporary file that is renamed over the old
// one, so a reader finds either the old or the new record, never half of one. A failed write is
// dropped silently and the lock stays held.
void Handle::writeHolderLocked() {
  if (!held_) return;
  Holder rec = who_;
  // Defaults go into the copy, not into `who_`, so a lock taken again before any Describe is
  // stamped with its new time.
  if (rec.PID == 0) rec.PID = ::getpid();
  if (rec.Since.empty()) rec.Since = base::Time::Now().RFC3339();
  std::string json = base::ToJSON(rec);
  std::string tmp = dir_ + kHolderTmp;
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  bool ok = ::write(fd, json.data(), json.size()) == static_cast<ssize_t>(json.size());
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), (dir_ + kHolder).c_str()) != 0) ::unlink(tmp.c_str());
}

void Handle::Describe(Holder who) {
  std::lock_guard lk(mu_);
  who.PID = ::getpid();
  // Kept in `who_`, this time survives later Progress calls and a Yield.
  if (who.Since.empty()) who.Since = base::Time::Now().RFC3339();
  who_ = std::move(who);
  writeHolderLocked();
}

void Handle::Progress(std::string text) {
  std::lock_guard lk(mu_);
  who_.Progress = std::move(text);
  writeHolderLocked();
}

void Handle::drop() {
  std::lock_guard lk(mu_);
  bool was = held_;
  held_ = false;
  // The record goes first, while the flock still keeps others out. After the unlock a new holder
  // may already have published its own record, and the unlink would delete that one.
  if (was && f_ >= 0) {
    ::unlink((dir_ + kHolder).c_str());
    ::flock(f_, LOCK_UN);
  }
}

void Handle::Release() {
  drop();
  int f;
  {
    std::lock_guard lk(mu_);
    f = f_;
    // Moving the descriptor out under the mutex leaves -1 for a second Release, which close_fd
    // ignores, so the number is closed once.
    f_ = -1;
  }
  close_fd(f);
}

bool OthersWaiting(const std::string& dir) {
  int want = open_or_none(dir, kWant);
  if (want < 0) return false;
  // An exclusive try is refused while any waiter keeps its shared flock, so EWOULDBLOCK means
  // somebody waits.
  int e = try_lock(want, LOCK_EX);
  ::close(want);  // frees the register again when the try succeeded
  return e == EWOULDBLOCK;
}

void AwaitHandover(const std::string& dir, base::Duration wait) {
  int want = open_or_none(dir, kWant);
  if (want < 0) return;
  auto start = Clock::now();
  // A waiter leaves the register after it has won the lock or given up, so the exclusive try
  // succeeds once the last of them is through.
  while (true) {
    int e = try_lock(want, LOCK_EX);
    if (e != EWOULDBLOCK || Clock::now() - start >= wait.Chrono()) break;
    std::this_thread::sleep_for(kPoll);
  }
  ::close(want);
}

base::Error Handle::Yield(const Hook& hook, base::Duration wait) {
  // Asked before the drop, while waiters are still blocked and therefore still registered.
  bool others = OthersWaiting(dir_);
  if (!others && !hook) return nullptr;
  drop();
  if (hook) hook();
  if (others) AwaitHandover(dir_, wait);
  // If a waiter now holds the lock, this take registers in turn, so a batch on the other side sees
  // it and yields back.
  return take(base::Duration(), {});
}

std::optional<Holder> Read(const std::string& dir) {
  int f = open_or_none(dir, kLock);
  if (f < 0) return std::nullopt;
  std::optional<Holder> out;
  int e = try_lock(f, LOCK_SH);
  // Winning the shared flock proves that no holder exists, so the record is a leftover. It is
  // removed before the close, while the shared flock still stops a new holder from publishing one.
  if (e == 0) {
    ::unlink((dir + kHolder).c_str());
  } else if (e == EWOULDBLOCK) {
    out = read_holder(dir);
  }
  ::close(f);
  return out;
}

base::Result<std::optional<Holder>> Peek(const std::string& dir) {
  std::string path = dir + kLock;
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) {
    // errno is saved because the stat below may overwrite it.
    int e = errno;
    if (e != ENOENT) return base::Fail(base::PathError("open", path, e));
    // ENOENT has two meanings: with the directory present, .lock was not created yet and the lock
    // counts as free; without it, the caller gets an error.
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return base::Fail(base::Errorf("the task directory %s is missing", dir));
    return std::optional<Holder>();
  }
  int e = try_lock(f, LOCK_SH);
  std::optional<Holder> out;
  if (e == EWOULDBLOCK) out = read_holder(dir);
  ::close(f);
  if (e != 0 && e != EWOULDBLOCK) return base::Fail(base::Errno(e));
  return out;
}

}  // namespace kelvra::nodelock
