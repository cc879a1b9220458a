// Test-only: the sites whose virtual hosts the golden files and the test bed
// check, rendered without a reconcile. Never included by shipped code.
#pragma once

#include <string>
#include <vector>

#include "web/protected.hpp"
#include "web/seams.hpp"
#include "web/vhosts.hpp"

namespace kelvra::web {

struct vhostCase {
  std::string name;      // golden file stem
  std::string provider;  // nginx, apache or nginx_apache
  state::Domain site;
  std::string state = "active";
  bool protectedFolders = false;
};

inline state::Domain vhostSite(const std::string& name, bool ssl) {
  state::Domain d;
  d.Name = name;
  d.Account = "alice";
  d.PHP = "82";
  d.SSL = ssl;
  return d;
}

inline std::vector<vhostCase> vhostCases() {
  std::vector<vhostCase> out;
  out.push_back({"plain", "nginx", vhostSite("plain.example", false)});
  state::Domain shop = vhostSite("shop.example", true);
  shop.Aliases = {{.Name = "www.shop.example"}, {.Name = "old.example", .Redirect = true}};
  out.push_back({"tls-redirect", "nginx", shop});
  out.push_back({"tls-redirect", "apache", shop});
  out.push_back({"suspended", "nginx", shop, "suspended"});
  out.push_back({"suspended", "apache", shop, "suspended"});
  state::Domain wild = vhostSite("wild.example", false);
  wild.Wildcard = true;
  out.push_back({"wildcard", "nginx", wild});
  // The whole site and /admin; then folders whose names and realm would
  // break or extend the configuration if written bare (the realm as stored
  // by hand, past the operations' check).
  state::Domain guarded = vhostSite("guarded.example", false);
  guarded.ProtectedFolders = {{.Path = "/admin", .Realm = "Admin area", .Users = {"amy"}}, {.Path = "/", .Realm = "Members"}};
  out.push_back({"protected", "nginx", guarded, "active", true});
  out.push_back({"protected", "apache", guarded, "active", true});
  state::Domain odd = vhostSite("odd.example", false);
  odd.ProtectedFolders = {{.Path = "/members only", .Realm = "Say \"hi\" \\ $host\n"}, {.Path = "/x;{}$#y"}};
  out.push_back({"protected-odd", "nginx", odd, "active", true});
  out.push_back({"protected-odd-hybrid", "nginx_apache", odd, "active", true});
  out.push_back({"hybrid", "nginx_apache", shop});
  return out;
}

inline state::NodeState vhostNode(const std::string& provider) {
  state::NodeState n;
  n.Webserver = provider;
  n.Roles = {"web"};
  n.IPs = {{.Address = "127.0.0.1", .Type = "shared"}};
  return n;
}

// The nginx and Apache texts of one case (the sides its provider uses).
struct vhostTexts {
  std::string nginx, apache;
  base::Error err;
};
inline vhostTexts renderVhostCase(const vhostCase& c, bool http2Directive) {
  state::NodeState node = vhostNode(c.provider);
  state::Account a;
  a.Username = "alice";
  a.State = c.state;
  AccountTable table = {{"alice", a}};
  std::vector<state::Domain> servable = {c.site};
  Bindings bindings(node, table, servable);
  auto saved = Hooks().protectedRenderFor;
  Hooks().protectedRenderFor = c.protectedFolders ? protectedRenderFor : nullptr;
  siteVhost v = siteVhostOf(node, c.site, a, table, bindings);
  Hooks().protectedRenderFor = saved;
  Sides s = sidesOf(c.provider);
  vhostTexts out;
  if (s.nginx) {
    auto r = nginxVhostText(node, c.site, v, s.hybrid, http2Directive);
    if (!r) return out.err = r.error(), out;
    out.nginx = *r;
  }
  if (s.apache) {
    auto r = apacheVhostText(node, c.site, v, s.hybrid);
    if (!r) return out.err = r.error(), out;
    out.apache = *r;
  }
  return out;
}

}  // namespace kelvra::web
