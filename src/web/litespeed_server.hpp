// LiteSpeed's server-wide file: its fixed settings, the virtual-host list the
// LiteSpeed reconcile rendered, and the listeners computed from the node's
// addresses and each site's binding. OpenLiteSpeed reads the plain-text form
// (conf/httpd_config.conf), LiteSpeed Enterprise the XML form
// (conf/httpd_config.xml). Pure functions of the records given.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/record.hpp"
#include "mailsec/mtasts.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "web/listen.hpp"
#include "webapps/served.hpp"

namespace kelvra::web {

inline constexpr std::string_view kLiteSpeedConfTemplate = "litespeed/httpd_config.conf.tmpl";
inline constexpr std::string_view kLiteSpeedXMLTemplate = "litespeed/httpd_config.xml.tmpl";

// One entry of the server's virtual-host list.
struct litespeedVhost {
  std::string Name;        // a domain, a host name or "_default"
  std::string Root;        // ends in "/"
  std::string ConfigFile;  // the rendered vhost file
  int64_t SetUIDMode = 0;  // 2: PHP runs as the document root's owner
};
KV_RECORD(litespeedVhost, KV_FIELD(Name, ""), KV_FIELD(Root, ""), KV_FIELD(ConfigFile, ""), KV_FIELD(SetUIDMode, ""));

struct litespeedMap {
  std::string Vhost;
  std::string Domains;  // joined by ", "; "*" is the listener's catch-all
};
KV_RECORD(litespeedMap, KV_FIELD(Vhost, ""), KV_FIELD(Domains, ""));

struct litespeedListener {
  std::string Name;
  std::string Address;  // host:port
  bool Secure = false;
  std::string KeyFile, CertFile;  // the default certificate of a secure listener
  std::vector<litespeedMap> Maps;
};
KV_RECORD(litespeedListener, KV_FIELD(Name, ""), KV_FIELD(Address, ""), KV_FIELD(Secure, ""), KV_FIELD(KeyFile, ""),
          KV_FIELD(CertFile, ""), KV_FIELD(Maps, ""));

struct litespeedAddress {
  std::string host;  // an address, or "ANY"
  bool wildcard = false;
  bool dedicated = false;
  bool operator==(const litespeedAddress&) const = default;
};

// The shared IPv4 then IPv6 addresses, then the dedicated ones, then
// 127.0.0.1; or the single wildcard "ANY" when the node has none.
std::vector<litespeedAddress> litespeedAddresses(const state::NodeState& node);

// The listeners of every address: "http-<i>" always, "https-<i>" when it has
// a map and a certificate. `websites` are the served sites by name, `mtaSts`
// the policy hosts by mail domain, `webapps` the served application hosts.
std::vector<litespeedListener> litespeedListeners(const state::NodeState& node, const AccountTable& accounts,
                                                  const std::map<std::string, state::Domain>& websites,
                                                  const std::vector<state::Domain>& domains,
                                                  const std::map<std::string, mailsec::mtaStsSite>& mtaSts,
                                                  const std::vector<webapps::webappSite>& webapps);

// "host:port", or "[host]:port" for an IPv6 host.
std::string joinHostPort(std::string_view host, int port);

// The table's records ordered by name (byte order).
std::vector<state::Domain> sortedDomains(const std::map<std::string, state::Domain>& table);

// The administrator's mailbox of the server file: the node's acme_email
// trimmed, else root@<hostname>.
std::string litespeedAdminEmail(const state::NodeState& node);

// The firewall's part of the Enterprise form.
struct litespeedWAF {
  bool On = false;
  std::string Include, AuditLog, DefaultAction;
};
KV_RECORD(litespeedWAF, KV_FIELD(On, ""), KV_FIELD(Include, ""), KV_FIELD(AuditLog, ""), KV_FIELD(DefaultAction, ""));

// The template data of the server file.
struct litespeedServerValues {
  litespeedWAF WAF;
  std::string Hostname;
  std::string AdminEmail;
  std::string LogDir;
  bool LSCache = false;
  bool QUIC = true;
  std::string MaxBodySize;
  std::string CacheDir;
  std::vector<litespeedVhost> Vhosts;
  std::vector<litespeedListener> Listeners;
};
KV_RECORD(litespeedServerValues, KV_FIELD(WAF, ""), KV_FIELD(Hostname, ""), KV_FIELD(AdminEmail, ""),
          KV_FIELD(LogDir, ""), KV_FIELD(LSCache, ""), KV_FIELD(QUIC, ""), KV_FIELD(MaxBodySize, ""),
          KV_FIELD(CacheDir, ""), KV_FIELD(Vhosts, ""), KV_FIELD(Listeners, ""));

litespeedServerValues litespeedServerData(const state::NodeState& node, std::vector<litespeedVhost> vhosts,
                                          std::vector<litespeedListener> listeners);

// The edition's template of the server file.
std::string_view litespeedServerTemplate(const state::NodeState& node);

}  // namespace kelvra::web
