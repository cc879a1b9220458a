/*
 * Works out which hosts serve webmail and phpMyAdmin and turns node, domain and account records
 * into values for the web server templates. The records are loaded first, the host list is built
 * from them, and then either the whole list goes into one set of virtual host values or a single
 * host is turned into LiteSpeed values. Both routes take their PHP settings from the same pool
 * record. The listen hooks are shared by the whole process and must be filled before hosts are
 * built, or the hosts carry no listen values.
 */
#include "webapps/served.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "base/paths.hpp"
#include "ssl/store.hpp"
#include "state/php.hpp"
#include "webapps/converge.hpp"

namespace kelvra::webapps {

namespace {

// Goes out as 128 and as 134217728 bytes (128 * 1024 * 1024). The pool settings below write the
// same limit separately as "128M", so the two have to change together.
constexpr int64_t kMaxUploadMB = 128;
constexpr const char* kAppsDir = "/srv/kelvra/webapps/apps";
constexpr const char* kACMEWebroot = "/var/lib/kelvra/acme";
// The webmail clients' trees that are never served.
constexpr const char* kPrivateRe = "(data|logs|config|temp|snappymail/v/[0-9.]+/app)";

// A host with its webmail and the listen values of the shared pool.
webappSite hostOf(const state::NodeState& node, const std::string& domain, const std::string& host,
                  const std::string& webmail, const std::string& certDir) {
  const PoolListen& listen = poolListen();
  webappSite s{.Domain = domain, .Host = host, .Webmail = webmail,
               .WebmailRoot = webmail.empty() ? "" : webmailDocroot(webmail), .CertDir = certDir};
  if (listen.nginx) {
    s.Listen = listen.nginx(node, 80, false);
    s.ListenSSL = listen.nginx(node, 443, true);
  }
  if (listen.apache) {
    s.Addr80 = listen.apache(node, 80);
    s.Addr443 = listen.apache(node, 443);
  }
  return s;
}

}  // namespace

base::Result<SiteRecords> loadSiteRecords() {
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  auto accounts = state::ListAccounts();
  if (!accounts) return base::Fail(accounts.error());
  SiteRecords r{.Domains = std::move(*domains)};
  // Moving is only a cast until the entry is built, and a pair builds its key first, so the name
  // is copied before the account is emptied. A user name listed twice keeps its first account.
  for (state::Account& a : *accounts) r.Accounts.emplace(a.Username, std::move(a));
  return r;
}

PoolListen& poolListen() {
  static PoolListen hooks;
  return hooks;
}

// A leaf that cannot be read counts as not covering the host, so the caller leaves TLS off instead
// of failing.
bool certificateCoversHost(const std::string& certDir, const std::string& host) {
  auto leaf = ssl::leafCertificate(paths::At(certDir + "/fullchain.pem"));
  return leaf && leaf->VerifyHostname(host);
}

std::vector<webappSite> webappsSites(const state::NodeState& node, const std::vector<state::Domain>& websites,
                                     const AccountTable& accounts) {
  std::vector<webappSite> out;
  if (!node.WebappsEnabled()) return out;
  bool nodeNamed = false;
  for (const state::Domain& d : websites) {
    // Noted ahead of the filter, so a domain with the node's name keeps the node's own host out
    // even when it gets no webmail host itself.
    if (d.Name == node.Hostname) nodeNamed = true;
    if (!accounts.count(d.Account) || d.Mail != "local") continue;
    webappSite s = hostOf(node, d.Name, "webmail." + d.Name, node.WebmailFor(&d), "/etc/kelvra/ssl/" + d.Name);
    // The domain's certificate must also name the webmail host: one for example.org alone leaves
    // webmail.example.org without TLS, while one with *.example.org turns it on.
    s.SSL = d.SSL && certificateCoversHost(s.CertDir, s.Host);
    out.push_back(std::move(s));
  }
  const std::string nodeDir = "/etc/kelvra/ssl/" + node.Hostname;
  struct stat st {};
  // For the node's own name the presence of the certificate file decides, and TLS is then on.
  if (!node.Hostname.empty() && !nodeNamed && ::stat(paths::At(nodeDir + "/fullchain.pem").c_str(), &st) == 0) {
    webappSite s = hostOf(node, node.Hostname, node.Hostname, node.Webapps.Webmail, nodeDir);
    s.SSL = true;
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const webappSite& a, const webappSite& b) { return a.Host < b.Host; });
  return out;
}

