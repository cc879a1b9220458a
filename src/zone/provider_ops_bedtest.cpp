// The provider and credential operations through the shipped kelvctl, run
// as root inside the daemon test bed (a private mount namespace). The hosted
// provider cannot run here: a small stand-in of its API (python, on
// 127.0.0.9:8089 inside the bed) answers the token check, the zone lookup
// and the record listing; the credential names it with --api-url. The local
// server is Debian 12's real PowerDNS (4.7) on 127.0.0.7:53, API 8087.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testsupport/bed.hpp"

namespace kelvra::zone {
namespace {

using kelvra::testing::Bed;
using kelvra::testing::BedResult;

// One key in three places: the api-key of the server's config, the X-API-Key header of the
// readiness probe, and pdns-api.key, which node() writes for kelvctl. They have to match, or the
// local API turns the callers away.
constexpr const char* kKey = "provopsbedkey0123456789";
// Host, port and the /client/v4 prefix have to match the script below, which cuts the request path
// at that prefix.
constexpr const char* kAPI = "http://127.0.0.9:8089/client/v4";

// A refused token still gets HTTP 200 and success true; just the status field says disabled, so
// the client has to read that field. Paths are matched by prefix, so the dns_records branch must
// stand before the plain /zones/zid-hosted one, which would otherwise answer with the zone. A
// lookup for another name gives an empty list, not an error. The single record is what later makes
// the count "1 rrsets".
const char* kStandIn = R"PY(
import http.server, json
ZONE = {"id": "zid-hosted", "name": "hosted.test", "status": "active",
        "name_servers": ["ada.ns.example", "bob.ns.example"]}
RECORDS = [{"id": "r1", "type": "A", "name": "hosted.test", "content": "192.0.2.80", "ttl": 300, "proxied": False}]
def env(result, pages=None):
    e = {"success": True, "errors": [], "messages": [], "result": result}
    if pages: e["result_info"] = {"page": 1, "total_pages": pages}
    return e
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        p = self.path.split("/client/v4", 1)[-1]
        if p.startswith("/user/tokens/verify"):
            ok = self.headers.get("Authorization") == "Bearer good-token"
            body = env({"id": "t", "status": "active" if ok else "disabled"})
        elif p.startswith("/zones?"):
            body = env([ZONE] if "name=hosted.test" in p else [], 1)
        elif p.startswith("/zones/zid-hosted/dns_records"):
            body = env(RECORDS, 1)
        elif p.startswith("/zones/zid-hosted"):
            body = env(ZONE)
        else:
            self.send_response(404); self.end_headers(); return
        data = json.dumps(body).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)
    def log_message(self, *a): pass
http.server.HTTPServer(("127.0.0.9", 8089), H).serve_forever()
)PY";

