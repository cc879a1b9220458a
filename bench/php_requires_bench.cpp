// php.requires over many websites.
//   php_requires_bench
// Writes 500 websites of 50 accounts on two series (two product build
// prefixes, 8.4 and 8.5), every one a registered WordPress installation and
// every tenth with a php.ini override of its own, into a temporary tree. The
// PHP runs go to a stand-in runner that answers module listings and counts
// them (no PHP interpreter here). Prints the number of runs against the
// number of distinct (binary, scan directory) pairs plus one bare run per
// series, and the call's time, best of 5.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "apps/fixture_testing.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "php/requirements.hpp"
#include "state/domain.hpp"
#include "state/php.hpp"
#include "state/php_policy.hpp"

namespace {

using namespace kelvra;

void write(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(paths::At(path)).parent_path());
  std::ofstream(paths::At(path)) << text;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/kelvra-php-requires-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  paths::SetRootForTesting(tmpl);
  write("/etc/kelvra/node.yaml", "hostname: h\nroles: [web]\nwebserver: nginx\n");
  for (const char* v : {"84", "85"}) {
    write(std::string("/opt/kelvra/php/") + v + "/sbin/php-fpm", "");
    write(std::string("/opt/kelvra/php/") + v + "/lib/php/extensions/no-debug/redis.so", "");
  }
  const int sites = 500, accounts = 50;
  std::string registry = "{\"sites\":{";
  std::set<std::string> pairs;
  for (int i = 0; i < sites; i++) {
    const std::string name = "s" + std::to_string(i) + ".example", account = "u" + std::to_string(i % accounts);
    const std::string php = i % 2 ? "85" : "84";
    const bool own = i % 10 == 0;
    write("/etc/kelvra/domains/" + name + ".yaml", "name: " + name + "\naccount: " + account + "\nphp: \"" + php +
                                                       "\"\nssl: false\n" +
                                                       (own ? "php_overrides:\n  memory_limit: 256M\n" : "") +
                                                       "created_at: \"2026-01-01T00:00:00Z\"\n");
    registry += std::string(i ? "," : "") + "\"" + std::to_string(i) + "\":{\"domain\":\"" + name + "\"}";
    pairs.insert(php + "/" + account + (own ? "." + name : ""));
  }
  std::string apps = "{\"apps\":{";
  for (int i = 0; i < sites; i++)
    apps += std::string(i ? "," : "") + "\"" + std::to_string(i) + "\":{\"app\":\"wordpress\",\"domain\":\"s" +
            std::to_string(i) + ".example\"}";
  write("/var/lib/kelvra/apps/registry.json", apps + "}}");
  apps::testing::UseRecipes(
      {apps::testing::Fixture({.Slug = "wordpress", .Name = "WordPress", .Extensions = {"mysqli", "soap"}})});

  int runs = 0;
  php::phpRunner() = [&](const std::string&, const sys::Args&, const std::vector<std::string>&) {
    runs++;
    return base::Result<std::string>("[PHP Modules]\nCore\nmysqli\n");
  };
  opreg::Ctx ctx;
  double best = 1e18;
  int perCall = 0;
  for (int round = 0; round < 5; round++) {
    runs = 0;
    auto start = std::chrono::steady_clock::now();
    auto v = php::phpRequires(ctx, {});
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (!v || v->Sites.size() != static_cast<size_t>(sites)) std::abort();
    best = std::min(best, took.count());
    perCall = runs;
  }
  std::printf("%d sites on 2 series: %d PHP runs (distinct pairs %zu + bare 2 = %zu)  php.requires %.1f ms\n", sites,
              perCall, pairs.size(), pairs.size() + 2, best);
  std::filesystem::remove_all(tmpl);
  return perCall == static_cast<int>(pairs.size() + 2) ? 0 : 1;
}
