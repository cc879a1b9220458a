// The replication registrations on a rooted node: checks before any save,
// replacement in place, and the join command. The node reconcile they run
// has no steps of its own in this process: every slot does nothing.
#include "dns/replication.hpp"

#include <gtest/gtest.h>

#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "dns/credentials.hpp"
#include "opreg/failure.hpp"
#include "lifecycle/reconcile_testing.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dns {
namespace {

using kelvra::testing::ReadFile;
using kelvra::testing::WriteFile;

// Flattens an error into one comparable string: code, slash, field. A failure with no field keeps
// the slash, which is why some expectations below end in one, such as "not_a_secondary/". An error
// that is not an opreg::Failure gives its bare message.
std::string code(const base::Error& e) {
  const opreg::Failure* f = base::As<opreg::Failure>(e);
  return f ? f->Code + "/" + f->Field : e.Message();
}

// The log callback captures this, so a Node has to stay where it was constructed; a copy would
// keep logging into the first one.
struct Node {
  kelvra::testing::ScopedRoot root;
  std::vector<std::string> logs;
  opreg::Ctx ctx;
  Node(const std::string& mode = "primary") {
    WriteFile(paths::Etc() + "/node.yaml", "hostname: ns1.example.net\nroles: [dns]\nipv4: 192.0.2.10\n");
    WriteFile(paths::Etc() + "/dns.yaml", "mode: " + mode + "\n");
    kelvra::testing::FillReconcileSteps();
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
  }
  // Reads from disk on each call, so two equal results around an operation show that it left no
  // change in the file.
  std::string file() { return ReadFile(paths::Etc() + "/dns.yaml"); }
};

// One secondary is registered first, so a refused call has real content to spoil. Each case then
// changes a single aspect of an otherwise plausible request and names the code and field expected
// back.
TEST(DNSReplication, SecondaryRefusalsLeaveTheFileAlone) {
  Node n;
  ASSERT_TRUE(TSIGStore().Put("k1", "hmac-sha256", "YWJjZA==", "", ""));
  // The key was stored as k1 and is named K1 here, so this add passes only if key names match
  // without regard to case.
  ASSERT_TRUE(dnsSecondaryAdd(n.ctx, {.Host = "ns2.example.org", .IP = "198.51.100.2", .TSIGKey = "K1", .TSIGOnly = true}));
  // Taken after the successful add. Each comparison below is against this text, so a partial save
  // by an earlier case would also fail the later ones.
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
    // Stops the whole loop when a case is accepted, since error() on the next line has a meaning
    // only for a failed result.
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(code(r.error()), c.code);
    EXPECT_EQ(n.file(), saved) << c.code;
  }
  // Removing a host that was never registered is an error, not a silent success, and it must not
  // rewrite the file either.
  auto rm = dnsSecondaryRemove(n.ctx, {"ns9.example.org"});
  EXPECT_EQ(code(rm.error()), "not_found/host");
  EXPECT_EQ(n.file(), saved);
}

