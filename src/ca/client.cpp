/*
 * Sends one JSON POST to the authority over a fresh TLS connection and returns the parsed HTTP
 * answer. PostHTTPS drives it in a fixed order: dial, socket timeouts, handshake, write, then
 * reads until complete() sees a whole answer or the stream ends, and parseAnswer() on the
 * collected bytes. During the handshake OpenSSL calls verifyChain(), which judges the server's
 * certificate and leaves its reason in a VerifyState on PostHTTPS's stack. Connection trouble is
 * reported as a NetError with the errno where there is one. The host and port helpers are separate
 * and keep no state.
 */
#include "ca/client.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

#include "base/fd.hpp"
#include "base/fmt.hpp"
#include "sys/dial.hpp"
#include "sys/process.hpp"

namespace kelvra::ca {

namespace {

// One MiB, the most body a caller receives; anything beyond it is cut off, not reported as an
// error.
constexpr size_t kBodyCap = 1 << 20;
using Clock = std::chrono::steady_clock;

// An errnum of 0 means no system error lies behind the failure. The cause is carried along so that
// a caller can still recognise a verification error inside the NetError.
base::Error netErr(std::string text, int errnum = 0, base::Error cause = {}) {
  return base::MakeError<NetError>(std::move(text), errnum, std::move(cause));
}

// Rounds down and stops at zero: 0.9 ms left gives 0, as does a deadline already past.
int remainingMs(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms <= 0 ? 0 : static_cast<int>(ms);
}

using base::Fd;

// Connects to the first address that answers before the deadline, trying
// the next after one that runs out of time; a blocking socket.
base::Error dial(const std::string& host, int port, Clock::time_point deadline, Fd& out) {
  const std::string addr = JoinHostPort(host, port);
  // The deadline is turned into a remaining span and added to sys::MonotonicNs() below, so the two
  // clocks need not share a starting point. A span already used up becomes 1 ns, which keeps the
  // deadline handed on ahead of the current time.
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
  sys::DialRules rules{.numeric_port = false, .lookup_in_time = false, .next_after_timeout = true};
  // Lookup failures carry a getaddrinfo code, which is not an errno, so they are worded by
  // gai_strerror and passed on without a number. A timeout and a missing address have no errno of
  // their own and borrow ETIMEDOUT and ECONNREFUSED.
  rules.words = [&](const sys::DialEvent& e) {
    if (e.kind == sys::DialEvent::Kind::Lookup)
      return netErr(base::Sprintf("dial tcp %s: lookup %s: %s", addr, host, gai_strerror(e.code)));
    int last = e.code;
    if (e.kind == sys::DialEvent::Kind::Timeout) last = ETIMEDOUT;
    if (e.kind == sys::DialEvent::Kind::NoAddress) last = ECONNREFUSED;
    return netErr(base::Sprintf("dial tcp %s: connect: %s", addr, std::strerror(last)), last);
  };
  // After success O_NONBLOCK is cleared, because the send and receive timeouts set later act only
  // on blocking calls. `out` takes ownership of the descriptor and is left alone on failure; an
  // empty error means connected.
  auto fd = sys::Dial(host, std::to_string(port), sys::MonotonicNs() + std::max<int64_t>(left, 1), rules);
  if (!fd) return fd.error();
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) & ~O_NONBLOCK);
  out = Fd(*fd);
  return {};
}

// Bounds each later read and write by what is left of the deadline.
void setTimeouts(int fd, Clock::time_point deadline) {
  // At least 1 ms is set, since a zero timeval means no timeout at all to the kernel. For example,
  // 2500 ms becomes 2 s and 500000 us.
  int ms = std::max(remainingMs(deadline), 1);
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Empties this thread's OpenSSL error queue and joins the texts with "; ". An empty result tells
// the callers to fall back on errno, which they save beforehand because these calls may change it.
std::string sslQueue() {
  std::string text;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    text += (text.empty() ? "" : "; ") + std::string(buf);
  }
  return text;
}

// What the verification callback saw.
struct VerifyState {
  const HTTPSRequest* req;
  base::Error err;
};

