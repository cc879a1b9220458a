// Addresses against real DNS servers inside the daemon test bed: PowerDNS
// (sqlite3 backend, with its HTTP API) serves a forward and two reverse zones
// on an address of a veth link (the reverse-name check skips loopback
// resolvers; this kernel has no dummy links), a second PowerDNS without zones
// answers REFUSED, and a third address drops every packet. Lookups run the
// test-bed binary in a private mount namespace with resolv.conf files of
// their own; the account operations run the shipped kelvctl against the API;
// the rendered netplan file goes through netplan's own generator, and the
// network step applies it for real with systemd-networkd on a veth link.
// Nothing leaves the bed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "ip/netplan.hpp"
#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

using ::testing::HasSubstr;

class AddressesInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Bed& bed = Bed::Shared();
    BedResult r = bed.Sh(R"(set -e
ip link add kdns0 type veth peer name kdns1
ip link set kdns0 up
ip link set kdns1 up
for a in 53 54 55; do ip addr add 192.0.2.$a/24 dev kdns0; done
nft add table ip kdnsdrop
nft add chain ip kdnsdrop in '{ type filter hook input priority 0; }'
nft add rule ip kdnsdrop in ip daddr 192.0.2.55 drop
schema=$(ls /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql /usr/share/doc/pdns-backend-sqlite3/schema.sqlite3.sql 2>/dev/null | head -n1)
for n in full empty; do
  mkdir -p /tmp/kpdns-$n
  sqlite3 /tmp/kpdns-$n/pdns.db <"$schema"
done
cat >/tmp/kpdns-empty/pdns.conf <<EOF
launch=gsqlite3
gsqlite3-database=/tmp/kpdns-empty/pdns.db
local-address=192.0.2.54
socket-dir=/tmp/kpdns-empty
EOF
sed 's/empty/full/g; s/192.0.2.54/192.0.2.53/' /tmp/kpdns-empty/pdns.conf >/tmp/kpdns-full/pdns.conf
cat >>/tmp/kpdns-full/pdns.conf <<EOF
api=yes
api-key=ipbedtestkey0123456789
webserver=yes
webserver-address=127.0.0.1
webserver-port=8081
webserver-allow-from=127.0.0.0/8
primary=yes
EOF
u="pdnsutil --config-dir=/tmp/kpdns-full"
$u create-zone example.test ns1.example.test >/dev/null
$u add-record example.test mail A 198.51.100.7 >/dev/null
$u add-record example.test gone A 198.51.100.9 >/dev/null
$u create-zone 100.51.198.in-addr.arpa ns1.example.test >/dev/null
$u add-record 100.51.198.in-addr.arpa 7 PTR mail.example.test. >/dev/null
$u add-record 100.51.198.in-addr.arpa 8 PTR gone.example.test. >/dev/null
$u set-kind example.test primary >/dev/null
$u add-record example.test mail A 203.0.113.10 >/dev/null
$u add-record example.test shop A 203.0.113.1 >/dev/null
$u add-record example.test www.shop A 192.0.2.80 >/dev/null
$u add-record example.test shop TXT '"v=spf1 a mx ip4:203.0.113.1 -all"' '"site-verification=x"' >/dev/null
$u create-zone 113.0.203.in-addr.arpa ns1.example.test >/dev/null
$u add-record 113.0.203.in-addr.arpa 10 PTR mail.example.test. >/dev/null
for n in full empty; do
  setsid pdns_server --config-dir=/tmp/kpdns-$n --daemon=no --guardian=no --disable-syslog >/tmp/kpdns-$n/log 2>&1 </dev/null &
done
for i in $(seq 50); do
  dig +short +time=1 +tries=1 @192.0.2.53 mail.example.test A | grep -q 198.51.100.7 && exit 0
  sleep 0.1
done
cat /tmp/kpdns-full/log
exit 1
)");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // The bed has no resolv.conf; an empty one (what a missing one means to
    // every reader) gives the lookups' private mounts a place to go.
    ASSERT_EQ(bed.Sh("test -e /etc/resolv.conf || { : >/etc/resolv.conf && touch /tmp/kres-made; }").status, 0);
  }
  static void TearDownTestSuite() {
    Bed::Shared().Sh("pkill -f 'pdns_server --config-dir=/tmp/kpdns' ; ip link del kdns0; nft delete table ip kdnsdrop; "
                     "test -e /tmp/kres-made && rm -f /etc/resolv.conf /tmp/kres-made");
  }
  // The reverse name of the address as the test-bed binary finds it with
  // these resolv.conf files (the stub file of systemd-resolved first).
  static BedResult lookup(const std::string& address, const std::string& resolv, const std::string& stub) {
    Bed& bed = Bed::Shared();
    bed.WriteFile("/tmp/kres.conf", resolv);
    bed.WriteFile("/tmp/kres-stub.conf", stub);
    return bed.Exec({"unshare", "-m", "sh", "-c",
                     "mount -t tmpfs tmpfs /run/systemd && mkdir -p /run/systemd/resolve && "
                     "cp /tmp/kres-stub.conf /run/systemd/resolve/resolv.conf && "
                     "mount --bind /tmp/kres.conf /etc/resolv.conf && "
                     "exec env KELVCTL_TESTBED_CLI=1 \"$0\" testbed ip-ptr \"$1\" --json",
                     bed.TestbedBinary(), address});
  }
};

