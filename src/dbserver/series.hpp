// The MariaDB series the node serves: db.series.list and db.series.set.
//
// A series is never changed under data: db.series.set is refused while the
// engine holds a customer database. On an empty node it moves the old data
// directory aside (under /var/lib/kelvra/db-migrate/<UTC stamp>), records
// the new series and installs it; asked again for the series it is already
// set to, it finishes or confirms that install.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "opreg/ctx.hpp"
#include "state/db.hpp"
#include "state/node.hpp"

namespace kelvra::dbserver {

struct DBSeriesEntry {
  state::DBSeriesSpec Spec;
  std::string Support;
  std::string Note;
  bool Serving = false;
};
KV_RECORD(DBSeriesEntry, KV_EMBED(Spec), KV_FIELD(Support, R"(json:"support")"), KV_FIELD(Note, R"(json:"note")"),
          KV_FIELD(Serving, R"(json:"serving")"));

struct DBSeriesView {
  std::string Engine;
  std::string Series;
  std::string Support;
  std::vector<DBSeriesEntry> Entries;
  std::string Text() const;
};
KV_RECORD(DBSeriesView, KV_FIELD(Engine, R"(json:"engine")"), KV_FIELD(Series, R"(json:"series")"),
          KV_FIELD(Support, R"(json:"support")"), KV_FIELD(Entries, R"(json:"entries")"));

struct DBSeriesListParams {};
KV_RECORD(DBSeriesListParams);

struct DBSeriesSetParams {
  std::string Series;
};
KV_RECORD(DBSeriesSetParams,
          KV_FIELD(Series, R"~(json:"series" arg:"1" doc:"MariaDB series this node serves (kelvctl db series list)")~"));

// The catalogue from the node's standpoint, at the current time.
DBSeriesView seriesView(const state::NodeState& node);
// The catalogue row a node may be put on at `now`, or the failure that
// refuses the name (blank, unknown, not installable, past its end of life).
base::Result<state::DBSeriesSpec> requireInstallableSeries(std::string_view name, base::Time now = base::Time::Now());
// The conflict that refuses a series change while databases are there.
base::Error seriesHeldRefusal(const state::NodeState& node, const std::vector<std::string>& databases,
                              const state::DBSeriesSpec& target);

base::Result<DBSeriesView> dbSeriesList(opreg::Ctx& ctx, const DBSeriesListParams& p);
base::Result<DBSeriesView> dbSeriesSet(opreg::Ctx& ctx, const DBSeriesSetParams& p);

// db.series.list and db.series.set.
void registerDBSeries();

}  // namespace kelvra::dbserver
