#include "caserve/service.hpp"

#include <unistd.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "ca/client.hpp"
#include "ca/join.hpp"
#include "ca/token.hpp"
#include "http/router.hpp"
#include "tls/http_stream.hpp"
#include "tls/tls.hpp"

namespace kelvra::caserve {

namespace {

constexpr int64_t kDay = 24 * base::Duration::Hour;
constexpr int kMaxTTL = 86400;
constexpr size_t kBodyCap = 1 << 20;
// A join comes before any authentication: a token, one certificate request
// and a few addresses, far below this.
constexpr size_t kJoinBodyCap = 64 << 10;

struct TokenRequest {
  std::string Node;
  int64_t TTLSeconds = 0;
  std::string CommonName;
  std::vector<std::string> Addresses;
};
KV_RECORD(TokenRequest, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(TTLSeconds, R"(json:"ttl_seconds,omitempty")"),
          KV_FIELD(CommonName, R"(json:"common_name,omitempty")"),
          KV_FIELD(Addresses, R"(json:"addresses,omitempty")"));

struct TokenResponse {
  std::string Token;
  std::string Node;
  std::string ExpiresAt;
  std::string CAFingerprint;
};
KV_RECORD(TokenResponse, KV_FIELD(Token, R"(json:"token")"), KV_FIELD(Node, R"(json:"node")"),
          KV_FIELD(ExpiresAt, R"(json:"expires_at")"), KV_FIELD(CAFingerprint, R"(json:"ca_fingerprint")"));

struct RevokeResponse {
  std::string Node;
  int64_t Revoked = 0;
};
KV_RECORD(RevokeResponse, KV_FIELD(Node, R"(json:"node")"), KV_FIELD(Revoked, R"(json:"revoked")"));

struct RevokeCertRequest {
  std::string Node;
  std::string Serial;
  std::string CommonName;
  std::string Reason;
};
KV_RECORD(RevokeCertRequest, KV_FIELD(Node, R"(json:"node,omitempty")"), KV_FIELD(Serial, R"(json:"serial,omitempty")"),
          KV_FIELD(CommonName, R"(json:"common_name,omitempty")"), KV_FIELD(Reason, R"(json:"reason")"));

struct RevokeCertResponse {
  std::vector<ca::Revocation> Revoked;
  ca::Denylist Denylist;
};
KV_RECORD(RevokeCertResponse, KV_FIELD(Revoked, R"(json:"revoked")"), KV_FIELD(Denylist, R"(json:"denylist")"));

void stdoutLog(std::string_view line) {
  std::string text(line);
  text += "\n";
  (void)!::write(1, text.data(), text.size());
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string trimLower(std::string_view s) {
  std::string out(trimSpace(s));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string firstLabel(std::string_view name) { return std::string(name.substr(0, name.find('.'))); }

std::string stamp(base::Time t) { return t.UTC().Truncate(base::Duration(base::Duration::Second)).RFC3339(); }

template <class T>
void writeJSON(http::ResponseWriter& w, int status, const T& value) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  (void)w.Write(base::ToJSON(value) + "\n");
}

void writeCAError(http::ResponseWriter& w, int status, std::string_view code, const std::string& message) {
  writeJSON(w, status, ca::caError{{std::string(code), message}});
}

// Reads at most `cap` bytes of the body: a longer one is cut there, which
// makes it fail to parse.
template <class T>
base::Error decodeJSON(http::Request& r, T& out, size_t cap = kBodyCap) {
  auto body = r.ReadBodyUpTo(cap);
  if (!body) return base::Errorf("cannot read request body: %w", body.error());
  if (auto res = base::UnmarshalJSON(*body, out); !res) return base::Errorf("request body is not a JSON object: %w", res.error());
  return {};
}

// Exactly one PEM certificate request, with no header lines inside it and
// nothing around it but white space: what is signed is all that was sent.
base::Result<ca::CertRequest> parseCSR(std::string_view text) {
  ca::PEMBlock blk;
  if (!ca::DecodePEM(text, blk) || blk.type != "CERTIFICATE REQUEST")
    return base::Fail(base::New("csr is not a PEM certificate request"));
  if (ca::DecodeAllPEM(text).size() != 1) return base::Fail(base::New("csr holds more than one PEM block"));
  if (!blk.headers.empty()) return base::Fail(base::New("csr holds header lines inside its PEM block"));
  std::string_view body = trimSpace(text);
  if (!body.starts_with("-----BEGIN CERTIFICATE REQUEST-----") || !body.ends_with("-----END CERTIFICATE REQUEST-----"))
    return base::Fail(base::New("csr holds text outside its PEM block"));
  auto req = ca::CertRequest::FromDER(blk.der);
  if (!req) return base::Fail(base::Errorf("csr: %w", req.error()));
  if (auto v = req->VerifySignature(); !v) return base::Fail(base::Errorf("csr signature: %w", v.error()));
  return req;
}

// The caller's address: the host part of the connection's remote address.
std::string peerAddress(const http::Request& r) {
  std::string host;
  int port = 0;
  const std::string& remote = r.peer ? r.peer->RemoteAddr : std::string();
  return ca::SplitHostPort(remote, host, port) ? host : remote;
}

// The verified client certificate, if the client sent one.
std::optional<ca::Certificate> clientCert(const http::Request& r) {
  const tls::PeerCert* cc = tls::PeerOf(r);
  if (!cc || cc->DER.empty()) return std::nullopt;
  auto cert = ca::Certificate::FromDER(cc->DER);
  if (!cert) return std::nullopt;
  return *cert;
}

std::string roleOf(const ca::Certificate& c) {
  auto units = c.GetNames().units;
  return units.empty() ? std::string("admin") : units[0];
}

std::string revocationWhy(const ca::Revocation& rev) {
  if (rev.RevokedAt.IsZero()) return rev.Reason;
  return base::Sprintf("revoked on %s: %s", stamp(rev.RevokedAt), rev.Reason);
}

bool isAddressError(const base::Error& e) {
  std::string text = e.Message();
  return text.find("is not an IP address") != std::string::npos ||
         text.find("is not an address a server connects from") != std::string::npos ||
         text.find("carries an interface zone") != std::string::npos;
}

struct Admin {
  std::string name, serial;
};

// A pace per key: `burst` events may come at once, then one every `every`.
// Wrong join tokens are paced per source (an address, or an IPv6 /64), per
// wider prefix and over all: a token's 128 bits make guessing moot; the
// paces keep a guesser, however it spreads over a prefix, from making the
// log and the token store's lock its own. Renewals are paced per holder:
// each one signs a certificate. The table is bounded: past kPaceKeys, keys
// whose allowance is whole again are forgotten first, then the quietest.
class Pace {
 public:
  static constexpr size_t kPaceKeys = 4096;
  Pace(int burst, int64_t every) : burst_(burst), every_(every) {}

  int64_t Every() const { return every_; }
  // Whether the key waits now (nothing is counted).
  bool Paced(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = debts_.find(key);
    return it != debts_.end() && it->second.until - burst_ * every_ > now();
  }
  // The time the key still has to wait before its next event is looked at;
  // 0 when it may go now. A wait counts as one refusal of the key.
  int64_t Wait(const std::string& key) {
    std::lock_guard l(mu_);
    auto it = debts_.find(key);
    if (it == debts_.end()) return 0;
    int64_t wait = std::max<int64_t>(0, it->second.until - burst_ * every_ - now());
    if (wait > 0) it->second.refused++;
    return wait;
  }
  // Counts an event of the key; true when this one used up its allowance
  // (the pause begins). `refused`: the refusals while it waited since the
  // last count.
  bool Count(const std::string& key, int64_t* refused = nullptr) {
    std::lock_guard l(mu_);
    int64_t t = now();
    if (debts_.size() >= kPaceKeys && !debts_.count(key)) prune(t);
    Debt& d = debts_[key];
    d.until = std::max(d.until, t) + every_;  // when the key's allowance is whole again
    if (refused) *refused = d.refused;
    d.refused = 0;
    return d.until - t > burst_ * every_;
  }

 private:
  struct Debt {
    int64_t until = 0;
    int64_t refused = 0;
  };
  static int64_t now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void prune(int64_t t) {
    std::erase_if(debts_, [t](const auto& d) { return d.second.until <= t; });
    if (debts_.size() < kPaceKeys) return;
    auto least = std::min_element(debts_.begin(), debts_.end(),
                                  [](const auto& a, const auto& b) { return a.second.until < b.second.until; });
    debts_.erase(least);
  }

  const int burst_;
  const int64_t every_;
  std::mutex mu_;  // guards debts_
  std::map<std::string, Debt> debts_;
};

// A wait in whole seconds, rounded up.
int64_t waitSeconds(int64_t wait) { return (wait + base::Duration::Second - 1) / base::Duration::Second; }

// A wait as the refusals write it.
std::string waitText(int64_t wait) { return base::Duration(waitSeconds(wait) * base::Duration::Second).String(); }

// A refusal for a pace: 429, and the wait in Retry-After, which the node's
// client waits for.
void refusePaced(http::ResponseWriter& w, int64_t wait, const std::string& message) {
  w.Header().Set("Retry-After", std::to_string(waitSeconds(wait)));
  writeCAError(w, 429, "too_many_attempts", message);
}

class Service {
 public:
  Service(ca::CA& c, LogFn log) : ca_(c), log_(log ? std::move(log) : LogFn(stdoutLog)) {}

  http::Handler Build() {
    auto router = std::make_shared<http::Router>();
    auto add = [&](std::string_view method, std::string_view path, void (Service::*fn)(http::Request&, http::ResponseWriter&)) {
      (void)router->Handle(method, path, [this, fn](http::Request& r, http::ResponseWriter& w) { (this->*fn)(r, w); });
    };
    add("POST", "/join", &Service::handleJoin);
    add("POST", "/join/renew", &Service::handleRenew);
    add("POST", "/tokens", &Service::handleNewToken);
    add("POST", "/tokens/revoke", &Service::handleRevokeToken);
    add("POST", "/certificates/revoke", &Service::handleRevokeCert);
    add("GET", "/certificates/revoked", &Service::handleDenylist);
    add("GET", "/healthz", &Service::handleHealth);
    return [router](http::Request& r, http::ResponseWriter& w) { router->Serve(r, w); };
  }

 private:
  template <class... A>
  void logf(std::string_view format, const A&... args) {
    log_(base::Sprintf(format, args...));
  }

  std::optional<Admin> adminPeer(http::Request& r, http::ResponseWriter& w, std::string_view action) {
    auto cert = clientCert(r);
    if (!cert) {
      writeCAError(w, 401, "certificate_required", base::Sprintf("%s needs an administrator client certificate", action));
      return std::nullopt;
    }
    std::string role = roleOf(*cert);
    if (role != "admin") {
      writeCAError(w, 403, "role_forbidden", base::Sprintf("certificate role %q may not %s", role, action));
      return std::nullopt;
    }
    std::string cn = cert->GetNames().common_name;
    auto [revoked, rec] = ca_.IsRevoked(cert->SerialHex());
    if (revoked) {
      logf("[kelvra] refused %s to revoked certificate %s (serial %s)", action, cn, rec.Serial);
      writeCAError(w, 401, "certificate_revoked",
                   base::Sprintf("certificate %s (serial %s) is refused: %s", cn, rec.Serial, revocationWhy(rec)));
      return std::nullopt;
    }
    notePresented(*cert);
    return Admin{cn, cert->SerialHex()};
  }

  // A certificate in use retires the one it was renewed from.
  void notePresented(const ca::Certificate& cert) {
    if (auto r = ca_.Presented(cert.SerialHex()); !r)
      logf("[kelvra] could not retire the certificate %s was renewed from: %v", cert.GetNames().common_name, r.error());
  }

  void handleHealth(http::Request&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    (void)w.Write("ok " + ca_.Pin() + "\n");
  }

  void handleNewToken(http::Request& r, http::ResponseWriter& w) {
    auto admin = adminPeer(r, w, "issue join tokens");
    if (!admin) return;
    TokenRequest req;
    if (auto e = decodeJSON(r, req)) return writeCAError(w, 400, "malformed_request", e.Message());
    if (req.TTLSeconds < 0)
      return writeCAError(w, 400, "invalid_parameter",
                          base::Sprintf("ttl_seconds may not be negative (leave it out for the default of %s)",
                                        base::Duration(base::Duration::Hour).String()));
    if (req.TTLSeconds > kMaxTTL)
      return writeCAError(w, 400, "invalid_parameter",
                          base::Sprintf("ttl_seconds may not exceed %d (%s)", kMaxTTL,
                                        base::Duration(kMaxTTL * base::Duration::Second).String()));
    base::Duration lifetime(req.TTLSeconds > 0 ? req.TTLSeconds * base::Duration::Second : base::Duration::Hour);
    if (auto v = ca::validNodeLabel(req.Node); !v) return writeCAError(w, 400, "invalid_parameter", v.error().Message());
    auto fragment = ca_.FirewallFragment();
    if (!fragment)
      return writeCAError(w, 503, "firewall_unavailable",
                          base::Sprintf("this certificate service cannot read its firewall configuration: %v", fragment.error()));
    bool firewall = !fragment->empty();
    if (firewall) {
      std::string name = trimLower(req.CommonName);
      if (name.empty())
        return writeCAError(w, 400, "invalid_parameter",
                            "this certificate service admits servers by their full name: send common_name");
      if (firstLabel(name) != trimLower(req.Node))
        return writeCAError(w, 400, "invalid_parameter",
                            base::Sprintf("common_name %q does not start with the node label %q", name, req.Node));
      if (auto a = ca_.Admit(name, req.Addresses, ca_.clock().Add(lifetime), "invitation"); !a) {
        if (base::Is(a.error(), ca::ErrNoAdmissionAddress))
          return writeCAError(w, 400, "addresses_required", a.error().Message());
        if (isAddressError(a.error())) return writeCAError(w, 400, "invalid_parameter", a.error().Message());
        return writeCAError(w, 503, "firewall_unavailable",
                            base::Sprintf("the firewall could not be opened for this server: %v", a.error()));
      }
    }
    auto token = ca_.NewToken(req.Node, lifetime);
    if (!token) {
      if (firewall)
        if (auto wd = ca_.Withdraw(req.Node, true); !wd)
          logf("[kelvra] could not withdraw the admission for %s after a failed token: %v", req.Node, wd.error());
      return writeCAError(w, 400, "invalid_parameter", token.error().Message());
    }
    logf("[kelvra] issued a join token for %s to %s", req.Node, admin->name);
    writeJSON(w, 200, TokenResponse{*token, req.Node, stamp(ca_.clock().Add(lifetime)), ca_.Pin()});
  }

  void handleRevokeToken(http::Request& r, http::ResponseWriter& w) {
    auto admin = adminPeer(r, w, "revoke join tokens");
    if (!admin) return;
    TokenRequest req;
    if (auto e = decodeJSON(r, req)) return writeCAError(w, 400, "malformed_request", e.Message());
    auto n = ca_.RevokeTokens(req.Node);
    if (!n) return writeCAError(w, 400, "invalid_parameter", n.error().Message());
    if (auto wd = ca_.Withdraw(req.Node, true); !wd)
      return writeCAError(w, 503, "firewall_unavailable",
                          base::Sprintf("the invitation is withdrawn, but the firewall could not be closed for it: %v", wd.error()));
    logf("[kelvra] revoked %d join token(s) for %s at the request of %s", *n, req.Node, admin->name);
    writeJSON(w, 200, RevokeResponse{req.Node, *n});
  }

  void handleRevokeCert(http::Request& r, http::ResponseWriter& w) {
    auto admin = adminPeer(r, w, "revoke certificates");
    if (!admin) return;
    RevokeCertRequest req;
    if (auto e = decodeJSON(r, req)) return writeCAError(w, 400, "malformed_request", e.Message());
    auto revoked = ca_.Revoke(req.Node, req.Serial, req.CommonName, req.Reason, admin->name, admin->serial);
    if (!revoked) {
      if (base::Is(revoked.error(), ca::ErrNoCertificate))
        return writeCAError(w, 404, "nothing_to_revoke", revoked.error().Message());
      if (base::Is(revoked.error(), ca::ErrSelfRevoke))
        return writeCAError(w, 409, "self_revocation",
                            base::Sprintf("%v \u2014 re-issue first, then revoke the old serial", revoked.error()));
      return writeCAError(w, 400, "invalid_parameter", revoked.error().Message());
    }
    auto deny = ca_.Denylist();
    if (!deny) return writeCAError(w, 500, "internal", deny.error().Message());
    for (const auto& rec : *revoked)
      logf("[kelvra] revoked certificate %s (serial %s) at the request of %s: %s", rec.CommonName, rec.Serial,
           admin->name, rec.Reason);
    if (!trimLower(req.CommonName).empty() || !trimLower(req.Node).empty()) WithdrawRevoked(ca_, *revoked, log_);
    writeJSON(w, 200, RevokeCertResponse{*revoked, *deny});
  }

  void handleDenylist(http::Request& r, http::ResponseWriter& w) {
    if (!adminPeer(r, w, "read the revocation list")) return;
    auto deny = ca_.Denylist();
    if (!deny) return writeCAError(w, 500, "internal", deny.error().Message());
    writeJSON(w, 200, *deny);
  }

  void handleJoin(http::Request& r, http::ResponseWriter& w) {
    std::string addr = peerAddress(r);
    if (!ca_.Admitted(addr)) {
      logf("[kelvra] refused a join from %s: not an admitted address", addr);
      return writeCAError(w, 401, "invalid_token", "invalid or expired token");
    }
    // A source waits, unread, once it sent wrong tokens past its pace. The
    // prefixes it lies in are paced too, but a prefix holds only what
    // failed: there the token (a small body) is read first, and a valid one
    // goes on while others of the prefix guess beside it.
    const auto prefixes = tls::SourcePrefixes(addr);
    const std::pair<Pace*, std::string> paced[] = {
        {&join_pace_, tls::SourceKey(addr)}, {&prefix_pace_, prefixes[1]}, {&wide_pace_, prefixes[0]}};
    auto paced_from = [&w](const std::string& who, int64_t wait) {
      refusePaced(w, wait, base::Sprintf("too many joins with an invalid token from %s; try again in %s", who,
                                         waitText(wait)));
    };
    if (int64_t wait = join_pace_.Wait(paced[0].second)) return paced_from(addr, wait);
    ca::JoinRequest req;
    if (auto e = decodeJSON(r, req, kJoinBodyCap)) return writeCAError(w, 400, "malformed_request", e.Message());
    std::optional<bool> open;  // looked at once, when a prefix waits
    for (size_t i = 1; i < std::size(paced); i++) {
      const auto& [pace, key] = paced[i];
      if (!pace->Paced(key)) continue;
      if (!open) open = ca_.TokenOpen(req.Token);
      if (*open) break;
      if (int64_t wait = pace->Wait(key)) return paced_from(key, wait);
    }
    auto fragment = ca_.FirewallFragment();
    bool firewall = fragment && !fragment->empty();
    // Everything is checked, and the certificate signed, before the token is
    // spent: a refused request leaves it for a corrected one.
    struct Refusal {
      int status;
      std::string code, message;
    };
    std::optional<Refusal> refusal;
    ca::Names names;
    std::string der;
    std::vector<std::string> left_out;
    auto refuse = [&](int status, std::string code, std::string message) -> base::Result<void> {
      refusal = Refusal{status, std::move(code), message};
      return base::Fail(base::New(message));
    };
    auto spent = ca_.SpendTokenFor(req.Token, [&](const std::string& label) -> base::Result<void> {
      auto csr = parseCSR(req.CSR);
      if (!csr) return refuse(400, "malformed_request", csr.error().Message());
      names = csr->GetNames();
      if (firstLabel(names.common_name) != label)
        return refuse(403, "node_mismatch",
                      base::Sprintf("this token is for node %q, but the request asks for %q", label, names.common_name));
      // The addresses the certificate may name: with the firewall on, those
      // admitted for this machine and the one it joins from; without it, the
      // token alone vouches for the machine and its request.
      // Addresses it does not vouch for are left out (a dual-stack machine
      // invited by one address), each named in the answer.
      ca::NameBounds bounds;
      bounds.units = std::vector<std::string>{"node"};
      if (firewall) {
        bounds.ips.push_back(addr);
        if (auto list = ca_.Admissions())
          for (const auto& a : *list)
            if (ca::matchesMachine(a.Name, names.common_name)) bounds.ips.push_back(a.Address);
        left_out.clear();
        bounds.left_out = &left_out;
      } else {
        bounds.ips = names.ips;
      }
      auto signed_der = ca_.sign(*csr, base::Duration(90 * kDay),
                                 {ca::ExtKeyUsage::ServerAuth, ca::ExtKeyUsage::ClientAuth}, "node", bounds);
      if (!signed_der) return refuse(400, "malformed_request", signed_der.error().Message());
      der = std::move(*signed_der);
      return base::Ok();
    });
    if (!spent) {
      if (refusal) return writeCAError(w, refusal->status, refusal->code, refusal->message);
      return refuseWrongToken(w, addr, paced);
    }
    logf("[kelvra] signed node certificate for %s", names.common_name);
    std::vector<std::string> notes;
    for (const auto& ip : left_out) {
      notes.push_back(base::Sprintf("%s is left out of the certificate: this certificate service does not admit it for "
                                    "%s; to have it named, run on the panel: kelvctl ca firewall admit --name %s "
                                    "--address %s, then join again with a new token",
                                    ip, names.common_name, names.common_name, ip));
      logf("[kelvra] left %s out of the certificate for %s: not an address admitted for it", ip, names.common_name);
    }
    if (firewall)
      if (auto s = ca_.Settle(names.common_name, addr); !s)
        logf("[kelvra] %s joined, but its firewall admission could not be settled: %v", names.common_name, s.error());
    respondWithCert(w, der, std::move(notes));
  }

  // A wrong token: counted against its source, its prefixes and all wrong
  // tokens together, and logged. Once a source or prefix is paced, one line
  // says so and its wrong tokens are refused unlogged (a source's unread)
  // until the pause is over; the next one counted then says how many were
  // refused meanwhile. Past the pace of all wrong tokens together, a wrong token is
  // answered 429 and not logged one by one (a valid token is never held up
  // by that pace).
  void refuseWrongToken(http::ResponseWriter& w, const std::string& addr,
                        const std::pair<Pace*, std::string> (&paced)[3]) {
    if (int64_t wait = all_wrong_.Wait(""))
      return refusePaced(w, wait, base::Sprintf("too many joins with an invalid token; try again in %s", waitText(wait)));
    int64_t refused = 0;
    if (all_wrong_.Count("", &refused))
      logf("[kelvra] joins with an invalid token are paced: one every %s from all sources together",
           base::Duration(all_wrong_.Every()).String());
    if (refused > 0) logf("[kelvra] refused %d more joins with an invalid token while they were paced", refused);
    logf("[kelvra] refused a join from %s: invalid or expired token", addr);
    for (const auto& [pace, key] : paced) {
      const std::string& who = pace == &join_pace_ ? addr : key;
      if (pace->Count(key, &refused))
        logf("[kelvra] joins from %s are paced: one every %s after repeated invalid tokens", who,
             base::Duration(pace->Every()).String());
      if (refused > 0) logf("[kelvra] refused %d more joins from %s while it was paced", refused, who);
    }
    return writeCAError(w, 401, "invalid_token", "invalid or expired token");
  }

  void handleRenew(http::Request& r, http::ResponseWriter& w) {
    auto cert = clientCert(r);
    if (!cert) return writeCAError(w, 401, "certificate_required", "renewal is authenticated with the current certificate");
    ca::Names current = cert->GetNames();
    const std::string& cn = current.common_name;
    std::string addr = peerAddress(r);
    if (!ca_.Admitted(addr)) {
      logf("[kelvra] refused to renew %s from %s: not an admitted address", cn, addr);
      return writeCAError(w, 403, "address_not_admitted",
                          base::Sprintf("%s is not an address this certificate service admits for %s; if the server "
                                        "moved, run on the panel: kelvctl ca firewall admit --name %s --address %s",
                                        addr, cn, cn, addr));
    }
    auto [revoked, rec] = ca_.IsRevoked(cert->SerialHex());
    if (revoked) {
      logf("[kelvra] refused to renew revoked certificate %s (serial %s, %s)", cn, rec.Serial, rec.Reason);
      return writeCAError(w, 401, "certificate_revoked",
                          base::Sprintf("certificate %s (serial %s) is refused: %s", cn, rec.Serial, revocationWhy(rec)));
    }
    notePresented(*cert);
    std::string role = roleOf(*cert);
    // Every renewal signs a certificate: a holder (its name and role, however
    // many certificates it has) renews at a pace.
    const std::string holder = tls::HolderKey({.CommonName = cn, .Units = current.units});
    if (int64_t wait = renew_pace_.Wait(holder))
      return refusePaced(w, wait, base::Sprintf("%s renewed too often; try again in %s", cn, waitText(wait)));
    ca::RenewRequest req;
    if (auto e = decodeJSON(r, req)) return writeCAError(w, 400, "malformed_request", e.Message());
    auto csr = parseCSR(req.CSR);
    if (!csr) return writeCAError(w, 400, "malformed_request", csr.error().Message());
    ca::Names asked = csr->GetNames();
    if (asked.common_name != cn || (!asked.units.empty() && asked.units[0] != role))
      return writeCAError(w, 403, "identity_mismatch", base::Sprintf("renewal must keep CN=%q and its role", cn));
    bool node = role == "node";
    std::vector<ca::ExtKeyUsage> usages = {ca::ExtKeyUsage::ClientAuth};
    if (node) usages.insert(usages.begin(), ca::ExtKeyUsage::ServerAuth);
    // The renewed certificate carries exactly the units of the current one.
    auto der = ca_.sign(*csr, base::Duration((node ? 90 : 30) * kDay), usages, role,
                        ca::NameBounds{current.ips, current.units});
    if (!der) return writeCAError(w, 400, "malformed_request", der.error().Message());
    if (renew_pace_.Count(holder))
      logf("[kelvra] renewals of %s are paced: one every %s", cn, base::Duration(renew_pace_.Every()).String());
    // The renewed certificate takes the place of the one presented: at most
    // one of a holder's line of renewals is accepted beyond a short overlap.
    if (auto issued = ca::Certificate::FromDER(*der); !issued)
      return writeCAError(w, 500, "internal", issued.error().Message());
    else if (auto s = ca_.Supersede(cert->SerialHex(), issued->SerialHex()); !s)
      return writeCAError(w, 500, "internal",
                          base::Sprintf("the renewed certificate could not take the place of the current one: %v", s.error()));
    logf("[kelvra] renewed certificate for %s", cn);
    respondWithCert(w, *der);
  }

  void respondWithCert(http::ResponseWriter& w, const std::string& der, std::vector<std::string> notes = {}) {
    auto cert = ca::Certificate::FromDER(der);
    if (!cert) return writeCAError(w, 500, "internal", cert.error().Message());
    base::Time nb = base::Time::Unix(cert->NotBefore()), na = base::Time::Unix(cert->NotAfter());
    writeJSON(w, 200, ca::JoinResponse{cert->PEM(), ca_.CertPEM(), stamp(na), stamp(ca::RenewAt(nb, na)), std::move(notes)});
  }

  ca::CA& ca_;
  LogFn log_;
  // Wrong join tokens: five at once from a source, then one every 2 s;
  // twenty from an IPv4 /24 or an IPv6 /48, then one a second; fifty from
  // an IPv4 /16 or an IPv6 /32, then two a second; a hundred from all
  // sources together, then ten a second.
  Pace join_pace_{5, 2 * base::Duration::Second};
  Pace prefix_pace_{20, base::Duration::Second};
  Pace wide_pace_{50, 500 * base::Duration::Millisecond};
  Pace all_wrong_{100, 100 * base::Duration::Millisecond};
  // Renewals of one holder: three at once (a node that lost its answer
  // tries again), then one every 10 minutes.
  Pace renew_pace_{2, 10 * base::Duration::Minute};
};

}  // namespace

http::Handler Handler(ca::CA& ca, LogFn log) {
  auto svc = std::make_shared<Service>(ca, std::move(log));
  http::Handler h = svc->Build();
  return [svc, h](http::Request& r, http::ResponseWriter& w) { h(r, w); };
}

void WithdrawRevoked(const ca::CA& ca, const std::vector<ca::Revocation>& revocations, LogFn log) {
  if (!log) log = stdoutLog;
  std::set<std::string> done;
  for (const auto& rec : revocations) {
    std::string name = trimLower(rec.CommonName);
    if (name.empty() || name.find('.') == std::string::npos || !done.insert(name).second) continue;
    if (auto r = ca.Withdraw(name, false); !r)
      log(base::Sprintf("[kelvra] %s is revoked, but its firewall admission could not be removed: %v", name, r.error()));
  }
}

}  // namespace kelvra::caserve
