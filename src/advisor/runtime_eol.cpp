// The "runtime support" row: the runtimes past or near their end of life.
// The only advisory row that honours snoozes; a runtime that has ended and
// that nobody covers stays on it whatever the snooze file says.
#include "advisor/cache.hpp"
#include "advisor/rows.hpp"
#include "textfmt/text.hpp"

namespace kelvra::advisor {

namespace {

// Sorts each measured runtime into at most one of four groups (put away, no data, ended, ending
// soon), then joins the groups into one list of message fragments. The fragments read as one
// sentence, so their order matters: several open with a semicolon and rely on text before them.
// The measurement itself is only read here; measureRuntimeEOL fills the section that
// checkRuntimeEOL receives.
constexpr std::string_view kEOLCheck = "node.software.eol-runtime";
// Strict bound: at midnight on 1 March an end on 29 May (89 days) counts as soon, one on 30 May
// (exactly 90) does not.
constexpr base::Duration kEndingSoon{90 * 24 * base::Duration::Hour};

std::string day(base::Time t) { return t.UTC().Format("2006-01-02"); }

// Gives for instance "PHP 8.1 (ended 2025-12-31)"; label and date also travel as arguments, so
// keep text and arguments in step.
opreg::Message runtimeMsg(const char* key, const std::string& label, std::string_view words, base::Time at) {
  std::string date = day(at);
  return advMsg(key, label + " (" + std::string(words) + " " + date + ")", {{"runtime", label}, {"date", date}});
}

}  // namespace

NodeCheck checkRuntimeEOL(const AdvisorEOL& section, base::Time now) {
  NodeCheck row = advisoryRow("runtime support");
  if (!section.Probe.Measured()) {
    row.addDetail({notMeasuredYet()});
    return row;
  }
  std::vector<opreg::Message> msgs;
  // An error fills the row alone only when no runtime was recorded. measureRuntimeEOL records
  // runtimes even after a failed fetch, and those arrive here as Unknown.
  if (!section.Probe.Error.empty() && section.Runtimes.empty()) {
    msgs.push_back(checkFailed(section.Probe.Error));
  } else {
    const AdvisorSnoozes snoozes{.Snoozes = LoadAdvisorSnoozes()};
    std::vector<opreg::Message> putAway, ended, soon;
    std::vector<std::string> noData;
    int64_t uncovered = 0;
    for (const AdvisorRuntime& rt : section.Runtimes) {
      // Guards every dereference of rt.EOL below; a runtime can be Ended without a date.
      const bool dated = rt.EOL && !rt.EOL->IsZero();
      const bool pinned = rt.Ended && rt.Coverage.empty();  // nothing may put it away
      // The id joins product and cycle, as in "php:8.1"; changing its form would orphan the
      // snoozes stored under it.
      auto [snooze, active] = snoozes.Find(kEOLCheck, rt.Product + ":" + rt.Cycle, now);
      // Tested first, so an active snooze also takes unknown and soon-ending runtimes out of the
      // other groups.
      if (active && !pinned) {
        putAway.push_back(runtimeMsg("adv.detail.eol.putAwayUntil", rt.Label, "until", snooze.Until));
      } else if (rt.Unknown) {
        noData.push_back(rt.Label);
      } else if (rt.Ended) {
        ended.push_back(dated ? runtimeMsg("adv.detail.eol.ended", rt.Label, "ended", *rt.EOL)
                              : advMsg("adv.detail.eol.endedUndated", rt.Label + " (ended no date given)",
                                       {{"runtime", rt.Label}}));
        if (pinned) uncovered++;
      } else if (dated && rt.EOL->Sub(now) < kEndingSoon) {
        soon.push_back(runtimeMsg("adv.detail.eol.ends", rt.Label, "ends", *rt.EOL));
      }
    }
    auto add = [&](const std::vector<opreg::Message>& more) { msgs.insert(msgs.end(), more.begin(), more.end()); };
    if (!ended.empty()) {
      msgs.push_back(advMsg("adv.detail.eol.pastHead", "past end of life: "));
      add(joinMsgs(ended, sepComma()));
      if (!soon.empty()) {
        msgs.push_back(advMsg("adv.detail.eol.soonAlso", "; ending soon: "));
        add(joinMsgs(soon, sepComma()));
      }
      row.Severity = "warn";
    } else if (!soon.empty()) {
      msgs.push_back(advMsg("adv.detail.eol.soonHead", "ending within three months: "));
      add(joinMsgs(soon, sepComma()));
      row.Severity = "warn";
    } else {
      // Put-away runtimes are left out of the count: four measured with one put away gives "3".
      std::string n = std::to_string(section.Runtimes.size() - putAway.size());
      msgs.push_back(advMsg("adv.detail.eol.allSupported", n + " runtime(s) checked, all supported", {{"count", n}}));
      if (!noData.empty()) {
        std::string labels = textfmt::Join(noData, ", ");
        msgs.push_back(
            advMsg("adv.detail.eol.noData", " (no upstream data for " + labels + ")", {{"runtimes", labels}}));
      }
    }
    // The counter grows only in the ended branch, so this never follows the "all supported" text.
    if (uncovered > 0) {
      std::string n = std::to_string(uncovered);
      msgs.push_back(advMsg("adv.detail.eol.uncovered",
                            "; " + n + " of these receive no security fixes and cannot be put away", {{"count", n}}));
    }
    if (!putAway.empty()) {
      msgs.push_back(advMsg("adv.detail.eol.putAwayHead", "; put away: "));
      add(joinMsgs(putAway, sepComma()));
    }
  }
  // Added after a failed check too, not just after a successful one.
  std::vector<opreg::Message> ago = measuredAgo(section.Probe, kEOLWindow, now);
  msgs.insert(msgs.end(), ago.begin(), ago.end());
  row.addDetail(msgs);
  return row;
}

}  // namespace kelvra::advisor