// The two servers are started once for the suite and stay up between tests, while SetUp() rewrites
// kelvctl's own files before each test. What a test puts into PowerDNS therefore outlives it.
class ProviderOpsBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/root/cf-standin.py", kStandIn);
    bed.WriteFile("/etc/pdns-q/pdns.conf",
                  std::string("launch=gsqlite3\ngsqlite3-database=/var/lib/pdns-q/pdns.sqlite3\nlocal-address=127.0.0.7\n"
                              "local-port=53\napi=yes\napi-key=") +
                      kKey +
                      "\nwebserver=yes\nwebserver-address=127.0.0.1\nwebserver-port=8087\n"
                      "webserver-allow-from=127.0.0.0/8\nsocket-dir=/run/pdns-q\nsecurity-poll-suffix=\n");
    auto r = bed.Sh(
        "mkdir -p /var/lib/pdns-q /run/pdns-q && rm -f /var/lib/pdns-q/pdns.sqlite3 && sqlite3 "
        "/var/lib/pdns-q/pdns.sqlite3 < /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql && chown -R "
        "pdns:pdns /var/lib/pdns-q /run/pdns-q && systemd-run --quiet --unit=pdns-q /usr/sbin/pdns_server "
        "--guardian=no --daemon=no --disable-syslog --write-pid=no --config-dir=/etc/pdns-q && systemd-run --quiet "
        "--unit=cf-standin python3 /root/cf-standin.py && for i in $(seq 100); do curl -sf -H 'X-API-Key: " +
        std::string(kKey) +
        "' http://127.0.0.1:8087/api/v1/servers/localhost >/dev/null && curl -s http://127.0.0.9:8089/ >/dev/null "
        "&& break; sleep 0.2; done");
    ASSERT_EQ(r.status, 0) << r.out << r.err << bed.Diagnose("pdns-q");
  }

  // Drops bindings, websites and credentials left by an earlier test. The PowerDNS database is not
  // touched here, so a test that adds a local zone has to remove it itself.
  void SetUp() override {
    Bed::Shared().Sh("rm -rf /etc/kelvra/dns/zones /etc/kelvra/domains /etc/kelvra/secrets/dns-providers");
    node("[dns]");
  }
  // roles is pasted into the YAML as it stands, so it needs its brackets, as in "[dns]". dns.yaml
  // is rewritten on every call too, which discards a default provider that a test has set.
  static void node(const std::string& roles) {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.node.test\nroles: " + roles + "\nipv4: 127.0.0.7\n");
    bed.WriteFile("/etc/kelvra/dns.yaml", "mode: primary\nnameservers: [ns1.node.test]\napi_port: 8087\n");
    bed.WriteFile("/etc/kelvra/secrets/pdns-api.key", std::string(kKey) + "\n", 0600);
  }
  static BedResult kelvctl(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), Bed::Shared().Kelvctl());
    return Bed::Shared().Exec(args, input);
  }
  static bool contains(const std::string& hay, const std::string& needle) {
    return hay.find(needle) != std::string::npos;
  }
};

#define EXPECT_HAS(hay, needle) EXPECT_TRUE(contains(hay, needle)) << (hay)

