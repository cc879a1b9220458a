// The request loop of one connection, with Boost.Beast's parser fed from the
// connection's own buffer.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/buffer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fmt.hpp"
#include "http/server.hpp"

namespace kelvra::http {

namespace bhttp = boost::beast::http;
namespace net = boost::asio;

namespace {

// A taken-over connection: reads drain the bytes already buffered first.
class Buffered : public Stream {
 public:
  Buffered(std::shared_ptr<Stream> s, std::string pending) : s_(std::move(s)), pending_(std::move(pending)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (!pending_.empty()) {
      size_t k = std::min(n, pending_.size());
      memcpy(buf, pending_.data(), k);
      pending_.erase(0, k);
      return k;
    }
    return s_->Read(buf, n);
  }
  base::Error Write(std::string_view d) override { return s_->Write(d); }
  void CloseWrite() override { s_->CloseWrite(); }
  void Interrupt() override { s_->Interrupt(); }
  void Close() override { s_->Close(); }
  void Abort() override { s_->Abort(); }
  void SetReadTimeout(base::Duration d) override { s_->SetReadTimeout(d); }
  void SetWriteTimeout(base::Duration d) override { s_->SetWriteTimeout(d); }
  std::optional<size_t> Unsent() const override { return s_->Unsent(); }
  const http::Peer& Peer() const override { return s_->Peer(); }

 private:
  std::shared_ptr<Stream> s_;
  std::string pending_;
};

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The monotonic time `d` from now; 0 (none) for a zero limit.
int64_t after(base::Duration d) { return d.ns > 0 ? now_ns() + d.ns : 0; }

// The earlier of two deadlines, 0 meaning none.
int64_t earlier(int64_t a, int64_t b) { return !a ? b : !b ? a : std::min(a, b); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The field lines of a head: its lines but the request line and the empty
// line that ends it.
size_t field_lines(std::string_view head) {
  size_t lines = 0;
  for (size_t p = head.find("\r\n"); p != std::string_view::npos; p = head.find("\r\n", p + 2)) lines++;
  return lines < 2 ? 0 : lines - 2;
}

// A field line that continues the previous one (obsolete line folding).
bool has_obs_fold(std::string_view head) {
  for (size_t p = head.find("\r\n"); p != std::string_view::npos && p + 2 < head.size(); p = head.find("\r\n", p + 2))
    if (head[p + 2] == ' ' || head[p + 2] == '\t') return true;
  return false;
}

// A Host value: one authority, a host (a name, an IPv4 address or a
// bracketed IP literal) with an optional port; never empty, never a list.
bool host_ok(std::string_view v) {
  if (v.starts_with('[')) {
    size_t close = v.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : v.substr(1, close - 1))
      if (!std::isxdigit((unsigned char)c) && c != ':' && c != '.') return false;
    v.remove_prefix(close + 1);
  } else {
    std::string_view host = v.substr(0, v.find(':'));
    if (host.empty()) return false;
    for (char c : host)
      if (!c || (!std::isalnum((unsigned char)c) && !std::strchr("-._~%!$&'()*+;=", c))) return false;
    v.remove_prefix(host.size());
  }
  if (v.empty()) return true;
  if (v.front() != ':') return false;
  v.remove_prefix(1);
  return std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether the first `n` bytes of a chunked body's framing hold a whole
// line (after the end of the chunk before it): then what the parser waits
// for is the trailer section, else a chunk-size line.
bool pending_line(std::string_view framing, size_t n) {
  framing = framing.substr(0, n);
  if (framing.starts_with("\r\n")) framing.remove_prefix(2);
  return framing.find("\r\n") != std::string_view::npos;
}

// The request framing RFC 9112 refuses, beyond what the parser does: an
// HTTP/1.1 request needs exactly one Host field (HTTP/1.0 at most one)
// naming one authority, and a Transfer-Encoding must be exactly "chunked"
// (the one coding the server decodes) on HTTP/1.1.
template <class Fields>
bool framing_ok(const Fields& msg, unsigned version) {
  int hosts = 0;
  std::vector<std::string_view> codings;
  bool te = false;
  for (auto& f : msg) {
    std::string_view name(f.name_string().data(), f.name_string().size());
    if (iequals(name, "host")) {
      hosts++;
      if (!host_ok(std::string_view(f.value().data(), f.value().size()))) return false;
    }
    if (!iequals(name, "transfer-encoding")) continue;
    te = true;
    std::string_view v(f.value().data(), f.value().size());
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view token = trim_ows(v.substr(0, comma));
      if (!token.empty()) codings.push_back(token);
      v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
    }
  }
  if (hosts > 1 || (version >= 11 && hosts == 0)) return false;
  if (te && (version < 11 || codings.size() != 1 || !iequals(codings[0], "chunked"))) return false;
  return true;
}

class Conn {
 public:
  Conn(std::shared_ptr<Stream> s, const Handler& h, const ConnOptions& o, const std::function<void(Waiting)>& watch)
      : s_(std::move(s)), handler_(h), opts_(o), on_wait_(watch) {}

