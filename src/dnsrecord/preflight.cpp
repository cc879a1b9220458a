/*
 * Measures, for each name in a call, which nameservers the parent zone delegates to and which
 * addresses those servers give, and hands the result to classifyPreflight for the verdict. A call
 * reads the names, loads one preflightEnv, waits for a process-wide slot and then measures several
 * names side by side. The tasks share that environment; its cache of parent servers is filled
 * under a lock, and each task writes its own list item. DNS queries, host lookups and the clock go
 * through hooks(), which tests can replace. The deadline is checked between steps, so a late
 * measurement keeps what it has gathered.
 */
#include "dnsrecord/preflight.hpp"

#include <algorithm>
#include <semaphore>
#include <thread>

#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/hostname.hpp"
#include "dnsrecord/text.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "state/account.hpp"
#include "state/addresses.hpp"
#include "state/ip_ladder.hpp"
#include "state/tables.hpp"
#include "textfmt/text.hpp"
#include "zone/accounts.hpp"
#include "zone/dnssec_check.hpp"
#include "zone/zone_life.hpp"

namespace kelvra::dnsrecord {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMaxNames = 50;
constexpr int kNamesAtOnce = 4;
// Applies twice per name: to the parent's server addresses and to the addresses of the delegated
// servers.
constexpr size_t kServersAsked = 3;
constexpr int kRcodeNoError = 0;
// NXDOMAIN counts as an answer in both probes below. Other codes except NOERROR, such as SERVFAIL,
// count as no answer.
constexpr int kRcodeNXDomain = 3;

// The slot wait and the call limit are not set here, so they keep the defaults of preflightHooks.
preflightHooks realHooks() {
  return preflightHooks{
      .authoritativeServers = [](std::string_view zone) { return dns::authoritativeServers(zone); },
      .exchange = [](std::string_view server, const dns::Message& q) { return dns::dnsExchange(server, q); },
      .lookupHost = [](const std::string& host) { return dns::lookupHost(host); },
      .now = [] { return Clock::now(); },
  };
}

std::optional<preflightHooks>& testHooks() {
  static std::optional<preflightHooks> h;
  return h;
}

// Hands out a reference, and dnsPreflight keeps it for a whole call. Test hooks must therefore not
// be replaced while a call is running.
const preflightHooks& hooks() {
  static const preflightHooks real = realHooks();
  return testHooks() ? *testHooks() : real;
}

// At most three calls measure at once in this process.
std::counting_semaphore<3>& preflightSlots() {
  // Static, so the count covers all callers in the process and not one call.
  static std::counting_semaphore<3> slots(3);
  return slots;
}

// Gives the slot back on any way out, exceptions included. It releases without asking, so it may
// be created only after an acquire that succeeded.
struct slotHeld {
  ~slotHeld() { preflightSlots().release(); }
};

// The form in which names are compared here: ` NS1.Example.com. ` becomes `ns1.example.com`, which
// matches the lower-case, dotless keys of the environment.
std::string lowerBare(std::string_view name) { return base::ascii::ToLower(bare(base::ascii::TrimSpace(name))); }

// std::unique drops only equal neighbours, so the sort has to come first.
void sortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// Names read, normalised, deduplicated and checked, in order.
base::Result<std::vector<std::string>> readNames(std::string names) {
  // Blanks become commas so that `a.com b.com` and `a.com,b.com` read as the same list. The empty
  // items that `a.com, b.com` leaves are skipped below.
  std::replace(names.begin(), names.end(), ' ', ',');
  std::vector<std::string> out;
  for (const std::string& item : textfmt::splitList(names)) {
    std::string n = base::ascii::ToLower(bare(base::ascii::TrimSpace(item)));
    // Compared after normalising, so `Example.com` and `example.com.` are one name. The first one
    // keeps its place.
    if (n.empty() || std::find(out.begin(), out.end(), n) != out.end()) continue;
    // One bad name fails the whole call, before any state is loaded or query sent.
    if (!base::validDomain(n))
      return base::Fail(opreg::Fail("invalid_parameter", "names", base::Sprintf("%q is not a domain name", n)));
    out.push_back(std::move(n));
  }
  if (out.empty())
    return base::Fail(opreg::Fail("parameter_required", "names",
                                  "usage: kelvctl dns preflight <name> [<name> ...] [--account <account>]"));
  // Counted after repeats are dropped: 60 items with 20 repeats leave 40 names and pass.
  if (out.size() > kMaxNames)
    return base::Fail(opreg::Fail("invalid_parameter", "names",
                                  base::Sprintf("at most %d names per call, got %d", kMaxNames, out.size())));
  return out;
}

// The addresses of host names through the system's resolver; failed lookups
// are skipped.
std::vector<std::string> hostAddresses(const std::vector<std::string>& hosts) {
  std::vector<std::string> out;
  for (const std::string& h : hosts)
    if (auto addrs = hooks().lookupHost(h)) {
      // The order of the hosts is kept and repeats stay in, so callers that take the first few
      // addresses get those of the first hosts.
      auto kept = normalizeAll(*addrs);
      out.insert(out.end(), kept.begin(), kept.end());
    }
  return out;
}

}  // namespace

