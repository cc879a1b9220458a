#include "agent/server.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <set>

#include "agent/identity.hpp"
#include "api/failures.hpp"
#include "http/server.hpp"
#include "base/fmt.hpp"
#include "base/time.hpp"
#include "state/security_ledger.hpp"
#include "state/serial.hpp"
#include "tls/http_stream.hpp"

namespace kelvra::agent {

namespace {

constexpr const char* kActorKey = "kelvra.actor";
constexpr const char* kRoleKey = "kelvra.role";

// The standard logger's form: local date and time, then the line.
void logLine(const std::string& text) {
  base::Time t = base::Time::Now();
  std::string line = base::Sprintf("%04d/%02d/%02d %02d:%02d:%02d %s\n", t.Year(), t.Month(), t.Day(), t.Hour(),
                                   t.Minute(), t.Second(), text);
  (void)!::write(2, line.data(), line.size());
}

opreg::Failure failure(std::string code, std::string message) {
  opreg::Failure f;
  f.Code = std::move(code);
  f.Message = std::move(message);
  return f;
}

// The authorisation of one entry of the top-level router.
http::Handler authorise(Entry entry, http::Handler next) {
  return [entry, next = std::move(next)](http::Request& r, http::ResponseWriter& w) {
    std::string role = RoleOf(r);
    if (auto why = Refuse(entry, role, r.Path))
      return api::WriteErrorStatus(w, 403, failure("role_forbidden", *why));
    next(r, w);
  };
}

// How much of a request a connection may send before it is answered, by
// what its certificate may reach: the panel's requests are the API's whole
// range; a metrics collector's are one short GET; a role that may reach
// nothing (or a revoked certificate) only needs its request line read to be
// refused.
http::ConnOptions connOptionsFor(Reach reach) {
  http::ConnOptions o;
  if (reach == Reach::Everything) return o;
  o.ReadHeaderTimeout = base::Duration(2 * base::Duration::Second);
  o.RequestTimeout = base::Duration(5 * base::Duration::Second);
  o.MaxDrain = 4 << 10;
  o.MaxHeaderBytes = reach == Reach::Metrics ? 4 << 10 : 1 << 10;
  o.MaxHeaderFields = reach == Reach::Metrics ? 32 : 16;
  return o;
}

// The addresses of a list in the form the server writes a source in
// (inet_ntop's); what is no address is left out.
std::set<std::string> canonicalAddresses(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const std::string& a : list) {
    unsigned char raw[sizeof(in6_addr)];
    char text[INET6_ADDRSTRLEN] = {0};
    int family = a.find(':') == std::string::npos ? AF_INET : AF_INET6;
    if (::inet_pton(family, a.c_str(), raw) == 1 && ::inet_ntop(family, raw, text, sizeof text)) out.insert(text);
  }
  return out;
}

}  // namespace

std::string CNOf(const http::Request& r) {
  auto it = r.values_.find(kActorKey);
  return it == r.values_.end() ? std::string("unknown") : it->second;
}

std::string RoleOf(const http::Request& r) { return r.Value(kRoleKey); }

Server::~Server() = default;

base::Result<std::unique_ptr<Server>> Server::New(api::Handler& handler, http::Handler metrics, ServerConfig cfg) {
  std::unique_ptr<Server> s(new Server());
  tls::Context::ErrKind kind{};
  auto ctx = tls::Context::Load(cfg.CertFile, cfg.KeyFile, cfg.CAFile, &kind);
  if (!ctx) {
    if (kind == tls::Context::ErrKind::Pair)
      return base::Fail(
          base::Errorf("agent certificate: %w (run: kelvctl agent join <ca-host> --token <token>)", ctx.error()));
    if (kind == tls::Context::ErrKind::CAFile) return base::Fail(base::Errorf("agent CA: %w", ctx.error()));
    return base::Fail(ctx.error());
  }
  s->ctx_ = *ctx;
  s->revoked_ = std::make_unique<RevocationList>(cfg.RevokedFile, state::ParseDenylist,
                                                 [](std::string_view v) { return state::NormaliseSerial(v); });
  if (cfg.Listen.empty()) cfg.Listen = ":9443";
  s->cfg_ = std::move(cfg);
  s->handler_ = &handler;
  Server* self = s.get();
  handler.ShuttingDown = [self] { return self->draining_.load(); };
  handler.ActorOf = CNOf;

  auto ops = handler.Mux();
  if (!ops) return base::Fail(ops.error());
  s->ops_ = std::move(*ops);
  const http::Router* ops_router = s->ops_.get();
  if (auto e = s->top_router_.Handle("", "/v1/", authorise(Entry::API, ops_router->AsHandler()))) return base::Fail(e);
  if (metrics) {
    s->metrics_ = std::move(metrics);
    // Whatever the method: every request reads the same page, and changes
    // nothing (a HEAD gets the headers alone).
    if (auto e = s->top_router_.Handle("", "/metrics", authorise(Entry::Metrics, s->metrics_))) return base::Fail(e);
  }
  s->top_ = [self](http::Request& r, http::ResponseWriter& w) { self->identify(r, w); };
  return s;
}

