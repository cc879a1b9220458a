// Which managed applications on a website would not run on a PHP series,
// and the sentence that refuses the switch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"

namespace kelvra::php {

// One installation whose recipe does not accept the series.
struct PHPAppRangeBlock {
  std::string App;
  std::string Label;
  std::string Path;
  std::string Min;
  std::string Max;
  std::string Range;
};
KV_RECORD(PHPAppRangeBlock, KV_FIELD(App, R"(json:"app")"), KV_FIELD(Label, R"(json:"label")"),
          KV_FIELD(Path, R"(json:"path,omitempty")"), KV_FIELD(Min, R"(json:"min,omitempty")"),
          KV_FIELD(Max, R"(json:"max,omitempty")"), KV_FIELD(Range, R"(json:"range")"));

// The installations on the site (case ignored) whose recipe's range leaves
// out the series key, sorted by App then Path; none for a key that is not
// all digits. Only reading the installation registry fails.
base::Result<std::vector<PHPAppRangeBlock>> phpAppRangeBlockers(std::string_view site, std::string_view key);
// "8.1 – 8.4", "7.4 or newer", "8.4 or older" or "any".
std::string phpRangeText(std::string_view min, std::string_view max);
// The installed series, dotted and newest first, that every block accepts.
std::vector<std::string> phpSeriesAllOf(const std::vector<PHPAppRangeBlock>& blocks);
// The refusal of moving the site to the series (blocks not empty).
std::string phpAppRangeRefusal(std::string_view site, std::string_view key, const std::vector<PHPAppRangeBlock>& blocks);

}  // namespace kelvra::php
