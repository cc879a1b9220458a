/*
 * Drives the preflight in process against a scripted network and clock, so that timeouts,
 * deadlines and waiting calls can be produced at will. Net holds the scripts and records what was
 * asked, and the Preflight fixture installs its hooks before each test and removes them after.
 * Most tests go through run and so through dnsPreflight, while one builds a preflightEnv by hand
 * and calls measurePreflight directly. Hooks run on several threads at once, so what they share is
 * guarded by Net's mutex; scripts are filled in before the call that reads them.
 */
#include "dnsrecord/preflight.hpp"

#include <gtest/gtest.h>
#include <ldns/ldns.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "testsupport/testsupport.hpp"

namespace kelvra::dnsrecord {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Folds a Failure into one string, "code field: message", so that a test compares all three at
// once; any other error gives its plain message.
std::string code(const base::Error& err) {
  auto f = base::As<opreg::Failure>(err);
  return f ? f->Code + " " + f->Field + ": " + f->Message : err.Message();
}

// A response with the given code and records (presentation lines).
dns::Message reply(int rcode, const std::vector<std::string>& answer, const std::vector<std::string>& authority = {}) {
  // Delegations are scripted in the authority section and addresses in the answer section, as real
  // servers send them.
  ldns_pkt* p = ldns_pkt_new();
  // Marks the packet as a response rather than a query.
  ldns_pkt_set_qr(p, true);
  ldns_pkt_set_rcode(p, static_cast<uint8_t>(rcode));
  for (auto [section, lines] : {std::pair{LDNS_SECTION_ANSWER, &answer}, std::pair{LDNS_SECTION_AUTHORITY, &authority}})
    for (const std::string& line : *lines) {
      ldns_rr* rr = nullptr;
      EXPECT_EQ(ldns_rr_new_frm_str(&rr, line.c_str(), 3600, nullptr, nullptr), LDNS_STATUS_OK) << line;
      // ldns keeps the pointer without copying the record, so it belongs to the packet from here
      // on and must not be freed.
      ldns_pkt_push_rr(p, section, rr);
    }
  return dns::Message(p);
}

// The scripted network: parent servers, host names, and what each server
// answers for a question. Counts what was asked.
struct Net {
  // Guards the tables, the counters and the clock; every hook takes it.
  std::mutex mu;
  // Zone to the names and addresses of its servers. A zone missing here fails its lookup.
  std::map<std::string, dns::NameServers> parents;
  std::map<std::string, std::vector<std::string>> hosts;
  // server|name|TYPE -> response; a missing entry is a timeout.
  std::map<std::string, dns::Message> answers;
  std::map<std::string, int> parentLookups;
  std::vector<std::string> asked;  // server|name|TYPE
  // Called before the mutex is taken, so a test may block in it and hold one query open while
  // others proceed.
  std::function<void(const std::string& name)> onQuery;
  // A clock that moves only when a test moves it. It starts an hour past the zero point, because a
  // zero deadline in preflightEnv means none.
  Clock::time_point now = Clock::time_point{} + 1h;
  // Copied when hooks() runs, so a change counts only after hooksNow(). The tables are read
  // through this and need no reinstalling.
  std::chrono::milliseconds slotWait = 10s;

  // callLimit is not set here and keeps its default of 20 seconds, which the deadline test counts
  // on.
  preflightHooks hooks() {
    return preflightHooks{
        .authoritativeServers = [this](std::string_view zone) -> base::Result<dns::NameServers> {
          std::lock_guard l(mu);
          // Counted before the table is searched, so failed lookups show up too.
          parentLookups[std::string(zone)]++;
          auto it = parents.find(std::string(zone));
          if (it == parents.end()) return base::Fail(base::Errorf("no NS records found for %s", zone));
          return it->second;
        },
        .exchange = [this](std::string_view server, const dns::Message& q) -> base::Result<dns::Message> {
          ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q.get()), 0);
          char* owner = ldns_rdf2str(ldns_rr_owner(question));
          char* type = ldns_rr_type2str(ldns_rr_get_type(question));
          std::string name(owner);
          std::string key = std::string(server) + "|" + name + "|" + type;
          // ldns allocates both strings with malloc and leaves them to the caller.
          std::free(owner);
          std::free(type);
          // Checked on each query of each test: room for large answers over EDNS, and no recursion
          // requested, since a server is asked for what it holds itself.
          EXPECT_EQ(ldns_pkt_edns_udp_size(q.get()), 4096);
          EXPECT_FALSE(ldns_pkt_rd(q.get()));
          if (onQuery) onQuery(name);
          std::lock_guard l(mu);
          // Recorded before the answer is looked up, so queries that time out count as asked.
          asked.push_back(key);
          auto it = answers.find(key);
          if (it == answers.end()) return base::Fail(base::New("i/o timeout"));
          return it->second;
        },
        .lookupHost = [this](const std::string& host) -> base::Result<std::vector<std::string>> {
          std::lock_guard l(mu);
          auto it = hosts.find(host);
          if (it == hosts.end()) return base::Fail(base::Errorf("lookup %s: Name or service not known", host));
          return it->second;
        },
        .now = [this] {
          // Measuring threads read the clock while a test may be moving it.
          std::lock_guard l(mu);
          return now;
        },
        .slotWait = slotWait,
    };
  }
  size_t askedCount() {
    std::lock_guard l(mu);
    return asked.size();
  }
};