void setPreflightHooksForTest(std::optional<preflightHooks> h) { testHooks() = std::move(h); }

// Text that is not an IP address is dropped without an error, so the result can be shorter than
// the input.
std::vector<std::string> normalizeAll(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const std::string& t : texts)
    if (auto ip = state::NormalizeIP(t)) out.push_back(std::move(*ip));
  return out;
}

// A default time point means that no limit was set.
bool preflightEnv::expired() const { return deadline != Clock::time_point{} && hooks().now() > deadline; }

parentServers preflightEnv::parentServersOf(const std::string& parent) const {
  // The lock is held through the lookup, so tasks under the same parent wait for the first one and
  // then read its result. A failed lookup is stored too and is not tried again for this
  // environment.
  std::lock_guard lock(mu);
  if (auto it = parents.find(parent); it != parents.end()) return it->second;
  parentServers ps;
  if (auto ns = hooks().authoritativeServers(parent)) {
    // All names are kept although few addresses are, because the names can later stand in for the
    // delegation.
    for (const std::string& n : ns->names) ps.names.push_back(base::ascii::ToLower(n));
    for (size_t i = 0; i < ns->addresses.size() && i < kServersAsked; i++) ps.ips.push_back(ns->addresses[i]);
  } else {
    ps.err = ns.error();
  }
  parents.emplace(parent, ps);
  return ps;
}

// Asks one parent server for the NS set of the zone. A failed exchange or an error code leaves
// `answered` false, so the caller can tell silence from a clear no.
delegationAnswer delegationAt(const std::string& server, const std::string& zone) {
  delegationAnswer d;
  auto r = hooks().exchange(server, dns::newEDNSQuery(zone, "NS", false));
  if (!r) return d;
  int rc = dns::responseCode(*r);
  if (rc == kRcodeNXDomain) {
    d.answered = d.nxdomain = true;
    return d;
  }
  if (rc != kRcodeNoError) return d;
  d.answered = true;
  std::string owner = base::ascii::ToLower(dns::FQDN(zone));
  // A parent normally sends a delegation in the authority section, while a server that also holds
  // the zone puts it in the answer, so both are read. The owner test keeps out the parent's own NS
  // records.
  for (const auto& section : {dns::answerRRs(*r), dns::authorityRRs(*r)})
    for (const dns::DNSRR& rr : section)
      if (rr.Type == "NS" && !rr.Fields.empty() && base::ascii::EqualFold(rr.Name, owner))
        d.nameservers.push_back(lowerBare(rr.Fields[0]));
  // The server answered without an error but listed no nameservers for this name: there is no zone
  // cut here.
  d.noDelegation = d.nameservers.empty();
  return d;
}

// Asks one server for both address types. One usable reply is enough to count as answered, and
// NXDOMAIN counts with no addresses found.
addressAnswer addressesAt(const std::string& server, const std::string& name) {
  addressAnswer a;
  std::vector<std::string> found;
  std::string cname;
  for (const char* type : {"A", "AAAA"}) {
    auto r = hooks().exchange(server, dns::newEDNSQuery(name, type, false));
    if (!r) continue;
    int rc = dns::responseCode(*r);
    if (rc != kRcodeNoError && rc != kRcodeNXDomain) continue;
    a.answered = true;
    for (const dns::DNSRR& rr : dns::answerRRs(*r)) {
      if (rr.Fields.empty()) continue;
      // The owner is not compared, so addresses sent along at the end of a CNAME chain are taken
      // as well.
      if (rr.Type == "A" || rr.Type == "AAAA") found.push_back(rr.Fields[0]);
      if (rr.Type == "CNAME") cname = std::string(bare(rr.Fields[0]));
    }
  }
  // Needed when the target lies in a zone this server does not hold and it sent the CNAME alone.
  // The system's resolver then follows the last alias seen.
  if (found.empty() && !cname.empty())
    if (auto addrs = hooks().lookupHost(cname)) found = *addrs;
  a.addresses = normalizeAll(found);
  return a;
}

