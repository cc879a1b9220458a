/*
 * Turns the address ladder's answer for a site into nginx and Apache listen text. Bindings asks
 * the ladder once per account and pair of own addresses, keeps the answer, and adds the
 * default-server choice from an index built on first need; the formatters then work from the
 * resulting binding alone. The signature gathers the listen texts of the pool, the web-application
 * hosts and the sites. Kept answers are not refreshed, so the node, accounts and websites must
 * stay unchanged while a Bindings is in use.
 */
#include "web/listen.hpp"

#include <algorithm>

#include "webapps/served.hpp"

namespace kelvra::web {

namespace {

std::string joinComma(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

// An IPv6 address has colons of its own, so brackets set the port apart: "2001:db8::7" with 80
// gives "[2001:db8::7]:80".
std::string hostPort(const std::string& address, bool v6, int port) {
  std::string p = std::to_string(port);
  return v6 ? "[" + address + "]:" + p : address + ":" + p;
}

}  // namespace

Bindings::Bindings(const state::NodeState& node, const AccountTable& accounts,
                   const std::vector<state::Domain>& websites)
    : node_(node), accounts_(accounts), websites_(websites), ladder_{&node, &accounts} {}

// The reference must outlast later calls: For holds one while firstOn adds answers for other
// sites. Neither deque::emplace_back nor a rehash of the map moves an existing answer.
const Bindings::ladderAnswer& Bindings::ladderFor(const state::Domain& site) const {
  std::deque<ladderAnswer>& known = ladderAnswers_[site.Account];
  for (const ladderAnswer& a : known)
    if (a.own4 == site.IPv4 && a.own6 == site.IPv6) return a;
  ladderAnswer& a = known.emplace_back();
  a.own4 = site.IPv4;
  a.own6 = site.IPv6;
  // IPv4 goes first, which fixes the order of `foreign`.
  for (bool v6 : {false, true}) {
    std::string own = site.AssignedIP(v6);
    if (!own.empty() && !node_.FindIP(own)) a.binding.foreign.push_back(own);
    (v6 ? a.binding.ipv6 : a.binding.ipv4) = ladder_.Listen(site, v6);
    (v6 ? a.effective6 : a.effective4) = ladder_.Effective(site, v6);
  }
  for (const auto* list : {&a.binding.ipv4, &a.binding.ipv6}) {
    for (const std::string& address : *list) {
      const state::NodeIP* ip = node_.FindIP(address);
      if (ip && ip->Type == "dedicated") a.dedicated.push_back(address);
    }
  }
  return a;
}

const std::string& Bindings::firstOn(const std::string& address) const {
  static const std::string none;
  if (!indexed_) {
    // The same test as IPLadder::DomainsOn, for every address at once.
    for (const state::Domain& d : websites_) {
      const ladderAnswer& a = ladderFor(d);
      for (const std::string* eff : {&a.effective4, &a.effective6}) {
        // Without this, sites with no effective address in a family would be indexed together
        // under "".
        if (eff->empty()) continue;
        auto [it, fresh] = first_.try_emplace(*eff, d.Name);
        // The smaller name replaces the one stored, so list order does not matter: "zz.example"
        // then "aa.example" on one address leaves "aa.example".
        if (!fresh && d.Name < it->second) it->second = d.Name;
      }
    }
    indexed_ = true;
  }
  auto it = first_.find(address);
  return it == first_.end() ? none : it->second;
}

domainBinding Bindings::For(const state::Domain& site) const {
  const ladderAnswer& a = ladderFor(site);
  // A copy, because the kept answer is shared by sites that can differ in default servers.
  domainBinding b = a.binding;
  // Shared addresses are not in this list and so never get default_server. An empty website list
  // skips the index.
  for (const std::string& address : a.dedicated)
    if (websites_.empty() || firstOn(address) == site.Name) b.defaultServer.insert(address);
  return b;
}

domainBinding bindingFor(const state::NodeState& node, const AccountTable& accounts, const state::Domain& site,
                         const std::vector<state::Domain>& websites) {
  // The index lives for this one call; for many sites, keep one Bindings.
  return Bindings(node, accounts, websites).For(site);
}

std::vector<std::string> nginxListen(const domainBinding& b, int port, bool tls) {
  const std::string suffix = tls ? " ssl" : "";
  std::vector<std::string> out;
  // Wildcards are used only when both families are empty; with IPv4 addresses alone, no "[::]"
  // line is added.
  if (b.ipv4.empty() && b.ipv6.empty()) {
    out.push_back(std::to_string(port) + suffix);
    out.push_back("[::]:" + std::to_string(port) + suffix);
    return out;
  }
  for (bool v6 : {false, true}) {
    for (const std::string& a : v6 ? b.ipv6 : b.ipv4) {
      std::string line = hostPort(a, v6, port) + suffix;
      // Looked up by the bare address, so defaultServer must hold no brackets or port.
      if (b.defaultServer.count(a)) line += " default_server";
      out.push_back(std::move(line));
    }
  }
  return out;
}

std::string apacheAddr(const domainBinding& b, int port) {
  if (b.ipv4.empty() && b.ipv6.empty()) return "*:" + std::to_string(port);
  std::string out;
  for (bool v6 : {false, true}) {
    for (const std::string& a : v6 ? b.ipv6 : b.ipv4) {
      if (!out.empty()) out += ' ';
      out += hostPort(a, v6, port);
    }
  }
  return out;
}

namespace {

domainBinding poolBinding(const state::NodeState& node) {
  domainBinding b;
  b.ipv4 = node.PoolIPs(false);
  b.ipv6 = node.PoolIPs(true);
  return b;
}

}  // namespace

std::vector<std::string> poolNginxListen(const state::NodeState& node, int port, bool tls) {
  return nginxListen(poolBinding(node), port, tls);
}

std::string poolApacheAddr(const state::NodeState& node, int port) { return apacheAddr(poolBinding(node), port); }

// Unlike poolNginxListen, an empty pool gives an empty list here, not the wildcard values.
std::vector<std::string> sharedListen(const state::NodeState& node, int port) {
  std::vector<std::string> out;
  for (bool v6 : {false, true})
    for (const std::string& a : node.PoolIPs(v6)) out.push_back(hostPort(a, v6, port));
  return out;
}

std::string nginxListenSignature(const state::NodeState& node, const std::vector<state::Domain>& domains,
                                 const std::vector<state::Domain>& servable, const AccountTable& accounts,
                                 const Bindings& bindings) {
  std::vector<std::string> lines = {"default"};
  for (std::string& s : sharedListen(node, 80)) lines.push_back(std::move(s));
  for (const webapps::webappSite& h : webapps::webappsSites(node, domains, accounts)) {
    lines.push_back(h.Host + ":" + joinComma(h.Listen));
    if (h.SSL) lines.push_back(h.Host + ":" + joinComma(h.ListenSSL));
  }
  for (const state::Domain& site : servable) {
    // A site without its account adds no line, so editing it leaves the text unchanged.
    if (!accounts.count(site.Account)) continue;
    domainBinding b = bindings.For(site);
    lines.push_back(site.Name + ":" + joinComma(nginxListen(b, 80, false)));
    if (site.SSL) lines.push_back(site.Name + ":" + joinComma(nginxListen(b, 443, true)));
  }
  // Sorting makes the text independent of record order, so reordering domains does not count as a
  // change.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

std::string nginxListenSignature(const state::NodeState& node, const std::vector<state::Domain>& servable,
                                 const AccountTable& accounts) {
  return nginxListenSignature(node, servable, servable, accounts, Bindings(node, accounts, servable));
}

}  // namespace kelvra::web
