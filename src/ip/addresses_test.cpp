// The node address operations through the registry, with hand-made records
// under a private root; reverse names come through the query seam, the DNS
// follow-up goes to a zone on the hosted provider's stand-in (a hosted DNS
// provider cannot run here) or finds no DNS, and a counting step stands for
// the node-wide reconcile. None of the test addresses is on an interface of
// this machine.
#include "ip/addresses.hpp"
#include "ip/ip_testing.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/paths.hpp"
#include "ip/dns_follow.hpp"
#include "ip/ptr.hpp"
#include "ip/register.hpp"
#include "lifecycle/reconcile.hpp"
#include "nodelock/lock.hpp"
#include "opreg/ctx.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "opreg/registry_testing.hpp"
#include "state/errors.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::ip {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class AddressesTest : public IPOpsTest {
 protected:
  AddressesTest() : IPOpsTest(registerIPs) {}
  void SetUp() override {
    IPOpsTest::SetUp();
    node.Hostname = "web1.example.test";
    node.IPv4 = "203.0.113.1";
    node.IPs = {{.Address = "203.0.113.1", .Prefix = 24, .Iface = "eth0", .Type = "shared", .Primary = true,
                 .PTR = "web1.example.test"},
                {.Address = "203.0.113.10", .Prefix = 24, .Iface = "eth0", .Type = "shared", .PTR = "ten.example.test",
                 .AddedAt = "2026-01-01T00:00:00Z"},
                {.Address = "203.0.113.11", .Prefix = 24, .Iface = "eth0", .Type = "dedicated", .PTR = "x.test"}};
    ASSERT_TRUE(node.Save());
    Domain("a.test", "ada", "local", "", "");
    Domain("b.test", "bob", "", "203.0.113.11", "");
  }
  // Saves one domain record; an empty v4 or v6 leaves the site without a binding for that family.
  // DNS stays unset, so syncDomainDNSIPs returns at its first check for such a site, and a test
  // that wants the DNS follow-up has to set it to "local" itself.
  void Domain(const std::string& name, const std::string& account, const std::string& mail, const std::string& v4,
              const std::string& v6) {
    state::Domain d;
    d.Name = name;
    d.Account = account;
    d.Mail = mail;
    d.IPv4 = v4;
    d.IPv6 = v6;
    ASSERT_TRUE(d.Save());
  }
  // The fixture's own copy of the node record. A change to it counts only after Save, and a Save
  // made after an operation would write the older values held here over what that operation
  // stored.
  state::NodeState node;
};

