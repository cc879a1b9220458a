// The web role's reconcile in its steady state.
//   web_reconcile_bench [runs]   (20 by default: on a shared machine one run's
//   time moves by tens of milliseconds from minute to minute)
// Builds a node of 1,000 accounts with 5,000 sites (and one of 100 with 500,
// to show what grows with the number of sites) in a temporary tree, runs
// reconcileWeb once to converge, then times further runs with nothing
// changed: nginx_apache, so both servers' files are rendered and both
// tested. The service manager is a counter (no systemctl, nginx or apachectl
// runs) that answers, as the unit suites' recorder does, that Apache's own
// process holds its port behind nginx (no Apache runs in the driver's
// sandbox, so nothing listens there; the check is not counted); goaccess is a stand-in script on PATH, so it is the one program the
// run really starts. A stand-in per-site renderer writes each site's two
// files through the run's write batch, as the site virtual hosts do. Reports
// the time per run, the files written or removed during the steady runs
// (by inode, size and modification time), and the calls and programs per run;
// at each size also the same runs with the accounts Unix users, as on a node
// (a user database of the driver's own over /etc/passwd, in a mount
// namespace of its own), where the logs pass keeps four logs a site;
// then, as the bound of a run that compares every rendered file with its
// text, a bare read of those files, and what the run does instead: the same
// texts handed to a write batch whose record answers for them.
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/fmt.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "sys/files.hpp"
#include "sys/write_batch.hpp"
#include "tree_snapshot.hpp"
#include "web/reconcile_web.hpp"
#include "web/seams.hpp"
#include "web/services.hpp"

