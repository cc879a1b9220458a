// The test bed's certificate authorities, shared by the suites of
// ssl_bedtests: a listener certificate for "localhost" made and trusted in
// the bed; pebble (ACME on 14000, management with /roots/0 on 15000) asking
// pebble-challtestsrv on 127.0.0.1:8053 for every name (all resolve to
// 127.0.0.1); a second pebble that requires external account binding (14001,
// 15001); and one nginx serving the HTTP-01 webroot on 5002, the broken
// test-CA answers on 8443, a credentials API on 8444 and a fake CA on 8445.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/node.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {

inline constexpr const char* kEABMacKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

inline const char* kPebbleSetup = R"(set -e
mkdir -p /etc/kelvra-test && cd /etc/kelvra-test
ca() {  # name, common name
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $1.key -out $1.pem -days 30 \
    -subj "/CN=$2" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2>/dev/null
}
ca lca "Bed listener CA"
ca other "Another CA"
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost 2>/dev/null
printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > srv.ext
openssl x509 -req -in srv.csr -CA lca.pem -CAkey lca.key -CAcreateserial -days 30 -out srv.pem -extfile srv.ext 2>/dev/null
cp lca.pem /usr/local/share/ca-certificates/bed-listener-ca.crt
update-ca-certificates >/dev/null
cat > pebble.json <<'J'
{"pebble": {"listenAddress": "127.0.0.1:14000", "managementListenAddress": "127.0.0.1:15000",
 "certificate": "/etc/kelvra-test/srv.pem", "privateKey": "/etc/kelvra-test/srv.key",
 "httpPort": 5002, "tlsPort": 5001, "ocspResponderURL": "", "externalAccountBindingRequired": false}}
J
cat > pebble-eab.json <<'J'
{"pebble": {"listenAddress": "127.0.0.1:14001", "managementListenAddress": "127.0.0.1:15001",
 "certificate": "/etc/kelvra-test/srv.pem", "privateKey": "/etc/kelvra-test/srv.key",
 "httpPort": 5002, "tlsPort": 5001, "ocspResponderURL": "", "externalAccountBindingRequired": true,
 "externalAccountMACKeys": {"kid-1": "MACKEY"}}}
