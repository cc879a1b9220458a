// `kelvctl dns zone list` end to end in the daemon test bed: the shipped
// binary, a real PowerDNS (Debian 12's 4.7, sqlite3) holding 5,000 zones,
// and 5,000 bindings to a hosted provider; best of 5 runs of the whole
// process (as the bed runs it, nsenter included).
//   KELVRA_BUILD_DIR=build build/bench/zone_list_bench
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "testsupport/bed.hpp"

// Builds its whole fixture inside the shared bed, then takes three timings there: the zone
// listing, a trivial kelvctl command and a bare curl of the server's API. Each is the smallest of
// five wall-clock runs, which drops runs slowed by other load. Setup has to come first, since the
// listing needs both the server's zones and the binding files; a failed setup or listing ends the
// run with status 1 and no figures.
int main() {
  using kelvra::testing::Bed;
  Bed& bed = Bed::Shared();
  // The same key goes into the server's configuration, the node's secret file and the curl header,
  // so all three must change together.
  const std::string key = "zonelistbenchkey0123456789";
  bed.WriteFile("/etc/pdns-zl/pdns.conf",
                "launch=gsqlite3\ngsqlite3-database=/var/lib/pdns-zl/pdns.sqlite3\nlocal-address=127.0.0.2\n"
                "api=yes\napi-key=" + key + "\nwebserver=yes\nwebserver-address=127.0.0.1\nwebserver-port=953\n"
                "webserver-allow-from=127.0.0.0/8\nsocket-dir=/run/pdns-zl\nsecurity-poll-suffix=\n");
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.bench.test\nroles: [dns]\nipv4: 127.0.0.2\n");
  // api_port has to equal the webserver-port written above, and the curl URLs repeat it too.
  bed.WriteFile("/etc/kelvra/dns.yaml", "mode: primary\nnameservers: [ns1.bench.test]\napi_port: 953\n");
  bed.WriteFile("/etc/kelvra/secrets/pdns-api.key", key + "\n", 0600);
  // Zones go straight into the database before the server starts, which avoids 5,000 API calls.
  // The chown comes after Python has created the file, so that the pdns user owns it. The local
  // and hosted name prefixes keep the two sets from overlapping. The final loop polls the API up
  // to 100 times, 0.2 s apart, and stops at the first answer.
  auto r = bed.Sh(
      "mkdir -p /var/lib/pdns-zl /run/pdns-zl /etc/kelvra/dns/zones && python3 - <<'EOF'\n"
      "import sqlite3\n"
      "c = sqlite3.connect('/var/lib/pdns-zl/pdns.sqlite3')\n"
      "c.executescript(open('/usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql').read())\n"
      "c.executemany(\"INSERT INTO domains (name, type, account) VALUES (?, 'MASTER', 'acct')\",\n"
      "              [('local%05d.test' % i,) for i in range(5000)])\n"
      "c.commit()\n"
      "for i in range(5000):\n"
      "    with open('/etc/kelvra/dns/zones/hosted%05d.test.yaml' % i, 'w') as f:\n"
      "        f.write('zone: hosted%05d.test\\nprovider: cloudflare\\ncredential: default\\naccount: u%d\\n' % (i, i))\n"
      "EOF\n"
      "chown -R pdns:pdns /var/lib/pdns-zl /run/pdns-zl && systemd-run --quiet --unit=pdns-zl /usr/sbin/pdns_server "
      "--guardian=no --daemon=no --disable-syslog --write-pid=no --config-dir=/etc/pdns-zl && "
      "for i in $(seq 100); do curl -sf -H 'X-API-Key: " + key +
      "' http://127.0.0.1:953/api/v1/servers/localhost >/dev/null && break; sleep 0.2; done");
  if (r.status != 0) {
    std::fprintf(stderr, "setup failed: %s%s\n", r.out.c_str(), r.err.c_str());
    return 1;
  }
  // Starts far above any real time in milliseconds, so the first run always replaces it.
  double best = 1e18;
  size_t lines = 0;
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    auto out = bed.Exec({bed.Kelvctl(), "dns", "zone", "list"});
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (out.status != 0) {
      std::fprintf(stderr, "dns zone list: %s%s\n", out.out.c_str(), out.err.c_str());
      return 1;
    }
    best = std::min(best, took.count());
    // Reset on each run, so the count describes the last listing and not the sum of five.
    lines = 0;
    for (char c : out.out) lines += c == '\n';
  }
  // What the bed adds to any command, and the share of the local server.
  auto timed = [&](std::vector<std::string> argv) {
    double b = 1e18;
    for (int i = 0; i < 5; i++) {
      auto start = std::chrono::steady_clock::now();
      bed.Exec(argv);
      std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      b = std::min(b, took.count());
    }
    return b;
  };
  // Goes through the same Exec as the listing, so it shows the cost of the bed and process start
  // that the first figure also contains.
  double version = timed({bed.Kelvctl(), "version"});
  double api = timed({"curl", "-s", "-o", "/dev/null", "-H", "X-API-Key: " + key,
                      "http://127.0.0.1:953/api/v1/servers/localhost/zones"});
  // Only newlines were counted: output of three lines without a final newline gives 2, hence the
  // added 1.
  std::printf("dns zone list of 5000 local zones and 5000 hosted bindings (%zu lines): %.0f ms end to end; "
              "kelvctl version in the bed %.0f ms; the server's zone listing alone (curl) %.0f ms\n",
              lines + 1, best, version, api);
  return 0;
}
