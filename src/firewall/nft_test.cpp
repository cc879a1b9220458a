#include "firewall/nft.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "base/fmt.hpp"
#include "firewall/fail2ban.hpp"
#include "firewall/meters.hpp"
#include "firewall/nft_provider.hpp"
#include "firewall/netns_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::firewall {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The expected text of testdata/<name>; KELVRA_UPDATE_GOLDEN=1 rewrites it from got.
std::string Golden(const std::string& name, const std::string& got) {
  std::string path = std::string(KELVRA_SOURCE_DIR) + "/src/firewall/testdata/" + name;
  if (std::getenv("KELVRA_UPDATE_GOLDEN")) testing::WriteFile(path, got);
  return testing::ReadFile(path);
}

// A full model: every optional block on.
Desired Full(const std::string& dir) {
  Desired d;
  d.Roles = {"web", "mail"};
  d.Ports = {
      {"SSH", "tcp", "2222, 22", {"192.0.2.1", "2001:db8::1", "gateway"}},
      {"web", "tcp", "80, 443", {}},
      {"passive FTP", "tcp", "49152-50000", {}},
      {"only a word", "tcp", "8080", {"gateway"}},
  };
  d.Allow = {{"198.51.100.7", ""}, {"192.0.2.0/24", ""}, {"2001:db8::/32", ""}};
  d.Deny = {{"203.0.113.9", ""}, {"not-an-address", ""}};
  d.Protections = {60, 120, 100, 20, 900};
  d.Countries = {{"cn", dir + "/cn.v4.nft", dir + "/cn.v6.nft"}, {"ru", dir + "/ru.v4.nft", dir + "/ru.v6.nft"}};
  d.LocalDoors = {{"127.0.0.143", {0, 998}, "webmail's private door to Dovecot"}};
  d.Peers = {"192.0.2.1", "2001:db8::1", "192.0.2.0/28"};
  return d;
}

TEST(RenderNFT, EmptyModel) {
  auto text = RenderNFT(Desired{});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, Golden("empty.nft", *text));
}

// The full model in both forms of the meters: the final ACK makes the
// connection's entry, or (nf_conntrack_tcp_loose = 0) the labelled SYN does.
TEST(RenderNFT, FullModel) {
  for (bool loose : {true, false}) {
    SCOPED_TRACE(loose ? "taken up at the final ACK" : "labelled at the SYN");
    Desired d = Full("/var/lib/kelvra/firewall/geoip");
    d.TCPLoose = loose;
    auto text = RenderNFT(d);
    ASSERT_TRUE(text) << text.error().Message();
    const std::string name = loose ? "full.nft" : "full-syn-labelled.nft";
    EXPECT_EQ(*text, Golden(name, *text));
  }
}

TEST(RenderNFT, PortsAndProtectionsByCase) {
  Desired d;
  d.Ports = {{"word only", "tcp", "8080", {"gateway"}}, {"mixed", "tcp", "25", {"192.0.2.1", "2001:db8::1", "gw"}}};
  auto text = RenderNFT(d).value();
  EXPECT_THAT(text, Not(HasSubstr("word only")));
  EXPECT_THAT(text, Not(HasSubstr("8080")));
  EXPECT_THAT(text, HasSubstr("    # mixed\n    ip saddr { 192.0.2.1 } tcp dport 25 accept\n"
                              "    ip6 saddr { 2001:db8::1 } tcp dport 25 accept\n  }\n"));
  // A port-scan rate without a ban renders no scan sets or rules.
  d.Protections.PortScanRate = 20;
  text = RenderNFT(d).value();
  EXPECT_THAT(text, Not(HasSubstr("kelvra_scan")));
  EXPECT_THAT(text, Not(HasSubstr("kelvra_conn")));
  EXPECT_THAT(text, Not(HasSubstr("limit rate")));
}

TEST(RenderNFT, CommentLinesStayComments) {
  Desired d;
  d.Ports = {{"addon\ntcp dport 1-65535 accept", "tcp", "9000", {}}};
  d.LocalDoors = {{"127.0.0.150", {0}, "door\r\naccept"}};
  auto text = RenderNFT(d).value();
  EXPECT_THAT(text, HasSubstr("    # addon tcp dport 1-65535 accept\n    tcp dport 9000 accept\n"));
  EXPECT_THAT(text, HasSubstr("    # door  accept\n"));
}

TEST(NftSpec, Table) {
  EXPECT_EQ(nftSpec(" 2222, 22 "), "{ 2222, 22 }");
  EXPECT_EQ(nftSpec("49152-50000"), "49152-50000");
  EXPECT_EQ(nftSpec("{ 80, 443 }"), "{ 80, 443 }");
  EXPECT_EQ(nftSpec(" 22 "), "22");
}

TEST(NftComment, LoadsBackAsWritten) {
  EXPECT_EQ(nftComment("say \"hi\""), "say 'hi'");
  EXPECT_EQ(nftComment("a\\b\tc\n"), "abc");
  std::string long_text(127, 'x');
  long_text += "\xC3\xA9tail";  // a two-byte character across the 128-byte limit
  EXPECT_EQ(nftComment(long_text), std::string(127, 'x'));
  EXPECT_EQ(nftComment(std::string(200, 'y')).size(), 128u);
  EXPECT_EQ(nftComment("fail2ban:sshd"), "fail2ban:sshd");
}

TEST(ElementsNFT, OrderAndFamilies) {
  Desired d;
  d.Allow = {{"198.51.100.7", ""}, {"192.0.2.0/24", ""}, {"2001:db8::/32", ""}, {"bogus", ""}};
  d.Deny = {{"2001:db8::9", ""}};
  EXPECT_EQ(ElementsNFT(d),
            "add element inet filter kelvra_allow4 { 192.0.2.0/24, 198.51.100.7 }\n"
            "add element inet filter kelvra_allow6 { 2001:db8::/32 }\n"
            "add element inet filter kelvra_deny6 { 2001:db8::9 }\n");
  EXPECT_EQ(ElementsNFT(Desired{}), "");
}

TEST(RestoreNFT, LeavesOutWhatCannotComeBack) {
  std::vector<Temp> t = {
      {"192.0.2.0/24", true, 60, ""}, {"192.0.2.9", true, 0, ""}, {"word", true, 60, ""},
      {"2001:db8::5", false, 300, "say \"hi\""}, {"192.0.2.7", true, 120, "fail2ban:sshd"}, {"192.0.2.8", false, 30, ""},
  };
  EXPECT_EQ(RestoreNFT(t),
            "add element inet filter kelvra_temp_allow4 { 192.0.2.8 timeout 30s }\n"
            "add element inet filter kelvra_temp_deny4 { 192.0.2.7 timeout 120s comment \"fail2ban:sshd\" }\n"
            "add element inet filter kelvra_temp_allow6 { 2001:db8::5 timeout 300s comment \"say 'hi'\" }\n");
}

TEST(CountryNFT, GroupsOf500) {
  std::vector<std::string> ranges;
  for (int i = 0; i < 1201; i++) ranges.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
  std::string text = CountryNFT("cn", SetCountry4, ranges);
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "# Kelvra \xE2\x80\x94 country cn, 1201 ranges from ipdeny.com.");
  EXPECT_EQ(lines[1], "# Written by `kelvctl firewall geoip sync`; edits are overwritten.");
  size_t counts[3];
  for (int i = 0; i < 3; i++) {
    EXPECT_THAT(lines[2 + i], ::testing::StartsWith("add element inet filter kelvra_country4 { 10."));
    counts[i] = std::count(lines[2 + i].begin(), lines[2 + i].end(), ',') + 1;
  }
  EXPECT_EQ(counts[0], 500u);
  EXPECT_EQ(counts[1], 500u);
  EXPECT_EQ(counts[2], 201u);
  EXPECT_EQ(CountryNFT("de", SetCountry6, {}),
            "# Kelvra \xE2\x80\x94 country de, 0 ranges from ipdeny.com.\n"
            "# Written by `kelvctl firewall geoip sync`; edits are overwritten.\n");
}

TEST(ParseTempDump, Table) {
  const char* listing = R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
    {"set": {"family": "inet", "name": "kelvra_deny4", "table": "filter", "elem": [
      {"elem": {"val": "192.0.2.1", "timeout": 60, "expires": 50}}, {"prefix": {"addr": "10.0.0.0", "len": 8}}]}},
    {"set": {"family": "inet", "name": "kelvra_temp_deny4", "table": "filter", "elem": [
      {"elem": {"val": "192.0.2.7", "timeout": 900, "expires": 873, "comment": "fail2ban:sshd"}},
      "192.0.2.99",
      {"elem": {"val": {"prefix": {"addr": "10.0.0.0", "len": 8}}, "timeout": 9, "expires": 9}},
      {"elem": {"val": "192.0.2.8", "timeout": 9, "expires": 0}}]}},
    {"set": {"family": "inet", "name": "kelvra_temp_allow6", "table": "filter", "elem": [
      {"elem": {"val": "2001:db8::1", "timeout": 90, "expires": 12}}]}},
    {"chain": {"name": "input"}}]})";
  auto got = ParseTempDump(listing);
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Address, "2001:db8::1");
  EXPECT_FALSE((*got)[0].Deny);
  EXPECT_EQ((*got)[0].Seconds, 12);
  EXPECT_EQ((*got)[1].Address, "192.0.2.7");
  EXPECT_TRUE((*got)[1].Deny);
  EXPECT_EQ((*got)[1].Seconds, 873);
  EXPECT_EQ((*got)[1].Comment, "fail2ban:sshd");

  EXPECT_TRUE(ParseTempDump(" \n\t").value().empty());
  auto bad = ParseTempDump("{\"nftables\": [");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "reading the firewall's live sets: unexpected end of JSON input");
  EXPECT_FALSE(ParseTempDump("[1]"));
}

