// The agent's log follow stream (GET /v1/logs/follow): a source's newest
// lines, a ready frame, then the lines written from then on, for as long as
// the caller stays, at most two hours.
//
// Frames (stream/frame.hpp): every log line is a data frame holding the
// entry's JSON; the ready frame is a data frame {"label","ready":true,
// "retention","source"}; a heartbeat is an empty data frame every 20 s; the
// last frame is a status frame {"message"} saying why the follow ended,
// left out when a frame could not be written (the caller went away). A
// follow that fails before its ready frame sends exactly one status frame.
//
// Planning is that of logs.tail (planLogRead) with the request's actor. The
// reader's follow runs on a thread of its own with a reader instance of its
// own, feeding a queue of 256 entries: a slow caller slows the reader. A
// line the follow hands out that the tail already sent (same time and text)
// is dropped once. Another thread reads the caller's side, which sends
// nothing: its end (the caller gone) ends the follow at once.
//
// Threads: one LogStreams serves every follow of the agent; its lock guards
// only the count of running follows (at most 64).
#pragma once

#include <mutex>
#include <string>

#include "base/context.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "http/stream.hpp"
#include "stream/services.hpp"
#include "telemetry/tail.hpp"

namespace kelvra::telemetry {

inline constexpr int kMaxLogStreams = 64;
inline constexpr size_t kFollowQueue = 256;

class LogStreams : public stream::LogService {
 public:
  base::Duration Heartbeat = base::Duration(20 * base::Duration::Second);
  base::Duration Longest = base::Duration(2 * base::Duration::Hour);

  base::Error Follow(const base::Context& ctx, const stream::LogRequest& req, http::Stream& conn) override;

  // Claims one of the 64 places: too_many_sessions "this node is already
  // streaming 64 logs" when none is free.
  base::Error take();
  void release();
  int Open() const;

 private:
  mutable std::mutex mu_;  // guards open_
  int open_ = 0;
};

// The ready object's JSON, its four keys in order.
std::string readyFrame(const logPlan& plan);

}  // namespace kelvra::telemetry
