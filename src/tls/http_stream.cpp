/*
 * Adapts a TLS connection to the HTTP engine's stream by forwarding the I/O calls to it. The
 * certificate and a reference to the connection travel in the peer, where PeerOf and DetachOf find
 * them given only a request.
 */
#include "tls/http_stream.hpp"

#include <any>

namespace kelvra::tls {

namespace {

// What a TLS connection's stream carries in its peer's Transport.
struct transport {
  PeerCert cert;
  // Weak, so a copy of the peer that outlives the stream does not keep the connection's descriptor
  // open.
  std::weak_ptr<Conn> conn;
};

class connStream : public http::Stream {
 public:
  explicit connStream(std::shared_ptr<Conn> c) : c_(std::move(c)) {
    peer_.RemoteAddr = c_->RemoteAddr();
    // The certificate is copied once, here, so the handshake must be over by now.
    peer_.Transport = transport{c_->Peer(), c_};
  }
  base::Result<size_t> Read(char* buf, size_t n) override { return c_->Read(buf, n); }
  base::Error Write(std::string_view data) override { return c_->Write(data); }
  void CloseWrite() override { c_->CloseWrite(); }
  void Interrupt() override { c_->Interrupt(); }
  void Close() override { c_->Close(); }
  void Abort() override { c_->Abort(); }
  void SetReadTimeout(base::Duration d) override { c_->SetReadTimeout(d); }
  void SetWriteTimeout(base::Duration d) override { c_->SetWriteTimeout(d); }
  std::optional<size_t> Unsent() const override { return c_->Unsent(); }
  const http::Peer& Peer() const override { return peer_; }

 private:
  std::shared_ptr<Conn> c_;
  http::Peer peer_;
};

}  // namespace

std::shared_ptr<http::Stream> AsHTTPStream(std::shared_ptr<Conn> conn) {
  return std::make_shared<connStream>(std::move(conn));
}

const PeerCert* PeerOf(const http::Request& r) {
  if (!r.peer) return nullptr;
  // Given a pointer, any_cast yields null rather than throwing when Transport holds another type.
  auto* t = std::any_cast<transport>(&r.peer->Transport);
  return t ? &t->cert : nullptr;
}

void DetachOf(const http::Request& r) {
  if (!r.peer) return;
  if (auto* t = std::any_cast<transport>(&r.peer->Transport))
    if (auto c = t->conn.lock()) c->Detach();
}

}  // namespace kelvra::tls
