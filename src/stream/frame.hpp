// Stream frames: the framing of terminal and log streams on a connection
// taken over from the HTTP server.
//
// A frame is a type byte, a 4-byte big-endian payload length (at most
// 1 MiB) and the payload. `WriteShellFrame` sends the header and the
// payload in two writes; two threads that share a connection must write
// whole frames one at a time. `ReadShellFrame` allocates the payload only
// after the header passed the limit check; a header announcing more refuses
// the stream for good.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/record.hpp"
#include "http/stream.hpp"

namespace kelvra::stream {

inline constexpr uint8_t FrameData = 0;    // keystrokes in, terminal output or log records out
inline constexpr uint8_t FrameResize = 1;  // ShellSize, panel to node
inline constexpr uint8_t FrameStatus = 2;  // ShellStatus, the last frame of a stream
inline constexpr size_t MaxFramePayload = 1048576;

// A terminal size.
struct ShellSize {
  int64_t Cols = 0;
  int64_t Rows = 0;
};
KV_RECORD(ShellSize, KV_FIELD(Cols, R"(json:"cols")"), KV_FIELD(Rows, R"(json:"rows")"));

// Why a stream ended, and the shell's exit status (-1: killed by a signal).
struct ShellStatus {
  std::string Message;
  int64_t Code = 0;
};
KV_RECORD(ShellStatus, KV_FIELD(Message, R"(json:"message")"), KV_FIELD(Code, R"(json:"code,omitempty")"));

struct Frame {
  uint8_t Type = 0;
  std::string Payload;
};

// End of input before a whole frame ("EOF"); compare with base::Is.
const base::Error& ErrEndOfStream();

base::Error WriteShellFrame(http::Stream& w, uint8_t type, std::string_view payload);
// The value as compact JSON in one frame.
base::Error WriteShellJSON(http::Stream& w, uint8_t type, base::Ref value);
template <class T>
base::Error WriteShellJSONOf(http::Stream& w, uint8_t type, const T& value) {
  return WriteShellJSON(w, type, base::RefOf(value));
}
base::Result<Frame> ReadShellFrame(http::Stream& r);

}  // namespace kelvra::stream