  void run() {
    s_->SetWriteTimeout(opts_.WriteTimeout);
    bool reuse = true;
    for (bool first = true; reuse; first = false) {
      tell(Waiting::Request);
      reuse = serveOne(first);
      if (hijacked_) return;
    }
    // A client that stopped taking what it was sent gets a reset: a clean
    // end would keep the untaken bytes queued in the kernel for minutes.
    if (write_failed_ || cut_) return s_->Abort();
    s_->CloseWrite();  // a clean end: a TLS stream sends its close_notify
    linger();
    // So does one let go for a deadline or a failed read that has still not
    // taken what it was sent.
    if ((timed_out_ || read_failed_) && s_->Unsent().value_or(0) > 0) return s_->Abort();
    s_->Close();
  }

 private:
  // Reads more bytes into in_, waiting until `deadline` (monotonic ns; 0:
  // none); false at end of stream, on an error or past the deadline. With
  // `watch`, also false once what the server wrote has lain untaken by the
  // client for WriteTimeout: the write limit holds until the client takes
  // the answer, not only until the kernel queued it, so a client that never
  // reads is let go after that limit instead of after the idle one.
  bool fill(int64_t deadline, bool watch = false) {
    char buf[16384];
    for (;;) {
      int64_t until = deadline;
      bool look = false;  // `until` is only the next look at the queue
      if (int64_t stall = watch ? stallDeadline() : 0) {
        int64_t now = now_ns();
        if (now >= stall) return write_failed_ = true, false;
        int64_t next = std::min(stall, now + lookEvery());
        if (!deadline || next < deadline) until = next, look = true;
      }
      if (until) {
        int64_t left = until - now_ns();
        if (left <= 0) {
          if (look) continue;
          return timed_out_ = true, false;
        }
        s_->SetReadTimeout(base::Duration(left));
      } else {
        s_->SetReadTimeout({});
      }
      auto r = s_->Read(buf, sizeof buf);
      if (!r) {
        int64_t now = now_ns();
        if (deadline && now >= deadline) timed_out_ = true;
        else if (look && now >= until) continue;
        return read_failed_ = true, false;
      }
      if (*r == 0) return false;
      in_.append(buf, *r);
      received_ += *r;
      return true;
    }
  }

  // Writes to the client; a write that went through is progress.
  base::Error send(std::string_view d) {
    base::Error e = s_->Write(d);
    if (!e) progress_ns_ = now_ns(), unsent_ = SIZE_MAX;
    else write_failed_ = true;
    return e;
  }

  // When the client must have taken more of what it was sent: WriteTimeout
  // after the last progress (a write, or the queue shrinking); 0 when
  // nothing waits for it, the transport cannot tell, or writes have no
  // limit.
  int64_t stallDeadline() {
    if (opts_.WriteTimeout.ns <= 0) return 0;
    auto q = s_->Unsent();
    if (!q || *q == 0) {
      unsent_ = 0;
      return 0;
    }
    if (*q < unsent_) progress_ns_ = now_ns();
    unsent_ = *q;
    return progress_ns_ + opts_.WriteTimeout.ns;
  }

  // How often a wait looks at what the client left unread.
  int64_t lookEvery() const {
    return std::clamp<int64_t>(opts_.WriteTimeout.ns / 8, 10 * base::Duration::Millisecond, base::Duration::Second);
  }

