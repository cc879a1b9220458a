#include "base/context.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace kelvra::base {

const Error& Canceled() {
  static const Error* e = new Error(New("context canceled"));
  return *e;
}

const Error& DeadlineExceeded() {
  static const Error* e = new Error(New("context deadline exceeded"));
  return *e;
}

namespace {
using Clock = Context::Clock;
using Callback = std::function<void(const Error&)>;
}  // namespace

struct Context::State {
  // Set at creation, never changed.
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;
  bool own_timer = false;  // the deadline is ours, not inherited from the parent

  // Guarded by parent->mu: our callback's id in parent->callbacks (0: none).
  uint64_t parent_reg = 0;

  // Guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  std::map<uint64_t, Callback> callbacks;
  uint64_t next_id = 1;
  int fd = -1;

  // Guarded by the timer's mutex: our entry in its queue, when armed.
  bool armed = false;
  std::multimap<Clock::time_point, std::pair<std::weak_ptr<State>, State*>>::iterator timer_it;

  ~State();
};

namespace {

// One lazily started thread fires every deadline in the process. The queue
// holds weak references, so a dropped context costs nothing; a context
// removes its entry when it is done or destroyed.
class Timer {
 public:
  // The raw pointer is valid while the entry is queued and mu_ is held: a
  // state's destructor removes its entry under mu_ before the memory goes.
  using Entry = std::pair<std::weak_ptr<Context::State>, Context::State*>;

  static Timer& Get() {
    static Timer* t = new Timer();  // never destroyed: the thread outlives static destructors
    return *t;
  }

  void Arm(const std::shared_ptr<Context::State>& s) {
    std::lock_guard lk(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { Run(); }).detach();
    }
    auto it = queue_.emplace(*s->deadline, Entry{s, s.get()});
    s->timer_it = it;
    s->armed = true;
    if (it == queue_.begin()) cv_.notify_one();
  }

  void Disarm(Context::State* s) {
    std::lock_guard lk(mu_);
    if (!s->armed) return;
    queue_.erase(s->timer_it);
    s->armed = false;
  }

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, Entry> queue_;
  bool started_ = false;
};

void cancel(const std::shared_ptr<Context::State>& s, const Error& err);

void Timer::Run() {
  std::unique_lock lk(mu_);
  for (;;) {
    const auto now = Clock::now();
    std::vector<std::weak_ptr<Context::State>> due;
    while (!queue_.empty() && queue_.begin()->first <= now) {
      auto& [weak, raw] = queue_.begin()->second;
      raw->armed = false;
      due.push_back(std::move(weak));
      queue_.erase(queue_.begin());
    }
    if (!due.empty()) {
      lk.unlock();
      // Locking and dropping the states happens without mu_: a state
      // destroyed here takes mu_ in its destructor.
      for (auto& w : due)
        if (auto s = w.lock()) cancel(s, DeadlineExceeded());
      due.clear();
      lk.lock();
      continue;
    }
    // Bounded wait: far deadlines are re-checked rather than converted.
    auto until = now + std::chrono::hours(1);
    if (!queue_.empty()) until = std::min(until, queue_.begin()->first);
    cv_.wait_until(lk, until);
  }
}

// Marks s done with err (first cause wins), wakes waiters, and runs the
// callbacks, children's cancellation among them, with no lock held.
void cancel(const std::shared_ptr<Context::State>& s, const Error& err) {
  std::map<uint64_t, Callback> callbacks;
  {
    std::lock_guard lk(s->mu);
    if (s->err) return;
    s->err = err;
    callbacks.swap(s->callbacks);
    if (s->fd >= 0) {
      uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(s->fd, &one, sizeof one);
    }
  }
  s->cv.notify_all();
  if (s->own_timer) Timer::Get().Disarm(s.get());
  for (auto& [id, fn] : callbacks) fn(err);
  // Done contexts need no news from their parent any more.
  if (s->parent) {
    std::lock_guard lk(s->parent->mu);
    s->parent->callbacks.erase(s->parent_reg);
  }
}