// Every refusal has to come before anything is changed or reconciled. The table covers errors that
// carry a code, a field and a message; the two removals after it are checked on their own.
TEST_F(AddressesTest, Refusals) {
  struct Case {
    std::string op;
    base::Any params;
    std::string code, field, message;
  };
  // The parameters are filled by position, so IPAddParams reads address, type, interface, prefix;
  // an empty string or 0 means the value was not given.
  const Case cases[] = {
      {"ip.add", base::Any::Of(IPAddParams{"fe80::1", "", "", 0}), "invalid_parameter", "address",
       "fe80::1 is a link-local address"},
      {"ip.add", base::Any::Of(IPAddParams{"203.0.113.1", "dedicated", "", 0}), "in_use", "type",
       "203.0.113.1 is this node's own management address \xE2\x80\x94 dedicating it to one site would take the agent, "
       "the node certificate and every unbound site with it"},
      {"ip.add", base::Any::Of(IPAddParams{"203.0.113.20", "", "eth0:1", 0}), "invalid_parameter", "iface",
       "\"eth0:1\" is not an interface name: 1 to 15 characters, without blanks, \"/\" or \":\", and not \".\" or "
       "\"..\""},
      {"ip.remove", base::Any::Of(IPRemoveParams{"203.0.113.1"}), "in_use", "address",
       "203.0.113.1 is this node's management address \xE2\x80\x94 the agent, the node certificate and the reverse "
       "name all point at it. Change it with the installer's netplan configuration, not here"},
      {"ip.remove", base::Any::Of(IPRemoveParams{"203.0.113.11"}), "in_use", "address",
       "203.0.113.11 is still assigned to b.test \xE2\x80\x94 move those sites first (kelvctl ip assign <domain> --ip "
       "<other>, or kelvctl ip unassign <domain>)"},
      {"ip.assign", base::Any::Of(IPAssignParams{"a.test", "198.51.100.1", false}), "not_found", "ip",
       "198.51.100.1 is not one of this node's addresses \xE2\x80\x94 add it first: kelvctl ip add 198.51.100.1"},
      {"ip.assign", base::Any::Of(IPAssignParams{"a.test", "203.0.113.11", false}), "in_use", "ip",
       "203.0.113.11 is dedicated to account bob \xE2\x80\x94 a dedicated address serves one account"},
      {"ip.assign", base::Any::Of(IPAssignParams{"a.test", "203.0.113.1", true}), "in_use", "ip",
       "203.0.113.1 is this node's management address and cannot be dedicated to one site"},
  };
  for (const Case& c : cases) {
    // Invoked through base::Any because the rows mix parameter types, where the Call helper used
    // elsewhere is typed by its result.
    base::Result<base::Any> r = opreg::Lookup(c.op)->Invoke(ctx, c.params);
    ASSERT_FALSE(r) << c.message;
    auto* f = base::As<opreg::Failure>(r.error());
    // The cast yields null when the error is of another kind, so this has to stop the test before
    // the fields are read.
    ASSERT_NE(f, nullptr) << r.error().Message();
    EXPECT_EQ(f->Code, c.code) << c.message;
    EXPECT_EQ(f->Field, c.field) << c.message;
    EXPECT_EQ(f->Message, c.message);
  }
  auto gone = Call<IPView>("ip.remove", IPRemoveParams{"198.51.100.1"});
  ASSERT_FALSE(gone);
  // Callers can recognise an unknown address by state::ErrNotFound here, while the ip.assign row
  // above is matched by its "not_found" code.
  EXPECT_TRUE(base::Is(gone.error(), state::ErrNotFound));
  EXPECT_EQ(gone.error().Message(), "198.51.100.1 is not one of this node's addresses");
  // Nine calls have been refused by now, eight from the table and this removal, and none may have
  // reached the node-wide step.
  EXPECT_EQ(reconciles(), 0);

  // A migration's old address cannot be removed by hand.
  node.IPOverlaps = {{.From = "203.0.113.10", .To = "203.0.113.12", .Migration = "a1b2c3"}};
  // No site is bound to .10, so the overlap is what blocks its removal. Its Migration value has to
  // turn up in the message, since the release command needs it.
  ASSERT_TRUE(node.Save());
  auto moving = Call<IPView>("ip.remove", IPRemoveParams{"203.0.113.10"});
  ASSERT_FALSE(moving);
  EXPECT_EQ(moving.error().Message(),
            "203.0.113.10 is being migrated to 203.0.113.12 and sites still answer on both \xE2\x80\x94 release it "
            "with: kelvctl ip migrate release a1b2c3");
}

