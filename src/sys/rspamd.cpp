/*
 * Reloads or starts Rspamd and then proves by real exchanges that it takes mail. settle picks the
 * path; both paths end in EnsureRspamdFilters, which repeats a probe of the milter and then of the
 * scanner. The probes work on non-blocking sockets: each call is tried first, and waitFor polls
 * only when it would block, against a deadline fixed for the whole exchange. Service control,
 * clock, sleep, probe and worker list go through rspamdHooks, so the waiting logic runs without a
 * real daemon; the socket code reads the steady clock directly.
 */
#include "sys/rspamd.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <thread>

#include "base/fd.hpp"
#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/strconv.hpp"
#include "sys/reload_pending.hpp"
#include "sys/systemd.hpp"

namespace kelvra::sys {

namespace {

using Clock = std::chrono::steady_clock;

using base::Fd;

int msLeft(Clock::time_point deadline) {
  // Clamped at 0 because a negative timeout makes poll wait without limit. Part of a millisecond
  // is cut off, so 0.6 ms left becomes 0 and poll only looks once.
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// The network an address is on, as Go names it in its errors.
std::string_view netOf(const std::string& addr) { return addr.starts_with('/') ? "unix" : "tcp"; }

base::Error timeoutError(std::string_view op, const std::string& addr) {
  return base::Errorf("%s %s %s: i/o timeout", op, netOf(addr), addr);
}

// Waits for `events` until the deadline.
base::Error waitFor(int fd, short events, Clock::time_point deadline, std::string_view op, const std::string& addr) {
  while (true) {
    pollfd p{.fd = fd, .events = events, .revents = 0};
    int n = ::poll(&p, 1, msLeft(deadline));
    // The time left is worked out anew on each turn, so repeated signals cannot stretch the wait.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("%s %s %s: %w", op, netOf(addr), addr, base::Errno(errno));
    if (n == 0) return timeoutError(op, addr);
    // Error and hang-up events end the wait too, without an error here; the caller's next socket
    // call reports the cause.
    return {};
  }
}

base::Error writeAll(int fd, const unsigned char* data, size_t size, Clock::time_point deadline,
                     const std::string& addr) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE; without it SIGPIPE would by default
    // end the process.
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::Error err = waitFor(fd, POLLOUT, deadline, "write", addr)) return err;
      continue;
    }
    if (n < 0) return base::Errorf("write %s %s: %w", netOf(addr), addr, base::Errno(errno));
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Go's io.ReadFull: EOF before the first byte, unexpected EOF after it.
base::Error readFull(int fd, unsigned char* data, size_t size, Clock::time_point deadline, const std::string& addr) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, data + got, size - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::Error err = waitFor(fd, POLLIN, deadline, "read", addr)) return err;
      continue;
    }
    if (n < 0) return base::Errorf("read %s %s: %w", netOf(addr), addr, base::Errno(errno));
    // With 4 bytes wanted, a peer that closes at once gives "EOF", and one that closes after 2
    // gives "unexpected EOF".
    if (n == 0) return base::Errorf("%s", got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(n);
  }
  return {};
}

// A connected socket to ip:port within `connectBy`; to the unix socket `ip`
// when it begins with "/".
base::Error dialAt(const std::string& ip, int port, const std::string& addr, Clock::time_point connectBy,
                   Fd& s) {
  if (ip.starts_with('/')) {
    sockaddr_un su{};
    su.sun_family = AF_UNIX;
    // The test is >= so that one byte of the zeroed sun_path is left as the terminator.
    if (ip.size() >= sizeof su.sun_path) return base::Errorf("dial unix %s: the path is too long", addr);
    std::memcpy(su.sun_path, ip.data(), ip.size());
    s = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (s.get() < 0) return base::Errorf("dial unix %s: %w", addr, base::Errno(errno));
    // On Linux a non-blocking connect to a unix socket succeeds or fails at once, so there is no
    // wait here and connectBy goes unused.
    if (::connect(s.get(), reinterpret_cast<sockaddr*>(&su), sizeof su) != 0)
      return base::Errorf("dial unix %s: connect: %w", addr, base::Errno(errno));
    return {};
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // inet_pton takes only a numeric dotted IPv4 address, so a host name ends here, before a socket
  // is opened.
  if (::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) return base::Errorf("dial tcp %s: invalid address", addr);
  s = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (s.get() < 0) return base::Errorf("dial tcp %s: %w", addr, base::Errno(errno));
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    if (errno != EINPROGRESS) return base::Errorf("dial tcp %s: connect: %w", addr, base::Errno(errno));
    if (base::Error err = waitFor(s.get(), POLLOUT, connectBy, "dial", addr)) return err;
    // A socket turns writable when the connect ends, whether well or badly; SO_ERROR tells which.
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) return base::Errorf("dial tcp %s: connect: %w", addr, base::Errno(soerr));
  }
  return {};
}