// Registers fn on s, storing its id in *id under s->mu; runs it at once
// (id 0) when s is already done.
void on_done(Context::State* s, Callback fn, uint64_t* id) {
  Error err;
  {
    std::lock_guard lk(s->mu);
    if (!s->err) {
      *id = s->next_id++;
      s->callbacks.emplace(*id, std::move(fn));
      return;
    }
    err = s->err;
  }
  fn(err);
}

// A child of parent (null: Background) ending at deadline; own_timer when
// the deadline is its own rather than the parent's.
std::pair<Context, CancelFunc> make_child(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Clock::time_point> deadline, bool own_timer) {
  auto s = std::make_shared<Context::State>();
  s->deadline = deadline;
  s->own_timer = own_timer;
  s->parent = parent;
  if (parent) {
    std::weak_ptr<Context::State> weak = s;
    on_done(
        parent.get(),
        [weak](const Error& err) {
          if (auto child = weak.lock()) cancel(child, err);
        },
        &s->parent_reg);
  }
  if (own_timer) {
    if (*deadline <= Clock::now())
      cancel(s, DeadlineExceeded());
    else
      Timer::Get().Arm(s);
  }
  CancelFunc cf = [s] { cancel(s, Canceled()); };
  return {Context(s), std::move(cf)};
}

}  // namespace

Context::State::~State() {
  if (own_timer) Timer::Get().Disarm(this);
  if (parent) {
    std::lock_guard lk(parent->mu);
    parent->callbacks.erase(parent_reg);
  }
  if (fd >= 0) ::close(fd);
}

struct ContextAccess {
  static const std::shared_ptr<Context::State>& state(const Context& c) { return c.s_; }
};

Context Context::Background() { return Context(); }

Error Context::Err() const {
  if (!s_) return {};
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

Error Context::Wait(Duration timeout) const {
  if (!s_) {
    if (timeout.ns > 0) std::this_thread::sleep_for(timeout.Chrono());
    return {};
  }
  const auto now = Clock::now();
  const auto room = Clock::time_point::max() - now;
  const auto until = timeout.Chrono() >= room ? Clock::time_point::max() : now + timeout.Chrono();
  std::unique_lock lk(s_->mu);
  // Waits in bounded steps so a far end never overflows the clock conversion.
  while (!s_->err) {
    const auto t = Clock::now();
    if (t >= until) break;
    s_->cv.wait_until(lk, std::min(until, t + std::chrono::hours(1)));
  }
  return s_->err;
}

Error Context::Wait() const {
  if (!s_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return static_cast<bool>(s_->err); });
  return s_->err;
}

int Context::Fd() const {
  if (!s_) return -1;
  std::lock_guard lk(s_->mu);
  if (s_->fd < 0) {
    s_->fd = ::eventfd(s_->err ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  return s_->fd;
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!s_) return 0;
  uint64_t id = 0;
  on_done(s_.get(), [fn = std::move(fn)](const Error&) { fn(); }, &id);
  return id;
}

void Context::Unregister(uint64_t id) const {
  if (!s_ || id == 0) return;
  std::map<uint64_t, Callback>::node_type gone;  // destroyed after the lock: fn may own contexts
  std::lock_guard lk(s_->mu);
  gone = s_->callbacks.extract(id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  const auto& ps = ContextAccess::state(parent);
  return make_child(ps, ps ? ps->deadline : std::nullopt, false);
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline) {
  const auto& ps = ContextAccess::state(parent);
  // A parent that ends no later already bounds the child.
  if (ps && ps->deadline && *ps->deadline <= deadline) return make_child(ps, ps->deadline, false);
  return make_child(ps, deadline, true);
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  const auto now = Clock::now();
  // Saturates instead of overflowing for very long timeouts.
  const auto room = Clock::time_point::max() - now;
  const auto deadline = timeout.Chrono() >= room ? Clock::time_point::max() : now + timeout.Chrono();
  return WithDeadline(parent, deadline);
}

}  // namespace kelvra::base