// Prefers the NS set at the apex of the zone as PowerDNS serves it. When the zone is not served
// here, cannot be read or has no such set, the names come from the domain, account and DNS
// settings. Either way they are lower-case, without a final dot and sorted.
std::vector<std::string> zoneNameservers(const preflightEnv& env, const std::string& zone) {
  std::vector<std::string> out;
  if (env.zones.contains(zone) && env.pdns) {
    if (auto z = env.pdns->getZone(zone)) {
      for (const dns::RRSet& set : z->RRsets)
        if (base::ascii::EqualFold(bare(set.Name), zone) && base::ascii::EqualFold(set.Type, "NS"))
          for (const dns::Record& r : set.Records) out.push_back(lowerBare(r.Content));
      if (!out.empty()) {
        std::sort(out.begin(), out.end());
        return out;
      }
    }
  }
  // Stands in for a name with no domain entry, so that the account of the call still reaches
  // nameserverSet.
  state::Domain start;
  start.Account = env.account;
  auto d = env.domains.find(zone);
  static const account::AccountTable kNoAccounts;
  for (const std::string& ns : zone::nameserverSet(d != env.domains.end() ? d->second : start,
                                                   env.accounts ? *env.accounts : kNoAccounts,
                                                   env.dnsState ? *env.dnsState : state::DNSState{}))
    out.push_back(lowerBare(ns));
  std::sort(out.begin(), out.end());
  return out;
}

