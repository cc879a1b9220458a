/*
 * Delivers one message to a relay in a single blocking SMTP conversation. Send drives it in strict
 * order: connect, optional TLS, greeting, EHLO, optional STARTTLS, AUTH, envelope, data. Each
 * command is one Conn::Write followed by one Conn::Read, and expect turns an unwanted reply class
 * into the returned error. Conn hides whether bytes pass through TLS and cuts each socket wait to
 * the time left before its deadline. The only state shared between calls is the resolver and trust
 * file that tests may replace, both behind one mutex.
 */
#include "smtp/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/ascii.hpp"
#include "base/codec.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"

namespace kelvra::smtp {

namespace {

using Clock = std::chrono::steady_clock;

// Guards both replaceable settings below. Readers copy the value under the lock and use the copy
// after releasing it.
std::mutex& seamMu() {
  static std::mutex m;
  return m;
}
// An empty function means the system's resolver.
Resolver& resolverSeam() {
  static Resolver r;
  return r;
}
// An empty path means the system's trust store.
std::string& trustSeam() {
  static std::string f;
  return f;
}

base::Result<std::vector<std::string>> systemResolve(const std::string& host) {
  addrinfo hints{};
  // Asking for one socket type keeps getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail(base::Errorf("lookup %s: %s", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* src = a->ai_family == AF_INET6 ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr);
    if (::inet_ntop(a->ai_family, src, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  return out;
}

// Reports the earliest queued error and drops the rest, so that a later failure does not pick up a
// stale one.
std::string opensslError() {
  const unsigned long e = ::ERR_get_error();
  if (!e) return "TLS failure";
  char buf[256];
  ::ERR_error_string_n(e, buf, sizeof buf);
  ::ERR_clear_error();
  return buf;
}

// One conversation: the socket, TLS once started, and the deadline.
class Conn {
 public:
  explicit Conn(Clock::time_point deadline) : deadline_(deadline) {}
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
  // closed here, after the TLS objects that refer to it. This also cleans up after a StartTLS that
  // failed halfway.
  ~Conn() {
    if (ssl_) ::SSL_free(ssl_);
    if (ctx_) ::SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Tries the addresses in order and keeps the first that connects. connectBy is one moment shared
  // by all of them, so a slow first address leaves less time for the next. When none connects, the
  // last failure is returned.
  base::Error Dial(const std::string& host, int port, Clock::time_point connectBy) {
    Resolver resolve;
    {
      std::lock_guard lock(seamMu());
      // Copied so that a lookup, which may be slow, runs without holding the mutex.
      resolve = resolverSeam();
    }
    sockaddr_storage sa{};
    socklen_t len = 0;
    std::vector<std::string> addrs;
    // A literal address skips the resolver, including one set by a test.
    if (in6_addr a6{}; ::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
      addrs = {host};
    } else if (in_addr a4{}; ::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
      addrs = {host};
    } else {
      auto found = resolve ? resolve(host) : systemResolve(host);
      if (!found) return found.error();
      addrs = *found;
    }
    // Stands when the list is empty or holds no text that parses as an address.
    base::Error last = base::Errorf("dial tcp %s: no address", RelayAddress(host, port));
    for (const std::string& addr : addrs) {
      std::memset(&sa, 0, sizeof sa);
      if (in6_addr a6{}; ::inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&sa);
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = a6;
        s6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *s6;
      } else if (in_addr a4{}; ::inet_pton(AF_INET, addr.c_str(), &a4) == 1) {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&sa);
        s4->sin_family = AF_INET;
        s4->sin_addr = a4;
        s4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *s4;
      } else {
        continue;
      }
      // Non-blocking, so that connect returns at once and poll can bound the wait.
      const int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return base::Errno(errno);
      int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), len);
      if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connectBy - Clock::now()).count();
        // With no time left poll is not called, and 0 is read as a timeout just as when poll
        // itself expires.
        rc = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
        if (rc == 0) {
          ::close(fd);
          last = base::Errorf("dial tcp %s: i/o timeout", RelayAddress(addr, port));
          continue;
        }
        // A writable socket only means the attempt has ended; SO_ERROR tells how. Its value goes
        // into errno so that the check below serves immediate and delayed failures alike.
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        rc = soerr == 0 ? 0 : -1;
        errno = soerr;
      }
      if (rc != 0) {
        last = base::Errorf("dial tcp %s: connect: %s", RelayAddress(addr, port), base::ErrnoText(errno));
        ::close(fd);
        continue;
      }
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      // The socket is blocking again by now, which the send and receive timeouts of setTimeouts
      // rely on. From here the destructor closes it.
      fd_ = fd;
      return {};
    }
    return last;
  }

  // Needs the socket from Dial. Serves both TLS from the first byte and the upgrade after
  // STARTTLS; `name` is what the certificate must match.
  base::Error StartTLS(const std::string& name) {
    ctx_ = ::SSL_CTX_new(TLS_client_method());
    if (!ctx_) return base::Errorf("tls: %s", opensslError());
    ::SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    ::SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    std::string caFile;
    {
      std::lock_guard lock(seamMu());
      caFile = trustSeam();
    }
    // A file set by a test replaces the system's trust store rather than adding to it.
    if (!caFile.empty() ? ::SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr) != 1
                        : ::SSL_CTX_set_default_verify_paths(ctx_) != 1)
      return base::Errorf("tls: the trust store cannot be read: %s", opensslError());
    ssl_ = ::SSL_new(ctx_);
    if (!ssl_) return base::Errorf("tls: %s", opensslError());
    ::SSL_set_fd(ssl_, fd_);
    in6_addr a6{};
    in_addr a4{};
    if (::inet_pton(AF_INET6, name.c_str(), &a6) == 1 || ::inet_pton(AF_INET, name.c_str(), &a4) == 1) {
      // An address is matched against the certificate's IP addresses.
      ::X509_VERIFY_PARAM_set1_ip_asc(::SSL_get0_param(ssl_), name.c_str());
    } else {
      ::SSL_set_tlsext_host_name(ssl_, name.c_str());
      ::SSL_set1_host(ssl_, name.c_str());
    }
    // The handshake reads and writes the socket itself, so the timeouts must be in place first.
    setTimeouts();
    if (::SSL_connect(ssl_) != 1) {
      // Asked first because it names the reason, such as an expired certificate, where the error
      // queue only reports a failed handshake.
      const long verify = ::SSL_get_verify_result(ssl_);
      if (verify != X509_V_OK)
        return base::Errorf("tls: failed to verify certificate: %s", ::X509_verify_cert_error_string(verify));
      return base::Errorf("tls: handshake failed: %s", opensslError());
    }
    return {};
  }

  bool Encrypted() const { return ssl_ != nullptr; }
  // Takes effect at the next read or write, since the socket timeouts are computed anew before
  // each.
  void SetDeadline(Clock::time_point d) { deadline_ = d; }

  // Loops because send may take only part of the data. The timeouts are renewed on every pass, so
  // a slow relay cannot win a full allowance for each piece.
  base::Error Write(std::string_view data) {
    for (size_t done = 0; done < data.size();) {
      setTimeouts();
      long n = 0;
      if (ssl_) {
        n = ::SSL_write(ssl_, data.data() + done, static_cast<int>(data.size() - done));
        if (n <= 0) return base::Errorf("write: %s", timedOut() ? "i/o timeout" : opensslError());
      } else {
        n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Errorf("write: %s", timedOut() ? "i/o timeout" : base::ErrnoText(errno));
      }
      done += static_cast<size_t>(n);
    }
    return {};
  }

  // One reply: its code and its lines' texts.
  struct Reply {
    int code = 0;
    std::vector<std::string> lines;
    std::string Text() const {
      std::string t;
      for (const std::string& l : lines) t += (t.empty() ? "" : "\n") + l;
      return t;
    }
  };
  // Collects lines until one has no "-" after its code. "250-relay", "250-8BITMIME", "250
  // STARTTLS" gives code 250 and three texts. A bare "250" also ends the reply, with an empty
  // text, and a code that changes between lines is an error.
  base::Result<Reply> Read() {
    Reply r;
    for (;;) {
      auto line = readLine();
      if (!line) return base::Fail(line.error());
      if (line->size() < 3 || !std::isdigit(static_cast<unsigned char>((*line)[0])))
        return base::Fail(base::Errorf("short response: %s", *line));
      const int code = std::atoi(line->substr(0, 3).c_str());
      if (r.code && code != r.code) return base::Fail(base::Errorf("short response: %s", *line));
      r.code = code;
      r.lines.push_back(line->size() > 4 ? line->substr(4) : "");
      if (line->size() == 3 || (*line)[3] != '-') return r;
    }
  }

 private:
  // Returns a line without its LF or CRLF; bytes received beyond it stay in buf_ for the next
  // call.
  base::Result<std::string> readLine() {
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.ends_with('\r')) line.pop_back();
        return line;
      }
      // Checked before each receive of up to 4096 bytes, so the buffer never grows past 69632
      // bytes while waiting for a line end.
      if (buf_.size() > 64 * 1024) return base::Fail(base::Errorf("the relay sent an overlong line"));
      setTimeouts();
      char chunk[4096];
      long n = 0;
      if (ssl_) {
        n = ::SSL_read(ssl_, chunk, sizeof chunk);
        if (n <= 0) return base::Fail(base::Errorf("read: %s", timedOut() ? "i/o timeout" : "EOF"));
      } else {
        n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return base::Fail(base::Errorf("read: %s", timedOut() ? "i/o timeout" : base::ErrnoText(errno)));
        if (n == 0) return base::Fail(base::Errorf("read: EOF"));
      }
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // An expired socket timeout shows up as EAGAIN, possibly slightly before the clock reaches the
  // deadline, so both are tested.
  bool timedOut() const { return Clock::now() >= deadline_ || errno == EAGAIN || errno == EWOULDBLOCK; }
  void setTimeouts() {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline_ - Clock::now()).count();
    // A timeval of zero would mean no timeout at all, so a deadline that is near or past still
    // gives 1 ms. With 2.5 s left the value is 2 s and 500000 µs.
    if (left < 1000) left = 1000;
    timeval tv{static_cast<time_t>(left / 1000000), static_cast<suseconds_t>(left % 1000000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }

  // Absolute, so time spent on one step is taken from the later ones.
  Clock::time_point deadline_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Received bytes not yet returned as lines; one receive may bring several.
  std::string buf_;
};

