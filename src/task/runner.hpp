// The task runner: turns a call of a mutating operation into a task and runs
// it. Operations that take the node write lock run one at a time (one worker
// thread); Unlocked ones run beside them in threads of their own. Each task
// gets a cancellation context of its own (never the caller's: a client that
// goes away cancels nothing), an optional time limit counted from
// submission, and an operation context whose lines and progress land in its
// record. A Batch operation hands the lock to the queued tasks whenever it
// offers (Ctx::Yield).
//
// Callers come in two kinds. A hosting account (the actor "user:<name>")
// gets its own share of the runner: at most kAccountQueue locked tasks
// waiting, kAccountSlots unlocked ones running and kAccountWaiting more
// waiting for one of its own slots, and at most kAccountBurst new tasks at
// once, then kAccountRate a second; past a share it is refused (429
// rate_limited, naming the share), and its burst waits for itself.
//
// What accounts have in common belongs to their party, not to each account
// (RunnerOptions::Party: a reseller and the accounts she owns are one party).
// The accounts' locked tasks are served in turn by party, one party after the
// other, each party's in submission order. Their unlocked tasks share a pool
// of kAccountsRunning places, of which one party takes at most
// kPartyRunning; a party that runs nothing starts at once even when the pool
// is full, so no party waits for another's long tasks to end, and a freed
// place goes first to a party below its fair part of the pool (the pool
// split evenly among the parties that run or wait), then in turn.
// Everyone else (the panel, the administrator, root on the account socket)
// goes first: their locked tasks run before any account's, in submission
// order from a queue of kQueue, and their unlocked ones take the kSlots
// slots, which no account uses. An account's locked task lets every other
// process that waits for the node write lock (the administrator's command
// line, the agent) take it first, so those never wait behind more than the
// one account task that holds it.
//
// A submission takes its place in the queue or its slot before its record is
// made. The full queue or the full slots refuse it with a task left behind,
// failed with the refusal (its idempotency key unrecorded); an account past
// its own share is refused without one.
//
// Threads: SubmitWith and Cancel run on the caller's thread and never wait;
// `qmu_` guards the queue, the lanes, the shares, the parties' counts, the
// slot and reservation counts and the stop flag; `idleMu_` guards `idle_`
// and may be taken inside `qmu_`, never the other way round; `liveMu_` guards `live_` and is never
// held with another lock. No thread waits for the node write lock while
// holding any of these or a store lock. Destroy the runner before its store.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "nodelock/holder.hpp"
#include "nodelock/lock.hpp"
#include "opreg/op.hpp"
#include "task/lanes.hpp"
#include "task/store.hpp"

namespace kelvra::task {

struct RunnerGuard;

// The cause with which a cancel request ends a task's context.
const base::Error& ErrCancelledByRequest();

using CancelOutcome = std::string;
inline const CancelOutcome TooLate = "too_late";
inline const CancelOutcome Stopped = "stopped";
inline const CancelOutcome Requested = "requested";

struct RunnerOptions {
  // The clock of the accounts' rates; tests set their own.
  std::function<std::chrono::steady_clock::time_point()> Now;
  // The party an account's actor ("user:<name>") belongs to, as an actor of
  // the same form; unset: each account is a party of its own. Called on the
  // submitting thread, with no lock of the runner held.
  std::function<std::string(const std::string& account)> Party;
};

struct Submission {
  Task task;
  bool replayed = false;
};

class Runner {
 public:
  static constexpr size_t kQueue = 64;
  static constexpr int kSlots = 8;
  // Each account's share.
  static constexpr size_t kAccountQueue = 4;
  static constexpr int kAccountSlots = 2;
  static constexpr size_t kAccountWaiting = 4;
  static constexpr int kAccountBurst = 120;
  static constexpr int kAccountRate = 2;
  // The accounts' pool of unlocked places, and one party's part of it.
  static constexpr int kAccountsRunning = 32;
  static constexpr int kPartyRunning = 16;

