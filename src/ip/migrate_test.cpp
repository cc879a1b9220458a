// The address migration through the registry, from start to release, on the
// machine's real network stack: the test program's own network namespace
// with the veth link k0 (ip_testing.hpp), the node's addresses on it. The
// node-wide reconcile is a stand-in that puts the node's extra addresses on
// k0 and takes the others off (what netplan does on a real node; the
// netplan step has tests of its own). The zone is on the hosted provider's
// stand-in, reached through the zone subsystem's own choice of backend (a
// hosted DNS provider cannot run here). systemctl finds no agent here, so the agent
// check fails as it would on a node whose agent is down.
#include "ip/migrate.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/json.hpp"
#include "base/paths.hpp"
#include "ip/ip_testing.hpp"
#include "ip/register.hpp"
#include "opreg/failure.hpp"
#include "state/account.hpp"
#include "state/errors.hpp"

namespace kelvra::ip {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Brings k0 in line with the node record's extra addresses.
base::Error putAddressesOnK0(lifecycle::ReconcileInput& in) {
  // Holds the non-primary addresses of the node record. The management address is left out, so
  // this step neither adds nor removes it on k0.
  std::set<std::string> want;
  for (const auto& e : in.node.IPs)
    if (!e.Primary) want.insert(e.Address);
  // The loop covers three fixed test addresses, so an extra address outside this list stays as it
  // is on the link. With .10 primary and .20 and .30 as extras, .20 and .30 are put on k0 and .40
  // is taken off. The step reports success whatever the commands did; the tests look at the
  // interface themselves.
  for (const char* a : {"192.0.2.20", "192.0.2.30", "192.0.2.40"})
    sh(base::Sprintf(want.contains(a) ? "ip addr replace %s/24 dev k0" : "ip addr del %s/24 dev k0", a));
  return {};
}

// Fixture for the tests that go through the operation registry. SetUp builds one node with a
// management address, one extra address, a hosted zone, four domains and two accounts, which
// between them cover the ways a site can depend on 192.0.2.20. The tests then call step() for each
// operation and compare the view, the printed lines, the stored state and the zone.
class MigrateTest : public IPOpsTest {
 protected:
  MigrateTest() : IPOpsTest(registerIPMigrations) {}
  void SetUp() override {
    // The namespace has to be in place before the base set-up and the first ip command. Without
    // one the test is skipped here, and started stays false so that TearDown runs no ip command
    // either.
    if (std::string why = ownNetwork(); !why.empty()) GTEST_SKIP() << why;
    IPOpsTest::SetUp();
    started = true;
    // Replaces the network step of the reconcile, so a change to the node's address list reaches
    // k0 when an operation reconciles.
    lifecycle::SetStep(lifecycle::Step::Network, putAddressesOnK0);
    // The preflight checks for an IPv4 default route, and the whole-road test expects that check
    // to pass.
    sh("ip route replace default via 192.0.2.1 dev k0");
    // Makes one JSON record per address, all with the same name and TTL, so two addresses give one
    // record set with two members.
    auto set = [](const std::string& name, const std::vector<std::string>& addrs, int ttl) {
      std::vector<std::string> out;
      for (const auto& a : addrs)
        out.push_back(base::Sprintf(R"({"type":"A","name":"%s","content":"%s","ttl":%d})", name, a, ttl));
      return out;
    };
    // Each set tests one rule of the TTL and overlap steps. shop and www are lowered from 3600 to
    // 300; blog is already below 300 and keeps 60; mixed also holds another address, so it is left
    // alone; twice names the old address in plain and IPv4-mapped form, which counts as pointing
    // at that address alone.
    std::vector<std::string> records;
    for (auto part : {set("shop.example.test", {"192.0.2.20"}, 3600), set("www.shop.example.test", {"192.0.2.20"}, 3600),
                      set("blog.example.test", {"192.0.2.20"}, 60),
                      set("mixed.example.test", {"192.0.2.20", "192.0.2.99"}, 7200),
                      set("twice.example.test", {"192.0.2.20", "::ffff:192.0.2.20"}, 1800)})
      records.insert(records.end(), part.begin(), part.end());
    // The SPF text carries the old address inside a longer string, so the overlap must rewrite one
    // term of it and keep the rest.
    records.push_back(R"({"type":"TXT","name":"shop.example.test","content":"v=spf1 a mx ip4:192.0.2.20 -all","ttl":3600})");
    hosted.boundZone("example.test", records);
    ctx.Actor = "cli";

    node.Hostname = "web1.example.test";
    node.Webserver = "nginx";
    node.IPv4 = "192.0.2.10";
    // The first entry is the management address. The second is the shared extra address that most
    // tests migrate away from, and the one the release may take off the node.
    node.IPs = {{.Address = "192.0.2.10", .Prefix = 24, .Iface = "k0", .Type = "shared", .Primary = true},
                {.Address = "192.0.2.20", .Prefix = 24, .Iface = "k0", .Type = "shared"}};
    ASSERT_TRUE(node.Save());
    // Brings k0 to the state the node record describes, since an earlier test in the same
    // namespace may have moved these addresses.
    sh("ip addr replace 192.0.2.20/24 dev k0; ip addr del 192.0.2.30/24 dev k0");
    // shop names the old address itself. blog names none and takes it from its account bob. ext
    // names it too, but its DNS is run elsewhere, so the steps can warn about it and not change
    // it. stay has no address and neither has its account ada, so it must not turn up among the
    // sites on the old address.
    domain("shop.example.test", "ada", "local", "local", "192.0.2.20");
    domain("blog.example.test", "bob", "local", "", "");
    domain("ext.example.org", "ada", "external", "local", "192.0.2.20");
    domain("stay.example.test", "ada", "local", "local", "");
    account("ada", "");
    account("bob", "192.0.2.20");
  }
  void TearDown() override {
    // GoogleTest calls TearDown after a skipped SetUp as well; in that case there is nothing to
    // undo.
    if (!started) return;
    sh("ip addr del 192.0.2.20/24 dev k0; ip addr del 192.0.2.30/24 dev k0; ip addr del 192.0.2.40/24 dev k0");
    IPOpsTest::TearDown();
  }
  // The order is dns, then mail. Both are plain strings, so the compiler does not notice a swapped
  // pair. An empty v4 means the domain has no address of its own.
  void domain(const std::string& name, const std::string& account, const std::string& dns, const std::string& mail,
              const std::string& v4) {
    state::Domain d;
    d.Name = name;
    d.Account = account;
    d.Mail = mail;
    d.DNS = dns;
    d.IPv4 = v4;
    ASSERT_TRUE(d.Save());
  }
  // An empty v4 leaves the account without an address of its own, and the overlap must not give it
  // one.
  void account(const std::string& name, const std::string& v4) {
    state::Account a;
    a.Username = name;
    a.Type = "user";
    a.State = "active";
    a.IPv4 = v4;
    ASSERT_TRUE(a.Save());
  }
  // Runs one operation by its registry name, the way a caller would, and returns the migration's
  // view or the operation's error. The printed lines are cleared first, so an expectation on them
  // sees the output of the latest step alone.
  base::Result<IPMigrationView> step(const std::string& op, const base::Any& params) {
    lines.clear();
    auto r = opreg::Lookup(op)->Invoke(ctx, params);
    if (!r) return base::Fail(r.error());
    return *r->template Get<IPMigrationView>();
  }
  // Flattens an error to "code/field: message", for example "out_of_order/id: migration ...", so
  // one string comparison covers all three parts. An error of another type gets a prefix that no
  // expected text begins with.
  static std::string failure(const base::Error& e) {
    auto* f = base::As<opreg::Failure>(e);
    return f ? f->Code + "/" + f->Field + ": " + f->Message : "not a failure: " + e.Message();
  }
  std::string a(const std::string& name) { return hosted.records(name, "A"); }
  // Writes an access log for one site whose last field is the local address that took the request:
  // first onOld lines on the old address, then onNew lines on the new one, all stamped with the
  // current time.
  void writeLog(const std::string& site, int onOld, int onNew) {
    std::string text;
    const std::string when = base::Time::Now().UTC().Format("02/Jan/2006:15:04:05 -0700");
    // The remainder by 200 keeps the last octet of the client address between 0 and 199 for any
    // number of lines.
    for (int i = 0; i < onOld + onNew; i++)
      text += base::Sprintf("198.51.100.%d - - [%s] \"GET / HTTP/1.1\" 200 5 \"-\" \"t\" 80 %s\n", i % 200, when,
                            i < onOld ? "192.0.2.20" : "192.0.2.30");
    // One request on the old address from years before the window. If it were counted, 10 of 1000
    // would become 11 of 1001, about 1.10%, and the migration would no longer be under its 1%
    // limit.
    text += "198.51.100.1 - - [01/Jan/2020:00:00:00 +0000] \"GET / HTTP/1.1\" 200 5 \"-\" \"t\" 80 192.0.2.20\n";
    testing::WriteFile(paths::At("/var/log/kelvra/domains/" + site + ".nginx.access.log"), text);
  }

