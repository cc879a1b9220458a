// One replication pass (the full window of 250 zones) against a live
// secondary: a real PowerDNS (Debian 12's 4.7, sqlite3) serving the same 250
// zones, over the daemon test bed's loopback. Then the same pass against a
// silent secondary (a socket that takes the queries and never answers), run
// on a short window and extrapolated: each zone costs one query time-out by
// design.
//   KELVRA_BUILD_DIR=build build/bench/dns_replication_bench
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#include "base/fmt.hpp"
#include "dns/replication_health.hpp"
#include "bed_setup.hpp"
#include "testsupport/bed.hpp"

namespace {

using kelvra::dns::publishedZone;

double seconds(const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  using kelvra::testing::Bed;
  Bed& bed = Bed::Shared();
  constexpr int kZones = 250;
  // Kept small because the wait grows with each zone; the result is scaled up to kZones at the
  // end.
  constexpr int kSilentWindow = 3;
  bed.WriteFile("/etc/pdns-benchrep/pdns.conf",
                "launch=gsqlite3\ngsqlite3-database=/var/lib/pdns-benchrep/pdns.sqlite3\nlocal-address=127.0.0.21\n"
                "socket-dir=/run/pdns-benchrep\nsecurity-poll-suffix=\n");
  // The old database is removed first, since the schema cannot create its tables twice.
  // last_insert_rowid() ties each SOA record to the domain inserted just before it, so the two
  // inserts must stay adjacent. The silent unit binds its port but never reads: with no socket
  // there, the kernel would reject queries at once instead of letting them time out.
  if (!kelvra::bench::setUpInBed(bed, 
      "mkdir -p /var/lib/pdns-benchrep /run/pdns-benchrep && rm -f /var/lib/pdns-benchrep/pdns.sqlite3 && "
      "python3 - <<'EOF'\n"
      "import sqlite3\n"
      "c = sqlite3.connect('/var/lib/pdns-benchrep/pdns.sqlite3')\n"
      "c.executescript(open('/usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql').read())\n"
      "for i in range(250):\n"
      "    name = 'zone%03d.example' % i\n"
      "    c.execute(\"INSERT INTO domains (name, type) VALUES (?, 'NATIVE')\", (name,))\n"
      "    c.execute(\"INSERT INTO records (domain_id, name, type, content, ttl) VALUES (last_insert_rowid(), ?, \"\n"
      "              \"'SOA', 'ns1.example. hostmaster.example. 2026010101 10800 3600 604800 3600', 3600)\", (name,))\n"
      "c.commit()\n"
      "EOF\n"
      "systemd-run --quiet --unit=pdns-benchrep /usr/sbin/pdns_server --guardian=no --daemon=no --disable-syslog "
      "--write-pid=no --config-dir=/etc/pdns-benchrep && "
      "systemd-run --quiet --unit=silent-secondary python3 -c 'import socket,time; s=socket.socket(socket.AF_INET, "
      "socket.SOCK_DGRAM); s.bind((\"127.0.0.22\", 53)); time.sleep(3600)'")) return 1;

  // Names and serial must match the rows inserted above; a higher serial here would make the live
  // secondary look outdated.
  std::vector<publishedZone> zones;
  for (int i = 0; i < kZones; i++)
    zones.push_back({kelvra::base::Sprintf("zone%03d.example.", static_cast<int64_t>(i)), 2026010101});
  bool up = false;
  // Up to 100 tries with 200 ms between them, so about 20 s plus the time of the queries. Both the
  // result and the value inside it must test true before the server counts as up.
  for (int i = 0; i < 100 && !up; i++) {
    auto soa = kelvra::dns::soaAt("127.0.0.21", "zone000.example");
    up = soa && *soa;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!up) {
    std::fprintf(stderr, "the secondary did not come up\n%s", bed.Diagnose("pdns-benchrep").c_str());
    return 1;
  }

  // One state per secondary keeps the passes apart, so the silent one's time-outs cannot leak into
  // the live figure, and Secondaries.at(0) is the peer meant in each.
  kelvra::state::DNSState live, silent;
  live.Mode = silent.Mode = "primary";
  live.AddSecondary("live.example", {"127.0.0.21"}, true, true, "", false);
  silent.AddSecondary("silent.example", {"127.0.0.22"}, true, true, "", false);
  kelvra::advisor::AdvisorReplication pass;
  double took = seconds([&] {
    pass = kelvra::dns::measureAgainst(nullptr, {}, live, zones, kelvra::dns::soaAt, kelvra::base::Time::Now());
  });
  // This reference points into pass, so it must be used before the second measurement assigns pass
  // again.
  const auto& peer = pass.Secondaries.at(0);
  std::printf("live secondary: %lld zones compared in %.3f s (%lld answered, %lld behind, %lld missing)\n",
              static_cast<long long>(pass.Zones), took, static_cast<long long>(peer.ZonesChecked),
              static_cast<long long>(peer.ZonesBehind), static_cast<long long>(peer.ZonesMissing));

  // Copies the first kSilentWindow zones, which must not exceed kZones.
  std::vector<publishedZone> few(zones.begin(), zones.begin() + kSilentWindow);
  took = seconds([&] {
    pass = kelvra::dns::measureAgainst(nullptr, {}, silent, few, kelvra::dns::soaAt, kelvra::base::Time::Now());
  });
  // took is a double, so the division keeps its fraction: 6 s for 3 zones gives 6 / 3 * 250 = 500
  // s.
  std::printf("silent secondary: %d zones in %.1f s (%s); a full window of %d: about %.0f s\n", kSilentWindow, took,
              pass.Secondaries.at(0).Error.c_str(), kZones, took / kSilentWindow * kZones);
  // The bed is shared, so stop both units; the silent one would otherwise hold its port for up to
  // an hour.
  bed.Sh("systemctl stop pdns-benchrep silent-secondary");
  return 0;
}
