// The node-wide reconcile in its steady state, with every step that is built.
//   KELVRA_BUILD_DIR=build build/bench/node_reconcile_bench [runs]
// Runs itself inside the daemon test bed (so a step can write nowhere on the
// machine that runs it) in a temporary tree: a node with the web and db
// roles, 20 accounts with 100 domains and 200 accounts with 1,000 domains.
// No program starts: every program the steps run is answered by a recorder
// in the one place that spawns (exit 0, no output, except the few answers
// the steps need to see a converged machine: active units, installed
// packages, nginx's version). One run converges, the further runs are timed.
// Reports the time per run and the programs the steps would have started,
// per run and by program, to show which counts grow with the accounts and
// domains.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "app/registration.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"
#include "sys/process.hpp"
#include "testsupport/bed.hpp"

namespace {

using namespace kelvra;
namespace fs = std::filesystem;

std::map<std::string, int> spawned;

sys::Completed answer(const sys::Command& c) {
  std::string name = c.program.substr(c.program.rfind('/') + 1);
  std::string key = name;
  if (!c.args.empty() && (name == "systemctl" || name == "nft" || name == "fail2ban-client")) key += " " + c.args[0];
  spawned[key]++;
  sys::Completed done;
  if (name == "nginx" && !c.args.empty() && c.args[0] == "-v") done.errout = "nginx version: nginx/1.22.1\n";
  if (name == "systemctl" && !c.args.empty() && c.args[0] == "is-active") done.out = "active\n";
  if (name == "systemctl" && !c.args.empty() && c.args[0] == "is-enabled") done.out = "enabled\n";
  if (name == "dpkg-query")
    for (size_t i = 3; i < c.args.size(); i++) done.out += c.args[i] + "\tinstall ok installed\t1.0\n";
  return done;
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

int bench(int accounts, int domains, int runs) {
  char tmpl[] = "/tmp/node-reconcile-bench.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  paths::SetRootForTesting(root);
  writeFile(paths::At("/opt/kelvra/php/84/sbin/php-fpm"), "");
  for (int i = 0; i < accounts; i++)
    writeFile(paths::At(base::Sprintf("/etc/kelvra/accounts/user%04d.yaml", i)),
              base::Sprintf("username: user%04d\ntype: user\nstate: active\nlimits:\n  cpu_percent: 100\n"
                            "  memory_mb: 512\n  tasks_max: 200\n  io_weight: 100\n  php_workers: 4\ncreated_at: \"2026-01-01T00:00:00Z\"\n",
                            i));
  for (int i = 0; i < domains; i++)
    writeFile(paths::At(base::Sprintf("/etc/kelvra/domains/site%05d.example.yaml", i)),
              base::Sprintf("name: site%05d.example\naccount: user%04d\nphp: \"84\"\nssl: false\n"
                            "created_at: \"2026-01-01T00:00:00Z\"\n",
                            i, i % accounts));
  writeFile(paths::At("/etc/kelvra/node.yaml"),
            "hostname: web1.example\nroles:\n  - web\n  - db\nwebserver: nginx\nipv4: 192.0.2.1\n"
            "ips:\n  - address: 192.0.2.1\n    type: shared\ndefault_php: \"84\"\nacme_email: \"\"\n"
            "database:\n  series: \"10.11\"\nupdates:\n  repo:\n    url: file:/srv/kelvra-repo\n"
            "firewall:\n  watch:\n    disabled:\n      - sshd\n");
  auto node = state::LoadNode();
  if (!node) {
    std::printf("node record: %s\n", node.error().Message().c_str());
    return 1;
  }
  std::string warnings;
  opreg::Ctx ctx;
  ctx.Log = [](const std::string&) {};
  ctx.Warn = [&](const std::string& l) { warnings += "  " + l + "\n"; };
  sys::SetExecuteHookForTesting(answer);
  int status = 0;
  if (base::Error err = lifecycle::reconcile(ctx, *node)) {
    std::printf("first run failed: %s\n", err.Message().c_str());
    status = 1;
  }
  spawned.clear();
  warnings.clear();
  double total = 0, best = 1e18;
  for (int r = 0; r < runs && status == 0; r++) {
    auto start = std::chrono::steady_clock::now();
    base::Error err = lifecycle::reconcile(ctx, *node);
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    if (err) {
      std::printf("run failed: %s\n", err.Message().c_str());
      status = 1;
    }
    total += took.count();
    best = std::min(best, took.count());
  }
  sys::SetExecuteHookForTesting(nullptr);
  if (status == 0) {
    int all = 0;
    for (const auto& [k, n] : spawned) all += n;
    std::printf("%4d accounts / %5d domains   mean %8.1f ms   best %8.1f ms   programs per run %d\n", accounts,
                domains, total / runs, best, all / runs);
    for (const auto& [k, n] : spawned) std::printf("    %-28s %5d per run\n", k.c_str(), n / runs);
    if (!warnings.empty()) std::printf("  warnings of the steady runs:\n%s", warnings.c_str());
  }
  paths::SetRootForTesting("");
  fs::remove_all(root);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("KELVRA_IN_BED")) {
    char self[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::vector<std::string> argv2{"env", "KELVRA_IN_BED=1", std::string(self, n > 0 ? n : 0)};
    for (int i = 1; i < argc; i++) argv2.push_back(argv[i]);
    kelvra::testing::BedResult r = kelvra::testing::Bed::Shared().Exec(argv2);
    std::fputs(r.out.c_str(), stdout);
    std::fputs(r.err.c_str(), stderr);
    return r.status;
  }
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  kelvra::app::RegisterAll();
  std::printf("steady-state node-wide reconcile, roles web and db, nginx, %d runs each, nothing changed between runs\n",
              runs);
  int status = bench(20, 100, runs);
  if (status == 0) status = bench(200, 1000, runs);
  return status;
}
