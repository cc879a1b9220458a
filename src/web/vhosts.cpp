/*
 * Builds the nginx and Apache virtual hosts of one site and queues them for writing.
 * renderSiteVhosts finds the account and has siteVhostOf settle the facts that depend on the site
 * and account, such as names, redirects, suspension and listen addresses. nginxVhostText and
 * apacheVhostText then copy these into the record their template reads. Texts go through the
 * caller's write batch, nginx first, and the first failure ends the site's rendering.
 */
#include "web/vhosts.hpp"

#include "web/backend.hpp"

#include <algorithm>

#include "base/paths.hpp"
#include "sys/render.hpp"
#include "waf/waf.hpp"
#include "web/backend.hpp"
#include "web/php_guard.hpp"

namespace kelvra::web {

namespace {

// In seconds, as HTTP's Retry-After header counts them: one hour, for both servers.
constexpr int64_t kRetryAfter = 3600;

// What the nginx template can read. A new field belongs in three places: here, in the KV_RECORD
// list below and in nginxVhostText.
struct nginxVhostValues {
  std::string Domain;
  std::vector<std::string> Names;
  std::vector<std::string> Redirects;
  std::string RedirectTarget;
  std::string Docroot;
  std::string PHPSocket;
  bool SSL = false;
  std::string CertDir;
  bool Hybrid = false;
  std::string Backend;  // Apache behind nginx, "127.0.0.80:81"
  bool Suspended = false;
  std::string ACMEWebroot;
  std::string PagesDir;
  std::string SuspendedPage;
  int64_t RetryAfter = 0;
  std::string LogDir;
  std::vector<protectedBlock> Protected;
  std::optional<protectedBlock> ProtectedRoot;
  std::vector<std::string> Listen;
  std::vector<std::string> ListenSSL;
  std::string WAFEngine;
  std::string WAFInclude;
  bool HTTP2Directive = true;
};
KV_RECORD(nginxVhostValues, KV_FIELD(Domain, ""), KV_FIELD(Names, ""), KV_FIELD(Redirects, ""),
          KV_FIELD(RedirectTarget, ""), KV_FIELD(Docroot, ""), KV_FIELD(PHPSocket, ""), KV_FIELD(SSL, ""),
          KV_FIELD(CertDir, ""), KV_FIELD(Hybrid, ""), KV_FIELD(Backend, ""), KV_FIELD(Suspended, ""),
          KV_FIELD(ACMEWebroot, ""), KV_FIELD(PagesDir, ""), KV_FIELD(SuspendedPage, ""), KV_FIELD(RetryAfter, ""),
          KV_FIELD(LogDir, ""), KV_FIELD(Protected, ""), KV_FIELD(ProtectedRoot, ""), KV_FIELD(Listen, ""),
          KV_FIELD(ListenSSL, ""),
          KV_FIELD(WAFEngine, ""), KV_FIELD(WAFInclude, ""), KV_FIELD(HTTP2Directive, ""));

// Describes one VirtualHost block, not the whole file: apacheVhostText renders the template
// several times with one record and changes Addr, RedirectTarget and SSLEngine in between.
struct apacheVhostValues {
  std::string Domain;
  std::vector<std::string> Aliases;
  std::string Addr;
  std::vector<std::string> Redirects;
  std::string RedirectTarget;
  std::string Docroot;
  std::string PHPSocket;
  std::string PHPHandler;  // what the guard lets through: the pool's socket
  std::string PHPGuard;    // the guard's script
  std::string CertDir;
  bool Hybrid = false;
  bool Suspended = false;
  std::string ACMEWebroot;
  std::string PagesDir;
  std::string SuspendedPage;
  int64_t RetryAfter = 0;
  std::string LogDir;
  bool SSLEngine = false;
  std::vector<protectedBlock> Protected;
  std::string WAFInclude;
};
KV_RECORD(apacheVhostValues, KV_FIELD(Domain, ""), KV_FIELD(Aliases, ""), KV_FIELD(Addr, ""), KV_FIELD(Redirects, ""),
          KV_FIELD(RedirectTarget, ""), KV_FIELD(Docroot, ""), KV_FIELD(PHPSocket, ""), KV_FIELD(PHPHandler, ""),
          KV_FIELD(PHPGuard, ""), KV_FIELD(CertDir, ""), KV_FIELD(Hybrid, ""), KV_FIELD(Suspended, ""),
          KV_FIELD(ACMEWebroot, ""), KV_FIELD(PagesDir, ""),
          KV_FIELD(SuspendedPage, ""), KV_FIELD(RetryAfter, ""), KV_FIELD(LogDir, ""), KV_FIELD(SSLEngine, ""),
          KV_FIELD(Protected, ""), KV_FIELD(WAFInclude, ""));

// Depends on the site's own name only, so aliases share its directory. It is filled in for sites
// without TLS too and says nothing about whether the directory exists.
std::string certDir(const state::Domain& site) { return "/etc/kelvra/ssl/" + site.Name; }

}  // namespace

siteVhost siteVhostOf(const state::NodeState& node, const state::Domain& site, const state::Account& account,
                      const AccountTable& table, const Bindings& bindings) {
  const Seams& hooks = Hooks();
  siteVhost v;
  // Any state other than "active", even an empty one, counts as suspended.
  v.suspended = account.State != "active";
  v.binding = bindings.For(site);
  std::vector<std::string> redirecting;
  // Both branches are vectors of the same type, so the expression yields a reference and push_back
  // changes the chosen vector, not a copy.
  for (const state::DomainAlias& a : site.Aliases) (a.Redirect ? redirecting : v.served).push_back(a.Name);
  if (!v.suspended) v.redirects = redirecting;
  v.names.push_back(site.Name);
  v.names.insert(v.names.end(), v.served.begin(), v.served.end());
  if (site.Wildcard) v.names.push_back("*." + site.Name);
  if (v.suspended) v.names.insert(v.names.end(), redirecting.begin(), redirecting.end());
  v.redirectTarget = (site.SSL ? "https://" : "http://") + site.Name;
  // A suspended site gets no password folders, so the slot is only ever asked with suspended
  // false.
  if (!v.suspended && hooks.protectedRenderFor) v.protect = hooks.protectedRenderFor(site, v.suspended);
  v.pages = hooks.pagesFor ? hooks.pagesFor(account, table)
                           : sitePages{"/var/lib/kelvra/pages/brands/default", "suspended.html"};
  (void)node;
  return v;
}

base::Result<std::string> nginxVhostText(const state::NodeState& node, const state::Domain& site,
                                         const siteVhost& v, bool hybrid, bool http2Directive) {
  nginxVhostValues n;
  n.Domain = site.Name;
  n.Names = v.names;
  n.Redirects = v.redirects;
  n.RedirectTarget = v.redirectTarget;
  n.Docroot = site.Docroot();
  n.PHPSocket = site.PHPSocket();
  n.SSL = site.SSL;
  n.CertDir = certDir(site);
  n.Hybrid = hybrid;
  if (hybrid) n.Backend = apacheBackend();
  n.Suspended = v.suspended;
  n.ACMEWebroot = kACMEWebroot;
  n.PagesDir = v.pages.Dir;
  n.SuspendedPage = v.pages.SuspendedPage;
  n.RetryAfter = kRetryAfter;
  n.LogDir = kLogDir;
  // nginx takes the whole-site block apart from the others; Apache gets one list with that block
  // last.
  n.Protected = v.protect.Others;
  n.ProtectedRoot = v.protect.Root;
  n.Listen = nginxListen(v.binding, 80, false);
  // Filled even when the site has no TLS; n.SSL alone tells the template which case it is.
  n.ListenSSL = nginxListen(v.binding, 443, true);
  n.WAFEngine = waf::modsec3VhostEngine(node, site);
  n.WAFInclude = waf::modsec3VhostInclude(node, site);
  n.HTTP2Directive = http2Directive;
  return sys::RenderTemplate("nginx/vhost.conf.tmpl", n);
}

// Joins one to four VirtualHost blocks into a single text. On Apache alone, a TLS site with a
// redirecting alias gives four: content and redirect on port 80, then both again on 443. A plain
// site without redirects gives one.
base::Result<std::string> apacheVhostText(const state::NodeState& node, const state::Domain& site,
                                          const siteVhost& v, bool hybrid) {
  apacheVhostValues a;
  a.Domain = site.Name;
  a.Aliases = v.served;
  a.Redirects = v.redirects;
  a.Docroot = site.Docroot();
  a.PHPSocket = site.PHPSocket();
  a.PHPHandler = phpHandlerOf(site);
  a.PHPGuard = kPHPGuardPath;
  a.CertDir = certDir(site);
  a.Hybrid = hybrid;
  a.Suspended = v.suspended;
  a.ACMEWebroot = kACMEWebroot;
  a.PagesDir = v.pages.Dir;
  a.SuspendedPage = v.pages.SuspendedPage;
  a.RetryAfter = kRetryAfter;
  a.LogDir = kLogDir;
  a.Protected = v.protect.All;
  a.WAFInclude = waf::modsec2VhostInclude(node, site);

  struct block {
    std::string addr;
    bool redirect, tls;
  };
  std::vector<block> blocks;
  const bool redirects = !v.redirects.empty();
  // Behind nginx Apache listens on the backend address without TLS, so site.SSL adds no block here
  // and there are at most two.
  if (hybrid) {
    blocks.push_back({apacheBackend(), false, false});
    if (redirects) blocks.push_back({apacheBackend(), true, false});
  } else {
    std::string addr80 = apacheAddr(v.binding, 80);
    blocks.push_back({addr80, false, false});
    if (redirects) blocks.push_back({addr80, true, false});
    if (site.SSL) {
      std::string addr443 = apacheAddr(v.binding, 443);
      blocks.push_back({addr443, false, true});
      if (redirects) blocks.push_back({addr443, true, true});
    }
  }
  std::string text;
  for (const block& b : blocks) {
    // All three fields are set in every round, since the record is reused: otherwise the target of
    // a redirect block would leak into the content block after it. An empty target marks a content
    // block.
    a.Addr = b.addr;
    a.RedirectTarget = b.redirect ? v.redirectTarget : "";
    a.SSLEngine = b.tls;
    auto r = sys::RenderTemplate("apache/vhost.conf.tmpl", a);
    if (!r) return r;
    text += *r + "\n";
  }
  return text;
}

VhostChanges renderSiteVhosts(opreg::Ctx& ctx, const state::NodeState& node, const state::Domain& site,
                              const Sites&, const AccountTable& table, const Sides& sides,
                              const Bindings& bindings, bool http2Directive, sys::WriteBatch& files) {
  VhostChanges out;
  auto acct = table.find(site.Account);
  // An unknown account yields no change and no error, and files already on disk are left alone
  // here.
  if (acct == table.end()) return out;
  siteVhost v = siteVhostOf(node, site, acct->second, table, bindings);
  for (const std::string& addr : v.binding.foreign)
    ctx.Warnf("[kelvra] warning: %s is assigned to %s, which is not one of this node's addresses.\n"
              "         The site falls back to the shared pool. Fix with: kelvctl ip assign %s --ip <address>",
              site.Name, addr, site.Name);
  if (sides.nginx) {
    auto text = nginxVhostText(node, site, v, sides.hybrid, http2Directive);
    if (!text) {
      out.err = text.error();
      return out;
    }
    sys::ChangeResult r =
        files.WriteIfChanged(paths::At("/etc/kelvra/rendered/nginx/" + site.Name + ".conf"), *text, 0644);
    // Set before the error check, so the caller gets the flag along with the error. It also stays
    // set when the Apache side fails later.
    out.nginx = r.changed;
    if (r.err) {
      out.err = r.err;
      return out;
    }
  }
  if (sides.apache) {
    auto text = apacheVhostText(node, site, v, sides.hybrid);
    if (!text) {
      out.err = text.error();
      return out;
    }
    sys::ChangeResult r =
        files.WriteIfChanged(paths::At("/etc/kelvra/rendered/apache/" + site.Name + ".conf"), *text, 0644);
    out.apache = r.changed;
    if (r.err) out.err = r.err;
  }
  return out;
}

}  // namespace kelvra::web
