// The shared web applications (webmail and phpMyAdmin) as the web servers
// serve them: whether they are served, on which hosts, the values of their
// virtual hosts, and the PHP pool they run in.
//
// The hosts are webmail.<domain> for every domain whose mail this node
// delivers, and the node's own name once it has a certificate.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/account.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "webapps/settings.hpp"

namespace kelvra::webapps {

// One PHP-FPM pool to render: the pools of accounts and sites, and the pool
// of the shared web applications, share this record.
struct phpPool {
  std::string Name;     // account, account.site, or kelvra-webapps
  std::string Account;  // the system user it runs as
  std::string Ver;      // series key without a dot ("84")
  std::string Domain;   // the site of a site's own pool, else ""
  std::map<std::string, std::string> Settings;  // php.ini settings through the pool file
  std::map<std::string, std::string> Startup;   // settings read at interpreter start
  std::vector<std::string> Extensions;          // lower case, sorted
};
KV_RECORD(phpPool, KV_FIELD(Name, ""), KV_FIELD(Account, ""), KV_FIELD(Ver, ""), KV_FIELD(Domain, ""),
          KV_FIELD(Settings, ""), KV_FIELD(Startup, ""), KV_FIELD(Extensions, ""));

// One host that serves the web applications.
struct webappSite {
  std::string Domain;
  std::string Host;
  std::string Webmail;      // the chosen client, "" for none
  std::string WebmailRoot;
  bool SSL = false;
  std::string CertDir;
  std::vector<std::string> Listen;     // nginx listen values, port 80
  std::vector<std::string> ListenSSL;  // nginx listen values, port 443
  std::string Addr80;                  // Apache VirtualHost addresses
  std::string Addr443;
};
KV_RECORD(webappSite, KV_FIELD(Domain, ""), KV_FIELD(Host, ""), KV_FIELD(Webmail, ""), KV_FIELD(WebmailRoot, ""),
          KV_FIELD(SSL, ""), KV_FIELD(CertDir, ""), KV_FIELD(Listen, ""), KV_FIELD(ListenSSL, ""),
          KV_FIELD(Addr80, ""), KV_FIELD(Addr443, ""));

// The values of the web applications' virtual hosts. The web server step
// sets WAFOff for the Apache copy, and HTTP2Directive for the nginx copy when
// the installed nginx takes "http2 on;" rather than the listen flag.
struct webappsVhostValues {
  std::vector<webappSite> Sites;
  bool PHPMyAdmin = false;
  std::string PHPSocket;
  std::string LogDir;
  std::string ACMEWebroot;
  int64_t MaxUploadMB = 0;
  int64_t MaxUploadBytes = 0;
  std::string AppsDir;
  std::string PrivateRe;
  bool WAFOff = false;
  bool HTTP2Directive = false;
};
KV_RECORD(webappsVhostValues, KV_FIELD(Sites, ""), KV_FIELD(PHPMyAdmin, ""), KV_FIELD(PHPSocket, ""),
          KV_FIELD(LogDir, ""), KV_FIELD(ACMEWebroot, ""), KV_FIELD(MaxUploadMB, ""), KV_FIELD(MaxUploadBytes, ""),
          KV_FIELD(AppsDir, ""), KV_FIELD(PrivateRe, ""), KV_FIELD(WAFOff, ""),
          KV_FIELD(HTTP2Directive, ""));

using AccountTable = std::map<std::string, state::Account>;

// The records the hosts are worked out from: every domain, in listing
// order, and the accounts by user name. The store's errors.
struct SiteRecords {
  std::vector<state::Domain> Domains;
  AccountTable Accounts;
};
base::Result<SiteRecords> loadSiteRecords();

// How the web server writes its listen values over the node's shared
// address pool, with no default server: nginx's for a port with or without
// TLS, and Apache's address list. The web role fills these at start-up;
// empty ones give no values.
struct PoolListen {
  std::vector<std::string> (*nginx)(const state::NodeState& node, int port, bool tls) = nullptr;
  std::string (*apache)(const state::NodeState& node, int port) = nullptr;
};
PoolListen& poolListen();

// Whether the leaf of <certDir>/fullchain.pem names the host under the
// X.509 host-name rules, wildcards included; its dates are not looked at.
bool certificateCoversHost(const std::string& certDir, const std::string& host);

// The hosts that serve them, sorted by host name; empty when neither is on.
// `websites` in their listing order.
std::vector<webappSite> webappsSites(const state::NodeState& node, const std::vector<state::Domain>& websites,
                                     const AccountTable& accounts);
// The template values of their virtual hosts.
base::Result<webappsVhostValues> webappsVhostData(const state::NodeState& node,
                                                  const std::vector<state::Domain>& websites,
                                                  const AccountTable& accounts);
// The pool they run in.
phpPool webappsPool(const state::NodeState& node);

// The values of one host's LiteSpeed virtual host. Every host names the same
// external application, so LiteSpeed runs one interpreter for them all.
struct webappsLiteSpeedValues {
  bool WAFOn = false;
  std::string Host;
  bool SSL = false;
  std::string CertDir;
  std::string Docroot;
  std::string AppsDir;
  std::string WebmailRoot;
  bool Webmail = false;
  bool PHPMyAdmin = false;
  std::string App;
  std::string PHPBinary;
  std::string PHPIniDir;
  int64_t MaxChildren = 0;
  int64_t TasksMax = 0;
  std::vector<std::string> PMADenied;  // phpMyAdmin directories never served
  std::string PrivateRe;
  std::string LogDir;
  std::string ACMEWebroot;
};
KV_RECORD(webappsLiteSpeedValues, KV_FIELD(WAFOn, ""), KV_FIELD(Host, ""), KV_FIELD(SSL, ""), KV_FIELD(CertDir, ""),
          KV_FIELD(Docroot, ""), KV_FIELD(AppsDir, ""), KV_FIELD(WebmailRoot, ""), KV_FIELD(Webmail, ""),
          KV_FIELD(PHPMyAdmin, ""), KV_FIELD(App, ""), KV_FIELD(PHPBinary, ""), KV_FIELD(PHPIniDir, ""),
          KV_FIELD(MaxChildren, ""), KV_FIELD(TasksMax, ""), KV_FIELD(PMADenied, ""), KV_FIELD(PrivateRe, ""),
          KV_FIELD(LogDir, ""), KV_FIELD(ACMEWebroot, ""));
webappsLiteSpeedValues webappsLiteSpeedData(const state::NodeState& node, const std::string& iniDir,
                                            const webappSite& host);
// The applications' kelvra.ini under LiteSpeed: the log lines, then the
// pool's settings by name.
std::string webappsLiteSpeedIni(const state::NodeState& node);

}  // namespace kelvra::webapps
