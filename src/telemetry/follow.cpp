#include "telemetry/follow.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "stream/frame.hpp"

namespace kelvra::telemetry {
namespace {

std::string duplicateKey(const logtail::LogEntry& e) {
  std::string key = e.At.UTC().RFC3339Nano();
  key.push_back('\0');
  return key + e.Text;
}

base::Error writeStatus(http::Stream& conn, std::string message) {
  return stream::WriteShellJSONOf(conn, stream::FrameStatus, stream::ShellStatus{.Message = std::move(message)});
}

// What the reader's thread and the sender share.
struct Relay {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::deque<logtail::LogEntry> queue;
  std::optional<base::Error> result;  // the reader's follow returned
  bool stopped = false;               // the follow's context ended
};

// The caller sends nothing after its request, so the end of its side of
// the stream is the caller gone: `gone` runs then, ending the follow at once
// rather than at the next heartbeat that fails to go out (an agent that
// drains is not held by a caller that left). A read that fails says nothing
// of the caller; the heartbeat finds out. stop() ends the watch before the
// stream closes: a close does not wake a read blocked on another thread.
class CallerWatch {
 public:
  CallerWatch(http::Stream& conn, base::CancelFunc gone)
      : conn_(conn), thread_([this, gone = std::move(gone)] {
          char buf[512];
          for (;;) {
            auto n = conn_.Read(buf, sizeof buf);
            if (!n) return;
            if (*n == 0) break;
          }
          gone();
        }) {}
  CallerWatch(const CallerWatch&) = delete;
  CallerWatch& operator=(const CallerWatch&) = delete;
  ~CallerWatch() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    conn_.Interrupt();
    thread_.join();
  }

 private:
  http::Stream& conn_;
  std::thread thread_;
};

}  // namespace

base::Error LogStreams::take() {
  std::lock_guard lock(mu_);
  if (open_ >= kMaxLogStreams)
    return opreg::Fail("too_many_sessions", "", base::Sprintf("this node is already streaming %d logs", kMaxLogStreams));
  open_++;
  return {};
}

void LogStreams::release() {
  std::lock_guard lock(mu_);
  open_--;
}

int LogStreams::Open() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::string readyFrame(const logPlan& plan) {
  return "{\"label\":" + base::QuoteJSON(plan.label) + ",\"ready\":true,\"retention\":" + base::QuoteJSON(plan.retention) +
         ",\"source\":" + base::QuoteJSON(plan.source) + "}";
}

base::Error LogStreams::Follow(const base::Context& parent, const stream::LogRequest& req, http::Stream& conn) {
  if (base::Error err = take()) {
    (void)writeStatus(conn, err.Message());
    return err;
  }
  struct Release {
    LogStreams* s;
    ~Release() { s->release(); }
  } release_on_return{this};

  opreg::Ctx octx;
  octx.Actor = req.Actor;
  auto plan = planLogRead(octx, {.Source = req.Source, .Domain = req.Domain, .Account = req.Account, .Unit = req.Unit,
                                 .Task = req.Task, .Lines = req.Lines, .Since = req.Since, .Until = req.Until,
                                 .Level = req.Level, .Grep = req.Grep});
  if (!plan) {
    (void)writeStatus(conn, plan.error().Message());
    return plan.error();
  }

  auto [ctx, cancel] = base::WithDeadline(parent, base::Context::Clock::now() + Longest.Chrono());
  // Shared with the context's callback, which a deadline runs on the timer
  // thread and which may still be on its way out when this returns.
  auto shared = std::make_shared<Relay>();
  Relay& relay = *shared;
  const uint64_t watch = ctx.OnDone([shared] {
    std::lock_guard lock(shared->mu);
    shared->stopped = true;
    shared->cv.notify_all();
  });
  // The follow's own reader: a fold's state is never shared with the tail.
  std::shared_ptr<const logtail::Reader> follower = plan->fresh();
  std::thread reader([&, follower, c = ctx] {
    base::Error err = follower->Follow(c, plan->query, [&](const logtail::LogEntry& e) -> base::Error {
      std::unique_lock lock(relay.mu);
      relay.cv.wait(lock, [&] { return relay.queue.size() < kFollowQueue || relay.stopped; });
      if (relay.stopped) return c.Err() ? c.Err() : base::Canceled();
      relay.queue.push_back(e);
      relay.cv.notify_all();
      return {};
    });
    std::lock_guard lock(relay.mu);
    relay.result = std::move(err);
    relay.cv.notify_all();
  });
  struct Stop {
    const base::Context& ctx;
    base::CancelFunc& cancel;
    std::thread& reader;
    uint64_t watch;
    ~Stop() {
      cancel();
      reader.join();
      ctx.Unregister(watch);
    }
  } stop_on_return{ctx, cancel, reader, watch};
  CallerWatch caller(conn, cancel);

  std::mutex write_mu;  // one data frame at a time
  auto writeData = [&](std::string_view payload) {
    std::lock_guard lock(write_mu);
    return stream::WriteShellFrame(conn, stream::FrameData, payload);
  };
  auto writeEntry = [&](const logtail::LogEntry& e) -> base::Error {
    auto json = base::TryMarshalJSON(base::RefOf(e));
    if (!json) return {};  // an entry that has no JSON form is skipped
    return writeData(*json);
  };

  auto tail = plan->reader->Tail(ctx, plan->query);
  if (!tail) {
    base::Error err = tail.error();
    (void)writeStatus(conn, "reading the log failed: " + err.Message());
    return err;
  }
  std::unordered_set<std::string> seen;
  for (const logtail::LogEntry& e : *tail) {
    seen.insert(duplicateKey(e));
    if (writeEntry(e)) return {};
  }
  if (writeData(readyFrame(*plan))) return {};

  auto next_beat = std::chrono::steady_clock::now() + Heartbeat.Chrono();
  std::unique_lock lock(relay.mu);
  for (;;) {
    relay.cv.wait_until(lock, next_beat, [&] { return relay.stopped || !relay.queue.empty() || relay.result; });
    // A reader that ended with the follow's context (its deadline) ends
    // the follow as the context does.
    if (relay.stopped || (relay.result && ctx.Done())) {
      lock.unlock();
      (void)writeStatus(conn, "the connection was closed");
      caller.stop();
      conn.Close();
      return {};
    }
    if (!relay.queue.empty()) {
      logtail::LogEntry e = std::move(relay.queue.front());
      relay.queue.pop_front();
      relay.cv.notify_all();
      lock.unlock();
      base::Error err;
      if (auto it = seen.find(duplicateKey(e)); it != seen.end()) seen.erase(it);
      else err = writeEntry(e);
      if (err) return {};
      lock.lock();
      continue;
    }
    if (relay.result) {
      const base::Error ended = *relay.result;
      lock.unlock();
      (void)writeStatus(conn, ended ? "the log stream ended: " + ended.Message() : std::string("the log stream ended"));
      caller.stop();
      conn.Close();
      return {};
    }
    if (std::chrono::steady_clock::now() >= next_beat) {
      lock.unlock();
      if (writeData("")) return {};
      next_beat += Heartbeat.Chrono();
      lock.lock();
    }
  }
}

}  // namespace kelvra::telemetry