TEST(DNSReplication, AddAgainReplacesInPlace) {
  Node n;
  ASSERT_TRUE(TSIGStore().Put("k1", "hmac-sha256", "YWJjZA==", "", ""));
  ASSERT_TRUE(dnsSecondaryAdd(n.ctx, {.Host = "a.example.org", .IP = "198.51.100.1", .TSIGKey = "k1", .TSIGOnly = true}));
  // Without the catalog the secondary learns of zones by notification alone, so the log has to
  // tell the operator which address to transfer from: the node's own IPv4.
  ASSERT_TRUE(dnsSecondaryAdd(n.ctx, {.Host = "b.example.org", .IP = "198.51.100.2", .NoCatalog = true}));
  EXPECT_EQ(n.logs.back(), "b.example.org is registered as notify-only. Configure it to transfer zones from 192.0.2.10.");
  // Back to its addresses, its key gone; still first in the list.
  auto again = dnsSecondaryAdd(n.ctx, {.Host = "A.example.org", .IP = "2001:db8::1,198.51.100.9", .NoTSIGOnly = true});
  ASSERT_TRUE(again) << again.error().Message();
  // a.example.org was registered with k1 and tsig-only. Turning tsig-only off in a call that names
  // no key clears both the flag and the key.
  EXPECT_FALSE(again->TSIGOnly);
  EXPECT_EQ(again->TSIGKey, "");
  auto list = dnsSecondaryList(n.ctx, {});
  // Still two entries, not three: "A.example.org" has to match the stored "a.example.org".
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Host, "a.example.org");
  EXPECT_EQ((*list)[0].IPs, (std::vector<std::string>{"2001:db8::1", "198.51.100.9"}));
  EXPECT_EQ(list->Text(),
            "HOST                           IPS                            TRANSPORT    GUARD            TSIG\n"
            "a.example.org                  2001:db8::1,198.51.100.9       catalog      check-domain     (address only)\n"
            "b.example.org                  198.51.100.2                   notify-only  check-domain     (address only)");
  ASSERT_TRUE(dnsSecondaryRemove(n.ctx, {"a.example.org"}));
  EXPECT_EQ(dnsSecondaryList(n.ctx, {})->size(), 1u);
  // A default-constructed list is enough to reach the empty wording, without removing
  // b.example.org as well.
  EXPECT_EQ(DNSSecondaryList{}.Text(), "no secondaries — this zone data exists on one machine only");
}