  // Set once SetUp has got past the skip; TearDown does its work on this condition.
  bool started = false;
  state::NodeState node;
};

TEST_F(MigrateTest, TheWholeRoad) {
  // The new address is given with a prefix length. The printed plan shows it without, so the start
  // strips the suffix before storing it.
  auto v = step("ip.migrate.start", base::Any::Of(IPMigrateStartParams{.From = "192.0.2.20", .To = "192.0.2.30/24",
                                                                       .Iface = "k0", .Prefix = 24,
                                                                       .MaxPercent = "1", .Note = "new upstream"}));
  ASSERT_TRUE(v) << v.error().Message();
  const std::string id = v->Migration.ID;
  EXPECT_EQ(v->Phase, "preflight");
  EXPECT_EQ(v->Next, "preflight");
  // Sorted by name. blog is listed through its account's address, the other two through their own.
  EXPECT_EQ(v->ServingOld, (std::vector<std::string>{"blog.example.test", "ext.example.org", "shop.example.test"}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "migration " + id + " planned: 192.0.2.20 \xE2\x86\x92 192.0.2.30 (v4, shared)",
                       "phase-out period 72h, or until under 1.00% of requests still arrive on the old address",
                       "next: kelvctl ip migrate preflight " + id}));
  // The interface plan is a file of its own; run.json keeps its keys.
  EXPECT_EQ(testing::ReadFile(ifacePlanFile(id)), "{\"iface\":\"k0\",\"prefix\":24}\n");
  // The plan file must be readable and writable by its owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(ifacePlanFile(id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_THAT(testing::ReadFile(IPMigrationDir(id) + "/run.json"), ::testing::Not(HasSubstr("iface")));

