// The "database series" row: a live row from the node record and the series
// catalogue; it needs no measurement.
#include "advisor/rows.hpp"
#include "state/db.hpp"

namespace kelvra::advisor {

namespace {

// 180 days, the time before a frozen series ends at which the row starts to warn.
constexpr base::Duration kPlanMove{180 * 24 * base::Duration::Hour};

}  // namespace

// Returns early for nodes without a series to judge, then picks the messages by support state. The
// note and the state are computed from the same now, so they describe one moment.
NodeCheck checkDBSeries(const state::NodeState& node, base::Time now) {
  NodeCheck row = advisoryRow("database series");
  if (!node.HasRole("db")) {
    row.addDetail({advMsg("adv.detail.db.noRole", "no db role on this node")});
    return row;
  }
  if (state::DBEngine(node) == "mysql") {
    std::string label = state::DBSpec(node).Label;
    row.addDetail({advMsg("adv.detail.db.noSeriesAxis",
                          label + " \u2014 Kelvra offers this engine in one branch, so it has no series axis",
                          {{"engine", label}})});
    return row;
  }
  now = now.UTC();
  const state::DBSeriesSpec series = state::DBSeriesSpecOf(node);
  const std::string note = state::DBSeriesSupportNote(now, series);
  const std::string support = state::DBSeriesSupport(now, series);
  // The same arguments go with whichever note is chosen below.
  const std::map<std::string, std::string> args{{"series", series.Label}, {"eol", series.EOL}};
  if (support == "frozen") {
    row.addDetail({advMsg("adv.detail.db.seriesFrozen", note, args)});
    std::optional<base::Time> eol = base::ParseDay(series.EOL);
    // With 179 days left the row warns, with exactly 180 it does not. An end date that does not
    // parse adds no warning.
    if (eol && eol->Sub(now) < kPlanMove) {
      row.Severity = "warn";
      // Joined straight after the note, hence the leading full stop.
      row.addDetail({advMsg("adv.detail.db.planMove",
                            ". Plan the move to a node of a newer series now \u2014 it is a service move per account, "
                            "not an upgrade of this machine")});
    }
  } else if (support == "end-of-life") {
    // An explicit "warn" keeps rowSeverity from making this failed row "crit".
    row.Severity = "warn";
    row.OK = false;
    row.addDetail({advMsg("adv.detail.db.seriesEOL", note, args),
                   advMsg("adv.detail.db.moveNow",
                          ". Move the accounts on this node to a node of a supported series (the panel's service "
                          "move); a series is never upgraded in place")});
  } else {
    row.addDetail({advMsg("adv.detail.db.seriesCurrent", note, args)});
  }
  return row;
}

}  // namespace kelvra::advisor
