// The MariaDB series the node can run: a constant catalogue of four
// long-term-support series, their upstream end-of-life dates, where their
// packages come from, and the support state derived from a moment the caller
// passes. Nothing here fails or touches a file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "base/time.hpp"

namespace kelvra::state {

// One MariaDB series of the catalogue.
struct DBSeriesSpec {
  std::string ID;  // major.minor
  std::string Label;
  bool LTS = false;
  std::string EOL;  // YYYY-MM-DD
  std::string AptSuite;  // the product mirror's suite; empty: the distribution
  std::string UpstreamCodename;
  std::vector<std::string> ServerPackages;  // when they differ from the engine's
  std::vector<std::string> ClientPackages;
  std::string DataDir;  // when it differs from the engine's
  bool Installable = false;
  std::string Why;
};
KV_RECORD(DBSeriesSpec, KV_FIELD(ID, R"(json:"id")"), KV_FIELD(Label, R"(json:"label")"),
          KV_FIELD(LTS, R"(json:"lts")"), KV_FIELD(EOL, R"(json:"eol")"),
          KV_FIELD(AptSuite, R"(json:"apt_suite,omitempty")"),
          KV_FIELD(UpstreamCodename, R"(json:"upstream_codename,omitempty")"),
          KV_FIELD(ServerPackages, R"(json:"server_packages,omitempty")"),
          KV_FIELD(ClientPackages, R"(json:"client_packages,omitempty")"),
          KV_FIELD(DataDir, R"(json:"data_dir,omitempty")"), KV_FIELD(Installable, R"(json:"installable")"),
          KV_FIELD(Why, R"(json:"why,omitempty")"));

// The series a node without one is on.
inline constexpr std::string_view kDefaultDBSeries = "11.8";

// The catalogue in its own order ("11.8", "11.4", "10.11", "10.6").
const std::vector<DBSeriesSpec>& DBSeriesCatalogue();
// The catalogue row of that id, or nullptr.
const DBSeriesSpec* FindDBSeries(std::string_view id);
// A copy of the catalogue, newest series first (stable on ties).
std::vector<DBSeriesSpec> DBSeriesList();
// The ids of DBSeriesList, in its order.
std::vector<std::string> DBSeriesIDs();
// "end-of-life" from midnight UTC of the EOL day on (a date that does not
// read never ends a series), else "current" for 11.8, else "frozen".
std::string DBSeriesSupport(base::Time at, const DBSeriesSpec& s);
// One sentence on that state, with the label and the EOL date.
std::string DBSeriesSupportNote(base::Time at, const DBSeriesSpec& s);
// "%d.%d", else "%d" for the major; what does not read stays 0.
std::pair<int, int> splitSeries(std::string_view s);
// -1, 0 or 1 by major, then minor.
int compareSeries(std::string_view a, std::string_view b);

}  // namespace kelvra::state
