/*
 * Builds one data set from the node record, its domains and accounts, and renders it through the
 * template of the web server in use. At most one of the two branches runs, as nginx_apache counts
 * as nginx here. Each fills in its own field of the data before rendering.
 */
#include "web/webapps_hosts.hpp"

#include <algorithm>

#include "base/paths.hpp"
#include "sys/render.hpp"
#include "waf/waf.hpp"
#include "webapps/served.hpp"
#include "webapps/settings.hpp"

namespace kelvra::web {

webappsHosts renderWebappsHosts(opreg::Ctx& ctx, const state::NodeState& node,
                                const std::vector<state::Domain>& domains, const AccountTable& accounts,
                                const std::function<bool()>& http2Directive) {
  webappsHosts out;
  const bool nginx = node.Webserver == "nginx" || node.Webserver == "nginx_apache";
  const bool apache = node.Webserver == "apache";
  // Any other web server gets an empty result without an error.
  if (!webapps::webappsServed(node) || (!nginx && !apache)) return out;
  auto data = webapps::webappsVhostData(node, domains, accounts);
  if (!data) return out.err = data.error(), out;
  // No sites is no failure: the file is still rendered, replacing what an earlier pass wrote.
  if (data->Sites.empty())
    ctx.Warnf(
        "[kelvra] warning: webmail/phpMyAdmin are on but no host serves them yet.\n"
        "         A host appears once a domain delivers mail locally, or once this\n"
        "         node's own name has a certificate.");
  const std::string file = "/" + std::string(kWebappsFile);
  if (nginx) {
    data->HTTP2Directive =
        std::any_of(data->Sites.begin(), data->Sites.end(), [](const auto& s) { return s.SSL; }) && http2Directive();
    sys::ChangeResult r =
        sys::RenderToFile("webapps/nginx.conf.tmpl", paths::At("/etc/kelvra/rendered/nginx" + file), *data, 0644);
    if (r.err) return out.err = r.err, out;
    // Set only after the render succeeded, so a result carrying `err` reports no file as written.
    out.nginx = true;
    out.nginxChanged = r.changed;
  }
  if (apache) {
    // True exactly when the node's global include is non-empty.
    data->WAFOff = !waf::modsec2GlobalInclude(node).empty();
    sys::ChangeResult r =
        sys::RenderToFile("webapps/apache.conf.tmpl", paths::At("/etc/kelvra/rendered/apache" + file), *data, 0644);
    if (r.err) return out.err = r.err, out;
    out.apache = true;
    out.apacheChanged = r.changed;
  }
  return out;
}

}  // namespace kelvra::web
