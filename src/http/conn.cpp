// The request loop of one connection, with Boost.Beast's parser fed from the
// connection's own buffer.
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/buffer.hpp>

#include <cstring>
#include <thread>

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
  void SetReadTimeout(base::Duration d) override { s_->SetReadTimeout(d); }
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

class Conn {
 public:
  Conn(std::shared_ptr<Stream> s, const Handler& h, const ConnOptions& o, const std::function<void(bool)>& idle)
      : s_(std::move(s)), handler_(h), opts_(o), on_idle_(idle) {}

  void run() {
    bool reuse = true;
    while (reuse) {
      if (on_idle_) on_idle_(true);
      s_->SetReadTimeout(opts_.IdleTimeout);
      reuse = serveOne();
      if (hijacked_) return;
    }
    s_->Close();
  }

 private:
  // Reads more bytes into in_; false at end of stream or on an error.
  bool fill() {
    char buf[16384];
    auto r = s_->Read(buf, sizeof buf);
    if (!r || *r == 0) return false;
    in_.append(buf, *r);
    return true;
  }

  void reject(int status, std::string_view text) {
    std::string body = base::Sprintf("%d %s", status, std::string(text));
    (void)s_->Write(base::Sprintf(
        "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n%s", status,
        StatusText(status), body));
  }

  // One request and its answer; false when the connection must not be reused.
  bool serveOne() {
    bhttp::request_parser<bhttp::buffer_body> p;
    p.header_limit(std::uint32_t(opts_.MaxHeaderBytes));
    p.body_limit(boost::none);
    boost::beast::error_code ec;
    bool started = false;
    for (;;) {
      if (!in_.empty()) {
        if (!started) {
          started = true;
          if (on_idle_) on_idle_(false);
          s_->SetReadTimeout(opts_.ReadHeaderTimeout);
        }
        size_t used = p.put(net::buffer(in_.data(), in_.size()), ec);
        in_.erase(0, used);
        if (!ec && p.is_header_done()) break;
        if (ec == bhttp::error::header_limit) return reject(431, "Request Header Fields Too Large"), false;
        if (ec && ec != bhttp::error::need_more) return reject(400, "Bad Request"), false;
        if (!ec) continue;
      }
      if (!fill()) return false;  // closed between requests, or mid-head
    }
    s_->SetReadTimeout({});

    auto& msg = p.get();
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
    p.eager(true);
    req.body_ = [&](char* dst, size_t n) -> base::Result<size_t> {
      if (p.is_done()) return size_t(0);
      if (body_failed) return base::Fail(base::New("http: invalid request body"));
      if (expect_continue && !continue_sent && wp && !wp->HeadSent()) {
        continue_sent = true;
        if (auto e = s_->Write("HTTP/1.1 100 Continue\r\n\r\n")) return base::Fail(e);
      }
      for (;;) {
        if (!in_.empty()) {
          msg.body().data = dst;
          msg.body().size = n;
          boost::beast::error_code bec;
          size_t used = p.put(net::buffer(in_.data(), in_.size()), bec);
          in_.erase(0, used);
          size_t got = n - msg.body().size;
          msg.body().data = nullptr;
          if (bec == bhttp::error::need_buffer) bec = {};
          if (bec && bec != bhttp::error::need_more) {
            body_failed = true;
            return base::Fail(base::Errorf("http: invalid request body: %s", bec.message()));
          }
          if (got > 0) return got;
          if (p.is_done()) return size_t(0);
          if (!bec && !in_.empty()) continue;
        }
        if (!fill()) {
          boost::beast::error_code eec;
          p.put_eof(eec);
          if (p.is_done()) return size_t(0);
          body_failed = true;
          return base::Fail(base::New("unexpected EOF"));
        }
      }
    };

    ResponseWriter w(
        {.write = [this](std::string_view d) { return s_->Write(d); },
         .hijack =
             [this]() -> std::shared_ptr<Stream> {
               hijacked_ = true;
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
    // A body the handler left unread: read up to 256 KiB of it so the
    // connection can be reused; more than that, or a client still waiting
    // for its 100 Continue, closes it.
    if (!p.is_done()) {
      if (expect_continue && !continue_sent) {
        w.CloseAfter();
      } else {
        char sink[16384];
        size_t drained = 0;
        while (!p.is_done() && drained < 256 * 1024) {
          auto r = req.body_(sink, sizeof sink);
          if (!r || *r == 0) break;
          drained += *r;
        }
        if (!p.is_done()) w.CloseAfter();
      }
    }
    if (w.finish()) return false;
    return !w.closing();
  }

  std::shared_ptr<Stream> s_;
  const Handler& handler_;
  const ConnOptions& opts_;
  const std::function<void(bool)>& on_idle_;
  std::string in_;
  bool hijacked_ = false;
};

}  // namespace

void ServeConn(std::shared_ptr<Stream> conn, const Handler& handler, const ConnOptions& opts,
               const std::function<void(bool idle)>& on_idle) {
  Conn(std::move(conn), handler, opts, on_idle).run();
}

Server::~Server() {
  std::unique_lock l(mu_);
  closing_ = true;
  for (auto& [id, e] : conns_) e.conn->Interrupt();
  cv_.wait(l, [&] { return conns_.empty(); });
}

base::Error Server::Serve(Listener& ln) {
  {
    std::lock_guard l(mu_);
    if (closing_) return nullptr;
    ln_ = &ln;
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
    uint64_t id = next_++;
    conns_[id] = Entry{*c, true};
    l.unlock();
    std::thread([this, id, conn = *c] {
      ServeConn(conn, handler_, opts_, [this, id, conn](bool idle) {
        std::lock_guard g(mu_);
        conns_[id].idle = idle;
        if (idle && closing_) conn->Interrupt();
      });
      std::lock_guard g(mu_);
      conns_.erase(id);
      cv_.notify_all();
    }).detach();
  }
}

base::Error Server::Shutdown(const base::Context& ctx) {
  std::unique_lock l(mu_);
  closing_ = true;
  if (ln_) ln_->Close();
  for (auto& [id, e] : conns_)
    if (e.idle) e.conn->Interrupt();
  while (!conns_.empty()) {
    if (auto e = ctx.Err()) {
      for (auto& [id, en] : conns_) en.conn->Interrupt();
      return e;
    }
    cv_.wait_for(l, std::chrono::milliseconds(50));
  }
  return nullptr;
}

std::string RoundTrip(const Handler& handler, std::string_view raw, Peer peer) {
  auto [client, server] = Pipe({}, std::move(peer));
  std::thread t([&, s = server] { ServeConn(s, handler); });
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
