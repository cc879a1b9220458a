#include "tls/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/cpus.hpp"
#include "base/fmt.hpp"
#include "base/namefold.hpp"
#include "http/server.hpp"
#include "http/stream.hpp"
#include "tls/local_peer.hpp"

namespace kelvra::tls {
namespace {

// A trusted source's room: its per-address cap is this many times
// another's.
constexpr int kTrustedRoom = 4;

// How long a source a verified certificate came from is no stranger, and
// how many such sources are remembered at most.
constexpr int64_t kProvedFor = int64_t(600) * 1000 * 1000 * 1000;
constexpr size_t kProvedMax = 8192;

// What a client's answer to the server's first flight may take beyond
// its path's round trips: its own certificate's signature, on a busy
// machine.
constexpr int64_t kAnswerSlack = 100 * 1000 * 1000;
// The least time between two looks at the cores (BudgetHellos).
constexpr int64_t kLookEvery = 100 * 1000 * 1000;

int64_t mono_now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string ssl_errors() {
  std::string out;
  unsigned long e;
  char buf[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown TLS error" : out;
}

base::Error errno_error(std::string_view what) {
  return base::New(base::Sprintf("%s: %s", what, std::strerror(errno)));
}

std::string addr_text(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  int port = 0;
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return base::Sprintf("%s:%d", host, port);
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return base::Sprintf("[%s]:%d", host, port);
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return base::Sprintf("%s:%d", host, int(ntohs(a->sin_port)));
}

// Names of the subject of a certificate.
PeerCert peer_of(X509* x) {
  PeerCert p;
  int len = i2d_X509(x, nullptr);
  if (len > 0) {
    p.DER.resize(size_t(len));
    auto* out = reinterpret_cast<unsigned char*>(p.DER.data());
    i2d_X509(x, &out);
  }
  X509_NAME* name = X509_get_subject_name(x);
  for (int i = 0; i < X509_NAME_entry_count(name); i++) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(e));
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(e));
    if (n < 0) continue;
    std::string v(reinterpret_cast<char*>(utf8), size_t(n));
    OPENSSL_free(utf8);
    if (nid == NID_commonName) p.CommonName = v;  // the last one counts, as Go's pkix does
    if (nid == NID_organizationalUnitName) p.Units.push_back(v);
  }
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  if (bn) {
    char* hex = BN_bn2hex(bn);
    std::string s = hex ? hex : "0";
    OPENSSL_free(hex);
    BN_free(bn);
    bool neg = !s.empty() && s[0] == '-';
    if (neg) s.erase(0, 1);
    size_t z = s.find_first_not_of('0');
    s = z == std::string::npos ? "0" : s.substr(z);
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    p.SerialHex = (neg ? "-" : "") + s;
  }
  return p;
}

}  // namespace

// ---- Context

base::Result<std::shared_ptr<Context>> Context::Load(const std::string& cert_file, const std::string& key_file,
                                                     const std::string& ca_file, ErrKind* kind) {
  auto fail = [&](ErrKind k, base::Error e) -> base::Result<std::shared_ptr<Context>> {
    if (kind) *kind = k;
    return base::Fail(std::move(e));
  };
  ERR_clear_error();
  std::shared_ptr<Context> c(new Context());
  c->ctx_ = SSL_CTX_new(TLS_server_method());
  if (!c->ctx_) return fail(ErrKind::Pair, base::New(ssl_errors()));
  SSL_CTX* ctx = c->ctx_;
  if (SSL_CTX_use_certificate_chain_file(ctx, cert_file.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx) != 1) {
    std::string why = ssl_errors();
    if (::access(cert_file.c_str(), R_OK) != 0)
      why = base::Sprintf("open %s: %s", cert_file, std::strerror(errno));
    else if (::access(key_file.c_str(), R_OK) != 0)
      why = base::Sprintf("open %s: %s", key_file, std::strerror(errno));
    return fail(ErrKind::Pair, base::New(why));
  }
  // The CA pool: every certificate of the file.
  FILE* f = ::fopen(ca_file.c_str(), "re");
  if (!f) return fail(ErrKind::CAFile, base::New(base::Sprintf("open %s: %s", ca_file, std::strerror(errno))));
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  int count = 0;
  while (X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, x);
    if (X509_NAME* n = X509_NAME_dup(X509_get_subject_name(x))) sk_X509_NAME_push(names, n);
    X509_free(x);
    count++;
  }
  ::fclose(f);
  ERR_clear_error();
  if (count == 0) {
    sk_X509_NAME_pop_free(names, X509_NAME_free);
    return fail(ErrKind::CAEmpty, base::New(base::Sprintf("agent CA %s contains no certificate", ca_file)));
  }
  SSL_CTX_set_client_CA_list(ctx, names);
  // The chain the server presents, built once here: left to each
  // handshake, OpenSSL builds it again for every ClientHello, verifying
  // the server's own certificate's signature each time (a third of what a
  // hello cost). What goes on the wire is the same: the server's
  // certificate and its issuers up to the CA file's root, each once (a
  // certificate added to the chain after this would go twice).
  SSL_CTX_build_cert_chain(ctx, SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR);
  ERR_clear_error();
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // The key exchanges the server computes: X25519 and P-256, each a few
  // tens of microseconds. The system's configuration may put P-384 or
  // P-521 first, which this OpenSSL computes in generic code at a
  // millisecond and more each, a cost any sender of a ClientHello would
  // choose for the server; a client that offers only those gets a
  // HelloRetryRequest for one of these (every TLS 1.3 client supports
  // X25519 or P-256).
  if (SSL_CTX_set1_groups_list(ctx, kGroups) != 1) return fail(ErrKind::Pair, base::New(ssl_errors()));
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_purpose(ctx, X509_PURPOSE_SSL_CLIENT);  // extended key usage: client authentication
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A record is read with the bytes after it that already arrived, in one
  // read rather than one for its header and one for the rest.
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (kind) *kind = ErrKind::None;
  return c;
}

