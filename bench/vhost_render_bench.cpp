// Rendering one site's nginx and Apache virtual hosts.
//   vhost_render_bench [sites]
// Renders the text of both files for a TLS site with a served and a
// redirecting alias under nginx_apache and under apache (four Apache
// blocks), and times the first render of every site's two files into a
// temporary tree through the per-site renderer.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "web/vhost_fixtures_testing.hpp"

namespace {

using namespace kelvra;
namespace fs = std::filesystem;

double perCall(int n, const std::function<void()>& fn) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) fn();
  std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int sites = argc > 1 ? std::atoi(argv[1]) : 5000;
  for (const web::vhostCase& c : web::vhostCases()) {
    if (c.name != "tls-redirect" && c.name != "hybrid") continue;
    double us = perCall(2000, [&] {
      web::vhostTexts t = web::renderVhostCase(c, true);
      if (t.err) std::exit(1);
    });
    std::printf("%-14s %-13s both files of one site: %6.1f us\n", c.name.c_str(), c.provider.c_str(), us);
  }

  char tmpl[] = "/tmp/vhost-render-bench.XXXXXX";
  const std::string root = ::mkdtemp(tmpl);
  paths::SetRootForTesting(root);
  state::NodeState node = web::vhostNode("nginx_apache");
  web::AccountTable table;
  web::Sites servable;
  for (int i = 0; i < sites; i++) {
    state::Account a;
    a.Username = base::Sprintf("user%04d", i / 5);
    a.State = "active";
    table[a.Username] = a;
    state::Domain d = web::vhostSite(base::Sprintf("site%05d.example", i), i % 3 == 0);
    d.Account = a.Username;
    d.Aliases = {{.Name = "www." + d.Name}};
    servable.push_back(d);
  }
  web::Bindings bindings(node, table, servable);
  opreg::Ctx ctx;
  auto start = std::chrono::steady_clock::now();
  for (const state::Domain& d : servable) {
    web::VhostChanges c =
        web::renderSiteVhosts(ctx, node, d, servable, table, web::sidesOf("nginx_apache"), bindings, true);
    if (c.err) {
      std::printf("render failed: %s\n", c.err.Message().c_str());
      return 1;
    }
  }
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("first render of %d sites (nginx_apache, both files written): %.1f ms, %.1f us per site\n", sites,
              took.count(), took.count() * 1000 / sites);
  paths::SetRootForTesting("");
  fs::remove_all(root);
}
