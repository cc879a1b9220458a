/*
 * Speaks the Redis serialization protocol over a TCP or unix stream socket. A command is written
 * as an array of length-prefixed strings, then one reply is parsed recursively out of a small read
 * buffer that is refilled from the socket. Sending and receiving share one absolute deadline,
 * which starts when the connection object is made and moves when Extend is called, so a series of
 * commands uses up the same allowance. Bytes received beyond the current reply stay in the buffer
 * for the next read.
 */
#include "resp/resp.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/strconv.hpp"
#include "sys/dial.hpp"

namespace kelvra::resp {

// Null strings, arrays and error replies all give an empty text, so a caller who must tell them
// apart has to look at Kind and Null.
std::string Value::Text() const {
  if (Kind == '$' || Kind == '+') return Null ? "" : Str;
  if (Kind == ':') return std::to_string(Int);
  return "";
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& address, base::Duration timeout) {
  if (address.starts_with("/")) {
    sockaddr_un sun{};
    // The path must leave room for a terminating zero, which the zeroed sun supplies, so a path
    // exactly as long as the field is refused too.
    if (address.size() >= sizeof sun.sun_path) return base::Fail(base::Errorf("dial unix %s: path too long", address));
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, address.data(), address.size());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::Fail(base::Errorf("dial unix %s: %v", address, base::Errno(errno)));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun) != 0) {
      // close may overwrite errno, so the cause of the failed connect is kept first.
      const int e = errno;
      ::close(fd);
      return base::Fail(base::Errorf("dial unix %s: %v", address, base::Errno(e)));
    }
    return FromFD(fd, timeout);
  }
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:6379"
  // splits into "[::1]" and "6379", and the brackets are then removed.
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("dial tcp %s: missing port in address", address));
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto fd = sys::DialTCP(host, port, address, sys::MonotonicNs() + timeout.ns);
  if (!fd) return base::Fail(fd.error());
  // Dialling had its own allowance; FromFD starts a fresh one of the same length for the traffic.
  return FromFD(*fd, timeout);
}

std::unique_ptr<Conn> Conn::FromFD(int fd, base::Duration timeout) {
  std::unique_ptr<Conn> c(new Conn(fd));
  c->deadline_ns_ = sys::MonotonicNs() + timeout.ns;
  c->buf_.reserve(kLineBuffer);
  return c;
}

Conn::~Conn() { (void)Close(); }

base::Error Conn::Extend(base::Duration d) {
  deadline_ns_ = sys::MonotonicNs() + d.ns;
  return {};
}

base::Error Conn::Close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // Cleared even when close fails, so a second call, or the destructor after an explicit Close,
  // does not close a number that may by then belong to another file.
  fd_ = -1;
  return rc == 0 ? base::Error{} : base::Errno(errno);
}

// Moves the unread bytes to the front and appends what one successful recv delivers, never growing
// past kLineBuffer. Callers must treat pos_ and offsets into buf_ as changed afterwards.
base::Error Conn::fill() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  // Reached when a line fills the buffer without a newline, which limits the length of a line.
  if (buf_.size() >= kLineBuffer) return base::New("bufio: buffer full");
  if (base::Error err = sys::PollUntil(fd_, POLLIN, deadline_ns_, "read tcp")) return err;
  char chunk[kLineBuffer];
  const size_t room = kLineBuffer - buf_.size();
  for (;;) {
    ssize_t n = ::recv(fd_, chunk, room, 0);
    if (n > 0) {
      buf_.append(chunk, static_cast<size_t>(n));
      return {};
    }
    if (n == 0) return base::New("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (base::Error err = sys::PollUntil(fd_, POLLIN, deadline_ns_, "read tcp")) return err;
      continue;
    }
    return base::Errorf("read tcp: %v", base::Errno(errno));
  }
}

base::Result<std::string> Conn::readLine() {
  size_t scanned = pos_;
  for (;;) {
    size_t lf = buf_.find('\n', scanned);
    if (lf != std::string::npos) {
      std::string_view line(buf_.data() + pos_, lf + 1 - pos_);
      pos_ = lf + 1;
      if (line.size() < 2 || line[line.size() - 2] != '\r')
        return base::Fail(base::New("resp: line not terminated by CRLF"));
      return std::string(line.substr(0, line.size() - 2));
    }
    // Set before fill, which shifts the unread bytes to the start. The search then resumes at the
    // new bytes: with 10 unread bytes and no newline it continues at offset 10.
    scanned = buf_.size() - pos_;
    if (base::Error err = fill()) return base::Fail(err);
  }
}

