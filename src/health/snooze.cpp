/*
 * Stores, clears and lists advisory snoozes through the advisor's snooze store. The changing
 * handler normalises the subject, takes the time once, then either clears the entry or checks the
 * request and saves it. Both handlers answer with the list built by snoozeView, which
 * AdvisorSnoozeView::Text turns into a table for the command line.
 */
#include "health/snooze.hpp"

#include <algorithm>

#include "account/account.hpp"
#include "advisor/cache.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"

namespace kelvra::health {

namespace {

// Used both as the default check and as the only one refuseUndismissable examines.
constexpr std::string_view kRuntimeCheck = "node.software.eol-runtime";
constexpr int64_t kDefaultDays = 30;

base::Time utcNow() { return base::Time::Now().UTC(); }

}  // namespace

// Returns a reference to the pointer itself, so assigning to the result replaces the clock for
// both handlers.
base::Time (*&snoozeClock())() {
  static base::Time (*clock)() = utcNow;
  return clock;
}

// An empty error means the snooze may go ahead. That is also the answer for a runtime the cache
// does not list, so an empty cache refuses nothing. The subject must already be trimmed and in
// lower case, as "php:7.4", because it is compared exactly.
base::Error refuseUndismissable(std::string_view check, std::string_view subject, base::Time) {
  if (check != kRuntimeCheck) return {};
  for (const advisor::AdvisorRuntime& rt : advisor::LoadAdvisorCache().EOL.Runtimes) {
    if (rt.Product + ":" + rt.Cycle != subject) continue;
    if (rt.Ended && rt.Coverage.empty())
      return opreg::Fail("not_dismissible", "subject",
                         base::Sprintf("%s reached its end of life and receives no security fixes \u2014 that is not a "
                                       "setting, it is what the machine is running. Move the sites on it to a "
                                       "supported series; the row stays until they are",
                                       rt.Label));
    return {};
  }
  return {};
}

std::vector<AdvisorSnoozeEntry> snoozeView(base::Time now) {
  std::vector<AdvisorSnoozeEntry> out;
  for (const advisor::AdvisorSnooze& s : advisor::LoadAdvisorSnoozes()) {
    // A snooze ending exactly now has already expired.
    if (!s.Until.After(now)) continue;
    out.push_back({.Check = s.Check,
                   .Subject = s.Subject,
                   .Until = s.Until.Format("2006-01-02"),
                   .DaysLeft = s.Until.Sub(now).ns / base::Duration::Hour / 24,
                   .By = s.By,
                   .Reason = s.Reason});
  }
  return out;
}

base::Result<AdvisorSnoozeView> advisorSnooze(opreg::Ctx&, const AdvisorSnoozeParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  if (p.Subject.empty())
    return base::Fail(opreg::Fail("parameter_required", "subject",
                                  "which runtime is this about? --subject php:8.1 (kelvctl doctor names them)"));
  // Applied before clearing as well as storing, so "PHP:8.1" finds the entry kept as "php:8.1". A
  // subject of blanks passes the test above and reaches the store empty.
  std::string subject(textfmt::TrimSpace(p.Subject));
  std::transform(subject.begin(), subject.end(), subject.begin(), [](unsigned char c) { return std::tolower(c); });
  const std::string check = p.Check.empty() ? std::string(kRuntimeCheck) : p.Check;
  const base::Time now = snoozeClock()();
  if (p.Clear) {
    if (base::Error err = advisor::ClearAdvisorSnooze(check, subject, now)) return base::Fail(err);
  } else {
    // Zero means "not given", so an explicit 0 also becomes 30 days.
    const int64_t days = p.Days == 0 ? kDefaultDays : p.Days;
    if (days < 1 || days > advisor::kMaxSnoozeDays)
      return base::Fail(opreg::Fail("invalid_parameter", "days",
                                    base::Sprintf("a finding is put away for between 1 and %d days",
                                                  advisor::kMaxSnoozeDays)));
    if (base::Error err = refuseUndismissable(check, subject, now)) return base::Fail(err);
    advisor::AdvisorSnooze s{.Check = check,
                             .Subject = subject,
                             .Until = now.Add(base::Duration(days * 24 * base::Duration::Hour)),
                             .At = now,
                             .By = account::suspendActor(""),
                             .Reason = p.Reason};
    if (base::Error err = advisor::SetAdvisorSnooze(s, now)) return base::Fail(err);
  }
  // Uses the same `now` as the save, so a new 30-day snooze shows 30 days left, not 29.
  return AdvisorSnoozeView{.Snoozes = snoozeView(now)};
}

base::Result<AdvisorSnoozeView> advisorSnoozeList(opreg::Ctx&, const AdvisorSnoozeListParams&) {
  return AdvisorSnoozeView{.Snoozes = snoozeView(snoozeClock()())};
}

std::string AdvisorSnoozeView::Text() const {
  if (Snoozes.empty()) return "nothing is put away \u2014 every finding this node has is on the row";
  std::string out = base::Sprintf("%-30s %-16s %-12s %s\n", "check", "subject", "until", "days left");
  for (const AdvisorSnoozeEntry& e : Snoozes) {
    out += base::Sprintf("%-30s %-16s %-12s %d\n", e.Check, e.Subject, e.Until, e.DaysLeft);
    // The reason goes on its own line below the entry, and only when there is one.
    if (!e.Reason.empty()) out += base::Sprintf("%-30s   %s\n", "", e.Reason);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Both operations share one path and differ by method; only the POST is marked as mutating.
void registerAdvisorSnooze() {
  opreg::Register<AdvisorSnoozeParams, AdvisorSnoozeView>(
      {.Name = "node.advisor.snooze", .Summary = "Put an advisory finding away, or bring it back", .Method = "POST",
       .Path = "/v1/node/advisor/snooze", .CLI = "advisor snooze", .Mutates = true},
      advisorSnooze);
  opreg::Register<AdvisorSnoozeListParams, AdvisorSnoozeView>(
      {.Name = "node.advisor.snoozes", .Summary = "List the advisory findings that are put away", .Method = "GET",
       .Path = "/v1/node/advisor/snooze", .CLI = "advisor snoozes"},
      advisorSnoozeList);
}

}  // namespace kelvra::health