  // Out of order before the preflight.
  for (const auto& [op, params, message] :
       std::vector<std::tuple<std::string, base::Any, std::string>>{
           {"ip.migrate.ttl", base::Any::Of(IPMigrateStepParams{id}),
            "the new address is not on this node yet \xE2\x80\x94 run: kelvctl ip migrate preflight " + id},
           {"ip.migrate.overlap", base::Any::Of(IPMigrateOverlapParams{id, true}),
            "the TTL has not been lowered yet \xE2\x80\x94 run: kelvctl ip migrate ttl " + id},
           {"ip.migrate.measure", base::Any::Of(IPMigrateMeasureParams{id, 24}),
            "nothing has moved yet \xE2\x80\x94 run: kelvctl ip migrate overlap " + id},
           {"ip.migrate.release", base::Any::Of(IPMigrateReleaseParams{id, true, false}),
            "nothing has moved yet \xE2\x80\x94 run: kelvctl ip migrate overlap " + id}}) {
    // Overlap and release are called with force set and are still refused: force skips a waiting
    // time, not a missing step. Each message names the earliest step that has to run for the
    // refused one to go ahead.
    auto r = step(op, params);
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(failure(r.error()), "out_of_order/id: " + message);
  }

  // Preflight: the new address really on k0, with the planned prefix.
  v = step("ip.migrate.preflight", base::Any::Of(IPMigrateStepParams{id}));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Phase, "ttl");
  EXPECT_TRUE(state::InterfaceOf("192.0.2.30").Found);
  EXPECT_EQ(state::InterfaceOf("192.0.2.30").Prefix, 24);
  // A reference into the view held by v, valid until v takes the result of the next step.
  const auto& pf = *v->Migration.Preflight;
  EXPECT_EQ(pf.Iface, "k0");
  EXPECT_EQ(pf.Prefix, 24);
  // The agent check fails here, yet the phase has already moved on to ttl. A failed check of this
  // kind is printed as a warning and does not hold the migration up.
  EXPECT_FALSE(pf.AgentReachable);
  // One string per check, so the comparison covers the order, the outcome and the text of all five
  // together.
  std::vector<std::string> checks;
  for (const auto& c : pf.Checks) checks.push_back((c.OK ? "ok " : "!! ") + c.Name + ": " + c.Detail);
  EXPECT_EQ(checks, (std::vector<std::string>{
                        "ok new address configured: 192.0.2.30 on k0",
                        "ok management address intact: the node is still reached on 192.0.2.10",
                        "!! agent answering: kelvra-agent.service is running",
                        "!! reverse name (PTR): 192.0.2.30 has no forward-confirmed reverse name yet \xE2\x80\x94 "
                        "harmless for websites, filtered for outgoing mail",
                        "ok default route: the node still has an IPv4 default route"}));
  // Index 3 is the reverse name check in the list above. Its detail also comes as a message key
  // with arguments, next to the finished English text.
  EXPECT_EQ(base::ToJSON(*pf.Checks[3].DetailMsg), "{\"key\":\"ipmig.check.noPtr\",\"args\":{\"address\":\"192.0.2.30\"},"
                                                    "\"text\":\"192.0.2.30 has no forward-confirmed reverse name yet "
                                                    "\xE2\x80\x94 harmless for websites, filtered for outgoing mail\"}");
  EXPECT_THAT(lines, ::testing::Contains("W [kelvra] warning: agent answering: kelvra-agent.service is running"));
  EXPECT_EQ(lines.back(), "next: kelvctl ip migrate ttl " + id);

  // TTL: the sets on the old address alone, above 300 s, in one change.
  v = step("ip.migrate.ttl", base::Any::Of(IPMigrateStepParams{id}));
  ASSERT_TRUE(v) << v.error().Message();
  const auto& ttl = *v->Migration.TTL;
  // Counts record sets, not records: shop, www and twice, although twice has two records.
  EXPECT_EQ(ttl.Records, 3);
  EXPECT_EQ(ttl.PreviousTTL, 3600);
  EXPECT_EQ(ttl.Zones, std::vector<std::string>{"example.test"});
  EXPECT_EQ(ttl.External, std::vector<std::string>{"ext.example.org"});
  // Three sets were lowered with a single write to the provider.
  EXPECT_EQ(hosted.writes(), 1);
  EXPECT_EQ(a("shop.example.test"), "300 192.0.2.20");
  EXPECT_EQ(a("www.shop.example.test"), "300 192.0.2.20");
  EXPECT_EQ(a("twice.example.test"), "300 192.0.2.20, 300 ::ffff:192.0.2.20");
  EXPECT_EQ(a("blog.example.test"), "60 192.0.2.20");
  EXPECT_EQ(a("mixed.example.test"), "7200 192.0.2.20, 7200 192.0.2.99");
  EXPECT_THAT(lines, ::testing::Contains("W [kelvra] warning: ext.example.org is served by a nameserver we do not run; "
                                         "lower its TTL there before repointing"));
  EXPECT_EQ(v->Phase, "overlap");
  // The phase already names the overlap, but the view also gives the reason to wait: the former
  // TTL of 3600 seconds is the hour shown as left.
  ASSERT_EQ(v->Blocked.size(), 1u);
  EXPECT_THAT(v->Blocked[0], HasSubstr("(1h0m0s left) \xE2\x80\x94 --force repoints anyway"));

  // Overlap: too early without force, then repointed.
  auto early = step("ip.migrate.overlap", base::Any::Of(IPMigrateOverlapParams{id, false}));
  // The refusal goes into a variable of its own. Assigning it to v would destroy the view that ttl
  // refers to, and ttl.WaitUntil is needed for the expected message.
  ASSERT_FALSE(early);
  EXPECT_EQ(failure(early.error()), "too_early/id: resolvers may still hold the old answer for 1h0m0s (until " +
                                        ttl.WaitUntil +
                                        "). Waiting it out is what makes the overlap short; --force repoints now");
  v = step("ip.migrate.overlap", base::Any::Of(IPMigrateOverlapParams{id, true}));
  ASSERT_TRUE(v) << v.error().Message();
  const auto& o = *v->Migration.Overlap;
  EXPECT_EQ(o.Sites, (std::vector<std::string>{"blog.example.test", "ext.example.org", "shop.example.test"}));
  // bob's account carried the old address and is switched itself, which is how blog moves. ada has
  // no address, so her account is not listed.
  EXPECT_EQ(o.Accounts, std::vector<std::string>{"bob"});
  // ext is among the switched sites but not here, since its zone is not ours to change; the
  // warning checked below asks for it to be repointed by hand.
  EXPECT_EQ(o.DNS, (std::vector<std::string>{"blog.example.test", "shop.example.test"}));
  EXPECT_EQ(o.SPF, std::vector<std::string>{"shop.example.test"});
  EXPECT_TRUE(o.Mail);
  // The address changes and the lowered TTL stays, so a move back would also spread within 300
  // seconds.
  EXPECT_EQ(a("shop.example.test"), "300 192.0.2.30");
  EXPECT_EQ(a("blog.example.test"), "60 192.0.2.30");
  // The SPF record keeps its 3600, as the TTL step lowers address records alone; just the ip4 term
  // differs.
  EXPECT_EQ(hosted.records("shop.example.test", "TXT"), "3600 v=spf1 a mx ip4:192.0.2.30 -all");
  EXPECT_THAT(lines, ::testing::Contains("DNS updated on cloudflare: shop.example.test A, www.shop.example.test A, "
                                         "shop.example.test TXT"));
  EXPECT_THAT(lines, ::testing::Contains("W [kelvra] warning: ext.example.org still points at 192.0.2.20 in DNS "
                                         "\xE2\x80\x94 repoint it before releasing the old address"));
  auto n = state::LoadNode();
  ASSERT_TRUE(n);
  // The node record remembers the pair of addresses while both serve. The entry stays until the
  // release or a stop removes it.
  ASSERT_EQ(n->IPOverlaps.size(), 1u);
  EXPECT_EQ(n->IPOverlaps[0].To, "192.0.2.30");
  EXPECT_EQ(n->IPOverlaps[0].Migration, id);
  EXPECT_EQ(state::LoadDomain("shop.example.test")->IPv4, "192.0.2.30");
  EXPECT_EQ(state::LoadAccount("bob")->IPv4, "192.0.2.30");
  EXPECT_EQ(state::LoadAccount("ada")->IPv4, "");
  EXPECT_EQ(v->Phase, "drain");

  // Measure: 990 requests on the new address and 10 on the old one.
  writeLog("shop.example.test", 10, 990);
  // A window of 0 stands for the default of 24 hours, as the sample shows.
  v = step("ip.migrate.measure", base::Any::Of(IPMigrateMeasureParams{id, 0}));
  ASSERT_TRUE(v) << v.error().Message();
  const IPMigSample& s = v->Migration.Drain->Samples.back();
  EXPECT_EQ(s.WindowHours, 24);
  EXPECT_EQ(s.Old, 10);
  EXPECT_EQ(s.New, 990);
  // 10 of 1000 requests is exactly 1.00%, and the limit is inclusive. The 72 hours have not
  // passed, so the share by itself is enough to make the old address ready for release.
  EXPECT_TRUE(v->Migration.Drain->Ready);
  EXPECT_EQ(v->Phase, "release");
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "last 24h: 10 request(s) on 192.0.2.20, 990 on 192.0.2.30 \xE2\x80\x94 1.00% still on the old "
                       "address",
                       "1.00% of requests still arrive on the old address (at or below 1.00%)",
                       "next: kelvctl ip migrate release " + id}));

  // The overlap again: still one entry, and the sites the first run switched
  // no longer move with the old address.
  v = step("ip.migrate.overlap", base::Any::Of(IPMigrateOverlapParams{id, true}));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(state::LoadNode()->IPOverlaps.size(), 1u);
  EXPECT_TRUE(v->Migration.Overlap->Sites.empty());
  // The ready sample survives the repeated overlap; otherwise the phase would have gone back to
  // drain.
  EXPECT_EQ(v->Phase, "release");

  // Release: the old address off the node and off k0.
  v = step("ip.migrate.release", base::Any::Of(IPMigrateReleaseParams{id, false, false}));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_TRUE(v->Migration.Released->Removed);
  // Neither force nor the end of the 72 hours was needed, because the measurement had found the
  // old address drained.
  EXPECT_FALSE(v->Migration.Released->Forced);
  EXPECT_EQ(v->Phase, "done");
  EXPECT_FALSE(state::LoadNode()->FindIP("192.0.2.20"));
  EXPECT_TRUE(state::LoadNode()->IPOverlaps.empty());
  // The release drops the address from the node record, and the reconcile step of this test then
  // removes it from k0.
  EXPECT_FALSE(state::InterfaceOf("192.0.2.20").Found);
  EXPECT_THAT(lines, ::testing::Contains("192.0.2.20 is off this node; 192.0.2.30 serves alone"));

  // An ended migration runs no step again.
  for (const auto& [op, params] : std::vector<std::pair<std::string, base::Any>>{
           {"ip.migrate.stop", base::Any::Of(IPMigrateStopParams{id, ""})},
           {"ip.migrate.overlap", base::Any::Of(IPMigrateOverlapParams{id, true})},
           {"ip.migrate.preflight", base::Any::Of(IPMigrateStepParams{id})}}) {
    auto r = step(op, params);
    // Even the forced overlap is refused, and so is a stop: after the release there is no old
    // address on the node to go back to.
    ASSERT_FALSE(r) << op;
    EXPECT_EQ(failure(r.error()), "out_of_order/id: migration " + id +
                                      " is done (the old address was released) \xE2\x80\x94 it has ended and its steps "
                                      "cannot run again; plan a new one with: kelvctl ip migrate start");
  }

  auto list = opreg::Lookup("ip.migrate.list")->Invoke(ctx, base::Any::Of(IPMigrateListParams{}));
  ASSERT_TRUE(list);
  // Header and rows share the same column widths, so the whole table can be compared as one
  // string.
  EXPECT_EQ(list->Get<IPMigrationList>()->Text(),
            base::Sprintf("%-26s %-20s %-20s %s\n%-26s %-20s %-20s %s", "ID", "FROM", "TO", "PHASE", id, "192.0.2.20",
                          "192.0.2.30", "done"));
}