// Collects facts and leaves the verdict to the caller. First it settles which zone the name
// belongs to, then what is expected here, and only then asks the parent and the delegated servers.
// Each early return hands back what is known so far.
preflightMeasurement measurePreflight(const preflightEnv& env, const std::string& name) {
  preflightMeasurement m;
  m.name = m.zone = name;
  for (const state::NodeIP& ip : env.node.IPs) m.nodeIPs.insert(ip.Address);
  for (const std::string& ip : {env.node.IPv4, env.node.IPv6})
    if (auto n = state::NormalizeIP(ip)) m.nodeIPs.insert(*n);

  auto inDomains = [&](const std::string& z) { return env.domains.contains(z); };
  auto servedOrBound = [&](const std::string& z) { return env.zones.contains(z) || env.providers.contains(z); };
  // True when the name itself is known here as a domain, a served zone or a provider binding. An
  // ancestor does not count.
  m.hosted = inDomains(name) || servedOrBound(name);
  if (!m.hosted) {
    // Looks for the nearest ancestor that is both a domain here and served or bound. For a new
    // shop.example.com under such an example.com, the zone becomes example.com.
    for (std::string a = zone::parentZone(name); !a.empty(); a = zone::parentZone(a))
      if (inDomains(a) && servedOrBound(a)) {
        m.zone = a;
        break;
      }
  } else if (!servedOrBound(name)) {
    // A domain without a zone of its own. Unlike the loop above, this stops at the first served
    // ancestor even if it is no domain here; the name then stays its own zone.
    for (std::string a = zone::parentZone(name); !a.empty(); a = zone::parentZone(a))
      if (servedOrBound(a)) {
        if (inDomains(a)) m.zone = a;
        break;
      }
  }
  // Looked up by zone and not by name, so it has to follow the loops above.
  if (auto p = env.providers.find(m.zone); p != env.providers.end()) m.provider = p->second;
  // DNS counts as here when the zone is served here, or when the name is new and no outside
  // provider is bound to its zone.
  m.dnsHere = env.dnsState && (env.zones.contains(m.zone) || (m.provider.empty() && !m.hosted));
  // The direct parent zone is served here but was not taken as the zone above. The delegation
  // would then come from this node, so no outside parent is asked.
  m.parentHere = !m.hosted && m.dnsHere && m.zone == name && env.zones.contains(zone::parentZone(name));

  if (auto d = env.domains.find(name); d != env.domains.end()) {
    state::IPLadder ladder{.Node = &env.node, .Accounts = &env.ladderAccounts};
    m.expectedAddrs = ladder.Listen(d->second, false);
    auto v6 = ladder.Listen(d->second, true);
    m.expectedAddrs.insert(m.expectedAddrs.end(), v6.begin(), v6.end());
  } else {
    m.expectedAddrs = env.node.PoolIPs(false);
    auto v6 = env.node.PoolIPs(true);
    m.expectedAddrs.insert(m.expectedAddrs.end(), v6.begin(), v6.end());
  }
  if (m.dnsHere) {
    m.expected = zoneNameservers(env, m.zone);
    m.expectedNSAddrs = hostAddresses(m.expected);
  }
  m.parent = zone::parentZone(m.zone);
  if (m.parentHere) return m;
  // A top-level name has no parent in this sense, hence no delegation to ask about.
  if (m.parent.empty()) {
    m.reason = "no_parent";
    return m;
  }
  if (env.expired()) return m;
  parentServers ps = env.parentServersOf(m.parent);
  if (ps.err || ps.ips.empty()) return m;

  // Set only once there is a server to ask, so a failed lookup of the parent differs from servers
  // that stayed silent.
  m.parentAsked = true;
  std::vector<std::string> delegated;
  bool withoutDelegation = false;
  for (const std::string& ip : ps.ips) {
    if (env.expired()) break;
    delegationAnswer d = delegationAt(ip, m.zone);
    if (!d.answered) continue;
    // Also counts NXDOMAIN replies, so nxdomain is at most equal to answered.
    m.answered++;
    if (d.nxdomain) {
      m.nxdomain++;
      continue;
    }
    delegated.insert(delegated.end(), d.nameservers.begin(), d.nameservers.end());
    withoutDelegation = withoutDelegation || d.noDelegation;
  }
  // With no zone cut, the parent's servers answer for the name themselves and take the place of
  // the delegation. A single server that lists nameservers is enough to rule this out.
  if (delegated.empty() && withoutDelegation) delegated = ps.names;
  sortUnique(delegated);
  m.delegated = delegated;
  if (m.delegated.empty()) return m;

  m.delegatedAddrs = hostAddresses(m.delegated);
  std::vector<std::string> answered;
  for (size_t i = 0; i < m.delegatedAddrs.size() && i < kServersAsked; i++) {
    if (env.expired()) break;
    // Asks for the name and not the zone, since it is the name's addresses that are compared.
    addressAnswer a = addressesAt(m.delegatedAddrs[i], name);
    if (!a.answered) continue;
    m.addrAnswered++;
    answered.insert(answered.end(), a.addresses.begin(), a.addresses.end());
  }
  // Servers that agree would otherwise repeat each address: three replies with the same one leave
  // one.
  sortUnique(answered);
  m.addresses = answered;
  return m;
}

