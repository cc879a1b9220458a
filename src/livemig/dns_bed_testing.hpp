// Test-only: the nameservers of the live-migration DNS bed cases. The
// source runs its own PowerDNS on 192.0.2.1:53 whose zones are loaded from
// master files: open.test and many.test transfer to the node's address,
// closed.test refuses it, bare.test holds only its SOA and NS, odd.test a
// name PowerDNS's API cannot hold. The node runs its server on 127.0.0.4 with
// the API on 8094.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "base/paths.hpp"
#include "dns/api.hpp"
#include "livemig/source_bed_testing.hpp"
#include "testsupport/testsupport.hpp"
#include "zone/pdns_bed_testing.hpp"

namespace kelvra::livemig {
inline constexpr const char* kNodeKey = "livemigNodeKey0123456789";
inline constexpr const char* kSourceKey = "livemigSrcKey0123456789x";

inline constexpr const char* kOpenZone = R"Z($ORIGIN open.test.
$TTL 300
@ IN SOA ns1.source.test. hostmaster.open.test. 2026010101 3600 600 86400 300
@ IN NS ns1.source.test.
@ IN A 192.0.2.1
@ IN MX 10 mail.open.test.
@ IN TXT "v=spf1 a mx -all"
www IN A 192.0.2.1
mail IN A 192.0.2.1
sel1._domainkey IN TXT "v=DKIM1; k=rsa; p=MIGfMA0"
sel2._domainkey IN CNAME sel2.dkim.elsewhere.test.
evil IN TXT "a\"b\\c; $(touch /tmp/pwn) `id` ${HOME} ' OR 1=1 --"
_sip._tcp IN SRV 10 5 5060 sip.open.test.
*.wild IN A 192.0.2.8
)Z";

inline std::string manyZone() {
  std::string z = "$ORIGIN many.test.\n$TTL 300\n@ IN SOA ns1.source.test. h.many.test. 1 3600 600 86400 300\n"
                  "@ IN NS ns1.source.test.\n";
  for (int i = 1; i <= 11; i++) z += "h" + std::to_string(i) + " IN A 192.0.2." + std::to_string(100 + i) + "\n";
  return z;
}

inline constexpr const char* kClosedZone = R"Z($ORIGIN closed.test.
$TTL 300
@ IN SOA ns1.source.test. h.closed.test. 5 3600 600 86400 300
@ IN NS ns1.source.test.
@ IN A 192.0.2.30
@ IN MX 10 mail.closed.test.
www IN A 192.0.2.30
mail IN A 192.0.2.31
_dmarc IN TXT "v=DMARC1; p=none"
default._domainkey IN TXT "v=DKIM1; p=abc"
rare-host IN A 192.0.2.32
)Z";

// A name PowerDNS's API cannot hold.
inline constexpr const char* kOddZone = R"Z($ORIGIN odd.test.
$TTL 300
@ IN SOA ns1.source.test. h.odd.test. 1 3600 600 86400 300
@ IN NS ns1.source.test.
www IN A 192.0.2.40
sp\032ace IN A 192.0.2.41
)Z";

inline constexpr const char* kBareZone = R"Z($ORIGIN bare.test.
$TTL 300
@ IN SOA ns1.source.test. h.bare.test. 1 3600 600 86400 300
@ IN NS ns1.source.test.
)Z";

// The source's server, once per source bed (outside the node).
inline void prepareSourceDNS() {
  if (std::getenv("KELVRA_IN_BED")) return;
  testing::Bed& b = SourceBed();
  if (b.Sh("test -e /run/lm-dns-ready").status == 0) return;
  b.WriteFile("/etc/pdns-lms/pdns.conf", zone::testing::pdnsConf("lms", "192.0.2.1", 8095, kSourceKey, "127.0.0.1/32"));
  b.WriteFile("/tmp/open.test.zone", kOpenZone);
  b.WriteFile("/tmp/many.test.zone", manyZone());
  b.WriteFile("/tmp/closed.test.zone", kClosedZone);
  b.WriteFile("/tmp/bare.test.zone", kBareZone);
  b.WriteFile("/tmp/odd.test.zone", kOddZone);
  std::string script = "set -e\n" + zone::testing::pdnsPrepare("lms") + "\n";
  const std::string u = "pdnsutil --config-dir=/etc/pdns-lms ";
  for (const char* z : {"open.test", "many.test", "closed.test", "bare.test", "odd.test"})
    script += u + "load-zone " + z + " /tmp/" + z + ".zone >/dev/null\n";
  for (const char* z : {"open.test", "many.test", "bare.test", "odd.test"})
    script += u + "set-meta " + z + " ALLOW-AXFR-FROM 192.0.2.2 >/dev/null\n";
  script += "systemd-run --quiet --unit=pdns-lms " + std::string(zone::testing::kPDNSRun) +
            " --config-dir=/etc/pdns-lms\n"
            "for i in $(seq 100); do ss -lun | grep -q '192.0.2.1:53 ' && touch /run/lm-dns-ready && exit 0; "
            "sleep 0.1; done\nexit 1\n";
  testing::BedResult r = b.Sh(script);
  ASSERT_EQ(r.status, 0) << r.out << r.err << b.Diagnose("pdns-lms");
}

inline dns::pdnsClient nodePDNS() { return dns::pdnsClient("http://127.0.0.1:8094/api/v1/servers/localhost", kNodeKey); }

inline dns::pdnsZone nodeZone(const std::string& name) {
  dns::pdnsZone z{.Name = name + ".", .Kind = "Master"};
  z.RRsets = {{.Name = name + ".", .Type = "SOA", .TTL = 300,
               .Records = {{"ns1.node.test. hostmaster.node.test. 2026020101 10800 3600 604800 300", false}}},
              {.Name = name + ".", .Type = "NS", .TTL = 300, .Records = {{"ns1.node.test.", false}}}};
  return z;
}

// Inside the node: its server (once per bed) holding open.test and
// many.test afresh, and the dns role with its API key in the current root.
inline void nodeDNS() {
  nodeSh("test -e /run/lm-node-dns-ready || { mkdir -p /etc/pdns-lmn && cat > /etc/pdns-lmn/pdns.conf <<'EOF'\n" +
         zone::testing::pdnsConf("lmn", "127.0.0.4", 8094, kNodeKey) + "EOF\n" + zone::testing::pdnsPrepare("lmn") +
         " && systemd-run --quiet --unit=pdns-lmn " + zone::testing::kPDNSRun +
         " --config-dir=/etc/pdns-lmn && touch /run/lm-node-dns-ready; }");
  EXPECT_TRUE(nodePDNS().waitForAPI(std::chrono::seconds(20)));
  for (const char* z : {"open.test", "many.test", "closed.test", "odd.test"}) (void)nodePDNS().deleteZone(z);
  for (const char* z : {"open.test", "many.test", "odd.test"}) EXPECT_TRUE(nodePDNS().createZone(nodeZone(z)));
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/node.yaml"), "hostname: ns1.node.test\nroles: [dns]\n");
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/dns.yaml"),
                             "mode: primary\nnameservers: [ns1.node.test, ns2.node.test]\n"
                             "soa_contact: hostmaster@node.test\nttl: 600\napi_port: 8094\n");
  kelvra::testing::WriteFile(paths::At("/etc/kelvra/secrets/pdns-api.key"), std::string(kNodeKey) + "\n");
}

}  // namespace kelvra::livemig
