/*
 * Runs submitted operations as tasks and writes their course to the store. SubmitWith admits a
 * request, creates its record and hands it on: operations that need the node lock go to one worker
 * thread, while unlocked ones get a thread each or wait in a lane for a slot. Both ways lead to
 * run, which checks the clock, calls the handler and records the outcome. qmu_ guards the queues,
 * lanes and counters; helpers such as admit, ran, startWaiting and nextLocked expect it to be
 * held. Queued work moves once Start has been called; unlocked work does not need it.
 */
#include "task/runner.hpp"

#include "opreg/panic.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/fmt.hpp"
#include "base/time.hpp"
#include "opreg/failure.hpp"
#include "opreg/message.hpp"
#include "task/diag.hpp"
#include "task/params.hpp"

namespace kelvra::task {

namespace {

constexpr base::Duration kMaxTimeout = base::Duration(24 * base::Duration::Hour);
constexpr base::Duration kHandover = base::Duration(30 * base::Duration::Second);
constexpr base::Duration kPruneEvery = base::Duration(10 * base::Duration::Second);

opreg::Failure failureOf(const std::string& code, const std::string& key, const std::string& text,
                         std::map<std::string, std::string> args) {
  opreg::Failure f;
  f.Code = code;
  f.Message = text;
  if (!key.empty()) {
    auto m = opreg::New(key, text).With(std::move(args));
    f.MessageMsg = std::make_shared<opreg::Message>(std::move(m));
  }
  return f;
}

opreg::Failure neverStarted(const std::string& op, base::Duration limit) {
  return failureOf("interrupted", "task.stop.neverStarted",
                   base::Sprintf("%s waited longer than its %s limit and never started", op, limit),
                   {{"op", op}, {"limit", limit.String()}});
}

// Drops the first five characters. The caller must have checked the actor with IsAccount; substr
// throws on a text shorter than five.
std::string accountName(const std::string& actor) { return actor.substr(5); }

}  // namespace

const base::Error& ErrCancelledByRequest() {
  // One shared value: Cancel records it as the cause and stopReason looks for it with base::Is,
  // which is how a cancelled task is told from an overrun one.
  static const base::Error e = base::New("cancelled by request");
  return e;
}

// A task's context and the cause it was ended with (the first one wins).
struct Runner::Clock {
  base::Context ctx;
  base::CancelFunc cancel;
  std::mutex mu;
  base::Error cause;

