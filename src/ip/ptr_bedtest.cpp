// The reverse-name check against real DNS servers inside the daemon test bed:
// PowerDNS (sqlite3 backend) serves a reverse and a forward zone on an
// address of a veth link (the check skips loopback resolvers; this kernel has no
// dummy links), a second
// PowerDNS without zones answers REFUSED, and a third address drops every
// packet. Each lookup runs the test-bed binary in a private mount namespace
// with its own resolv.conf files. Nothing leaves the bed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "testsupport/bed.hpp"

namespace kelvra::testing {
namespace {

using ::testing::HasSubstr;

class ReverseNamesInBed : public ::testing::Test {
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
cat >/tmp/kpdns-full/pdns.conf <<EOF
launch=gsqlite3
gsqlite3-database=/tmp/kpdns-full/pdns.db
local-address=192.0.2.53
socket-dir=/tmp/kpdns-full
EOF
sed 's/full/empty/g; s/192.0.2.53/192.0.2.54/' /tmp/kpdns-full/pdns.conf >/tmp/kpdns-empty/pdns.conf
u="pdnsutil --config-dir=/tmp/kpdns-full"
$u create-zone example.test ns1.example.test >/dev/null
$u add-record example.test mail A 198.51.100.7 >/dev/null
$u add-record example.test gone A 198.51.100.9 >/dev/null
$u create-zone 100.51.198.in-addr.arpa ns1.example.test >/dev/null
$u add-record 100.51.198.in-addr.arpa 7 PTR mail.example.test. >/dev/null
$u add-record 100.51.198.in-addr.arpa 8 PTR gone.example.test. >/dev/null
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

TEST_F(ReverseNamesInBed, AConfirmedName) {
  BedResult r = lookup("198.51.100.7", "nameserver 127.0.0.1\n", "nameserver 127.0.0.53\nnameserver 192.0.2.53\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"resolvers\": [\n    \"192.0.2.53\"\n  ]"));
  EXPECT_THAT(r.out, HasSubstr("\"name\": \"mail.example.test\""));
}

TEST_F(ReverseNamesInBed, ANameThatDoesNotPointBack) {
  BedResult r = lookup("198.51.100.8", "nameserver 192.0.2.53\n", "");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\"name\": \"\""));
}

TEST_F(ReverseNamesInBed, RefusedAndSilentServersAreSkipped) {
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

}  // namespace
}  // namespace kelvra::testing