// Takes the state that all names of a call share. A failure to read the node or the DNS settings,
// or an unknown account, ends the call; other sources that cannot be read leave their part empty
// and the call goes on.
base::Result<std::unique_ptr<preflightEnv>> loadPreflightEnv(std::string_view account) {
  auto env = std::make_unique<preflightEnv>();
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  env->node = std::move(*node);
  env->account = std::string(base::ascii::TrimSpace(account));
  const std::string& acct = env->account;
  if (auto accounts = zone::accountsByName()) {
    env->accounts = std::move(*accounts);
    for (const auto& [user, a] : *env->accounts) env->ladderAccounts.emplace(user, a);
  }
  // Checked only when the accounts could be read, as otherwise every name would look unknown.
  if (!acct.empty() && env->accounts && !env->accounts->contains(acct))
    return base::Fail(opreg::Fail("not_found", "account", base::Sprintf("no account named %q on this node", acct)));
  if (auto domains = state::ListDomains())
    for (state::Domain& d : *domains)
      if (!d.Account.empty() && (acct.empty() || base::ascii::EqualFold(d.Account, acct)))
        env->domains.emplace(base::ascii::ToLower(d.Name), std::move(d));
  if (auto bindings = state::ListDNSZones())
    for (const state::DNSZone& b : *bindings) {
      // A binding without an account is kept for any caller.
      if (!acct.empty() && !b.Account.empty() && !base::ascii::EqualFold(b.Account, acct)) continue;
      // Only outside providers are stored, as a binding to powerdns is no sign of DNS held
      // elsewhere.
      if (!b.Provider.empty() && b.Provider != "powerdns") env->providers[base::ascii::ToLower(b.Zone)] = b.Provider;
    }
  // Without this role dnsState stays empty, and measurePreflight then never sets dnsHere.
  if (std::find(env->node.Roles.begin(), env->node.Roles.end(), "dns") != env->node.Roles.end()) {
    auto st = state::LoadDNS(env->node);
    if (!st) return base::Fail(st.error());
    env->dnsState = std::move(*st);
    if (auto client = dns::pdnsAPI(*env->dnsState)) {
      env->pdns = std::move(*client);
      if (auto zones = env->pdns->listZones())
        for (const dns::pdnsZone& z : *zones) {
          // Keeps the zones this server is the source of; a copy taken from another server, such
          // as kind Slave, is passed over.
          if (!base::ascii::EqualFold(z.Kind, "Master") && !base::ascii::EqualFold(z.Kind, "Native")) continue;
          if (!acct.empty() && !z.Account.empty() && !base::ascii::EqualFold(z.Account, acct)) continue;
          env->zones.insert(base::ascii::ToLower(bare(z.Name)));
        }
    }
  }
  return env;
}

base::Result<DNSPreflightList> dnsPreflight(opreg::Ctx&, const DNSPreflightParams& p) {
  auto names = readNames(p.Names);
  if (!names) return base::Fail(names.error());
  auto env = loadPreflightEnv(p.Account);
  if (!env) return base::Fail(env.error());
  DNSPreflightList list;
  // Sized before the threads start, so each writes its own element without a lock and the vector
  // never moves its storage.
  list.Items.resize(names->size());
  const preflightHooks& h = hooks();
  // A full house is not an error: after the wait every name is returned with the reason `busy`,
  // and nothing is measured.
  if (!preflightSlots().try_acquire_for(h.slotWait)) {
    for (size_t i = 0; i < names->size(); i++) {
      preflightMeasurement busy;
      busy.name = busy.zone = (*names)[i];
      busy.reason = "busy";
      list.Items[i] = classifyPreflight(busy);
    }
    return list;
  }
  // Created only now that the slot is held. The deadline is set after the wait, so time spent
  // waiting does not count against it.
  slotHeld slot;
  (*env)->deadline = h.now() + h.callLimit;
  const preflightEnv& shared = **env;
  // Declared outside the block below, because the threads use it until they are joined.
  std::counting_semaphore<kNamesAtOnce> tokens(kNamesAtOnce);
  {
    // One thread per name is started, but the tokens let only four measure at a time. The jthread
    // destructors join them at the end of the block, before the list is returned.
    std::vector<std::jthread> tasks;
    tasks.reserve(names->size());
    for (size_t i = 0; i < names->size(); i++)
      tasks.emplace_back([&, i] {
        tokens.acquire();
        // Returns the token however the task ends; a lost one would leave fewer for the names
        // still waiting.
        struct tokenHeld {
          std::counting_semaphore<kNamesAtOnce>& t;
          ~tokenHeld() { t.release(); }
        } held{tokens};
        // An exception that left a thread function would end the whole process.
        try {
          list.Items[i] = classifyPreflight(measurePreflight(shared, (*names)[i]));
        } catch (...) {
          // What could not be measured is said as such; the call goes on.
          preflightMeasurement none;
          none.name = none.zone = (*names)[i];
          list.Items[i] = classifyPreflight(none);
        }
      });
  }  // every task joined here
  return list;
}

// Both the HTTP path and the command line lead to the same handler, so the limits above hold for
// either.
void registerDNSPreflight() {
  opreg::Register<DNSPreflightParams, DNSPreflightList>(
      {.Name = "dns.preflight",
       .Summary = "Check whether names point at this platform, and which nameservers belong here",
       .Method = "GET",
       .Path = "/v1/dns/preflight",
       .CLI = "dns preflight"},
      dnsPreflight);
}

}  // namespace kelvra::dnsrecord
