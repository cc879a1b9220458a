// Rendering one site's nginx and Apache virtual hosts.
//   vhost_render_bench [sites]
// Renders the text of both files for a TLS site with a served and a
// redirecting alias under nginx_apache and under apache (four Apache
// blocks), and times the first render of every site's two files into a
// tree below the build directory through the per-site renderer and the
// write batch a reconcile uses (until every file is in place). Then the
// daemon test bed's nginx checks that tree with nginx -t (every third site
// with TLS, on one certificate made for the run), timed too.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/paths_testing.hpp"
#include "testsupport/bed.hpp"
#include "web/nginx.hpp"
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

  using kelvra::testing::Bed;
  Bed& bed = Bed::Shared();
  // The bed's nginx decides the HTTP/2 form, as the reconcile's probe does.
  const bool directive = web::http2Directive(web::parseNginxVersion(bed.Exec({"nginx", "-v"}).err));
  const std::string root = bed.BuildDir() + "/vhost-render-bench";
  fs::remove_all(root);
  fs::create_directories(root);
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
  sys::WriteBatch files(paths::At("/etc/kelvra/rendered/vhosts.record"));
  for (const state::Domain& d : servable) {
    web::VhostChanges c = web::renderSiteVhosts(ctx, node, d, servable, table, web::sidesOf("nginx_apache"),
                                                bindings, directive, files);
    if (c.err) {
      std::printf("render failed: %s\n", c.err.Message().c_str());
      return 1;
    }
  }
  if (base::Error err = files.Finish()) {
    std::printf("render failed: %s\n", err.Message().c_str());
    return 1;
  }
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  std::printf("first render of %d sites (nginx_apache, both files written): %.1f ms, %.1f us per site\n", sites,
              took.count(), took.count() * 1000 / sites);
  paths::SetRootForTesting("");

  // The rendered tree, a certificate for the TLS sites and an include of the
  // site files, then nginx -t.
  std::string script =
      "set -e; rm -f /etc/nginx/sites-enabled/default; mkdir -p /etc/kelvra/rendered /var/log/kelvra/domains "
      "/etc/kelvra/ssl/bench; cp -a " + root + "/etc/kelvra/rendered/nginx /etc/kelvra/rendered/; "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=bench -days 1 "
      "-keyout /etc/kelvra/ssl/bench/privkey.pem -out /etc/kelvra/ssl/bench/fullchain.pem 2>/dev/null; "
      "for f in /etc/kelvra/rendered/nginx/*.conf; do n=$(basename $f .conf); "
      "ln -sfn /etc/kelvra/ssl/bench /etc/kelvra/ssl/$n; done";
  // The global file's log format and hash size, and the sites.
  bed.WriteFile("/etc/nginx/conf.d/bench.conf",
                "server_names_hash_bucket_size 128;\n"
                "log_format kelvra '$remote_addr - $remote_user [$time_local] \"$request\" '\n"
                "                  '$status $body_bytes_sent \"$http_referer\" \"$http_user_agent\" '\n"
                "                  '$request_length $server_addr';\n"
                "include /etc/kelvra/rendered/nginx/*.conf;\n");
  auto setup = bed.Sh(script);
  if (setup.status != 0) {
    std::printf("bed set-up failed: %s\n", setup.err.c_str());
    return 1;
  }
  start = std::chrono::steady_clock::now();
  auto test = bed.Exec({"nginx", "-t"});
  took = std::chrono::steady_clock::now() - start;
  std::printf("nginx -t on the %d sites (bed, nginx %s): %s in %.1f ms\n", sites,
              web::parseNginxVersion(bed.Exec({"nginx", "-v"}).err).c_str(), test.status == 0 ? "passed" : "FAILED",
              took.count());
  if (test.status != 0) std::printf("%s\n", test.err.substr(0, 2000).c_str());
  fs::remove_all(root);
  return test.status == 0 ? 0 : 1;
}