  explicit Runner(Store& store, RunnerOptions opts = {});
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Accepts the call into the queue or a slot at once, or refuses it at once.
  // timeout <= 0: none; key "": no idempotency key.
  base::Result<Submission> SubmitWith(const opreg::Op& op, const base::Any& params, const std::string& actor,
                                      base::Duration timeout, const std::string& key);
  base::Result<CancelOutcome> Cancel(const std::string& id, const std::string& who);
  // The lock's holder unless it is this runner's own task.
  std::optional<nodelock::Holder> Busy() const;
  std::optional<nodelock::Holder> Holder() const;
  // Starts the worker once; it runs until `ctx` ends.
  void Start(const base::Context& ctx);
  // Waits up to `longest` for every submitted task to be handled to the end.
  bool Drain(base::Duration longest);

 private:
  struct Clock;  // a task's context with the cause it was ended with
  struct Queued {
    Task task;
    std::string account;  // the actor when it is an account, else ""
    std::string party;    // the account's party, "" with the account
    const opreg::Op* op = nullptr;
    base::Any params;
    std::shared_ptr<Clock> clock;
    std::function<void()> done;
    base::Duration limit;
  };

  // What one account has in the runner, and its rate.
  struct Share {
    size_t queued = 0;   // locked tasks waiting, or being created
    int running = 0;     // unlocked tasks running
    size_t waiting = 0;  // unlocked tasks waiting for a slot, or being created
    double tokens = kAccountBurst;
    std::chrono::steady_clock::time_point at;
    std::string party;  // its party at its latest submission
  };

  // What one party runs of the accounts' pool, and has waiting for it.
  struct Party {
    int running = 0;
    size_t waiting = 0;
  };

  void worker(base::Context ctx);
  std::optional<Queued> nextLocked();                  // qmu_ held
  void startUnlocked(Queued q);                        // qmu_ held
  void startWaiting();                                 // qmu_ held
  enum class Place { Queue, Run, Wait };
  // Takes the account's place for the task, or says why it has none.
  base::Error admit(const opreg::Op& op, const std::string& account, const std::string& party,
                    Place& place);  // qmu_ held
  void unadmit(const std::string& account, const std::string& party, Place place);  // qmu_ held
  // Leaves the task of a submission the full queue or slots refused, failed
  // with the refusal (a store failure is printed).
  void recordRefusal(const std::string& op, const std::string& actor, const Params& params, const base::Error& refused);
  // Whether the account may start an unlocked task now: its own slots, its
  // party's part and the pool (or its party runs nothing).
  bool mayRun(const std::string& account, const std::string& party);  // qmu_ held
  int fairPart() const;  // qmu_ held
  void ran(const std::string& account, const std::string& party, int by);  // qmu_ held
  void run(Queued& q, bool locked, bool may_yield);
  base::Error yield(nodelock::Handle& h);
  void uncount();
  opreg::Failure stopReason(const Queued& q, State& state) const;

  Store& store_;
  const RunnerOptions opts_;

  std::mutex qmu_;
  std::condition_variable qcv_;
  std::deque<Queued> queue_;  // locked tasks of callers that are no account
  Lanes<Queued> locked_;      // the accounts' locked tasks, a lane per party
  Lanes<Queued> waiting_;     // the accounts' unlocked tasks waiting for a slot, a lane per account
  std::map<std::string, Share> shares_;
  std::map<std::string, Party> parties_;
  int accountsRunning_ = 0;  // the accounts' unlocked tasks running
  int slots_ = 0;     // unlocked tasks of the others running, or being created
  size_t reserved_ = 0;  // places in the queue taken by tasks being created
  int threads_ = 0;   // unlocked task threads still alive
  bool stop_ = false;

  std::mutex idleMu_;
  std::condition_variable idleCv_;
  int idle_ = 0;

  std::atomic<int> holding_{0};
  std::atomic<int64_t> lastPrune_{0};  // steady clock of the last prune, in ns

  std::mutex liveMu_;
  std::map<std::string, std::function<void(base::Error)>> live_;

  std::once_flag once_;
  std::thread worker_;
  std::shared_ptr<RunnerGuard> guard_;
};

}  // namespace kelvra::task