TEST_F(MigrateTest, StartRefusals) {
  // This open migration is what the two in_use cases below run into, one through its old address
  // and one through its new one.
  auto r = step("ip.migrate.start", base::Any::Of(IPMigrateStartParams{.From = "192.0.2.20", .To = "192.0.2.30"}));
  ASSERT_TRUE(r) << r.error().Message();
  const std::string id = r->Migration.ID;
  struct Case {
    IPMigrateStartParams p;
    std::string actor, want;
  };
  const std::vector<Case> cases = {
      {{.From = "192.0.2.40", .To = "192.0.2.40/24"}, "cli", "invalid_parameter/to: 192.0.2.40 is already the address in use"},
      {{.From = "192.0.2.40", .To = "2001:db8::40"}, "cli",
       "invalid_parameter/to: 192.0.2.40 and 2001:db8::40 are different address families \xE2\x80\x94 a site's A and "
       "its AAAA are two independent statements about where it lives, so migrate them one at a time"},
      {{.From = "fe80::1", .To = "192.0.2.40"}, "cli", "invalid_parameter/from: fe80::1 is a link-local address"},
      {{.From = "192.0.2.41", .To = "192.0.2.42"}, "cli", "not_found/from: 192.0.2.41 is not one of this node's addresses"},
      {{.From = "192.0.2.10", .To = "192.0.2.42"}, "panel",
       "cli_only/from: 192.0.2.10 is this node's management address. Swapping it takes the agent, the node certificate "
       "and every unbound site with it, so it is done on the machine itself: ssh to the node and run `kelvctl ip "
       "migrate start 192.0.2.10 --to 192.0.2.42`. The panel shows the plan, it does not run this step"},
      {{.From = "192.0.2.20", .To = "192.0.2.42"}, "cli",
       "in_use/from: 192.0.2.20 is already being migrated to 192.0.2.30 (" + id + ")"},
      {{.From = "192.0.2.10", .To = "192.0.2.30"}, "cli", "in_use/to: 192.0.2.30 is already part of migration " + id},
      {{.From = "192.0.2.10", .To = "192.0.2.42", .MaxPercent = "half"}, "cli",
       "invalid_parameter/max_percent: \"half\" is not a percentage"},
      {{.From = "192.0.2.10", .To = "192.0.2.42", .MaxPercent = "-1"}, "cli",
       "invalid_parameter/max_percent: \"-1\" is not a percentage"},
  };
  for (const auto& c : cases) {
    // Who asks matters: the panel may not start a migration of the management address, while the
    // command line may.
    ctx.Actor = c.actor;
    auto f = step("ip.migrate.start", base::Any::Of(c.p));
    ASSERT_FALSE(f) << c.want;
    EXPECT_EQ(failure(f.error()), c.want);
  }
  // A refused start leaves no run behind, so the one from the top of the test is still alone.
  EXPECT_EQ(ListIPMigrations()->size(), 1u);
  // The management address from the command line is planned; an empty
  // share is 1 and no phase-out length is 72 hours.
  ctx.Actor = "cli";
  r = step("ip.migrate.start",
           base::Any::Of(IPMigrateStartParams{.From = "192.0.2.10", .To = "192.0.2.42", .DrainHours = 0, .MaxPercent = ""}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Migration.Drain->MinHours, 72);
  EXPECT_EQ(r->Migration.Drain->MaxPercent, 1);
}

TEST_F(MigrateTest, TheShare) {
  // "1e" gives 1 because an exponent without digits is part of the ignored rest, while "e5" has no
  // number to begin with. The empty text yields nothing here; it is the start that reads an empty
  // share as 1.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"0.5", 0.5}, {" 2", 2},       {"1e-1", 0.1},         {"5%", 5},          {"3.", 3},  {".25x", 0.25},
      {"1e", 1},    {"0", 0},        {"half", std::nullopt}, {"-1", std::nullopt}, {"", std::nullopt},
      {"-", std::nullopt}, {"e5", std::nullopt}};
  for (const auto& [text, want] : cases) EXPECT_EQ(parseShare(text), want) << text;
}

