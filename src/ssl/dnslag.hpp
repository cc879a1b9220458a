// A CA whose resolver lags behind ours: it validated a name while it still
// held an older negative answer, so the authorization came back invalid and
// only a new order cures it. These functions decide whether the names now
// resolve at every authoritative server, how long the CA's resolver may
// still remember the old answer (the zone's negative-cache time), and wait
// that long before the caller places one more order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/duration.hpp"
#include "base/error.hpp"
#include "base/time.hpp"
#include "dns/query.hpp"
#include "opreg/ctx.hpp"

namespace kelvra::ssl {

inline constexpr base::Duration kDNSLagBudget = base::Duration(30 * base::Duration::Second);
inline constexpr base::Duration kDNSLagShortest = base::Duration(5 * base::Duration::Second);
inline constexpr base::Duration kDNSLagLongest = base::Duration(90 * base::Duration::Second);

// Whether the CA's error says it could not resolve a name.
bool caCouldNotSeeTheName(const base::Error& err);
// Whether a connection problem's detail reads as a resolution failure.
bool namesAResolutionFailure(std::string_view detail);

// The zone that holds name and its negative-cache bound, from the machine's
// resolver.
base::Result<std::pair<std::string, base::Duration>> zoneSOA(const std::string& name);
// The first SOA record at name or above it.
std::optional<dns::DNSRR> soaEnclosing(const std::string& name, const std::vector<dns::DNSRR>& records);
// The name without its first label; "." above a single label; none above ".".
std::pair<std::string, bool> parentName(const std::string& name);
// Whether the server answers an address (A, AAAA or CNAME) for name.
bool answeredBy(const std::string& server, const std::string& name);

struct dnsAnswered {
  bool Answered = false;
  std::string Detail;
  base::Duration Bound;
};
dnsAnswered answeredEverywhere(const std::string& name);

struct dnsLagDecision {
  base::Duration Wait;
  std::string Detail;
  bool Retry = false;
};
dnsLagDecision dnsLagRetry(const base::Error& orderErr, const std::vector<std::string>& names);

// The duration rounded to whole seconds, as messages print waits.
base::Duration wholeSeconds(base::Duration d);

// Warns and sleeps for the wait.
void waitForDNSLag(const opreg::Ctx& ctx, const std::string& name, base::Duration wait, const std::string& detail);

// Test seams: the clock of the lag budget and the wait's sleep. Null
// restores the real ones.
void setDNSLagClockForTesting(std::function<base::Time()> now, std::function<void(base::Duration)> sleep);

}  // namespace kelvra::ssl
