// listZones of a real PowerDNS (Debian 12's 4.7, sqlite3) holding 20,000
// zones, over the daemon test bed's loopback.
//   KELVRA_BUILD_DIR=build build/bench/dns_listzones_bench
// Prints the whole call (request and decoding) and the decoding alone (the
// same body parsed and decoded into records), best of 5 each.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "base/json.hpp"
#include "dns/api.hpp"
#include "dns/httpc.hpp"
#include "bed_setup.hpp"
#include "testsupport/bed.hpp"

namespace {

// Starting from 1e18 lets the first run replace the initial value, and taking the minimum drops
// runs slowed by other load: 9, 7, 8, 7.5 and 12 ms give 7.
double best_ms(const std::function<void()>& fn) {
  double best = 1e18;
  for (int i = 0; i < 5; i++) {
    auto start = std::chrono::steady_clock::now();
    fn();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

}  // namespace

int main() {
  using kelvra::testing::Bed;
  Bed& bed = Bed::Shared();
  const std::string key = "benchkey0123456789abcdef";
  // The port and key set here must agree with the URL and key handed to the client below.
  bed.WriteFile("/etc/pdns-bench/pdns.conf",
                "launch=gsqlite3\ngsqlite3-database=/var/lib/pdns-bench/pdns.sqlite3\nlocal-address=127.0.0.2\n"
                "api=yes\napi-key=" + key + "\nwebserver=yes\nwebserver-address=127.0.0.1\nwebserver-port=8081\n"
                "webserver-allow-from=127.0.0.0/8\nsocket-dir=/run/pdns-bench\nsecurity-poll-suffix=\n");
  // The zones go straight into the database before the server starts. The quoted 'EOF' keeps the
  // shell from expanding anything in the Python text.
  if (!kelvra::bench::setUpInBed(bed, 
      "mkdir -p /var/lib/pdns-bench /run/pdns-bench && python3 - <<'EOF'\n"
      "import sqlite3\n"
      "c = sqlite3.connect('/var/lib/pdns-bench/pdns.sqlite3')\n"
      "c.executescript(open('/usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql').read())\n"
      "c.executemany(\"INSERT INTO domains (name, type, account) VALUES (?, 'NATIVE', 'acct')\",\n"
      "              [('zone%05d.example' % i,) for i in range(20000)])\n"
      "c.commit()\n"
      "EOF\n"
      "systemd-run --quiet --unit=pdns-bench /usr/sbin/pdns_server --guardian=no --daemon=no --disable-syslog "
      "--write-pid=no --config-dir=/etc/pdns-bench")) return 1;
  kelvra::dns::pdnsClient c("http://127.0.0.1:8081/api/v1/servers/localhost", key);
  // systemd-run can return before the API listens, so wait here; otherwise the first timed call
  // could meet a closed port.
  if (!c.waitForAPI(std::chrono::seconds(20))) return 1;

  size_t count = 0;
  double whole = best_ms([&] { count = c.listZones()->size(); });
  // Fetch the listing once more by hand, outside any timing, to keep the raw body that the
  // decoding runs share.
  kelvra::dns::HTTPRequest req;
  req.url = c.base() + "/zones";
  req.headers.emplace_back("X-API-Key", key);
  std::string body = kelvra::dns::httpDo(req)->body;
  // The vector is new in each run, so its growth and the freeing of its records count towards the
  // decoding time.
  double parse = best_ms([&] {
    std::vector<kelvra::dns::pdnsZone> zones;
    (void)kelvra::base::UnmarshalJSON(body, zones);
  });
  // The share compares two separate minima: 200 ms whole and 50 ms decoding print 25%.
  std::printf("listZones of %zu zones (%zu bytes): %.1f ms; decoding alone %.1f ms (%.0f%%)\n", count, body.size(),
              whole, parse, 100 * parse / whole);
  return 0;
}
