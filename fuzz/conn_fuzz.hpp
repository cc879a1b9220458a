// The daemons' connection path for the fuzz targets: raw bytes served by
// http::ServeConn with the limits the daemons use, arriving in reads of a
// size the input picks, answers written to a sink that may fail part-way.
// Nothing here catches: an exception that escapes the engine ends the run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "http/stream.hpp"
#include "http/text_stream_testing.hpp"

namespace kelvra::fuzzing {

using Bytes = http::TextStream;

// Serves the input through `handler`: its first byte picks the read size
// (1 to 256) and whether writes fail after a few hundred bytes.
inline std::string ServeBytes(const http::Handler& handler, const uint8_t* data, size_t size) {
  if (size == 0) return "";
  size_t step = 1 + data[0] % 128;
  size_t cap = data[0] & 0x80 ? 200 + data[0] * 3 : SIZE_MAX;
  auto conn = std::make_shared<Bytes>(std::string(reinterpret_cast<const char*>(data + 1), size - 1), step, cap);
  http::ServeConn(conn, handler, http::ConnOptions{});
  return conn->out;
}

}  // namespace kelvra::fuzzing
