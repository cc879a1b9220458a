/*
 * Finds the installed applications whose recipe leaves out a PHP series and words the refusal. The
 * blocks from phpAppRangeBlockers feed phpAppRangeRefusal, which asks phpSeriesAllOf for the
 * series that all of them accept. Series are compared as whole numbers made from undotted keys, 84
 * for PHP 8.4, and get their dot only for display.
 */
#include "php/app_range.hpp"

#include <algorithm>

#include "apps/recipe.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "php/versions.hpp"

namespace kelvra::php {

namespace {

// A key as a whole number; 0 for an empty key or one with a non-digit.
int64_t keyNumber(std::string_view key) {
  if (key.empty()) return 0;
  int64_t n = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return 0;
    // Tested before the multiply, so n ends at 10'000'000'009 at most, well inside int64_t.
    if (n > 1'000'000'000) return 0;  // no series is that long; keep the arithmetic bounded
    n = n * 10 + (c - '0');
  }
  return n;
}

// Both bounds are inclusive and an empty one sets no limit: with 81 and 83, 84 is refused and 83
// passes. Bounds must be undotted keys, as keyNumber reads a dotted one as 0.
bool refuses(std::string_view min, std::string_view max, int64_t n) {
  return (!min.empty() && n < keyNumber(min)) || (!max.empty() && n > keyNumber(max));
}

// The first digit is the major version and the rest the minor: 84 gives 8.4, 810 gives 8.10.
std::string dotted(std::string_view key) {
  if (key.size() <= 1) return std::string(key);
  return std::string(key.substr(0, 1)) + "." + std::string(key.substr(1));
}

}  // namespace

base::Result<std::vector<PHPAppRangeBlock>> phpAppRangeBlockers(std::string_view site, std::string_view key) {
  std::vector<PHPAppRangeBlock> out;
  const int64_t n = keyNumber(key);
  if (n == 0) return out;
  auto reg = apps::LoadAppRegistry();
  if (!reg) return base::Fail(reg.error());
  const std::string want = base::ascii::ToLower(site);
  for (const apps::AppRecord& rec : reg->List("", "")) {
    if (base::ascii::ToLower(rec.Domain) != want) continue;
    auto recipe = apps::appRecipeFor(rec.App);
    // An application without a recipe states no range, so it never blocks the switch.
    if (!recipe) continue;
    const apps::AppRecipeMeta m = (*recipe)->meta();
    if (m.MinPHP.empty() && m.MaxPHP.empty()) continue;
    if (!refuses(m.MinPHP, m.MaxPHP, n)) continue;
    out.push_back({rec.App, m.Name, rec.Path, m.MinPHP, m.MaxPHP, phpRangeText(m.MinPHP, m.MaxPHP)});
  }
  std::stable_sort(out.begin(), out.end(), [](const PHPAppRangeBlock& a, const PHPAppRangeBlock& b) {
    return a.App != b.App ? a.App < b.App : a.Path < b.Path;
  });
  return out;
}

std::string phpRangeText(std::string_view min, std::string_view max) {
  if (!min.empty() && !max.empty()) return dotted(min) + " \u2013 " + dotted(max);
  if (!min.empty()) return dotted(min) + " or newer";
  if (!max.empty()) return dotted(max) + " or older";
  return "any";
}

// With blocks 81 to 83 and 82 or newer, the series 81, 82, 83 and 84 leave 8.3 and 8.2; an empty
// block list leaves every series.
std::vector<std::string> phpSeriesAllOf(const std::vector<PHPAppRangeBlock>& blocks) {
  std::vector<std::string> out;
  for (const std::string& key : apps::appNodeSeries()) {
    const int64_t n = keyNumber(key);
    bool ok = true;
    for (const PHPAppRangeBlock& b : blocks) ok = ok && !refuses(b.Min, b.Max, n);
    if (ok) out.push_back(dotted(key));
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

std::string phpAppRangeRefusal(std::string_view site, std::string_view key, const std::vector<PHPAppRangeBlock>& blocks) {
  std::string phrases;
  for (const PHPAppRangeBlock& b : blocks) {
    if (!phrases.empty()) phrases += "; ";
    std::string label = b.Label;
    if (!b.Path.empty()) label += " in " + b.Path;
    phrases += base::Sprintf("%s supports PHP %s", label, b.Range);
  }
  // Picks singular or plural wording for both sentences below.
  const bool one = blocks.size() == 1;
  std::string out = base::Sprintf("%s would be served with PHP %s, which %s: %s", site, dotted(normalizePHPVer(key)),
                                  one ? "the application installed on it does not support"
                                      : "the applications installed on it do not support",
                                  phrases);
  std::vector<std::string> fits = phpSeriesAllOf(blocks);
  if (!fits.empty()) {
    std::string list;
    for (const std::string& f : fits) list += (list.empty() ? "" : ", ") + f;
    out += base::Sprintf(". This server carries PHP %s, which %s", list, one ? "it does support" : "they all support");
  } else {
    out += ". No series this server carries suits every application on the site";
  }
  return out + ". Update the application first, or move it anyway with --force";
}

}  // namespace kelvra::php
