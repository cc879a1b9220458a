// Test-only: what the zone bed tests share to run PowerDNS servers of their
// own in the daemon test bed and to reach them from the test process.
// Never included by shipped code.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/paths.hpp"
#include "testsupport/bed.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::zone::testing {

inline constexpr const char* kPDNSRun =
    "/usr/sbin/pdns_server --guardian=no --daemon=no --disable-syslog --write-pid=no";

// The configuration of a server named `name`: sqlite3 under
// /var/lib/pdns-<name>, DNS on `dns`, the API on 127.0.0.1:`api`, zone
// transfers to `axfr`.
inline std::string pdnsConf(const std::string& name, const std::string& dns, int api, const std::string& key,
                            const std::string& axfr = "127.0.0.0/8") {
  return "launch=gsqlite3\ngsqlite3-database=/var/lib/pdns-" + name + "/pdns.sqlite3\ngsqlite3-dnssec=yes\n" +
         "local-address=" + dns + "\nlocal-port=53\napi=yes\napi-key=" + key +
         "\nwebserver=yes\nwebserver-address=127.0.0.1\nwebserver-port=" + std::to_string(api) +
         "\nwebserver-allow-from=127.0.0.0/8\nsocket-dir=/run/pdns-" + name +
         "\nprimary=yes\nallow-axfr-ips=" + axfr + "\nsecurity-poll-suffix=\n";
}

// The shell steps that give the server an empty database.
inline std::string pdnsPrepare(const std::string& name) {
  return "mkdir -p /var/lib/pdns-" + name + " /run/pdns-" + name + " && rm -f /var/lib/pdns-" + name +
         "/pdns.sqlite3 && sqlite3 /var/lib/pdns-" + name +
         "/pdns.sqlite3 < /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql && chown -R pdns:pdns "
         "/var/lib/pdns-" + name + " /run/pdns-" + name;
}

// Moves the calling thread into the bed's network namespace, where its
// servers listen on loopback.
inline void joinBedNetwork() {
  std::string leader = std::to_string(kelvra::testing::Bed::Shared().Leader());
  int fd = open(("/proc/" + leader + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
  close(fd);
}

// While it lives, the calling thread is in the bed's network namespace
// (joinBedNetwork, whose failures are the test's); then it is back in its
// own.
class InBedNetwork {
 public:
  InBedNetwork() : home_(::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(home_, 0);
    if (home_ >= 0) joinBedNetwork();
  }
  ~InBedNetwork() {
    if (home_ < 0) return;
    (void)::setns(home_, CLONE_NEWNET);
    ::close(home_);
  }
  InBedNetwork(const InBedNetwork&) = delete;
  InBedNetwork& operator=(const InBedNetwork&) = delete;

 private:
  int home_;
};

// The records of a dns primary, in the test's state root, whose PowerDNS
// API answers on 127.0.0.1:`api` with `key`: node.yaml with the dns and web
// roles, dns.yaml and the API key.
inline void writeDNSPrimary(int api, const std::string& key) {
  kelvra::testing::WriteFile(paths::Etc() + "/node.yaml",
                             "hostname: node1.example.net\nroles: [dns, web]\nipv4: 198.51.100.7\n");
  kelvra::testing::WriteFile(
      paths::Etc() + "/dns.yaml",
      "mode: primary\nnameservers: [ns1.example.net, ns2.example.net]\nsoa_contact: hostmaster@example.net\n"
      "ttl: 600\ndnssec: false\napi_port: " + std::to_string(api) + "\n");
  kelvra::testing::WriteFile(paths::Secrets() + "/pdns-api.key", key);
}

// Puts bridges first on PATH: `pdnsutil` runs the bed's tool on `configDir`,
// logging each call to <dir>/pdnsutil.log and failing a step whose file
// <dir>/fail-<first word> exists; `pdns_server` runs the bed's;
// `resolvectl` does nothing. Then joins the bed's network namespace.
inline void bridgeIntoBed(const std::string& dir, const std::string& configDir) {
  std::string leader = std::to_string(kelvra::testing::Bed::Shared().Leader());
  kelvra::testing::WriteFile(dir + "/pdnsutil", "#!/bin/sh\necho \"$*\" >> " + dir + "/pdnsutil.log\n[ -e \"" + dir +
                                                    "/fail-$1\" ] && exit 1\nexec nsenter -t " + leader +
                                                    " -a /usr/bin/pdnsutil --config-dir=" + configDir + " \"$@\"\n");
  kelvra::testing::WriteFile(dir + "/pdns_server",
                             "#!/bin/sh\nexec nsenter -t " + leader + " -a /usr/sbin/pdns_server \"$@\"\n");
  kelvra::testing::WriteFile(dir + "/resolvectl", "#!/bin/sh\nexit 0\n");
  for (const char* f : {"/pdnsutil", "/pdns_server", "/resolvectl"}) ::chmod((dir + f).c_str(), 0755);
  const char* path = std::getenv("PATH");
  setenv("PATH", (dir + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
  joinBedNetwork();
}

// dig +short of the server, without recursion, its lines sorted (a server
// may rotate a set's records).
inline std::string digSorted(const std::string& server, const std::string& name, const std::string& type) {
  auto r = kelvra::testing::Bed::Shared().Exec({"dig", "+short", "+norec", "@" + server, name, type});
  std::vector<std::string> lines;
  std::string line;
  for (char c : r.out)
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace kelvra::zone::testing
