#include "tls/client_testing.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <cstdlib>
#include <cstring>

#include "base/cpus.hpp"
#include "base/fmt.hpp"
#include "tls/tls.hpp"

namespace kelvra::tls {

namespace {

std::string sslErr() {
  char b[256];
  unsigned long e = ERR_get_error();
  if (!e) return "TLS failure";
  ERR_error_string_n(e, b, sizeof b);
  ERR_clear_error();
  return b;
}

// A client context for the options; null with the failure in `why`.
SSL_CTX* newContext(const TestClient::Options& o, std::string& why) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return why = "context: " + sslErr(), nullptr;
  if (o.max_version) SSL_CTX_set_max_proto_version(ctx, o.max_version);
  SSL_CTX_set1_groups_list(ctx, kGroups);  // as the panel's client offers, whatever this machine's default
  SSL_CTX_set_read_ahead(ctx, 1);
  if (!o.cert_file.empty() && (SSL_CTX_use_certificate_chain_file(ctx, o.cert_file.c_str()) != 1 ||
                               SSL_CTX_use_PrivateKey_file(ctx, o.key_file.c_str(), SSL_FILETYPE_PEM) != 1))
    why = "client pair: " + sslErr();
  else if (SSL_CTX_load_verify_locations(ctx, o.ca_file.c_str(), nullptr) != 1)
    why = "ca: " + sslErr();
  if (!why.empty()) return SSL_CTX_free(ctx), nullptr;
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

}  // namespace

base::Error TestClient::Prepare(Options& opts) {
  opts.prepared.reset();
  std::string why;
  SSL_CTX* ctx = newContext(opts, why);
  if (!ctx) return base::New(why);
  opts.prepared = std::shared_ptr<void>(ctx, [](void* c) { SSL_CTX_free(static_cast<SSL_CTX*>(c)); });
  return {};
}

TestClient::~TestClient() {
  if (ssl_) SSL_free(static_cast<SSL*>(ssl_));
  if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<TestClient>> TestClient::Dial(const std::string& addr, const Options& o) {
  std::unique_ptr<TestClient> c(new TestClient());
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0 || !res) return base::Fail(base::New("resolve " + addr));
  c->fd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (!o.source.empty()) {
    sockaddr_storage src{};
    socklen_t len = 0;
    bool ok = false;
    if (o.source.find(':') == std::string::npos) {
      auto* a = reinterpret_cast<sockaddr_in*>(&src);
      a->sin_family = AF_INET;
      ok = ::inet_pton(AF_INET, o.source.c_str(), &a->sin_addr) == 1;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&src);
      a->sin6_family = AF_INET6;
      ok = ::inet_pton(AF_INET6, o.source.c_str(), &a->sin6_addr) == 1;
      len = sizeof *a;
    }
    // Any address of a prefix routed to the loopback, as a whole /64 or /48 is.
    int one = 1;
    if (src.ss_family == AF_INET6) ::setsockopt(c->fd_, SOL_IPV6, IPV6_FREEBIND, &one, sizeof one);
    else ::setsockopt(c->fd_, SOL_IP, IP_FREEBIND, &one, sizeof one);
    if (!ok || ::bind(c->fd_, reinterpret_cast<sockaddr*>(&src), len) != 0) {
      ::freeaddrinfo(res);
      return base::Fail(base::New(base::Sprintf("bind %s: %s", o.source, std::strerror(errno))));
    }
  }
  int rc = ::connect(c->fd_, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  if (rc != 0) return base::Fail(base::New(base::Sprintf("connect %s: %s", addr, std::strerror(errno))));
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  SSL_CTX* ctx = static_cast<SSL_CTX*>(o.prepared.get());
  if (ctx) {
    SSL_CTX_up_ref(ctx);
  } else {
    std::string why;
    if (!(ctx = newContext(o, why))) return base::Fail(base::New(why));
  }
  c->ctx_ = ctx;
  SSL* ssl = SSL_new(ctx);
  c->ssl_ = ssl;
  SSL_set_fd(ssl, c->fd_);
  if (o.pause_ms > 0 || o.before_answer) {
    // The ClientHello goes out; the server's answer is taken up later. Till
    // then the client reads from an empty buffer: a flight that came at once
    // (the client's thread left between its write and its read by a loaded
    // machine) waits in the socket, and no step of the handshake goes early.
    BIO* sock = SSL_get_wbio(ssl);
    SSL_set0_rbio(ssl, BIO_new(BIO_s_mem()));  // an empty buffer asks to be tried again
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);  // the hello out; the answer not taken
    if (o.before_answer) {
      pollfd p{c->fd_, POLLIN, 0};
      (void)::poll(&p, 1, 30000);  // the server's flight
      o.before_answer();
    } else {
      ::usleep(useconds_t(o.pause_ms) * 1000);
    }
    BIO_up_ref(sock);
    SSL_set0_rbio(ssl, sock);
  }
  if (SSL_connect(ssl) != 1) return base::Fail(base::New("handshake: " + sslErr()));
  return c;
}