// Stopped after the overlap: the sites, the accounts and their DNS back on
// the old address, the new one left on the node. The release of a
// management address waits until that address has moved.
TEST_F(MigrateTest, StopPutsTheSitesBack) {
  auto v = step("ip.migrate.start", base::Any::Of(IPMigrateStartParams{.From = "192.0.2.20", .To = "192.0.2.30"}));
  ASSERT_TRUE(v);
  const std::string id = v->Migration.ID;
  ASSERT_TRUE(step("ip.migrate.preflight", base::Any::Of(IPMigrateStepParams{id})));
  ASSERT_TRUE(step("ip.migrate.ttl", base::Any::Of(IPMigrateStepParams{id})));
  ASSERT_TRUE(step("ip.migrate.overlap", base::Any::Of(IPMigrateOverlapParams{id, true})));
  EXPECT_EQ(a("shop.example.test"), "300 192.0.2.30");
  v = step("ip.migrate.stop", base::Any::Of(IPMigrateStopParams{id, ""}));
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Phase, "stopped");
  // An empty reason is replaced by a standard text, so a stopped migration does not show a blank
  // one.
  EXPECT_EQ(v->Migration.StopReason, "abandoned by the operator");
  EXPECT_EQ(state::LoadDomain("shop.example.test")->IPv4, "192.0.2.20");
  EXPECT_EQ(state::LoadAccount("bob")->IPv4, "192.0.2.20");
  EXPECT_TRUE(state::LoadNode()->IPOverlaps.empty());
  EXPECT_TRUE(state::LoadNode()->FindIP("192.0.2.30"));
  // The stop puts the address back but not the former TTL: shop stays at 300, not 3600.
  EXPECT_EQ(a("shop.example.test"), "300 192.0.2.20");
  EXPECT_EQ(a("blog.example.test"), "60 192.0.2.20");
  EXPECT_EQ(hosted.records("shop.example.test", "TXT"), "3600 v=spf1 a mx ip4:192.0.2.20 -all");
  // The comparison below takes the last two lines, so there have to be at least two before
  // stepping back from the end.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
            (std::vector<std::string>{"migration " + id + " stopped; the sites are back on 192.0.2.20",
                                             "192.0.2.30 is still on this node \xE2\x80\x94 remove it with: kelvctl ip "
                                             "remove 192.0.2.30"}));
  // Force does not reopen a stopped migration.
  auto again = step("ip.migrate.release", base::Any::Of(IPMigrateReleaseParams{id, true, false}));
  ASSERT_FALSE(again);
  EXPECT_THAT(failure(again.error()), HasSubstr("out_of_order/id: migration " + id + " is stopped"));

  // The management address: planned from the command line, released never
  // while the node record still names it.
  v = step("ip.migrate.start", base::Any::Of(IPMigrateStartParams{.From = "192.0.2.10", .To = "192.0.2.40"}));
  ASSERT_TRUE(v) << v.error().Message();
  const std::string mid = v->Migration.ID;
  ASSERT_TRUE(step("ip.migrate.preflight", base::Any::Of(IPMigrateStepParams{mid})));
  ASSERT_TRUE(step("ip.migrate.ttl", base::Any::Of(IPMigrateStepParams{mid})));
  ASSERT_TRUE(step("ip.migrate.overlap", base::Any::Of(IPMigrateOverlapParams{mid, true})));
  // Force is set and the release is still refused, since it would take away the address the node
  // is managed on.
  auto r = step("ip.migrate.release", base::Any::Of(IPMigrateReleaseParams{mid, true, false}));
  ASSERT_FALSE(r);
  EXPECT_THAT(failure(r.error()), HasSubstr("out_of_order/id: 192.0.2.10 is still this node's management address"));
  // The refused release changed nothing: the overlap entry is still in the node record, and the
  // migration can still be stopped.
  EXPECT_EQ(state::LoadNode()->IPOverlaps.size(), 1u);
  ASSERT_TRUE(step("ip.migrate.stop", base::Any::Of(IPMigrateStopParams{mid, "changed plans"})));
}