void Server::identify(http::Request& r, http::ResponseWriter& w) const {
  const tls::PeerCert* peer = tls::PeerOf(r);
  if (!peer || peer->DER.empty())
    return api::WriteErrorStatus(w, 401, failure("certificate_revoked", "no verified client certificate"));
  if (revoked_->Contains(peer->SerialHex)) {
    std::string remote = r.peer ? r.peer->RemoteAddr : std::string();
    if (auto rec = state::RecordRefusal(state::NormaliseSerial(peer->SerialHex), peer->CommonName, remote); !rec)
      logLine(base::Sprintf("[kelvra] recording a revoked-certificate presentation: %v", rec.error()));
    return api::WriteErrorStatus(w, 401, failure("certificate_revoked", RevokedMessage(*peer)));
  }
  Identity id = IdentityOf(*peer);
  r.SetValue(kActorKey, id.Actor);
  r.SetValue(kRoleKey, id.Role);
  top_router_.Serve(r, w);
}

Reach Server::reachOf(const tls::PeerCert& peer) const {
  if (peer.DER.empty() || revoked_->Contains(peer.SerialHex)) return Reach::Nothing;
  return ReachOf(IdentityOf(peer).Role);
}

base::Error Server::Serve() {
  tls::Server* srv;
  {
    std::lock_guard l(mu_);
    if (draining_) return {};
    http::Handler top = top_;
    tls::ServerOptions opts;
    opts.MaxConns = cfg_.MaxConns;
    // The panel's certificate keeps its room whatever other callers hold.
    opts.Kept = [this](const tls::PeerCert& p) { return reachOf(p) == Reach::Everything; };
    if (auto panel = canonicalAddresses(cfg_.PanelIPs); !panel.empty())
      opts.Trusted = [panel = std::move(panel)](const std::string& host) { return panel.count(host) > 0; };
    // Any account's PHP or cron reaches this port over loopback, and a
    // hello costs the agent a key exchange and a signature: while its
    // callers wait, hellos of callers that proved nothing take their share
    // of a budget, a local user's charged to her uid whatever address she
    // dials, and the panel's listed addresses (from another machine) are
    // never budgeted.
    opts.BudgetHellos = true;
    const http::ConnOptions limits[] = {connOptionsFor(Reach::Everything), connOptionsFor(Reach::Metrics),
                                        connOptionsFor(Reach::Nothing)};
    tls_ = std::make_unique<tls::Server>(ctx_, [this, top, limits](std::shared_ptr<tls::Conn> conn) {
      const http::ConnOptions& o = limits[int(reachOf(conn->Peer()))];
      http::ServeConn(tls::AsHTTPStream(std::move(conn)), top, o);
    }, opts);
    srv = tls_.get();
    if (auto e = srv->Listen(cfg_.Listen)) return e;
  }
  std::string line = base::Sprintf("kelvctl: agent listening on %s\n", srv->Addr());
  (void)!::write(2, line.data(), line.size());
  return srv->Serve();
}

std::string Server::Addr() const {
  std::lock_guard l(mu_);
  return tls_ ? tls_->Addr() : std::string();
}

base::Error Server::Shutdown(const base::Context& ctx) {
  draining_ = true;
  if (handler_ && handler_->Runner) handler_->Runner->Drain(base::Duration(30 * base::Duration::Second));
  tls::Server* srv;
  {
    std::lock_guard l(mu_);
    srv = tls_.get();
  }
  // tls_ is never replaced once made, so it outlives this call.
  return srv ? srv->Shutdown(ctx) : base::Error();
}

base::Error Server::SetCertificate() {
  auto ctx = tls::Context::Load(cfg_.CertFile, cfg_.KeyFile, cfg_.CAFile);
  if (!ctx) return ctx.error();
  std::lock_guard l(mu_);
  ctx_ = *ctx;
  if (tls_) tls_->SetContext(*ctx);
  return {};
}

}  // namespace kelvra::agent