base::Error refusal(const Conn::Reply& r) { return base::Errorf("%d %s", r.code, r.Text()); }

// The reply must carry a code of this class (2 for 2xx, 3 for 3xx).
base::Error expect(base::Result<Conn::Reply>& r, int klass) {
  // A failed read passes through unchanged, and must be ruled out before the reply is used. The
  // class is the first digit: 354 / 100 is 3.
  if (!r) return r.error();
  if (r->code / 100 != klass) return refusal(*r);
  return {};
}

// EHLO, or HELO when the relay refuses it; the announced extensions, upper-cased.
base::Result<std::vector<std::string>> hello(Conn& c, const std::string& name) {
  if (base::Error err = c.Write("EHLO " + name + "\r\n")) return base::Fail(err);
  auto r = c.Read();
  if (!r) return base::Fail(r.error());
  std::vector<std::string> ext;
  if (r->code == 250) {
    // The first line is the relay's greeting, not an extension, so the list starts at the second.
    for (size_t i = 1; i < r->lines.size(); i++) ext.push_back(base::ascii::ToUpper(r->lines[i]));
    return ext;
  }
  if (base::Error err = c.Write("HELO " + name + "\r\n")) return base::Fail(err);
  auto h = c.Read();
  if (base::Error err = expect(h, 2)) return base::Fail(err);
  // Still empty after HELO, so every later announces call is false: STARTTLS counts as not offered
  // and MAIL gets no parameters.
  return ext;
}