  // Reads briefly what the client still sends after the server's last
  // answer, so that closing with unread bytes does not reset the connection
  // under an answer the client has yet to read.
  void linger() {
    int64_t until = now_ns() + 250 * base::Duration::Millisecond;
    char buf[16384];
    for (size_t n = 0; n < opts_.MaxDrain;) {
      int64_t left = until - now_ns();
      if (left <= 0) return;
      s_->SetReadTimeout(base::Duration(left));
      auto r = s_->Read(buf, sizeof buf);
      if (!r || *r == 0) return;
      n += *r;
    }
  }

  // Tells the watcher what the connection waits for, when that changed.
  void tell(Waiting w) {
    if (w == told_) return;
    told_ = w;
    if (on_wait_) on_wait_(w);
  }

  void reject(int status, std::string_view text) {
    std::string body = base::Sprintf("%d %s", status, std::string(text));
    (void)send(base::Sprintf(
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s", status,
        StatusText(status), body));
  }

  // One request and its answer; false when the connection must not be reused.
  bool serveOne(bool first) {
    // The first request's head is due ReadHeaderTimeout after the start; a
    // later one may be awaited IdleTimeout, then its head is due
    // ReadHeaderTimeout after its first byte.
    int64_t deadline = after(first ? opts_.ReadHeaderTimeout : opts_.IdleTimeout);
    // The whole request, head and body, is read within RequestTimeout of
    // its first byte (of the start, for the first one).
    int64_t request_deadline = first ? after(opts_.RequestTimeout) : 0;
    const size_t limit = std::min(opts_.MaxHeaderBytes, kMaxHeaderBytes);
    bool started = false;
    size_t scanned = 0, head_len = 0;
    for (;;) {
      if (!in_.empty()) {
        if (!started) {
          started = true;
          tell(Waiting::Client);
          if (!first) deadline = after(opts_.ReadHeaderTimeout), request_deadline = after(opts_.RequestTimeout);
          deadline = earlier(deadline, request_deadline);
        }
        size_t end = in_.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
        if (end != std::string::npos) {
          head_len = end + 4;
          break;
        }
        scanned = in_.size();
        if (in_.size() > limit) return reject(431, "Request Header Fields Too Large"), false;
      }
      if (!fill(deadline, true)) return false;  // closed between requests, mid-head, too slow, or deaf
    }
    if (head_len > limit) return reject(431, "Request Header Fields Too Large"), false;
    if (opts_.MaxHeaderFields && field_lines(std::string_view(in_.data(), head_len)) > opts_.MaxHeaderFields)
      return reject(431, "Request Header Fields Too Large"), false;
    if (has_obs_fold(std::string_view(in_.data(), head_len))) return reject(400, "Bad Request"), false;

    bhttp::request_parser<bhttp::buffer_body> p;
    p.header_limit(std::uint32_t(limit));
    p.body_limit(boost::none);
    boost::beast::error_code ec;
    try {
      size_t used = p.put(net::buffer(in_.data(), head_len), ec);
      in_.erase(0, used);
    } catch (const std::length_error&) {
      return reject(431, "Request Header Fields Too Large"), false;
    } catch (...) {
      return reject(400, "Bad Request"), false;
    }
    if (ec == bhttp::error::header_limit) return reject(431, "Request Header Fields Too Large"), false;
    if (ec || !p.is_header_done()) return reject(400, "Bad Request"), false;
    s_->SetReadTimeout({});
    tell(Waiting::Nothing);

    auto& msg = p.get();
    if (!framing_ok(msg, msg.version())) return reject(400, "Bad Request"), false;
    Request req;
    req.Method = std::string(msg.method_string());
    req.Target = std::string(msg.target());
    req.Major = int(msg.version() / 10);
    req.Minor = int(msg.version() % 10);
    for (auto& f : msg) req.Header.Add(std::string(f.name_string()), std::string(f.value()));
    req.peer = &s_->Peer();
    std::string_view target = req.Target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t slash = target.find('/', target.find("//") + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    if (target.empty() || (target.front() != '/' && target != "*")) return reject(400, "Bad Request"), false;
    size_t q = target.find('?');
    req.RawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.RawQuery = std::string(target.substr(q + 1));
    auto path = PercentDecode(req.RawPath);
    if (!path) return reject(400, "Bad Request"), false;
    req.Path = *path;
    req.Query = Query::Parse(req.RawQuery);

    bool expect_continue = req.Minor >= 1 && iequals(req.Header.Get("Expect"), "100-continue");
    bool continue_sent = false;
    bool body_failed = false;
    ResponseWriter* wp = nullptr;
    // The body's pace: bytes must come every BodyReadTimeout and, after
    // BodyGrace, body data at MinBodyRate on average since the first read.
    // Only the data counts: chunk-size lines, their extensions and trailers
    // are framing, and a client sending mostly framing is as slow as one
    // sending nothing. A drain has its own, shorter, limit, and the whole
    // request its RequestTimeout.
    int64_t body_start = 0, drain_deadline = 0;
    uint64_t payload = 0;  // body data handed to the handler
    auto body_deadline = [&]() -> int64_t {
      int64_t now = now_ns();
      if (!body_start) body_start = now;
      int64_t d = opts_.BodyReadTimeout.ns > 0 ? now + opts_.BodyReadTimeout.ns : 0;
      if (opts_.MinBodyRate > 0) {
        double need = double(payload) * 1e9 / double(opts_.MinBodyRate);
        d = earlier(d, body_start + opts_.BodyGrace.ns + int64_t(std::min(need, 1e18)));
      }
      return earlier(earlier(d, drain_deadline), request_deadline);
    };
    p.eager(true);
    req.body_ = [&](char* dst, size_t n) -> base::Result<size_t> {
      if (p.is_done()) return size_t(0);
      if (body_failed) return base::Fail(RequestBodyError("http: invalid request body"));
      if (expect_continue && !continue_sent && wp && !wp->HeadSent()) {
        continue_sent = true;
        if (auto e = send("HTTP/1.1 100 Continue\r\n\r\n")) return base::Fail(e);
      }
      // The parser is shown at most `framing` bytes at once: body data it
      // takes whatever the window, but a chunk-size line or a trailer
      // section it cannot finish within a full window is too long, and the
      // body fails instead of the buffer growing while the parser waits.
      const size_t framing = std::clamp<size_t>(opts_.MaxChunkFraming, 64, kMaxHeaderBytes);
      size_t got = 0;
      for (;;) {
        if (!in_.empty()) {
          const size_t shown = std::min(in_.size(), framing);
          msg.body().data = dst + got;
          msg.body().size = n - got;
          boost::beast::error_code bec;
          size_t used = 0;
          try {
            used = p.put(net::buffer(in_.data(), shown), bec);
          } catch (...) {
            bec = bhttp::error::bad_chunk;
          }
          in_.erase(0, used);
          got = n - msg.body().size;
          msg.body().data = nullptr;
          if (bec == bhttp::error::need_buffer) bec = {};
          if (bec && bec != bhttp::error::need_more) {
            body_failed = true;
            return base::Fail(RequestBodyError(base::Sprintf("http: invalid request body: %s", bec.message())));
          }
          if (got == n || p.is_done()) return payload += got, got;
          if (used > 0) continue;
          if (shown == framing) {
            body_failed = true;
            return base::Fail(RequestBodyError(pending_line(in_, framing) ? "http: trailer section too large"
                                                                          : "http: chunk line too long"));
          }
        }
        if (got > 0) return payload += got, got;
        tell(Waiting::Client);
        const bool filled = fill(body_deadline());
        tell(Waiting::Nothing);
        if (!filled) {
          body_failed = true;
          if (timed_out_) return base::Fail(RequestBodyError("http: request body too slow: i/o timeout"));
          boost::beast::error_code eec;
          p.put_eof(eec);
          if (p.is_done()) return body_failed = false, size_t(0);
          return base::Fail(RequestBodyError("unexpected EOF"));
        }
      }
    };

    ResponseWriter w(
        {.write = [this](std::string_view d) { return send(d); },
         .hijack =
             [this]() -> std::shared_ptr<Stream> {
               hijacked_ = true;
               s_->SetReadTimeout({});  // the taker decides how long to wait
               return std::make_shared<Buffered>(s_, std::move(in_));
             }},
        req.Method == "HEAD", req.Minor);
    wp = &w;
    if (!p.keep_alive()) w.CloseAfter();
    try {
      handler_(req, w);
    } catch (...) {
      if (!w.HeadSent() && !w.Hijacked()) {
        w.Header() = Header();
        Error(w, "Internal Server Error", 500);
      }
      w.CloseAfter();
    }
    if (w.Hijacked()) return false;
    // A body the handler left unread: read a little of it, briefly, so the
    // connection can be reused; a larger rest, a slow one, or a client
    // still waiting for its 100 Continue closes it.
    if (!p.is_done()) {
      auto remaining = p.content_length_remaining();
      if ((expect_continue && !continue_sent) || body_failed || (remaining && *remaining > opts_.MaxDrain)) {
        w.CloseAfter();
      } else {
        drain_deadline = after(opts_.DrainTimeout);
        char sink[16384];
        size_t drained = 0;
        while (!p.is_done() && drained < opts_.MaxDrain) {
          auto r = req.body_(sink, std::min(sizeof sink, opts_.MaxDrain - drained));
          if (!r || *r == 0) break;
          drained += *r;
        }
        if (!p.is_done()) w.CloseAfter();
      }
    }
    if (w.finish()) return false;
    if (w.cut()) return cut_ = true, false;
    return !w.closing();
  }

  std::shared_ptr<Stream> s_;
  const Handler& handler_;
  const ConnOptions& opts_;
  const std::function<void(Waiting)>& on_wait_;
  Waiting told_ = Waiting::Nothing;  // what on_wait_ was last told
  std::string in_;
  uint64_t received_ = 0;  // bytes read from the stream so far
  int64_t progress_ns_ = 0;  // the last write, or the last time the client took some of it
  size_t unsent_ = 0;        // what the client had not taken at the last look
  bool timed_out_ = false;
  bool write_failed_ = false;  // a write failed, or the client left what it was sent untaken too long
  bool read_failed_ = false;   // a read failed (the transport's own deadline among the causes)
  bool hijacked_ = false;
  bool cut_ = false;  // an answer's body was cut: the connection ends with a reset
};

}  // namespace

namespace {
std::atomic<int> limitDivisor{1};
}  // namespace

void SetLimitDivisorForTesting(int divisor) { limitDivisor.store(std::max(divisor, 1)); }

base::Duration Limit(base::Duration d) { return base::Duration(d.ns / limitDivisor.load()); }

void ServeConn(std::shared_ptr<Stream> conn, const Handler& handler, const ConnOptions& opts,
               const std::function<void(Waiting)>& on_wait) {
  ConnOptions o = opts;
  for (base::Duration* d :
       {&o.ReadHeaderTimeout, &o.IdleTimeout, &o.BodyReadTimeout, &o.BodyGrace, &o.WriteTimeout, &o.RequestTimeout})
    *d = Limit(*d);
  // The last line of defence: whatever escapes ends this connection only.
  try {
    Conn(conn, handler, o, on_wait).run();
  } catch (...) {
    conn->Close();
  }
}

std::string PeerKey(const Peer& p) {
  if (p.Credentials) return "uid:" + std::to_string(p.Credentials->UID);
  const std::string& a = p.RemoteAddr;
  size_t colon = a.rfind(':');
  return colon == std::string::npos ? a : a.substr(0, colon);
}

Server::~Server() {
  std::unique_lock l(mu_);
  closing_ = true;
  for (auto& [id, e] : conns_) e.conn->Interrupt();
  cv_.wait(l, [&] { return conns_.empty(); });
}

bool Server::evict() {
  // The peer holding the most connections gives up its oldest one waiting
  // for a request (ids grow with age); failing that, any peer's oldest one
  // waiting for a request; failing that, the oldest request still waiting
  // for its client.
  std::string heavy;
  int most = 0;
  for (auto& [k, n] : per_peer_)
    if (n > most) heavy = k, most = n;
  Entry* victim = nullptr;
  for (int pass = 0; pass < 2 && !victim; pass++)
    for (auto& [id, e] : conns_)
      if (!e.evicted && e.waiting == Waiting::Request && (pass == 1 || e.key == heavy)) {
        victim = &e;
        break;
      }
  if (!victim)
    for (auto& [id, e] : conns_)
      if (!e.evicted && e.waiting == Waiting::Client && (!victim || e.since < victim->since)) victim = &e;
  if (!victim) return false;
  victim->evicted = true;
  evicted_++;
  victim->conn->Interrupt();
  return true;
}

bool Server::admit(const std::string& key) {
  auto it = per_peer_.find(key);
  if (!key.empty() && limits_.MaxPerPeer > 0 && it != per_peer_.end() && it->second >= limits_.MaxPerPeer)
    return false;
  if (max_conns_ > 0 && int(conns_.size()) - evicted_ >= max_conns_ && !evict()) return false;
  if (!key.empty()) per_peer_[key]++;
  return true;
}

base::Error Server::Serve(Listener& ln) {
  {
    std::lock_guard l(mu_);
    if (closing_) return nullptr;
    ln_ = &ln;
    max_conns_ = FittingConnCap(limits_.MaxConns);
  }
  for (;;) {
    auto c = ln.Accept();
    std::unique_lock l(mu_);
    if (closing_) {
      ln_ = nullptr;
      if (c) (*c)->Close();
      cv_.notify_all();
      return nullptr;
    }
    if (!c) {
      ln_ = nullptr;
      return c.error();
    }
    std::shared_ptr<Stream> conn = std::move(*c);
    std::string key = PeerKey(conn->Peer());
    if (!admit(key)) {
      l.unlock();
      // Past a cap: said at once, without reading, and closed.
      conn->SetWriteTimeout(base::Duration(base::Duration::Second));
      (void)conn->Write(
          "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
          "Content-Length: 21\r\n\r\ntoo many connections\n");
      conn->CloseWrite();
      conn->Close();
      continue;
    }
    uint64_t id = next_++;
    conns_[id] = Entry{conn, key};
    (void)trim_.Note(int(conns_.size()));
    l.unlock();
    // The thread hands its reference to ServeConn and the idle callback holds
    // none, so once ServeConn returns the entry's is the last: the stream is
    // destroyed as the entry is dropped, under mu_, before Shutdown or the
    // destructor can see the connection ended. Nothing of a connection
    // outlives the server that accepted it.
    try {
      std::thread([this, id, conn = std::move(conn)]() mutable {
        ServeConn(std::move(conn), handler_, opts_, [this, id](Waiting w) {
          std::lock_guard g(mu_);
          Entry& e = conns_[id];
          if (e.waiting == Waiting::Request && w == Waiting::Client) e.since = now_ns();  // a request begins
          e.waiting = w;
          if (w == Waiting::Request && closing_) e.conn->Interrupt();
        });
        std::unique_lock g(mu_);
        if (auto it = conns_.find(id); it != conns_.end()) {
          if (!it->second.key.empty() && --per_peer_[it->second.key] <= 0) per_peer_.erase(it->second.key);
          if (it->second.evicted) evicted_--;
          conns_.erase(it);
        }
        bool trim = trim_.Note(int(conns_.size()));
        cv_.notify_all();
        g.unlock();
        if (trim) TrimHeap();  // touches nothing of the server, which may be gone by now
      }).detach();
    } catch (const std::system_error&) {  // no thread to be had: this connection waits for none
      std::lock_guard g(mu_);
      if (auto it = conns_.find(id); it != conns_.end()) {
        it->second.conn->Close();
        conns_.erase(it);
      }
      if (!key.empty() && --per_peer_[key] <= 0) per_peer_.erase(key);
      cv_.notify_all();
    }
  }
}

base::Error Server::Shutdown(const base::Context& ctx) {
  std::unique_lock l(mu_);
  closing_ = true;
  if (ln_) ln_->Close();
  for (auto& [id, e] : conns_)
    if (e.waiting == Waiting::Request) e.conn->Interrupt();
  while (!conns_.empty()) {
    if (auto e = ctx.Err()) {
      for (auto& [id, en] : conns_) en.conn->Interrupt();
      return e;
    }
    cv_.wait_for(l, std::chrono::milliseconds(50));
  }
  return nullptr;
}

std::string RoundTrip(const Handler& handler, std::string_view raw, Peer peer, const ConnOptions& opts) {
  auto [client, server] = Pipe({}, std::move(peer));
  std::thread t([&, s = server] { ServeConn(s, handler, opts); });
  (void)client->Write(raw);
  client->CloseWrite();
  std::string out;
  char buf[16384];
  for (;;) {
    auto r = client->Read(buf, sizeof buf);
    if (!r || *r == 0) break;
    out.append(buf, *r);
  }
  t.join();
  return out;
}

}  // namespace kelvra::http