base::Error TestClient::fill() {
  char b[16384];
  int n = SSL_read(static_cast<SSL*>(ssl_), b, sizeof b);
  if (n <= 0) return base::New("connection closed: " + sslErr());
  buf_.append(b, size_t(n));
  return {};
}

base::Result<ClientAnswer> TestClient::Do(const std::string& method, const std::string& path, const std::string& body) {
  std::string req = base::Sprintf("%s %s HTTP/1.1\r\nHost: agent\r\nContent-Length: %d\r\n", method, path, body.size());
  if (!body.empty()) req += "Content-Type: application/json\r\n";
  req += "\r\n" + body;
  if (SSL_write(static_cast<SSL*>(ssl_), req.data(), int(req.size())) <= 0) return base::Fail(base::New("write: " + sslErr()));
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
    if (auto e = fill()) return base::Fail(e);
  std::string head = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  ClientAnswer a;
  a.status = std::atoi(head.c_str() + head.find(' ') + 1);
  std::string lower = head;
  for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  if (method == "HEAD") {
    // An answer to HEAD has no body, whatever its head says.
  } else if (size_t p = lower.find("content-length:"); p != std::string::npos) {
    size_t len = std::strtoul(lower.c_str() + p + 15, nullptr, 10);
    while (buf_.size() < len)
      if (auto e = fill()) return base::Fail(e);
    a.body = buf_.substr(0, len);
    buf_.erase(0, len);
  } else if (lower.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos)
        if (auto e = fill()) return base::Fail(e);
      size_t len = std::strtoul(buf_.c_str(), nullptr, 16);
      while (buf_.size() < eol + 2 + len + 2)
        if (auto e = fill()) return base::Fail(e);
      a.body += buf_.substr(eol + 2, len);
      buf_.erase(0, eol + 2 + len + 2);
      if (len == 0) break;
    }
  }
  return a;
}

base::Error TestClient::Send(std::string_view raw) {
  size_t put = 0;
  if (SSL_write_ex(static_cast<SSL*>(ssl_), raw.data(), raw.size(), &put) != 1 || put != raw.size())
    return base::New("write: " + sslErr());
  return {};
}

void TestClient::CloseWrite() {
  SSL_shutdown(static_cast<SSL*>(ssl_));
  ::shutdown(fd_, SHUT_WR);
}

base::Result<size_t> TestClient::ReadSome(char* buf, size_t n) {
  if (!buf_.empty()) {
    size_t take = std::min(n, buf_.size());
    std::memcpy(buf, buf_.data(), take);
    buf_.erase(0, take);
    return take;
  }
  size_t got = 0;
  auto* ssl = static_cast<SSL*>(ssl_);
  if (SSL_read_ex(ssl, buf, n, &got) == 1) return got;
  if (SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN) return size_t(0);
  return base::Fail(base::New("read: " + sslErr()));
}