TEST_F(AddressesTest, AddReAddAndRemove) {
  auto v = Call<IPView>("ip.add", IPAddParams{"::ffff:203.0.113.7/24", "dedicated", "", 0});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Address, "203.0.113.7");
  EXPECT_EQ(v->Iface, "eth0");
  EXPECT_EQ(v->Prefix, 24);
  EXPECT_EQ(v->Type, "dedicated");
  EXPECT_EQ(reconciles(), 1);
  // The whole output in order. Warnings are recorded with a leading "W ", and this one appears
  // because no reverse name is found for .7. The closing hint depends on the type: a dedicated
  // address still needs a site, while a shared one serves unbound sites at once, as checked
  // further down.
  EXPECT_THAT(lines, ElementsAre("203.0.113.7 (dedicated) is on eth0",
                                 "W [kelvra] warning: 203.0.113.7 has no forward-confirmed reverse name (PTR).\n"
                                 "         outgoing mail from this address will be marked as spam by most receivers.\n"
                                 "         Ask the network's owner to set rDNS, then: kelvctl ip list --refresh\n",
                                 "assign it to a site: kelvctl ip assign <domain> --ip 203.0.113.7 --dedicated"));
  // Re-added without a type: back in the pool, with its first time kept.
  lines.clear();
  v = Call<IPView>("ip.add", IPAddParams{"203.0.113.10", "", "", 0});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AddedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ(lines.front(), "203.0.113.10 (shared) is on eth0, reverse name ten.example.test");
  EXPECT_EQ(lines.back(), "every site without an assignment now also listens on this address");
  // IPv6 without a management IPv6: prefix 64.
  v = Call<IPView>("ip.add", IPAddParams{"2001:db8::5", "", "", 0});
  ASSERT_TRUE(v);
  // The node record has no IPv6 address whose prefix length could be taken over, so the fallback
  // applies.
  EXPECT_EQ(v->Prefix, 64);
  // The management address stays shared and primary.
  lines.clear();
  v = Call<IPView>("ip.add", IPAddParams{"203.0.113.1", "", "", 0});
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->Primary);
  EXPECT_EQ(lines.front(), "203.0.113.1 is already this node's management address");

  // An address that only an account's default names can go.
  state::Account ada;
  // The saved account is carl, whatever the variable is called; the name is what LoadAccount asks
  // for below.
  ada.Username = "carl";
  ada.IPv4 = "203.0.113.7";
  ASSERT_TRUE(ada.Save());
  lines.clear();
  v = Call<IPView>("ip.remove", IPRemoveParams{"203.0.113.7"});
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(v->Live);
  EXPECT_THAT(lines, ElementsAre("203.0.113.7 removed from this node"));
  EXPECT_EQ(state::LoadNode()->FindIP("203.0.113.7"), nullptr);
  // Removal does not rewrite the account, so its default still names an address the node no longer
  // has. A site binding, by contrast, blocks the removal, as b.test does in Refusals.
  EXPECT_EQ(state::LoadAccount("carl")->IPv4, "203.0.113.7");
}

// Follows one binding through the node record, the domain record and the hosted zone, then undoes
// it. Mail is "remote" for c.test, so the follow-up leaves TXT records out and reports A records
// alone.
TEST_F(AddressesTest, AssignDedicatedWithTheScarcityNoteAndUnassign) {
  Domain("c.test", "cara", "remote", "", "");
  auto managed = state::LoadDomain("c.test").value();
  // Without this value the DNS follow-up would return before looking for a zone.
  managed.DNS = "local";
  ASSERT_TRUE(managed.Save());
  // Both names start on the management address. As the node owns it, the follow-up may replace
  // these records; an outside address would be left alone.
  hosted.boundZone("c.test", {R"({"type":"A","name":"c.test","content":"203.0.113.1","ttl":600})",
                              R"({"type":"A","name":"www.c.test","content":"203.0.113.1","ttl":600})"});
  auto a = Call<IPAssignment>("ip.assign", IPAssignParams{"c.test", "203.0.113.10", true});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ(a->Text(), "c.test\n  ipv4  203.0.113.10\n  ipv6  (shared pool)");
  EXPECT_EQ(a->Type, "dedicated");
  // The note counts 0 because .10 has just been bound, .11 belongs to b.test, and .1 is the
  // management address and so not an extra. Before this call .10 was the one left.
  EXPECT_THAT(lines, ElementsAre("c.test is bound to 203.0.113.10 (dedicated)",
                                 "its vhost is the default server on 203.0.113.10, so the certificate is presented to "
                                 "clients that send no SNI",
                                 "W [kelvra] note: IPv4 is scarce. This node has 0 unassigned extra IPv4 address(es) "
                                 "left;\n         IPv6 is not scarce \xE2\x80\x94 a dedicated v6 out of the node's /64 "
                                 "costs nothing.\n",
                                 "DNS updated on cloudflare: c.test A, www.c.test A"));
  // The address has changed, but the TTL of 600 is carried over from the old record.
  EXPECT_EQ(hosted.records("c.test", "A"), "600 203.0.113.10");
  EXPECT_EQ(hosted.records("www.c.test", "A"), "600 203.0.113.10");
  EXPECT_EQ(state::LoadNode()->FindIP("203.0.113.10")->Type, "dedicated");
  EXPECT_EQ(state::LoadDomain("c.test")->IPv4, "203.0.113.10");

  // Only one shared IPv4 is left now: the pool's last address is refused.
  auto last = Call<IPAssignment>("ip.assign", IPAssignParams{"a.test", "203.0.113.1", true});
  ASSERT_FALSE(last);
  EXPECT_EQ(base::As<opreg::Failure>(last.error())->Code, "in_use");

  lines.clear();
  // An empty family stands for the parameter's default, both, so the result shows the shared pool
  // for IPv4 and IPv6.
  auto u = Call<IPAssignment>("ip.unassign", IPUnassignParams{"c.test", ""});
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Text(), "c.test\n  ipv4  (shared pool)\n  ipv6  (shared pool)");
  EXPECT_EQ(lines.front(), "c.test is back on the shared pool");
  // With the binding gone the site's effective IPv4 is the node's own again, and the records
  // follow it back.
  EXPECT_EQ(hosted.records("c.test", "A"), "600 203.0.113.1");
  // Unassigning changes the site and not the address: .10 keeps its dedicated type and does not
  // return to the pool by itself.
  EXPECT_EQ(state::LoadNode()->FindIP("203.0.113.10")->Type, "dedicated");
  auto missing = Call<IPAssignment>("ip.unassign", IPUnassignParams{"nowhere.test", ""});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), state::ErrNotFound));
}

