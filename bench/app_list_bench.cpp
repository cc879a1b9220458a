// app.list over 10,000 managed installations.
//   app_list_bench
// Writes an application registry of 10,000 installations of the test-only
// fixture recipe (each with a card of five components and a policy) in a
// temporary tree, then times app.list for the administrator (every
// installation), for one account user (its 25 of them), and the text form
// of the whole list. Prints the best and the mean of 10 runs each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "apps/fixture_testing.hpp"
#include "apps/ops.hpp"
#include "base/paths.hpp"
#include "mean_best.hpp"
#include "base/paths_testing.hpp"
#include "state/account.hpp"

namespace {

using namespace kelvra;


}  // namespace

int main() {
  char tmpl[] = "/tmp/app-list-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  paths::SetRootForTesting(tmpl);
  apps::testing::UseRecipes({apps::testing::Fixture({.Slug = "phpbb", .Name = "phpBB"})});
  const base::Time now = base::Time::Now().UTC();
  state::Account user;
  user.Username = "acct7";
  if (!user.Save()) return 1;
  base::Error err = apps::appRegistryUpdate([&](apps::AppRegistry& reg) -> base::Result<bool> {
    for (int i = 0; i < 10000; i++) {
      const std::string domain = "site" + std::to_string(i) + ".example.test";
      const std::string path = i % 3 ? "" : "forum";
      apps::AppRecord rec{.ID = apps::AppInstanceID("phpbb", domain, path), .App = "phpbb", .Domain = domain,
                          .Account = "acct" + std::to_string(i % 400), .Path = path,
                          .URL = apps::appURLFor(domain, path), .Source = "scan", .Label = "production",
                          .AttachedAt = now, .Policy = apps::AppPolicy{.Updates = "all", .UpdatedAt = now}};
      apps::AppCard card{.CheckedAt = now, .Depth = "full", .Version = "3.3.11", .Update = "3.3.12", .PHP = "8.3",
                         .SSL = true, .SSLDays = 40};
      for (int c = 0; c < 5; c++)
        card.Components.push_back({.Kind = "extension", .Slug = "ext-" + std::to_string(c), .Version = "1.0"});
      rec.Card = card;
      reg.Apps.emplace(rec.ID, rec);
    }
    return true;
  });
  if (err) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return 1;
  }
  opreg::Ctx admin{.Actor = "cli"};
  opreg::Ctx acct{.Actor = "user:acct7"};
  size_t rows = 0;
  bench::MeanAndBest("app.list, every installation", [&] { rows = apps::appListOp(admin, {})->Records->size(); });
  std::printf("  (%zu installations)\n", rows);
  bench::MeanAndBest("app.list, one account user", [&] { rows = apps::appListOp(acct, {})->Records->size(); });
  std::printf("  (%zu installations)\n", rows);
  auto all = apps::appListOp(admin, {});
  bench::MeanAndBest("text of every installation", [&] { rows = all->Text().size(); });
  std::filesystem::remove_all(tmpl);
  return 0;
}
