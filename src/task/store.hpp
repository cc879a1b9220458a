// The task store: every task record of this process in memory, each one also
// a JSON file <dir>/<id>.json, plus the idempotency records in <dir>/idem/
// (idempotency.hpp).
//
// Two processes (the agent and the account socket server) keep stores over
// the same directory. Each store is an owner: it holds an exclusive flock on
// its own file <dir>/.owners/<pid>-<hex> for its whole life and lists there
// the ids of the tasks it creates. At opening, an unfinished record becomes
// interrupted only when no live owner lists it; records of a live owner are
// loaded as they are and left alone. Stray temporary files are removed only
// when older than ten minutes, and idempotency records are pruned only by the
// store opened with `PruneIdempotency` (the agent's).
//
// Files: Start, Finish, Stop and StopIfPending write the record before they
// return. Log lines and progress are written behind: the store's flusher
// thread writes a changed record within about 200 ms, one write at a time,
// always the newest revision; readers of the store see every change at once.
//
// Threads: any thread may call the store. `idem_` is held by the runner around
// a submission with an idempotency key; the store never takes it. `mu_`
// guards `recs_` (records, waiters, log numbers, revisions) and `dirty_`;
// `saveMu_` guards `wrote_` and the writing of files. Order: idem_, mu_,
// saveMu_. Waiters are released with mu_ held, after the terminal record is
// on disk.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"
#include "task/task.hpp"

namespace kelvra::task {

// "task already finished": Start on a terminal task.
const base::Error& ErrAlreadyFinished();

struct StoreOptions {
  // Prune <dir>/idem (only the agent's store does).
  bool PruneIdempotency = true;
  // The clock of every time the store writes; tests set their own.
  std::function<base::Time()> Now;
  // Beyond this many records (newest first), a task that finished more than
  // a day ago is pruned before its 30 days.
  size_t KeepNewest = 10000;
  // A hosting account's ended records beyond its newest this many are pruned
  // whatever their age, so no account fills the store however many tasks it
  // runs.
  size_t KeepPerAccount = 200;
  // A hosting account's task keeps this many log lines; one more says that
  // the rest were left out.
  int64_t AccountLogLines = 5000;
  // How long a log line or progress report may wait before it is written.
  base::Duration FlushDelay = base::Duration(100 * base::Duration::Millisecond);
};

class Store {
 public:
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Dir() const { return dir_; }
  // Held by the runner around a submission that carries an idempotency key.
  std::mutex& IdemLock() { return idem_; }
  // Now in UTC, whole seconds, as the store writes it.
  base::Time Now() const;

  base::Result<Task> CreateWithDeadline(const std::string& op, const std::string& actor, const Params& params,
                                        std::optional<base::Time> deadline);
  std::optional<Task> Get(const std::string& id) const;
  // Newest first; filter "" for all, limit <= 0 for no limit.
  std::vector<Task> List(const State& filter, int limit) const;
  std::map<State, int> Counts() const;
  base::Error Start(const std::string& id);
  // Stops a pending task; false (and no error) for any other state.
  base::Result<bool> StopIfPending(const std::string& id, const State& state, const opreg::Failure& failure);
  void Append(const std::string& id, const std::string& level, const std::string& text);
  void SetProgress(const std::string& id, int64_t done, int64_t total, const std::string& label);
  base::Error Finish(const std::string& id, const base::Any& result, const base::Error& err);
  base::Error Stop(const std::string& id, const State& state, const opreg::Failure& failure);
  // Blocks until the task is terminal or `longest` passes; none when unknown.
  std::optional<Task> Wait(const std::string& id, base::Duration longest) const;
  // Removes terminal records that finished 30 days ago (a day ago when they
  // are beyond the newest KeepNewest), an account's ended records beyond
  // its newest KeepPerAccount, stray temporaries and (the agent's store)
  // idempotency records whose task has gone. No other task is removed
  // sooner after it finished. Returns the records removed.
  base::Result<int> Prune();
  // Writes every record that is waiting for the flusher, now.
  void Flush();

  // Idempotency records (idempotency.cpp); a key belongs to its caller
  // (`actor`): another caller's same key names another request.
  base::Result<std::optional<Task>> Remembered(const std::string& key, const std::string& actor,
                                               const std::string& op, const Params& params) const;
  base::Error Remember(const std::string& key, const std::string& actor, const std::string& op,
                       const Params& params, const std::string& task_id) const;
  std::string idemPath(const std::string& key, const std::string& actor) const;

 private:
  friend base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir, StoreOptions opts);
  struct Waiter;
  struct Rec {
    Task task;
    int64_t logSeq = 0;
    int64_t rev = 0;
    std::vector<std::shared_ptr<Waiter>> waits;
  };
  struct Snapshot {
    Task task;
    int64_t rev = 0;
  };

  Store(std::string dir, StoreOptions opts);
  base::Error open();
  Snapshot record(Rec& r);                                  // mu_ held
  base::Error save(const Snapshot& s, bool fresh = false);  // takes saveMu_
  void markDirty(const std::string& id);                    // mu_ held
  void release(Rec& r);                                     // mu_ held
  base::Result<bool> stop(const std::string& id, const State& state, const opreg::Failure& f, bool only_pending);
  void flusher();
  void flushDue(bool all);
  base::Error pruneIdem();

  const std::string dir_;
  const StoreOptions opts_;
  std::mutex idem_;

  mutable std::mutex mu_;
  std::map<std::string, Rec> recs_;
  std::map<std::string, std::chrono::steady_clock::time_point> dirty_;  // id -> when it is due
  bool closing_ = false;
  std::condition_variable flushCv_;

  std::mutex saveMu_;
  std::map<std::string, int64_t> wrote_;

  int ownerFd_ = -1;
  std::string ownerPath_;
  std::thread flusher_;
};

// Opens the store over `dir`, creating it (mode 0700) when missing.
base::Result<std::unique_ptr<Store>> NewStore(const std::string& dir, StoreOptions opts = {});

}  // namespace kelvra::task