Context::~Context() {
  if (ctx_) SSL_CTX_free(ctx_);
}

// ---- Conn

Conn::~Conn() {
  if (ssl_) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

bool Conn::wait(short events, int64_t deadline) {
  for (;;) {
    if (interrupted_ || closed_) return false;
    int ms = -1;
    int64_t d = deadline ? deadline : deadline_.load();
    if (d) {
      int64_t left = d - mono_now();
      if (left <= 0) return false;
      ms = int(std::min<int64_t>(left / 1000000 + 1, 1000));
    } else {
      ms = 1000;  // wake now and then to notice a deadline set meanwhile
    }
    pollfd p{fd_, events, 0};
    int r = ::poll(&p, 1, ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

base::Error Conn::handshake(ssl_ctx_st* ctx, int64_t deadline, std::atomic<uint64_t>& hellos) {
  {
    std::lock_guard l(mu_);
    ssl_ = SSL_new(ctx);
    if (!ssl_) return base::New(ssl_errors());
    SSL_set_fd(ssl_, fd_);
  }
  for (;;) {
    int err;
    {
      std::lock_guard l(mu_);
      ERR_clear_error();
      working_ = true;  // the server's own work is no stall of the client's
      int r = SSL_accept(ssl_);
      if (r == 1) {
        // Its Certificate and Finished verified: the connection stays the
        // server's work (working_) until it is counted as what it proved.
        done_ns_ = mono_now();
        X509* x = SSL_get1_peer_certificate(ssl_);
        // A context that asks for a certificate without requiring one
        // (the CA's own service) admits a client without any.
        if (!x && !(SSL_CTX_get_verify_mode(ctx) & SSL_VERIFY_FAIL_IF_NO_PEER_CERT)) return nullptr;
        if (!x || SSL_get_verify_result(ssl_) != X509_V_OK) {
          if (x) X509_free(x);
          return base::New("no verified client certificate");
        }
        peer_ = peer_of(x);
        X509_free(x);
        return nullptr;
      }
      working_ = false;
      err = SSL_get_error(ssl_, r);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return base::New(base::Sprintf("TLS handshake: %s", ssl_errors()));
      if (!hello_ && SSL_get_state(ssl_) != TLS_ST_BEFORE) {
        hello_ns_ = mono_now();  // the server's flight went out with it
        hello_ = true;
        hellos++;
      }
    }
    // Bytes that come are no step of their own: a record header, a part of
    // a record or a change_cipher_spec (which TLS 1.3 lets a client send)
    // earn nothing until the server has verified what they complete.
    if (!wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
      return base::New("TLS handshake: timed out");
  }
}

void Conn::noteRead(const char* p, size_t n) {
  if (detached_) return;
  int ph = phase_;
  if (ph == Idle) {
    phase_ = ph = Head;
    begun_ = true;
    crlf_ = 0;
    int64_t now = mono_now();
    request_ns_ = now;
    deadline_ = now + head_ns_;
  }
  if (ph != Head) return;
  static const char kEnd[] = "\r\n\r\n";
  for (size_t i = 0; i < n; i++) {
    if (p[i] == kEnd[crlf_]) {
      if (++crlf_ == 4) {
        phase_ = Body;
        deadline_ = 0;
        return;
      }
    } else {
      crlf_ = p[i] == '\r' ? 1 : 0;
    }
  }
}

base::Result<size_t> Conn::Read(char* buf, size_t n) {
  if (n == 0) return size_t(0);
  int64_t rt = read_timeout_ns_;
  int64_t deadline = rt > 0 ? mono_now() + rt : 0;
  for (;;) {
    if (interrupted_ || closed_) return size_t(0);
    int err;
    {
      std::lock_guard l(mu_);
      if (!ssl_) return size_t(0);
      ERR_clear_error();
      size_t got = 0;
      if (SSL_read_ex(ssl_, buf, n, &got) == 1) {
        noteRead(buf, got);
        return got;
      }
      err = SSL_get_error(ssl_, 0);
      if (err == SSL_ERROR_ZERO_RETURN) return size_t(0);
      if (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t(0);  // peer went away
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return base::Fail(base::New(base::Sprintf("TLS read: %s", ssl_errors())));
    }
    in_read_ = true;
    bool ok = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
    in_read_ = false;
    if (!ok) {
      if (interrupted_ || closed_) return size_t(0);
      if (!deadline) resetIfUntaken();  // the server's deadline, not the caller's
      return base::Fail(base::New("i/o timeout"));
    }
  }
}

base::Error Conn::Write(std::string_view data) {
  // Once a final response head has gone out, the next read waits for a new
  // request: idle until its first byte.
  bool response = !detached_ && data.size() > 9 && data.starts_with("HTTP/1.") && data[9] != '1';
  // The deadline moves on with every byte that goes out.
  int64_t wt = write_timeout_ns_;
  int64_t deadline = wt > 0 ? mono_now() + wt : 0;
  while (!data.empty()) {
    if (closed_) return base::New("write on closed connection");
    int err;
    {
      std::lock_guard l(mu_);
      if (!ssl_) return base::New("write on closed connection");
      ERR_clear_error();
      size_t put = 0;
      if (SSL_write_ex(ssl_, data.data(), data.size(), &put) == 1) {
        data.remove_prefix(put);
        if (wt > 0) deadline = mono_now() + wt;
        progress_ns_ = mono_now();  // the client took enough for this to go out
        continue;
      }
      err = SSL_get_error(ssl_, 0);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
        return base::New(base::Sprintf("TLS write: %s", err == SSL_ERROR_SYSCALL ? std::strerror(errno) : ssl_errors().c_str()));
    }
    in_write_ = true;
    bool ok = wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
    in_write_ = false;
    if (!ok) {
      if (closed_ || interrupted_ || !deadline) return base::New("write on closed connection");
      http::ResetOnClose(fd_);  // what the client left untaken goes with the close
      return base::New("TLS write: i/o timeout");
    }
  }
  if (response) {
    phase_ = Idle;
    deadline_ = mono_now() + idle_ns_;
  }
  return nullptr;
}

bool Conn::waiting() const {
  int n = 0;
  return !closed_ && ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0;
}

std::optional<size_t> Conn::Unsent() const {
  int n = 0;
  if (closed_ || ::ioctl(fd_, SIOCOUTQ, &n) != 0 || n < 0) return std::nullopt;
  return size_t(n);
}

void Conn::CloseWrite() {
  std::lock_guard l(mu_);
  if (ssl_ && !closed_) {
    // close_notify, when the session is up; the socket never blocks here.
    if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }
}

void Conn::Interrupt() {
  interrupted_ = true;
  ::shutdown(fd_, SHUT_RD);
}

bool Conn::waitsMidRequest() const {
  int ph = phase_;
  return ((ph == Head || ph == Body) && (in_read_ || in_write_)) || (ph == Idle && in_write_);
}

void Conn::resetIfUntaken() {
  if (Unsent().value_or(0) > 0) http::ResetOnClose(fd_);
}

void Conn::Abort() {
  http::ResetOnClose(fd_);  // the descriptor itself is closed with the connection
  Close();
}

void Conn::Close() {
  if (closed_.exchange(true)) return;
  if (phase_ == Handshake) {
    // A caller that proved nothing is ended with a reset, not an orderly
    // close: nothing of it (a socket in time-wait, an entry of the
    // firewall's connection table) outlives it. Its thread wakes to the
    // end of reading.
    http::ResetOnClose(fd_);
    ::shutdown(fd_, SHUT_RD);
    return;
  }
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- Server

Server::Server(std::shared_ptr<Context> ctx, ConnHandler handler, ServerOptions opts)
    : handler_(std::move(handler)), opts_(opts), ctx_(std::move(ctx)) {
  for (base::Duration* d : {&opts_.HandshakeAndHead, &opts_.Idle}) *d = http::Limit(*d);
}

Server::~Server() {
  closing_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  {
    std::unique_lock l(mu_);
    for (auto& c : conns_) c->Close();
    cv_.wait(l, [&] { return threads_ == 0; });
    idle_cv_.notify_all();
    cv_.wait(l, [&] { return workers_ == 0; });
  }
  cv_.notify_all();
  if (reaper_.joinable()) reaper_.join();
  if (lfd_ >= 0) ::close(lfd_);
  for (int fd : wake_)
    if (fd >= 0) ::close(fd);
}

void Server::SetContext(std::shared_ptr<Context> ctx) {
  std::lock_guard l(mu_);
  ctx_ = std::move(ctx);
}

base::Error Server::Listen(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return base::New(base::Sprintf("listen tcp %s: missing port in address", addr));
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {  // no IPv6 on this machine
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return base::New(base::Sprintf("listen tcp %s: %s", addr, ::gai_strerror(rc)));
  int fd = -1;
  base::Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      last = errno_error(base::Sprintf("listen tcp %s", addr));
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 1024) == 0) break;
    last = errno_error(base::Sprintf("listen tcp %s", addr));
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) return last ? last : base::New(base::Sprintf("listen tcp %s: no address", addr));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  std::string bound = addr_text(ss);
  if (host.empty()) bound = bound.substr(bound.rfind(':'));  // ":port" of all addresses
  if (host.empty()) bound = (ss.ss_family == AF_INET6 ? "[::]" : "0.0.0.0") + bound;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(fd);
    return errno_error("pipe");
  }
  std::lock_guard l(mu_);
  lfd_ = fd;
  addr_ = bound;
  return nullptr;
}

std::string Server::Addr() const {
  std::lock_guard l(mu_);
  return addr_;
}

namespace {

// Any connection of the list a cap chooses among may go.
bool anyOf(const Conn&) { return true; }

// c taken off the connections counted under `key`.
void leave(std::map<std::string, std::vector<Conn*>>& counted, const std::string& key, Conn* c) {
  auto it = counted.find(key);
  if (it == counted.end()) return;
  std::erase(it->second, c);
  if (it->second.empty()) counted.erase(it);
}

// The source address of "host:port" or "[v6]:port", without brackets.
std::string host_of(const std::string& remote) {
  size_t colon = remote.rfind(':');
  std::string host = colon == std::string::npos ? remote : remote.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::string SourceKey(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text(host);
  in6_addr a6{};
  if (text.find(':') == std::string::npos || ::inet_pton(AF_INET6, text.c_str(), &a6) != 1) return text;
  if (IN6_IS_ADDR_V4MAPPED(&a6)) {
    char v4[INET_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET, &a6.s6_addr[12], v4, sizeof v4);
    return v4;
  }
  std::memset(&a6.s6_addr[8], 0, 8);
  char buf[INET6_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET6, &a6, buf, sizeof buf);
  return std::string(buf) + "/64";
}

std::string HolderKey(const PeerCert& p) {
  std::string key = base::FoldName(p.CommonName);
  key += '\n';  // the CA signs no common name with a control character in it
  key += p.Units.empty() ? std::string("admin") : p.Units.front();
  return key;
}

std::array<std::string, 3> SourcePrefixes(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string text(host);
  in_addr a4{};
  in6_addr a6{};
  if (text.find(':') != std::string::npos && ::inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      char v4[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &a6.s6_addr[12], v4, sizeof v4);
      return SourcePrefixes(v4);
    }
    auto masked = [&a6](int bytes, int bits) {
      in6_addr m = a6;
      std::memset(&m.s6_addr[bytes], 0, size_t(16 - bytes));
      char buf[INET6_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET6, &m, buf, sizeof buf);
      return base::Sprintf("%s/%d", buf, bits);
    };
    return {masked(4, 32), masked(6, 48), masked(8, 64)};
  }
  if (::inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a4.s_addr);
    return {base::Sprintf("%d.%d.0.0/16", b[0], b[1]), base::Sprintf("%d.%d.%d.0/24", b[0], b[1], b[2]), text};
  }
  return {text, text, text};
}

bool Conn::rankFor(const Conn* newcomer, int64_t now, int& rank, int64_t& since, int64_t& until) const {
  // A newcomer has proved nothing: only what is junk beside it goes, from
  // a trusted source too (whoever else sends from there is trusted alike).
  const bool junk_only = newcomer != nullptr;
  const int ph = phase_;
  since = start_ns_;
  until = INT64_MAX;
  // On its way (3) within its path's time of `from`, `late` past it.
  auto timed = [&](int64_t from, int late) {
    if (now - from > answer_grace_ns_) return rank = late, true;
    until = from + answer_grace_ns_ + 1;
    return rank = 3, true;
  };
  if (closed_) return rank = -1, true;  // closed by the reaper, not yet forgotten: costs nobody anything
  if (ph == Handshake) {
    // A handshake has proved nothing until the server verified the client's
    // Certificate and Finished, from a trusted source neither: whatever
    // bytes it sent, it gives way. Before its ClientHello: silent once its
    // ClientHello has not come whole within its path's time of the accept
    // (twice the round trip the kernel measured, and a little), else on its
    // way. Past it: stalled once the client's answer has taken that long,
    // else on its way.
    if (working_) return !junk_only && (rank = 6, true);  // the server's work in progress, as a request's is
    if (!hello()) return timed(since, 0);
    since = hello_ns_;
    return timed(since, 1);
  }
  if (ph == Idle && !in_write_) {
    if (kept_) return (!newcomer || begun_) && (rank = 7, true);  // the reserve holds until its first request
    // Just through its handshake, its first request may still be on its way.
    if (!begun_ && now - done_ns_ <= answer_grace_ns_) return until = done_ns_ + answer_grace_ns_ + 1, rank = 3, true;
    return rank = unauth_ ? 2 : 4, true;
  }
  // Without a verified certificate a request proves nothing: a head or body
  // still coming, or an answer not taken, gives way as an idle one does.
  if (unauth_ && waitsMidRequest()) return rank = 2, true;
  if (!kept_ && waitsMidRequest() && !junk_only) {
    since = request_ns_;
    return rank = 5, true;
  }
  return false;
}

// By rank (Conn::rankFor); among the unauthenticated ones of one rank, the
// one of the widest prefix that holds the most of them, then of the
// narrower, then of its source; then the oldest.
struct Server::Choice {
  Conn* c;
  int rank;
  std::array<int, 3> held;
  int64_t since, until;
  bool operator<(const Choice& o) const {
    if (rank != o.rank) return rank < o.rank;
    if (held != o.held) return held > o.held;
    return since < o.since;
  }
};

bool Server::judge(Conn& c, const Pick& pick, const Conn* newcomer, int64_t now, Choice& ch) {
  if (c.released_ || c.detached_ || !pick(c) || !c.rankFor(newcomer, now, ch.rank, ch.since, ch.until)) return false;
  ch.c = &c;
  ch.held = {};
  if (c.unauth_)
    for (size_t i = 0; i < 3; i++) ch.held[i] = c.groups_[i] ? *c.groups_[i] : 0;
  return true;
}

size_t Server::firstFree(std::vector<Choice>& all, size_t k) {
  // A handshake whose client's bytes have come, but whose thread has not
  // taken them up yet (a busy machine), is work queued for the server, not
  // a silent or stalled client: it is passed over (bytes earn nothing once
  // read). When only such work is left, nothing goes: the one that would
  // take the slot waits its turn outside (queued). The socket is asked of
  // the choices in order only, until one is no such work.
  k = std::min(k, all.size());
  std::partial_sort(all.begin(), all.begin() + ptrdiff_t(k), all.end());
  for (size_t i = 0; i < all.size(); i++) {
    if (i == k) std::sort(all.begin() + ptrdiff_t(k), all.end()), k = all.size();
    if (!queued(*all[i].c)) return i;
  }
  return all.size();
}

bool Server::queued(const Conn& c) { return c.phase_ == Conn::Handshake && c.waiting(); }

Conn* Server::victim(const std::vector<Conn*>& among, const Pick& pick, const Conn* newcomer) const {
  const int64_t now = mono_now();
  std::vector<Choice> all;
  all.reserve(among.size());
  for (Conn* c : among)
    if (Choice ch; judge(*c, pick, newcomer, now, ch)) all.push_back(ch);
  const size_t i = firstFree(all, 1);
  return i < all.size() ? all[i].c : nullptr;
}

Conn* Server::victim(Sweep sweep, const Pick& pick, const Conn* newcomer) {
  // The first kCandidates choices of a walk serve the next choices while
  // the walk is fresh: judged again as they stand now, the first of them
  // goes unless a connection the walk left out ranked before it then.
  constexpr size_t kCandidates = 32;
  const int64_t now = mono_now();
  Candidates& cs = candidates_[size_t(sweep)];
  std::vector<Choice> pool;
  if (cs.walked_ns && now - cs.walked_ns < opts_.CandidatesFor.ns && cs.conns.size() <= 4 * kCandidates) {
    pool.reserve(cs.conns.size());
    for (Conn* c : cs.conns)
      if (Choice ch; judge(*c, pick, newcomer, now, ch)) pool.push_back(ch);
    const size_t i = firstFree(pool, pool.size());
    if (i < pool.size() && pool[i].rank <= cs.rank_bound) return pool[i].c;
    pool.clear();
  }
  // The walk keeps the first choices (a heap: the last of them in front)
  // and apart those whose rank may change by time alone while it serves.
  std::vector<Choice> soon;
  pool.reserve(kCandidates + 1);
  bool left_out = false;
  for (auto& c : conns_) {
    Choice ch;
    if (!judge(*c, pick, newcomer, now, ch)) continue;
    if (ch.until - now < opts_.CandidatesFor.ns) {
      soon.push_back(ch);
      continue;
    }
    if (pool.size() == kCandidates) {
      left_out = true;
      if (!(ch < pool.front())) continue;
      std::pop_heap(pool.begin(), pool.end());
      pool.pop_back();
    }
    pool.push_back(ch);
    std::push_heap(pool.begin(), pool.end());
  }
  // Those left out come after the last of the first ones.
  const std::optional<Choice> last = left_out ? std::optional<Choice>(pool.front()) : std::nullopt;
  pool.insert(pool.end(), soon.begin(), soon.end());
  const size_t i = firstFree(pool, pool.size());
  cs.walked_ns = now;
  cs.rank_bound = last ? last->rank : INT_MAX;
  cs.conns.clear();
  for (auto& ch : pool) cs.conns.push_back(ch.c);  // the one that goes is taken off as it is released
  if (i < pool.size() && !(last && *last < pool[i])) return pool[i].c;
  if (!last) return nullptr;
  // All of them are work queued for the server: the first choice of the
  // rest that is none, the socket asked of each that would be the choice
  // so far.
  std::optional<Choice> best;
  for (auto& c : conns_)
    if (Choice ch; judge(*c, pick, newcomer, now, ch) && (!best || ch < *best) && !queued(*ch.c)) best = ch;
  return best ? best->c : nullptr;
}

void Server::candidate(Conn& c) {
  const int64_t now = mono_now();
  for (auto& cs : candidates_) {
    if (!cs.walked_ns) continue;
    if (now - cs.walked_ns >= opts_.CandidatesFor.ns) {
      cs = {};  // past its life: the next choice walks again
      continue;
    }
    if (std::find(cs.conns.begin(), cs.conns.end(), &c) == cs.conns.end()) cs.conns.push_back(&c);
  }
}

bool Server::evict(Conn* v) {
  if (!v) return false;
  release(*v);
  v->resetIfUntaken();
  v->Close();
  return true;
}

void Server::group(Conn& c, int delta) {
  for (int i = 0; i < 3; i++) {
    if (delta > 0) {
      c.groups_[i] = &groups_[std::string(1, char('0' + i)) + c.prefixes_[i]];
      ++*c.groups_[i];
    } else if (c.groups_[i]) {
      if (--*c.groups_[i] <= 0) groups_.erase(std::string(1, char('0' + i)) + c.prefixes_[i]);
      c.groups_[i] = nullptr;
    }
  }
}

// Whom a verified certificate vouches for: its source, or over loopback
// the local user calling.
const std::string& Server::provedKey(const Conn& c) { return c.local_ ? c.prefixes_[2] : c.host_; }

bool Server::overBudget(const Conn& c, int64_t now) {
  if ((c.trusted_ && !c.local_) || c.root_) return false;
  if (auto it = proved_.find(provedKey(c)); it != proved_.end() && now - it->second < kProvedFor) return false;
  if (!c.local_ && opts_.Known && opts_.Known(c.host_)) return false;
  return !budget_.Take(c.prefixes_, now);
}

void Server::judgeCores(int64_t now) {
  // The reaper wakes at each connection's end as well: a flood's ends would
  // judge the cores over microseconds and count the budget's parties
  // thousands of times a second.
  if (judged_ns_ && now - judged_ns_ < kLookEvery) return;
  const uint64_t taken = hellos_.load();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto ns = [](const timeval& t) { return int64_t(t.tv_sec) * 1000 * 1000 * 1000 + int64_t(t.tv_usec) * 1000; };
  const int64_t cpu = ns(ru.ru_utime) + ns(ru.ru_stime);
  const double seconds = judged_ns_ ? double(now - judged_ns_) / 1e9 : 0;
  const double busy = seconds > 0 ? double(cpu - cpu_seen_ns_) / 1e9 / seconds / base::UsableCPUs() : 0;
  budget_.Prune(now);
  budget_.Judge(busy, seconds > 0 ? double(taken - hellos_seen_) / seconds : 0, waited_);
  hellos_seen_ = taken;
  cpu_seen_ns_ = cpu;
  judged_ns_ = now;
  waited_ = 0;
  std::erase_if(proved_, [now](const auto& kv) { return now - kv.second >= kProvedFor; });
}

bool Server::admit(Conn& c) {
  const int cap = c.trusted_ ? opts_.MaxPerAddr * kTrustedRoom : opts_.MaxPerAddr;
  if (auto it = per_addr_.find(c.host_);
      opts_.MaxPerAddr > 0 && it != per_addr_.end() && int(it->second.size()) >= cap && !evict(victim(it->second, anyOf, &c)))
    return false;
  // Connections without a verified certificate hold their part of the
  // slots at most: a newcomer past it takes the slot of one of them.
  if (unauth_total_ >= unauth_cap_ && !evict(victim(SweepUnauth, [](const Conn& o) { return o.unauth_; }, &c)))
    return false;
  if (held_ >= max_conns_ && !evict(victim(SweepAll, anyOf, &c))) return false;
  per_addr_[c.host_].push_back(&c);
  held_++;
  unauth_total_++;
  group(c, 1);
  return true;
}

bool Server::verified(Conn& c, bool kept) {
  if (c.peer_.DER.empty()) return true;  // still unauthenticated: counted as such
  if (opts_.BudgetHellos && (proved_.size() < kProvedMax || proved_.count(provedKey(c)))) proved_[provedKey(c)] = mono_now();
  c.unauth_ = false;
  unauth_total_--;
  group(c, -1);
  const std::string key = HolderKey(c.peer_);
  const int cap = kept ? opts_.MaxPerKeptCert : opts_.MaxPerCert;
  if (auto it = per_cert_.find(key); cap > 0 && it != per_cert_.end() && int(it->second.size()) >= cap &&
                                     !evict(victim(it->second, anyOf, nullptr)))
    return false;
  per_cert_[key].push_back(&c);
  c.cert_ = key;
  if (kept) {
    // A kept certificate leaves its address's count: the panel shares its
    // address with whoever else calls from there.
    c.kept_ = true;
    kept_total_++;
    leave(per_addr_, c.host_, &c);
    c.by_addr_ = false;
    return true;
  }
  // The other certificates share what the reserve leaves.
  const int share = max_conns_ - std::min(opts_.Reserve, max_conns_ / 2);
  Conn* self = &c;
  auto ordinary = [self](const Conn& o) { return &o != self && !o.kept_; };
  return held_ - kept_total_ <= share || evict(victim(SweepOrdinary, ordinary, nullptr));
}

void Server::release(Conn& c) {
  if (c.released_) return;
  c.released_ = true;
  held_--;
  if (c.unauth_) unauth_total_--, group(c, -1);
  if (c.kept_) kept_total_--;
  if (c.by_addr_) leave(per_addr_, c.host_, &c);
  if (!c.cert_.empty()) leave(per_cert_, c.cert_, &c);
  for (auto& cs : candidates_) std::erase(cs.conns, &c);
}

void Server::forget(Conn& c) {
  release(c);
  conns_.erase(std::shared_ptr<Conn>(std::shared_ptr<Conn>(), &c));  // the table is ordered by address
  threads_--;
}

base::Error Server::Serve() {
  if (lfd_ < 0) return base::New("serve: not listening");
  {
    std::lock_guard l(mu_);
    max_conns_ = http::FittingConnCap(opts_.MaxConns);
    unauth_cap_ = std::max(1, max_conns_ * std::clamp(opts_.UnauthPercent, 1, 100) / 100);
  }
  reaper_ = std::thread([this] { reap(); });
  int backoff_ms = 0;
  while (!closing_) {
    pollfd p[2] = {{lfd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(p, 2, backoff_ms ? backoff_ms : -1);
    if (r < 0 && errno == EINTR) continue;
    if (closing_) break;
    if (r == 0) p[0].revents = POLLIN;  // the back-off passed: try again
    if (!(p[0].revents & POLLIN)) continue;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
      if (http::TransientAcceptError(errno)) {
        backoff_ms = backoff_ms ? std::min(backoff_ms * 2, 200) : 5;
        continue;
      }
      return errno_error("accept");
    }
    backoff_ms = 0;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::shared_ptr<Conn> c(new Conn(fd, addr_text(ss)));
    const std::string host = host_of(c->remote_);
    c->host_ = SourceKey(host);
    c->trusted_ = opts_.Trusted && opts_.Trusted(host);
    c->prefixes_ = SourcePrefixes(host);
    // A caller on this machine, whatever address of it she calls from (the
    // kernel's table of this namespace holds her end of the connection), is
    // charged as herself: every local user may call from the machine's
    // addresses, loopback or the ones the panel is listed by.
    const std::optional<uint32_t> uid = opts_.BudgetHellos ? LocalOwner(fd) : std::nullopt;
    if (opts_.BudgetHellos && (uid || IsLoopback(host))) {
      c->local_ = true;
      const std::string key = uid ? base::Sprintf("uid:%d", int64_t(*uid)) : std::string("uid:?");
      c->prefixes_ = {"loopback", key, key};
      // Root's own programs are the node itself, with nothing to gain from
      // another's turn: no account's hellos weigh on them, nor theirs on any.
      c->root_ = uid && *uid == 0;
    }
    tcp_info ti{};
    socklen_t ti_len = sizeof ti;
    const bool have_info = ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &ti_len) == 0;
    if (opts_.BudgetHellos) {
      std::lock_guard l(mu_);
      // How long it waited in the listener's queue: since its handshake, or
      // since its hello came, whichever is later.
      if (have_info) waited_ = std::max(waited_, double(ti.tcpi_last_data_recv) / 1000);
      if (overBudget(*c, mono_now())) {
        http::ResetOnClose(fd);  // closed with the connection, before any work for its hello
        continue;
      }
    }
    if (have_info)
      c->answer_grace_ns_ = std::min<int64_t>(2 * int64_t(ti.tcpi_rtt) * 1000, opts_.HandshakeAndHead.ns);
    c->answer_grace_ns_ += kAnswerSlack;
    {
      std::lock_guard l(mu_);
      if (!admit(*c)) continue;  // past a cap with nothing to give way: this one is closed
      int64_t now = mono_now();
      c->start_ns_ = now;
      c->head_ns_ = opts_.HandshakeAndHead.ns;
      c->idle_ns_ = opts_.Idle.ns;
      c->deadline_ = now + opts_.HandshakeAndHead.ns;
      conns_.insert(c);
      candidate(*c);
      threads_++;
      (void)trim_.Note(threads_);
      // A thread whose connection ended serves this one; else a new one.
      if (idle_workers_ > 0) {
        idle_workers_--;
        handoff_.push_back(std::move(c));
        idle_cv_.notify_one();
        continue;
      }
      workers_++;
    }
    Conn* raw = c.get();  // kept alive by conns_ until forgotten
    try {
      std::thread([this, c = std::move(c)]() mutable { work(std::move(c)); }).detach();
    } catch (const std::system_error&) {  // no thread to be had: this connection is closed
      raw->Close();
      std::lock_guard l(mu_);
      forget(*raw);
      workers_--;
      cv_.notify_all();
    }
  }
  return nullptr;
}

void Server::work(std::shared_ptr<Conn> c) {
  // Starting a thread for every connection and ending it after costs more
  // than a handshake's own work (its stack given back at the end reaches
  // every CPU): a thread stays a while for the next connection.
  constexpr int kIdleWorkers = 32;
  const auto kWorkerIdle = std::chrono::nanoseconds(http::Limit(base::Duration(10 * base::Duration::Second)).ns);
  while (c) {
    serveConn(std::move(c));
    std::unique_lock l(mu_);
    if (!closing_ && idle_workers_ < kIdleWorkers) {
      idle_workers_++;
      idle_cv_.wait_for(l, kWorkerIdle, [&] { return !handoff_.empty() || closing_; });
      if (!handoff_.empty()) {  // counted off the idle ones by the accept loop
        c = std::move(handoff_.front());
        handoff_.pop_front();
      } else {
        idle_workers_--;
      }
    }
    if (!c) {
      // As in serveConn: nothing of the server is touched once mu_ is given back.
      workers_--;
      cv_.notify_all();
      return;
    }
  }
}

void Server::serveConn(std::shared_ptr<Conn> c) {
  // A peer that went away makes a write fail here, never raise SIGPIPE in
  // the process (the signal stays pending on this thread, which never takes
  // it; children start with an empty set).
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  try {
    std::shared_ptr<Context> ctx;
    {
      std::lock_guard l(mu_);
      ctx = ctx_;
    }
    if (!closing_ && !c->handshake(ctx->get(), 0, hellos_)) {
      // Whether the certificate is kept is asked before the lock: the test
      // may read files (a revocation list).
      const bool kept = !c->peer_.DER.empty() && opts_.Kept && opts_.Kept(c->peer_);
      bool in;
      {
        std::lock_guard l(mu_);
        in = !c->released_ && verified(*c, kept);
        if (in) candidate(*c);
      }
      c->phase_ = Conn::Idle;  // waiting for the first request, under the handshake's deadline
      c->working_ = false;
      if (in) handler_(c);
    }
  } catch (...) {
    // Nothing escapes a connection's thread: the connection ends, the server goes on.
  }
  c->Close();
  // The connection is let go of, and the waiters told, before mu_ is given
  // back: once Shutdown or the destructor sees no thread left, none of them
  // touches the connection or the server again.
  std::lock_guard l(mu_);
  forget(*c);
  c.reset();
  cv_.notify_all();
}

void Server::reap() {
  std::unique_lock l(mu_);
  while (!(closing_ && threads_ == 0)) {
    int64_t now = mono_now();
    bool squeezed = pressure();
    for (auto& c : conns_) {
      int64_t d = c->deadline_;
      bool timed = !c->detached_ && d && now >= d;
      // An answer the client is still taking is no idle connection: while
      // what the kernel holds for it shrinks, or more of the answer went out
      // since the deadline was set, the idle time counts from now. A long
      // download that keeps moving is served to its end.
      if (timed && c->phase_ == Conn::Idle)
        if (auto q = c->Unsent(); q && *q > 0) {
          const bool moved = *q < c->unsent_seen_ || c->progress_ns_ > d - c->idle_ns_;
          c->unsent_seen_ = *q;
          if (moved) c->deadline_ = now + c->idle_ns_, timed = false;
        }
      bool idle_on_close = closing_ && !c->detached_ && (c->phase_ == Conn::Idle || c->phase_ == Conn::Handshake);
      // Under pressure an unauthenticated connection keeps its slot only
      // briefly while its ClientHello has not come whole (counted from the
      // accept, whatever bytes of it came), after a handshake without a
      // certificate and without a request, or while a request head of its
      // comes (counted from the head's first byte, whatever bytes followed).
      // A handshake past its ClientHello is not timed here: a distant
      // client's answer may take longer, and a stalled one gives way to
      // newcomers instead.
      const int ph = c->phase_;
      const int64_t since = ph == Conn::Handshake ? c->start_ns_ : ph == Conn::Head ? c->request_ns_.load() : c->done_ns_.load();
      // A ClientHello that came and waits for its thread is the server's
      // work, not the client's stall.
      bool squeezed_out = squeezed && c->unauth_ && !c->detached_ && !c->working_ &&
                          ((ph == Conn::Handshake && !c->hello()) || ph == Conn::Idle || ph == Conn::Head) &&
                          now - since >= opts_.PressureHandshake.ns && !(ph == Conn::Handshake && c->waiting());
      if (timed) c->resetIfUntaken();
      if (timed || idle_on_close || squeezed_out) c->Close();
    }
    if (opts_.BudgetHellos) judgeCores(now);
    // A flood over: what its connections took goes back to the system
    // rather than staying with the process as free heap.
    if (trim_.Note(threads_)) {
      l.unlock();
      http::TrimHeap();
      l.lock();
    }
    cv_.wait_for(l, std::chrono::milliseconds(closing_ ? 20 : squeezed || budget_.Tight() ? 100 : 250));
  }
}

base::Error Server::Shutdown(const base::Context& ctx) {
  closing_ = true;
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  cv_.notify_all();
  std::unique_lock l(mu_);
  idle_cv_.notify_all();  // waiting threads end
  for (;;) {
    if (threads_ == 0) return nullptr;
    if (base::Error e = ctx.Err()) {
      for (auto& c : conns_) c->Close();
      return e;
    }
    cv_.wait_for(l, std::chrono::milliseconds(20));
  }
}

}  // namespace kelvra::tls
