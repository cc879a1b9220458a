// The PHP services of the web role's reconcile in their steady state.
//   php_pools_bench [runs]
// Builds 2,000 pools in a temporary tree (1,600 accounts, each with a site
// on 8.4 sharing its pool, and 400 sites with overrides and an extension in
// pools of their own), runs reconcilePHP once to converge, then times further
// runs with nothing changed. The service manager is a counter: no systemctl
// runs. Reports the time per run and per pool, and the service calls per run
// (which must not grow with the pools).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "php/reconcile_php.hpp"
#include "web/services.hpp"

namespace {

using namespace kelvra;
namespace fs = std::filesystem;

class CountingServices : public web::ServiceManager {
 public:
  int calls = 0;
  base::Error Systemctl(const sys::Args&) override { return ++calls, nullptr; }
  base::Error EnableNow(const sys::Args&, sys::Args* = nullptr) override { return ++calls, nullptr; }
  bool UnitExists(std::string_view) override { return ++calls, true; }
  base::Error Tool(std::string_view, const sys::Args&) override { return ++calls, nullptr; }
};

void bench(int accounts, int ownPools, int runs) {
  char tmpl[] = "/tmp/php-pools-bench.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  paths::SetRootForTesting(root);
  fs::create_directories(paths::At("/opt/kelvra/php/84/sbin"));
  std::ofstream(paths::At("/opt/kelvra/php/84/sbin/php-fpm")) << "";

  state::NodeState node;
  node.Webserver = "nginx";
  node.DefaultPHP = "84";
  php::AccountTable table;
  std::vector<state::Domain> sites;
  for (int i = 0; i < accounts; i++) {
    state::Account a;
    a.Username = base::Sprintf("user%04d", i);
    a.State = "active";
    a.Limits.PHPWorkers = 5;
    table[a.Username] = a;
    state::Domain d;
    d.Name = base::Sprintf("site%05d.example", i);
    d.Account = a.Username;
    d.PHP = "84";
    sites.push_back(d);
    if (i < ownPools) {
      d.Name = base::Sprintf("own%05d.example", i);
      d.PHPOverrides = {{"memory_limit", "384M"}, {"opcache.memory_consumption", "64"}};
      d.PHPExtensions = {"redis"};
      sites.push_back(d);
    }
  }
  CountingServices services;
  web::SetServicesForTesting(&services);
  opreg::Ctx ctx;
  if (base::Error err = php::reconcilePHP(ctx, node, sites, table)) {
    std::printf("first run failed: %s\n", err.Message().c_str());
    std::exit(1);
  }
  const int pools = accounts + ownPools;
  services.calls = 0;
  double total = 0, best = 1e18;
  for (int r = 0; r < runs; r++) {
    auto start = std::chrono::steady_clock::now();
    base::Error err = php::reconcilePHP(ctx, node, sites, table);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (err) {
      std::printf("run failed: %s\n", err.Message().c_str());
      std::exit(1);
    }
    total += took.count();
    best = std::min(best, took.count());
  }
  std::printf("%5d pools   mean %8.1f ms (%5.1f us per pool)   best %8.1f ms   service calls per run %d\n", pools,
              total / runs, total / runs * 1000 / pools, best, services.calls / runs);
  web::SetServicesForTesting(nullptr);
  paths::SetRootForTesting("");
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::printf("steady-state reconcilePHP, %d runs each, nothing changed between runs\n", runs);
  bench(160, 40, runs);
  bench(1600, 400, runs);
}
