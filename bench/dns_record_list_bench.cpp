// `kelvctl dns record list` end to end in the daemon test bed, against
// `curl` fetching the same zone from the API of the same server: the local
// PowerDNS (Debian 12's 4.7, sqlite3) holding a zone of 10,000 records in
// 6,000 rrsets. Median of 10 runs of each whole process (as the bed runs
// it, nsenter included).
//   KELVRA_BUILD_DIR=build build/bench/dns_record_list_bench
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/bed.hpp"

int main() {
  using kelvra::testing::Bed;
  Bed& bed = Bed::Shared();
  const std::string key = "recordlistbenchkey0123456789";
  bed.WriteFile("/etc/pdns-rl/pdns.conf",
                "launch=gsqlite3\ngsqlite3-database=/var/lib/pdns-rl/pdns.sqlite3\nlocal-address=127.0.0.2\n"
                "api=yes\napi-key=" + key + "\nwebserver=yes\nwebserver-address=127.0.0.1\nwebserver-port=953\n"
                "webserver-allow-from=127.0.0.0/8\nsocket-dir=/run/pdns-rl\nsecurity-poll-suffix=\n");
  bed.WriteFile("/etc/kelvra/node.yaml", "hostname: ns1.bench.test\nroles: [dns]\nipv4: 127.0.0.2\n");
  bed.WriteFile("/etc/kelvra/dns.yaml", "mode: primary\nnameservers: [ns1.bench.test]\napi_port: 953\n");
  bed.WriteFile("/etc/kelvra/secrets/pdns-api.key", key + "\n", 0600);
  // 3,000 names with an A and a TXT set each, the first 2,000 of each type
  // with two values: 10,000 records in 6,000 sets, besides SOA and NS.
  auto r = bed.Sh(
      "mkdir -p /var/lib/pdns-rl /run/pdns-rl && python3 - <<'EOF'\n"
      "import sqlite3\n"
      "c = sqlite3.connect('/var/lib/pdns-rl/pdns.sqlite3')\n"
      "c.executescript(open('/usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql').read())\n"
      "c.execute(\"INSERT INTO domains (id, name, type) VALUES (1, 'bench.test', 'MASTER')\")\n"
      "rows = [('bench.test', 'SOA', 'ns1.bench.test. hostmaster.bench.test. 1 10800 3600 604800 3600'),\n"
      "        ('bench.test', 'NS', 'ns1.bench.test.')]\n"
      "for i in range(3000):\n"
      "    n = 'host%04d.bench.test' % i\n"
      "    rows.append((n, 'A', '10.%d.%d.1' % (i // 256, i % 256)))\n"
      "    rows.append((n, 'TXT', '\"site-verification=%08d\"' % i))\n"
      "    if i < 2000:\n"
      "        rows.append((n, 'A', '10.%d.%d.2' % (i // 256, i % 256)))\n"
      "        rows.append((n, 'TXT', '\"v=spf1 -all\"'))\n"
      "c.executemany(\"INSERT INTO records (domain_id, name, type, content, ttl, prio, disabled, auth) \"\n"
      "              \"VALUES (1, ?, ?, ?, 300, 0, 0, 1)\", rows)\n"
      "c.commit()\n"
      "EOF\n"
      "chown -R pdns:pdns /var/lib/pdns-rl /run/pdns-rl && systemd-run --quiet --unit=pdns-rl /usr/sbin/pdns_server "
      "--guardian=no --daemon=no --disable-syslog --write-pid=no --config-dir=/etc/pdns-rl && "
      "for i in $(seq 100); do curl -sf -H 'X-API-Key: " + key +
      "' http://127.0.0.1:953/api/v1/servers/localhost >/dev/null && break; sleep 0.2; done");
  if (r.status != 0) {
    std::fprintf(stderr, "setup failed: %s%s\n", r.out.c_str(), r.err.c_str());
    return 1;
  }
  auto timed = [&](const std::vector<std::string>& argv, size_t* lines) {
    auto start = std::chrono::steady_clock::now();
    auto out = bed.Exec(argv);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (out.status != 0) {
      std::fprintf(stderr, "%s: %s%s\n", argv[0].c_str(), out.out.c_str(), out.err.c_str());
      std::exit(1);
    }
    if (lines) *lines = std::count(out.out.begin(), out.out.end(), '\n');
    return took.count();
  };
  auto median = [](std::vector<double> runs) {
    std::sort(runs.begin(), runs.end());
    return (runs[runs.size() / 2 - 1] + runs[runs.size() / 2]) / 2;
  };
  const std::vector<std::string> listArgs = {bed.Kelvctl(), "dns", "record", "list", "bench.test"};
  const std::vector<std::string> curlArgs = {"curl", "-sf", "-o", "/dev/null", "-H", "X-API-Key: " + key,
                                             "http://127.0.0.1:953/api/v1/servers/localhost/zones/bench.test."};
  const std::vector<std::string> versionArgs = {bed.Kelvctl(), "version"};
  const std::vector<std::string> noneArgs = {bed.Kelvctl(), "dns", "record", "list", "bench.test", "no-such-name"};
  // One unmeasured round warms the server; then the commands take turns, so
  // that a change in the machine's load falls on all of them alike.
  size_t lines = 0;
  timed(curlArgs, nullptr);
  timed(listArgs, &lines);
  std::vector<double> lists, curls, versions, nones;
  for (int i = 0; i < 10; i++) {
    lists.push_back(timed(listArgs, &lines));
    curls.push_back(timed(curlArgs, nullptr));
    versions.push_back(timed(versionArgs, nullptr));
    nones.push_back(timed(noneArgs, nullptr));
  }
  double list = median(lists), curl = median(curls), version = median(versions), none = median(nones);
  // What the bed adds to any command (version), and the same read with no
  // row shown.
  std::printf("dns record list of a zone of 10,000 records in 6,000 rrsets (%zu lines): %.0f ms end to end; curl of "
              "the same zone from the API %.0f ms; ratio %.2f. kelvctl version in the bed %.0f ms; the list with no "
              "row shown %.0f ms\n",
              lines + 1, list, curl, list / curl, version, none);
  return 0;
}