// The log reader: lines before the window, an Apache line without the
// field, an IPv6 local address, and a line over 512 KiB, after which that
// log is not read further.
TEST(ScanAccessLog, CountsTheWindowOnly) {
  // Three line beginnings, each without its local address. The first is stamped exactly at the
  // start of the window, the second one second earlier, and the third ends after the port, so it
  // has no address field at all.
  const std::string ok = R"(192.0.2.9 - - [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" 200 5 "-" "t" 80 )";
  const std::string before = R"(192.0.2.9 - - [01/Mar/2026:11:59:59 +0000] "GET / HTTP/1.1" 200 5 "-" "t" 80 )";
  const std::string apache = R"(192.0.2.9 - - [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" 200 5 "-" "t" 80)";
  // Counted are the first line on ::1 and the two on ::2, which gives 1 and 2. The rest falls out:
  // too early, no field, another address, a dash, or no log line. The last line has no newline and
  // must count all the same.
  std::string text = ok + "2001:db8::1\n" + ok + "2001:db8::2\n" + before + "2001:db8::1\n" + apache + "\n" + ok +
                     "2001:db8::9\n" + ok + "-\nnot a log line\n" + ok + "2001:db8::2";
  // 1 March 2026, 12:00:00 UTC, the very second in the ok lines; their being counted shows that
  // the bound is inclusive.
  const int64_t earliest = 1772366400;
  auto scan = [&](const std::string& t) {
    // Reads the string as a stream without a file on disk. The cast is there for the signature of
    // fmemopen; mode "r" does not write to the buffer.
    std::FILE* f = fmemopen(const_cast<char*>(t.data()), t.size(), "r");
    // A fresh sample per scan, so the counts of one call do not run into the next. Closing the
    // stream is left to the caller.
    IPMigSample s;
    scanAccessLog(f, earliest, "2001:db8::1", "2001:db8::2", s);
    std::fclose(f);
    return std::pair{s.Old, s.New};
  };
  EXPECT_EQ(scan(text), (std::pair<int64_t, int64_t>{1, 2}));
  // A long line that fits (400 KiB of user agent) counts; one over 512 KiB
  // ends the log.
  const std::string big = R"(192.0.2.9 - - [01/Mar/2026:12:00:00 +0000] "GET / HTTP/1.1" 200 5 "-" ")" +
                          std::string(400 << 10, 'a') + "\" 80 2001:db8::1\n";
  // 600 KiB is 614400 bytes, over the limit of 524288; the 400 KiB line above, at a little over
  // 409600, stays under it.
  const std::string huge = std::string(600 << 10, 'x') + "\n";
  // The long line is on the old address, so the old count rises from 1 to 2 and the lines after it
  // are still read.
  EXPECT_EQ(scan(big + text), (std::pair<int64_t, int64_t>{2, 2}));
  // The request before the oversized line stays counted; the 1 and 2 from the text behind it are
  // not reached.
  EXPECT_EQ(scan(ok + "2001:db8::1\n" + huge + text), (std::pair<int64_t, int64_t>{1, 0}));
}

}  // namespace
}  // namespace kelvra::ip