// The test message: from the node itself (a local address, so greylisting
// and the sender checks leave it alone), with no envelope sender or
// recipient (no sending limit counts it), neither logged nor learnt.
constexpr std::string_view kScanMessage =
    "Subject: kelvctl readiness scan\r\n\r\nThe spam filter is asked whether it scans.\r\n";
constexpr size_t kScanAnswerMax = 1 << 20;

// The value of a header in an HTTP head (its lines after the status line),
// matched without regard to case; nullopt when absent.
std::optional<std::string_view> headerOf(std::string_view head, std::string_view name) {
  // `at` stands on the CRLF before the line to be read, which is what skips the status line: in
  // "HTTP/1.0 200 OK\r\nContent-Length: 5" it starts at 15 and the header line at 17. Lines
  // without a colon are passed over and the first match wins. The value returned is a view into
  // the caller's buffer.
  for (size_t at = head.find("\r\n"); at != std::string_view::npos;) {
    size_t end = head.find("\r\n", at + 2);
    std::string_view line = head.substr(at + 2, end == std::string_view::npos ? std::string_view::npos : end - at - 2);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && base::ascii::EqualFold(line.substr(0, colon), name))
      return base::ascii::TrimSpace(line.substr(colon + 1));
    at = end;
  }
  return std::nullopt;
}

}  // namespace

RspamdHooks& rspamdHooks() {
  static RspamdHooks hooks{
      .systemctl = [](const Args& args) { return Systemctl(args); },
      .probe = [] { return rspamdAnswers(); },
      .now = [] { return Clock::now(); },
      .sleep = [](Clock::duration d) { std::this_thread::sleep_for(d); },
      .workers = [] { return rspamdWorkers(); },
  };
  return hooks;
}

namespace {

// A process's command name, parent and start time from /proc/<pid>/stat;
// false when it is gone or unreadable.
bool procStat(const std::string& pid, std::string& comm, std::string& ppid, std::string& started) {
  auto stat = base::ReadFile("/proc/" + pid + "/stat");
  if (!stat) return false;
  // A command name may itself hold spaces and parentheses, so it runs from the first "(" to the
  // last ")": "74 (a) b) S 1" gives the name "a) b". Splitting the whole line at spaces would
  // shift the later fields.
  size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  comm = stat->substr(open + 1, close - open - 1);
  // After the name: state, ppid, then the start time is the 20th field.
  std::vector<std::string_view> fields = base::ascii::Fields(std::string_view(*stat).substr(close + 1));
  // Index 0 here is field 3 of the stat line, so index 19 is field 22, the start time.
  if (fields.size() < 20) return false;
  ppid = std::string(fields[1]);
  started = std::string(fields[19]);
  return true;
}

}  // namespace