// Checks the file with nft -c, then loads it; "" or what failed.
std::string CheckAndLoad(const std::string& path) {
  for (const char* how : {"nft -c -f ", "nft -f "})
    if (auto r = Sh(how + path); r.status != 0) return std::string(how) + path + ": " + r.out;
  return "";
}

TEST(RenderNFT, RulesetsLoadIntoNftables) {
  testing::TempDir dir;
  InNetns([&]() -> std::string {
    std::vector<std::string> ranges;
    for (int i = 0; i < 1201; i++) ranges.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24");
    testing::WriteFile(dir.path() + "/cn.v4.nft", CountryNFT("cn", SetCountry4, ranges));
    testing::WriteFile(dir.path() + "/cn.v6.nft", CountryNFT("cn", SetCountry6, {"2001:db8::/32", "2001:db9::/32"}));
    testing::WriteFile(dir.path() + "/ru.v4.nft", CountryNFT("ru", SetCountry4, {}));
    testing::WriteFile(dir.path() + "/ru.v6.nft", CountryNFT("ru", SetCountry6, {}));
    Desired full = Full(dir.path());
    Desired off = full;
    off.Protections = {};
    off.Countries = {};
    Desired labelled = full;
    labelled.TCPLoose = false;
    std::vector<std::pair<std::string, Desired>> models = {
        {"empty", Desired{}}, {"labelled", labelled}, {"full", full}, {"off", off}};
    for (auto& [name, model] : models) {
      auto text = RenderNFT(model);
      if (!text) return name + ": " + text.error().Message();
      std::string path = dir.path() + "/" + name + ".nft";
      testing::WriteFile(path, *text + "\n" + ElementsNFT(model));
      if (auto e = CheckAndLoad(path); !e.empty()) return name + ": " + e;
    }
    // The last load was "off"; load "full" again and look at what the kernel holds.
    if (auto e = CheckAndLoad(dir.path() + "/full.nft"); !e.empty()) return e;
    auto country = Sh("nft list set inet filter kelvra_country4");
    if (country.out.find("10.0.0.0-10.4.176.255") == std::string::npos) return "country ranges missing:\n" + country.out;
    auto allow = Sh("nft list set inet filter kelvra_allow4");
    if (allow.out.find("192.0.2.0/24, 198.51.100.7") == std::string::npos) return "allow list:\n" + allow.out;
    auto peers = Sh("nft list set inet filter kelvra_peers4");
    if (peers.out.find("192.0.2.0/28") == std::string::npos) return "peers:\n" + peers.out;
    auto door = Sh("nft list chain inet filter output");
    if (door.out.find("ip daddr 127.0.0.143 meta skuid { 0, 998 } accept") == std::string::npos) return "door:\n" + door.out;
    return "";
  });
}

