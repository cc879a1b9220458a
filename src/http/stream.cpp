/*
 * Moves bytes over socket descriptors and in-memory buffers behind one Stream interface, and opens
 * the listening sockets that yield such streams. ListenTCP and ListenUnix bind a descriptor, wrap
 * it in an FdListener and run its init before handing it out; Accept then wraps a new connection
 * in an FdStream, which owns the descriptor from there on. Sockets get their time limits from
 * poll, before a read or after a send that found no room, while a pipe waits on a condition
 * variable. Another thread ends a wait through a socket shutdown, a channel's closed flag or a
 * byte in the listener's wake pipe.
 */
#include "http/stream.hpp"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::http {

namespace {

// Brackets set an IPv6 host apart from its port, the form ListenTCP also accepts. An address of
// another family gives an empty string. An IPv4 client of a dual-stack listener arrives as
// AF_INET6, so its text is the bracketed IPv4-mapped form.
std::string addr_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return base::Sprintf("%s:%d", std::string(host), int(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return base::Sprintf("[%s]:%d", std::string(host), int(ntohs(a->sin6_port)));
  }
  return "";
}

// A wait of `d` in poll's milliseconds, rounded up so that it never ends
// before `d` has passed.
int ceilMillis(base::Duration d) {
  // For example, 1.5 ms is 1,500,000 ns; adding 999,999 and dividing by 1,000,000 gives 2. The
  // floor of 1 matters because poll takes 0 as "do not wait" and a negative value as "wait
  // forever".
  return int(std::max<int64_t>(1, (d.ns + base::Duration::Millisecond - 1) / base::Duration::Millisecond));
}

}  // namespace

// If getpeername or SO_PEERCRED fails, the matching peer field stays empty and construction still
// succeeds.
FdStream::FdStream(int fd) : fd_(fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    if (ss.ss_family == AF_UNIX) {
      ucred uc{};
      socklen_t ul = sizeof uc;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &uc, &ul) == 0)
        peer_.Credentials = Peer::Cred{uc.pid, uc.uid, uc.gid};
    } else {
      peer_.RemoteAddr = addr_text(ss);
    }
  }
}

FdStream::~FdStream() { Close(); }

base::Result<size_t> FdStream::Read(char* buf, size_t n) {
  if (fd_ < 0) return base::Fail(base::New("use of closed connection"));
  // The limit covers only the wait for something to read. A signal restarts that wait with the
  // full time, and a poll that fails otherwise falls through to read, which reports its own error.
  if (timeout_.ns > 0) {
    pollfd p{fd_, POLLIN, 0};
    int ms = ceilMillis(timeout_);
    int r;
    do r = ::poll(&p, 1, ms);
    while (r < 0 && errno == EINTR);
    if (r == 0) return base::Fail(base::New("i/o timeout"));
  }
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return size_t(r);
    if (errno == EINTR) continue;
    // A connection reset by the client reads as end of stream, so callers see the same result as
    // for an orderly close.
    if (errno == ECONNRESET) return size_t(0);
    return base::Fail(base::Errno(errno));
  }
}

// With a write timeout, each send is non-blocking and poll does the waiting; without one, send
// itself blocks. The timeout starts afresh at each wait, so it bounds time without progress and
// not the whole call: with 30 s, a client that makes room every 20 s can keep a long write going.
// On failure, part of the data may already have been sent.
base::Error FdStream::Write(std::string_view data) {
  const bool bounded = write_timeout_.ns > 0;
  while (!data.empty()) {
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | (bounded ? MSG_DONTWAIT : 0));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (bounded && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // No room: wait for some, at most the write timeout.
        pollfd p{fd_, POLLOUT, 0};
        int ms = ceilMillis(write_timeout_);
        int n;
        do n = ::poll(&p, 1, ms);
        while (n < 0 && errno == EINTR);
        if (n == 0) {
          ResetOnClose(fd_);  // what the client left untaken goes with the close
          return base::New("i/o timeout");
        }
        continue;
      }
      return base::Errno(errno);
    }
    // A send may take only part of the data: if 4 of 10 bytes went out, the next round sends the
    // other 6.
    data.remove_prefix(size_t(r));
  }
  return nullptr;
}