// Matches the whole keyword, with or without parameters: "SIZE 1000" announces SIZE, but "SIZEX"
// does not. Pass the word in upper case, as hello stores them.
bool announces(const std::vector<std::string>& ext, std::string_view word) {
  for (const std::string& e : ext)
    if (e == word || e.starts_with(std::string(word) + " ")) return true;
  return false;
}

bool loopbackName(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "::1"; }

// The data with every line that starts with "." doubled, and the end marker.
std::string dotStuffed(std::string_view data) {
  std::string out;
  out.reserve(data.size() + 8);
  // The first character starts a line too. ".a\r\n" becomes "..a\r\n" plus the end marker ".\r\n";
  // the relay removes the doubled dot.
  bool lineStart = true;
  for (char ch : data) {
    if (lineStart && ch == '.') out += '.';
    out += ch;
    lineStart = ch == '\n';
  }
  // The end marker counts only on a line of its own, so data without a final CRLF gets one. Empty
  // data becomes "\r\n.\r\n".
  if (!out.ends_with("\r\n")) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace

// An empty function restores the system's resolver.
void SetResolverForTesting(Resolver r) {
  std::lock_guard lock(seamMu());
  resolverSeam() = std::move(r);
}

// An empty path restores the system's trust store.
void SetTrustFileForTesting(std::string caFile) {
  std::lock_guard lock(seamMu());
  trustSeam() = std::move(caFile);
}

std::string RelayAddress(std::string_view host, int port) {
  // Without brackets the port could not be told from the address: "::1" and 25 give "[::1]:25".
  if (host.find(':') != std::string_view::npos) return base::Sprintf("[%s]:%d", host, port);
  return base::Sprintf("%s:%d", host, port);
}

base::Error Send(const Relay& relay, const Envelope& env) {
  const Clock::time_point start = Clock::now();
  // Provisional, covering both limits; it is replaced once the connection stands.
  Conn c(start + relay.connectLimit + relay.conversationLimit);
  if (base::Error err = c.Dial(relay.host, relay.port, start + relay.connectLimit)) return err;
  // The conversation's own limit runs from the connection.
  c.SetDeadline(Clock::now() + relay.conversationLimit);
  // In this mode the relay speaks only after the handshake, so TLS must precede reading the
  // greeting.
  if (relay.security == "tls")
    if (base::Error err = c.StartTLS(relay.host)) return err;
  auto greeting = c.Read();
  if (base::Error err = expect(greeting, 2)) return err;
  auto ext = hello(c, relay.helo);
  if (!ext) return ext.error();
  if (relay.security == "starttls") {
    // Failing here keeps the message from going out in plain text when encryption was asked for.
    if (!announces(*ext, "STARTTLS"))
      return base::Errorf("%s does not offer STARTTLS (relay_security none is for a relay on a private network)",
                          RelayAddress(relay.host, relay.port));
    if (base::Error err = c.Write("STARTTLS\r\n")) return err;
    auto go = c.Read();
    if (base::Error err = expect(go, 2)) return err;
    if (base::Error err = c.StartTLS(relay.host)) return err;
    // The extensions heard before encryption no longer count, and a relay may announce others now,
    // so the list is fetched again.
    ext = hello(c, relay.helo);
    if (!ext) return ext.error();
  }
  if (!relay.user.empty()) {
    // Checked before the password is put on the wire; STARTTLS, if configured, has already
    // happened.
    if (!c.Encrypted() && !loopbackName(relay.host)) return base::Errorf("unencrypted connection");
    std::string plain;
    // PLAIN is an empty authorization identity, the user and the password, separated by NULs. They
    // are appended as characters because a string literal would end at the NUL.
    plain += '\0';
    plain += relay.user;
    plain += '\0';
    plain += relay.password;
    if (base::Error err = c.Write("AUTH PLAIN " + base::Base64(plain) + "\r\n")) return err;
    auto auth = c.Read();
    if (base::Error err = expect(auth, 2)) return err;
  }
  std::string mail = "MAIL FROM:<" + env.from + ">";
  if (announces(*ext, "8BITMIME")) mail += " BODY=8BITMIME";
  if (announces(*ext, "SMTPUTF8")) mail += " SMTPUTF8";
  if (base::Error err = c.Write(mail + "\r\n")) return err;
  auto from = c.Read();
  if (base::Error err = expect(from, 2)) return err;
  // One refused recipient ends the call before DATA, so the message then goes to nobody.
  for (const std::string& to : env.to) {
    if (base::Error err = c.Write("RCPT TO:<" + to + ">\r\n")) return err;
    auto rcpt = c.Read();
    if (base::Error err = expect(rcpt, 2)) return err;
  }
  if (base::Error err = c.Write("DATA\r\n")) return err;
  auto data = c.Read();
  // DATA is answered with a 3xx code that invites the text; the 2xx that accepts the message
  // follows the end marker.
  if (base::Error err = expect(data, 3)) return err;
  if (base::Error err = c.Write(dotStuffed(env.data))) return err;
  auto accepted = c.Read();
  if (base::Error err = expect(accepted, 2)) return err;
  if (base::Error err = c.Write("QUIT\r\n")) return err;
  (void)c.Read();
  // The reply to QUIT is read but not examined, since the relay accepted the message before it.
  return {};
}

}  // namespace kelvra::smtp
