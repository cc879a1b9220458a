// Test-bed operation "testbed ari-proxy": a transparent HTTPS proxy in front
// of a pebble, which has no renewal information of its own. It keeps the
// Host header, so pebble builds its URLs for the proxy and the signed
// requests' "url" stays valid, and it adds what the tests steer through
// files in the control directory:
//   no-ari                  the directory keeps no renewalInfo
//   ari/<certID>            the renewal information answered for that
//                           certificate (a JSON body); ari/<certID>.status
//                           a status to answer instead; unknown: 404
//   refuse-replaces         the next newOrder carrying "replaces" is answered
//                           with the problem type this file names (then the
//                           file is removed)
//   order-fail              every newOrder is answered "ratelimited" (429
//                           with a rateLimited problem) or "503"
//   neworders, replaces     counters of newOrder requests, and of those that
//                           carried "replaces"
// Registered only with KELVCTL_TESTBED_CLI set.
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "acme/http.hpp"
#include "acme/jws.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/strconv.hpp"
#include "http/server.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "tls/http_stream.hpp"
#include "tls/tls.hpp"

namespace kelvra::ssl {

namespace {

struct ProxyParams {
  std::string Listen, Upstream, Control, Cert, Key, CA;
};
KV_RECORD(ProxyParams, KV_FIELD(Listen, R"(json:"listen" cli:"listen" doc:"host:port to serve")"),
          KV_FIELD(Upstream, R"(json:"upstream" cli:"upstream" doc:"pebble's base URL")"),
          KV_FIELD(Control, R"(json:"control" cli:"control" doc:"Control directory")"),
          KV_FIELD(Cert, R"(json:"cert" cli:"cert" doc:"Listener certificate")"),
          KV_FIELD(Key, R"(json:"key" cli:"key" doc:"Listener key")"),
          KV_FIELD(CA, R"(json:"ca" cli:"ca" doc:"Client CA file")"));

struct ProxyResult {
  std::string Stopped;
};
KV_RECORD(ProxyResult, KV_FIELD(Stopped, R"(json:"stopped")"));

std::mutex gMu;  // guards the counters and the one-shot file

bool exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

void bump(const std::string& path) {
  int64_t n = 0;
  if (auto t = base::ReadFile(path))
    if (auto v = base::ParseInt(std::string(base::ascii::TrimSpace(*t)), 64)) n = *v;
  (void)base::WriteFileAtomic(path, std::to_string(n + 1) + "\n", 0644, {.sync = false});
}

void problem(http::ResponseWriter& w, int status, const std::string& type, const std::string& detail) {
  w.Header().Set("Content-Type", "application/problem+json");
  w.WriteHeader(status);
  (void)w.Write(base::Sprintf("{\"type\":%s,\"detail\":%s,\"status\":%d}", base::QuoteJSON(type),
                              base::QuoteJSON(detail), status));
}

// Whether a JWS body's payload names "replaces".
bool carriesReplaces(const std::string& body) {
  auto doc = base::ParseJSON(body);
  if (!doc) return false;
  const base::Node* p = doc->Find("payload");
  if (!p) return false;
  auto payload = acme::DecodeBase64URL(p->text);
  if (!payload) return false;
  auto inner = base::ParseJSON(*payload);
  return inner && inner->Find("replaces") != nullptr;
}

// Forwards the request; the upstream's answer body, or empty when none came.
std::string forward(const ProxyParams& p, http::Request& r, const std::string& body, http::ResponseWriter& w,
                    bool addRenewalInfo) {
  acme::HttpRequest req{.Method = r.Method, .URL = p.Upstream + r.Target, .Body = body, .MaxBody = 8 << 20};
  for (const auto& [k, v] : r.Header.Fields()) {
    std::string lower = base::ascii::ToLower(k);
    if (lower == "content-length" || lower == "connection" || lower == "transfer-encoding") continue;
    req.Headers.emplace_back(k, v);
  }
  auto resp = acme::Do(req);
  if (!resp) {
    http::Error(w, resp.error().Message(), 502);
    return {};
  }
  std::string out = resp->Body;
  if (addRenewalInfo && resp->Status == 200) {
    if (auto doc = base::ParseJSON(out)) {
      doc->Add("renewalInfo", base::Node::String("https://" + r.Header.Get("Host") + "/renewal-info"));
      out = base::WriteJSON(*doc);
    }
  }
  for (const auto& [k, v] : resp->Headers) {
    if (k == "content-length" || k == "connection" || k == "transfer-encoding") continue;
    w.Header().Add(k, v);
  }
  w.WriteHeader(resp->Status);
  if (r.Method != "HEAD") (void)w.Write(out);
  return out;
}

void serve(const ProxyParams& p, http::Request& r, http::ResponseWriter& w) {
  auto body = r.ReadBodyUpTo(8 << 20);
  if (!body) return http::Error(w, "body", 400);
  const std::string& c = p.Control;
  if (r.Method == "GET" && r.Path == "/dir") return (void)forward(p, r, *body, w, !exists(c + "/no-ari"));
  if (r.Path.starts_with("/renewal-info/")) {
    std::string id = r.Path.substr(std::string_view("/renewal-info/").size());
    if (id.empty() || id.find('/') != std::string::npos || id.starts_with('.'))
      return problem(w, 400, "urn:ietf:params:acme:error:malformed", "bad certificate identifier");
    if (auto st = base::ReadFile(c + "/ari/" + id + ".status")) {
      int code = static_cast<int>(base::ParseInt(std::string(base::ascii::TrimSpace(*st)), 64).value_or(500));
      return problem(w, code, "urn:ietf:params:acme:error:serverInternal", "the renewal information failed");
    }
    auto info = base::ReadFile(c + "/ari/" + id);
    if (!info) return problem(w, 404, "urn:ietf:params:acme:error:malformed", "no such certificate");
    w.Header().Set("Content-Type", "application/json");
    w.Header().Set("Retry-After", "21600");
    return (void)w.Write(*info);
  }
  if (r.Method == "POST" && r.Path == "/order-plz") {
    bool replaces = carriesReplaces(*body);
    std::string refuse, fail;
    {
      std::lock_guard l(gMu);
      if (auto f = base::ReadFile(c + "/order-fail")) fail = std::string(base::ascii::TrimSpace(*f));
      if (replaces)
        if (auto f = base::ReadFile(c + "/refuse-replaces")) {
          refuse = std::string(base::ascii::TrimSpace(*f));
          ::unlink((c + "/refuse-replaces").c_str());
        }
    }
    // An order pebble refuses for its nonce (it refuses some at random) is
    // sent again by the client and counts once.
    auto count = [&] {
      std::lock_guard l(gMu);
      bump(c + "/neworders");
      if (replaces) bump(c + "/replaces");
    };
    if (fail == "ratelimited") {
      count();
      return problem(w, 429, "urn:ietf:params:acme:error:rateLimited", "too many certificates for this name");
    }
    if (fail == "503") {
      count();
      return problem(w, 503, "urn:ietf:params:acme:error:serverInternal", "down for maintenance");
    }
    if (!refuse.empty()) {
      count();
      return problem(w, 409, "urn:ietf:params:acme:error:" + refuse, "the named certificate is refused");
    }
    std::string answer = forward(p, r, *body, w, false);
    if (answer.find("urn:ietf:params:acme:error:badNonce") == std::string::npos) count();
    return;
  }
  forward(p, r, *body, w, false);
}

base::Result<ProxyResult> run(opreg::Ctx&, const ProxyParams& p) {
  if (base::Error e = base::MkdirAll(p.Control + "/ari", 0755)) return base::Fail(e);
  auto ctx = tls::Context::Load(p.Cert, p.Key, p.CA);
  if (!ctx) return base::Fail(ctx.error());
  // ACME clients present no certificate of their own.
  SSL_CTX_set_verify((*ctx)->get(), SSL_VERIFY_NONE, nullptr);
  http::Handler h = [p](http::Request& r, http::ResponseWriter& w) { serve(p, r, w); };
  tls::Server srv(*ctx, [h](std::shared_ptr<tls::Conn> conn) { http::ServeConn(tls::AsHTTPStream(std::move(conn)), h); });
  if (base::Error e = srv.Listen(p.Listen)) return base::Fail(e);
  if (base::Error e = srv.Serve()) return base::Fail(e);
  return ProxyResult{"yes"};
}

void registerProxy() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  opreg::Register<ProxyParams, ProxyResult>(
      {.Name = "testbed.ari.proxy", .Summary = "Serve a renewal-information proxy in front of pebble",
       .Method = "GET", .Path = "/v1/testbed/ari/proxy", .CLI = "testbed ari-proxy"},
      run);
}

const opreg::TestbedRegistration reg("ssl-ari", registerProxy);

}  // namespace

}  // namespace kelvra::ssl
