// Test-only: the sites whose virtual hosts the golden files and the test bed
// check, rendered without a reconcile. Never included by shipped code.
#pragma once

#include <string>
#include <vector>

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
  out.push_back({"protected", "nginx", vhostSite("guarded.example", false), "active", true});
  out.push_back({"protected", "apache", vhostSite("guarded.example", false), "active", true});
  out.push_back({"hybrid", "nginx_apache", shop});
  return out;
}

// Two protected folders: the whole site and /admin.
inline protectedRender vhostProtected(const state::Domain& site, bool) {
  protectedRender p;
  std::string docroot = site.Docroot();
  protectedBlock root{"/", docroot, "Members", "/etc/kelvra/htpasswd/" + site.Name + "/root", "", false};
  protectedBlock admin{"/admin/", docroot + "/admin", "Admin area", "/etc/kelvra/htpasswd/" + site.Name + "/admin", "",
                       false};
  p.Root = root;
  p.Others = {admin};
  p.All = {admin, root};
  return p;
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
  if (c.protectedFolders) Hooks().protectedRenderFor = vhostProtected;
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