// Stands in for OpenSSL's whole chain check, so nothing about the peer is verified beyond what
// happens here. Returning 0 aborts the handshake, and the detailed reason travels through st->err
// because OpenSSL can carry only a code.
int verifyChain(X509_STORE_CTX* ctx, void* arg) {
  auto* st = static_cast<VerifyState*>(arg);
  std::vector<Certificate> chain;
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (leaf) chain.push_back(Certificate::FromX509(leaf));
  if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx)) {
    for (int i = 0; i < sk_X509_num(rest); ++i) {
      X509* c = sk_X509_value(rest, i);
      // The untrusted stack normally begins with the leaf itself, which is already in the chain
      // and must not be listed twice.
      if (i == 0 && c == leaf) continue;
      chain.push_back(Certificate::FromX509(c));
    }
  }
  const HTTPSRequest& req = *st->req;
  // A verify function supplied with the request decides alone: neither the roots nor the host name
  // are consulted then, and it may be handed an empty chain. Otherwise the chain must lead to
  // req.roots for server use and the leaf must name the host.
  if (req.verify) {
    st->err = req.verify(chain);
  } else if (chain.empty()) {
    st->err = base::New("tls: the server presented no certificate");
  } else {
    std::vector<Certificate> helpers(chain.begin() + 1, chain.end());
    if (auto r = VerifyChain(chain[0], helpers, req.roots, ExtKeyUsage::ServerAuth); !r)
      st->err = base::Errorf("tls: failed to verify certificate: %w", r.error());
    else if (!chain[0].VerifyHostname(req.host))
      st->err = base::Errorf("tls: failed to verify certificate: x509: certificate is not valid for %s", req.host);
  }
  if (st->err) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

// The answer's head and body from everything the server sent.
base::Result<HTTPSAnswer> parseAnswer(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return base::Fail(netErr("malformed HTTP response: no header end"));
  std::string head = raw.substr(0, end);
  std::string body = raw.substr(end + 4);
  size_t eol = head.find("\r\n");
  std::string status_line = head.substr(0, eol);
  HTTPSAnswer a;
  // For "HTTP/1.1 503 Service Unavailable" the text after the first space becomes status_text, and
  // atoi stops at the next space, giving 503.
  size_t sp = status_line.find(' ');
  if (!status_line.starts_with("HTTP/1.") || sp == std::string::npos)
    return base::Fail(netErr(base::Sprintf("malformed HTTP response %q", status_line)));
  a.status_text = status_line.substr(sp + 1);
  a.status = std::atoi(a.status_text.c_str());
  bool chunked = false;
  long length = -1;
  // `pos` rests on the CRLF in front of the header being read, hence the + 2 throughout. A head
  // with only a status line has no such CRLF and skips the loop.
  for (size_t pos = eol; pos != std::string::npos && pos < head.size();) {
    size_t next = head.find("\r\n", pos + 2);
    std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    pos = next;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // Names were lowered above because header names ignore case. For Retry-After only the form in
    // seconds is taken: nine digits fit an int, while a date leaves retry_after as it was.
    if (name == "transfer-encoding" && value.find("chunked") != std::string::npos) chunked = true;
    if (name == "content-length") length = std::atol(value.c_str());
    if (name == "retry-after" && !value.empty() && value.size() <= 9 &&
        value.find_first_not_of("0123456789") == std::string::npos)
      a.retry_after = std::atoi(value.c_str());
  }
  // Chunked framing takes precedence over a declared length, as HTTP/1.1 requires. In
  // "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, five bytes are taken from 3, and p moves to
  // 1 + 2 + 5 + 2 = 10, where the size 0 ends the body.
  if (chunked) {
    std::string decoded;
    size_t p = 0;
    while (p < body.size()) {
      size_t le = body.find("\r\n", p);
      if (le == std::string::npos) break;
      size_t n = std::strtoul(body.substr(p, le - p).c_str(), nullptr, 16);
      if (n == 0) break;
      decoded += body.substr(le + 2, n);
      p = le + 2 + n + 2;
    }
    body = std::move(decoded);
  } else if (length >= 0 && static_cast<size_t>(length) < body.size()) {
    body.resize(static_cast<size_t>(length));
  }
  if (body.size() > kBodyCap) body.resize(kBodyCap);
  a.body = std::move(body);
  return a;
}

// Whether `raw` holds a whole answer with a declared length.
bool complete(const std::string& raw) {
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return false;
  std::string head = raw.substr(0, end);
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The leading CRLF ties the match to the start of a line, so a header such as x-content-length
  // does not count; the whole pattern is 17 characters, which is where the number begins. An
  // answer without a declared length, a chunked one included, gives false, and the reader then
  // waits for the stream to end.
  size_t at = head.find("\r\ncontent-length:");
  if (at == std::string::npos) return false;
  long n = std::atol(head.c_str() + at + 17);
  return raw.size() - end - 4 >= static_cast<size_t>(n);
}

}  // namespace