TEST_F(AddressesInBed, AConfirmedName) {
  BedResult r = lookup("198.51.100.7", "nameserver 127.0.0.1\n", "nameserver 127.0.0.53\nnameserver 192.0.2.53\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"resolvers\": [\n    \"192.0.2.53\"\n  ]"));
  EXPECT_THAT(r.out, HasSubstr("\"name\": \"mail.example.test\""));
}

TEST_F(AddressesInBed, ANameThatDoesNotPointBack) {
  BedResult r = lookup("198.51.100.8", "nameserver 192.0.2.53\n", "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"name\": \"\""));
}

TEST_F(AddressesInBed, RefusedAndSilentServersAreSkipped) {
  BedResult r = lookup("198.51.100.7", "nameserver 192.0.2.54\nnameserver 192.0.2.53\n", "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"name\": \"mail.example.test\""));

  auto start = std::chrono::steady_clock::now();
  r = lookup("198.51.100.7", "nameserver 192.0.2.55\nnameserver 192.0.2.53\n", "");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"name\": \"mail.example.test\""));
  // One wait of about five seconds for the silent server, then the answer.
  EXPECT_GE(took, std::chrono::milliseconds(4500));
  EXPECT_LT(took, std::chrono::seconds(15));
}

// An account's default address through the shipped kelvctl: the records
// saved, the node reconciled, the reverse name found through the machine's
// resolver, and the site's records rewritten in the zone the node's own
// PowerDNS serves (the dns role's server, on MariaDB, its API on 8085 beside
// the reverse zones' server). The bed is offline: its package source is the
// main job's (Bed::UseOfflinePackages).
TEST_F(AddressesInBed, AnAccountAddressMovesItsSitesRecords) {
  Bed& bed = Bed::Shared();
  BedResult packages = bed.UseOfflinePackages();
  ASSERT_EQ(packages.status, 0) << packages.out << packages.err;
  auto dig = [&](const std::string& name, const std::string& type) {
    return bed.Exec({"dig", "+short", "+time=2", "+tries=1", "@127.0.0.1", name, type}).out;
  };
  // The node's addresses, on the link the resolvers use; this node is not
  // configured by netplan (the network step has a test of its own below), so
  // the reconcile leaves its interfaces as they are.
  ASSERT_EQ(bed.Sh("ip addr add 203.0.113.1/32 dev kdns0 && ip addr add 203.0.113.10/32 dev kdns0 && "
                   "{ test ! -d /etc/netplan || mv /etc/netplan /etc/netplan.kbed; } && systemctl start mariadb").status,
            0)
      << bed.Diagnose("mariadb");
  bed.WriteFile("/etc/resolv.conf", "nameserver 192.0.2.53\n");
  bed.WriteFile("/etc/kelvra/secrets/pdns-api.key", "ipbedtestkey0123456789\n", 0600);
  bed.WriteFile("/etc/kelvra/dns.yaml", "mode: primary\napi_port: 8085\n");
  // The journal-reading sshd jail is off: the bed's fail2ban lacks python3-systemd.
  bed.WriteFile("/etc/kelvra/node.yaml",
                "hostname: web1.example.test\nroles: [dns]\nipv4: 203.0.113.1\n"
                "ips:\n  - address: 203.0.113.1\n    type: shared\n    primary: true\n"
                "  - address: 203.0.113.10\n    type: shared\n"
                "updates:\n  repo:\n    url: " + std::string(Bed::kOfflineRepo) + "\n"
                "firewall:\n  watch:\n    disabled: [sshd]\n");
  bed.WriteFile("/etc/kelvra/accounts/ada.yaml", "username: ada\ntype: user\nstate: active\n");
  // The node's server comes up with the first reconcile; the site's zone is
  // then made in it through its API, as the panel would.
  BedResult rec = bed.Exec({"env", "KELVCTL_TESTBED_CLI=1", bed.TestbedBinary(), "testbed", "web-reconcile"});
  ASSERT_EQ(rec.status, 0) << rec.out << rec.err << bed.Diagnose("pdns");
  BedResult zone = bed.Exec(
      {"curl", "-sS", "--fail-with-body", "-H", "X-API-Key: ipbedtestkey0123456789", "-X", "POST",
       "http://127.0.0.1:8085/api/v1/servers/localhost/zones", "--data-binary",
       R"({"name": "example.test.", "kind": "Master", "nameservers": ["ns1.example.test."], "rrsets": [
  {"name": "shop.example.test.", "type": "A", "ttl": 3600, "records": [{"content": "203.0.113.1", "disabled": false}]},
  {"name": "www.shop.example.test.", "type": "A", "ttl": 3600, "records": [{"content": "192.0.2.80", "disabled": false}]},
  {"name": "shop.example.test.", "type": "TXT", "ttl": 3600, "records": [
    {"content": "\"v=spf1 a mx ip4:203.0.113.1 -all\"", "disabled": false},
    {"content": "\"site-verification=x\"", "disabled": false}]}]})"});
  ASSERT_EQ(zone.status, 0) << zone.out << zone.err;
  bed.WriteFile("/etc/kelvra/domains/shop.example.test.yaml",
                "name: shop.example.test\naccount: ada\nmail: local\ndns: local\n");

  BedResult r = bed.Exec({bed.Kelvctl(), "ip", "account", "set", "ada", "--ip", "203.0.113.10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[kelvra] account ada defaults to 203.0.113.10\n"
                               "[kelvra] 1 site(s) follow it: shop.example.test\n"
                               "[kelvra] outgoing mail for this account now leaves from it, and its SPF says so\n"
                               "[kelvra] www.shop.example.test A points somewhere other than this node and was left "
                               "alone\n[kelvra] DNS updated on powerdns: shop.example.test A, shop.example.test TXT\n"));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("reverse name")));
  EXPECT_THAT(bed.ReadFile("/etc/kelvra/node.yaml"), HasSubstr("ptr: mail.example.test"));
  EXPECT_EQ(dig("shop.example.test", "A"), "203.0.113.10\n");
  EXPECT_EQ(dig("www.shop.example.test", "A"), "192.0.2.80\n");
  std::string txt = dig("shop.example.test", "TXT");
  EXPECT_THAT(txt, HasSubstr("\"v=spf1 a mx ip4:203.0.113.10 -all\""));
  EXPECT_THAT(txt, HasSubstr("\"site-verification=x\""));

  // Back to the node default; a secondary then leaves its zones alone.
  r = bed.Exec({bed.Kelvctl(), "ip", "account", "clear", "ada"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("[kelvra] DNS updated on powerdns: shop.example.test A, shop.example.test TXT\n"));
  EXPECT_EQ(dig("shop.example.test", "A"), "203.0.113.1\n");
  bed.WriteFile("/etc/kelvra/dns.yaml", "mode: secondary\napi_port: 8085\n");
  r = bed.Exec({bed.Kelvctl(), "ip", "account", "set", "ada", "--ip", "203.0.113.10"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("DNS updated")));
  EXPECT_THAT(r.err, ::testing::Not(HasSubstr("DNS records")));
  EXPECT_EQ(dig("shop.example.test", "A"), "203.0.113.1\n");

  r = bed.Exec({bed.Kelvctl(), "ip", "account", "show"});
  EXPECT_EQ(r.out, "ada\n  ipv4       203.0.113.10\n  ipv6       -\n  follows    shop.example.test\n"
                   "  mail       outgoing mail leaves from this address\n");
  bed.Sh("rm -f /etc/kelvra/node.yaml /etc/kelvra/dns.yaml /etc/kelvra/accounts/ada.yaml "
         "/etc/kelvra/domains/shop.example.test.yaml; : >/etc/resolv.conf; systemctl stop fail2ban pdns; "
         "ip addr del 203.0.113.1/32 dev kdns0; ip addr del 203.0.113.10/32 dev kdns0; "
         "test ! -d /etc/netplan.kbed || mv /etc/netplan.kbed /etc/netplan");
  bed.DropOfflinePackages();
}