std::string TestClient::ReadToEnd(bool* clean) {
  std::string out = std::move(buf_);
  buf_.clear();
  char b[16384];
  size_t got = 0;
  auto* ssl = static_cast<SSL*>(ssl_);
  while (SSL_read_ex(ssl, b, sizeof b, &got) == 1) out.append(b, got);
  if (clean) *clean = SSL_get_error(ssl, 0) == SSL_ERROR_ZERO_RETURN;
  ERR_clear_error();
  return out;
}

const std::string& CannedClientHello() {
  static const std::string hello = [] {
    std::string out;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set1_groups_list(ctx, kGroups);  // a key share the server takes and computes with
    SSL* ssl = SSL_new(ctx);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out_bio = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl, in, out_bio);
    SSL_set_connect_state(ssl);
    (void)SSL_do_handshake(ssl);  // waits for the server: the hello is written
    char* data = nullptr;
    long n = BIO_get_mem_data(out_bio, &data);
    if (n > 0) out.assign(data, size_t(n));
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    return out;
  }();
  return hello;
}

int StallAfterHello(const std::string& addr, const std::string& source, std::string_view after) {
  size_t colon = addr.rfind(':');
  std::string host = addr.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  const int port = std::atoi(addr.c_str() + colon + 1);
  const bool v6 = source.find(':') != std::string::npos;
  sockaddr_storage src{}, dst{};
  socklen_t len;
  if (v6) {
    auto *s = reinterpret_cast<sockaddr_in6*>(&src), *d = reinterpret_cast<sockaddr_in6*>(&dst);
    s->sin6_family = d->sin6_family = AF_INET6;
    d->sin6_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET6, source.c_str(), &s->sin6_addr) != 1 || ::inet_pton(AF_INET6, host.c_str(), &d->sin6_addr) != 1)
      return -1;
    len = sizeof(sockaddr_in6);
  } else {
    auto *s = reinterpret_cast<sockaddr_in*>(&src), *d = reinterpret_cast<sockaddr_in*>(&dst);
    s->sin_family = d->sin_family = AF_INET;
    d->sin_port = htons(uint16_t(port));
    if (::inet_pton(AF_INET, source.c_str(), &s->sin_addr) != 1 || ::inet_pton(AF_INET, host.c_str(), &d->sin_addr) != 1)
      return -1;
    len = sizeof(sockaddr_in);
  }
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  if (v6) ::setsockopt(fd, SOL_IPV6, IPV6_FREEBIND, &one, sizeof one);
  else ::setsockopt(fd, SOL_IP, IP_FREEBIND, &one, sizeof one);
  timeval tv{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string& hello = CannedClientHello();
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), len) != 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&dst), len) != 0 ||
      ::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size())) {
    ::close(fd);
    return -1;
  }
  if (!after.empty()) {
    pollfd p{fd, POLLIN, 0};
    (void)::poll(&p, 1, 1000);  // the server's flight, which the bytes seem to answer
    if (::send(fd, after.data(), after.size(), MSG_NOSIGNAL) != ssize_t(after.size())) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

namespace {

// A flood's pace is a machine's of eight CPUs or more; on fewer it slows in
// proportion, so that it fills the slots without starving the server under
// test of the CPU: what a case weighs is whom the server gives way to.
int scaledPace(int per_second) {
  const int usable = base::UsableCPUs();
  return per_second > 0 && usable < 8 ? std::max(1, per_second * usable / 8) : per_second;
}

// The times a thread of a flood makes its connections at: one each
// 1/per_second (none: as fast as taken), at the pace of eight CPUs while
// the flood as a whole has made fewer than `fill`, at scaledPace after.
// The callers of a case meet the flood once it holds the slots, so on a
// small machine only its rise is quicker; a rise drawn out in proportion
// is time spent waiting.
class Pace {
 public:
  Pace(int per_second, int fill, std::chrono::steady_clock::time_point start)
      : full_(per_second), scaled_(scaledPace(per_second)), fill_(fill), next_(start) {}
  void wait(int made) {
    if (full_ <= 0) return;
    std::this_thread::sleep_until(next_);
    next_ += std::chrono::microseconds(1000000LL / (made < fill_ ? full_ : scaled_));
  }

 private:
  int full_, scaled_, fill_;
  std::chrono::steady_clock::time_point next_;
};

}  // namespace

int AbandonHellos(const std::string& addr, const std::string& source, int n, int senders) {
  std::vector<std::thread> ts;
  std::atomic<int> answered{0};
  for (int t = 0; t < senders; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < n / senders; i++) {
        int fd = StallAfterHello(addr, source);
        if (fd < 0) continue;
        pollfd p{fd, POLLIN, 0};
        char b;
        if (::poll(&p, 1, 5000) == 1 && ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) == 1) answered++;
        ::close(fd);
      }
    });
  for (auto& t : ts) t.join();
  return answered;
}