base::Result<webappsVhostValues> webappsVhostData(const state::NodeState& node,
                                                  const std::vector<state::Domain>& websites,
                                                  const AccountTable& accounts) {
  webappsVhostValues v;
  v.Sites = webappsSites(node, websites, accounts);
  v.PHPMyAdmin = node.PHPMyAdminEnabled();
  phpPool pool = webappsPool(node);
  // Derived from the pool's own name and series, so a change of PHP version moves the socket along
  // with the pool.
  v.PHPSocket = state::PHPSocketFor(pool.Name, pool.Ver);
  v.LogDir = "/var/log/kelvra";
  v.ACMEWebroot = kACMEWebroot;
  v.MaxUploadMB = kMaxUploadMB;
  v.MaxUploadBytes = kMaxUploadMB * 1024 * 1024;
  v.AppsDir = kAppsDir;
  v.PrivateRe = kPrivateRe;
  return v;
}

// The session directory lies under an open_basedir entry; moving it elsewhere would need that list
// extended, or PHP could not open its sessions.
phpPool webappsPool(const state::NodeState& node) {
  phpPool p;
  p.Name = p.Account = "kelvra-webapps";
  p.Ver = node.WebappsPHP();
  p.Settings = {
      {"memory_limit", "512M"},
      {"session.gc_maxlifetime", "86400"},
      {"upload_max_filesize", "128M"},
      {"post_max_size", "128M"},
      {"session.save_path", "/var/lib/kelvra/webapps/sessions"},
      {"open_basedir",
       "/srv/kelvra/webapps:/var/lib/kelvra/webapps:/var/log/kelvra/webapps:/tmp:/usr/share/php:/run/mysqld"},
  };
  return p;
}

webappsLiteSpeedValues webappsLiteSpeedData(const state::NodeState& node, const std::string& iniDir,
                                            const webappSite& host) {
  const auto registry = state::PHPRegistryFor("lsphp");
  auto build = registry.find(webappsSeries(node));
  // A series with no LiteSpeed build falls back to the node's default; when that is missing too,
  // PHPBinary stays empty.
  if (build == registry.end()) build = registry.find(node.DefaultPHP);
  webappsLiteSpeedValues v;
  v.WAFOn = node.WAF.Enabled() && node.LiteSpeed.Enterprise();
  v.Host = host.Host;
  v.SSL = host.SSL;
  v.CertDir = host.CertDir;
  v.Docroot = "/srv/kelvra/webapps/docroot";
  v.AppsDir = kAppsDir;
  v.WebmailRoot = host.WebmailRoot;
  v.Webmail = !host.Webmail.empty();
  v.PHPMyAdmin = node.PHPMyAdminEnabled();
  v.App = "lsphp-kelvra-webapps";
  if (build != registry.end()) v.PHPBinary = build->second.Binary;
  v.PHPIniDir = iniDir;
  v.MaxChildren = 8;
  v.TasksMax = 100;
  v.PMADenied = {"setup", "examples", "sql", "libraries", "templates"};
  v.PrivateRe = kPrivateRe;
  v.LogDir = "/var/log/kelvra/webapps";
  v.ACMEWebroot = kACMEWebroot;
  return v;
}

std::string webappsLiteSpeedIni(const state::NodeState& node) {
  std::string out = "; Kelvra — generated by kelvctl.\nerror_log=/var/log/kelvra/webapps/php.error.log\nlog_errors=On\n";
  // The loop's reference to Settings keeps the temporary pool alive until it ends. The map is
  // sorted, so the first line written is memory_limit=512M and equal settings give identical text.
  for (const auto& [name, value] : webappsPool(node).Settings) out += name + "=" + value + "\n";
  return out;
}

}  // namespace kelvra::webapps
