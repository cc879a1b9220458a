// node.advisor.refresh: the only place the advisor measures. It loads the
// cache, re-measures each section that is due (or every one when forced)
// in a fixed order, saves the cache once, and answers the advisory rows.
// The blocklist pass and the runtime end-of-life pass are here; the other
// passes belong to the subsystems that own their subject (advisorHooks).
//
// A mutation: it runs under the node write lock, one refresh at a time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "advisor/check.hpp"
#include "advisor/records.hpp"
#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::advisor {

struct AdvisorRefreshParams {
  bool Force = false;
};
KV_RECORD(AdvisorRefreshParams,
          KV_FIELD(Force, R"(json:"force,omitempty" cli:"force" doc:"Re-measure even when the cached answer is still fresh")"));

struct AdvisorView {
  std::vector<NodeCheck> Checks;
  std::vector<std::string> Measured;
  std::string Took;

  std::string Text() const;
};
KV_RECORD(AdvisorView, KV_FIELD(Checks, R"(json:"checks")"), KV_FIELD(Measured, R"(json:"measured,omitempty")"),
          KV_FIELD(Took, R"(json:"took,omitempty")"));

// Where the outside measurements ask. Constants of the program; only tests
// point them elsewhere (advisorSources() is writable for them).
struct advisorSourceSet {
  std::string BlocklistZone;    // the DNS blocklist zone
  std::string LookupBase;       // the blocklist operator's lookup page, scheme and host
  std::string LifecycleBase;    // the public software lifecycle service, scheme and host
  base::Duration BlocklistDeadline;  // one limit for the whole blocklist pass
  base::Duration LifecycleTimeout;   // per lifecycle request
};
advisorSourceSet& advisorSources();

base::Result<AdvisorView> advisorRefresh(opreg::Ctx& ctx, const AdvisorRefreshParams& p);

// ---- the blocklist pass ----

AdvisorRBL measureBlocklist(const opreg::Ctx& ctx, const state::NodeState& node);
// The node's public addresses: its IPv4, its IPv6, then its address list,
// each once, as written, without loopback, private and link-local ones.
std::vector<std::string> publicAddressesOf(const state::NodeState& node);
// "7.2.0.192" for 192.0.2.7.
std::string reverseIPv4(std::string_view address);

// The answer to one blocklist name: the addresses, or that the name has
// none (listed false), or an error.
struct blocklistAnswer {
  bool Listed = false;
  std::vector<std::string> Codes;
};
// Asks the system's resolver for the A records of name, within deadline
// (steady clock).
base::Result<blocklistAnswer> lookupBlocklistName(const std::string& name, std::chrono::steady_clock::time_point deadline);

// ---- the runtime end-of-life pass ----

struct wantedRuntime {
  std::string Product, Cycle, Label;
};

// The ID and VERSION_ID of an os-release text, and of /etc/os-release.
std::pair<std::string, std::string> osReleaseOf(std::string_view text);
std::pair<std::string, std::string> osRelease();
// "11.8" of "11.8.2-MariaDB-deb12"; the input unchanged with fewer than
// two parts.
std::string majorMinor(std::string_view version);
// The OS, each installed PHP series, and on a db node its engine.
std::vector<wantedRuntime> runtimesOf(const state::NodeState& node);

// One element of a product's lifecycle list.
struct eolCycle {
  std::string Cycle;
  std::string EOL;  // the raw JSON of "eol"
};
// The end-of-life date (zero when none) and whether it has passed.
std::pair<base::Time, bool> eol(const eolCycle& c, base::Time now = base::Time::Now());
// The lifecycle list of a JSON text; an error when it is not one.
base::Result<std::vector<eolCycle>> parseEOLList(std::string_view body);
// GET <base>/api/<product>.json within timeout, at most 1 MiB read.
base::Result<std::vector<eolCycle>> fetchEOL(std::string_view base, base::Duration timeout, std::string_view product);

AdvisorEOL measureRuntimeEOL(const opreg::Ctx& ctx, const state::NodeState& node);
// Who still ships security fixes for a runtime cycle; empty for nobody and
// for products other than PHP.
std::string runtimeCoverage(std::string_view product, std::string_view cycle, base::Time now = base::Time::Now());

// Registers node.advisor.refresh.
void registerAdvisorRefresh();

}  // namespace kelvra::advisor
