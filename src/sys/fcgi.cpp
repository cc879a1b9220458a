#include "sys/fcgi.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "textfmt/text.hpp"

namespace kelvra::sys {

namespace {

constexpr uint8_t kBeginRequest = 1, kEndRequest = 3, kParams = 4, kStdin = 5, kStdout = 6, kStderr = 7;

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void record(std::string& out, uint8_t type, std::string_view content) {
  const size_t pad = (8 - content.size() % 8) % 8;
  out += static_cast<char>(1);
  out += static_cast<char>(type);
  out += '\0';
  out += '\1';
  out += static_cast<char>((content.size() >> 8) & 0xff);
  out += static_cast<char>(content.size() & 0xff);
  out += static_cast<char>(pad);
  out += '\0';
  out.append(content);
  out.append(pad, '\0');
}

void length(std::string& out, size_t n) {
  if (n <= 127) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(((n >> 24) & 0x7f) | 0x80);
  out += static_cast<char>((n >> 16) & 0xff);
  out += static_cast<char>((n >> 8) & 0xff);
  out += static_cast<char>(n & 0xff);
}

// Waits until fd is ready for `events` or the deadline passes.
base::Error waitFor(int fd, short events, int64_t deadline) {
  for (;;) {
    int64_t left = (deadline - steadyNow()) / 1'000'000;
    if (left <= 0) return base::New("i/o timeout");
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r > 0) return nullptr;
    if (r < 0 && errno != EINTR) return base::Errno(errno);
  }
}

base::Error writeAll(int fd, std::string_view data, int64_t deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::Error err = waitFor(fd, POLLOUT, deadline)) return err;
      continue;
    }
    return base::Errno(errno);
  }
  return nullptr;
}

// Reads exactly n bytes; `closed` tells an end of stream before them.
base::Error readFull(int fd, char* buf, size_t n, int64_t deadline, bool& closed) {
  size_t got = 0;
  closed = false;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, MSG_DONTWAIT);
    if (r > 0) {
      got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) {
      closed = true;
      return base::New("unexpected EOF");
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (base::Error err = waitFor(fd, POLLIN, deadline)) return err;
      continue;
    }
    return base::Errno(errno);
  }
  return nullptr;
}

std::string cut(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

}  // namespace

std::string fcgiPairs(const std::map<std::string, std::string>& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    length(out, name.size());
    length(out, value.size());
    out += name;
    out += value;
  }
  return out;
}

base::Result<std::string> fcgiBody(const std::string& stdoutText, const std::string& stderrText) {
  std::string_view body = stdoutText;
  if (size_t at = body.find("\r\n\r\n"); at != std::string_view::npos)
    body.remove_prefix(at + 4);
  else if (size_t lf = body.find("\n\n"); lf != std::string_view::npos)
    body.remove_prefix(lf + 2);
  body = textfmt::TrimSpace(body);
  if (!body.empty()) return std::string(body);
  std::string_view logged = textfmt::TrimSpace(stderrText);
  if (!logged.empty()) return base::Fail(base::Errorf("the pool answered nothing and logged: %s", cut(logged, 200)));
  return base::Fail(base::New("the pool answered nothing"));
}

base::Result<std::string> fcgiExchange(int fd, const std::string& script, int64_t deadline) {
  const std::string base = script.substr(script.rfind('/') + 1);
  const std::string dir = script.substr(0, script.rfind('/'));
  const std::string pairs = fcgiPairs({{"REQUEST_METHOD", "GET"},
                                       {"QUERY_STRING", ""},
                                       {"CONTENT_LENGTH", "0"},
                                       {"GATEWAY_INTERFACE", "CGI/1.1"},
                                       {"SERVER_PROTOCOL", "HTTP/1.1"},
                                       {"SERVER_SOFTWARE", "kelvctl"},
                                       {"REMOTE_ADDR", "127.0.0.1"},
                                       {"SERVER_NAME", "localhost"},
                                       {"SERVER_PORT", "80"},
                                       {"SCRIPT_FILENAME", script},
                                       {"SCRIPT_NAME", "/" + base},
                                       {"REQUEST_URI", "/" + base},
                                       {"DOCUMENT_ROOT", dir}});
  if (pairs.size() >= 65536) return base::Fail(base::New("the FastCGI parameters do not fit one record"));
  std::string out;
  record(out, kBeginRequest, std::string_view("\0\1\0\0\0\0\0\0", 8));
  record(out, kParams, pairs);
  record(out, kParams, "");
  record(out, kStdin, "");
  if (base::Error err = writeAll(fd, out, deadline)) return base::Fail(err);

  std::string stdoutText, stderrText;
  for (;;) {
    char head[8];
    bool closed = false;
    if (base::Error err = readFull(fd, head, sizeof head, deadline, closed)) {
      if (closed) break;
      return base::Fail(err);
    }
    const uint8_t type = static_cast<uint8_t>(head[1]);
    const size_t len = (static_cast<size_t>(static_cast<uint8_t>(head[4])) << 8) | static_cast<uint8_t>(head[5]);
    const size_t pad = static_cast<uint8_t>(head[6]);
    std::string content(len + pad, '\0');
    if (base::Error err = readFull(fd, content.data(), content.size(), deadline, closed)) return base::Fail(err);
    content.resize(len);
    if (type == kStdout) stdoutText += content;
    else if (type == kStderr) stderrText += content;
    else if (type == kEndRequest) break;
  }
  return fcgiBody(stdoutText, stderrText);
}

base::Result<std::string> fcgiGet(const std::string& socket, const std::string& script, base::Duration timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return base::Fail(base::Errorf("socket path %s is too long", socket));
  std::copy(socket.begin(), socket.end(), addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Fail(base::Errno(errno));
  const int64_t connectBy = steadyNow() + timeout.ns;
  base::Error err;
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    if (errno == EAGAIN && steadyNow() < connectBy) {  // a full backlog: try again shortly
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    err = base::Errorf("dial unix %s: %w", socket, errno == EAGAIN ? base::New("i/o timeout") : base::Errno(errno));
    break;
  }
  if (err) {
    ::close(fd);
    return base::Fail(err);
  }
  auto body = fcgiExchange(fd, script, steadyNow() + timeout.ns);
  ::close(fd);
  return body;
}

base::Result<std::string> fcgiRunInHome(const std::string& label, const std::string& socket, const std::string& home,
                                        std::string_view text, base::Duration timeout) {
  static std::atomic<uint64_t> calls{0};
  int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return base::Fail(base::Errorf("%s has no home at %s", label, home));
  const uint64_t call = calls++;
  const std::string name =
      ".kelvra-opcache-" + std::to_string(::getpid()) + (call == 0 ? "" : "-" + std::to_string(call)) + ".php";
  const std::string script = home + "/" + name;
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    base::Error err = base::PathError("open", script, errno);
    ::close(dir);
    return base::Fail(err);
  }
  std::string_view rest = text;
  bool written = true;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  base::Error err = written && ::fchmod(fd, 0644) == 0 ? base::Error() : base::PathError("write", script, errno);
  ::close(fd);
  base::Result<std::string> body = err ? base::Result<std::string>(base::Fail(err)) : fcgiGet(socket, script, timeout);
  ::unlinkat(dir, name.c_str(), 0);
  ::close(dir);
  return body;
}

}  // namespace kelvra::sys