// Covers both ends of the pairing: the command a primary prints for a new machine, and the
// registration that machine then keeps.
TEST(DNSReplication, PrimariesAndTheJoinCommand) {
  Node primary;
  auto refused = dnsPrimaryAdd(primary.ctx, {.Host = "ns1.example.com", .IP = "203.0.113.1"});
  // The refusal concerns the node's mode and not a parameter, hence the empty field after the
  // slash.
  EXPECT_EQ(code(refused.error()), "not_a_secondary/");
  auto join = dnsSecondaryJoinCommand(primary.ctx, {});
  ASSERT_TRUE(join);
  // This node has no installer configured, so the text below falls back to a placeholder line in
  // place of a command.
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
  // The blanks around the address are deliberate: they must be trimmed before it is placed in the
  // curl pipeline.
  node.Updates.Repo.Installer = " https://repo.example.test/install.sh ";
  state::DNSState st;
  st.Catalog = "ns1.catalog.invalid";
  // Calls the builder directly with hand-made state, which allows an IPv6 address and an installer
  // that the node file above lacks. Both addresses are joined by a bare comma, so they stay one
  // shell argument.
  DNSJoinCommand both = joinCommandFor(node, st);
  EXPECT_EQ(both.Install, "curl -fsSL https://repo.example.test/install.sh | bash");
  EXPECT_EQ(both.Add, "kelvctl dns primary add ns1.example.net --ip 192.0.2.10,2001:db8::10 --catalog ns1.catalog.invalid");

  Node secondary("secondary");
  // Host and catalog are normalised differently: the host loses its capitals and final dot, while
  // the catalog loses just the dot and keeps "Cat.Invalid" as typed.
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

// ---- dns.sync and dns.notify over a zone backend held in memory -------------------

// What the backends handed to the operations share with the test.
struct Served {
  Zone zone;
  // One element per Apply call, so its size counts the writes and the inner vector shows what each
  // one carried.
  std::vector<std::vector<RRSet>> applied;
  int notified = 0;
};

// Keeps its state behind a pointer, so copies of the backend act on the same zone and counters.
// Operations that sync and notify have no business calling fail with "unused", which turns an
// unexpected call into a visible error.
class MemoryBackend : public Provider {
 public:
  std::string name = "hosted";
  bool managesApex = false;
  bool notifies = true;
  // Not owned, and dereferenced without a check by Apply, GetZone and Notify, so it must be set
  // before the backend is handed out.
  Served* served = nullptr;

  // Records the request first, then merges it: a set with the same name and type is replaced,
  // another is appended, and sets not mentioned stay. A second sync therefore sees the result of
  // the first.
  base::Result<void> Apply(std::string_view, const std::vector<RRSet>& sets) override {
    served->applied.push_back(sets);
    for (const RRSet& s : sets) {
      if (RRSet* have = served->zone.Find(s.Name, s.Type))
        *have = s;
      else
        served->zone.RRsets.push_back(s);
    }
    return base::Ok();
  }
  // Returns a copy, so an operation can alter the served zone through Apply but not by editing
  // what it read.
  base::Result<Zone> GetZone(std::string_view) override { return served->zone; }
  bool ManagesApex() const override { return managesApex; }
  std::string Name() const override { return name; }
  base::Result<void> Notify(std::string_view) override {
    served->notified++;
    return base::Ok();
  }
  bool SupportsNotify() const override { return notifies; }
  base::Result<Zone> CreateZone(const NewZone&) override { return base::Fail(base::Errorf("unused")); }
  base::Result<DNSSECState> DNSSEC(std::string_view) override { return base::Fail(base::Errorf("unused")); }
  base::Result<void> DeleteZone(std::string_view) override { return base::Fail(base::Errorf("unused")); }
  base::Result<std::string> Export(std::string_view) override { return base::Fail(base::Errorf("unused")); }
  base::Result<std::vector<Zone>> ListZones() override { return base::Fail(base::Errorf("unused")); }
  base::Result<DNSSECState> SetDNSSEC(std::string_view, bool, bool) override {
    return base::Fail(base::Errorf("unused"));
  }
  bool SupportsProxied() const override { return true; }
  base::Result<bool> ZoneExists(std::string_view) override { return true; }
};

// The contents are taken by value so each string can be moved into its record. The TTL is fixed,
// so sets built here differ by name, type, contents or the proxied flag.
RRSet set(const std::string& name, const std::string& type, std::vector<std::string> contents, bool proxied = false) {
  RRSet s{.Name = name, .Type = type, .TTL = 3600, .Proxied = proxied};
  for (std::string& c : contents) s.Records.push_back({std::move(c)});
  return s;
}

// The order matters: the cases below edit by index, with 0 the SOA, 1 the NS, 2 the apex address
// and 3 the www address. The serial enters the SOA alone.
std::vector<RRSet> templateSets(uint32_t serial) {
  return {set("example.test.", "SOA", {base::Sprintf("ns1.example.net. hostmaster.example.net. %d 10800 3600 604800 3600",
                                                     static_cast<int64_t>(serial))}),
          set("example.test.", "NS", {"ns1.example.net.", "ns2.example.net."}),
          set("example.test.", "A", {"192.0.2.10"}), set("www.example.test.", "A", {"192.0.2.10"})};
}

// The hooks hand every operation a copy of `mem`, serving `served`.
struct SyncNode {
  // Static because the hooks below capture nothing and can reach only static state. Each
  // constructor resets these members, so one SyncNode should be alive at a time.
  static inline MemoryBackend mem;
  static inline DNSRole role;
  static inline std::vector<std::string> templated;  // the zones a template was asked for

  Served served;
  std::vector<std::string> logs, warnings;
  opreg::Ctx ctx;
  kelvra::testing::ScopedRoot root;

  SyncNode() {
    mem = {};
    mem.served = &served;
    role = {};
    role.dns.Mode = "primary";
    role.dns.APIPort = 1;  // nothing answers there
    templated.clear();
    served.zone.Name = "example.test";
    served.zone.Serial = 2026010101;
    // The zone starts equal to the template, so whatever a sync reports comes from the edits a
    // test makes afterwards.
    served.zone.RRsets = templateSets(2026010101);
    ctx.Log = [this](const std::string& l) { logs.push_back(l); };
    ctx.Warn = [this](const std::string& l) { warnings.push_back(l); };
    ZoneSyncHooks& h = zoneSyncHooks();
    h.surface = []() -> base::Result<DNSRole> { return role; };
    h.backend = [](const opreg::Ctx&, std::string_view) -> base::Result<std::unique_ptr<Provider>> {
      // Copied afresh for each operation: a flag set on mem takes effect at the next call, while
      // the pointer inside still leads to the same Served.
      return std::unique_ptr<Provider>(new MemoryBackend(mem));
    };
    h.templateFor = [](const state::NodeState&, const state::DNSState&,
                       std::string_view zone) -> base::Result<ZoneTemplateFn> {
      templated.push_back(std::string(zone));
      return ZoneTemplateFn(templateSets);
    };
  }
  // The hooks outlive this object, and the backend they build points at its served member, so they
  // are cleared before that member goes away.
  ~SyncNode() { zoneSyncHooks() = {}; }
};

TEST(DNSSync, UpToDateWritesNothing) {
  SyncNode n;
  auto r = dnsSync(n.ctx, {.Domain = "Example.Test."});
  ASSERT_TRUE(r) << r.error().Message();
  // The domain was given as "Example.Test."; the template must be asked for the lower-case name
  // without its dot.
  EXPECT_EQ(SyncNode::templated, (std::vector<std::string>{"example.test"}));
  EXPECT_EQ(r->Updated, 0);
  EXPECT_TRUE(n.served.applied.empty());
  EXPECT_EQ(n.served.notified, 0);
  EXPECT_EQ(r->Text(), "[kelvra] example.test is up to date");
  // An empty Kept and a false SerialRaised leave no key in the JSON.
  EXPECT_EQ(base::ToJSON(*r), R"({"zone":"example.test","updated":0})");
}

TEST(DNSSync, AHandChangedSetIsKeptUnlessForced) {
  SyncNode n;
  // NS by hand, the www address lost, the SOA's serial elsewhere, an extra set.
  n.served.zone.RRsets[0].Records[0].Content = "ns1.example.net. hostmaster.example.net. 7 1 1 1 1";
  // The differing case must still match the template's "example.test." set. The proxied flag is
  // set here so the forced run can show what becomes of it.
  n.served.zone.RRsets[1] = set("EXAMPLE.test.", "NS", {"ns9.elsewhere.test."}, true);
  // Overwriting index 3 does two things at once: www goes missing and a set unknown to the
  // template appears.
  n.served.zone.RRsets[3] = set("mail.example.test.", "A", {"192.0.2.99"});
  auto r = dnsSync(n.ctx, {.Domain = "example.test"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Kept, (std::vector<std::string>{"example.test NS"}));
  EXPECT_EQ(n.logs, (std::vector<std::string>{"keeping example.test NS (changed by hand; --force overwrites)"}));
  ASSERT_EQ(n.served.applied.size(), 1u);
  // One set out of four differences: www was missing and is added, the NS is held back, the SOA is
  // ignored and the mail set is left alone.
  ASSERT_EQ(n.served.applied[0].size(), 1u);
  EXPECT_EQ(n.served.applied[0][0].Name, "www.example.test.");
  EXPECT_EQ(r->Updated, 1);
  EXPECT_EQ(n.served.notified, 1);
  EXPECT_EQ(r->Text(), "[kelvra] example.test: 1 rrsets updated");

  auto forced = dnsSync(n.ctx, {.Domain = "example.test", .Force = true});
  ASSERT_TRUE(forced);
  EXPECT_TRUE(forced->Kept.empty());
  ASSERT_EQ(n.served.applied.size(), 2u);
  // The first run already put www back into the served zone, so forcing has the NS set alone left
  // to write.
  ASSERT_EQ(n.served.applied[1].size(), 1u);
  const RRSet& ns = n.served.applied[1][0];
  EXPECT_EQ(ns.Type, "NS");
  EXPECT_TRUE(ns.Proxied) << "the existing set's proxied flag is carried over";
  EXPECT_EQ(n.served.notified, 2);
  EXPECT_EQ(n.served.zone.Find("mail.example.test", "A")->Records[0].Content, "192.0.2.99") << "not the template's";
  EXPECT_EQ(n.served.zone.RRsets[0].Records[0].Content, "ns1.example.net. hostmaster.example.net. 7 1 1 1 1")
      << "the SOA is never written";
}

TEST(DNSSync, AProviderManagingTheApex) {
  SyncNode n;
  n.mem.managesApex = true;
  n.mem.notifies = false;
  // The same kind of difference was reported as kept in the previous case. Here the provider owns
  // the apex NS, so it counts neither as an update nor as a change by hand.
  n.served.zone.RRsets[1] = set("example.test.", "NS", {"ada.ns.hosted.test."});
  auto r = dnsSync(n.ctx, {.Domain = "example.test"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Updated, 0);
  EXPECT_TRUE(r->Kept.empty());
  // Four template sets less the apex SOA and NS leave the two addresses, though the zone name is
  // given in other capitals and without a dot.
  EXPECT_EQ(apexAuthorityRemoved("Example.Test", templateSets(1)).size(), 2u);
  // An NS set below the apex is a delegation and has to survive.
  EXPECT_EQ(apexAuthorityRemoved("example.test", {set("sub.example.test.", "NS", {"x."})}).size(), 1u);
}

TEST(DNSSync, TheLocalServer) {
  // On a secondary its zones come from the primaries.
  SyncNode s;
  // This name marks the backend as the node's own server, which is what brings the mode check and
  // the serial repair into play.
  s.mem.name = "powerdns";
  s.role.dns.Mode = "secondary";
  s.role.dns.AddPrimary("ns1.example.com", {"203.0.113.1", "203.0.113.2"}, "", "");
  auto refused = dnsSync(s.ctx, {.Domain = "example.test"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(code(refused.error()), "not_a_primary/");
  EXPECT_EQ(refused.error().Message(),
            "this node is a dns secondary; its zones are transferred from 203.0.113.1, 203.0.113.2 and cannot be "
            "edited here");
  // The refusal must come before a template is asked for.
  EXPECT_TRUE(SyncNode::templated.empty());

  // On a primary, a serial that cannot be repaired is a warning.
  s.role.dns.Mode = "primary";
  auto local = dnsSync(s.ctx, {.Domain = "example.test"});
  ASSERT_TRUE(local) << local.error().Message();
  ASSERT_EQ(s.warnings.size(), 1u);
  // Compares the prefix alone, since the rest is the connection error from the port where nothing
  // answers.
  EXPECT_TRUE(s.warnings[0].starts_with("[kelvra] warning: serial not repaired: ")) << s.warnings[0];
  EXPECT_FALSE(local->SerialRaised);
}

TEST(DNSNotify, WithAndWithoutNotify) {
  SyncNode n;
  auto sent = dnsNotify(n.ctx, {.Domain = "example.test."});
  ASSERT_TRUE(sent);
  EXPECT_EQ(n.served.notified, 1);
  EXPECT_EQ(n.logs.back(), "NOTIFY sent for example.test");
  // A backend without NOTIFY is no failure: the call succeeds and the log explains why nothing was
  // sent.
  n.mem.notifies = false;
  auto quiet = dnsNotify(n.ctx, {.Domain = "example.test"});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(n.logs.back(), "hosted serves example.test from its own network; there is no NOTIFY to send");
  // The serial stays 0 although the served zone carries 2026010101, so this path reports the zone
  // and provider without filling in zone details.
  EXPECT_EQ(base::ToJSON(*quiet), R"({"zone":"example.test","provider":"hosted","kind":"","serial":0,"dnssec":false,"account":""})");
}

}  // namespace
}  // namespace kelvra::dns
