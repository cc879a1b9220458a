// Serve: the TLS listener on the HTTP engine, and the 60-second sweep.
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "base/fmt.hpp"
#include "caserve/service.hpp"
#include "http/server.hpp"
#include "http/stream.hpp"
#include "tls/http_stream.hpp"
#include "tls/tls.hpp"

namespace kelvra::caserve {

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  (void)!::write(1, text.data(), text.size());
}

// The TLS setting of the service: its pair with the CA as the chain's tail
// (the chain Context::Load builds from the CA file, each certificate once),
// TLS 1.3, a client certificate asked for and verified against the CA when
// sent, but not required.
base::Result<std::shared_ptr<tls::Context>> serverContext(const ca::CA& c) {
  const std::string& dir = c.Dir();
  auto ctx = tls::Context::Load(dir + "/server.crt", dir + "/server.key", dir + "/ca.crt");
  if (!ctx) return base::Fail(ctx.error());
  SSL_CTX_set_verify((*ctx)->get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

// One pass of the pair check: a renewed pair (due, or issued for another
// host) is swapped in for new handshakes.
void refreshPair(const ca::CA& c, const std::string& host, const std::vector<std::string>& ips, std::string& serial,
                 tls::Server& srv) {
  auto pair = c.ServerPair(host, ips);
  if (!pair) {
    say(base::Sprintf("[kelvra] !! could not renew the service certificate: %v", pair.error()));
    return;
  }
  if (pair->leaf.SerialHex() == serial) return;
  auto ctx = serverContext(c);
  if (!ctx) {
    say(base::Sprintf("[kelvra] !! could not load the renewed service certificate: %v", ctx.error()));
    return;
  }
  srv.SetContext(*ctx);
  serial = pair->leaf.SerialHex();
  say(base::Sprintf("[kelvra] service certificate renewed until %s", base::Time::Unix(pair->leaf.NotAfter()).RFC3339()));
}

// The sweep: loads the firewall once, then every 60 seconds prunes (or
// reloads in full after a failed run) and re-checks the service's pair.
void startSweep(const ca::CA& c, const std::string& host, std::vector<std::string> ips, std::string serial,
                tls::Server& srv) {
  auto fragment = c.FirewallFragment();
  bool firewall = false;
  if (!fragment) {
    say(base::Sprintf("[kelvra] !! firewall configuration unreadable, every invitation will be refused: %v", fragment.error()));
  } else if (fragment->empty()) {
    say("[kelvra] no firewall of its own: this machine's firewall decides who reaches this port");
  } else {
    firewall = true;
    if (auto r = c.RenderFirewall(); !r) say(base::Sprintf("[kelvra] !! could not load %s: %v", *fragment, r.error()));
    else say(base::Sprintf("[kelvra] firewall %s loaded", *fragment));
  }
  std::thread([&c, &srv, host, ips = std::move(ips), serial = std::move(serial), firewall]() mutable {
    bool failed = false;
    for (;;) {
      std::this_thread::sleep_for(std::chrono::seconds(60));
      if (firewall) {
        auto r = failed ? c.RenderFirewall() : c.PruneFirewall();
        if (!r && !failed) say(base::Sprintf("[kelvra] !! firewall sweep failed, retrying every minute: %v", r.error()));
        if (r && failed) say("[kelvra] firewall sweep recovered");
        failed = !r;
      }
      refreshPair(c, host, ips, serial, srv);
    }
  }).detach();
}

}  // namespace

base::Error Serve(ca::CA& c, const std::string& addr, const std::string& host) {
  // A client that goes away mid-write must not end the service.
  http::IgnoreSIGPIPE();
  http::BoundHeapArenas();
  std::vector<std::string> ips = ca::localIPs();
  auto pair = c.ServerPair(host, ips);
  if (!pair) return pair.error();
  auto ctx = serverContext(c);
  if (!ctx) return ctx.error();
  http::Handler handler = Handler(c);
  http::ConnOptions opts;
  opts.ReadHeaderTimeout = base::Duration(10 * base::Duration::Second);
  // Most callers hold no certificate: what each may make the service hold
  // stays small. The protocol's heads are a few hundred bytes, its bodies a
  // few KiB: a whole request is read within 15 s.
  opts.MaxHeaderBytes = 16 << 10;
  opts.RequestTimeout = base::Duration(15 * base::Duration::Second);
  // A node joins or renews on one connection, from its own address; the
  // panel's administrator certificates keep room of their own.
  tls::ServerOptions slots;
  slots.MaxPerAddr = 16;
  slots.MaxPerCert = 4;
  slots.Reserve = 64;
  slots.MaxPerKeptCert = 64;
  // Strangers without a certificate (joins among them) hold half of the
  // slots at most, and what they send proves nothing: their requests give
  // way to newcomers, and while they fill more than half of their part a
  // head of theirs has a second from its first byte (the TLS layer's
  // PressureHandshake), not the 10 s above. A renewal and the panel always
  // find their turn.
  slots.UnauthPercent = 50;
  // Anyone may send a ClientHello, and each costs the service a key
  // exchange and a signature: while its cores are full, strangers' hellos
  // past their budget are refused before that work, never the panel's (this
  // machine's addresses) nor those of sources a certificate came from.
  slots.BudgetHellos = true;
  slots.Kept = [&c](const tls::PeerCert& p) {
    return (p.Units.empty() || p.Units.front() == "admin") && !c.IsRevoked(p.SerialHex).first;
  };
  // The panel runs beside the service: this machine's own addresses have
  // more handshake room than an outsider's. Whoever else calls from them
  // shares it, so their handshakes give way as anyone's until verified,
  // and the panel's certificate is what keeps its slots.
  slots.Trusted = [own = std::set<std::string>(ips.begin(), ips.end())](const std::string& host) {
    return host == "::1" || own.count(host) > 0;
  };
  // Lives for the process: there is no shutdown path, and the sweep uses it.
  auto* srv = new tls::Server(*ctx, [handler, opts](std::shared_ptr<tls::Conn> conn) {
    http::ServeConn(tls::AsHTTPStream(std::move(conn)), handler, opts);
  }, slots);
  if (auto e = srv->Listen(addr)) return e;
  say(base::Sprintf("[kelvra] CA serving on %s as %s (fingerprint %s)", addr, host, c.Pin()));
  startSweep(c, host, ips, pair->leaf.SerialHex(), *srv);
  return srv->Serve();
}

}  // namespace kelvra::caserve
