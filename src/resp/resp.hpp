// A small client for RESP2, the wire protocol of Redis and Valkey: one TCP
// connection, one command at a time, one reply per command. Its reader is
// bounded: a reply line fits in 64 KiB, a bulk string holds at most 64 MiB,
// an array at most 1,048,576 elements, nested at most 8 levels below the top.
// Every read and write shares one absolute deadline, set by Dial and moved by
// Extend. A Conn has no lock: one caller uses it at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"

namespace kelvra::resp {

inline constexpr size_t kLineBuffer = 65536;
inline constexpr int64_t kMaxBulk = 67108864;
inline constexpr int64_t kMaxArray = 1048576;
inline constexpr int kMaxDepth = 8;

struct Value {
  char Kind = 0;  // '+', '-', ':', '$' or '*'
  std::string Str;
  int64_t Int = 0;
  std::vector<Value> Arr;
  bool Null = false;

  // A bulk or simple string as text, an integer in decimal; "" otherwise.
  std::string Text() const;
};

class Conn {
 public:
  // Connects within `timeout` and sets the deadline to now + timeout. An
  // address that begins with "/" is a unix socket.
  static base::Result<std::unique_ptr<Conn>> Dial(const std::string& address, base::Duration timeout);
  // Over an already connected stream socket (owned from now on).
  static std::unique_ptr<Conn> FromFD(int fd, base::Duration timeout);
  int fd() const { return fd_; }
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  base::Error Extend(base::Duration d);
  base::Error Close();
  // One command (name first); a server's error reply comes back with an
  // error carrying the server's line.
  std::pair<Value, base::Error> Do(const std::vector<std::string>& args);
  std::pair<Value, base::Error> Cmd(std::string_view name, const std::vector<std::string>& args = {});

 private:
  explicit Conn(int fd) : fd_(fd) {}
  base::Result<Value> read(int depth);
  base::Result<std::string> readLine();
  base::Error fill();  // reads more into the buffer before the deadline
  base::Error readExact(size_t n, std::string& into);

  int fd_ = -1;
  int64_t deadline_ns_ = 0;  // CLOCK_MONOTONIC
  std::string buf_;          // unread bytes are buf_[pos_, end)
  size_t pos_ = 0;
};

}  // namespace kelvra::resp
