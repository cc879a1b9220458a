// Each servable website's own virtual hosts: one nginx file and one Apache
// file, on the sides the provider uses, under /etc/kelvra/rendered/. They
// name the site and its aliases, listen on its binding, pass PHP to its
// pool's socket, answer a suspended site with its brand's page and send
// redirecting aliases to the site.
#pragma once

#include <string>
#include <vector>

#include "web/seams.hpp"

namespace kelvra::web {

// The values both renderings of one site share.
struct siteVhost {
  bool suspended = false;
  domainBinding binding;
  std::vector<std::string> served;     // aliases served as the site, in stored order
  std::vector<std::string> redirects;  // aliases that redirect; none while suspended
  std::vector<std::string> names;      // nginx server_name
  std::string redirectTarget;
  protectedRender protect;
  sitePages pages;
};
siteVhost siteVhostOf(const state::NodeState& node, const state::Domain& site, const state::Account& account,
                      const AccountTable& table, const Bindings& bindings);

// The nginx file and the Apache file of one site, written through `files`
// (fills the web role's renderer slot).
VhostChanges renderSiteVhosts(opreg::Ctx& ctx, const state::NodeState& node, const state::Domain& site,
                              const Sites& servable, const AccountTable& table, const Sides& sides,
                              const Bindings& bindings, bool http2Directive, sys::WriteBatch& files);

// The text of each file, for tests and benchmarks.
base::Result<std::string> nginxVhostText(const state::NodeState& node, const state::Domain& site,
                                         const siteVhost& v, bool hybrid, bool http2Directive);
base::Result<std::string> apacheVhostText(const state::NodeState& node, const state::Domain& site,
                                          const siteVhost& v, bool hybrid);

}  // namespace kelvra::web
