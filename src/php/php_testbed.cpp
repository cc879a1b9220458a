// Test-bed operation: probes the opcache of every pool with a socket, so
// tests in the daemon test bed measure real php-fpm pools; and a stand-in
// WordPress recipe (the real adapter lives with the application recipes)
// that lists the WordPress registry's sites, so php.requires meets real
// WordPress trees. Registered only with KELVCTL_TESTBED_CLI set, like the
// other command-line test operations.
#include <cstdlib>

#include "base/list_record.hpp"
#include "opreg/registry.hpp"
#include "opreg/testbed.hpp"
#include "apps/fixture_testing.hpp"
#include "php/opcache.hpp"

namespace kelvra::php {

namespace {

struct ProbeParams {};
KV_RECORD(ProbeParams);

struct ProbeList {
  std::vector<advisor::AdvisorOpcachePool> Pools;
};
KV_LIST_RECORD(ProbeList, Pools)

base::Result<ProbeList> probeAll(opreg::Ctx& ctx, const ProbeParams&) {
  ProbeList out;
  for (const opcachePool& p : listOpcachePools()) {
    advisor::AdvisorOpcachePool r;
    if (base::Error err = probeOpcache(p.Pool, p.PHP, p.Socket, p.Account, r)) {
      r.Error = err.Message();
      ctx.Warnf("opcache probe of %s: %v", p.Pool, err);
    }
    out.Pools.push_back(r);
  }
  return out;
}

void registerPHPTestOps() {
  if (const char* on = std::getenv("KELVCTL_TESTBED_CLI"); !on || !*on) return;
  if (!apps::appRecipeFor("wordpress"))
    apps::registerAppRecipe(apps::testing::Fixture({.Slug = "wordpress", .Name = "WordPress", .Extensions = {"mysqli", "curl"}},
                                                   apps::testing::WPRegistryInstances));
  opreg::Register<ProbeParams, ProbeList>({.Name = "testbed.php.opcache", .Summary = "Probe every pool's opcache",
                                           .Method = "GET", .Path = "/v1/testbed/php/opcache",
                                           .CLI = "testbed php-opcache"},
                                          probeAll);
}

const opreg::TestbedRegistration reg("php", registerPHPTestOps);

}  // namespace

}  // namespace kelvra::php