std::string JoinHostPort(std::string_view host, int port) {
  // A colon in the host can only mean an IPv6 literal, so "::1" with 8443 becomes "[::1]:8443".
  // The host must come without brackets, or it would get a second pair.
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

bool SplitHostPort(std::string_view addr, std::string& host, int& port) {
  // Splitting at the last colon keeps those of an IPv6 address in the host: "[::1]:8443" gives
  // "::1" and 8443. The outputs are written only on success, so a caller's earlier values survive
  // a false return.
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return false;
  std::string_view h = addr.substr(0, colon);
  if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
  std::string_view p = addr.substr(colon + 1);
  int v = 0;
  for (char c : p) {
    if (c < '0' || c > '9' || v > 65535) return false;
    v = v * 10 + (c - '0');
  }
  host = std::string(h);
  port = v;
  return true;
}

base::Result<HTTPSAnswer> PostHTTPS(const HTTPSRequest& req) {
  // A CA that closes the connection under a write fails the write (EPIPE);
  // it never ends the program with SIGPIPE.
  sys::PipeSignalGuard no_sigpipe;
  // Fixed before dialling, so the time spent connecting is taken off what the socket timeouts
  // grant afterwards.
  auto deadline = Clock::now() + req.timeout.Chrono();
  // Declared ahead of the TLS objects so that it is destroyed after them; SSL_set_fd does not take
  // over the descriptor, and the Fd remains the one to close it.
  Fd sock;
  if (auto e = dial(req.host, req.port, deadline, sock)) return base::Fail(e);
  setTimeouts(sock.get(), deadline);

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return base::Fail(netErr("tls: " + sslQueue()));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  // The context holds a bare pointer to this, so it has to live until the handshake is over.
  VerifyState vs{&req, {}};
  SSL_CTX_set_cert_verify_callback(ctx.get(), verifyChain, &vs);
  if (req.client) {
    if (SSL_CTX_use_certificate(ctx.get(), req.client->leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx.get(), req.client->key.get()) != 1)
      return base::Fail(base::New("tls: client key pair: " + sslQueue()));
  }
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), sock.get());
  std::string raw_ip;
  // Server name indication carries DNS names only, so it is left out when the host is an IP
  // literal.
  if (!ParseIP(req.host, raw_ip)) SSL_set_tlsext_host_name(ssl.get(), req.host.c_str());
  if (SSL_connect(ssl.get()) != 1) {
    // errno is saved first, before later calls can overwrite it. The verifier's own error wins,
    // since OpenSSL would merely say that verification failed; an expired socket timeout shows up
    // as EAGAIN and is reworded.
    int saved = errno;
    if (vs.err) return base::Fail(netErr(vs.err.Message(), 0, vs.err));
    std::string q = sslQueue();
    if (q.empty()) q = saved ? std::strerror(saved) : "handshake failed";
    if (saved == EAGAIN || saved == EWOULDBLOCK) q = "i/o timeout";
    return base::Fail(netErr("remote error: tls: " + q, saved));
  }

  // "Connection: close" asks the server to end the stream after its answer, which is what finishes
  // the reading when no length is declared.
  std::string msg = base::Sprintf(
      "POST %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: kelvctl\r\nContent-Type: application/json\r\n"
      "Content-Length: %d\r\nConnection: close\r\n\r\n",
      req.path, JoinHostPort(req.host, req.port), req.body.size());
  msg += req.body;
  // `off` counts the bytes handed over so far, head included, and both error texts quote it so
  // that a timeout or an early close shows how far the request got.
  for (size_t off = 0; off < msg.size();) {
    int n = SSL_write(ssl.get(), msg.data() + off, static_cast<int>(msg.size() - off));
    if (n <= 0) {
      int saved = errno;
      std::string q = sslQueue();
      if (saved == EAGAIN || saved == EWOULDBLOCK)
        return base::Fail(netErr(base::Sprintf("write: i/o timeout after %d of the request's %d bytes", off, msg.size()), saved));
      if (q.empty()) q = saved ? std::strerror(saved) : "connection closed";
      return base::Fail(netErr(base::Sprintf("write: the CA closed the connection after %d of the request's %d bytes: %s",
                                             off, msg.size(), q),
                               saved));
    }
    off += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[16384];
  // The extra 64 KiB leave room for the head and chunk framing around a full-sized body;
  // parseAnswer() trims the body itself to kBodyCap.
  while (raw.size() < kBodyCap + 65536) {
    int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n > 0) {
      raw.append(buf, static_cast<size_t>(n));
      // Stops as soon as the declared length has arrived, without waiting for the server to close.
      if (complete(raw)) break;
      continue;
    }
    int code = SSL_get_error(ssl.get(), n);
    // An orderly close before the end of the head also leaves the loop; parseAnswer() then reports
    // the answer as malformed.
    if (code == SSL_ERROR_ZERO_RETURN || raw.find("\r\n\r\n") != std::string::npos) break;
    int saved = errno;
    std::string q = sslQueue();
    if (saved == EAGAIN || saved == EWOULDBLOCK) q = "i/o timeout";
    return base::Fail(netErr("read: " + (q.empty() ? std::string("connection closed") : q), saved));
  }
  // The queue belongs to the thread, so entries left by the last read would otherwise turn up in
  // the error text of a later TLS call.
  ERR_clear_error();
  return parseAnswer(raw);
}

}  // namespace kelvra::ca
