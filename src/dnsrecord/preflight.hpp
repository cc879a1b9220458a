// dns.preflight: whether names point at this platform and which nameservers
// belong to them here, measured live (the parent's delegation, the
// delegated servers' answers) and judged per name.
//
// Concurrency: at most 3 calls measure at once in the process
// (preflightSlots), at most 4 names at once within a call, no query started
// after 20 seconds from the slot. The environment of a call is read-only
// once built, except its parent cache, which its own mutex guards (held
// through the lookup, so one parent is looked up once per call).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account/account.hpp"
#include "base/error.hpp"
#include "base/list_record.hpp"
#include "base/record.hpp"
#include "dns/api.hpp"
#include "dns/query.hpp"
#include "dnsrecord/impact.hpp"
#include "opreg/ctx.hpp"
#include "state/dns.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::dnsrecord {

// The measurement of one name; what was not reached stays empty.
struct preflightMeasurement {
  std::string name;
  std::string zone;
  std::string parent;
  bool dnsHere = false;
  bool hosted = false;
  bool parentHere = false;
  std::string provider;
  std::vector<std::string> expected;
  std::vector<std::string> expectedNSAddrs;
  std::vector<std::string> expectedAddrs;
  std::set<std::string> nodeIPs;
  bool parentAsked = false;
  std::string reason;  // "busy", "no_parent" or ""
  int answered = 0;
  int nxdomain = 0;
  std::vector<std::string> delegated;
  std::vector<std::string> delegatedAddrs;
  int addrAnswered = 0;
  std::vector<std::string> addresses;
};

// The answer for one name.
struct DNSPreflight {
  std::string Name;
  std::string Verdict;  // "here", "elsewhere", "provider" or "unmeasured"
  std::string Zone;
  std::string Parent;
  bool DNSHere = false;
  bool Hosted = false;
  std::vector<std::string> Expected;
  std::vector<std::string> Delegated;
  std::vector<std::string> ExpectedAddresses;
  std::vector<std::string> Addresses;
  std::vector<DNSImpact> Impacts;
  std::string Reason;
};
KV_RECORD(DNSPreflight, KV_FIELD(Name, R"(json:"name")"), KV_FIELD(Verdict, R"(json:"verdict")"),
          KV_FIELD(Zone, R"(json:"zone")"), KV_FIELD(Parent, R"(json:"parent,omitempty")"),
          KV_FIELD(DNSHere, R"(json:"dns_here")"), KV_FIELD(Hosted, R"(json:"hosted")"),
          KV_FIELD(Expected, R"(json:"expected_nameservers,omitempty")"),
          KV_FIELD(Delegated, R"(json:"delegated_nameservers,omitempty")"),
          KV_FIELD(ExpectedAddresses, R"(json:"expected_addresses,omitempty")"),
          KV_FIELD(Addresses, R"(json:"addresses,omitempty")"), KV_FIELD(Impacts, R"(json:"impacts")"),
          KV_FIELD(Reason, R"(json:"reason,omitempty")"));

struct DNSPreflightList {
  std::vector<DNSPreflight> Items;
  std::string Text() const;
};
KV_LIST_RECORD(DNSPreflightList, Items)

// The verdict, reason and findings of one measurement. Pure.
DNSPreflight classifyPreflight(const preflightMeasurement& m);

struct nsComparison {
  bool match = false;
  bool partial = false;
};
// Whether a delegation is this platform's, by names or else by addresses.
nsComparison compareNS(const std::vector<std::string>& delegated, const std::vector<std::string>& delegatedAddrs,
                       const std::vector<std::string>& expected, const std::vector<std::string>& expectedAddrs);

struct DNSPreflightParams {
  std::string Names;
  std::string Account;
};
KV_RECORD(DNSPreflightParams,
          KV_FIELD(Names,
                   R"x(json:"names" arg:"1" rest:"true" required:"usage: kelvctl dns preflight <name> [<name> ...] [--account <account>]" doc:"Names to check, space or comma separated (at most 50)")x"),
          KV_FIELD(Account, R"(json:"account,omitempty" cli:"account" doc:"Account a name that is not hosted yet would be added to; its nameserver set is the one that belongs")"));

// What is known of the nameservers of one parent zone.
struct parentServers {
  std::vector<std::string> names;  // lower case
  std::vector<std::string> ips;    // at most 3
  base::Error err;
};

// The environment of one call, built before any name is measured.
struct preflightEnv {
  state::NodeState node;
  std::optional<state::DNSState> dnsState;
  std::optional<dns::pdnsClient> pdns;
  std::set<std::string> zones;                    // served here (Master or Native)
  std::map<std::string, std::string> providers;  // zone -> hosted provider
  std::map<std::string, state::Domain> domains;  // by lower-cased name
  std::optional<account::AccountTable> accounts;
  std::map<std::string, state::Account> ladderAccounts;  // the same, for the address ladder
  std::string account;
  std::chrono::steady_clock::time_point deadline{};  // zero: none

  mutable std::mutex mu;  // guards parents
  mutable std::map<std::string, parentServers> parents;

  bool expired() const;
  parentServers parentServersOf(const std::string& parent) const;
};

// The network and the clock as the preflight reaches them; tests replace
// them (setPreflightHooksForTest) with scripted ones.
struct preflightHooks {
  std::function<base::Result<dns::NameServers>(std::string_view zone)> authoritativeServers;
  std::function<base::Result<dns::Message>(std::string_view server, const dns::Message& query)> exchange;
  std::function<base::Result<std::vector<std::string>>(const std::string& host)> lookupHost;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::chrono::milliseconds slotWait{10000};
  std::chrono::milliseconds callLimit{20000};
};
// Replaces the hooks for the tests of this folder; an empty value restores
// the real ones. Only between calls.
void setPreflightHooksForTest(std::optional<preflightHooks> hooks);

base::Result<DNSPreflightList> dnsPreflight(opreg::Ctx& ctx, const DNSPreflightParams& p);
base::Result<std::unique_ptr<preflightEnv>> loadPreflightEnv(std::string_view account);
preflightMeasurement measurePreflight(const preflightEnv& env, const std::string& name);
std::vector<std::string> zoneNameservers(const preflightEnv& env, const std::string& zone);

struct delegationAnswer {
  std::vector<std::string> nameservers;
  bool nxdomain = false;
  bool noDelegation = false;
  bool answered = false;
};
delegationAnswer delegationAt(const std::string& server, const std::string& zone);

struct addressAnswer {
  std::vector<std::string> addresses;
  bool answered = false;
};
addressAnswer addressesAt(const std::string& server, const std::string& name);

// The texts NormalizeIP accepts, in its form, in order, duplicates kept.
std::vector<std::string> normalizeAll(const std::vector<std::string>& texts);

// Registers dns.preflight.
void registerDNSPreflight();

}  // namespace kelvra::dnsrecord
