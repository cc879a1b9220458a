// LiteSpeed's whole configuration, rendered from the node's state: one
// virtual host per website, per MTA-STS policy host and per web-application
// host, the catch-all "_default", one PHP ini file per uncaged website, and
// last the server file with its virtual-host list and listeners. Both
// editions are served from one site model; OpenLiteSpeed reads the
// plain-text form (".conf"), LiteSpeed Enterprise the XML form (".xml").
//
// The render directory holds exactly the files of the last pass; the
// caller tests the result with LiteSpeed's own rule and restarts only when
// something changed. Runs inside the web reconcile, under the node lock.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "state/php.hpp"
#include "state/php_policy.hpp"
#include "sys/files.hpp"
#include "web/litespeed_server.hpp"
#include "web/seams.hpp"
#include "web/vhosts.hpp"

namespace kelvra::web {

struct lsphpPlan;

inline constexpr std::string_view kLiteSpeedVhostConf = "litespeed/vhost.conf.tmpl";
inline constexpr std::string_view kLiteSpeedVhostXML = "litespeed/vhost.xml.tmpl";
inline constexpr std::string_view kLiteSpeedWebappsConf = "litespeed/webapps.conf.tmpl";
inline constexpr std::string_view kLiteSpeedWebappsXML = "litespeed/webapps.xml.tmpl";
// The ini directory of the web applications, spared by the pruning.
inline constexpr std::string_view kWebappsIniName = "_webapps";

// The firewall's values of one virtual host.
struct litespeedVhostWAF {
  bool On = false;
  bool Disable = false;
  std::string Include;
  std::string Mode;
};
KV_RECORD(litespeedVhostWAF, KV_FIELD(On, ""), KV_FIELD(Disable, ""), KV_FIELD(Include, ""), KV_FIELD(Mode, ""));

// A protected folder as LiteSpeed names it. URI is the folder as stored (the
// XML form escapes it); PlainURI is the plain form's context, which must be
// one word (litespeedContextURI).
struct litespeedRealm {
  std::string URI;
  std::string PlainURI;
  std::string Realm;
  std::string File;
  std::string Context;
};
KV_RECORD(litespeedRealm, KV_FIELD(URI, ""), KV_FIELD(PlainURI, ""), KV_FIELD(Realm, ""), KV_FIELD(File, ""),
          KV_FIELD(Context, ""));

// The template data of a website's, an MTA-STS host's or the catch-all's
// virtual host.
struct litespeedVhostValues {
  std::string Domain;
  std::string Docroot;
  std::vector<std::string> Redirects;
  std::string RedirectTarget;
  std::string RedirectHostRe;
  std::vector<litespeedRealm> Protected;
  std::optional<litespeedRealm> ProtectedRoot;
  std::vector<litespeedRealm> ProtectedAll;
  std::string PHPBinary;
  int64_t MaxChildren = 1;
  int64_t TasksMax = 10;
  std::string PHPIniDir;
  bool Caged = false;
  std::string SocketAddr;
  litespeedVhostWAF WAF;
  std::vector<std::string> WAFNoCache;
  bool SSL = false;
  std::string CertDir;
  bool Suspended = true;
  std::string ACMEWebroot;
  std::string PagesDir;
  std::string LogDir;
  bool LSCache = false;
  std::string IndexFile;
  std::string SuspendedPage;
  bool Serve503 = false;
  int64_t RetryAfter = 3600;
};
KV_RECORD(litespeedVhostValues, KV_FIELD(Domain, ""), KV_FIELD(Docroot, ""), KV_FIELD(Redirects, ""),
          KV_FIELD(RedirectTarget, ""), KV_FIELD(RedirectHostRe, ""), KV_FIELD(Protected, ""),
          KV_FIELD(ProtectedRoot, ""), KV_FIELD(ProtectedAll, ""), KV_FIELD(PHPBinary, ""),
          KV_FIELD(MaxChildren, ""), KV_FIELD(TasksMax, ""), KV_FIELD(PHPIniDir, ""), KV_FIELD(Caged, ""),
          KV_FIELD(SocketAddr, ""), KV_FIELD(WAF, ""), KV_FIELD(WAFNoCache, ""), KV_FIELD(SSL, ""),
          KV_FIELD(CertDir, ""), KV_FIELD(Suspended, ""), KV_FIELD(ACMEWebroot, ""), KV_FIELD(PagesDir, ""),
          KV_FIELD(LogDir, ""), KV_FIELD(LSCache, ""), KV_FIELD(IndexFile, ""), KV_FIELD(SuspendedPage, ""),
          KV_FIELD(Serve503, ""), KV_FIELD(RetryAfter, ""));

// What one pass has rendered so far; every step adds to it.
struct litespeedPass {
  std::string ext;                        // ".conf" or ".xml"
  std::string vhostTemplate;              // the edition's site template
  std::set<std::string> rendered;         // file names of the render directory
  std::set<std::string> iniKeep{"_pools"};  // names of the ini directory
  std::vector<litespeedVhost> vhosts;     // the server's virtual-host list
  bool changed = false;
};
litespeedPass litespeedPassFor(const state::NodeState& node);

// Renders everything for the servable `domains`, the web applications'
// hosts from every domain record (`records`); `changed` when any file was
// written or removed.
sys::ChangeResult reconcileLiteSpeed(opreg::Ctx& ctx, const state::NodeState& node,
                                     const std::vector<state::Domain>& records,
                                     const std::vector<state::Domain>& domains, const AccountTable& accounts,
                                     const lsphpPlan* plan);

// The web-application step: the applications' ini file and one virtual host
// per host that is not a website of the pass. Returns the hosts served.
base::Result<std::vector<webapps::webappSite>> renderLiteSpeedWebapps(opreg::Ctx& ctx, const state::NodeState& node,
                                                                      const std::vector<state::Domain>& domains,
                                                                      const AccountTable& accounts,
                                                                      litespeedPass& pass);

// The data of a website's virtual host; `socket` is the caged PHP's socket
// path ("" when not caged or suspended), `caged` whether a plan is in force.
litespeedVhostValues litespeedSiteData(const state::NodeState& node, const state::Domain& site,
                                       const state::Account& account, const siteVhost& v,
                                       const state::PHPVersion& build, bool caged, const std::string& socket);
// The data of an MTA-STS host's and of the catch-all's.
litespeedVhostValues litespeedMTASTSData(const mailsec::mtaStsSite& host);
litespeedVhostValues litespeedDefaultData();

// Writes the website's kelvra.ini under the ini directory and keeps its name.
base::Error renderLiteSpeedSiteIni(const state::Domain& domain, bool suspended, const state::PHPPolicy& policy,
                                   std::set<std::string>& keep, bool& changed, const state::PHPVersion& version);

// Removes each file of the render directory whose name (less a ".txt"
// ending) is not in `keep`; an empty set removes every file.
sys::ChangeResult pruneLiteSpeedRenderDir(const std::set<std::string>& keep);

// "lshttpd -t": the [ERROR] lines of its output fail it, whatever its exit
// status; a test that could not run, or was ended by a signal or its time
// limit, fails with that.
base::Error litespeedConfigTest();
std::vector<std::string> litespeedErrors(std::string_view output);

// The render directory, the cache, LiteSpeed's runtime and the site logs.
base::Error ensureLiteSpeedDirs();

// The names, each regular-expression quoted, joined by "|".
std::string hostAlternation(const std::vector<std::string>& names);
// The plain form's context of a folder URI: as it stands when made only of
// [A-Za-z0-9._~@+/-], else "exp:^" and the quoted URI, each blank or
// control byte as \xNN, so the line carries it as one word.
std::string litespeedContextURI(std::string_view uri);

}  // namespace kelvra::web