// The rendered netplan file beside an installer-like base file: netplan's own
// generator reads both, and the networkd files it writes carry every address.
TEST_F(AddressesInBed, TheNetplanFileMergesWithTheInstallersOne) {
  Bed& bed = Bed::Shared();
  state::NodeState n;
  n.IPv4 = "203.0.113.1";
  n.IPs = {{.Address = "203.0.113.1", .Prefix = 26, .Iface = "eth0", .Type = "shared", .Primary = true},
           {.Address = "203.0.113.9", .Iface = "eth0", .Type = "shared"},
           {.Address = "203.0.113.10", .Prefix = 24, .Iface = "eth0", .Type = "dedicated"},
           {.Address = "2001:db8::5", .Iface = "eth0", .Type = "shared"}};
  auto text = ip::renderNetplan(n);
  ASSERT_TRUE(text) << text.error().Message();
  ASSERT_EQ(bed.Sh("rm -rf /tmp/knp && mkdir -p /tmp/knp/etc/netplan").status, 0);
  bed.WriteFile("/tmp/knp/etc/netplan/00-installer-config.yaml",
                "network:\n  version: 2\n  ethernets:\n    eth0:\n      addresses: [203.0.113.1/26]\n"
                "      routes:\n        - to: default\n          via: 203.0.113.62\n"
                "      nameservers:\n        addresses: [192.0.2.53]\n",
                0600);
  bed.WriteFile("/tmp/knp/etc/netplan/60-kelvra-ips.yaml", *text, 0600);
  BedResult r = bed.Exec({"netplan", "generate", "--root-dir", "/tmp/knp"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string unit = bed.Sh("cat /tmp/knp/run/systemd/network/10-netplan-eth0.network").out;
  for (const char* want : {"Address=203.0.113.1/26", "Address=203.0.113.9/26", "Address=203.0.113.10/24",
                           "Address=2001:db8::5/64", "Gateway=203.0.113.62", "DNS=192.0.2.53"})
    EXPECT_THAT(unit, HasSubstr(want)) << unit;
}


// The network step for real: systemd-networkd renders a veth link that an
// installer-like netplan file gives the management address; the step puts
// the extra address on it through netplan try, generate and apply. The bed
// runs no udev (a container has none), so `udevadm` is a stand-in that
// succeeds; everything else is the real netplan 0.106 and systemd.
class NetplanInBed : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BedResult r = Bed::Shared().Sh(R"(set -e
printf '#!/bin/sh\nexit 0\n' >/usr/local/bin/udevadm && chmod 755 /usr/local/bin/udevadm
ip link add knp0 type veth peer name knp1
ip link set knp1 up
mkdir -p /etc/netplan /tmp/knp-kill
printf 'network:\n  version: 2\n  renderer: networkd\n  ethernets:\n    knp0:\n      addresses: [192.0.2.100/24]\n' >/etc/netplan/00-installer.yaml
chmod 600 /etc/netplan/00-installer.yaml
# Kills the calling kelvctl at "netplan generate", after the timer is armed.
printf '#!/bin/sh\n[ "$1" = generate ] && kill -9 $PPID\nexec /usr/sbin/netplan "$@"\n' >/tmp/knp-kill/netplan
chmod 755 /tmp/knp-kill/netplan
systemctl start systemd-networkd
netplan apply
for i in $(seq 50); do ip -4 addr show knp0 | grep -q 192.0.2.100/24 && exit 0; sleep 0.2; done
exit 1
)");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  static void TearDownTestSuite() {
    Bed::Shared().Sh("systemctl stop kelvra-netplan-rollback.timer; rm -f /etc/netplan/60-kelvra-ips.yaml "
                     "/etc/netplan/00-installer.yaml /etc/kelvra/node.yaml /usr/local/bin/udevadm; ip link del knp0; "
                     "systemctl stop systemd-networkd");
  }
  static void writeNode(const std::string& extras) {
    Bed::Shared().WriteFile("/etc/kelvra/node.yaml",
                            "hostname: web1.example.test\nipv4: 192.0.2.100\nips:\n"
                            "  - address: 192.0.2.100\n    type: shared\n    primary: true\n    iface: knp0\n    prefix: 24\n" +
                                extras);
  }
  static BedResult network(const std::string& path = "/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                           std::vector<std::string> extra = {}) {
    Bed& bed = Bed::Shared();
    std::vector<std::string> argv = {"env", "KELVCTL_TESTBED_CLI=1", "PATH=" + path, bed.TestbedBinary(), "testbed",
                                     "ip-network"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return bed.Exec(argv);
  }
};

TEST_F(NetplanInBed, AppliesAndATimerRollsBackAProcessThatDied) {
  Bed& bed = Bed::Shared();
  writeNode("  - address: 192.0.2.101\n    type: shared\n    iface: knp0\n    prefix: 24\n");
  BedResult r = network();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, HasSubstr("netplan try accepted the configuration and rolled itself back"));
  EXPECT_THAT(r.out + r.err, HasSubstr("network: 1 extra address(es) configured, management address intact"));
  // netplan apply hands the change to networkd, which may still be putting
  // the link's addresses back when the step returns.
  EXPECT_EQ(bed.Sh("for i in $(seq 100); do ip -4 addr show knp0 | grep -q 192.0.2.101/24 && "
                   "ip -4 addr show knp0 | grep -q 192.0.2.100/24 && exit 0; sleep 0.1; done; exit 1")
                .status,
            0)
      << bed.Sh("ip -4 addr show knp0").out;
  const std::string applied = bed.ReadFile("/etc/netplan/60-kelvra-ips.yaml");
  EXPECT_THAT(applied, HasSubstr("- \"192.0.2.101/24\""));
  EXPECT_EQ(bed.Sh("stat -c %a /etc/netplan/60-kelvra-ips.yaml").out, "600\n");
  EXPECT_NE(bed.Sh("systemctl is-active kelvra-netplan-rollback.timer").out, "active\n");
  // Unchanged: nothing to do.
  r = network();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("netplan try")));

  // A second address, and the process killed right after the timer was
  // armed and the new file written: the timer puts the previous file back.
  // It is armed for 15 s here instead of the node's 90, and fires by itself.
  writeNode("  - address: 192.0.2.101\n    type: shared\n    iface: knp0\n    prefix: 24\n"
            "  - address: 192.0.2.102\n    type: shared\n    iface: knp0\n    prefix: 24\n");
  r = network("/tmp/knp-kill:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", {"--rollback-seconds", "15"});
  EXPECT_EQ(r.status, 128 + 9) << r.out << r.err;
  EXPECT_THAT(bed.ReadFile("/etc/netplan/60-kelvra-ips.yaml"), HasSubstr("192.0.2.102/24"));
  EXPECT_EQ(bed.Sh("systemctl is-active kelvra-netplan-rollback.timer").out, "active\n");
  bed.WriteFile("/tmp/knp-applied.yaml", applied);
  const auto start = std::chrono::steady_clock::now();
  BedResult waited = bed.Sh("for i in $(seq 1500); do cmp -s /etc/netplan/60-kelvra-ips.yaml /tmp/knp-applied.yaml "
                            "&& exit 0; sleep 0.1; done; exit 1");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(waited.status, 0) << bed.Diagnose("kelvra-netplan-rollback.service");
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_EQ(bed.Sh("stat -c %a /etc/netplan/60-kelvra-ips.yaml").out, "600\n");
}

}  // namespace
}  // namespace kelvra::testing