base::Error Conn::readExact(size_t n, std::string& into) {
  into.clear();
  into.reserve(n);
  for (;;) {
    const size_t have = buf_.size() - pos_;
    const size_t take = std::min(have, n - into.size());
    into.append(buf_, pos_, take);
    pos_ += take;
    if (into.size() == n) return {};
    // All buffered bytes have been taken by now. Emptying the buffer gives fill its full room, so
    // a string larger than the buffer arrives in pieces.
    pos_ = 0;
    buf_.clear();
    if (base::Error err = fill()) return err.Message() == "EOF" ? base::New("unexpected EOF") : err;
  }
}

base::Result<Value> Conn::read(int depth) {
  if (depth > kMaxDepth) return base::Fail(base::Errorf("resp: arrays nested deeper than %d", kMaxDepth));
  auto line = readLine();
  if (!line) return base::Fail(line.error());
  if (line->empty()) return base::Fail(base::New("resp: empty reply line"));
  const char kind = (*line)[0];
  const std::string payload = line->substr(1);
  Value v{.Kind = kind};
  switch (kind) {
    case '+':
    case '-':
      v.Str = payload;
      return v;
    case ':': {
      auto n = base::ParseInt(payload);
      if (!n) return base::Fail(base::Errorf("resp: bad integer %q", payload));
      v.Int = *n;
      return v;
    }
    case '$': {
      auto n = base::ParseInt(payload);
      if (!n) return base::Fail(base::Errorf("resp: bad bulk length %q", payload));
      // A negative length is the protocol's null, which differs from a string of length 0.
      if (*n < 0) {
        v.Null = true;
        return v;
      }
      if (*n > kMaxBulk)
        return base::Fail(base::Errorf("resp: bulk reply of %d bytes exceeds the %d-byte ceiling", *n, kMaxBulk));
      std::string data;
      // Two more bytes than the payload are read and then cut off: they are the closing CRLF,
      // which must be consumed so that the next reply starts at its type byte.
      if (base::Error err = readExact(static_cast<size_t>(*n) + 2, data)) return base::Fail(err);
      data.resize(static_cast<size_t>(*n));
      v.Str = std::move(data);
      return v;
    }
    case '*': {
      auto n = base::ParseInt(payload);
      if (!n) return base::Fail(base::Errorf("resp: bad array length %q", payload));
      if (*n < 0) {
        v.Null = true;
        return v;
      }
      if (*n > kMaxArray)
        return base::Fail(
            base::Errorf("resp: array of %d element(s) exceeds the %d-element ceiling", *n, kMaxArray));
      // Reserves for at most 1024 elements, so a large announced count does not claim memory
      // before the elements arrive.
      v.Arr.reserve(static_cast<size_t>(std::min<int64_t>(*n, 1024)));
      for (int64_t i = 0; i < *n; ++i) {
        auto e = read(depth + 1);
        if (!e) return base::Fail(e.error());
        // An error reply inside an array is stored as an ordinary element of kind '-'; Do turns
        // only a top-level one into an error.
        v.Arr.push_back(std::move(*e));
      }
      return v;
    }
    default:
      return base::Fail(base::Errorf("resp: unknown reply type %q", static_cast<int32_t>(static_cast<unsigned char>(kind))));
  }
}

// A server error returns both the reply and an error with its text, while a failure to send or
// parse returns an empty Value with the error.
std::pair<Value, base::Error> Conn::Do(const std::vector<std::string>& args) {
  if (args.empty()) return {Value{}, base::New("resp: empty command")};
  std::string cmd;
  cmd.reserve(64);
  cmd += "*" + std::to_string(args.size()) + "\r\n";
  for (const auto& a : args) {
    // The length counts bytes, so an argument may itself contain spaces, line breaks or zero
    // bytes.
    cmd += "$" + std::to_string(a.size()) + "\r\n";
    cmd += a;
    cmd += "\r\n";
  }
  if (fd_ < 0) return {Value{}, base::New("use of closed network connection")};
  size_t sent = 0;
  while (sent < cmd.size()) {
    if (base::Error err = sys::PollUntil(fd_, POLLOUT, deadline_ns_, "write tcp")) return {Value{}, err};
    // MSG_NOSIGNAL makes a closed peer show up as an error here instead of a SIGPIPE that could
    // end the process. A short send is normal, and the loop goes on from sent.
    ssize_t n = ::send(fd_, cmd.data() + sent, cmd.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return {Value{}, base::Errorf("write tcp: %v", base::Errno(errno))};
    }
    sent += static_cast<size_t>(n);
  }
  auto reply = read(0);
  if (!reply) return {Value{}, reply.error()};
  if (reply->Kind == '-') return {*reply, base::New(reply->Str)};
  return {std::move(*reply), {}};
}

std::pair<Value, base::Error> Conn::Cmd(std::string_view name, const std::vector<std::string>& args) {
  std::vector<std::string> all;
  all.reserve(args.size() + 1);
  all.emplace_back(name);
  all.insert(all.end(), args.begin(), args.end());
  return Do(all);
}

}  // namespace kelvra::resp