HelloFlood::HelloFlood(std::string addr, std::function<std::string(unsigned)> from, Shape shape) {
  const auto start = std::chrono::steady_clock::now(), until = start + shape.limit;
  running_ = shape.threads;
  for (int t = 0; t < shape.threads; t++)
    threads_.emplace_back([this, addr, from, shape, start, until, t] {
      std::deque<int> held;
      unsigned n = 7919u * unsigned(t + 1);
      Pace pace(shape.per_second, shape.fill, start);
      for (int i = 0; i < shape.each && !stop_ && std::chrono::steady_clock::now() < until; i++) {
        pace.wait(opened_);
        int fd = StallAfterHello(addr, from(n = n * 1103515245u + 12345u), shape.after);
        if (fd < 0) continue;
        opened_++;
        held.push_back(fd);
        if (int(held.size()) <= shape.keep) continue;
        ::close(held.front());
        held.pop_front();
      }
      for (int fd : held) ::close(fd);
      running_--;
    });
}

void HelloFlood::Stop() {
  stop_ = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

HeadFlood::HeadFlood(std::string addr, TestClient::Options as, std::function<std::string(unsigned)> from, Shape shape) {
  if (TestClient::Prepare(as)) return;  // no client setting: no flood
  const auto start = std::chrono::steady_clock::now(), until = start + shape.limit;
  running_ = shape.threads;
  for (int t = 0; t < shape.threads; t++)
    threads_.emplace_back([this, addr, as, from, shape, start, until, t]() mutable {
      std::deque<std::unique_ptr<TestClient>> held;
      unsigned n = 7727u * unsigned(t + 1);
      auto trickled = start;
      Pace pace(shape.per_second, shape.fill, start);
      for (int i = 0; i < shape.each && !stop_ && std::chrono::steady_clock::now() < until; i++) {
        pace.wait(tried_);
        if (std::chrono::steady_clock::now() - trickled >= shape.every) {
          trickled = std::chrono::steady_clock::now();
          std::erase_if(held, [&](const std::unique_ptr<TestClient>& c) { return bool(c->Send(shape.trickle)); });
        }
        tried_++;
        as.source = from(n = n * 1103515245u + 12345u);
        auto c = TestClient::Dial(addr, as);
        if (!c || (*c)->Send(shape.begin)) continue;
        opened_++;
        held.push_back(std::move(*c));
        if (int(held.size()) > shape.keep) held.pop_front();
      }
      held.clear();
      running_--;
    });
}

void HeadFlood::Stop() {
  stop_ = true;
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

AsUser::AsUser(unsigned uid, const std::function<std::function<int()>()>& begin) {
  int st[2];
  if (::pipe2(st, O_CLOEXEC) != 0) return;
  void* shared = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    ::close(st[0]), ::close(st[1]);
    return;
  }
  shared_ = new (shared) std::atomic<int>(0);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(st[1]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(1);
    std::function<int()> count = begin();
    pollfd p{st[0], POLLIN, 0};
    do *shared_ = count();
    while (::poll(&p, 1, 50) == 0);  // until this process closes its end
    *shared_ = count();
    count = nullptr;
    ::_exit(0);
  }
  ::close(st[0]);
  stop_ = st[1];
}

int AsUser::Stop() {
  if (pid_ > 0) {
    ::close(stop_);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const int last = Count();
  if (shared_) ::munmap(shared_, sizeof *shared_), shared_ = nullptr;
  return last;
}

}  // namespace kelvra::tls
