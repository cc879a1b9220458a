// The node write lock: only one process at a time changes the node.
//
// Holding the lock means holding an exclusive flock on <dir>/.lock (dir is
// the task directory, paths::Tasks()). The kernel frees it when the holder
// dies; every descriptor is close-on-exec, so a child never inherits it. Two
// handles of one process exclude each other like two processes. Beside it:
//   .lock.holder  the holder record (holder.hpp), present while held;
//   .lock.want    every waiter holds a shared flock on it while it waits, so
//                 a yielding batch knows to hand the lock over between units.
// Waiting never blocks in the kernel: non-blocking tries 100 ms apart.
//
// Use: AcquireWait, then Describe at once, then Progress and Yield as the
// operation goes, and Release on every way out (the destructor releases too).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "nodelock/holder.hpp"

namespace kelvra::nodelock {

// "the node write lock is held by another process". A wait that runs out of
// time returns "<ErrBusy> (waited <timeout>)", which Is ErrBusy.
const base::Error& ErrBusy();

using Hook = std::function<void()>;

// The lock as held by this process. Describe, Progress, Yield and Release may
// be called from different threads; `mu_` guards `f_`, `who_` and `held_` and
// is never held while waiting.
class Handle {
 public:
  ~Handle();
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // Publishes who holds the lock (PID is set to this process; an empty
  // Since to now).
  void Describe(Holder who);
  // Updates the published progress text; nothing while not held.
  void Progress(std::string text);
  // Between two units of a batch: when others wait (or a hook is given),
  // drops the lock, runs the hook, waits at most `wait` for the waiters to
  // take it, and takes it back (without limit). Otherwise changes nothing.
  base::Error Yield(const Hook& hook, base::Duration wait);
  // Drops the lock and closes the lock file; a second call does nothing.
  void Release();

 private:
  friend base::Result<std::unique_ptr<Handle>> AcquireWait(const std::string&, base::Duration, const Hook&);
  Handle(std::string dir, int f) : dir_(std::move(dir)), f_(f) {}

  base::Error take(base::Duration timeout, const Hook& hook);
  void writeHolder();
  void writeHolderLocked();
  void drop();

  const std::string dir_;
  std::mutex mu_;
  int f_ = -1;
  Holder who_;
  bool held_ = false;
};

// Takes the lock in `dir`, waiting at most `timeout` (no limit when it is 0
// or less), and calls `hook` once when it has to wait.
base::Result<std::unique_ptr<Handle>> AcquireWait(const std::string& dir, base::Duration timeout,
                                                  const Hook& hook = {});

// The holder while somebody holds the lock (an empty Holder when its record
// is missing or corrupt), none when it is free; a free lock's left-over
// record is removed. Creates the directory and .lock when missing.
std::optional<Holder> Read(const std::string& dir);

// Whether some process has made itself known as waiting for the lock.
bool OthersWaiting(const std::string& dir);
// Waits at most `wait` until every process that waited for the lock has
// taken it (or given up): how a holder that stepped aside lets them pass.
void AwaitHandover(const std::string& dir, base::Duration wait);

// Like Read, but creates and removes nothing, and reports errors
// ("the task directory <dir> is missing").
base::Result<std::optional<Holder>> Peek(const std::string& dir);

}  // namespace kelvra::nodelock