// gtest builds a new fixture for each test, so scripts, counters and the clock start afresh.
class Preflight : public ::testing::Test {
 protected:
  kelvra::testing::ScopedRoot root;
  Net net;

  void SetUp() override {
    // No dns role and no dns.yaml: through run this node serves no DNS, and only the address of a
    // name can be judged.
    kelvra::testing::WriteFile(paths::Etc() + "/node.yaml",
                               "hostname: node1.example.net\nroles: [web]\nipv4: 192.0.2.10\n"
                               "ips:\n  - address: 192.0.2.10\n    type: shared\n");
    // The registry of .test: two servers, one of which holds nothing.
    net.parents["test"] = {{"a.nic.test", "b.nic.test"}, {"192.0.2.201", "192.0.2.202", "192.0.2.203", "192.0.2.204"}};
    net.hosts["ns1.kelvra.net"] = {"192.0.2.53"};
    net.hosts["ns2.kelvra.net"] = {"192.0.2.54", "127.0.0.1"};  // loopback dropped by normalizeAll
    net.hosts["ns1.away.net"] = {"198.51.100.53"};
    hooksNow();
  }
  // The hooks hold a pointer to net, which is destroyed with the fixture, so they must be gone
  // before that.
  void TearDown() override { setPreflightHooksForTest(std::nullopt); }
  void hooksNow() { setPreflightHooksForTest(net.hooks()); }

  // Scripts a referral: an empty answer section with the NS records in authority, from one parent
  // server only. One answering server has to suffice.
  void delegate(const std::string& zone, const std::vector<std::string>& ns, const std::string& server = "192.0.2.201") {
    std::vector<std::string> lines;
    for (const auto& n : ns) lines.push_back(zone + ". 3600 IN NS " + n + ".");
    net.answers[server + "|" + zone + ".|NS"] = reply(0, {}, lines);
  }
  // Both types are scripted even when a list is empty. An empty list is thus an answer without
  // records, which counts as answered, while an unscripted type is a timeout.
  void address(const std::string& server, const std::string& name, const std::vector<std::string>& a,
               const std::vector<std::string>& aaaa = {}) {
    std::vector<std::string> l4, l6;
    for (const auto& x : a) l4.push_back(name + ". 300 IN A " + x);
    for (const auto& x : aaaa) l6.push_back(name + ". 300 IN AAAA " + x);
    net.answers[server + "|" + name + ".|A"] = reply(0, l4);
    net.answers[server + "|" + name + ".|AAAA"] = reply(0, l6);
  }
  base::Result<DNSPreflightList> run(const std::string& names, const std::string& account = "") {
    opreg::Ctx ctx;
    return dnsPreflight(ctx, {.Names = names, .Account = account});
  }
};