namespace {

using namespace kelvra;
namespace fs = std::filesystem;
using benchtree::Snapshot;
using benchtree::snapshot;

class CountingServices : public web::ServiceManager {
 public:
  int calls = 0;
  base::Error Systemctl(const sys::Args&) override { return ++calls, nullptr; }
  base::Error EnableNow(const sys::Args&, sys::Args* = nullptr) override { return ++calls, nullptr; }
  base::Error DisableNow(const sys::Args&) override { return ++calls, nullptr; }
  base::Result<std::string> SystemctlOutput(const sys::Args&) override { return ++calls, std::string(); }
  bool UnitExists(std::string_view) override { return ++calls, true; }
  base::Error ApacheHoldsBackend() override { return nullptr; }
  base::Error Tool(std::string_view program, const sys::Args& args) override {
    ++calls;
    // The enabled links configureApache's a2enconf and a2enmod make; enabling
    // what is enabled changes nothing.
    auto enable = [](const std::string& dir, const std::string& name) {
      fs::create_directories(paths::At("/etc/apache2/" + dir + "-enabled"));
      std::error_code exists;
      fs::create_symlink("../" + dir + "-available/" + name, paths::At("/etc/apache2/" + dir + "-enabled/" + name),
                         exists);
    };
    if (program == "a2enconf") enable("conf", "kelvra.conf");
    if (program == "a2enmod" && !args.empty() && args.back() == "lua") enable("mods", "lua.load");
    return nullptr;
  }
};

web::VhostChanges standInVhosts(opreg::Ctx&, const state::NodeState&, const state::Domain& site, const web::Sites&,
                                const web::AccountTable&, const web::Sides& sides, const web::Bindings& bindings, bool,
                                sys::WriteBatch& files) {
  web::VhostChanges c;
  web::domainBinding b = bindings.For(site);
  std::string listen;
  for (const auto& l : web::nginxListen(b, 80, false)) listen += "    listen " + l + ";\n";
  if (sides.nginx) {
    auto r = files.WriteIfChanged(paths::At("/etc/kelvra/rendered/nginx/" + site.Name + ".conf"),
                                     "server {\n" + listen + "    server_name " + site.Name + ";\n}\n", 0644);
    c.nginx = r.changed;
    if (r.err) c.err = r.err;
  }
  if (sides.apache) {
    auto r = files.WriteIfChanged(paths::At("/etc/kelvra/rendered/apache/" + site.Name + ".conf"),
                                     "<VirtualHost 127.0.0.1:8080>\n    ServerName " + site.Name + "\n</VirtualHost>\n",
                                     0644);
    c.apache = r.changed;
    if (r.err) c.err = r.err;
  }
  return c;
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << content;
}

// Whether the driver has a mount namespace of its own, where it may put a
// user database of its own over /etc/passwd.
bool usersMountable = false;

void bench(int accounts, int sites, int runs) {
  char tmpl[] = "/tmp/web-reconcile-bench.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  paths::SetRootForTesting(root);
  // goaccess on PATH, so the run asks it its version and installs nothing.
  std::string bin = root + "/bin";
  fs::create_directories(bin);
  writeFile(bin + "/goaccess", "#!/bin/sh\necho 'GoAccess - 1.7.'\n");
  fs::permissions(bin + "/goaccess", fs::perms(0755));
  std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
  writeFile(paths::At("/opt/kelvra/php/84/sbin/php-fpm"), "");

  state::NodeState node;
  node.Webserver = "nginx_apache";
  node.Roles = {"web"};
  node.IPs = {{.Address = "192.0.2.1", .Type = "shared"}, {.Address = "192.0.2.2", .Type = "shared"},
              {.Address = "2001:db8::1", .Type = "shared"}};
  for (int i = 0; i < 50; i++) node.IPs.push_back({.Address = base::Sprintf("198.51.100.%d", i + 10), .Type = "dedicated"});

  std::vector<state::Account> accts;
  web::AccountTable table;
  for (int i = 0; i < accounts; i++) {
    state::Account a;
    a.Username = base::Sprintf("user%04d", i);
    a.State = i % 50 == 49 ? "suspended" : "active";
    a.Limits = {.CPUPercent = 100, .MemoryMB = 1024, .TasksMax = 200, .IOWeight = 100};
    if (i < 50) a.IPv4 = base::Sprintf("198.51.100.%d", i + 10);  // dedicated to the first 50 accounts
    accts.push_back(a);
    table[a.Username] = a;
  }
  std::vector<state::Domain> domains;
  for (int i = 0; i < sites; i++) {
    state::Domain d;
    d.Name = base::Sprintf("site%05d.example", i);
    d.Account = accts[i % accounts].Username;
    d.PHP = "84";
    d.SSL = i % 3 == 0;
    domains.push_back(d);
  }

  CountingServices services;
  web::SetServicesForTesting(&services);
  web::Hooks().renderSiteVhosts = standInVhosts;
  opreg::Ctx ctx;

  if (base::Error err = web::reconcileWeb(ctx, node, accts, domains, table)) {
    std::printf("first run failed: %s\n", err.Message().c_str());
    std::exit(1);
  }
  // The steady runs: mean and best, and what they wrote or removed.
  struct steady {
    double mean = 0, best = 1e18;
    std::vector<std::string> changed;
  };
  auto time = [&] {
    steady s;
    Snapshot before = snapshot(root);
    for (int r = 0; r < runs; r++) {
      auto start = std::chrono::steady_clock::now();
      base::Error err = web::reconcileWeb(ctx, node, accts, domains, table);
      std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
      if (err) {
        std::printf("run failed: %s\n", err.Message().c_str());
        std::exit(1);
      }
      s.mean += took.count() / runs;
      s.best = std::min(s.best, took.count());
    }
    s.changed = benchtree::changedPaths(before, snapshot(root));
    return s;
  };
  auto show = [&](const steady& s) {
    for (const std::string& path : s.changed)
      std::printf("    written or removed: %s\n", path.substr(root.size()).c_str());
  };
  services.calls = 0;
  const steady plain = time();
  std::printf("%5d sites / %4d accounts   mean %8.1f ms   best %8.1f ms   files written or removed %zu   "
              "service calls per run %d   programs started per run 1 (goaccess --version)\n",
              sites, accounts, plain.mean, plain.best, plain.changed.size(), services.calls / runs);
  show(plain);
  // As on a node, where every account is a Unix user: the logs pass finds
  // each account's group and keeps four logs a site (made by the first run).
  if (usersMountable) {
    std::string passwd = base::ReadFile("/etc/passwd").value_or("");
    for (int i = 0; i < accounts; i++)
      passwd += base::Sprintf("%s:x:%d:%d::/nonexistent:/usr/sbin/nologin\n", accts[i].Username, 20000 + i, 20000 + i);
    writeFile(root + "/passwd", passwd);
    if (::mount((root + "/passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) {
      std::printf("    accounts as Unix users: not measured (bind mount over /etc/passwd: %s)\n", std::strerror(errno));
    } else {
      (void)web::reconcileWeb(ctx, node, accts, domains, table);
      const steady users = time();
      ::umount2("/etc/passwd", MNT_DETACH);
      std::printf("    the same with its accounts Unix users: mean %.1f ms   best %.1f ms   "
                  "files written or removed %zu\n",
                  users.mean, users.best, users.changed.size());
      show(users);
    }
  } else {
    std::printf("    accounts as Unix users: not measured (needs root and a mount namespace of its own)\n");
  }
  // What bounds a run that compares every rendered file with its text: reading them all.
  double bare = 1e18;
  size_t files = 0;
  for (int r = 0; r < runs; r++) {
    auto start = std::chrono::steady_clock::now();
    files = 0;
    for (const char* server : {"nginx", "apache"})
      for (const auto& e : fs::directory_iterator(paths::At(std::string("/etc/kelvra/rendered/") + server))) {
        (void)base::ReadFile(e.path());
        files++;
      }
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    bare = std::min(bare, took.count());
  }
  std::printf("    bare read of the %zu rendered files: best %.1f ms\n", files, bare);
  // What a run does instead: the same bytes handed to a write batch, which
  // the record answers for without reading the files.
  std::vector<std::pair<std::string, std::string>> texts;
  for (const char* server : {"nginx", "apache"})
    for (const auto& e : fs::directory_iterator(paths::At(std::string("/etc/kelvra/rendered/") + server)))
      texts.emplace_back(e.path(), base::ReadFile(e.path()).value_or(""));
  double checked = 1e18;
  for (int r = 0; r < runs; r++) {
    auto start = std::chrono::steady_clock::now();
    sys::WriteBatch batch(paths::At("/etc/kelvra/rendered/vhosts.record"));
    for (const auto& [path, text] : texts) (void)batch.WriteIfChanged(path, text, 0644);
    (void)batch.Finish();
    std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    checked = std::min(checked, took.count());
  }
  std::printf("    the same files through the write batch and its record: best %.1f ms\n", checked);

  web::Hooks().renderSiteVhosts = nullptr;
  web::SetServicesForTesting(nullptr);
  setenv("PATH", oldPath.c_str(), 1);
  paths::SetRootForTesting("");
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  // Before any thread starts: a namespace of its own takes a process alone.
  usersMountable = ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  std::printf("steady-state reconcileWeb, nginx_apache, %d runs each, nothing changed between runs\n", runs);
  bench(100, 500, runs);
  bench(1000, 5000, runs);
}
