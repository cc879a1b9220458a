/*
 * Maps a provider name to rows of a fixed component table and installs whichever of their packages
 * are not there yet. A component is prepared only after an install made by the same call, so a
 * server that was already complete keeps its configuration. LiteSpeed leaves that path at the
 * start: its edition is detected and compared with the one the node wants.
 */
#include "web/packages.hpp"

#include <unistd.h>

#include <algorithm>

#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "textfmt/text.hpp"
#include "opreg/failure.hpp"
#include "sys/run.hpp"
#include "update/packages.hpp"
#include "web/litespeed.hpp"
#include "web/webserver.hpp"

namespace kelvra::web {

namespace {

// The LiteSpeed edition on the machine: "ols" when the openlitespeed package
// is installed, "lsws" for a server installed by the vendor's tarball, ""
// when there is none.
std::string liteSpeedEditionInstalled() {
  // The package is asked about only once a server is known to be there, so any server that did not
  // come from the openlitespeed package counts as lsws.
  if (!state::LiteSpeedInstalled()) return "";
  return update::packageInstalled("openlitespeed") ? "ols" : "lsws";
}

std::string editionProduct(std::string_view edition) {
  return edition == "lsws" ? "LiteSpeed Enterprise" : "OpenLiteSpeed";
}

}  // namespace

const std::vector<webComponent>& webComponents() {
  // Built on first use and const from then on, so the pointers that providerComponents hands out
  // stay valid while the program runs.
  static const std::vector<webComponent> table = {
      {"nginx", "nginx.service", {"nginx"}, {"/etc/nginx/conf.d/kelvra.conf"}, "/etc/nginx"},
      {"apache",
       "apache2.service",
       {"apache2", "libapache2-mod-fcgid"},
       {"/etc/apache2/conf-enabled/kelvra.conf", "/etc/apache2/conf-available/kelvra.conf"},
       "/etc/apache2"},
      {"litespeed", std::string(litespeed::kUnit), {"openlitespeed"}, {}, "/usr/local/lsws/conf"},
  };
  return table;
}

std::vector<const webComponent*> providerComponents(std::string_view provider) {
  std::vector<std::string_view> names;
  if (provider == "nginx_apache") names = {"nginx", "apache"};
  else if (provider == "nginx" || provider == "apache" || provider == "litespeed") names = {provider};
  std::vector<const webComponent*> out;
  for (const webComponent& c : webComponents())
    for (std::string_view n : names)
      if (c.Name == n) out.push_back(&c);
  return out;
}

base::Error ensureWebserverPackages(opreg::Ctx& ctx, const state::NodeState& node, std::string_view provider) {
  if (provider == "litespeed") return ensureLiteSpeedInstalled(ctx, node);
  // An unknown provider has no components, so the loop body never runs and the call succeeds
  // without doing anything.
  for (const webComponent* c : providerComponents(provider)) {
    auto installed = update::installedPackages(c->Packages);
    if (!installed) return installed.error();
    std::vector<std::string> missing;
    for (const std::string& p : c->Packages)
      if (std::find(installed->begin(), installed->end(), p) == installed->end()) missing.push_back(p);
    if (missing.empty()) continue;
    ctx.Logf("installing %s (%s)", c->Name, textfmt::Join(missing, " "));
    // Only the missing names reach apt: with apache2 present, just libapache2-mod-fcgid is
    // installed, yet Apache is still configured below.
    if (base::Error err = sys::AptInstall(missing)) return err;
    // The result of the unlink is ignored, since a default site that is already absent is the
    // wanted state.
    if (c->Name == "nginx") {
      ::unlink(paths::At("/etc/nginx/sites-enabled/default").c_str());
    } else if (c->Name == "apache") {
      if (base::Error err = configureApache()) return err;
    }
  }
  return {};
}

base::Error ensureLiteSpeedInstalled(opreg::Ctx&, const state::NodeState& node) {
  const std::string wanted = node.LiteSpeed.Ed();
  const std::string installed = liteSpeedEditionInstalled();
  if (!installed.empty() && installed != wanted)
    return opreg::Fail(
        "litespeed_edition_conflict", "edition",
        base::Sprintf("%s is already installed in %s — remove it first (%s/uninstall.sh for the enterprise edition, "
                      "apt purge openlitespeed for OpenLiteSpeed) before installing the %s edition",
                      editionProduct(installed), litespeed::kRoot, litespeed::kRoot, editionProduct(wanted)));
  // Past the conflict check the installed edition is either none or the wanted one, so "ols" here
  // is a match.
  if (installed == "ols") return {};
  if (installed == "lsws")
    return base::Errorf("bringing LiteSpeed Enterprise to release %q is not built yet", node.LiteSpeed.Version);
  return base::Errorf("installing %s is not built yet", editionProduct(wanted));
}

}  // namespace kelvra::web