TEST_F(Preflight, NamesAreReadNormalisedAndChecked) {
  // A name past DNS's 253 octets, each label within its 63.
  const std::string long_name = std::string(62, 'a') + "." + std::string(62, 'b') + "." + std::string(62, 'c') + "." +
                                std::string(62, 'd') + ".test";
  // The long name has four labels of 62, three dots between them and ".test": 248 + 3 + 5 = 256
  // octets, past the limit although no label is. Where several names are bad, the failure quotes
  // the first.
  struct {
    std::string names;
    std::string failure;  // "" when the call goes through
    std::vector<std::string> got;
  } cases[] = {
      {"Shop.TEST. shop.test,shop.test, other.test", "", {"shop.test", "other.test"}},
      {" , . ,, ", "parameter_required names: usage: kelvctl dns preflight <name> [<name> ...] [--account <account>]",
       {}},
      {"good.test shop", "invalid_parameter names: \"shop\" is not a domain name", {}},
      {"good.test -bad.test. Worse..test", "invalid_parameter names: \"-bad.test\" is not a domain name", {}},
      // The one domain pattern the node hosts sites by: an A-label at the
      // top, and DNS's limits.
      {"Shop.XN--P1AI xn--mnchen-3ya.xn--p1ai", "", {"shop.xn--p1ai", "xn--mnchen-3ya.xn--p1ai"}},
      {"shop.xn--a", "invalid_parameter names: \"shop.xn--a\" is not a domain name", {}},
      {long_name, "invalid_parameter names: \"" + long_name + "\" is not a domain name", {}},
  };
  // Accepted names are compared in order, with repeats folded into their first appearance.
  for (const auto& c : cases) {
    auto got = run(c.names);
    if (!c.failure.empty()) {
      ASSERT_FALSE(got) << c.names;
      EXPECT_EQ(code(got.error()), c.failure);
      continue;
    }
    ASSERT_TRUE(got) << code(got.error());
    std::vector<std::string> names;
    for (const auto& p : got->Items) names.push_back(p.Name);
    EXPECT_EQ(names, c.got);
  }
  std::string fifty, many;
  // n0.test to n49.test, exactly the limit; adding n50.test makes 51.
  for (int i = 0; i < 50; i++) fifty += "n" + std::to_string(i) + ".test ";
  // Sixty spellings of one name. They count as one, so the limit applies after normalising and
  // removing repeats.
  for (int i = 0; i < 60; i++) many += "Same.test.,";
  auto ok = run(fifty);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Items.size(), 50u);
  auto over = run(fifty + "n50.test");
  ASSERT_FALSE(over);
  EXPECT_EQ(code(over.error()), "invalid_parameter names: at most 50 names per call, got 51");
  auto one = run(many);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Items.size(), 1u);
}

// A mistyped account must be reported at once, not after seconds of measuring, hence the check
// that nothing was asked.
TEST_F(Preflight, UnknownAccountFailsBeforeAnyQuery) {
  kelvra::testing::WriteFile(paths::Etc() + "/accounts/alice.yaml", "username: alice\ntype: user\n");
  auto got = run("shop.test", "bob");
  ASSERT_FALSE(got);
  EXPECT_EQ(code(got.error()), "not_found account: no account named \"bob\" on this node");
  EXPECT_EQ(net.askedCount(), 0u);
  // Surrounding blanks are trimmed before the account is looked up.
  EXPECT_TRUE(run("shop.test", " alice "));
  // Accounts that cannot be read make no check.
  kelvra::testing::WriteFile(paths::Etc() + "/accounts/broken.yaml", "username: [\n");
  EXPECT_TRUE(run("shop.test", "bob"));
}

TEST_F(Preflight, ElsewhereDelegationNotRegisteredAndSilentServers) {
  delegate("away.test", {"ns1.away.net"});
  address("198.51.100.53", "away.test", {"198.51.100.80"});
  // Code 3 is NXDOMAIN. One such answer settles the name as not registered even though the other
  // two servers time out.
  net.answers["192.0.2.201|gone.test.|NS"] = reply(3, {});
  // Success without any record means the name exists but is not delegated away.
  net.answers["192.0.2.201|quiet.test.|NS"] = reply(0, {}, {});
  delegate("silent.test", {"ns1.away.net"});
  auto got = run("away.test gone.test quiet.test silent.test");
  ASSERT_TRUE(got) << code(got.error());
  const auto& it = got->Items;
  ASSERT_EQ(it.size(), 4u);
  // The node serves no DNS: only the address is judged.
  EXPECT_EQ(it[0].Verdict, "elsewhere");
  EXPECT_EQ(it[0].Delegated, std::vector<std::string>{"ns1.away.net"});
  EXPECT_EQ(it[0].Addresses, std::vector<std::string>{"198.51.100.80"});
  EXPECT_EQ(it[0].ExpectedAddresses, std::vector<std::string>{"192.0.2.10"});
  EXPECT_EQ(it[1].Reason, "not_registered");
  // Every server answered without a delegation: the parent's own servers are it.
  EXPECT_EQ(it[2].Delegated, (std::vector<std::string>{"a.nic.test", "b.nic.test"}));
  EXPECT_EQ(it[3].Delegated, std::vector<std::string>{"ns1.away.net"});
  EXPECT_EQ(it[3].Verdict, "unmeasured");
  EXPECT_EQ(it[3].Reason, "nameservers_silent");
  std::lock_guard l(net.mu);
  // The names are measured in parallel, so this also shows that the cache's mutex is held through
  // the lookup; otherwise two threads could both miss and look up.
  EXPECT_EQ(net.parentLookups["test"], 1);  // four names, one parent, one lookup
  // At most three parent servers are asked per name.
  int gone = 0;
  for (const auto& a : net.asked) gone += a.find("|gone.test.|") != std::string::npos;
  EXPECT_EQ(gone, 3);
}

