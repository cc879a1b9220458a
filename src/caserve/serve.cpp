// Serve: the TLS listener on the HTTP engine, and the 60-second sweep.
#include <openssl/ssl.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/ascii.hpp"
#include "base/fields.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/strconv.hpp"
#include "base/time.hpp"
#include "ca/client.hpp"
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

// The sources (tls::SourceKey) of the nodes the service issued certificates
// to, at their join and at each renewal, for as long as such a certificate
// may live and a little more: their hellos are never budgeted, so a node's
// renewal, and a join from an address it was already issued from, keep
// their turn beside a flood. Kept in <CA dir>/known-sources ("<source>
// <unix seconds>" a line), the most recent kKnownMost of them.
class KnownSources {
 public:
  static constexpr int64_t kKnownFor = 100 * 24 * 3600;
  static constexpr size_t kKnownMost = 65536;

  explicit KnownSources(std::string path) : path_(std::move(path)) {
    auto text = base::ReadFile(path_);
    if (!text) return;
    const int64_t now = base::Time::Now().Unix();
    const std::vector<std::string_view> words = base::ascii::Fields(*text);
    for (size_t i = 0; i + 1 < words.size(); i += 2) {
      auto at = base::ParseInt(words[i + 1]);
      if (at && now - *at < kKnownFor) at_[std::string(words[i])] = *at;
    }
  }
  bool Contains(const std::string& source) const {
    std::lock_guard l(mu_);
    return at_.count(source) > 0;
  }
  // Notes the source of a caller issued a certificate to now.
  void Note(const std::string& address) {
    const std::string source = tls::SourceKey(address);
    const int64_t now = base::Time::Now().Unix();
    std::string text;
    {
      std::lock_guard l(mu_);
      at_[source] = now;
      std::erase_if(at_, [now](const auto& kv) { return now - kv.second >= kKnownFor; });
      while (at_.size() > kKnownMost)
        at_.erase(std::min_element(at_.begin(), at_.end(), [](auto& a, auto& b) { return a.second < b.second; }));
      for (const auto& [key, at] : at_) text += base::Sprintf("%s %d\n", key, at);
    }
    std::lock_guard w(write_mu_);
    if (auto r = base::WriteFileAtomic(path_, text, 0600); !r)
      say(base::Sprintf("[kelvra] !! could not record the source of a node issued a certificate: %v", r.error()));
  }

 private:
  std::string path_;
  mutable std::mutex mu_;  // guards at_
  std::mutex write_mu_;    // one write of the file at a time
  std::map<std::string, int64_t> at_;
};

// The handler, noting the source of each join and renewal answered with a
// certificate.
http::Handler noteIssued(http::Handler handler, KnownSources& known) {
  return [handler = std::move(handler), &known](http::Request& r, http::ResponseWriter& w) {
    handler(r, w);
    if (r.Method != "POST" || (r.Path != "/join" && r.Path != "/join/renew") || w.Status() != 200 || !r.peer) return;
    std::string host;
    int port = 0;
    if (ca::SplitHostPort(r.peer->RemoteAddr, host, port)) known.Note(host);
  };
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
  // Lives for the process, as the server does.
  auto* known = new KnownSources(c.Dir() + "/known-sources");
  http::Handler handler = noteIssued(Handler(c), *known);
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
  // exchange and a signature: while its callers wait, strangers' hellos
  // past their share of the budget are refused before that work, never
  // those of sources a certificate came from, nor those of the nodes the
  // service issued certificates to. A caller from this machine, whatever
  // address of it she calls from, is charged to her uid (root's, the
  // node's own, never).
  slots.BudgetHellos = true;
  slots.Known = [known](const std::string& source) { return known->Contains(source); };
  slots.Kept = [&c](const tls::PeerCert& p) {
    return (p.Units.empty() || p.Units.front() == "admin") && !c.IsRevoked(p.SerialHex).first;
  };
  // The panel runs beside the service: this machine's own addresses have
  // more handshake room than an outsider's. Whoever else calls from them
  // shares it, so their handshakes give way as anyone's until verified,
  // and the panel's certificate is what keeps its slots; their hellos are
  // charged by uid, as any local caller's.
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