J
sed -i "s/MACKEY/$1/" pebble-eab.json
f=/srv/kelvra-fake
mkdir -p $f/nopem/roots $f/notcert/roots $f/two/roots $f/leaf/roots /var/lib/kelvra/acme
echo 'hello, no certificate here' > $f/nopem/roots/0
cat srv.key lca.pem > $f/notcert/roots/0
cat other.pem lca.pem > $f/two/roots/0
cat srv.pem > $f/leaf/roots/0
cat > nginx.conf <<N
pid /run/kelvra-test-nginx.pid;
error_log /var/log/nginx/kelvra-test-error.log;
events {}
http {
  access_log off;
  ssl_certificate /etc/kelvra-test/srv.pem;
  ssl_certificate_key /etc/kelvra-test/srv.key;
  default_type text/plain;
  server { listen 127.0.0.1:8443 ssl; root /srv/kelvra-fake; }
  server { listen 127.0.0.1:5002; location /.well-known/acme-challenge/ { root /var/lib/kelvra/acme; } }
  server {
    listen 127.0.0.1:8444 ssl;
    location = /eab { default_type application/json; return 200 '{"success":true,"eab_kid":"kid-1","eab_hmac_key":"$1"}'; }
  }
  server {
    listen 127.0.0.1:8445 ssl;
    default_type application/json;
    add_header Replay-Nonce fakenonce always;
    location = /dir { return 200 '{"newNonce":"https://localhost:8445/nonce","newAccount":"https://localhost:8445/acct","newOrder":"https://localhost:8445/order"}'; }
    location = /nonce { return 200; }
    location = /acct { add_header Location https://localhost:8445/acct/1 always; return 201 '{"status":"valid"}'; }
    location = /order { add_header Location https://localhost:8445/order/1 always; return 201 '{"status":"pending","authorizations":["https://localhost:8445/authz"],"finalize":"https://localhost:8445/fin"}'; }
    location = /authz { return 200 '{"status":"pending","identifier":{"type":"dns","value":"x.bed.test"},"challenges":[{"type":"http-01","url":"https://localhost:8445/chall","status":"pending","token":"../x"}]}'; }
  }
}
N
nginx -c /etc/kelvra-test/nginx.conf
systemd-run -q -G --unit=kelvra-challtestsrv /usr/bin/pebble-challtestsrv -defaultIPv4 127.0.0.1 -defaultIPv6 "" \
  -dns01 127.0.0.1:8053 -http01 "" -https01 "" -tlsalpn01 "" -management 127.0.0.1:8055
)";

// Starts (or restarts) a pebble unit with its configuration and extra
// environment, and waits until its management port answers.
inline void StartPebble(const std::string& unit = "kelvra-pebble", const std::string& config = "pebble.json",
                        int mgmtPort = 15000, const std::string& env = "",
                        const std::string& dnsServer = "127.0.0.1:8053") {
  std::string script = "set -e\nsystemctl stop " + unit + " 2>/dev/null || true\n" +
                       "systemd-run -q -G --unit=" + unit + " --setenv=PEBBLE_VA_NOSLEEP=1 " +
                       (env.empty() ? "" : "--setenv=" + env + " ") + "/usr/bin/pebble -config /etc/kelvra-test/" +
                       config + " -dnsserver " + dnsServer + "\n" + "for i in $(seq 100); do\n" +
                       "  curl -sf -o /dev/null https://localhost:" + std::to_string(mgmtPort) +
                       "/roots/0 && exit 0\n  sleep 0.1\ndone\nexit 1\n";
  BedResult r = Bed::Shared().Sh(script);
  ASSERT_EQ(r.status, 0) << r.out << r.err << Bed::Shared().Diagnose(unit);
}

// The set-up above, once per executable.
inline void EnsurePebbleBed() {
  static bool done = false;
  if (done) return;
  BedResult r = Bed::Shared().Sh(std::string("set -- ") + kEABMacKey + "\n" + kPebbleSetup);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  StartPebble();
  done = true;
}

// The renewal-information proxy in front of the first pebble, on 14443,
// steered through files under kARIControl ("testbed ari-proxy").
inline constexpr const char* kARIProxy = "https://localhost:14443/dir";
inline constexpr const char* kARIControl = "/run/kelvra-ari";

inline void EnsureARIProxy() {
  static bool done = false;
  if (done) return;
  EnsurePebbleBed();
  Bed& b = Bed::Shared();
  std::string script = std::string("set -e\nsystemctl stop kelvra-ari-proxy 2>/dev/null || true\n") +
                       "systemd-run -q -G --unit=kelvra-ari-proxy --setenv=KELVCTL_TESTBED_CLI=1 " + b.TestbedBinary() +
                       " testbed ari-proxy --listen 127.0.0.1:14443 --upstream https://localhost:14000 --control " +
                       kARIControl +
                       " --cert /etc/kelvra-test/srv.pem --key /etc/kelvra-test/srv.key --ca /etc/kelvra-test/lca.pem\n"
                       "for i in $(seq 100); do curl -sf -o /dev/null " + kARIProxy +
                       " && exit 0; sleep 0.1; done\ncurl -sv " + kARIProxy + "\nexit 1\n";
  BedResult r = b.Sh(script);
  ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("kelvra-ari-proxy");
  done = true;
}

// Clears what the tests steer the proxy with.
inline void ResetARIProxy() {
  std::string c = kARIControl;
  Bed::Shared().Sh("rm -rf " + c + "/ari/* " + c + "/no-ari " + c + "/order-fail " + c + "/refuse-replaces " + c +
                   "/neworders " + c + "/replaces");
}

// An /etc/hosts of the test's making, bind-mounted over the bed's while the
// object lives: the names given resolve to 127.0.0.1, as localhost does.
class HostsFile {
 public:
  ~HostsFile() {
    if (mounted_) Bed::Shared().Sh("umount /etc/hosts");
  }
  void Resolving(const std::vector<std::string>& names) {
    std::string text = "127.0.0.1 localhost\n";
    for (const std::string& n : names) text += "127.0.0.1 " + n + "\n";
    Bed::Shared().WriteFile("/etc/kelvra-test/hosts", text);
    if (!mounted_) {
      ASSERT_EQ(Bed::Shared().Sh("mount --bind /etc/kelvra-test/hosts /etc/hosts").status, 0);
    }
    mounted_ = true;
  }

 private:
  bool mounted_ = false;
};

// The text of the JSON object's member key, or "" when it has none.
inline std::string MemberText(const base::Node& n, const std::string& key) {
  const base::Node* m = n.Find(key);
  return m ? m->text : "";
}

}  // namespace kelvra::testing
