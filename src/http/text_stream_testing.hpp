// An in-memory stream for tests and fuzz targets: reads give a fixed text
// back, at most `step` bytes each, then end of stream; writes are collected
// (and fail once `write_cap` bytes went out).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "http/stream.hpp"

namespace kelvra::http {

class TextStream : public Stream {
 public:
  explicit TextStream(std::string in = "", size_t step = SIZE_MAX, size_t write_cap = SIZE_MAX)
      : in_(std::move(in)), step_(std::max<size_t>(step, 1)), cap_(write_cap) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, in_.size() - pos_});
    memcpy(buf, in_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  base::Error Write(std::string_view d) override {
    if (out.size() + d.size() > cap_) return base::New("write: broken pipe");
    out.append(d);
    writes++;
    return nullptr;
  }
  void Interrupt() override { pos_ = in_.size(); }
  void Close() override { pos_ = in_.size(); }
  const http::Peer& Peer() const override { return peer_; }
  size_t consumed() const { return pos_; }
  std::string out;
  int writes = 0;

 private:
  std::string in_;
  size_t pos_ = 0, step_, cap_;
  http::Peer peer_;
};

}  // namespace kelvra::http
