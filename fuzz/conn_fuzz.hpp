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

namespace kelvra::fuzzing {

// Gives `in` back in reads of at most `step` bytes, then end of stream;
// collects writes, and fails every write once `write_cap` bytes went out.
class Bytes : public http::Stream {
 public:
  Bytes(std::string_view in, size_t step, size_t write_cap = SIZE_MAX) : in_(in), step_(step), cap_(write_cap) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, in_.size() - pos_});
    memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Write(std::string_view d) override {
    if (out.size() + d.size() > cap_) return base::New("write: broken pipe");
    out.append(d);
    return nullptr;
  }
  void Interrupt() override { pos_ = in_.size(); }
  void Close() override { pos_ = in_.size(); }
  const http::Peer& Peer() const override { return peer_; }
  size_t consumed() const { return pos_; }
  std::string out;

 private:
  std::string_view in_;
  size_t pos_ = 0, step_, cap_;
  http::Peer peer_;
};

// Serves the input through `handler`: its first byte picks the read size
// (1 to 256) and whether writes fail after a few hundred bytes.
inline std::string ServeBytes(const http::Handler& handler, const uint8_t* data, size_t size) {
  if (size == 0) return "";
  size_t step = 1 + data[0] % 128;
  size_t cap = data[0] & 0x80 ? 200 + data[0] * 3 : SIZE_MAX;
  auto conn = std::make_shared<Bytes>(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), step, cap);
  http::ServeConn(conn, handler, http::ConnOptions{});
  return conn->out;
}

}  // namespace kelvra::fuzzing