std::optional<size_t> FdStream::Unsent() const {
  // One load of the atomic, so the check and the ioctl see the same descriptor number even if
  // Close swaps in -1 between them.
  int fd = fd_;
  int n = 0;
  if (fd < 0 || ::ioctl(fd, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return size_t(n);
}

void FdStream::CloseWrite() {
  std::lock_guard g(mu_);
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}
void FdStream::Interrupt() {
  std::lock_guard g(mu_);
  // Shutting down only the receiving side wakes a blocked poll or read, while an answer can still
  // be written.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RD);
}
void FdStream::Close() {
  std::lock_guard g(mu_);
  // The exchange hands the descriptor to a single caller, so Close, Abort and the destructor can
  // follow one another without closing it twice.
  if (int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
}
void FdStream::Abort() {
  std::lock_guard g(mu_);
  if (int fd = fd_.exchange(-1); fd >= 0) {
    // The linger option has to be set before the close, since it is the close that acts on it.
    ResetOnClose(fd);
    ::close(fd);
  }
}

void ResetOnClose(int fd) {
  linger l{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// ---- in-memory pipe ----

namespace {

// One direction of a pipe.
struct Channel {
  std::mutex mu;
  std::condition_variable cv;
  std::string data;    // guarded by mu
  // The reading end sets it too, through Interrupt or Close; the writer's next Write then fails.
  bool closed = false;  // writer ended; guarded by mu
};

class PipeEnd : public Stream {
 public:
  PipeEnd(std::shared_ptr<Channel> in, std::shared_ptr<Channel> out, http::Peer peer)
      : in_(std::move(in)), out_(std::move(out)), peer_(std::move(peer)) {}
  ~PipeEnd() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock l(in_->mu);
    // Bytes still queued when the channel closes are delivered first. A read with room in its
    // buffer returns 0 only once the channel is both closed and empty.
    auto ready = [&] { return !in_->data.empty() || in_->closed; };
    if (timeout_.ns > 0) {
      if (!in_->cv.wait_for(l, timeout_.Chrono(), ready)) return base::Fail(base::New("i/o timeout"));
    } else {
      in_->cv.wait(l, ready);
    }
    size_t k = std::min(n, in_->data.size());
    memcpy(buf, in_->data.data(), k);
    in_->data.erase(0, k);
    return k;
  }
  base::Error Write(std::string_view d) override {
    std::lock_guard l(out_->mu);
    if (out_->closed) return base::New("io: read/write on closed pipe");
    // The buffer has no size limit, so a pipe write never waits for the reader.
    out_->data.append(d);
    out_->cv.notify_all();
    return nullptr;
  }
  void CloseWrite() override { end(*out_); }
  void Interrupt() override { end(*in_); }
  void Close() override {
    end(*out_);
    end(*in_);
  }
  void SetReadTimeout(base::Duration d) override { timeout_ = d; }
  // What the other end has not read yet.
  std::optional<size_t> Unsent() const override {
    std::lock_guard l(out_->mu);
    return out_->data.size();
  }
  const http::Peer& Peer() const override { return peer_; }

 private:
  static void end(Channel& c) {
    std::lock_guard l(c.mu);
    c.closed = true;
    c.cv.notify_all();
  }
  std::shared_ptr<Channel> in_, out_;
  http::Peer peer_;
  base::Duration timeout_;
};

class FdListener : public Listener {
 public:
  FdListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~FdListener() override {
    // Close takes mu_ itself, so it must run before the lock below; the mutex is not recursive.
    // The descriptors are closed only here, not in Close, so they stay valid for an Accept that is
    // still polling. Accept must have returned before destruction.
    Close();
    std::lock_guard l(mu_);
    for (int f : {fd_, wake_[0], wake_[1]})
      if (f >= 0) ::close(f);
  }
  base::Result<std::shared_ptr<Stream>> Accept() override {
    for (;;) {
      int lfd;
      {
        // The lock covers just this check. Held across the poll, it would keep Close waiting until
        // a connection arrived.
        std::lock_guard l(mu_);
        if (closed_) return base::Fail(base::New("use of closed network connection"));
        lfd = fd_;
      }
      pollfd p[2] = {{lfd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      // After a shortage, wait before the next try (the wake pipe still
      // answers at once).
      int r = ::poll(p, 2, backoff_ms_ ? backoff_ms_ : -1);
      if (r < 0 && errno != EINTR) return base::Fail(base::Errno(errno));
      if (p[1].revents) continue;  // closed: the check above answers
      if (r == 0) p[0].revents = POLLIN;  // the back-off passed: try again
      if (!(p[0].revents & POLLIN)) continue;
      // On Linux the accepted socket does not inherit O_NONBLOCK from the listener, so the new
      // FdStream starts out blocking, as its Read and its unbounded Write expect.
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
        if (TransientAcceptError(errno)) {
          backoff_ms_ = backoff_ms_ ? std::min(backoff_ms_ * 2, 1000) : 5;
          continue;
        }
        return base::Fail(base::Errno(errno));
      }
      backoff_ms_ = 0;
      return std::shared_ptr<Stream>(std::make_shared<FdStream>(c));
    }
  }
  void Close() override {
    std::lock_guard l(mu_);
    if (closed_) return;
    closed_ = true;
    // Nothing reads this byte back, so the wake pipe stays readable and later polls return at once
    // too.
    char b = 0;
    (void)!::write(wake_[1], &b, 1);
  }
  std::string Addr() const override { return addr_; }
  // Must succeed before Accept is used: until then wake_ holds -1, which poll ignores, and Close
  // could not wake a waiting Accept.
  base::Error init() {
    if (::pipe2(wake_, O_CLOEXEC) < 0) return base::Errno(errno);
    // Non-blocking, so a connection that went away between poll and accept
    // never blocks the loop.
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    return nullptr;
  }

 private:
  std::mutex mu_;  // guards closed_
  int backoff_ms_ = 0;  // only the accepting thread uses it
  int fd_;
  bool closed_ = false;
  int wake_[2] = {-1, -1};
  std::string addr_;
};

}  // namespace

bool TransientAcceptError(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

int FittingConnCap(int wanted) {
  if (wanted <= 0) return wanted;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return wanted;
  // Holds 64 descriptors back from connections: with a soft limit of 1024 the room is 960, so a
  // wanted 5000 becomes 960 while 200 stays 200.
  long room = long(rl.rlim_cur) - 64;
  return int(std::max<long>(16, std::min<long>(wanted, room)));
}

bool FloodTrim::Note(int in_service) {
  peak_ = std::max(peak_, in_service);
  if (peak_ < 64 || in_service > peak_ / 8) return false;
  // Restarting the peak here makes one flood give one trim. With a peak of 100, the call with 12
  // returns true (100 / 8 is 12) and sets the peak to 12; a following 11 returns false, as the
  // peak must reach 64 again first.
  peak_ = in_service;
  return true;
}

void TrimHeap() { ::malloc_trim(0); }

void BoundHeapArenas() { ::mallopt(M_ARENA_MAX, 4); }

void IgnoreSIGPIPE() {
  struct sigaction sa{};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

std::pair<std::shared_ptr<Stream>, std::shared_ptr<Stream>> Pipe(http::Peer a, http::Peer b) {
  auto ab = std::make_shared<Channel>(), ba = std::make_shared<Channel>();
  // The channels are crossed: the first end reads ba and writes ab, the second the reverse. Each
  // Peer argument is what that end itself reports as its other side.
  return {std::make_shared<PipeEnd>(ba, ab, std::move(a)), std::make_shared<PipeEnd>(ab, ba, std::move(b))};
}

base::Result<std::unique_ptr<Listener>> ListenTCP(const std::string& addr) {
  // An IPv6 host contains colons of its own, so the last one separates the port. The brackets come
  // off below because getaddrinfo wants the bare address.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return base::Fail(base::Errorf("listen tcp %s: missing port in address", addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  // With no host, the IPv6 wildcard is bound, and switching IPV6_V6ONLY off below lets the same
  // socket take IPv4 clients.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::Fail(base::Errorf("listen tcp %s: %s", addr, std::string(gai_strerror(rc))));
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The error is kept in a variable because freeaddrinfo and close may change errno before the
  // message is built.
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res->ai_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, res->ai_addr, res->ai_addrlen) < 0 || ::listen(fd, 1024) < 0) err = errno;
  }
  freeaddrinfo(res);
  if (err) {
    if (fd >= 0) ::close(fd);
    return base::Fail(base::Errorf("listen tcp %s: %w", addr, base::Errno(err)));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket for its address, so that Addr shows the port the kernel picked when port 0 was
  // requested.
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // The listener owns fd from here, so a failing init needs no close of its own: the destructor
  // does it.
  auto l = std::make_unique<FdListener>(fd, addr_text(ss));
  if (auto e = l->init()) return base::Fail(e);
  return std::unique_ptr<Listener>(std::move(l));
}

base::Result<std::unique_ptr<Listener>> ListenUnix(const std::string& path) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must leave room for a terminating zero in sun_path; the zeroed struct supplies it.
  if (path.size() >= sizeof sa.sun_path) return base::Fail(base::Errorf("listen unix %s: invalid argument", path));
  memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::Errorf("listen unix %s: %w", path, base::Errno(errno)));
  struct stat st{};
  // bind refuses a path that exists, so a leftover socket is removed first. Anything else at that
  // path, a symbolic link included, is left alone, and bind then fails.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd, 1024) < 0) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::Errorf("listen unix %s: %w", path, base::Errno(e)));
  }
  auto l = std::make_unique<FdListener>(fd, path);
  if (auto e = l->init()) return base::Fail(e);
  return std::unique_ptr<Listener>(std::move(l));
}

}  // namespace kelvra::http
