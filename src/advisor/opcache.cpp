// The "opcache" row: pools running without the opcode cache, a hit rate too
// low, caches that are full, judged from the cache's opcache section.
#include "advisor/advisory.hpp"
#include "advisor/rows.hpp"
#include "base/fmt.hpp"
#include "textfmt/text.hpp"

namespace kelvra::advisor {

namespace {

// Compared with hits plus misses, so 300 hits and 199 misses make 499 and the pool is not yet
// judged, while 500 is enough.
constexpr int64_t kBusyRequests = 500;
// A percentage, on the same scale as HitRate. A rate of exactly 95 is good.
constexpr double kLowHitRate = 95;
constexpr std::string_view kOpcacheOffAdvice =
    "Switch opcache on for these pools (zend_extension=opcache). Without it PHP recompiles every file of every "
    "request.";

}  // namespace

// One finding leads the row, in this order: a pool with opcache off, a low hit rate, a good hit
// rate, and last no pool busy enough to judge. The first two warn; the others leave the severity
// as advisoryRow set it.
NodeCheck checkOpcache(const AdvisorOpcache& s, base::Time now) {
  NodeCheck row = advisoryRow("opcache");
  auto set = [&](opreg::Message m) { setDetail(row, {std::move(m)}); };
  if (!s.Probe.Measured()) {
    set(notMeasuredYet());
    return row;
  }
  std::vector<opreg::Message> age = measuredAgo(s.Probe, kOpcacheWindow, now);
  // A probe error ends the row only when no pools came with it. If some did, they are judged as
  // usual.
  if (!s.Probe.Error.empty() && s.Pools.empty()) {
    set(measureFailed(s.Probe.Error));
    row.addDetail(age);
    return row;
  }
  if (s.Pools.empty()) {
    set(advMsg("adv.detail.opcache.noPHP", "no PHP interpreter is running on this node"));
    row.addDetail(age);
    return row;
  }
  std::vector<std::string> off, full;
  // Points into s.Pools, which stays unchanged for the whole call. It is null until a busy pool is
  // seen, and the branches below use that to recognise an idle node.
  const AdvisorOpcachePool* lowest = nullptr;
  int64_t busy = 0;
  for (const AdvisorOpcachePool& p : s.Pools) {
    // A pool that could not be read is neither off, full nor busy, yet it still counts in the
    // total below.
    if (!p.Error.empty()) continue;
    if (!p.Enabled) {
      off.push_back(p.Pool);
      continue;
    }
    // Gathered for every enabled pool, busy or not, but shown only beside a low hit rate.
    if (p.Full) full.push_back(p.Pool);
    if (p.Hits + p.Misses >= kBusyRequests) {
      busy++;
      // The strict comparison keeps the earlier pool when two share the lowest rate.
      if (!lowest || p.HitRate < lowest->HitRate) lowest = &p;
    }
  }
  const std::string total = std::to_string(s.Pools.size());
  if (!off.empty()) {
    std::string n = std::to_string(off.size()), pools = textfmt::Join(off, ", ");
    set(advMsg("adv.detail.opcache.off", "opcache is off in " + n + " of " + total + " interpreter(s): " + pools,
               {{"off", n}, {"total", total}, {"pools", pools}}));
    row.addDetail(age);
    row.Severity = "warn";
    row.Advice = std::string(kOpcacheOffAdvice);
  } else if (lowest && lowest->HitRate < kLowHitRate) {
    // Rounded for display only: a rate of 94.96 prints as "95.0" and still warns, because the
    // branch compared the exact value.
    std::string rate = base::Sprintf("%.1f", lowest->HitRate), n = std::to_string(busy);
    set(advMsg("adv.detail.opcache.low",
               "hit rate " + rate + "% on " + lowest->Pool + " (PHP " + lowest->PHP + "), " + n + " interpreter(s) measured",
               {{"rate", rate}, {"pool", lowest->Pool}, {"php", lowest->PHP}, {"count", n}}));
    if (!full.empty()) {
      std::string pools = textfmt::Join(full, ", ");
      row.addDetail({advMsg("adv.detail.opcache.full", "; the cache is full on " + pools, {{"pools", pools}})});
    }
    row.addDetail(age);
    row.Severity = "warn";
  } else if (lowest) {
    // The lowest rate among the busy pools is the floor for them all, hence "or better".
    std::string rate = base::Sprintf("%.1f", lowest->HitRate), n = std::to_string(busy);
    set(advMsg("adv.detail.opcache.good", "hit rate " + rate + "% or better across " + n + " interpreter(s)",
               {{"rate", rate}, {"count", n}}));
    row.addDetail(age);
  } else {
    const std::string min = std::to_string(kBusyRequests);
    set(advMsg("adv.detail.opcache.idle",
               total + " interpreter(s), none of them busy enough to judge (under " + min +
                   " requests since the last restart)",
               {{"count", total}, {"min", min}}));
    row.addDetail(age);
  }
  // Stands outside the branches, so each row that judged its pools ends with this note, after the
  // age.
  if (s.Skipped > 0) {
    std::string n = std::to_string(s.Skipped);
    row.addDetail({advMsg("adv.detail.opcache.skipped", " (" + n + " interpreter(s) not probed this run)", {{"count", n}})});
  }
  return row;
}

}  // namespace kelvra::advisor
