#include "tls/http_stream.hpp"

#include <any>

namespace kelvra::tls {

namespace {

class connStream : public http::Stream {
 public:
  explicit connStream(std::shared_ptr<Conn> c) : c_(std::move(c)) {
    peer_.RemoteAddr = c_->RemoteAddr();
    peer_.Transport = c_->Peer();
  }
  base::Result<size_t> Read(char* buf, size_t n) override { return c_->Read(buf, n); }
  base::Error Write(std::string_view data) override { return c_->Write(data); }
  void CloseWrite() override { c_->CloseWrite(); }
  void Interrupt() override { c_->Interrupt(); }
  void Close() override { c_->Close(); }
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
  return std::any_cast<PeerCert>(&r.peer->Transport);
}

}  // namespace kelvra::tls
