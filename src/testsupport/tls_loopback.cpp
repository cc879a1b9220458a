/*
 * Accepts TLS connections on a loopback port in a background thread and hands each completed
 * handshake to the callback. The constructor fills the context, socket and port before it starts
 * the thread, which reads them without a lock; stop_ is the flag both threads touch while it runs.
 */
#include "testsupport/tls_loopback.hpp"

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "testsupport/loopback_server.hpp"

namespace kelvra::testing {

TlsLoopback::TlsLoopback(const std::string& certFile, const std::string& keyFile,
                         std::function<void(ssl_st*, int)> exchange, int timeoutSeconds)
    : exchange_(std::move(exchange)), timeout_(timeoutSeconds) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("TLS context");
  }
  ctx_ = ctx;
  fd_ = ListenLoopback(0, port_, 16);
  thread_ = std::thread([this] { serve(); });
}

TlsLoopback::~TlsLoopback() {
  // serve() looks at stop_ between connections and at least every 50 ms while idle, so join waits
  // for an exchange under way. Socket and context go only after it, since the thread uses both.
  stop_ = true;
  thread_.join();
  ::close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void TlsLoopback::serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    timeval tv{timeout_, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      exchange_(ssl, c);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }
}

}  // namespace kelvra::testing