std::vector<std::string> rspamdWorkers() {
  // One read of every process: its parent and start time where it is Rspamd.
  std::map<std::string, std::pair<std::string, std::string>> rspamds;  // pid: ppid, start time
  auto entries = base::ReadDir("/proc");
  // An empty list makes ReloadRspamd skip its wait for old workers; the probes still run.
  if (!entries) return {};
  for (const auto& e : *entries) {
    // Process directories have names of digits alone; the other entries of /proc are skipped.
    if (e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string comm, ppid, started;
    if (procStat(e.name, comm, ppid, started) && comm == "rspamd") rspamds[e.name] = {ppid, started};
  }
  std::vector<std::string> out;
  // A worker is an rspamd process whose parent is one too. With 70 as the main process under pid 1
  // and 74 started by 70, only 74 is listed. The map has to be complete before this loop, because
  // a worker may be read before its parent.
  for (const auto& [pid, of] : rspamds)
    if (rspamds.contains(of.first)) out.push_back(pid + " " + of.second);
  return out;
}

base::Error settle(bool changed) {
  if (changed || reloadPending("rspamd")) {
    // The marker goes down before the reload and is removed only after the probes pass, so an
    // error or a crash in between leaves it for the next run. If it cannot be written, no reload
    // is tried.
    if (base::Error err = markReloadPending("rspamd")) return err;
    if (base::Error err = ReloadRspamd()) return err;
    return clearReloadPending("rspamd");
  }
  if (base::Error err = rspamdHooks().systemctl({"start", "rspamd"})) return err;
  return EnsureRspamdFilters();
}

base::Error ReloadRspamd() {
  RspamdHooks& h = rspamdHooks();
  // Must be taken before the reload, or new workers would be counted among those to wait for. It
  // is empty when Rspamd was not running or the hook is unset, and the loop below, which calls the
  // hook unchecked, is then skipped.
  const std::vector<std::string> before = h.workers ? h.workers() : std::vector<std::string>{};
  if (base::Error err = h.systemctl({"reload-or-restart", "rspamd"})) return err;
  // Old workers that outlive the bound are left to Rspamd: the probes below
  // still decide whether the run is green, as they did before this wait.
  const auto deadline = h.now() + std::chrono::seconds(20);
  while (!before.empty() && h.now() < deadline) {
    const std::vector<std::string> now = h.workers();
    bool anyLeft = false;
    // Compares the whole "pid start-time" text, so new workers, and a new process under an old
    // pid, do not hold up the wait.
    for (const std::string& w : before) anyLeft = anyLeft || std::find(now.begin(), now.end(), w) != now.end();
    if (!anyLeft) break;
    h.sleep(std::chrono::milliseconds(100));
  }
  return EnsureRspamdFilters();
}

base::Error EnsureRspamdFilters() {
  RspamdHooks& h = rspamdHooks();
  // This 20 s starts afresh after ReloadRspamd's own wait, so the two bounds add up.
  auto deadline = h.now() + std::chrono::seconds(20);
  int good = 0;
  base::Error last;
  while (true) {
    if (base::Error err = h.probe()) {
      // A failure undoes an earlier success: good, bad, good, good returns only at the fourth
      // probe.
      good = 0;
      last = err;
    } else if (good == 1) {
      return {};
    } else {
      good = 1;
    }
    // Tested after the probe, so at least one is made, and a second success in a row counts even
    // when it ends past the deadline.
    if (h.now() >= deadline) break;
    h.sleep(std::chrono::milliseconds(250));
  }
  if (!last) last = base::Errorf("%s", "it answered once and then stopped");
  return base::Errorf(
      "rspamd's milter on %s is not answering after the reload: %w -- Postfix defers every message while that is "
      "true (milter_default_action = tempfail), so this reconcile is not green",
      kRspamdMilter, last);
}

base::Error rspamdMilterAnswers() { return milterAnswersAt(std::string(kRspamdMilter), 0); }

base::Error rspamdScannerAnswers() {
  // The caller's message speaks of the milter; this wrapping shows that the milter replied and the
  // scanner was what failed.
  if (base::Error err = scannerAnswersAt(std::string(kRspamdScanner), 0))
    return base::Errorf("the scanner behind it on %s did not scan a test message: %w", kRspamdScanner, err);
  return {};
}

base::Error rspamdAnswers() {
  if (base::Error err = rspamdMilterAnswers()) return err;
  return rspamdScannerAnswers();
}

base::Error scannerAnswersAt(const std::string& ip, int port) {
  std::string addr = ip.starts_with('/') ? ip : ip + ":" + std::to_string(port);
  Fd s;
  if (base::Error err = dialAt(ip, port, addr, Clock::now() + std::chrono::seconds(3), s)) return err;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  // HTTP/1.0 keeps the answer free of chunked encoding, so the body can be taken as it comes.
  // Content-Length counts kScanMessage alone, not the request head.
  std::string request = base::Sprintf("POST /checkv2 HTTP/1.0\r\nIP: 127.0.0.1\r\nFlags: no_log,no_stat\r\n"
                                      "Content-Length: %d\r\n\r\n",
                                      static_cast<int64_t>(kScanMessage.size()));
  request += kScanMessage;
  if (base::Error err = writeAll(s.get(), reinterpret_cast<const unsigned char*>(request.data()), request.size(),
                                 deadline, addr))
    return err;
  // The head, then the body up to its length (or to the end when none is
  // given).
  std::string got;
  // npos means not known yet. `want` is the size of the whole answer, head included: a head of 100
  // bytes with Content-Length 50 gives 100 + 4 + 50 = 154.
  size_t headEnd = std::string::npos, want = std::string::npos;
  while (want == std::string::npos || got.size() < want) {
    char buf[16384];
    ssize_t n = ::recv(s.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (base::Error err = waitFor(s.get(), POLLIN, deadline, "read", addr))
        return base::Errorf("no answer to the scan: %w", err);
      continue;
    }
    if (n < 0) return base::Errorf("no answer to the scan: read %s %s: %w", netOf(addr), addr, base::Errno(errno));
    if (n == 0) {
      // Closing the connection is a proper end only when the head has arrived and named no length;
      // otherwise the answer was cut short.
      if (headEnd != std::string::npos && want == std::string::npos) break;
      return base::Errorf("no answer to the scan: %s", got.empty() ? "EOF" : "unexpected EOF");
    }
    got.append(buf, static_cast<size_t>(n));
    // Checked at each read, so an answer that gives no length, or a huge one, cannot grow the
    // buffer without bound.
    if (got.size() > kScanAnswerMax) return base::Errorf("%s", "the answer to the scan is larger than 1 MiB");
    // Searches all that has arrived, not just the last piece, because the blank line may be split
    // between two reads.
    if (headEnd == std::string::npos && (headEnd = got.find("\r\n\r\n")) != std::string::npos) {
      std::string_view head = std::string_view(got).substr(0, headEnd);
      std::string_view status = head.substr(0, head.find("\r\n"));
      const size_t sp = status.find(' ');
      std::string_view code = sp == std::string_view::npos ? std::string_view() : status.substr(sp + 1);
      // Keeps the word after the first space: "HTTP/1.1 200 OK" gives "200". A status line without
      // a space gives an empty code and is refused.
      code = code.substr(0, code.find(' '));
      if (!status.starts_with("HTTP/1.") || code != "200")
        return base::Errorf("the scan was answered with %q", status);
      if (auto length = headerOf(head, "Content-Length")) {
        auto n = base::ParseInt(*length);
        if (!n || *n < 0) return base::Errorf("the answer to the scan has a bad length %q", *length);
        want = headEnd + 4 + static_cast<size_t>(*n);
      }
    }
  }
  const size_t bodyAt = headEnd + 4;
  // The loop ends without an error only once the head is complete, so headEnd is valid here. Bytes
  // beyond the stated length are left out of the body.
  std::string_view body = std::string_view(got).substr(bodyAt, want == std::string::npos ? want : want - bodyAt);
  auto doc = base::ParseJSON(body);
  // `action` points into doc, so doc must live until the checks are done. Its value is not
  // compared with anything: a reject proves a working scanner as well as an accept does.
  const base::Node* action = doc && doc->kind == base::Node::Kind::Map ? doc->Find("action") : nullptr;
  if (!action || action->kind != base::Node::Kind::String || action->text.empty())
    return base::Errorf("the answer to the scan names no action: %q", body.substr(0, 200));
  return {};
}

base::Error milterAnswersAt(const std::string& ip, int port) {
  std::string addr = ip.starts_with('/') ? ip : ip + ":" + std::to_string(port);
  Fd s;
  if (base::Error err = dialAt(ip, port, addr, Clock::now() + std::chrono::seconds(3), s)) return err;
  auto deadline = Clock::now() + std::chrono::seconds(3);
  static constexpr unsigned char kOptNeg[17] = {0, 0, 0, 13, 'O', 0, 0, 0, 6, 0, 0, 0x01, 0xFF, 0, 0x1F, 0xFF, 0xFF};
  if (base::Error err = writeAll(s.get(), kOptNeg, sizeof kOptNeg, deadline, addr)) return err;
  unsigned char head[4];
  if (base::Error err = readFull(s.get(), head, 4, deadline, addr))
    return base::Errorf("no reply to the option negotiation: %w", err);
  // The length is big-endian: bytes 0, 0, 1, 2 give 258. The bytes are widened to uint32_t first,
  // as shifting a promoted int by 24 could run into its sign bit.
  uint32_t len = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
  // Zero is refused because body[0] is read below, and the upper bound is tested before that many
  // bytes are allocated.
  if (len == 0 || len > 65536)
    return base::Errorf("the milter answered with a %d-byte packet, which is not a reply", static_cast<int64_t>(len));
  std::string body(len, '\0');
  if (base::Error err = readFull(s.get(), reinterpret_cast<unsigned char*>(body.data()), len, deadline, addr))
    return base::Errorf("truncated reply to the option negotiation: %w", err);
  // Only the command byte decides; the rest of the reply is read, so a truncated one fails, but
  // its content is not examined.
  if (body[0] != 'O')
    return base::Errorf("the milter answered %q, not an option negotiation",
                        static_cast<uint64_t>(static_cast<unsigned char>(body[0])));
  // The milter has already proved itself by now, so a failed goodbye is ignored and cannot spoil
  // the probe.
  static constexpr unsigned char kQuit[5] = {0, 0, 0, 1, 'Q'};
  (void)writeAll(s.get(), kQuit, sizeof kQuit, deadline, addr);
  return {};
}

}  // namespace kelvra::sys
