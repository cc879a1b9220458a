// LiteSpeed's whole configuration in its steady state.
//   litespeed_render_bench [runs]
// Builds a node of 1,000 accounts with 5,000 sites (every third with TLS,
// every fiftieth account suspended, two aliases per site, one redirecting)
// in a temporary tree, runs reconcileLiteSpeed once to converge, then times
// further runs with nothing changed, for OpenLiteSpeed and for LiteSpeed
// Enterprise: every vhost, ini file and the server file rendered and
// compared with what is on disk. Reports the time per run, whether a run
// reported a change, and the files written or removed during the steady
// runs (by inode, size and modification time), which must be zero.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "tree_snapshot.hpp"
#include "web/litespeed_config.hpp"

namespace {

using namespace kelvra;
namespace fs = std::filesystem;

void bench(const std::string& edition, int accounts, int sites, int runs) {
  char tmpl[] = "/tmp/litespeed-render-bench.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  paths::SetRootForTesting(root);
  fs::create_directories(paths::At("/opt/kelvra/lsphp/84/bin"));
  std::ofstream(paths::At("/opt/kelvra/lsphp/84/bin/lsphp")) << "";

  state::NodeState node;
  node.Hostname = "node1.example.net";
  node.Webserver = "litespeed";
  node.Roles = {"web"};
  node.LiteSpeed.Edition = edition;
  node.LiteSpeed.LSCache = true;
  node.IPs = {{.Address = "192.0.2.1", .Type = "shared"}, {.Address = "2001:db8::1", .Type = "shared"}};
  for (int i = 0; i < 50; i++) node.IPs.push_back({.Address = base::Sprintf("198.51.100.%d", i + 10), .Type = "dedicated"});

  web::AccountTable table;
  std::vector<std::string> users;
  for (int i = 0; i < accounts; i++) {
    state::Account a;
    a.Username = base::Sprintf("user%04d", i);
    a.State = i % 50 == 49 ? "suspended" : "active";
    a.Limits = {.TasksMax = 200, .PHPWorkers = 8};
    if (i < 50) a.IPv4 = base::Sprintf("198.51.100.%d", i + 10);
    users.push_back(a.Username);
    table[a.Username] = a;
  }
  std::vector<state::Domain> domains;
  for (int i = 0; i < sites; i++) {
    state::Domain d;
    d.Name = base::Sprintf("site%05d.example", i);
    d.Account = users[i % accounts];
    d.PHP = "84";
    d.SSL = i % 3 == 0;
    d.Aliases = {{.Name = "www." + d.Name}, {.Name = "old-" + d.Name, .Redirect = true}};
    domains.push_back(d);
  }

  opreg::Ctx ctx;
  sys::ChangeResult first = web::reconcileLiteSpeed(ctx, node, domains, domains, table, nullptr);
  if (first.err) {
    std::printf("first run failed: %s\n", first.err.Message().c_str());
    std::exit(1);
  }
  const benchtree::Snapshot before = benchtree::snapshot(root);
  double total = 0, best = 1e18;
  bool changed = false;
  for (int r = 0; r < runs; r++) {
    auto start = std::chrono::steady_clock::now();
    sys::ChangeResult res = web::reconcileLiteSpeed(ctx, node, domains, domains, table, nullptr);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (res.err) {
      std::printf("run failed: %s\n", res.err.Message().c_str());
      std::exit(1);
    }
    changed |= res.changed;
    total += took.count();
    best = std::min(best, took.count());
  }
  std::printf("%-5s %5d sites / %4d accounts   mean %8.1f ms   best %8.1f ms   change reported %s   "
              "files written or removed %d\n",
              edition.c_str(), sites, accounts, total / runs, best, changed ? "yes" : "no",
              benchtree::differences(before, benchtree::snapshot(root)));
  paths::SetRootForTesting("");
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::printf("steady-state reconcileLiteSpeed, %d runs each, nothing changed between runs\n", runs);
  for (const char* edition : {"ols", "lsws"}) {
    bench(edition, 100, 500, runs);
    bench(edition, 1000, 5000, runs);
  }
}
