// Load and save of the WordPress site registry.
//   wp_registry_bench
// Writes a registry of 5,000 sites with full cards (ten plugins, three
// themes, policy, hardening and cron each) in a temporary tree, then times
// LoadWPRegistry and Save (with fsync), and one wpRegistryUpdate (lock,
// load, change, save). Prints the best and the mean of 10 runs each, and of
// the two halves without the file: decoding the registry's text held in
// memory, and writing it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "base/paths_testing.hpp"
#include "state/tables.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "mean_best.hpp"
#include "wp/registry.hpp"

namespace {

using namespace kelvra;


}  // namespace

int main() {
  char tmpl[] = "/tmp/wp-registry-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  paths::SetRootForTesting(tmpl);
  const base::Time now = base::Time::Now().UTC();
  wp::WPRegistry reg;
  for (int i = 0; i < 5000; i++) {
    const std::string domain = "site" + std::to_string(i) + ".example.test";
    wp::WPRecord rec{.ID = wp::WPSiteID(domain, i % 4 ? "" : "blog"), .Domain = domain,
                     .Account = "acct" + std::to_string(i % 300), .Path = i % 4 ? "" : "blog",
                     .URL = wp::wpSiteURL(domain, i % 4 ? "" : "blog"), .Source = "scan", .AttachedAt = now};
    rec.Policy = wp::WPPolicy{.Core = "minor", .Plugins = "security", .Themes = "all",
                              .PerPlugin = {{"woocommerce", "none"}}, .UpdatedAt = now, .UpdatedBy = "admin"};
    rec.Hardening = {{"xmlrpc", now}, {"file-edit", now}, {"php-in-uploads", now}};
    rec.Cron = wp::WPCron{.System = true, .Minutes = 5, .SetAt = now, .LastRun = now};
    wp::WPCard card{.CheckedAt = now, .CoreVersion = "6.4.3", .CoreUpdate = "6.5.2", .CoreUpdateType = "major",
                    .PHP = "8.3", .SSL = true, .SSLDays = 61, .Integrity = "ok", .ScreenshotAt = now};
    for (int p = 0; p < 10; p++)
      card.Plugins.push_back({.Slug = "plugin-" + std::to_string(p), .Name = "Plugin number " + std::to_string(p),
                              .Status = p % 3 ? "active" : "inactive", .Version = "1.2." + std::to_string(p),
                              .Update = p % 4 ? "" : "1.3.0", .AutoUpdate = p % 2 == 0});
    for (int t = 0; t < 3; t++)
      card.Themes.push_back({.Slug = "twentytwenty" + std::to_string(t), .Name = "Twenty Twenty", .Status = "inactive",
                             .Version = "2.0"});
    rec.Card = std::move(card);
    reg.Attach(std::move(rec), now);
  }
  if (reg.Save()) return 1;
  std::printf("registry: %ju bytes, %zu sites\n",
              static_cast<uintmax_t>(std::filesystem::file_size(paths::At(std::string(state::kWPRegistry)))),
              reg.Sites.size());
  bench::MeanAndBest("load", [] {
    if (!wp::LoadWPRegistry()) std::abort();
  });
  bench::MeanAndBest("save", [&] {
    if (reg.Save()) std::abort();
  });
  bench::MeanAndBest("load and save", [] {
    auto r = wp::LoadWPRegistry();
    if (!r || r->Save()) std::abort();
  });
  const std::string text = base::MarshalJSON(base::RefOf(reg), {.indent = 2});
  bench::MeanAndBest("decode the text (no file)", [&] {
    wp::WPRegistry r;
    if (!base::UnmarshalJSON(text, r)) std::abort();
  });
  bench::MeanAndBest("write the text (no file)", [&] {
    if (base::MarshalJSON(base::RefOf(reg), {.indent = 2}).size() != text.size()) std::abort();
  });
  bench::MeanAndBest("wpRegistryUpdate (one record)", [] {
    if (wp::wpRegistryUpdate([](wp::WPRegistry& r) {
          r.Sites.begin()->second.Label = "staging";
          return base::Error();
        }))
      std::abort();
  });
  std::filesystem::remove_all(tmpl);
  return 0;
}
