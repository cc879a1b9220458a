// The replication registrations on a rooted node: checks before any save,
// replacement in place, and the join command. The node reconcile they run
// has no steps registered in this process.
#include "dns/replication.hpp"

#include <gtest/gtest.h>

#include "base/paths.hpp"
#include "dns/credentials.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dns {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

std::string code(const base::Error& e) {
  const opreg::Failure* f = base::As<opreg::Failure>(e);
  return f ? f->Code + "/" + f->Field : e.Message();
}

struct Node {
  kelvra::testing::ScopedRoot root;
  std::vector<std::string> logs;
  opreg::Ctx ctx;
  Node(const std::string& mode = "primary") {
    WriteFile(paths::Etc() + "/node.yaml", "hostname: ns1.example.net\nroles: [dns]\nipv4: 192.0.2.10\n");
    WriteFile(paths::Etc() + "/dns.yaml", "mode: " + mode + "\n");
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
  }
  std::string file() { return ReadFile(paths::Etc() + "/dns.yaml"); }
};

TEST(DNSReplication, SecondaryRefusalsLeaveTheFileAlone) {
  Node n;
  ASSERT_TRUE(TSIGStore().Put("k1", "hmac-sha256", "YWJjZA==", "", ""));
  ASSERT_TRUE(dnsSecondaryAdd(n.ctx, {.Host = "ns2.example.org", .IP = "198.51.100.2", .TSIGKey = "K1", .TSIGOnly = true}));
  std::string saved = n.file();
  struct {
    DNSSecondaryAddParams p;
    std::string code;
  } cases[] = {
      {{.Host = "ns3.example.org", .IP = "198.51.100.3, nope"}, "invalid_parameter/ips"},
      {{.Host = "ns3.example.org", .IP = "198.51.100.3", .TSIGKey = "missing", .TSIGOnly = true}, "not_found/tsig_key"},
      {{.Host = "ns3.example.org", .IP = "198.51.100.3", .TSIGKey = "k1", .TSIGOnly = true, .NoTSIGOnly = true},
       "invalid_parameter/tsig_only"},
      {{.Host = "ns3.example.org", .IP = "198.51.100.3", .TSIGOnly = true}, "invalid_parameter/tsig_only"},
      // Already tsig-only: a call without a key would lock it out.
      {{.Host = "NS2.example.org.", .IP = "198.51.100.2"}, "invalid_parameter/tsig_key"},
      {{.Host = "unresolvable.invalid"}, "unresolvable_host/host"},
  };
  for (const auto& c : cases) {
    auto r = dnsSecondaryAdd(n.ctx, c.p);
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(code(r.error()), c.code);
    EXPECT_EQ(n.file(), saved) << c.code;
  }
  auto rm = dnsSecondaryRemove(n.ctx, {"ns9.example.org"});
  EXPECT_EQ(code(rm.error()), "not_found/host");
  EXPECT_EQ(n.file(), saved);
}

TEST(DNSReplication, AddAgainReplacesInPlace) {
  Node n;
  ASSERT_TRUE(TSIGStore().Put("k1", "hmac-sha256", "YWJjZA==", "", ""));
  ASSERT_TRUE(dnsSecondaryAdd(n.ctx, {.Host = "a.example.org", .IP = "198.51.100.1", .TSIGKey = "k1", .TSIGOnly = true}));
  ASSERT_TRUE(dnsSecondaryAdd(n.ctx, {.Host = "b.example.org", .IP = "198.51.100.2", .NoCatalog = true}));
  EXPECT_EQ(n.logs.back(), "b.example.org is registered as notify-only. Configure it to transfer zones from 192.0.2.10.");
  // Back to its addresses, its key gone; still first in the list.
  auto again = dnsSecondaryAdd(n.ctx, {.Host = "A.example.org", .IP = "2001:db8::1,198.51.100.9", .NoTSIGOnly = true});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_FALSE(again->TSIGOnly);
  EXPECT_EQ(again->TSIGKey, "");
  auto list = dnsSecondaryList(n.ctx, {});
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Host, "a.example.org");
  EXPECT_EQ((*list)[0].IPs, (std::vector<std::string>{"2001:db8::1", "198.51.100.9"}));
  EXPECT_EQ(list->Text(),
            "HOST                           IPS                            TRANSPORT    GUARD            TSIG\n"
            "a.example.org                  2001:db8::1,198.51.100.9       catalog      check-domain     (address only)\n"
            "b.example.org                  198.51.100.2                   notify-only  check-domain     (address only)");
  ASSERT_TRUE(dnsSecondaryRemove(n.ctx, {"a.example.org"}));
  EXPECT_EQ(dnsSecondaryList(n.ctx, {})->size(), 1u);
  EXPECT_EQ(DNSSecondaryList{}.Text(), "no secondaries — this zone data exists on one machine only");
}

TEST(DNSReplication, PrimariesAndTheJoinCommand) {
  Node primary;
  auto refused = dnsPrimaryAdd(primary.ctx, {.Host = "ns1.example.com", .IP = "203.0.113.1"});
  EXPECT_EQ(code(refused.error()), "not_a_secondary/");
  auto join = dnsSecondaryJoinCommand(primary.ctx, {});
  ASSERT_TRUE(join);
  EXPECT_EQ(join->Install, "");
  EXPECT_EQ(join->Text(),
            "  <install kelvctl from your package source first>\n  kelvctl setup --roles dns --dns-mode secondary "
            "--primary 192.0.2.10 --primary-host ns1.example.net --primary-catalog ns1.catalog.invalid\n\n"
            "On a secondary that already serves other primaries, add this one instead:\n"
            "  kelvctl dns primary add ns1.example.net --ip 192.0.2.10 --catalog ns1.catalog.invalid");
  state::NodeState node;
  node.Hostname = "ns1.example.net";
  node.IPv4 = "192.0.2.10";
  node.IPv6 = "2001:db8::10";
  node.Updates.Repo.Installer = " https://repo.example.test/install.sh ";
  state::DNSState st;
  st.Catalog = "ns1.catalog.invalid";
  DNSJoinCommand both = joinCommandFor(node, st);
  EXPECT_EQ(both.Install, "curl -fsSL https://repo.example.test/install.sh | bash");
  EXPECT_EQ(both.Add, "kelvctl dns primary add ns1.example.net --ip 192.0.2.10,2001:db8::10 --catalog ns1.catalog.invalid");

  Node secondary("secondary");
  auto added = dnsPrimaryAdd(secondary.ctx, {.Host = "NS1.Example.com.", .IP = "203.0.113.1", .Catalog = "Cat.Invalid."});
  ASSERT_TRUE(added) << added.error().Message();
  EXPECT_EQ(added->Host, "ns1.example.com");
  EXPECT_EQ(added->Catalog, "Cat.Invalid");
  EXPECT_EQ(dnsPrimaryList(secondary.ctx, {})->Text(),
            "HOST                           IPS                            CATALOG                      TSIG\n"
            "ns1.example.com                203.0.113.1                    Cat.Invalid                  (unsigned)");
  EXPECT_EQ(code(dnsPrimaryRemove(secondary.ctx, {"ns2.example.com"}).error()), "not_found/host");
  ASSERT_TRUE(dnsPrimaryRemove(secondary.ctx, {"ns1.example.com"}));
  EXPECT_EQ(dnsPrimaryList(secondary.ctx, {})->Text(), "no primaries");
}

}  // namespace
}  // namespace kelvra::dns