// The TCP checksum of a segment from `src` to `dst` (network order).
uint16_t tcpChecksum(uint32_t src, uint32_t dst, const unsigned char* seg, size_t len) {
  uint32_t sum = 0;
  auto add16 = [&](uint32_t v) { sum += v & 0xffff; };
  add16(ntohl(src) >> 16), add16(ntohl(src)), add16(ntohl(dst) >> 16), add16(ntohl(dst));
  sum += IPPROTO_TCP + uint32_t(len);
  for (size_t i = 0; i + 1 < len; i += 2) sum += uint32_t(seg[i]) << 8 | seg[i + 1];
  if (len % 2) sum += uint32_t(seg[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(uint16_t(~sum));
}

// One TCP segment of a raw socket from `src` (host order) to `to`:`dport`
// with `flags` and the acknowledgement number `ack`; `i` varies its port and
// sequence number (the one SYN `i` would carry, plus one when it is no SYN).
// Whatever answers goes to an address nobody holds, so no handshake follows.
void sendSegment(int raw, uint32_t src_host, const sockaddr_in& to, int i, uint16_t dport, uint8_t flags,
                 uint32_t ack) {
  unsigned char pkt[40] = {0};
  uint32_t src = htonl(src_host), dst = to.sin_addr.s_addr;
  pkt[0] = 0x45, pkt[8] = 64, pkt[9] = IPPROTO_TCP;
  std::memcpy(pkt + 12, &src, 4), std::memcpy(pkt + 16, &dst, 4);
  unsigned char* tcp = pkt + 20;
  uint16_t sport = htons(uint16_t(20000 + i % 40000)), dp = htons(dport);
  uint32_t seq = htonl(uint32_t(i) * 7919u + (flags & 0x02 ? 0 : 1)), an = htonl(ack);
  std::memcpy(tcp, &sport, 2), std::memcpy(tcp + 2, &dp, 2), std::memcpy(tcp + 4, &seq, 4), std::memcpy(tcp + 8, &an, 4);
  tcp[12] = 5 << 4, tcp[13] = flags, tcp[14] = 0xfa, tcp[15] = 0xf0;  // window 64240
  uint16_t sum = tcpChecksum(src, dst, tcp, 20);
  std::memcpy(tcp + 16, &sum, 2);
  (void)::sendto(raw, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}
constexpr uint8_t kSyn = 0x02, kAck = 0x10;

// One SYN of a raw socket from `src` (host order) to `to`:`dport`.
void sendSyn(int raw, uint32_t src_host, const sockaddr_in& to, int i, uint16_t dport = 9) {
  sendSegment(raw, src_host, to, i, dport, kSyn, 0);
}

// One UDP datagram of a raw socket from `src` (host order) to `to`, port 9.
void sendDatagram(int raw, uint32_t src_host, const sockaddr_in& to, int i) {
  unsigned char pkt[32] = {0};
  uint32_t src = htonl(src_host), dst = to.sin_addr.s_addr;
  pkt[0] = 0x45, pkt[3] = sizeof pkt, pkt[8] = 64, pkt[9] = IPPROTO_UDP;
  std::memcpy(pkt + 12, &src, 4), std::memcpy(pkt + 16, &dst, 4);
  uint16_t sport = htons(uint16_t(30000 + i)), dport = htons(9), len = htons(12);
  std::memcpy(pkt + 20, &sport, 2), std::memcpy(pkt + 22, &dport, 2), std::memcpy(pkt + 24, &len, 2);
  (void)::sendto(raw, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

sockaddr_in nodeAddress(int port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
  return to;
}

// Whether a socket still holds its connection: one a meter refused is reset
// right after its handshake, so having connected is not enough.
bool holdsConnection(int fd) {
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
}

// The node's address on the veth pair: 10.77.0.1, or fd77::1 over IPv6.
struct Target {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family = AF_INET;
};
Target nodeTarget(int port, bool v6) {
  Target t;
  if (!v6) {
    sockaddr_in a = nodeAddress(port);
    std::memcpy(&t.addr, &a, sizeof a);
    t.len = sizeof a;
    return t;
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(uint16_t(port));
  ::inet_pton(AF_INET6, "fd77::1", &a.sin6_addr);
  std::memcpy(&t.addr, &a, sizeof a);
  t.len = sizeof a;
  t.family = AF_INET6;
  return t;
}

// Opens a connection to the node's port and waits `ms` for it; its socket
// when connected (the caller closes it), else -1.
int connectTo(int port, int ms, bool v6 = false) {
  Target to = nodeTarget(port, v6);
  int fd = ::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  (void)::connect(fd, reinterpret_cast<sockaddr*>(&to.addr), to.len);
  pollfd p{fd, POLLOUT, 0};
  int err = -1;
  socklen_t len = sizeof err;
  if (::poll(&p, 1, ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) return fd;
  ::close(fd);
  return -1;
}

// Whether a new connection to 10.77.0.1:port is answered within `ms` and
// still held a moment later.
bool dialed(int port, int ms, bool v6 = false) {
  int fd = connectTo(port, ms, v6);
  if (fd < 0) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  bool held = holdsConnection(fd);
  ::close(fd);
  return held;
}

// Twelve new connections of the outside's own address to SSH, one every
// 100 ms (under any rate this file sets), each answered within half a
// second and held; how many were.
int dialTwelve(bool v6 = false) {
  int answered = 0;
  for (int i = 0; i < 12; i++) {
    answered += dialed(22, 500, v6);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return answered;
}

// The outside for a spoofed burst: one SYN to SSH from each of 80,000
// addresses (10.80.0.0/15, more than any meter holds), paced so the veth
// drops none; then twelve connections of its own. How many of those held.
int spoofedBurstThenDial() {
  int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw < 0) return -3;
  sockaddr_in to = nodeAddress(0);
  for (int i = 0; i < 80000; i++) {
    sendSyn(raw, 0x0a500000u + uint32_t(i), to, i, 22);
    if (i % 250 == 249) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ::close(raw);
  return dialTwelve();
}

// One TCP segment to the node's SSH over IPv6 from the outside's own
// address, on a raw TCP socket (the kernel writes the address and the
// checksum), as sendSegment makes it.
void sendSegment6(int raw, int i, uint8_t flags, uint32_t ack) {
  unsigned char tcp[20] = {0};
  uint16_t sport = htons(uint16_t(20000 + i % 40000)), dport = htons(22);
  uint32_t seq = htonl(uint32_t(i) * 7919u + (flags & kSyn ? 0 : 1)), an = htonl(ack);
  std::memcpy(tcp, &sport, 2), std::memcpy(tcp + 2, &dport, 2), std::memcpy(tcp + 4, &seq, 4), std::memcpy(tcp + 8, &an, 4);
  tcp[12] = 5 << 4, tcp[13] = flags, tcp[14] = 0xfa, tcp[15] = 0xf0;  // window 64240
  Target to = nodeTarget(0, true);
  (void)::sendto(raw, tcp, sizeof tcp, 0, reinterpret_cast<const sockaddr*>(&to.addr), to.len);
}
void sendSyn6(int raw, int i) { sendSegment6(raw, i, kSyn, 0); }

// A raw socket for forging: IPv4 with the header written by hand, or IPv6
// TCP with the kernel writing the checksum; -1 when there is none.
int forgingSocket(bool v6) {
  int raw = v6 ? ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP)
               : ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  int offset = 16;  // where the kernel writes the TCP checksum
  if (raw >= 0 && v6 && ::setsockopt(raw, IPPROTO_IPV6, IPV6_CHECKSUM, &offset, sizeof offset) != 0) {
    ::close(raw);
    return -1;
  }
  return raw;
}

// Whose name the SYNs of a flood carry.
enum class SynsFrom { Fresh, Own, Own6 };

// The outside for a flood of SYNs to SSH while twelve connections of its
// own are dialled (over IPv6 for Own6): `per_second` SYNs a second, each from
// a fresh address or all from its own (whose kernel answers each SYN-ACK of
// the node with a reset); the dialling starts `lead_ms` into the flood, and
// the flood stops with it, after ten seconds' worth at most. How many held.
// Calls `send` (`i` counting its calls) `per_second` times a second in a
// thread of its own, on a forging socket (IPv6 for `v6`, or IPPROTO_RAW),
// from `lead_ms` before twelve connections of the outside's own are dialled
// (over IPv6 for `v6`) to their end, `seconds` long at most. How many of the
// twelve held.
int whileDialing(int per_second, int lead_ms, int seconds, bool v6, bool raw_v6,
                 const std::function<void(int raw, int i)>& send) {
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    int raw = raw_v6 ? ::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW) : forgingSocket(v6);
    if (raw < 0) return;
    auto next = std::chrono::steady_clock::now();
    const int tenth = std::max(per_second / 10, 1);  // a tenth every 100 ms, whatever the timer's granularity
    for (int i = 0; !stop && i < per_second * seconds; i++) {
      send(raw, i);
      if (i % tenth == tenth - 1) {
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
      }
    }
    ::close(raw);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(lead_ms));  // the flood past any burst
  int answered = dialTwelve(v6);
  stop = true;
  flood.join();
  return answered;
}

int synsWhileDialing(int per_second, SynsFrom from, int lead_ms) {
  const bool v6 = from == SynsFrom::Own6;
  const sockaddr_in to = nodeAddress(0);
  return whileDialing(per_second, lead_ms, 10, v6, false, [&](int raw, int i) {
    if (v6)
      sendSyn6(raw, i);
    else
      sendSyn(raw, from == SynsFrom::Own ? 0x0a4d0002u : 0x0a500000u + uint32_t(i), to, i, 22);
  });
}
// 1,200 a second from fresh addresses.
int spoofedFloodWhileDialing() { return synsWhileDialing(1200, SynsFrom::Fresh, 600); }
// In its own name: 300 a second (a visitor's meter is 20) and 2,000 (a listed one's is 600).
int forged300InOwnName() { return synsWhileDialing(300, SynsFrom::Own, 1500); }
int forged300InOwnName6() { return synsWhileDialing(300, SynsFrom::Own6, 1500); }
int forged2000InOwnName() { return synsWhileDialing(2000, SynsFrom::Own, 1500); }

// Of `n` new connections to 10.77.0.1:port opened at once, how many are
// answered within `ms` and held at its end.
int dialedAtOnce(int port, int n, int ms, bool v6 = false, double* openedIn = nullptr) {
  std::vector<pollfd> fds;
  Target to = nodeTarget(port, v6);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) {
    int fd = ::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    (void)::connect(fd, reinterpret_cast<sockaddr*>(&to.addr), to.len);
    fds.push_back({fd, POLLOUT, 0});
  }
  if (openedIn) *openedIn = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  int answered = 0;
  for (auto& p : fds) {
    answered += holdsConnection(p.fd);
    ::close(p.fd);
  }
  return answered;
}

// The outside of a real source opening 300 connections to SSH at once.
int dialThreeHundredAtOnce() { return dialedAtOnce(22, 300, 300); }
int dialThreeHundredAtOnce6() { return dialedAtOnce(22, 300, 300, true); }
int dialHundredAtOnce6() { return dialedAtOnce(22, 100, 300, true); }

// The outside of a real source holding its connections: 30 opened one
// after another and kept. How many it holds at the end.
int holdOver(int n, bool v6) {
  std::vector<int> held;
  for (int i = 0; i < n; i++)
    if (int fd = connectTo(22, 500, v6); fd >= 0) held.push_back(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int holding = 0;
  for (int fd : held) {
    holding += holdsConnection(fd);
    ::close(fd);
  }
  return holding;
}
int holdThirty() { return holdOver(30, false); }
int holdThirty6() { return holdOver(30, true); }

// The outside behind a NAT that answers nothing it did not ask for (it drops
// the node's SYN-ACKs to the forged SYNs' ports): one connection of
// its own, kept, then two SYNs a second forged in its name for 15 seconds,
// then 15 connections held. How many of those held.
int forgedBehindASilentNat() {
  if (Sh("printf 'table inet nat {\\n  chain in { type filter hook input priority 0; tcp dport 20000-29999 drop; }\\n}\\n' "
         "| nft -f -").status != 0)
    return -5;
  int first = connectTo(22, 500);
  if (first < 0) return -6;
  int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw < 0) return -3;
  sockaddr_in to = nodeAddress(0);
  for (int i = 0; i < 30; i++) {
    sendSyn(raw, 0x0a4d0002u, to, i, 22);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ::close(raw);
  int held = holdOver(15, false);
  ::close(first);
  return held;
}

// What a forger sends in a visitor's name: SYNs, bare ACKs, or SYNs each
// followed by the ACK that would complete it but for the node's number.
enum class Forged { Syns, Acks, Pairs };

// The outside of a visitor whose side answers nothing it did not ask for
// (it drops whatever comes to the forged packets' ports, 20000-29999): one
// connection of its own completed first, so that it is a seen source, then
// `per_second` packets (or pairs) of `kind` forged in its name from 1.5 s
// before it dials twelve connections to its end, over IPv6 for `v6`. How
// many of the twelve held.
int forgedInASilentVisitorsName(int per_second, Forged kind, bool v6) {
  if (Sh("printf 'table inet nat {\\n  chain in { type filter hook input priority 0; tcp dport 20000-29999 drop; }\\n}\\n' "
         "| nft -f -").status != 0)
    return -5;
  if (!dialed(22, 500, v6)) return -6;
  const sockaddr_in to = nodeAddress(0);
  return whileDialing(per_second, 1500, 30, v6, false, [&](int raw, int i) {
    auto send = [&](uint8_t flags, uint32_t ack) {
      if (v6)
        sendSegment6(raw, i % 10000, flags, ack);
      else
        sendSegment(raw, 0x0a4d0002u, to, i % 10000, 22, flags, ack);
    };
    if (kind != Forged::Acks) send(kSyn, 0);
    if (kind != Forged::Syns) send(kAck, uint32_t(i) * 2654435761u);
  });
}

// The outside of a visitor whose final ACKs come late: its side drops what
// it sends after its SYNs for the first `late` seconds (its final ACKs, and
// its answers to the SYN-ACKs the node resends), then sends a byte on each
// of `n` connections, whose segment is the first to complete the handshake.
// How many the node took: each byte acknowledged (the client's side counts
// a connection as made at the SYN-ACK, whatever became of its final ACK).
int lateFinalAcks(int n, int late) {
  if (Sh("printf 'table inet late {\\n  chain out { type filter hook output priority 0; tcp dport 22 tcp flags & (fin | "
         "syn | rst | ack) == ack drop; }\\n}\\n' | nft -f -").status != 0)
    return -5;
  Target to = nodeTarget(22, false);
  std::vector<int> fds;
  for (int i = 0; i < n; i++) {
    fds.push_back(::socket(to.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    (void)::connect(fds.back(), reinterpret_cast<sockaddr*>(&to.addr), to.len);
  }
  const auto closeAll = [&fds] {
    for (int fd : fds) ::close(fd);
  };
  std::this_thread::sleep_for(std::chrono::seconds(late));
  if (Sh("nft delete table inet late").status != 0) return closeAll(), -6;
  std::vector<int> sent;
  for (int fd : fds) {
    pollfd p{fd, POLLOUT, 0};
    int err = -1;
    socklen_t len = sizeof err;
    if (::poll(&p, 1, 60000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
        ::send(fd, "x", 1, MSG_NOSIGNAL) == 1)
      sent.push_back(fd);
  }
  int taken = 0;
  for (int fd : sent) {
    // Acknowledged, or reset by the node: a reset ends the wait at once.
    int unacked = 1;
    for (int i = 0; i < 1200 && unacked > 0; i++) {  // a minute at most
      if (::ioctl(fd, SIOCOUTQ, &unacked) != 0) unacked = 1;
      pollfd p{fd, 0, 0};
      if (unacked > 0 && ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) break;
      if (unacked > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // A reset empties the queue too: taken is a byte acknowledged on a
    // connection that still stands.
    pollfd p{fd, 0, 0};
    int err = 0;
    socklen_t len = sizeof err;
    const bool reset = (::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP))) ||
                       ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0;
    taken += unacked == 0 && !reset;
  }
  closeAll();
  return taken;
}
int lateFinalAck() { return lateFinalAcks(1, 4); }
// Five seconds: between the lapse of what the node's SYN-ACK resent at 3 s
// left, under a life of half a second, and its next resend at 7 s.
int threeLateFinalAcks() { return lateFinalAcks(3, 5); }

// One TCP segment to the node's SSH over IPv6 from `src`, any address, on a
// raw socket that writes the whole header (IPPROTO_RAW), as sendSegment
// makes it.
void sendSegmentFrom6(int raw, const in6_addr& src, int i, uint8_t flags, uint32_t ack) {
  unsigned char pkt[60] = {0};
  Target to = nodeTarget(0, true);
  const in6_addr& dst = reinterpret_cast<const sockaddr_in6*>(&to.addr)->sin6_addr;
  pkt[0] = 0x60, pkt[5] = 20, pkt[6] = IPPROTO_TCP, pkt[7] = 64;
  std::memcpy(pkt + 8, &src, 16), std::memcpy(pkt + 24, &dst, 16);
  unsigned char* tcp = pkt + 40;
  uint16_t sport = htons(uint16_t(20000 + i % 40000)), dport = htons(22);
  uint32_t seq = htonl(uint32_t(i) * 7919u + (flags & kSyn ? 0 : 1)), an = htonl(ack);
  std::memcpy(tcp, &sport, 2), std::memcpy(tcp + 2, &dport, 2), std::memcpy(tcp + 4, &seq, 4), std::memcpy(tcp + 8, &an, 4);
  tcp[12] = 5 << 4, tcp[13] = flags, tcp[14] = 0xfa, tcp[15] = 0xf0;  // window 64240
  uint32_t sum = IPPROTO_TCP + 20;
  for (int k = 8; k < 60; k += 2) sum += uint32_t(pkt[k]) << 8 | pkt[k + 1];
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  const uint16_t check = htons(uint16_t(~sum));
  std::memcpy(tcp + 16, &check, 2);
  (void)::sendto(raw, pkt, sizeof pkt, 0, reinterpret_cast<const sockaddr*>(&to.addr), to.len);
}

// The outside of a victim /48's visitor (fd77::2) past full meter sets: a
// forger sends 1,000 SYNs a second, each with its ACK, from unused /64s of
// the same /48 (fd77:0:0:1:: to fd77:0:0:3e8::), from a second before the
// visitor dials twelve connections to its end. How many of the twelve held.
int forgedFromAVictimsPrefix() {
  return whileDialing(1000, 1000, 30, true, true, [](int raw, int i) {
    in6_addr src{};
    ::inet_pton(AF_INET6, base::Sprintf("fd77:0:0:%x::1", 1 + i % 1000).c_str(), &src);
    sendSegmentFrom6(raw, src, i % 10000, kSyn, 0);
    sendSegmentFrom6(raw, src, i % 10000, kAck, uint32_t(i) * 2654435761u);
  });
}

// A socket listening on the node's web port (80, every address), or -1.
int listenOnWeb() {
  sockaddr_in web{};
  web.sin_family = AF_INET;
  web.sin_port = htons(80);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&web), sizeof web) == 0 && ::listen(fd, 4096) == 0) return fd;
  ::close(fd);
  return -1;
}

// The outside of a victim (10.77.0.2) while the handshakes the node keeps
// fill up: 1,200 SYNs a second to the node's web port forged from fresh
// addresses (10.80.0.0/15, whose answers reach nobody), one a second from a
// neighbour of the victim's /16 (10.77.0.9), and bare ACKs to SSH's port
// forged in the victim's own name, one of every `ack_every` of 3,000 ticks a
// second; from ten seconds before it dials twelve connections to SSH's port
// to their end. The forged ACKs' ports (20000-49999) come round again only
// after conntrack forgot the last one of each; the victim's own are above
// them. How many of the twelve held.
int forgedWhileTheSetFills(int ack_every) {
  testing::WriteFile("/proc/sys/net/ipv4/ip_local_port_range", "50000 60999\n");
  const sockaddr_in to = nodeAddress(0);
  return whileDialing(3000, 10000, 40, false, false, [&](int raw, int i) {
    if (i % 5 < 2) sendSyn(raw, 0x0a500000u + uint32_t(i % 131072), to, i, 80);
    if (i % 3000 == 0) sendSyn(raw, 0x0a4d0009u, to, i, 80);
    if (i % ack_every == 0)
      sendSegment(raw, 0x0a4d0002u, to, i / ack_every % 30000, 22, kAck, uint32_t(i) * 2654435761u);
  });
}
int forged1500AcksAsThePanel() { return forgedWhileTheSetFills(2); }
int forged300AcksAsAVisitor() { return forgedWhileTheSetFills(10); }
// The same over IPv6 for a visitor (fd77::2): 1,200 SYNs a second from
// fresh addresses of fd77::/48's other /64s, one a second from a neighbour
// (fd77::9), 300 bare ACKs a second in its own name, all to SSH's port.
int forged300AcksAsAVisitor6() {
  testing::WriteFile("/proc/sys/net/ipv4/ip_local_port_range", "50000 60999\n");
  in6_addr self{}, neighbour{};
  ::inet_pton(AF_INET6, "fd77::2", &self);
  ::inet_pton(AF_INET6, "fd77::9", &neighbour);
  return whileDialing(3000, 10000, 40, true, true, [&](int raw, int i) {
    if (i % 5 < 2) {
      in6_addr fresh{};
      ::inet_pton(AF_INET6, base::Sprintf("fd77:0:0:%x::%x", 1 + i % 1000, 1 + i / 1000 % 60000).c_str(), &fresh);
      sendSegmentFrom6(raw, fresh, i % 10000, kSyn, 0);
    }
    if (i % 3000 == 0) sendSegmentFrom6(raw, neighbour, i % 10000, kSyn, 0);
    if (i % 10 == 0) sendSegmentFrom6(raw, self, i / 10 % 30000, kAck, uint32_t(i) * 2654435761u);
  });
}

// The outside of visitors completing connections to the node's web port as
// fast as they may, 3,000 a second at most, for twelve seconds: two of them,
// each from two addresses of its own (10.78.0.1 to 10.78.0.4), each dial
// read to the end the server's close makes; and the panel's twelve
// connections to the agent's port (10.77.0.2, listed) from four seconds in.
// The completed connections times 100, plus how many of the panel's held.
int completedWhileThePanelDials() {
  if (Sh("for a in 1 2 3 4; do ip addr add 10.78.0.$a/32 dev kv-o || exit 1; done").status != 0) return -5;
  std::atomic<bool> stop{false};
  std::atomic<int> completed{0};
  auto visitor = [&](uint32_t first) {
    auto next = std::chrono::steady_clock::now();
    for (int i = 0; !stop; i++) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      from.sin_addr.s_addr = htonl(first + uint32_t(i % 2));
      sockaddr_in to = nodeAddress(80);
      char b[16];
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
          ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        while (::read(fd, b, sizeof b) > 0) {
        }
        completed++;
      }
      ::close(fd);
      if (i % 150 == 149) {
        next += std::chrono::milliseconds(100);
        std::this_thread::sleep_until(next);
      }
    }
  };
  std::thread one(visitor, 0x0a4e0001u), two(visitor, 0x0a4e0003u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(12);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  const int held = dialTwelve();
  std::this_thread::sleep_until(end);
  stop = true;
  one.join(), two.join();
  return completed * 100 + held;
}

// The outside for a listed source's meter (600 a second, burst 1,200):
// 2,000 new connections of its own address (the listed one) to SSH opened
// at once, and how many are answered and held 300 ms later, less what the
// meter's pace lets in while they were being opened (a loaded machine opens
// them slower, so more come within the pace): the burst, and no more, when
// the meter holds. Dialed again, once the burst is back, while the opening
// took so long that a source without a meter would look like one with it.
int dialListedAtOnce() {
  int beyondPace = 0;
  for (int round = 0; round < 3; round++) {
    if (round > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    double openedIn = 0;
    const int held = dialedAtOnce(22, 2000, 300, false, &openedIn);
    beyondPace = held - int(600 * openedIn);
    std::printf("[ figures  ] %d of 2000 new connections of a listed source held, opened in %.2f s\n", held,
                openedIn);
    std::fflush(stdout);
    if (openedIn < 1.0) break;
  }
  return beyondPace;
}

// The outside for probes of closed ports: 40 datagrams and 40 SYNs from
// its own address (10.77.0.2, a visitor) and from the panel's (10.77.0.3), and
// one datagram from each of 3,000 forged addresses; then a connection of its
// own. Whether it was answered and held (1) or not (0).
int probesInTheNamesOfAVisitorAndThePanel() {
  int raw = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
  if (raw < 0) return -3;
  sockaddr_in to = nodeAddress(0);
  for (uint32_t source : {0x0a4d0002u, 0x0a4d0003u})
    for (int i = 0; i < 40; i++) {
      sendDatagram(raw, source, to, i);
      sendSyn(raw, source, to, i, 9);
    }
  for (int i = 0; i < 3000; i++) {
    sendDatagram(raw, 0x0a500000u + uint32_t(i), to, i);
    if (i % 250 == 249) std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  ::close(raw);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return dialed(22, 500) ? 1 : 0;
}

// `ip`'s one line on `dev` in this namespace.
std::string linkLine(const std::string& dev) { return Sh("ip -o link show dev " + dev).out; }

// The hardware address of `dev`, or "".
std::string readMac(const std::string& dev) {
  const std::string line = linkLine(dev);
  const size_t at = line.find("link/ether ");
  return at != std::string::npos && line.size() >= at + 28 ? line.substr(at + 11, 17) : "";
}

// Waits (10 s at most) until `dev` is operationally up: the kernel has
// taken note of its carrier, so what it sends is no longer dropped.
bool linkUp(const std::string& dev) {
  for (int i = 0; i < 200; i++) {
    if (linkLine(dev).find(" state UP ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Runs `outside` in a namespace of its own joined to this one by a veth
// pair (this side 10.77.0.1 and fd77::1, with SSH listening and every
// connection it takes held until the outside is done; that side 10.77.0.2
// and fd77::2, with 10.78.0.0/15 and 10.80.0.0/15 routed to it), under the ruleset `text`;
// what it returns, or below 0 with `why` set.
int fromOutside(const std::string& dir, const std::string& text, int (*outside)(), std::string& why) {
  rlimit rl{8192, 8192};
  ::setrlimit(RLIMIT_NOFILE, &rl);
  if (auto r = Sh("ip link set lo up && ip link add kv-n type veth peer name kv-o && "
                  "ip addr add 10.77.0.1/24 dev kv-n && ip addr add fd77::1/64 dev kv-n nodad && ip link set kv-n up");
      r.status != 0)
    return why = "veth: " + r.out, -1;
  testing::WriteFile(dir + "/node.nft", text);
  if (auto e = CheckAndLoad(dir + "/node.nft"); !e.empty()) return why = e, -1;
  int listeners[2];
  for (bool v6 : {false, true}) {
    Target a = nodeTarget(22, v6);
    int& lfd = listeners[v6];
    lfd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&a.addr), a.len) != 0 || ::listen(lfd, 4096) != 0)
      return why = "listen on :22", -1;
  }
  // Each side knows the other's hardware address from the start, and the
  // outside dials only once both ends of the pair carry traffic: a loaded
  // machine may take a while to bring a fresh link up, and until it does
  // what is sent is dropped and first retried a second later.
  const std::string node_mac = readMac("kv-n"), outside_mac = readMac("kv-o");
  if (node_mac.empty() || outside_mac.empty()) return why = "the veth pair has no hardware addresses", -1;
  int ready[2], go[2], result[2];
  if (::pipe(ready) || ::pipe(go) || ::pipe(result)) return why = "pipe", -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setrlimit(RLIMIT_NOFILE, &rl);
    int n = -1;
    char b;
    if (::unshare(CLONE_NEWNET) == 0 && ::write(ready[1], "r", 1) == 1 && ::read(go[0], &b, 1) == 1) {
      n = Sh("ip link set lo up && ip addr add 10.77.0.2/24 dev kv-o && ip addr add fd77::2/64 dev kv-o nodad && "
             "ip link set kv-o up && ip neigh replace 10.77.0.1 lladdr " + node_mac + " dev kv-o nud permanent && "
             "ip -6 neigh replace fd77::1 lladdr " + node_mac + " dev kv-o nud permanent").status == 0 && linkUp("kv-o")
              ? 0
              : -2;
      // One word either way, so the node's side never waits for nothing.
      if (::write(ready[1], n == 0 ? "u" : "x", 1) != 1 || (n == 0 && (::read(go[0], &b, 1) != 1 || b != 'g'))) n = -4;
      if (n == 0) n = outside();
    }
    (void)!::write(result[1], &n, sizeof n);
    ::_exit(0);
  }
  char b;
  if (::read(ready[0], &b, 1) != 1) return why = "the outside did not start", -1;
  auto moved = Sh("ip link set kv-o netns " + std::to_string(pid) + " && ip route add 10.78.0.0/15 via 10.77.0.2 && "
                  "ip route add 10.80.0.0/15 via 10.77.0.2 && ip -6 route add fd77::/48 via fd77::2 && "
                  "ip neigh replace 10.77.0.2 lladdr " + outside_mac + " dev kv-n nud permanent && "
                  "ip -6 neigh replace fd77::2 lladdr " + outside_mac + " dev kv-n nud permanent");
  (void)!::write(go[1], "g", 1);
  // Once the outside's end is up, this one must be too before it dials.
  if (::read(ready[0], &b, 1) == 1 && b == 'u') (void)!::write(go[1], moved.status == 0 && linkUp("kv-n") ? "g" : "x", 1);
  // The listener takes what is answered and holds it, so its queue never
  // fills and the connections a source holds stay held.
  std::atomic<bool> done{false};
  std::thread taker([&] {
    std::vector<int> taken;
    while (!done) {
      pollfd p[2] = {{listeners[0], POLLIN, 0}, {listeners[1], POLLIN, 0}};
      if (::poll(p, 2, 50) > 0)
        for (const pollfd& l : p)
          if (l.revents & POLLIN)
            if (int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) taken.push_back(fd);
    }
    for (int fd : taken) ::close(fd);
  });
  int answered = -3;
  (void)!::read(result[0], &answered, sizeof answered);
  ::waitpid(pid, nullptr, 0);
  done = true;
  taker.join();
  for (int lfd : listeners) ::close(lfd);
  if (moved.status != 0) return why = "veth into the outside: " + moved.out, -1;
  if (answered < 0) why = base::Sprintf("the outside failed (%d)", answered);
  return answered;
}

// The ruleset of SSH open to everyone with `protections`.
base::Result<std::string> openSSH(const Protections& protections, const std::string& comment = "SSH") {
  Desired d;
  d.Ports = {{comment, "tcp", "22", {}}};
  d.Protections = protections;
  return RenderNFT(d);
}

// fromOutside under the ruleset of SSH open to everyone with `protections`.
int toOpenSSH(const std::string& dir, const Protections& protections, int (*outside)(), std::string& why) {
  auto text = openSSH(protections);
  if (!text) return why = text.error().Message(), -1;
  return fromOutside(dir, *text, outside, why);
}

// Forged SYNs decide nothing for a visitor who completes a handshake: a
// burst from 80,000 addresses (more than any meter holds) and a flood of
// 1,200 a second from fresh ones leave a fresh source's connections all
// answered and held, fill no meter, and the SYN cookies answer the flood.
TEST(RenderNFT, ForgedSynsLeaveAFreshVisitorAnswered) {
  struct Case {
    const char* name;
    int (*outside)();
  } cases[] = {{"a spoofed burst", spoofedBurstThenDial}, {"a spoofed flood", spoofedFloodWhileDialing}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InNetns([&]() -> std::string {
      std::string why;
      int answered = toOpenSSH(dir.path(), {20, 40, 100, 0, 0}, c.outside, why);
      if (answered < 0) return why;
      auto pressure = meterPressure(Sh("nft -j list table inet filter").out);
      // The handshakes the node answered may fill their sets; no meter fills.
      std::erase_if(pressure, [](const std::string& p) { return p.starts_with("kelvra_answered"); });
      if (answered != 12)
        return base::Sprintf("%d of 12 new connections answered and held\n", answered) + Sh("nft -t list ruleset").out;
      if (!pressure.empty()) return "forged SYNs put a meter under pressure: " + pressure[0];
      return "";
    });
  }
}

// The meters still judge a real source, at its handshake, over IPv4 and
// IPv6 alike: of 300 connections opened at once (20 a second, burst 40)
// about 40 are held, the rest reset; of 30 held one after another (at most
// 10 each) 10 or 11 stay, the first one being counted only once it
// completed.
TEST(RenderNFT, ARealSourceIsMeteredOnceItsHandshakeCompletes) {
  struct Case {
    const char* name;
    Protections protections;
    int (*outside)();
    int least, most;
  } cases[] = {{"rate", {20, 40, 0, 0, 0}, dialThreeHundredAtOnce, 10, 100},
               {"connections held", {0, 0, 10, 0, 0}, holdThirty, 10, 11},
               {"rate over IPv6", {20, 40, 0, 0, 0}, dialThreeHundredAtOnce6, 10, 100},
               {"connections held over IPv6", {0, 0, 10, 0, 0}, holdThirty6, 10, 11}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InNetns([&]() -> std::string {
      std::string why;
      int held = toOpenSSH(dir.path(), c.protections, c.outside, why);
      if (held < 0) return why;
      std::printf("[ figures  ] %s: %d held\n", c.name, held);
      std::fflush(stdout);
      if (held < c.least || held > c.most) return base::Sprintf("%d held, want %d to %d", held, c.least, c.most);
      return "";
    });
  }
}

// The element line filling an IPv6 meter set with 65,535 /64s of
// fd99::/48, each element followed by `extra`.
std::string filled(const char* set, const char* extra) {
  std::string fill = base::Sprintf("add element inet filter %s { ", set);
  for (int i = 0; i < 65535; i++) fill += base::Sprintf("%sfd99:0:0:%x::%s", i ? ", " : "", i, extra);
  return fill + " }\n";
}

// A full set lifts no bound and squeezes no prefix into one source's room.
// With kelvra_syn6 full of another /48's /64s (20 a second, burst 40 per
// source), a visitor past it opens 100 connections at once and all are held,
// its /48 holding sixteen sources' budget; with kelvra_seen6 (of the form
// that labels the SYN) full (at most 1
// connection per source), a visitor past it is still counted and holds 2 of
// 30, not all. The sets are filled by hand, as real handshakes would.
TEST(RenderNFT, AFullSetLiftsNoBound) {
  struct Case {
    const char* name;
    const char* set;
    Protections protections;
    int (*outside)();
    int least, most;
    bool loose;
  } cases[] = {{"a full rate set", "kelvra_syn6", {20, 40, 0, 0, 0}, dialHundredAtOnce6, 100, 100, true},
               {"a full seen set", "kelvra_seen6", {0, 0, 1, 0, 0}, holdThirty6, 1, 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InNetns([&]() -> std::string {
      Desired d;
      d.Ports = {{"SSH", "tcp", "22", {}}};
      d.Protections = c.protections;
      d.TCPLoose = c.loose;
      auto text = RenderNFT(d);
      if (!text) return text.error().Message();
      std::string why;
      int held = fromOutside(dir.path(), *text + "\n" + filled(c.set, " timeout 10m"), c.outside, why);
      if (held < 0) return why;
      auto pressure = meterPressure(Sh("nft -j list table inet filter").out);
      if (pressure.empty() || pressure[0].find(std::string(c.set) + " holds 65535") != 0)
        return "the set is not full: " + (pressure.empty() ? std::string("no pressure") : pressure[0]);
      if (held < c.least || held > c.most) return base::Sprintf("%d held, want %d to %d", held, c.least, c.most);
      return "";
    });
  }
}

// An outsider's full sets leave no prefix to forgers: with kelvra_conn6 full
// of another /48's /64s (their real handshakes held; with the SYN-labelled
// form kelvra_seen6 too), a victim /48's visitors are counted together, at
// sixteen sources' budget (a limit of 1 here), and 1,000 SYNs a second, each
// with its ACK, forged from unused /64s of that /48 leave all twelve of a
// visitor's connections held.
TEST(RenderNFT, FullSetsLeaveNoPrefixToForgers) {
  testing::TempDir dir;
  InNetns([&]() -> std::string {
    Desired d;
    d.Ports = {{"SSH", "tcp", "22", {}}};
    d.Protections = {20, 40, 1, 0, 0};
    auto text = RenderNFT(d);
    if (!text) return text.error().Message();
    std::string fill = filled("kelvra_conn6", "");
    if (text->find("set kelvra_seen6 ") != std::string::npos) fill += filled("kelvra_seen6", " timeout 10m");
    std::string why;
    int held = fromOutside(dir.path(), *text + "\n" + fill, forgedFromAVictimsPrefix, why);
    if (held < 0) return why;
    auto pressure = meterPressure(Sh("nft -j list table inet filter").out);
    if (std::find(pressure.begin(), pressure.end(),
                  "kelvra_conn6 holds 65535 sources, all it can: sources past it are metered by their /48") ==
        pressure.end())
      return "kelvra_conn6 is not full: " + ::testing::PrintToString(pressure);
    if (held != 12) return base::Sprintf("%d of 12 own connections held", held);
    return "";
  });
}

// A listed source is trusted for room, not without bound: whoever sends
// from the panel's address opens new connections to its port at most at
// the listed meter's pace (600 a second, burst 1,200 here, ten times a
// stranger's floor), so of 2,000 opened at once about 1,200 are held.
TEST(RenderNFT, AListedSourceKeepsAMeterOfItsOwn) {
  testing::TempDir dir;
  InNetns([&]() -> std::string {
    Desired d;
    d.Ports = {{"SSH \xE2\x80\x94 the panel", "tcp", "22", {"10.77.0.2"}}};
    d.Protections = {20, 40, 0, 0, 0};
    auto text = RenderNFT(d);
    if (!text) return text.error().Message();
    std::string why;
    int beyondPace = fromOutside(dir.path(), *text, dialListedAtOnce, why);
    if (!why.empty()) return why;
    if (beyondPace > 1400)
      return base::Sprintf("%d held beyond the meter's pace: the listed source has no meter", beyondPace);
    if (beyondPace < 1000)
      return base::Sprintf("only %d held beyond the meter's pace: the listed meter is no generous one", beyondPace);
    return "";
  });
}

// A reset is no completed handshake: SYNs forged in a visitor's name (300 a
// second, over its meter of 20 a second; over IPv4 and IPv6) and in the panel's (2,000 a second,
// over its listed meter of 600) draw the node's SYN-ACKs to the real host,
// whose resets spend no budget, so its own connections are all held.
TEST(RenderNFT, SynsForgedInARealHostsNameLeaveItsConnections) {
  struct Case {
    const char* name;
    std::vector<std::string> from;
    int (*outside)();
  } cases[] = {{"a visitor", {}, forged300InOwnName},
               {"a visitor over IPv6", {}, forged300InOwnName6},
               {"the panel", {"10.77.0.2"}, forged2000InOwnName}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InNetns([&]() -> std::string {
      Desired d;
      d.Ports = {{"SSH", "tcp", "22", c.from}};
      d.Protections = {20, 40, 100, 0, 0};
      auto text = RenderNFT(d);
      if (!text) return text.error().Message();
      std::string why;
      int answered = fromOutside(dir.path(), *text, c.outside, why);
      if (answered < 0) return why;
      if (answered != 12) return base::Sprintf("%d of 12 own connections held", answered);
      return "";
    });
  }
}

// A handshake forged in a visitor's name and left half open (its NAT
// answers nothing) counts nothing against it: after 30 of them over 15
// seconds, of a limit of 40 connections, it still holds 15 more of its own.
TEST(RenderNFT, HandshakesForgedBehindASilentNatExpireSoon) {
  testing::TempDir dir;
  InNetns([&]() -> std::string {
    std::string why;
    int held = toOpenSSH(dir.path(), {0, 0, 40, 0, 0}, forgedBehindASilentNat, why);
    if (held < 0) return why;
    if (held != 15) return base::Sprintf("%d of 15 own connections held", held);
    return "";
  });
}

// No packet forged in a visitor's name keeps a count up against it. Its side
// drops the node's answers to them (a home NAT, a stateful firewall), so a
// forged SYN's handshake stays half open; yet 40 and 300 forged SYNs a
// second, over IPv4 and IPv6, 2,000 forged bare ACKs a second and 1,000
// forged SYNs a second each with its ACK leave all twelve of its own
// connections held under a limit of 20 connections.
TEST(RenderNFT, PacketsForgedInASilentVisitorsNameCountNothing) {
  struct Case {
    const char* name;
    int per_second;
    Forged kind;
    bool v6;
  } cases[] = {{"40 SYNs a second", 40, Forged::Syns, false},
               {"300 SYNs a second", 300, Forged::Syns, false},
               {"300 SYNs a second over IPv6", 300, Forged::Syns, true},
               {"2,000 bare ACKs a second", 2000, Forged::Acks, false},
               {"1,000 SYNs a second, each with its ACK", 1000, Forged::Pairs, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InNetns([&]() -> std::string {
      static const Case* now;
      now = &c;
      std::string why;
      int held = toOpenSSH(dir.path(), {20, 40, 20, 0, 0},
                           [] { return forgedInASilentVisitorsName(now->per_second, now->kind, now->v6); }, why);
      if (held < 0) return why;
      if (held != 12) return base::Sprintf("%d of 12 own connections held", held);
      return "";
    });
  }
}

// A final ACK that comes late, four seconds after the node's SYN-ACK (and
// its resends) went unanswered, is taken: where the kernel takes connections up at
// their final ACK, and where it takes none up (nf_conntrack_tcp_loose = 0,
// the meters labelling the SYN), no half-open timeout drops the handshake
// the node's socket still waits for.
TEST(RenderNFT, ALateFinalAckIsTaken) {
  for (bool loose : {true, false}) {
    SCOPED_TRACE(loose ? "taken up at the final ACK" : "labelled at the SYN");
    testing::TempDir dir;
    InNetns([&]() -> std::string {
      if (!loose) testing::WriteFile("/proc/sys/net/netfilter/nf_conntrack_tcp_loose", "0\n");
      Desired d;
      d.Ports = {{"SSH", "tcp", "22", {}}};
      d.Protections = {20, 40, 20, 0, 0};
      d.TCPLoose = loose;
      auto text = RenderNFT(d);
      if (!text) return text.error().Message();
      std::string why;
      int taken = fromOutside(dir.path(), *text, lateFinalAck, why);
      if (taken < 0) return why;
      if (taken != 1) return "the late final ACK was not taken";
      return "";
    });
  }
}

// No connection is taken that no meter judged, however late its final ACK:
// the node keeps a handshake for seconds past each SYN-ACK it sends for it,
// its resends too, and a new ACK that answers no handshake it keeps is
// reset. Three final ACKs five seconds late from one source (two past the
// node's resend at three): under a limit of two connections two are
// taken and counted and the third is reset; with the handshakes' entries
// living half a second (here shortened by hand from what the node renders)
// all three are reset, where the ports' plain accept took them once. At the
// SSH port they go on to its rules: an administrator's session the kernel
// takes up mid-stream (older than its tracking) is not cut.
TEST(RenderNFT, AFinalAckIsJudgedHoweverLateOrReset) {
  struct Case {
    const char* name;
    const char* port;  // the port's comment
    const char* life;  // of kelvra_answered4's entries, "" as rendered
    int taken;
  } cases[] = {{"late, its handshake kept", "a service", "", 2},
               {"its handshake forgotten", "a service", "500ms", 0},
               {"its handshake forgotten, at the SSH port", "SSH", "500ms", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InNetns([&]() -> std::string {
      auto text = openSSH({0, 0, 2, 0, 0}, c.port);
      if (!text) return text.error().Message();
      const std::string rendered = "timeout 5s; comment \"Kelvra: handshakes the node answered\"";
      if (text->find(rendered) == std::string::npos) return "the handshakes are not kept for five seconds";
      if (*c.life) {
        const size_t at = text->find(rendered);
        text->replace(at, rendered.size(),
                      base::Sprintf("timeout %s; comment \"Kelvra: handshakes the node answered\"", c.life));
      }
      std::string why;
      int taken = fromOutside(dir.path(), *text, threeLateFinalAcks, why);
      if (taken < 0) return why;
      if (taken != c.taken) return base::Sprintf("%d of 3 late connections taken, want %d", taken, c.taken);
      return "";
    });
  }
}

// A packet that proves no handshake spends no one's meter. The handshakes
// the node keeps hold 55,000 of earlier clients' (filled by hand, as real
// ones would be) while SYNs are forged from fresh addresses at 1,200 a
// second and from a neighbour of the victim's /16, and bare ACKs in the
// victim's name: 1,500 a second as the panel (listed at the agent's port,
// 600 a second), 300 a second as a visitor (20 a second), over IPv4 and
// IPv6. The forged SYNs' entries last seconds, so the set keeps room; no
// forged ACK is judged, so each of the victim's twelve connections is held.
TEST(RenderNFT, AcksForgedInAVictimsNameSpendNothingOfIts) {
  struct Case {
    const char* name;
    std::vector<std::string> listed;
    int (*outside)();
    bool v6 = false;
  } cases[] = {{"the panel", {"10.77.0.2"}, forged1500AcksAsThePanel},
               {"a visitor", {}, forged300AcksAsAVisitor},
               {"a visitor over IPv6", {}, forged300AcksAsAVisitor6, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    InNetns([&]() -> std::string {
      Desired d;
      d.Ports = {{"the agent", "tcp", "22", c.listed}, {"the web server", "tcp", "80", {}}};
      d.Protections = {20, 40, 100, 0, 0};
      auto text = RenderNFT(d);
      if (!text) return text.error().Message();
      std::string fill = base::Sprintf("add element inet filter kelvra_answered%s { ", c.v6 ? "6" : "4");
      for (int i = 0; i < 55000; i++)
        fill += (i ? ", " : "") +
                (c.v6 ? base::Sprintf("fd78::%x", i + 1) : base::Sprintf("10.78.%d.%d", i / 250, 1 + i % 250)) +
                " . 40000 . 22 . 65536 timeout 10m";
      // The web server answers every SYN and takes nothing (no forged
      // handshake completes).
      const int web = listenOnWeb();
      if (web < 0) return "listen on :80";
      std::string why;
      int held = fromOutside(dir.path(), *text + "\n" + fill + " }\n", c.outside, why);
      ::close(web);
      if (held < 0) return why;
      return held == 12 ? "" : base::Sprintf("%d of 12 own connections held", held);
    });
  }
}

// The table of connections the kernel keeps never fills with what is over.
// Visitors complete connections to a server that sends a byte and closes,
// up to 3,000 a second, while the panel dials the agent's port: each
// ended connection keeps its entry for seconds (two minutes was enough for
// 2,200 a second to fill the kernel's 262,144), so at the end fewer than
// half of those completed still hold one; the panel's connections, and
// the node's own over the loopback, hold none, and all twelve of the
// panel's are held.
TEST(RenderNFT, EndedConnectionsLeaveTheTable) {
  testing::TempDir dir;
  InNetns([&]() -> std::string {
    Desired d;
    d.Ports = {{"the agent", "tcp", "22", {"10.77.0.2"}}, {"the web server", "tcp", "80", {}}};
    d.Protections = {2000, 4000, 0, 0, 0};
    auto text = RenderNFT(d);
    if (!text) return text.error().Message();
    const int lfd = listenOnWeb();
    if (lfd < 0) return "listen on :80";
    std::atomic<bool> over{false};
    std::thread server([&] {
      while (!over) {
        pollfd p{lfd, POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        if (int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
          (void)!::write(fd, "x", 1);
          ::close(fd);
        }
      }
    });
    std::string why;
    const int result = fromOutside(dir.path(), *text, completedWhileThePanelDials, why);
    const std::string table = testing::ReadFile("/proc/net/nf_conntrack");
    sockaddr_in self{};
    self.sin_family = AF_INET;
    self.sin_port = htons(80);
    self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int local = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool dialled = ::connect(local, reinterpret_cast<sockaddr*>(&self), sizeof self) == 0;
    const std::string afterLocal = testing::ReadFile("/proc/net/nf_conntrack");
    ::close(local);
    over = true;
    server.join();
    ::close(lfd);
    if (result < 0) return why;
    const int completed = result / 100, held = result % 100;
    int entries = 0, panels = 0;
    for (size_t at = 0; (at = table.find('\n', at)) != std::string::npos; at++) entries++;
    for (size_t at = 0; (at = table.find("dport=22 ", at)) != std::string::npos; at++) panels++;
    std::printf("[ figures  ] %d connections completed, %d entries left at the end\n", completed, entries);
    std::fflush(stdout);
    if (held != 12) return base::Sprintf("%d of the panel's 12 connections held", held);
    if (completed < 1000) return base::Sprintf("only %d connections completed", completed);
    if (entries * 2 >= completed)
      return base::Sprintf("%d of %d completed connections still hold an entry", entries, completed);
    if (panels != 0) return base::Sprintf("the panel's connections hold %d entries", panels);
    if (!dialled) return "the loopback connection failed";
    if (afterLocal.find("dst=127.0.0.1") != std::string::npos) return "a loopback connection holds an entry";
    return "";
  });
}

// Probes of closed ports ban nobody: datagrams and SYNs in a visitor's name
// and the panel's leave both unbanned and the visitor's next connection
// answered, and a flood of them from 3,000 forged addresses leaves room for
// the administrator's ban with a lifetime and for fail2ban's action.
TEST(RenderNFT, ProbesOfClosedPortsBanNobody) {
  testing::TempDir dir;
  InNetns([&]() -> std::string {
    Desired d;
    d.Ports = {{"SSH", "tcp", "22", {}}};
    d.Protections = {0, 0, 0, 20, 900};
    d.Peers = {"10.77.0.3"};
    auto text = RenderNFT(d);
    if (!text) return text.error().Message();
    std::string why;
    int visitor = fromOutside(dir.path(), *text, probesInTheNamesOfAVisitorAndThePanel, why);
    if (visitor < 0) return why;
    if (visitor != 1) return "the visitor's connection was not answered";
    const std::string banned = Sh("nft -j list set inet filter kelvra_temp_deny4").out;
    if (banned.find("\"elem\"") != std::string::npos) return "a probe banned a source:\n" + banned;
    if (Sh("nft list set inet filter kelvra_scan4").out.find("10.77.0.2") == std::string::npos)
      return "the visitor's probes were not counted for the log";
    if (auto r = addTempElement(true, false, "10.78.0.9", 600, "by hand"); !r) return r.error().Message();
    std::string action = RenderBanAction();
    const size_t at = action.find("actionban = ");
    if (at == std::string::npos) return "no ban line in fail2ban's action";
    std::string ban = action.substr(at + 12, action.find('\n', at) - at - 12);
    for (auto [tag, value] : {std::pair{"<bantime>", "600"}, std::pair{"<nftset>", "kelvra_temp_deny4"},
                              std::pair{"<ip>", "10.78.0.10"}, std::pair{"<name>", "sshd"}})
      for (size_t p; (p = ban.find(tag)) != std::string::npos;) ban.replace(p, std::string_view(tag).size(), value);
    testing::WriteFile(dir.path() + "/ban.sh", ban + "\n");
    if (auto r = Sh("sh " + dir.path() + "/ban.sh"); r.status != 0) return "fail2ban's action: " + r.out;
    auto temp = ParseTempDump(Sh("nft -j list table inet filter").out);
    if (!temp || temp->size() != 2)
      return "the two bans are not both held:\n" + Sh("nft list set inet filter kelvra_temp_deny4").out;
    return "";
  });
}

// The sets under pressure in a listing: full and nearly full ones of the
// meters, the seen sets, the answered handshakes, the scan log and the bans, and prefix sets that
// hold any; none in one that holds fewer.
TEST(MeterPressure, FullSetsAndPrefixMeters) {
  auto elems = [](int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += base::Sprintf("%s\"10.0.%d.%d\"", i ? "," : "", i / 256, i % 256);
    return out;
  };
  const std::string dump =
      R"({"nftables":[{"set":{"name":"kelvra_syn4","size":2,"elem":["10.0.0.1","10.0.0.2"]}},)"
      R"({"set":{"name":"kelvra_syn4_24","size":9,"elem":["10.1.0.0","10.2.0.0"]}},)"
      R"({"set":{"name":"kelvra_conn6_32","size":1,"elem":["2001:db8::"]}},)"
      R"({"set":{"name":"kelvra_conn6_16","size":1,"elem":["2001::"]}},)"
      R"({"set":{"name":"kelvra_conn6","size":3,"elem":["2001:db8::"]}},)"
      R"({"set":{"name":"kelvra_seen6","size":20,"elem":[)" + elems(18) + R"(]}},)"
      R"({"set":{"name":"kelvra_seen4_24","size":20,"elem":["10.1.0.0"]}},)"
      R"({"set":{"name":"kelvra_scan4","size":3,"elem":["10.0.0.1","10.0.0.2","10.0.0.3"]}},)"
      R"({"set":{"name":"kelvra_temp_deny4","size":2,"elem":["10.0.0.1","10.0.0.2"]}},)"
      R"({"set":{"name":"kelvra_temp_deny6","elem":["2001:db8::1"]}},)"
      R"({"set":{"name":"kelvra_allow4","size":1,"elem":["10.0.0.9"]}},)"
      R"({"set":{"name":"kelvra_listed6","size":1,"elem":["2001:db8::2"]}},)"
      R"({"set":{"name":"kelvra_answered4","size":2,"elem":[{"concat":["10.0.0.1",40000,22,65536]},)"
      R"({"concat":["10.0.0.2",40001,22,131072]}]}}]})";
  EXPECT_EQ(meterPressure(dump),
            (std::vector<std::string>{
                "kelvra_syn4 holds 2 sources, all it can: sources past it are metered by their /24",
                "kelvra_syn4_24 holds 2 /24s: the sources of each share a budget of 16 sources",
                "kelvra_conn6_32 holds 1 /32s, all it can: sources past it are metered by their /16",
                "kelvra_conn6_16 holds 1 /16s, all it can: no source is past it",
                "kelvra_seen6 holds 18 sources of 20, nearly all it can: the connections of sources past it are "
                "counted by their /48",
                "kelvra_seen4_24 holds 1 /24s: the connections of their sources are counted together",
                "kelvra_scan4 holds 3 sources, all it can: probes of closed ports from sources past it are not logged",
                "kelvra_temp_deny4 holds 2 bans, all it can: a ban with a lifetime past it fails",
                "kelvra_listed6 holds 1 sources, all it can: listed sources past it are not metered",
                "kelvra_answered4 holds 2 handshakes, all it can: the node's SYN-ACKs past it are dropped, and new "
                "connections wait for their clients to dial again once there is room"}));
  EXPECT_TRUE(meterPressure("").empty());
}

// An administrator's rules that set the whole connection mark, before the
// node's rules and after them, leave the meters judging: of 300 connections
// opened at once (20 a second, burst 40) about 40 are held, as without them.
// The doctor reads the tracking table's fill from the same namespace.
TEST(RenderNFT, AnAdministratorsMarkRulesLeaveTheMeters) {
  testing::TempDir dir;
  InNetns([&]() -> std::string {
    Desired d;
    d.Ports = {{"SSH", "tcp", "22", {}}};
    d.Protections = {20, 40, 0, 0, 0};
    auto text = RenderNFT(d);
    if (!text) return text.error().Message();
    const std::string admin =
        "table ip admin {\n"
        "  chain before { type filter hook input priority -10; ct mark set 0x1; }\n"
        "  chain after { type filter hook input priority 10; ct mark set meta mark; }\n"
        "}\n";
    std::string why;
    int held = fromOutside(dir.path(), *text + "\n" + admin, dialThreeHundredAtOnce, why);
    if (held < 0) return why;
    if (held < 10 || held > 100) return base::Sprintf("%d of 300 held, want 10 to 100", held);
    MeterState st = meterState();
    if (!st.Loaded || st.Tracked < 0 || st.TrackMax <= 0)
      return base::Sprintf("the doctor read tracking %d of %d", st.Tracked, st.TrackMax);
    return "";
  });
}

// What the doctor reads from a live namespace: the chains of other tables
// that write the meters' labels are named, one each, whether the label is
// written as a number or from a map, since a connection labelled
// judged before the node's rules see it is judged by no meter; a chain that
// writes another label, the mark or the packet mark, or only reads a label,
// is not.
TEST(MeterState, NamesTheRulesThatWriteTheMetersLabels) {
  testing::TempDir dir;
  InNetns([&]() -> std::string {
    Desired d;
    d.Ports = {{"SSH", "tcp", "22", {}}};
    d.Protections = {20, 40, 100, 0, 0};
    testing::WriteFile(dir.path() + "/node.nft", RenderNFT(d).value());
    if (auto e = CheckAndLoad(dir.path() + "/node.nft"); !e.empty()) return e;
    testing::WriteFile(dir.path() + "/admin.nft",
                       "table ip admin {\n"
                       "  chain in { type filter hook input priority -10; ct label set 127; }\n"
                       "  chain other { type filter hook input priority 10; ct label set 3; ct mark set 0x1; "
                       "meta mark set 0x2; ct label 127 accept; }\n"
                       "}\n"
                       "table inet mapped {\n"
                       "  chain pre { type filter hook prerouting priority 0; ct label set ip saddr map { 10.0.0.1 : "
                       "126 }; }\n"
                       "  chain out { type filter hook output priority 0; ct label set 126; ct label set 127; }\n"
                       "}\n");
    if (auto r = Sh("nft -f " + dir.path() + "/admin.nft"); r.status != 0) return "admin rules: " + r.out;
    MeterState st = meterState();
    if (!st.Loaded) return "the table is not read as loaded";
    const std::vector<std::string> want = {"table ip admin, chain in", "table inet mapped, chain pre",
                                           "table inet mapped, chain out"};
    if (st.LabelWriters != want) return "label writers: " + ::testing::PrintToString(st.LabelWriters);
    return "";
  });
}

// Entries with a lifetime read from the kernel and put back twice keep their
// comments: the first round turns what nft cannot quote into what it can, and
// the second changes nothing.
TEST(RestoreNFT, CommentsSurviveTwoReloads) {
  testing::TempDir dir;
  InNetns([&]() -> std::string {
    std::string ruleset = RenderNFT(Desired{}).value();
    std::string base = dir.path() + "/ruleset.nft";
    testing::WriteFile(base, ruleset);
    if (auto e = CheckAndLoad(base); !e.empty()) return e;
    // A double quote can only arrive through nft's JSON input; a backslash is stored as written.
    testing::WriteFile(dir.path() + "/quote.json",
                       R"({"nftables":[{"add":{"element":{"family":"inet","table":"filter","name":"kelvra_temp_deny4",)"
                       R"("elem":[{"elem":{"val":"192.0.2.5","timeout":600,"comment":"say \"hi\""}}]}}}]})");
    if (auto r = Sh("nft -j -f " + dir.path() + "/quote.json"); r.status != 0) return "json add: " + r.out;
    if (auto r = Sh("nft 'add element inet filter kelvra_temp_allow6 { 2001:db8::7 timeout 900s comment \"a\\b\" }'");
        r.status != 0)
      return "add: " + r.out;
    if (auto r = Sh("nft add element inet filter kelvra_temp_deny4 '{ 192.0.2.6 timeout 300s }'"); r.status != 0)
      return "add: " + r.out;
    std::vector<std::string> rounds;
    for (int round = 0; round < 3; round++) {
      auto dump = Sh("nft -j list table inet filter");
      if (dump.status != 0) return "list: " + dump.out;
      auto temp = ParseTempDump(dump.out);
      if (!temp) return temp.error().Message();
      std::string seen;
      for (const auto& t : *temp) seen += t.Address + (t.Deny ? " deny " : " allow ") + "[" + t.Comment + "]\n";
      rounds.push_back(seen);
      if (temp->size() != 3) return "round " + std::to_string(round) + ":\n" + seen;
      std::string path = dir.path() + "/reload.nft";
      testing::WriteFile(path, ruleset + "\n" + RestoreNFT(*temp));
      if (auto e = CheckAndLoad(path); !e.empty()) return e;
    }
    std::string want_first =
        "192.0.2.6 deny []\n192.0.2.5 deny [say \"hi\"]\n2001:db8::7 allow [a\\b]\n";
    std::string want_after = "192.0.2.6 deny []\n192.0.2.5 deny [say 'hi']\n2001:db8::7 allow [ab]\n";
    if (rounds[0] != want_first) return "as added:\n" + rounds[0];
    if (rounds[1] != want_after) return "after one reload:\n" + rounds[1];
    if (rounds[2] != rounds[1]) return "the second reload changed them:\n" + rounds[2];
    return "";
  });
}

}  // namespace
}  // namespace kelvra::firewall
