/*
 * Tests name handling, the API key file and the client's failure paths without a PowerDNS server,
 * and the address and resolver helpers of dns/query.hpp. Tests that use files create a ScopedRoot
 * before they ask paths for a location. Network failures come from loopback port 1, where no
 * server is expected, and from a UDP socket that is bound but never read.
 */
#include "dns/api.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/paths.hpp"
#include "dns/query.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dns {
namespace {

TEST(PDNSNames, RecordName) {
  struct {
    const char* name;
    const char* want;
  } cases[] = {{"www", "www.z."},  {"www.z", "www.z."}, {"WWW.Z", "WWW.Z."},         {"z", "z."},
               {"@", "z."},        {"", "z."},          {"host.other.", "host.other."}, {" a.b ", "a.b.z."},
               {"xz", "xz.z."}};
  for (const auto& c : cases) EXPECT_EQ(recordName("z.", c.name), c.want) << c.name;
}

TEST(PDNSNames, ZoneID) {
  EXPECT_EQ(zoneID("example.com"), "example.com.");
  EXPECT_EQ(zoneID("example.com."), "example.com.");
  // Classless reverse zones have a slash in their name; unescaped, it would split the zone into
  // two path segments.
  EXPECT_EQ(zoneID("0/24.2.0.192.in-addr.arpa"), "0%2F24.2.0.192.in-addr.arpa.");
  EXPECT_EQ(unfqdn("a.b."), "a.b");
  EXPECT_EQ(unfqdn("a.b"), "a.b");
}

TEST(PDNSNames, SameStrings) {
  EXPECT_TRUE(sameStrings({"b", "a"}, {"a", "b"}));
  EXPECT_FALSE(sameStrings({"A"}, {"a"}));
  // Repeated strings count: the lists hold the same distinct value but differ in length.
  EXPECT_FALSE(sameStrings({"a", "a"}, {"a"}));
  EXPECT_TRUE(sameStrings({}, {}));
}

TEST(PDNSAPIKey, MadeOnceWith24CharactersAndMode0600) {
  kelvra::testing::ScopedRoot root;
  std::string path = paths::Secrets() + "/pdns-api.key";
  auto key = pdnsAPIKey();
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->size(), 24u);
  // The file ends in a newline that the returned key lacks, so reading it back has to trim.
  EXPECT_EQ(kelvra::testing::ReadFile(path), *key + "\n");
  struct stat st{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(paths::Secrets().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The second call must read the stored key; making a new one would change the result.
  EXPECT_EQ(*pdnsAPIKey(), *key);
}

TEST(PDNSAPIKey, WhiteSpaceIsReplacedOtherErrorsAreNot) {
  kelvra::testing::ScopedRoot root;
  std::string path = paths::Secrets() + "/pdns-api.key";
  kelvra::testing::WriteFile(path, " \n\t");
  auto key = pdnsAPIKey();
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 24u);
  // A directory where the file should be is a read error, not a new key.
  unlink(path.c_str());
  mkdir(path.c_str(), 0700);
  EXPECT_FALSE(pdnsAPIKey());
}

TEST(PDNSAPIKey, ConcurrentFirstCallsEndWithOneKey) {
  kelvra::testing::ScopedRoot root;
  for (int round = 0; round < 20; ++round) {
    // Removing the file makes all eight threads first callers again, and twenty rounds give the
    // race more chances to show.
    unlink((paths::Secrets() + "/pdns-api.key").c_str());
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed. A
    // failure becomes "error", and the file comparison below catches the case where all eight fail
    // alike.
    for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { got[i] = pdnsAPIKey().value_or("error"); });
    for (auto& t : threads) t.join();
    for (const std::string& k : got) EXPECT_EQ(k, got[0]);
    EXPECT_EQ(kelvra::testing::ReadFile(paths::Secrets() + "/pdns-api.key"), got[0] + "\n");
  }
}

TEST(PDNSAPI, PortDefaultsToOneOnlyRootBinds) {
  kelvra::testing::ScopedRoot root;
  state::DNSState st;
  EXPECT_EQ(pdnsAPI(st)->base(), "http://127.0.0.1:953/api/v1/servers/localhost");
  st.APIPort = 9000;
  EXPECT_EQ(pdnsAPI(st)->base(), "http://127.0.0.1:9000/api/v1/servers/localhost");
}

