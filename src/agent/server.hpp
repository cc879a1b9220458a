// The agent's mutual-TLS HTTPS server.
//
// Every request passes the identification step first: a connection without
// a verified client certificate, or one whose serial stands in the
// revoked-serial file, is answered 401 `certificate_revoked` (a revoked
// presentation is recorded in the security ledger); otherwise the actor
// (subject common name) and role (first organisational unit, lower-cased,
// "admin" without one) are attached to the request. Then `/v1/...` goes to
// the operation router for the role "admin", `/metrics` to the metrics
// handler (when one is given) for "admin" and "metrics"; any other role gets
// 403 `role_forbidden`; other paths the router's plain not-found answer.
//
// TLS is the tls module's server: TLS 1.3, client certificate required,
// 10 s for the handshake and request head, 120 s idle keep-alive, a cap on
// connections, per address and per certificate, with room kept for the
// panel's (a certificate of the role "admin" not revoked). What a request
// may bring is decided by its certificate before its head is read: the
// panel's the API's whole range, a metrics collector's 4 KiB of head within
// 2 s (the whole request within 5 s), any other's 1 KiB, enough to be
// refused. `/metrics` answers whatever the method: every request reads the
// same page and changes nothing (a HEAD gets the headers alone).
// `SetCertificate` swaps the node pair in for new handshakes (after a
// renewal) without touching live connections.
//
// Threads: requests run on their connections' threads; the handler state is
// read-only once built. `draining_` is atomic; `mu_` guards `tls_` creation
// against Addr and Shutdown from other threads.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "agent/identity.hpp"
#include "agent/revoked.hpp"
#include "api/handler.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "tls/tls.hpp"

namespace kelvra::agent {

struct ServerConfig {
  std::string Listen;  // "host:port" or ":port"; empty: ":9443"
  std::string CertFile;
  std::string KeyFile;
  std::string CAFile;
  std::string RevokedFile;  // empty: no serial is ever refused
  int MaxConns = 1024;
  // The panel's addresses: their handshakes keep room no other caller takes.
  std::vector<std::string> PanelIPs;
};

class Server {
 public:
  ~Server();
  // Loads the pair and the CA pool, builds the routers and fills the
  // handler's ShuttingDown and ActorOf hooks. `handler` must outlive the
  // server; `metrics` may be empty (then /metrics is not served).
  static base::Result<std::unique_ptr<Server>> New(api::Handler& handler, http::Handler metrics, ServerConfig cfg);

  // Listens and serves until Shutdown; nil after an orderly Shutdown.
  base::Error Serve();
  // The bound "host:port"; empty before Serve has listened.
  std::string Addr() const;
  // Refuses new work from now on, waits up to 30 s for the runner to go
  // idle, then closes the listener and waits for connections until ctx ends.
  base::Error Shutdown(const base::Context& ctx);
  // Refuses new work from now on (503 shutting_down), as Shutdown's first
  // step: the daemon calls it before it says it drains, so a caller that
  // read that line is refused.
  void RefuseNewWork() { draining_ = true; }
  bool Draining() const { return draining_.load(); }
  // Reloads the certificate pair (and CA pool) from the configured files
  // for handshakes from now on.
  base::Error SetCertificate();

  // Every request's handler chain, for in-process tests.
  const http::Handler& Handler() const { return top_; }

 private:
  Server() = default;
  void identify(http::Request& r, http::ResponseWriter& w) const;
  // What a connection's certificate may reach, known once its handshake is
  // done: a revoked one nothing.
  Reach reachOf(const tls::PeerCert& peer) const;

  ServerConfig cfg_;
  api::Handler* handler_ = nullptr;
  http::Handler metrics_;
  std::unique_ptr<RevocationList> revoked_;
  std::unique_ptr<http::Router> ops_;
  http::Router top_router_;
  http::Handler top_;
  std::shared_ptr<tls::Context> ctx_;
  std::atomic<bool> draining_{false};
  mutable std::mutex mu_;  // guards tls_
  std::unique_ptr<tls::Server> tls_;
};

// The request identity: the actor ("unknown" when the request carries
// none) and the role ("" when it carries none).
std::string CNOf(const http::Request& r);
std::string RoleOf(const http::Request& r);

}  // namespace kelvra::agent