TEST_F(AddressesTest, ListTextAndTheSaveOnlyUnderTheLock) {
  // With the stored name gone, .10 is the one address the listing has to look up.
  node.IPs[1].PTR.clear();
  node.IPOverlaps = {{.From = "203.0.113.10", .To = "203.0.113.11"}};
  ASSERT_TRUE(node.Save());
  {
    // Another process holds the node write lock: the names are shown, not saved.
    auto held = nodelock::AcquireWait(paths::Tasks(), base::Duration(0));
    // A zero wait means the lock is taken at once or not at all. It is held until the end of this
    // block, so the next listing can take it and save.
    ASSERT_TRUE(held);
    auto l = Call<IPList>("ip.list", IPListParams{false});
    ASSERT_TRUE(l);
    EXPECT_EQ(l->Views[1].PTR, "ten.example.test");
    EXPECT_EQ(state::LoadNode()->FindIP("203.0.113.10")->PTR, "");
  }
  lookups = 0;
  auto l = Call<IPList>("ip.list", IPListParams{false});
  ASSERT_TRUE(l);
  // The name found under the held lock was not stored, so this listing has to ask again, and this
  // time it saves the answer.
  EXPECT_GT(lookups, 0);
  EXPECT_EQ(state::LoadNode()->FindIP("203.0.113.10")->PTR, "ten.example.test");
  EXPECT_EQ(l->Text(),
            "ADDRESS                                  TYPE       IFACE    SITES  REVERSE\n"
            "203.0.113.1                              shared*    eth0     1      web1.example.test  (not configured on "
            "the interface)\n"
            "203.0.113.10                             shared     eth0     0      ten.example.test  (not configured on the "
            "interface)  (migrating to 203.0.113.11)\n"
            "203.0.113.11                             dedicated  eth0     b.test x.test  (not configured on the "
            "interface)  (replacing 203.0.113.10)\n"
            "\n* = the node's own management address; sites = domains bound to it (shared addresses also serve every "
            "unbound site).");
  // Every name known: a second listing asks nothing.
  lookups = 0;
  ASSERT_TRUE((Call<IPList>("ip.list", IPListParams{false})));
  EXPECT_EQ(lookups, 0);
  // With no addresses the heading and the legend are dropped too.
  EXPECT_EQ(IPList{}.Text(), "no addresses");
}

}  // namespace
}  // namespace kelvra::ip
