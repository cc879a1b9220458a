// The DNS role, address and zone binding rows. PowerDNS's HTTP API is a fake
// on loopback and the SOA probe is answered by a small UDP answerer on a
// loopback port (pdns_server itself runs only in the test bed, where
// health_bed drives the real one); dpkg-query is the real one over a fixture
// status file; systemctl is a stand-in, this machine having no systemd.
#include "health/dns_rows.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/paths.hpp"
#include "dns/credentials.hpp"
#include "health/rows_testing.hpp"
#include "sys/standin_testing.hpp"
#include "testsupport/child.hpp"
#include "testsupport/dns_answerer.hpp"
#include "testsupport/loopback_server.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::health {
namespace {

using advisor::check;

// Pins the match on whole version parts. 5.10.1 shares its first three characters with the track
// 5.1 but is off it, and so is a bare 5.1, which has no further part after a dot.
TEST(DNSRows, PowerDNSSource) {
  struct {
    std::string version, key, text, args;
  } cases[] = {
      {"", "doctor.detail.pdnsNotInstalled", "PowerDNS is not installed", ""},
      {"5.1.2-1", "doctor.detail.pdnsFrom", "PowerDNS 5.1.2-1 from powerdns-auth-51",
       "suite=powerdns-auth-51 version=5.1.2-1 "},
      {"5.10.1", "doctor.detail.pdnsOffTrack", "PowerDNS 5.10.1 \u2014 not on the 5.1 branch this platform runs",
       "track=5.1 version=5.10.1 "},
      {"4.7.4-2+deb12u1", "doctor.detail.pdnsOffTrack",
       "PowerDNS 4.7.4-2+deb12u1 \u2014 not on the 5.1 branch this platform runs", "track=5.1 version=4.7.4-2+deb12u1 "},
      {"5.1", "doctor.detail.pdnsOffTrack", "PowerDNS 5.1 \u2014 not on the 5.1 branch this platform runs",
       "track=5.1 version=5.1 "},
  };
  for (const auto& c : cases) {
    opreg::Message m = pdnsSourceMsg(c.version);
    EXPECT_EQ(m.Key, c.key) << c.version;
    EXPECT_EQ(m.Text, c.text);
    std::string args;
    // The arguments are flattened into one string, each pair closed by a space, so an extra or
    // missing argument fails the comparison as surely as a wrong value does.
    for (const auto& [k, v] : m.Args) args += k + "=" + v + " ";
    EXPECT_EQ(args, c.args);
  }
}

// A UDP DNS answerer on 127.0.0.1: SOA questions answered authoritatively,
// or everything refused. It records the names asked.
class Answerer {
 public:
  // Atomic because a test flips it while the answerer may be serving. The handler reads it for
  // each question, so a change takes effect without building a new answerer.
  std::atomic<bool> refuse{false};
  std::string server() const { return dns_.server(); }
  std::vector<std::string> asked() { return dns_.asked(); }