// The environment is filled by hand. Its deadline stays zero, so no time limit applies, and
// without a PowerDNS client the expected nameservers come from the list in dnsState.
TEST_F(Preflight, MeasuresAgainstTheZonesHeldHere) {
  preflightEnv env;
  env.node.IPv4 = "192.0.2.10";
  env.node.IPs = {{.Address = "192.0.2.10", .Type = "shared"}};
  // The capitals and the final dot must be gone in the expected set, or the comparison with the
  // delegation would fail on spelling.
  env.dnsState = state::DNSState{.Nameservers = {"NS1.kelvra.net.", "ns2.kelvra.net"}};
  // blog.shop.test is placed under shop.test only while that name is both a zone and a domain
  // here; clearing the domains further down changes the outcome.
  env.zones = {"shop.test"};
  env.domains["shop.test"] = state::Domain{.Name = "shop.test", .Account = "alice"};

  // A new name below a website whose zone is served here: that zone's
  // delegation, the new name's address.
  delegate("shop.test", {"ns1.kelvra.net", "ns2.kelvra.net"});
  address("192.0.2.53", "blog.shop.test", {}, {});
  // Replaces the A answer set one line above and leaves the empty AAAA one. The CNAME comes
  // without an address, so its target has to be resolved through lookupHost.
  net.answers["192.0.2.53|blog.shop.test.|A"] = reply(0, {"blog.shop.test. 300 IN CNAME lb.shop.test."});
  net.hosts["lb.shop.test"] = {"192.0.2.10"};
  auto m = measurePreflight(env, "blog.shop.test");
  EXPECT_EQ(m.zone, "shop.test");
  EXPECT_EQ(m.parent, "test");
  EXPECT_TRUE(m.dnsHere);
  EXPECT_FALSE(m.hosted);
  EXPECT_EQ(m.expected, (std::vector<std::string>{"ns1.kelvra.net", "ns2.kelvra.net"}));
  EXPECT_EQ(m.expectedNSAddrs, (std::vector<std::string>{"192.0.2.53", "192.0.2.54"}));
  EXPECT_EQ(m.delegated, m.expected);
  EXPECT_EQ(m.delegatedAddrs, m.expectedNSAddrs);
  EXPECT_EQ(m.addrAnswered, 1);  // the second server does not answer
  EXPECT_EQ(m.addresses, std::vector<std::string>{"192.0.2.10"});  // through the CNAME's target
  EXPECT_EQ(classifyPreflight(m).Verdict, "here");

  // A new name whose parent zone is served here but is no website: nothing asked.
  env.domains.clear();
  // Counts are taken as differences, because queries of the earlier parts stay in the list.
  size_t before = net.askedCount();
  auto child = measurePreflight(env, "new.shop.test");
  EXPECT_TRUE(child.parentHere);
  EXPECT_EQ(child.zone, "new.shop.test");
  EXPECT_EQ(child.parent, "shop.test");
  EXPECT_EQ(net.askedCount(), before);
  {
    std::lock_guard l(net.mu);
    // The parent's servers are not even looked up: with the parent zone held here there is nobody
    // outside to ask.
    EXPECT_EQ(net.parentLookups.count("shop.test"), 0u);
  }

  // Delegated nameservers whose names do not resolve: no address asked.
  delegate("lost.test", {"ns.nowhere.test"});
  before = net.askedCount();
  auto lost = measurePreflight(env, "lost.test");
  EXPECT_EQ(lost.delegated, std::vector<std::string>{"ns.nowhere.test"});
  EXPECT_TRUE(lost.delegatedAddrs.empty());
  EXPECT_EQ(net.askedCount(), before + 3);  // the three delegation queries only

  // A hosted provider's zone.
  env.providers["cdn.test"] = "cloudflare";
  auto hosted = measurePreflight(env, "cdn.test");
  EXPECT_TRUE(hosted.hosted);
  EXPECT_EQ(hosted.provider, "cloudflare");
  EXPECT_FALSE(hosted.dnsHere);
  EXPECT_EQ(classifyPreflight(hosted).Verdict, "provider");
}

