/*
 * Turns a node's addresses and served sites into LiteSpeed's listeners, then gathers these with
 * the virtual hosts and fixed settings into the values a template renders. litespeedListeners
 * takes its addresses from litespeedAddresses and its site order from sortedDomains, and fills an
 * http and an https listener for every address. The https one is kept only if it ends up with a
 * map and a certificate. litespeedServerData does not compute listeners itself, so the caller
 * builds them first and hands them over. No state is held between calls.
 */
#include "web/litespeed_server.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "waf/waf.hpp"

namespace kelvra::web {

std::vector<litespeedAddress> litespeedAddresses(const state::NodeState& node) {
  std::vector<litespeedAddress> out;
  // False runs first, so shared IPv4 addresses come before IPv6 ones. The order matters, since a
  // listener is numbered by its place in this list.
  for (bool v6 : {false, true})
    for (auto& ip : node.PoolIPs(v6)) out.push_back({ip, false, false});
  for (auto& ip : node.IPs)
    if (ip.Dedicated()) out.push_back({ip.Address, false, true});
  // Addresses that are neither shared nor dedicated add nothing, so a node holding only those also
  // ends up with the wildcard. Loopback is not added here because a listener on every address
  // already covers it.
  if (out.empty()) return {{"ANY", true, false}};
  out.push_back({"127.0.0.1", false, false});
  return out;
}

std::string joinHostPort(std::string_view host, int port) {
  // A colon in the host marks IPv6, whose own colons would run into the port: 2001:db8::7 with 443
  // gives [2001:db8::7]:443.
  const bool bracket = host != "ANY" && host.find(':') != std::string_view::npos;
  return (bracket ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::to_string(port);
}

std::vector<state::Domain> sortedDomains(const std::map<std::string, state::Domain>& table) {
  std::vector<state::Domain> out;
  out.reserve(table.size());
  for (auto& [_, d] : table) out.push_back(d);
  // The order comes from each record's Name and not from the table's key.
  std::sort(out.begin(), out.end(), [](const state::Domain& a, const state::Domain& b) { return a.Name < b.Name; });
  return out;
}

namespace {

// The host names that reach a site: its name, the serving aliases, the
// wildcard, then the redirecting aliases.
std::string siteNames(const state::Domain& d) {
  std::string out = d.Name;
  auto add = [&](const std::string& n) { out += ", " + n; };
  for (auto& a : d.ServeAliases()) add(a);
  if (d.Wildcard) add("*." + d.Name);
  for (auto& a : d.RedirectAliases()) add(a);
  return out;
}

bool bound(const domainBinding& b, const std::string& address) {
  return std::find(b.ipv4.begin(), b.ipv4.end(), address) != b.ipv4.end() ||
         std::find(b.ipv6.begin(), b.ipv6.end(), address) != b.ipv6.end();
}

void giveCertificate(litespeedListener& l, const std::string& certDir) {
  // The first certificate given stays, so the order of calls decides: sites by name first, then
  // web applications in the order they were passed.
  if (!l.CertFile.empty()) return;
  l.CertFile = certDir + "/fullchain.pem";
  l.KeyFile = certDir + "/privkey.pem";
}

}  // namespace

std::vector<litespeedListener> litespeedListeners(const state::NodeState& node, const AccountTable& accounts,
                                                  const std::map<std::string, state::Domain>& websites,
                                                  const std::vector<state::Domain>& domains,
                                                  const std::map<std::string, mailsec::mtaStsSite>& mtaSts,
                                                  const std::vector<webapps::webappSite>& webapps) {
  const std::vector<state::Domain> sites = sortedDomains(websites);
  Bindings bindings(node, accounts, domains);
  std::vector<domainBinding> siteBindings;
  siteBindings.reserve(sites.size());
  // Kept parallel to sites: siteBindings[s] belongs to sites[s]. Computed once here because the
  // loop below needs them again for every address.
  for (auto& d : sites) siteBindings.push_back(bindings.For(d));

  std::vector<litespeedListener> out;
  const auto addresses = litespeedAddresses(node);
  for (size_t i = 0; i < addresses.size(); i++) {
    const litespeedAddress& a = addresses[i];
    litespeedListener http{"http-" + std::to_string(i), joinHostPort(a.host, 80), false, "", "", {}};
    litespeedListener https{"https-" + std::to_string(i), joinHostPort(a.host, 443), true, "", "", {}};
    for (size_t s = 0; s < sites.size(); s++) {
      const state::Domain& d = sites[s];
      const domainBinding& b = siteBindings[s];
      // The wildcard address takes every site; a concrete one takes only the sites bound to it.
      if (!a.wildcard && !bound(b, a.host)) continue;
      std::string names = siteNames(d);
      // On a dedicated address the site that is its default also takes the catch-all, since
      // _default is not mapped there.
      if (a.dedicated && b.defaultServer.contains(a.host)) names += ", *";
      http.Maps.push_back({d.Name, names});
      if (d.SSL) {
        https.Maps.push_back({d.Name, names});
        giveCertificate(https, "/etc/kelvra/ssl/" + d.Name);
      }
      if (auto m = mtaSts.find(d.Name); m != mtaSts.end()) {
        http.Maps.push_back({m->second.Host, m->second.Host});
        if (m->second.SSL) https.Maps.push_back({m->second.Host, m->second.Host});
      }
    }
    // Web applications and _default stay off dedicated addresses, which answer for their own sites
    // alone.
    if (!a.dedicated) {
      for (auto& w : webapps) {
        http.Maps.push_back({w.Host, w.Host});
        if (!w.SSL) continue;
        https.Maps.push_back({w.Host, w.Host});
        giveCertificate(https, w.CertDir);
      }
      http.Maps.push_back({"_default", "*"});
      // An https listener without a real host stays empty and is dropped below.
      if (!https.Maps.empty()) https.Maps.push_back({"_default", "*"});
    }
    out.push_back(std::move(http));
    // An MTA-STS host adds a map but no certificate, so a listener with nothing else secure is
    // left out. The index belongs to the address, so https numbers can have gaps.
    if (!https.Maps.empty() && !https.CertFile.empty()) out.push_back(std::move(https));
  }
  return out;
}

std::string litespeedAdminEmail(const state::NodeState& node) {
  // A view into the node's string, copied before it is returned. A value of blanks alone trims to
  // empty and falls through to root@ the hostname.
  std::string_view email = base::ascii::TrimSpace(node.ACMEEmail);
  if (!email.empty()) return std::string(email);
  return "root@" + node.Hostname;
}

litespeedServerValues litespeedServerData(const state::NodeState& node, std::vector<litespeedVhost> vhosts,
                                          std::vector<litespeedListener> listeners) {
  const waf::wafServerRender w = waf::wafServerRenderFor(node);
  litespeedServerValues v;
  // Filled by position, so the order must match the fields of litespeedWAF.
  v.WAF = {w.On, w.Include, w.AuditLog, w.DefaultAction};
  v.Hostname = node.Hostname;
  v.AdminEmail = litespeedAdminEmail(node);
  v.LogDir = "/var/log/kelvra";
  v.LSCache = node.LiteSpeed.LSCache;
  v.QUIC = node.LiteSpeed.QUICEnabled();
  v.MaxBodySize = "512M";
  v.CacheDir = "/var/lib/kelvra/lscache";
  v.Vhosts = std::move(vhosts);
  v.Listeners = std::move(listeners);
  return v;
}

std::string_view litespeedServerTemplate(const state::NodeState& node) {
  return node.LiteSpeed.Enterprise() ? kLiteSpeedXMLTemplate : kLiteSpeedConfTemplate;
}

}  // namespace kelvra::web