 private:
  // The handler captures `this`, so an Answerer has to stay where it was built. A refusal uses DNS
  // response code 5 with no answer record; otherwise the code is 0 and one record follows.
  testing::DNSAnswerer dns_{[this](const std::string&, const std::string& question) {
    std::string r = testing::DNSAnswerer::ReplyHead(question, refuse ? 5 : 0, refuse ? 0 : 1);
    if (!refuse) {
      const unsigned char rr[] = {0xc0, 0x0c, 0, 6, 0, 1, 0, 0, 0x0e, 0x10, 0, 29,
                                  // mname "ns." + pointer, rname "h." + pointer
                                  2, 'n', 's', 0xc0, 0x0c, 1, 'h', 0xc0, 0x0c,
                                  0, 0, 0, 7, 0, 0, 0x0e, 0x10, 0, 0, 0x07, 0x08, 0, 0x09, 0x3a, 0x80, 0, 0, 0x0e, 0x10};
      // The length is passed explicitly because the record contains zero bytes, at which an append
      // of a C string would stop.
      r.append(reinterpret_cast<const char*>(rr), sizeof rr);
    }
    return r;
  }};
};

// Sets up a healthy primary node: pdns active, release 5.1.2-1 installed, the API reachable and
// the zone answered. Each test then breaks or changes one part and calls run() again, since the
// settings, the package status and the zone list are read anew on each run.
class DNSRole : public ::testing::Test {
 protected:
  void SetUp() override {
    node.Hostname = "ns1.example.net";
    node.Roles = {"dns"};
    // Logs its arguments, then exits 3, the status systemctl gives for an inactive unit, if a file
    // `pdns-down` lies beside the script. Creating that file is thus how a test stops pdns.
    bins.Add("systemctl", "echo \"$*\" >> \"$LOG\"\n[ -e \"$(dirname \"$0\")/pdns-down\" ] && exit 3; exit 0");
    // The real program runs, but on a package database under the test root, so what is installed
    // on the machine has no influence on the row.
    bins.Add("dpkg-query", "exec /usr/bin/dpkg-query --admindir='" + root.path() + "/dpkg' \"$@\"");
    installed("5.1.2-1");
    // The API port is chosen when the loopback server starts, so the settings can only be written
    // once `api` exists.
    dnsYAML("mode: primary\napi_port: " + std::to_string(api.port()) + "\n");
  }
  void installed(const std::string& version) {
    // An empty version leaves the status file empty, which to dpkg-query means that the package is
    // not installed.
    std::string status;
    if (!version.empty())
      status = "Package: pdns-server\nStatus: install ok installed\nPriority: optional\nSection: net\n"
               "Maintainer: x <x@example.org>\nArchitecture: amd64\nVersion: " + version + "\nDescription: x\n";
    testing::WriteFile(root.path() + "/dpkg/status", status);
  }
  void dnsYAML(const std::string& text) { testing::WriteFile(paths::Etc() + "/dns.yaml", text); }
  static std::string reply(const std::string& body) {
    // Content-Length is computed from the body, so a test can swap the zone list for one of
    // another size.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
  check run() { return checkDNSRole(node, dns.server()); }

  // Members are built in this order and destroyed in reverse: the root comes first and outlives
  // the rest, and `api` comes last, because its handler reads `zones` and must be gone before that
  // string is.
  testing::ScopedRoot root;
  sys::StandIns bins;
  state::NodeState node;
  Answerer dns;
  // The Producer zone is listed first on purpose: a probe that simply took the first entry would
  // ask for the catalog zone and the test would notice.
  std::string zones = R"([{"name":"node.catalog.invalid.","kind":"Producer"},{"name":"example.org.","kind":"Native"}])";
  testing::LoopbackServer api{[this](const std::string&) { return reply(zones); }};
};

// Follows the whole chain once with nothing wrong and checks what each side was asked, not just
// the resulting row.
TEST_F(DNSRole, AHealthyPrimaryProbesItsFirstServedZone) {
  check c = run();
  EXPECT_TRUE(c.ok) << c.detail;
  EXPECT_EQ(c.name, "dns role");
  // The detail is the message texts run together. The count is 2 because the catalog zone is
  // counted, although it is not probed.
  EXPECT_EQ(c.detail, "primary, 2 zones (no secondary \u2014 single point of failure), PowerDNS 5.1.2-1 from powerdns-auth-51");
  EXPECT_EQ(pieces(c.msgs), "dnsRoleSummary{count=2}{mode=primary} dnsNoSecondary sepComma "
                       "pdnsFrom{suite=powerdns-auth-51}{version=5.1.2-1} ");
  // Index 2 is the separator: the summary and the missing-secondary note come before it, the
  // release after it. With a secondary configured it would move to index 1.
  EXPECT_EQ(c.msgs[2].Key, "doctor.detail.sepComma");
  EXPECT_EQ(c.msgs[2].Text, ", ");
  // The catalog zone passed over; the API asked with its key.
  EXPECT_EQ(dns.asked(), std::vector<std::string>{"example.org."});
  // An ASSERT, since the lines below index the first request and would read past the end of an
  // empty list.
  ASSERT_EQ(api.requests().size(), 1u);
  EXPECT_NE(api.requests()[0].find("GET /api/v1/servers/localhost/zones"), std::string::npos);
  EXPECT_NE(api.requests()[0].find("X-API-Key: "), std::string::npos);
  // The whole log is compared, so a second systemctl call, or one with other arguments, would fail
  // here.
  EXPECT_EQ(testing::ReadFile(bins.Log()), "is-active --quiet pdns\n");
}

TEST_F(DNSRole, Outcomes) {
  // An empty `zones` keeps the fixture's two zones, while an empty `version` means that the
  // package is absent. `dnsYAML` holds extra settings, put after `mode: primary` unless it begins
  // with a mode of its own.
  struct {
    std::string name, dnsYAML, zones, version;
    bool pdnsDown, refuse, ok;
    std::string detail, pieces;
  } cases[] = {
      {"no zones", "", "[]", "5.1.0", false, false, true,
       "primary, 0 zones (no secondary \u2014 single point of failure), PowerDNS 5.1.0 from powerdns-auth-51",
       "dnsRoleSummary{count=0}{mode=primary} dnsNoSecondary sepComma pdnsFrom{suite=powerdns-auth-51}{version=5.1.0} "},
      {"with a secondary", "secondaries:\n  - host: ns2.example.net\n    ips: [192.0.2.53]\n", "", "5.1.2-1", false,
       false, true, "primary, 2 zones, PowerDNS 5.1.2-1 from powerdns-auth-51",
       "dnsRoleSummary{count=2}{mode=primary} sepComma pdnsFrom{suite=powerdns-auth-51}{version=5.1.2-1} "},
      {"a secondary node", "mode: secondary\n", "", "5.1.2-1", false, false, true,
       "secondary, 2 zones, PowerDNS 5.1.2-1 from powerdns-auth-51",
       "dnsRoleSummary{count=2}{mode=secondary} sepComma pdnsFrom{suite=powerdns-auth-51}{version=5.1.2-1} "},
      {"off the release line", "", "", "5.10.1", false, false, false,
       "primary, 2 zones (no secondary \u2014 single point of failure) \u2014 PowerDNS 5.10.1 \u2014 not on the 5.1 "
       "branch this platform runs",
       "dnsRoleSummary{count=2}{mode=primary} dnsNoSecondary sepDash pdnsOffTrack{track=5.1}{version=5.10.1} "},
      {"Debian 12's PowerDNS", "", "", "4.7.3-2", false, false, false,
       "primary, 2 zones (no secondary \u2014 single point of failure) \u2014 PowerDNS 4.7.3-2 \u2014 not on the 5.1 "
       "branch this platform runs",
       "dnsRoleSummary{count=2}{mode=primary} dnsNoSecondary sepDash pdnsOffTrack{track=5.1}{version=4.7.3-2} "},
      {"active but not installed", "", "", "", false, false, false,
       "primary, 2 zones (no secondary \u2014 single point of failure) \u2014 PowerDNS is not installed",
       "dnsRoleSummary{count=2}{mode=primary} dnsNoSecondary sepDash pdnsNotInstalled "},
      {"the zone not answered", "", "", "5.1.2-1", false, true, false,
       "example.org is in the database but not answered on 127.0.0.1:53", "pdnsZoneNotAnswered{zone=example.org} "},
      {"pdns stopped", "", "", "5.1.2-1", true, true, false, "pdns is not running (journalctl -u pdns)",
       "pdnsNotRunning "},
  };
  // Kept aside because the loop overwrites `zones`, and later cases need the default list back.
  const std::string allZones = zones;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the secondary case the text starts with `mode:`, so no prefix is added and the key
    // appears once. The port is appended to each case, as the file is rewritten whole.
    dnsYAML((c.dnsYAML.starts_with("mode:") ? "" : "mode: primary\n") + c.dnsYAML + "api_port: " +
            std::to_string(api.port()) + "\n");
    zones = c.zones.empty() ? allZones : c.zones;
    installed(c.version);
    // Nothing removes this file again, so the case with pdns stopped has to stay last in the
    // table; a case after it would find the unit down too.
    if (c.pdnsDown) testing::WriteFile(bins.dir() + "/pdns-down", "");
    // The stopped case also sets `refuse`, yet expects the message about the unit: the unit is
    // checked before the zone is asked for.
    dns.refuse = c.refuse;
    check got = run();
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(pieces(got.msgs), c.pieces);
  }
  // Stopped: neither the API nor the server was asked.
  const size_t asked = api.requests().size();
  // Still stopped from the last case, so the row has to end before the API client is used and the
  // request count must not move.
  run();
  EXPECT_EQ(api.requests().size(), asked);
}

// Failures of three kinds, each ending the row early. An unreachable API is reported as a
// translatable message; unreadable settings or an unreadable key give only the error's text, with
// an empty message list.
TEST_F(DNSRole, ErrorsEndTheRowWithTheirText) {
  // The API down.
  int closed = 0;
  ::close(testing::ListenLoopback(0, closed));
  // The port was bound just above and released at once, so nothing should be listening there and
  // the API call fails.
  dnsYAML("mode: primary\napi_port: " + std::to_string(closed) + "\n");
  check down = run();
  EXPECT_FALSE(down.ok);
  EXPECT_TRUE(down.detail.starts_with("API unreachable: ")) << down.detail;
  ASSERT_EQ(down.msgs.size(), 1u);
  EXPECT_EQ(down.msgs[0].Key, "doctor.detail.pdnsAPIUnreachable");
  // `API unreachable: ` is 17 characters long, so the rest of the detail must equal the `error`
  // argument exactly.
  EXPECT_EQ(down.msgs[0].Args.at("error"), down.detail.substr(17));
  // The probe takes its zone from the API's list, so without a list no DNS question may go out.
  EXPECT_TRUE(dns.asked().empty());

  // The DNS settings unreadable: their error, no messages.
  dnsYAML("mode: [primary\n");
  check broken = run();
  EXPECT_FALSE(broken.ok);
  EXPECT_FALSE(broken.detail.empty());
  EXPECT_TRUE(broken.msgs.empty());

  // The API key unreadable.
  dnsYAML("mode: primary\napi_port: " + std::to_string(api.port()) + "\n");
  // The row passes again with the settings restored, which ties the failure below to the key file
  // and not to the broken settings above.
  ASSERT_TRUE(run().ok);
  const std::string keyFile = paths::Secrets() + "/pdns-api.key";
  // Asserted, because a file must have been at this path for its replacement to mean anything.
  ASSERT_EQ(::unlink(keyFile.c_str()), 0);
  // A directory in place of the key cannot be read as a file even by root, whom permission bits
  // would not stop.
  ASSERT_EQ(::mkdir(keyFile.c_str(), 0700), 0);
  check noKey = run();
  EXPECT_FALSE(noKey.ok);
  EXPECT_FALSE(noKey.detail.empty());
  EXPECT_TRUE(noKey.msgs.empty());
}

// ---- addresses --------------------------------------------------------------------

state::NodeIP pool(std::string address, std::string type = "shared", std::string ptr = "") {
  return state::NodeIP{.Address = std::move(address), .Type = std::move(type), .PTR = std::move(ptr)};
}

// In a network namespace of the test's own where one end of a veth pair
// carries 192.0.2.10 (the kernel here has no dummy links).
TEST(IPs, ThePoolAgainstTheInterfacesAndTheSites) {
  // Creating a network namespace takes privileges that an ordinary user lacks, so the test stops
  // here with a clear reason instead of a bare exit status later.
  ASSERT_EQ(::geteuid(), 0u) << "a network namespace needs root";
  testing::ScopedRoot root;
  for (const char* user : {"alice", "bob", "carol"})
    testing::WriteFile(paths::Etc() + "/accounts/" + user + ".yaml",
                       std::string("username: ") + user + "\ntype: user\nstate: active\n");
  // Both addresses default to empty, which stands for a site with no address of its own.
  auto site = [](std::string name, std::string account, std::string v4 = "", std::string v6 = "") {
    state::Domain d;
    d.Name = std::move(name);
    d.Account = std::move(account);
    d.IPv4 = std::move(v4);
    d.IPv6 = std::move(v6);
    return d;
  };
  // The namespace is entered in a child process, so the test process keeps its own network and the
  // links vanish with the child. The rows come back as the child's output.
  testing::ChildResult got = testing::RunInChild([&] {
    // Setup failures leave through `_exit` with a status of their own, which skips the exit
    // handlers inherited from the test program and tells the parent which step failed.
    if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
    // The shell inherits the new namespace, so these links exist only there. `nodad` turns off
    // duplicate address detection, which would otherwise leave the IPv6 address tentative for a
    // moment.
    if (std::system("{ ip link set lo up && ip link add v0 type veth peer name v1 && ip link set v0 up && "
                    "ip addr add 192.0.2.10/24 dev v0 && ip addr add 2001:db8::10/64 dev v0 nodad; } >/dev/null 2>&1") !=
        0)
      ::_exit(5);
    std::string out;
    auto row = [&](const std::string& label, const state::NodeState& node, const std::vector<state::Domain>& sites) {
      check c = checkIPs(node, sites);
      out += label + ": " + (c.ok ? "ok" : "fail") + " [" + c.detail + "] " + pieces(c.msgs) + "\n";
    };
    state::NodeState node;
    row("no pool", node, {});
    // Both addresses are on the interface, so the next two rows differ only in which sites use the
    // dedicated one.
    node.IPs = {pool("192.0.2.10", "dedicated", "mail.example.net"), pool("2001:db8::10")};
    // bob's site has no address of its own and so does not count as a second account on the
    // dedicated address.
    row("one account on the dedicated", node, {site("a.example", "alice", "192.0.2.10"), site("b.example", "bob")});
    // carol's site is listed before alice's, yet the expected text names alice first: the accounts
    // are reported in sorted order, not in the order of the sites.
    row("two accounts on it", node,
        {site("c.example", "carol", "192.0.2.10"), site("a.example", "alice", "192.0.2.10"), site("b.example", "bob")});
    // Adds a pool address that no interface carries. Together with a site on 2001:db8::99, which
    // is not in the pool, this gives two faults in one row, joined by a semicolon, so the first
    // does not hide the second.
    node.IPs.push_back(pool("198.51.100.7"));
    row("off the interfaces, a site outside the pool", node,
        {site("a.example", "alice", "", "2001:db8::99"), site("b.example", "bob", "192.0.2.10")});
    // Replaces the pool with two shared addresses that lack a reverse name, the starting point for
    // the last three rows.
    node.IPs = {pool("192.0.2.10"), pool("2001:db8::10")};
    // The node has no mail role yet, so the missing reverse names are not mentioned.
    row("no reverse names", node, {});
    // Only the role changes between this row and the one before. The missing names now appear in
    // the detail, but the row still passes: they are a notice, not a fault.
    node.Roles = {"web", "mail"};
    row("no reverse names on a mail node", node, {});
    // With a name on the first address, only 2001:db8::10 may still be listed.
    node.IPs[0].PTR = "mail.example.net";
    row("one reverse name on a mail node", node, {});
    return out;
  });
  // Checked before the output, since a child that failed during setup has no rows to compare.
  ASSERT_EQ(got.status, 0) << "3: unshare, 5: links";
  // One string holds all seven rows, so their order and the absence of extra text are compared as
  // well.
  EXPECT_EQ(got.out,
            "no pool: ok [no pool configured (every site uses the node address)] ipsNoPool \n"
            "one account on the dedicated: ok [2 addresses] ipsCount{count=2} \n"
            "two accounts on it: fail [192.0.2.10 is dedicated but serves accounts alice, carol] "
            "ipDedicatedShared{accounts=alice, carol}{address=192.0.2.10} \n"
            "off the interfaces, a site outside the pool: fail [198.51.100.7 is not configured on an interface; "
            "a.example is assigned 2001:db8::99, which this node does not have] "
            "ipNotOnInterface{address=198.51.100.7} sepSemi ipAssignedMissing{address=2001:db8::99}{domain=a.example} \n"
            "no reverse names: ok [2 addresses] ipsCount{count=2} \n"
            "no reverse names on a mail node: ok [2 addresses, no reverse name for 192.0.2.10, 2001:db8::10 (outgoing "
            "mail from those is filtered)] ipsCount{count=2} ipsNoPTR{addresses=192.0.2.10, 2001:db8::10} \n"
            "one reverse name on a mail node: ok [2 addresses, no reverse name for 2001:db8::10 (outgoing mail from "
            "those is filtered)] ipsCount{count=2} ipsNoPTR{addresses=2001:db8::10} \n");
}

// ---- provider bindings ------------------------------------------------------------

class Bindings : public ::testing::Test {
 protected:
  void bind(const std::string& zone, const std::string& provider, const std::string& credential = "",
            const std::string& zoneID = "") {
    // Optional keys are left out when empty instead of being written blank, so a binding without a
    // credential really has no such key. The provider line is written even when empty, which is
    // the case of d.example.
    std::string yaml = "zone: " + zone + "\nprovider: " + provider + "\n";
    if (!credential.empty()) yaml += "credential: " + credential + "\n";
    if (!zoneID.empty()) yaml += "zone_id: " + zoneID + "\n";
    testing::WriteFile(paths::Etc() + "/dns/zones/" + zone + ".yaml", yaml);
  }
  void credential(const std::string& name, const std::string& token, const std::string& apiURL) {
    // The stored API address points at the fake provider, which keeps the token check on loopback.
    // An ASSERT in a helper ends only the helper, so the calling test would go on after a failure.
    ASSERT_TRUE(dns::Store().Put(name, "cloudflare", token, "acc1", apiURL, "2026-12-01T00:00:00Z"));
  }
  static std::string rows(const std::vector<check>& got) {
    std::string out;
    // Each row becomes one line of name, result, detail and message pieces, so a whole list can be
    // compared as a single string.
    for (const check& c : got) out += c.name + ": " + (c.ok ? "ok" : "fail") + " [" + c.detail + "] " + pieces(c.msgs) + "\n";
    return out;
  }
  // The fake provider: a token is active when it is "good".
  static std::string answer(const std::string& request) {
    // The token decides the answer, so a credential is made valid or invalid simply by what is
    // stored in it.
    const bool good = request.find("Authorization: Bearer good") != std::string::npos;
    std::string body = std::string(R"({"success":true,"errors":[],"messages":[],"result":{"id":"t1","status":")") +
                       (good ? "active" : "disabled") + "\"}}";
    // A disabled token gets status 200 as well, so the rejection must come from reading `status`
    // in the body and not from the HTTP code.
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  // Gives each test a fresh root and a fresh fake, so bindings, credentials and recorded requests
  // do not carry over.
  testing::ScopedRoot root;
  testing::LoopbackServer cf{answer};
};

// With no bindings the doctor shows no rows for them, and an unparsable zone file on its own does
// not produce one either.
TEST_F(Bindings, NoBindingsNoRows) {
  EXPECT_TRUE(checkDNSProviders().empty());
  testing::WriteFile(paths::Etc() + "/dns/zones/broken.yaml", "zone: [\n");
  EXPECT_TRUE(checkDNSProviders().empty());
}

// Covers each way a binding can end: own PowerDNS, accepted token, rejected token and missing
// credential, with the zone id cached or not.
TEST_F(Bindings, EachZoneByItsProvider) {
  // The fake treats this token as disabled. a.example names no credential and b.example names
  // `default`; both end up here and must fail with the same text.
  credential("default", "refused", cf.url("/client/v4"));
  credential("shop", "good", cf.url("/client/v4"));
  bind("a.example", "cloudflare", "", "z1");
  bind("b.example", "cloudflare", "default", "z2");
  bind("c.example", "powerdns");
  // An empty provider means this node's PowerDNS, so the row must read the same as that of
  // c.example.
  bind("d.example", "");
  // Without a zone id the row still passes and only gains a hint to reconcile; f.example is the
  // same binding with an id.
  bind("e.example", "cloudflare", "shop");
  bind("f.example", "cloudflare", "shop", "z6");
  // No credential of this name is stored, so the row fails on reading it, before the provider is
  // contacted.
  bind("g.example", "cloudflare", "gone");
  const std::string refused = "cloudflare, credential \"default\": cloudflare: the API token is disabled";
  EXPECT_EQ(rows(checkDNSProviders()),
            "dns zone a.example: fail [" + refused +
                "] zoneCredentialRejected{credential=\"default\"}{error=cloudflare: the API token is disabled}"
                "{provider=cloudflare} \n"
                "dns zone b.example: fail [" + refused +
                "] zoneCredentialRejected{credential=\"default\"}{error=cloudflare: the API token is disabled}"
                "{provider=cloudflare} \n"
                "dns zone c.example: ok [powerdns (this node)] zoneOnPowerDNS \n"
                "dns zone d.example: ok [powerdns (this node)] zoneOnPowerDNS \n"
                "dns zone e.example: ok [cloudflare, credential \"shop\" \u2014 zone id not cached yet (kelvctl "
                "reconcile)] zoneCredential{credential=\"shop\"}{provider=cloudflare} zoneIDNotCached \n"
                "dns zone f.example: ok [cloudflare, credential \"shop\"] zoneCredential{credential=\"shop\"}"
                "{provider=cloudflare} \n"
                "dns zone g.example: fail [cloudflare, credential \"gone\" unreadable: no DNS provider credential "
                "named \"gone\" (kelvctl dns credential set gone --token-stdin)] "
                "zoneCredentialUnreadable{credential=\"gone\"}{error=no DNS provider credential named \"gone\" "
                "(kelvctl dns credential set gone --token-stdin)}{provider=cloudflare} \n");
  // Each token asked about once, at the API root it was stored for.
  std::vector<std::string> asked = cf.requests();
  // Seven bindings make two requests: a and b share `default`, e and f share `shop`, c and d need
  // no token, and g has none to send. A rejection is remembered like a success, or b.example would
  // have asked again.
  ASSERT_EQ(asked.size(), 2u);
  // The `/client/v4` prefix comes from the address stored with the credential, and the closing
  // space marks the end of the request path, so nothing may follow `verify`.
  for (const std::string& r : asked) EXPECT_TRUE(r.starts_with("GET /client/v4/user/tokens/verify ")) << r;
}

// A zone on this node's PowerDNS must pass without the credential store or the provider playing a
// part.
TEST_F(Bindings, PowerDNSZonesReadNoCredential) {
  bind("c.example", "powerdns");
  // With no credential stored at all, any read would fail the row.
  EXPECT_EQ(rows(checkDNSProviders()), "dns zone c.example: ok [powerdns (this node)] zoneOnPowerDNS \n");
  // The passing row alone would not show that the provider was left alone; the empty request list
  // does.
  EXPECT_TRUE(cf.requests().empty());
}

}  // namespace
}  // namespace kelvra::health
