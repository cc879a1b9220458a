// A small stream client for tests and benchmarks: speaks the frame protocol
// on a socket descriptor, with bounded waits.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "stream/frame.hpp"

namespace kelvra::stream::testing {

class Client {
 public:
  explicit Client(int fd) : fd_(fd) {}
  ~Client() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd() const { return fd_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  static std::string Encode(uint8_t type, std::string_view payload) {
    uint32_t n = static_cast<uint32_t>(payload.size());
    std::string out = {static_cast<char>(type), static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
    return out.append(payload);
  }
  bool SendFrame(uint8_t type, std::string_view payload) { return Send(Encode(type, payload)); }
  bool SendResize(int cols, int rows) {
    return SendFrame(FrameResize, base::ToJSON(ShellSize{cols, rows}));
  }

  // The response head (through the blank line); empty on timeout or close.
  std::string ReadHead(int timeout_ms = 5000) {
    for (;;) {
      if (auto p = buf_.find("\r\n\r\n"); p != std::string::npos) {
        std::string head = buf_.substr(0, p + 4);
        buf_.erase(0, p + 4);
        return head;
      }
      if (!fill(timeout_ms)) return "";
    }
  }
  // The next frame; none on timeout or close.
  std::optional<Frame> ReadFrame(int timeout_ms = 5000) {
    for (;;) {
      if (buf_.size() >= 5) {
        size_t n = (size_t((unsigned char)buf_[1]) << 24) | (size_t((unsigned char)buf_[2]) << 16) |
                   (size_t((unsigned char)buf_[3]) << 8) | size_t((unsigned char)buf_[4]);
        if (buf_.size() >= 5 + n) {
          Frame f{static_cast<uint8_t>(buf_[0]), buf_.substr(5, n)};
          buf_.erase(0, 5 + n);
          return f;
        }
      }
      if (!fill(timeout_ms)) return std::nullopt;
    }
  }
  // Output until `want` shows up in it (true) or the status frame, a close
  // or the timeout comes first (false). Output and status are collected.
  bool WaitFor(std::string_view want, int timeout_ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (Output.find(want) == std::string::npos) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0 || Status) return false;
      auto f = ReadFrame(left);
      if (!f) return false;
      take(*f);
    }
    return true;
  }
  // Takes in the next frame; false on timeout or close.
  bool Pump(int timeout_ms) {
    auto f = ReadFrame(timeout_ms);
    if (f) take(*f);
    return f.has_value();
  }
  // Reads until the status frame; its payload, or none.
  std::optional<std::string> WaitStatus(int timeout_ms = 10000) {
    while (!Status) {
      auto f = ReadFrame(timeout_ms);
      if (!f) return std::nullopt;
      take(*f);
    }
    return Status;
  }
  // Bytes waiting in the socket and the buffer; true at end of stream.
  bool Closed(int timeout_ms = 3000) {
    char b[4096];
    for (;;) {
      struct pollfd pf {fd_, POLLIN, 0};
      if (::poll(&pf, 1, timeout_ms) <= 0) return false;
      ssize_t n = ::read(fd_, b, sizeof b);
      if (n <= 0) return true;
    }
  }

  std::string Output;
  std::optional<std::string> Status;

 private:
  void take(const Frame& f) {
    if (f.Type == FrameData) Output += f.Payload;
    if (f.Type == FrameStatus) Status = f.Payload;
  }
  bool fill(int timeout_ms) {
    struct pollfd pf {fd_, POLLIN, 0};
    if (::poll(&pf, 1, timeout_ms) <= 0) return false;
    char b[65536];
    ssize_t n = ::read(fd_, b, sizeof b);
    if (n <= 0) return false;
    buf_.append(b, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

}  // namespace kelvra::stream::testing