TEST_F(ProviderOpsBed, CredentialsEndToEnd) {
  Bed& bed = Bed::Shared();
  auto r = kelvctl({"dns", "credential", "set", "cf1", "--token-stdin", "--api-url", kAPI}, "bad-token\n");
  EXPECT_NE(r.status, 0);
  EXPECT_HAS(r.err, "Cloudflare did not accept this token: cloudflare: the API token is disabled. It needs");
  // test -e exits with 1 for a missing file: a refused token must leave no credential behind.
  EXPECT_EQ(bed.Exec({"test", "-e", "/etc/kelvra/secrets/dns-providers/cf1.enc"}).status, 1);

  r = kelvctl({"dns", "credential", "set", "cf1", "--token-stdin", "--api-url", kAPI, "--cf-account", "acc9"},
              "  good-token \n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "credential \"cf1\" stored encrypted in /etc/kelvra/secrets/dns-providers (0600, root)");
  EXPECT_FALSE(contains(r.out + r.err, "good-token"));
  EXPECT_EQ(bed.Exec({"stat", "-c", "%a", "/etc/kelvra/secrets/dns-providers/cf1.enc",
                      "/etc/kelvra/secrets/dns-providers"})
                .out,
            "600\n700\n");
  EXPECT_FALSE(contains(bed.ReadFile("/etc/kelvra/secrets/dns-providers/cf1.enc"), "good-token"));

  // A file that cannot be decrypted must not make the whole listing fail; it gets a row of its
  // own, sorted by name before cf1.
  bed.WriteFile("/etc/kelvra/secrets/dns-providers/broken.enc", "garbage\n", 0600);
  r = kelvctl({"dns", "credential", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(r.out, "NAME                     PROVIDER     ACCOUNT                            CREATED\n"
                    "broken                   unreadable   ");
  EXPECT_HAS(r.out, "\ncf1                      cloudflare   acc9                               20");
  EXPECT_HAS(r.out, "\n\nTokens are stored encrypted in /etc/kelvra/secrets/dns-providers.");

  // Bound: the zone id is learned from the provider; then the credential is in use.
  r = kelvctl({"dns", "provider", "set", "hosted.test", "cloudflare", "--credential", "cf1"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_HAS(r.out, "hosted.test is managed here on cloudflare (1 rrsets)");
  EXPECT_HAS(r.out, "the registrar must point hosted.test at ada.ns.example / bob.ns.example");
  EXPECT_HAS(r.out, "zone id     zid-hosted\nstatus      reachable");
  EXPECT_HAS(bed.ReadFile("/etc/kelvra/dns/zones/hosted.test.yaml"), "zone_id: zid-hosted");
  // delete and remove are two spellings of one command. Here the binding of hosted.test holds the
  // credential; the unset below releases it and the second attempt goes through.
  r = kelvctl({"dns", "credential", "delete", "cf1"});
  EXPECT_NE(r.status, 0);
  EXPECT_HAS(r.err, "credential \"cf1\" is still used by hosted.test — rebind those zones first");

  r = kelvctl({"dns", "provider", "unset", "hosted.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = kelvctl({"dns", "credential", "remove", "cf1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(bed.Exec({"test", "-e", "/etc/kelvra/secrets/dns-providers/cf1.enc"}).status, 1);
}

TEST_F(ProviderOpsBed, ProvidersWithAndWithoutTheRole) {
  ASSERT_EQ(kelvctl({"dns", "zone", "add", "local.test"}).status, 0);
  // Stored as "default" because the bindings below name no credential, and the table then shows
  // this one.
  auto r = kelvctl({"dns", "credential", "set", "default", "--token-stdin", "--api-url", kAPI}, "good-token");
  ASSERT_EQ(r.status, 0) << r.err;

  // A zone our PowerDNS holds refuses a hosted binding.
  r = kelvctl({"dns", "provider", "set", "local.test", "cloudflare"});
  EXPECT_NE(r.status, 0);
  EXPECT_HAS(r.err, "local.test is still an authoritative zone in our own PowerDNS.");
  r = kelvctl({"dns", "provider", "set", "hosted.test", "cloudflare"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  r = kelvctl({"dns", "provider", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(r.out, "ZONE                                 PROVIDER    SOURCE     CREDENTIAL\n");
  EXPECT_HAS(r.out, "\nlocal.test                           powerdns    zone       \n");
  EXPECT_HAS(r.out, "\nhosted.test                          cloudflare  zone       default");
  r = kelvctl({"dns", "provider", "show", "local.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "zone        local.test\nprovider    powerdns (from the zone setting)\nstatus      reachable\n");
  // An unknown zone is a result, not a failed command: exit status 0, with the trouble in the
  // status line.
  r = kelvctl({"dns", "provider", "show", "nowhere.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(r.out, "status      unreachable: powerdns does not have this zone");

  // Without the role, the bound zones are still listed and shown.
  node("[web]");
  r = kelvctl({"dns", "provider", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(r.out, "\nhosted.test                          cloudflare  zone       default");
  r = kelvctl({"dns", "provider", "show", "hosted.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(r.out, "status      reachable");
  r = kelvctl({"dns", "provider", "default", "cloudflare"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_HAS(r.out, "new zones are created on cloudflare");
  EXPECT_HAS(Bed::Shared().ReadFile("/etc/kelvra/dns.yaml"), "provider: cloudflare");
  // The role comes back for the cleanup, as local.test lives in our own PowerDNS; node() also
  // takes provider: cloudflare out of dns.yaml again. Without the removal the zone would stay in
  // the shared database.
  node("[dns]");
  ASSERT_EQ(kelvctl({"dns", "zone", "remove", "local.test"}).status, 0);
}

}  // namespace
}  // namespace kelvra::zone
