// On which local addresses and ports a website's virtual host listens, in
// nginx's and Apache's syntax, and the one-text summary of every nginx listen
// line whose change makes nginx restart rather than reload.
//
// A site listens on its own address when the node owns it, else on the first
// address up its account's owner chain that the node owns, else on every
// shared address (state::IPLadder). Pure functions of the records given: no
// file access, no locking.
#pragma once

#include <deque>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/ip_ladder.hpp"
#include "state/node.hpp"

namespace kelvra::web {

// Accounts by user name.
using AccountTable = std::map<std::string, state::Account>;

// One site's listen choice. Both lists empty: every address of the port.
struct domainBinding {
  std::vector<std::string> ipv4;         // without port
  std::vector<std::string> ipv6;         // without brackets or port
  std::set<std::string> defaultServer;   // addresses where the site is nginx's default server
  std::vector<std::string> foreign;      // the site's own addresses the node does not have

  bool operator==(const domainBinding&) const = default;
};

// The binding of `site`; `websites` are weighed for default_server on
// dedicated addresses (the first by name wins; an empty list makes the site
// the default everywhere).
domainBinding bindingFor(const state::NodeState& node, const AccountTable& accounts, const state::Domain& site,
                         const std::vector<state::Domain>& websites);

// Computes many bindings over one list of websites, finding each dedicated
// address's default server once. Holds references to its arguments.
class Bindings {
 public:
  Bindings(const state::NodeState& node, const AccountTable& accounts, const std::vector<state::Domain>& websites);
  domainBinding For(const state::Domain& site) const;

 private:
  // The name that sorts first among the websites effective on `address`,
  // or "" when none is.
  const std::string& firstOn(const std::string& address) const;
  // What a site's binding takes from IPLadder's Listen and Effective and
  // from the node's addresses, worked out once for all the sites alike in
  // what those read of a site: its own addresses and its account.
  struct ladderAnswer {
    std::string own4, own6;
    domainBinding binding;  // without default servers
    std::vector<std::string> dedicated;  // the listen addresses that are dedicated ones
    std::string effective4, effective6;
  };
  const ladderAnswer& ladderFor(const state::Domain& site) const;

  const state::NodeState& node_;
  const AccountTable& accounts_;
  const std::vector<state::Domain>& websites_;
  state::IPLadder ladder_;
  mutable bool indexed_ = false;
  mutable std::map<std::string, std::string, std::less<>> first_;
  // By account, the answers for each pair of own addresses its sites have
  // (a deque: an answer stays where it is while more are added). Hashed: a
  // pass asks it three times a site.
  mutable std::unordered_map<std::string, std::deque<ladderAnswer>> ladderAnswers_;
};

// Values of nginx "listen" lines: "192.0.2.7:443 ssl default_server",
// "[2001:db8::7]:80"; "80" and "[::]:80" for an empty binding.
std::vector<std::string> nginxListen(const domainBinding& b, int port, bool tls);
// The address text of an Apache VirtualHost: "192.0.2.7:443 [2001:db8::7]:443", or "*:80".
std::string apacheAddr(const domainBinding& b, int port);
// The listen values of the node's shared address pool as a binding with no
// default server (the hosts of the shared web applications listen there).
std::vector<std::string> poolNginxListen(const state::NodeState& node, int port, bool tls);
std::string poolApacheAddr(const state::NodeState& node, int port);
// The shared pool as "addr:port" texts, IPv4 then bracketed IPv6, in list order.
std::vector<std::string> sharedListen(const state::NodeState& node, int port);

// Every nginx listen line in one text: "default", the shared pool, each
// web-application host (from every domain record, `domains`) and each
// servable site whose account exists, one line each (a second one with
// TLS), sorted, joined by newlines. `bindings` are over the servable
// records (the pass's own, whose answers it reuses).
std::string nginxListenSignature(const state::NodeState& node, const std::vector<state::Domain>& domains,
                                 const std::vector<state::Domain>& servable, const AccountTable& accounts,
                                 const Bindings& bindings);
// The same where every domain record is a servable site.
std::string nginxListenSignature(const state::NodeState& node, const std::vector<state::Domain>& servable,
                                 const AccountTable& accounts);

}  // namespace kelvra::web