TEST(PDNSAPI, RefusedConnectionCarriesTheHint) {
  kelvra::testing::ScopedRoot root;
  pdnsClient c("http://127.0.0.1:1/api/v1/servers/localhost", "k");
  auto zones = c.listZones();
  ASSERT_FALSE(zones);
  EXPECT_TRUE(zones.error().Message().starts_with("powerdns api: ")) << zones.error().Message();
  EXPECT_TRUE(zones.error().Message().ends_with(" (is pdns running? systemctl status pdns)"));
  // The same refused connection that listZones reports as an error is only false here.
  EXPECT_FALSE(c.zoneExists("example.com"));
  EXPECT_TRUE(c.patchRRsets("example.com", {}));  // nothing to send, nothing sent
}

TEST(PDNSAPI, WaitForAPIGivesUpWithTheLastError) {
  pdnsClient c("http://127.0.0.1:1/api/v1/servers/localhost", "k");
  auto start = std::chrono::steady_clock::now();
  auto r = c.waitForAPI(std::chrono::milliseconds(1200));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("PowerDNS API did not come up: powerdns api: "));
  EXPECT_GE(took, std::chrono::milliseconds(1200));
  // Attempts are 500 ms apart, so a limit of 1200 ms should end near 1500 ms; the bound leaves
  // room for a slow machine.
  EXPECT_LT(took, std::chrono::milliseconds(2500));
}

TEST(DNSQuery, ServerAddress) {
  EXPECT_EQ(serverAddress("192.0.2.1"), "192.0.2.1:53");
  EXPECT_EQ(serverAddress("192.0.2.1:5353"), "192.0.2.1:5353");
  // A bare IPv6 address is full of colons, so none may be read as a port separator; a port needs
  // the bracketed form.
  EXPECT_EQ(serverAddress("2001:db8::1"), "[2001:db8::1]:53");
  EXPECT_EQ(serverAddress("[2001:db8::1]:5300"), "[2001:db8::1]:5300");
  EXPECT_EQ(serverAddress("ns1.example.com"), "ns1.example.com:53");
}

TEST(DNSQuery, SystemResolverIsTheFirstNameserver) {
  kelvra::testing::ScopedRoot root;
  // No resolv.conf has been written yet, so this is the fallback.
  EXPECT_EQ(systemResolver(), "127.0.0.53");
  // "nameserverx" checks that the keyword is matched whole, and "# first" that a trailing comment
  // is not taken into the address.
  kelvra::testing::WriteFile(paths::At("/etc/resolv.conf"),
                             "# generated\nsearch example\nnameserverx 1.1.1.1\nnameserver 192.0.2.53 # first\n"
                             "nameserver 192.0.2.54\n");
  EXPECT_EQ(systemResolver(), "192.0.2.53");
  // The interface suffix after the percent sign is dropped from a link-local address.
  kelvra::testing::WriteFile(paths::At("/etc/resolv.conf"), "nameserver fe80::1%eth0\n");
  EXPECT_EQ(systemResolver(), "fe80::1");
  kelvra::testing::WriteFile(paths::At("/etc/resolv.conf"), "options edns0\n");
  EXPECT_EQ(systemResolver(), "127.0.0.53");
}

TEST(DNSQuery, SilentServerTimesOutWithinFiveSeconds) {
  // A UDP socket that never answers.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  // The socket was bound to port 0, so the kernel chose the port and it has to be asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  std::string server = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto start = std::chrono::steady_clock::now();
  auto r = queryAt(server, "example.com", "A");
  auto took = std::chrono::steady_clock::now() - start;
  // Closed before the assertions, so a failing one does not leak the socket.
  close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "query to " + server + ": i/o timeout");
  // The lower bound shows that the query waited for an answer instead of failing at once.
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::milliseconds(6000));
}

TEST(DNSQuery, TakeoverSerialWithoutSecondariesIsUnchanged) {
  state::DNSState st;
  // A default state names no secondaries, so there is no other serial to exceed and the proposed
  // one comes back.
  EXPECT_EQ(takeoverSerial(st, "example.com", 100), 100u);
  EXPECT_FALSE(checkZoneConflict(st, "example.com", {"ns1.example.com"}));
}

}  // namespace
}  // namespace kelvra::dns