// The delegation is scripted and would be found, so only the clock can explain that nothing was
// asked.
TEST_F(Preflight, DeadlineStopsFurtherQueries) {
  delegate("late.test", {"ns1.away.net"});
  // The parent lookup takes the call past its 20 seconds.
  auto h = net.hooks();
  // Kept aside because the next statement overwrites the hook that the replacement still has to
  // call.
  auto lookup = h.authoritativeServers;
  h.authoritativeServers = [&, lookup](std::string_view zone) {
    {
      // The inner scope releases the mutex before lookup takes it again; it is not recursive, so
      // holding it would deadlock.
      std::lock_guard l(net.mu);
      net.now += 21s;
    }
    return lookup(zone);
  };
  setPreflightHooksForTest(h);
  auto got = run("late.test");
  ASSERT_TRUE(got);
  // The deadline was set at 20 seconds and the clock now stands at 21. The lookup itself
  // succeeded, but no delegation query may start, and the name is reported as if its parent had
  // not answered.
  EXPECT_EQ(got->Items[0].Reason, "parent_unreachable");
  EXPECT_EQ(net.askedCount(), 0u);
}

TEST_F(Preflight, FourNamesAtOnceThreeCallsAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, hold = false;
  int inFlight = 0, most = 0;
  std::set<std::string> calls;  // names seen, by call prefix
  // Runs on the measuring threads. The first two letters identify the call: "bx0.test." gives
  // "bx".
  net.onQuery = [&](const std::string& name) {
    std::unique_lock l(mu);
    calls.insert(name.substr(0, 2));
    // Counts open queries. Waiting below releases the lock, so other threads can enter and be
    // counted in the meantime.
    most = std::max(most, ++inFlight);
    cv.notify_all();
    // Held until released in the second part; in the first, until four
    // are in flight (or a moment has passed).
    if (hold)
      cv.wait_for(l, 10s, [&] { return open; });
    else
      cv.wait_for(l, 200ms, [&] { return inFlight >= 4; });
    inFlight--;
  };
  for (int i = 0; i < 10; i++) delegate("a" + std::to_string(i) + ".test", {"ns1.away.net"});
  hooksNow();
  // One call of ten names: never more than four measured at once.
  ASSERT_TRUE(run("a0.test a1.test a2.test a3.test a4.test a5.test a6.test a7.test a8.test a9.test"));
  // Equality works both ways: less would mean that names are not measured in parallel, more that
  // the limit leaks or that one name has several queries open.
  EXPECT_EQ(most, 4);

  // Three calls hold every slot; a fourth waits its while and measures nothing.
  net.slotWait = 300ms;
  {
    // Locked because onQuery reads these on other threads. The maximum starts over, as the next
    // part has a limit of its own.
    std::lock_guard l(mu);
    most = 0;
    hold = true;
  }
  // Installs the shorter slot wait, and does so before the threads start, since hooks may be
  // replaced only between calls.
  hooksNow();
  std::vector<std::jthread> busy;
  // Six names each, more than the four a call measures at once, so each call can fill its share.
  for (const char* prefix : {"b", "c", "d"})
    busy.emplace_back([this, prefix] {
      std::string names;
      for (int i = 0; i < 6; i++) names += std::string(prefix) + "x" + std::to_string(i) + ".test ";
      EXPECT_TRUE(run(names));
    });
  {
    std::unique_lock l(mu);
    // A query seen from each prefix proves that the call has its slot. Without this wait the
    // fourth call could take a free one and be measured.
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return calls.contains("bx") && calls.contains("cx") && calls.contains("dx"); }));
  }
  size_t before = net.askedCount();
  auto start = Clock::now();
  auto fourth = run("e1.test e2.test");
  // Measured on the real clock: net.now stands still, so only real time can show that the call
  // waited for a slot.
  EXPECT_GE(Clock::now() - start, 300ms);
  ASSERT_TRUE(fourth);
  for (const auto& p : fourth->Items) {
    EXPECT_EQ(p.Verdict, "unmeasured");
    EXPECT_EQ(p.Reason, "busy");
  }
  {
    std::lock_guard l(net.mu);
    // Looks only at queries logged since the fourth call began. The b, c and d calls may still add
    // entries, so the names are compared rather than the count.
    for (size_t i = before; i < net.asked.size(); i++) EXPECT_EQ(net.asked[i].find("|e"), std::string::npos);
  }
  {
    std::lock_guard l(mu);
    // open stays true, so queries that start later pass straight through and the three calls can
    // finish.
    open = true;
    cv.notify_all();
  }
  // Destroying a jthread joins it, so most and calls can be read without the lock from here on.
  busy.clear();
  // Three calls with four names each.
  EXPECT_LE(most, 12);
  EXPECT_FALSE(calls.contains("e1"));
}

}  // namespace
}  // namespace kelvra::dnsrecord