  void End(const base::Error& c) {
    {
      std::lock_guard l(mu);
      if (c && !cause && !ctx.Done()) cause = c;
    }
    // Called outside the lock, since callbacks hooked to the context call Cause(), which locks mu
    // again.
    cancel();
  }
  base::Error Cause() {
    std::lock_guard l(mu);
    return cause ? cause : ctx.Err();
  }
};

// Lets a deadline callback on the timer thread know the runner is still there.
struct RunnerGuard {
  std::mutex mu;
  bool alive = true;
};

Runner::Runner(Store& store, RunnerOptions opts)
    : store_(store), opts_(std::move(opts)), guard_(std::make_shared<RunnerGuard>()) {}

// Shuts down in order: stop_ keeps waiting work from starting, the worker finishes the task in
// hand, and what still waits is taken out before the detached threads are awaited. The join
// happens without qmu_, because the worker needs that lock to see stop_. The guard goes last, so a
// deadline callback either finishes first or finds alive false and leaves the store alone.
Runner::~Runner() {
  std::deque<Queued> left;
  {
    std::unique_lock l(qmu_);
    stop_ = true;
    qcv_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
  {
    std::unique_lock l(qmu_);
    left.swap(queue_);
    for (auto* lanes : {&locked_, &waiting_})
      for (auto& q : lanes->TakeAll()) left.push_back(std::move(q));
    qcv_.wait(l, [&] { return threads_ == 0; });
  }
  for (auto& q : left) q.done();  // they stay pending in the store
  std::lock_guard g(guard_->mu);
  guard_->alive = false;
}

std::optional<nodelock::Holder> Runner::Holder() const { return nodelock::Read(store_.Dir()); }

std::optional<nodelock::Holder> Runner::Busy() const {
  auto h = nodelock::Read(store_.Dir());
  if (!h) return std::nullopt;
  // holding_ alone is not enough: during a yield it stays up while another process may have the
  // node, and the pid tells the two apart.
  if (holding_.load() > 0 && h->PID == ::getpid()) return std::nullopt;
  return h;
}

void Runner::uncount() {
  std::lock_guard l(idleMu_);
  idle_--;
  idleCv_.notify_all();
}

// Waits until no accepted task is left and reports whether that happened in time. A negative wait
// counts as zero and so just looks. New submissions are not held off.
bool Runner::Drain(base::Duration longest) {
  std::unique_lock l(idleMu_);
  return idleCv_.wait_for(l, std::max<base::Duration>(longest, base::Duration(0)).Chrono(),
                          [&] { return idle_ == 0; });
}

base::Result<Submission> Runner::SubmitWith(const opreg::Op& op, const base::Any& params, const std::string& actor,
                                            base::Duration timeout, const std::string& key) {
  auto redacted = redactedParams(op, params);
  if (!redacted) return base::Fail(redacted.error());
  // Held until this function returns, so a second request with the same key waits here and then
  // finds what Remember wrote.
  std::unique_lock<std::mutex> idem(store_.IdemLock(), std::defer_lock);
  if (!key.empty()) {
    idem.lock();
    auto prev = store_.Remembered(key, actor, op.Name, *redacted);
    if (!prev) return base::Fail(prev.error());
    if (*prev) return Submission{std::move(**prev), true};
  }
  // A limit of zero means none. The caller can shorten the operation's limit but not extend it:
  // with a MaxRuntime of 1 hour, a timeout of 30 minutes gives 30 minutes and one of 3 hours gives
  // 1 hour. Without a MaxRuntime, a timeout of 48 hours becomes 24.
  base::Duration limit = op.MaxRuntime;
  if (timeout.ns > 0) {
    limit = std::min(timeout, kMaxTimeout);
    if (op.MaxRuntime.ns > 0 && op.MaxRuntime <= limit) limit = op.MaxRuntime;
  }
  std::optional<base::Time> deadline;
  auto steady_deadline = base::Context::Clock::now() + limit.Chrono();
  if (limit.ns > 0) deadline = store_.Now().Add(limit);

  // The place in the queue or the slot is taken before the record is made,
  // so a full runner never over-admits. A refusal by the full queue or the
  // full slots still leaves its task, failed with the refusal, for the task
  // list; its idempotency key stays unrecorded, so a retry under the same key
  // is a new submission (nothing of the refused one started). An account
  // refused past its own share leaves no record: such refusals are what a
  // flood from it is made of, and each would be a file written for it.
  const std::string account = IsAccount(actor) ? actor : std::string();
  std::string party = account.empty() || !opts_.Party ? account : opts_.Party(account);
  if (party.empty()) party = account;
  Place place = op.Unlocked ? Place::Run : Place::Queue;
  {
    std::unique_lock l(qmu_);
    if (!account.empty()) {
      if (auto refused = admit(op, account, party, place)) {
        l.unlock();
        return base::Fail(refused);
      }
    } else if (op.Unlocked ? slots_ >= kSlots : queue_.size() + reserved_ >= kQueue) {
      l.unlock();
      base::Error refused =
          op.Unlocked ? opreg::Fail("queue_full", "",
                                    base::Sprintf("the node is busy: %d file operations are already running", kSlots))
                      : busyFailure(nodelock::Read(store_.Dir()), op.Name);
      recordRefusal(op.Name, actor, *redacted, refused);
      return base::Fail(refused);
    } else if (op.Unlocked) {
      slots_++;
    } else {
      // Holds a place until the task joins queue_, so with one place left two concurrent
      // submissions cannot both pass the check above.
      reserved_++;
    }
  }
  auto unreserve = [this, &account, &party, place, unlocked = op.Unlocked] {
    std::lock_guard l(qmu_);
    if (!account.empty())
      unadmit(account, party, place);
    else if (unlocked)
      slots_--;
    else
      reserved_--;
    qcv_.notify_all();
  };

  auto created = store_.CreateWithDeadline(op.Name, actor, *redacted, deadline);
  if (!created) {
    unreserve();
    return base::Fail(created.error());
  }
  Task t = std::move(*created);
  const std::string id = t.ID;
  if (!key.empty()) {
    if (auto err = store_.Remember(key, actor, op.Name, *redacted, id)) {
      unreserve();
      auto f = opreg::Fail("internal", "",
                           base::Sprintf("could not record the idempotency key, so this request was not started: %v", err));
      store_.Finish(id, {}, f);
      return base::Fail(f);
    }
  }

  auto clock = std::make_shared<Clock>();
  auto [ctx, cancel] = limit.ns > 0 ? base::WithDeadline(base::Context::Background(), steady_deadline)
                                    : base::WithCancel(base::Context::Background());
  clock->ctx = ctx;
  clock->cancel = cancel;
  {
    // Registered before the task is handed on, so Cancel finds it while it still waits; done takes
    // it out again.
    std::lock_guard l(liveMu_);
    live_[id] = [clock](const base::Error& cause) { clock->End(cause); };
  }
  auto done = [this, id, clock] {
    {
      std::lock_guard l(liveMu_);
      live_.erase(id);
    }
    clock->End({});
  };
  if (limit.ns > 0) {
    // A strong pointer would make a cycle, as the clock owns the context that holds this callback.
    std::weak_ptr<Clock> weak = clock;
    // Ends a task whose limit passes while it waits, before the worker ever reaches it; a running
    // one gets its warning from run.
    clock->ctx.OnDone([weak, guard = guard_, store = &store_, id, name = op.Name, limit] {
      auto c = weak.lock();
      if (!c || !base::Is(c->Cause(), base::DeadlineExceeded())) return;
      std::lock_guard g(guard->mu);
      if (guard->alive) (void)store->StopIfPending(id, Interrupted, neverStarted(name, limit));
    });
  }
  {
    // Counted before the task is handed on; a quick one could otherwise be uncounted first and let
    // Drain see a wrong total.
    std::lock_guard l(idleMu_);
    idle_++;
  }
  Queued q{t, account, party, &op, params, clock, done, limit};

  std::lock_guard l(qmu_);
  switch (place) {
    case Place::Run:
      startUnlocked(std::move(q));
      break;
    case Place::Wait:
      waiting_.Push(account, std::move(q));
      shares_[account].waiting--;  // counted from here on by its lane
      parties_[party].waiting++;
      // A slot may have come free since admit chose to wait, and no later finish is certain to
      // come and start this item.
      startWaiting();
      break;
    case Place::Queue:
      if (account.empty()) {
        reserved_--;
        queue_.push_back(std::move(q));
      } else {
        locked_.Push(party, std::move(q));
      }
      qcv_.notify_all();
      break;
  }
  return Submission{std::move(t), false};
}

void Runner::recordRefusal(const std::string& op, const std::string& actor, const Params& params,
                           const base::Error& refused) {
  auto t = store_.CreateWithDeadline(op, actor, params, std::nullopt);
  base::Error err = t ? store_.Finish(t->ID, {}, refused) : t.error();
  if (err) diag(base::Sprintf("kelvctl: %v", err));
}

// Checks an account's share and rate and takes its place. It may turn Place::Run into Place::Wait.
// The share is tested before the rate, so a refusal for a full share costs no token.
base::Error Runner::admit(const opreg::Op& op, const std::string& account, const std::string& party,
                          Place& place) {
  Share& s = shares_[account];
  s.party = party;
  const std::string name = accountName(account);
  auto refuse = [](std::string text) { return opreg::Fail("rate_limited", "", std::move(text)); };
  if (op.Unlocked) {
    // s.waiting counts admitted items whose record is still being made, the lane those already
    // handed on. If either has one, a new item waits too, so it cannot overtake the account's
    // earlier work.
    const size_t waiting = s.waiting + waiting_.Count(account);
    place = waiting == 0 && mayRun(account, party) ? Place::Run : Place::Wait;
    if (place == Place::Wait && waiting >= kAccountWaiting)
      return refuse(base::Sprintf("%s already runs %d file operations and has %d more waiting, as many as an account "
                                  "may; this one did not start. Try again when one of them has finished",
                                  name, s.running, waiting));
  } else if (s.queued >= kAccountQueue) {
    return refuse(base::Sprintf("%s already has %d changes waiting for the node, as many as an account may; this one "
                                "did not start. Try again when one of them has finished",
                                name, s.queued));
  }
  // The rate: a bucket of kAccountBurst starts, filled again at kAccountRate a second.
  const auto now = opts_.Now ? opts_.Now() : std::chrono::steady_clock::now();
  if (s.at != std::chrono::steady_clock::time_point{})
    s.tokens = std::min<double>(kAccountBurst, s.tokens + std::chrono::duration<double>(now - s.at).count() * kAccountRate);
  s.at = now;
  if (s.tokens < 1) {
    // Rounded up to whole seconds: with 0.5 tokens left and a rate of 2, the missing half would
    // take 0.25 s and is reported as 1 s.
    const auto wait = base::Duration(static_cast<int64_t>(std::ceil((1 - s.tokens) / kAccountRate)) * base::Duration::Second);
    return refuse(base::Sprintf("%s has started more changes than an account may in a short while (%d at once, then %d "
                                "a second); this one did not start. Try again in %s",
                                name, kAccountBurst, kAccountRate, wait));
  }
  s.tokens -= 1;
  switch (place) {
    case Place::Run:
      ran(account, party, 1);
      break;
    case Place::Wait:
      s.waiting++;
      break;
    case Place::Queue:
      s.queued++;
      break;
  }
  return {};
}

// Undoes the counts admit made, for an item not yet in a lane. The spent token is not given back.
// A freed slot may let waiting work start.
void Runner::unadmit(const std::string& account, const std::string& party, Place place) {
  Share& s = shares_[account];
  switch (place) {
    case Place::Run:
      ran(account, party, -1);
      startWaiting();
      break;
    case Place::Wait:
      s.waiting--;
      break;
    case Place::Queue:
      s.queued--;
      break;
  }
}

void Runner::startUnlocked(Queued q) {
  threads_++;
  std::thread([this, q = std::move(q)]() mutable {
    // Copied because q is cleared before the counts are lowered. Clearing it drops the clock and
    // callbacks while threads_ still keeps the runner in place.
    const std::string account = q.account, party = q.party;
    run(q, false, false);
    q = Queued{};
    // The last this thread does with the runner, all under qmu_: once
    // threads_ reaches 0 the destructor may go on and take the runner away.
    std::lock_guard l(qmu_);
    if (account.empty()) {
      slots_--;
    } else {
      ran(account, party, -1);
      startWaiting();
    }
    uncount();
    threads_--;
    qcv_.notify_all();
  }).detach();
}

// A party with nothing running gets in even when the pool is full, so accountsRunning_ can exceed
// kAccountsRunning. Further runs must fit both the party's limit and the pool. The account's own
// limit holds in either case.
bool Runner::mayRun(const std::string& account, const std::string& party) {
  if (shares_[account].running >= kAccountSlots) return false;
  const int running = parties_[party].running;
  return running == 0 || (running < kPartyRunning && accountsRunning_ < kAccountsRunning);
}

// The pool split evenly among the parties that run or wait for something.
int Runner::fairPart() const {
  // If the pool were 8, 3 active parties would get 8 / 3 = 2 each; with 20 parties the division
  // gives 0 and is raised to 1.
  int active = 0;
  for (const auto& [name, p] : parties_)
    if (p.running > 0 || p.waiting > 0) active++;
  return std::max(1, kAccountsRunning / std::max(1, active));
}

void Runner::ran(const std::string& account, const std::string& party, int by) {
  shares_[account].running += by;
  parties_[party].running += by;
  accountsRunning_ += by;
}

// Fills free slots from the lanes. The first pass looks at parties below their fair part; the
// second takes any that may run, so slots do not stay idle when the others have nothing to start.
// The part is worked out anew each round, since every start changes the counts.
void Runner::startWaiting() {
  while (!stop_) {
    const int fair = fairPart();
    auto next = [&](bool belowFair) {
      return waiting_.Next([&](const std::string& a) {
        const std::string& party = shares_[a].party;
        return mayRun(a, party) && (!belowFair || parties_[party].running < fair);
      });
    };
    auto q = next(true);
    if (!q) q = next(false);
    if (!q) return;
    parties_[q->party].waiting--;
    ran(q->account, q->party, 1);
    startUnlocked(std::move(*q));
  }
}

// Work without an account goes first. Lanes then take turns by party: with A1, A2, A3 and B1
// waiting in that order, they leave as A1, B1, A2, A3.
std::optional<Runner::Queued> Runner::nextLocked() {
  if (!queue_.empty()) {
    Queued q = std::move(queue_.front());
    queue_.pop_front();
    return q;
  }
  auto q = locked_.Next([](const std::string&) { return true; });
  if (q) shares_[q->account].queued--;
  return q;
}

void Runner::Start(const base::Context& ctx) {
  // Further calls do nothing. The end of ctx keeps the worker from taking more, but a task in hand
  // goes on, as its clock stems from Background and not from ctx.
  std::call_once(once_, [&] {
    ctx.OnDone([this] {
      std::lock_guard l(qmu_);
      stop_ = true;
      qcv_.notify_all();
    });
    worker_ = std::thread([this, ctx] { worker(ctx); });
  });
}

void Runner::worker(base::Context ctx) {
  for (;;) {
    Queued q;
    {
      std::unique_lock l(qmu_);
      qcv_.wait(l, [&] { return stop_ || !queue_.empty() || locked_.Size() > 0; });
      if (stop_) return;
      q = std::move(*nextLocked());
    }
    run(q, true, true);
    uncount();
  }
}

opreg::Failure Runner::stopReason(const Queued& q, State& state) const {
  const std::string& op = q.op->Name;
  if (base::Is(q.clock->Cause(), ErrCancelledByRequest())) {
    state = Cancelled;
    return failureOf("cancelled", "task.stop.cancelled", base::Sprintf("%s was cancelled before it finished", op),
                     {{"op", op}});
  }
  state = Interrupted;
  if (q.limit.ns > 0)
    return failureOf("interrupted", "task.stop.overranLimit",
                     base::Sprintf("%s did not finish within its %s limit and was interrupted", op, q.limit),
                     {{"op", op}, {"limit", q.limit.String()}});
  return failureOf("interrupted", "task.stop.overran",
                   base::Sprintf("%s did not finish within its limit and was interrupted", op), {{"op", op}});
}

// Takes one task from the clock check to q.done(), which every way out calls; lowering the counts
// is left to the caller. may_yield is false for tasks run inside another's yield, so yields do not
// nest.
void Runner::run(Queued& q, bool locked, bool may_yield) {
  const std::string id = q.task.ID;
  const opreg::Op& op = *q.op;
  if (q.clock->ctx.Done()) {
    State state;
    opreg::Failure f = stopReason(q, state);
    if (state == Interrupted) f = neverStarted(op.Name, q.limit);
    if (auto err = store_.Stop(id, state, f)) diag(base::Sprintf("kelvctl: %v", err));
    q.done();
    return;
  }
  std::unique_ptr<nodelock::Handle> h;
  if (locked) {
    // An account's task lets the processes already waiting for the node
    // (the administrator's command line, the agent) take it first.
    if (!q.account.empty() && nodelock::OthersWaiting(store_.Dir())) nodelock::AwaitHandover(store_.Dir(), kHandover);
    if (auto b = Busy()) store_.Append(id, "info", "waiting for the node: " + nodelock::Describe(b, base::Time::Now()));
    auto r = nodelock::AcquireWait(store_.Dir(), base::Duration(0));
    if (!r) {
      auto f = opreg::Fail("locked", "", base::Sprintf("cannot take the node write lock: %v", r.error()));
      if (auto err = store_.Finish(id, {}, f)) diag(base::Sprintf("kelvctl: %v", err));
      q.done();
      return;
    }
    h = std::move(*r);
    holding_++;
    h->Describe(nodelock::Holder{.Op = op.Name, .Task = id, .Actor = q.task.Actor, .Yields = may_yield && op.Batch});
  }
  auto unlock = [&] {
    if (!h) return;
    // Released before holding_ drops: in the other order Busy() could take this process's own
    // record for a foreign holder.
    h->Release();
    h.reset();
    holding_--;
  };
  if (auto err = store_.Start(id)) {
    // A cancel or an expired limit may have ended the record since the check at the top; the
    // handler must not run then.
    if (base::Is(err, ErrAlreadyFinished())) {
      unlock();
      q.done();
      return;
    }
    diag(base::Sprintf("kelvctl: %v", err));
  }

  opreg::Ctx ctx;
  ctx.Actor = q.task.Actor;
  ctx.Clock = q.clock->ctx;
  ctx.Log = [this, id](const std::string& line) { store_.Append(id, "info", line); };
  ctx.Warn = [this, id](const std::string& line) { store_.Append(id, "warning", line); };
  nodelock::Handle* hp = h.get();
  ctx.Count = [this, id, hp](int64_t done, int64_t total, const std::string& label) {
    store_.SetProgress(id, done, total, label);
    if (hp) hp->Progress(base::Sprintf("%d of %d %s", done, total, label));
  };
  if (hp && may_yield && op.Batch) ctx.Offer = [this, hp] { return yield(*hp); };

  // The limit's warning is written once: by the clock when the limit
  // passes, or, when the handler saw the deadline and returned before the
  // clock's callback ran, right after it returned.
  auto returned = std::make_shared<std::atomic<bool>>(false);
  auto warned = std::make_shared<std::atomic<bool>>(false);
  const std::string limitWarning =
      q.limit.ns > 0 ? base::Sprintf("the %s limit for this task has passed; it stops at its next safe point", q.limit)
                     : std::string();
  uint64_t watch = 0;
  if (q.limit.ns > 0) {
    std::weak_ptr<Clock> weak = q.clock;
    watch = q.clock->ctx.OnDone([weak, returned, warned, guard = guard_, store = &store_, id, limitWarning] {
      auto c = weak.lock();
      if (!c || returned->load() || !base::Is(c->Cause(), base::DeadlineExceeded())) return;
      std::lock_guard g(guard->mu);
      if (guard->alive && !warned->exchange(true)) store->Append(id, "warning", limitWarning);
    });
  }

  // Invoke catches a fault that escapes the handler and reports it as a Panic.
  base::Result<base::Any> res = op.Invoke(ctx, q.params);
  if (!res) {
    if (auto* p = base::As<opreg::Panic>(res.error())) {
      diag(base::Sprintf("kelvctl: panic in %s: %v\n%s", op.Name, p->Fault(), p->Trace()));
      res = base::Fail(opreg::Fail("internal", "", base::Sprintf("%s failed unexpectedly: %v", op.Name, p->Fault())));
    }
  }
  returned->store(true);
  if (watch) q.clock->ctx.Unregister(watch);
  if (q.limit.ns > 0 && !res && base::Is(q.clock->Cause(), base::DeadlineExceeded()) && !warned->exchange(true))
    store_.Append(id, "warning", limitWarning);

  base::Error serr;
  // A success stands even if the clock has ended meanwhile. An error returned after that is put
  // down to the stop, and the handler's own text is not recorded.
  if (!res && q.clock->ctx.Done()) {
    State state;
    opreg::Failure f = stopReason(q, state);
    serr = store_.Stop(id, state, f);
  } else if (res) {
    serr = store_.Finish(id, *res, {});
  } else {
    serr = store_.Finish(id, {}, res.error());
  }
  if (serr) diag(base::Sprintf("kelvctl: %v", serr));
  // A prune scans every record and the task directory: with thousands of
  // records kept that is milliseconds, so a busy runner prunes after its
  // first task and then at most every kPruneEvery.
  int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  // With a prune at 100 s, a task ending at 104 s skips it and one ending at 110 s prunes. Tasks
  // can end on several threads at once; the exchange lets one of them win.
  int64_t last = lastPrune_.load();
  if ((last == 0 || now - last >= kPruneEvery.ns) &&
      lastPrune_.compare_exchange_strong(last, now))
    if (auto pr = store_.Prune(); !pr) diag(base::Sprintf("kelvctl: task prune: %v", pr.error()));
  unlock();
  q.done();
}

base::Error Runner::yield(nodelock::Handle& h) {
  // This snapshot bounds the pause: with 3 waiting, at most 3 tasks run, and later arrivals do not
  // lengthen it. One that arrives in queue_ can still take the turn of a lane's item.
  size_t n;
  {
    std::lock_guard l(qmu_);
    n = queue_.size() + locked_.Size();
  }
  return h.Yield(
      [this, n] {
        for (size_t i = 0; i < n; i++) {
          Queued q;
          {
            std::lock_guard l(qmu_);
            auto next = nextLocked();
            if (!next) return;
            q = std::move(*next);
          }
          run(q, true, false);
          uncount();
        }
      },
      kHandover);
}

base::Result<CancelOutcome> Runner::Cancel(const std::string& id, const std::string& who) {
  auto t = store_.Get(id);
  if (!t) return base::Fail(opreg::Fail("not_found", "", base::Sprintf("no such task: %s", id)));
  if (t->Terminal()) return TooLate;
  std::function<void(base::Error)> cancel;
  {
    std::lock_guard l(liveMu_);
    // Copied out and called without liveMu_, which done() locks too. The copy keeps the clock
    // alive if the task finishes meanwhile.
    if (auto it = live_.find(id); it != live_.end()) cancel = it->second;
  }
  if (!cancel)
    return base::Fail(opreg::Fail(
        "conflict", "", base::Sprintf("task %s is not being run by this agent; it cannot be cancelled here", id)));
  store_.Append(id, "info", "stop requested by " + who);
  // The clock ends before the pending check, so a task starting in between either sees that in run
  // or has its handler told through ctx.Clock. The check then tells the outcomes apart: Stopped if
  // the task was still pending, Requested if not.
  cancel(ErrCancelledByRequest());
  opreg::Failure f;
  f.Code = "cancelled";
  f.Message = "cancelled by " + who + " before it started; nothing on this node was changed";
  auto stopped = store_.StopIfPending(id, Cancelled, f);
  if (!stopped) return base::Fail(stopped.error());
  return *stopped ? Stopped : Requested;
}

}  // namespace kelvra::task
