// Cancellation contexts, as Go's context package: cancel, deadline, parent
// chaining, and the error texts "context canceled" and
// "context deadline exceeded".
//
// A Context is a cheap shared handle. Cancelling a parent cancels its
// children with the parent's error; a child's deadline is the earlier of its
// own and its parent's. The first cause wins: Err() never changes once set.
// Waiting is done with `Wait` (blocks until done or the timeout passes) or by
// polling `Err`; `Fd` gives an eventfd that becomes readable when the context
// is done, for poll() loops (poll it; reading it would clear it).
//
// Deadlines are fired by one lazily started timer thread that keeps the
// pending deadlines in time order; nobody needs to poll. A context that is
// dropped without being cancelled leaves nothing behind: its timer entry,
// its registration with its parent and its descriptor go with it. A child
// keeps its parent alive; a parent only holds weak references to children.
//
// Threads: every operation is safe from any thread. Each context's mutex
// guards its error, its callback list (OnDone callbacks and its children's
// registrations) and its descriptor; the timer's mutex guards the timer
// queue. No thread holds two of these at once. Callbacks (OnDone, children's
// cancellation) run with no lock held, on the thread that ends the context:
// the caller of the CancelFunc, or the timer thread for deadlines. Keep them
// short: a deadline callback delays the other deadlines while it runs.
// Unregister does not wait for a callback that is already running. A forked
// child that does not exec has no timer thread: its deadlines never fire.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::base {

// The sentinels Err() returns; compare with Is().
const Error& Canceled();          // "context canceled"
const Error& DeadlineExceeded();  // "context deadline exceeded"

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context that is never cancelled and has no deadline.
  static Context Background();

  // Nil when still running; Canceled() or DeadlineExceeded() once done.
  Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<Clock::time_point> Deadline() const;
  // Blocks until the context is done or `timeout` passes; returns Err().
  Error Wait(Duration timeout) const;
  // Blocks until done; returns Err().
  Error Wait() const;
  // A descriptor that polls readable once the context is done (owned by the
  // context; never close it). -1 for Background.
  int Fd() const;
  // Registers fn to run once when the context is done (at once when it
  // already is). Returns an id for Unregister.
  uint64_t OnDone(std::function<void()> fn) const;
  void Unregister(uint64_t id) const;

  struct State;  // shared state, defined in context.cpp
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Context() = default;  // same as Background()

 private:
  std::shared_ptr<State> s_;
  friend struct ContextAccess;
};

// Cancels the context it came with; safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Context::Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

}  // namespace kelvra::base
