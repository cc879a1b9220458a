#include "web/webserver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "mailsec/mtasts.hpp"
#include "sys/files.hpp"
#include "sys/render.hpp"
#include "sys/sockowner.hpp"
#include "waf/waf.hpp"
#include "web/backend.hpp"
#include "web/litespeed.hpp"
#include "web/nginx.hpp"
#include "web/php_guard.hpp"
#include "web/reconcile_web.hpp"
#include "web/seams.hpp"
#include "web/services.hpp"
#include "web/webapps_hosts.hpp"

namespace kelvra::web {

namespace {

constexpr std::string_view kRendered = "/etc/kelvra/rendered";
constexpr std::string_view kNginxDir = "/etc/kelvra/rendered/nginx";
constexpr std::string_view kApacheDir = "/etc/kelvra/rendered/apache";
constexpr std::string_view kSignature = "/etc/kelvra/rendered/nginx-listen.signature";
// What the site files were when last written or found right (sys::WriteBatch).
constexpr std::string_view kVhostRecord = "/etc/kelvra/rendered/vhosts.record";
constexpr std::string_view kNginxGlobal = "/etc/nginx/conf.d/kelvra.conf";
constexpr std::string_view kApacheGlobal = "/etc/apache2/conf-available/kelvra.conf";
constexpr std::string_view kApacheEnabled = "/etc/apache2/conf-enabled/kelvra.conf";
// The site vhosts' handler guard runs in mod_lua, which an Apache set up
// before the guard existed does not load yet.
constexpr std::string_view kApacheLua = "/etc/apache2/mods-enabled/lua.load";
constexpr std::string_view kPortsConf = "/etc/apache2/ports.conf";
constexpr std::string_view kMTASTSFile = "kelvra-mta-sts.conf";

struct nginxGlobalValues {
  std::string ACMEWebroot;
  std::string RenderedDir;
  std::vector<std::string> SharedListen;
  std::string WAFRules;
  int64_t ServerNamesBucket = 128;
};
KV_RECORD(nginxGlobalValues, KV_FIELD(ACMEWebroot, ""), KV_FIELD(RenderedDir, ""), KV_FIELD(SharedListen, ""),
          KV_FIELD(WAFRules, ""), KV_FIELD(ServerNamesBucket, ""));

struct apacheGlobalValues {
  bool Hybrid = false;
  std::string RenderedDir;
  std::string WAFMain;
  bool TrustProxy = false;  // Hybrid, and only nginx can reach Apache (web/backend.hpp)
};
KV_RECORD(apacheGlobalValues, KV_FIELD(Hybrid, ""), KV_FIELD(RenderedDir, ""), KV_FIELD(WAFMain, ""),
          KV_FIELD(TrustProxy, ""));

struct mtaStsValues {
  std::vector<mailsec::mtaStsSite> Sites;
  std::string LogDir;
  std::string ACMEWebroot;
  bool HTTP2Directive = false;
};
KV_RECORD(mtaStsValues, KV_FIELD(Sites, ""), KV_FIELD(LogDir, ""), KV_FIELD(ACMEWebroot, ""),
          KV_FIELD(HTTP2Directive, ""));

std::string at(std::string_view path) { return paths::At(path); }

bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// One server's "has changes" flag and its reload marker. The marker is
// written the moment the first change is noted, so a run that fails before
// the reload leaves it for the next run.
class Server {
 public:
  Server(bool used, std::string service)
      : used_(used),
        marker_(at(base::Sprintf("%s/%s.reload-pending", kRendered, service))),
        text_(base::Sprintf("written by a reconcile that has not reloaded %s yet\n", service)) {}

  bool used() const { return used_; }
  bool changed() const { return changed_; }

  // ORs a change into the flag; the first one on a used side writes the marker.
  base::Error Note(bool change) {
    if (!change || !used_) return nullptr;
    changed_ = true;
    if (marked_) return nullptr;
    sys::ChangeResult r = sys::WriteFileIfChanged(marker_, text_, 0644);
    if (r.err) return r.err;
    marked_ = true;
    return nullptr;
  }
  // A marker left by an earlier run counts as a change.
  base::Error TakeOverMarker() {
    if (!changed_ && exists(marker_)) changed_ = true;
    return changed_ ? Note(true) : nullptr;
  }
  void ClearMarker() { ::unlink(marker_.c_str()); }

 private:
  bool used_;
  std::string marker_;
  std::string text_;
  bool changed_ = false;
  bool marked_ = false;
};

// The nginx release's HTTP/2 form, asked at most once per run.
class HTTP2Form {
 public:
  bool directive() {
    if (!asked_) {
      directive_ = http2Directive(nginxVersion());
      asked_ = true;
    }
    return directive_;
  }

 private:
  bool asked_ = false;
  bool directive_ = true;
};

template <class Sites>
bool anyTLS(const Sites& sites) {
  for (const auto& s : sites)
    if (s.SSL) return true;
  return false;
}

// The longest server name nginx may be given: each site's name with the
// longest prefix the node puts before one ("webmail.", "mta-sts."), its
// aliases, and the node's own name.
size_t longestServerName(const state::NodeState& node, const std::vector<state::Domain>& servable) {
  constexpr size_t kPrefix = std::string_view("webmail.").size();
  size_t longest = node.Hostname.size();
  for (const state::Domain& d : servable) {
    longest = std::max(longest, d.Name.size() + kPrefix);
    for (const state::DomainAlias& a : d.Aliases) longest = std::max(longest, a.Name.size());
  }
  return longest;
}

// Takes the files of the sites whose configuration changed in this run out
// of nginx's, and when nginx passes its test without them, puts them back:
// a group at a time, halved where the test fails, so that a few failing
// sites among many cost a few tests each. A site whose file makes the test
// fail stays out, with the reason in a warning, and the rest are applied.
// The test's error when it fails without any of them (the fault is
// elsewhere), with every file put back.
// The sites the latest step left out, with nginx's reason.
struct leftOutRecord {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> sites;
};
leftOutRecord& leftOut() {
  static leftOutRecord r;
  return r;
}

void noteLeftOut(std::string site, std::string why) {
  std::lock_guard lock(leftOut().mu);
  leftOut().sites[std::move(site)] = std::move(why);
}

base::Error keepOutFailingSites(opreg::Ctx& ctx, ServiceManager& sm, const std::vector<std::string>& changed) {
  struct held {
    std::string name, path, text;
  };
  std::vector<held> out;
  for (const std::string& name : changed) {
    held h{name, at(kNginxDir) + "/" + name + ".conf", ""};
    auto text = base::ReadFile(h.path);
    if (!text) continue;
    h.text = std::move(*text);
    if (::unlink(h.path.c_str()) == 0) out.push_back(std::move(h));
  }
  auto putBack = [&](size_t from, size_t to) -> base::Error {
    for (size_t i = from; i < to; i++) {
      sys::ChangeResult r = sys::WriteFileIfChanged(out[i].path, out[i].text, 0644);
      if (r.err) return r.err;
    }
    return nullptr;
  };
  if (base::Error err = sm.Tool("nginx", {"-t"})) {
    (void)putBack(0, out.size());
    return err;
  }
  std::function<base::Error(size_t, size_t)> settle = [&](size_t from, size_t to) -> base::Error {
    if (from == to) return nullptr;
    if (base::Error err = putBack(from, to)) return err;
    base::Error err = sm.Tool("nginx", {"-t"});
    if (!err) return nullptr;
    for (size_t i = from; i < to; i++) ::unlink(out[i].path.c_str());
    if (to - from == 1) {
      noteLeftOut(out[from].name, err.Message());
      ctx.Warnf("[kelvra] warning: %s is left out of nginx, whose test fails with its configuration: %v\n"
                "         The other sites' changes are applied.",
                out[from].name, err);
      return nullptr;
    }
    const size_t mid = from + (to - from) / 2;
    if (base::Error e = settle(from, mid)) return e;
    return settle(mid, to);
  };
  return settle(0, out.size());
}

}  // namespace

std::string portsConf(bool hybrid) {
  if (hybrid) return "# Kelvra — gegenereerd door kelvctl.\nListen " + apacheBackend() + "\n";
  return "# Kelvra — gegenereerd door kelvctl.\nListen 80\n<IfModule ssl_module>\n\tListen 443\n</IfModule>\n";
}

base::Error configureApache() {
  ServiceManager& sm = Services();
  for (const char* mod : {"proxy_fcgi", "setenvif", "rewrite", "headers", "remoteip", "ssl", "lua"}) {
    if (base::Error err = sm.Tool("a2enmod", {"-q", mod})) return err;
  }
  (void)sm.Tool("a2dismod", {"-q", "http2"});
  (void)sm.Tool("a2dissite", {"000-default"});
  (void)sm.Tool("a2dissite", {"default-ssl"});
  if (!sm.Tool("a2enconf", {"kelvra"})) return nullptr;
  sys::ChangeResult r = sys::WriteFileIfChanged(at(kApacheGlobal), "# Kelvra — filled in by kelvctl\n", 0644);
  if (r.err) return r.err;
  return sm.Tool("a2enconf", {"kelvra"});
}

std::optional<std::string> leftOutOfNginx(std::string_view site) {
  std::lock_guard lock(leftOut().mu);
  auto it = leftOut().sites.find(site);
  if (it == leftOut().sites.end()) return std::nullopt;
  return it->second;
}

base::Error reconcileForSite(opreg::Ctx& ctx, state::NodeState& node, std::string_view site) {
  if (base::Error err = lifecycle::reconcile(ctx, node)) return err;
  if (auto why = leftOutOfNginx(site)) return base::Errorf("nginx -t failed: %s", *why);
  return nullptr;
}

base::Error reconcileWebserver(opreg::Ctx& ctx, const state::NodeState& given, const std::vector<state::Domain>& domains,
                               const std::vector<state::Domain>& servable, const AccountTable& table) {
  {
    std::lock_guard lock(leftOut().mu);
    leftOut().sites.clear();
  }
  const Seams& hooks = Hooks();
  ServiceManager& sm = Services();
  const Sides side = sidesOf(given.Webserver);
  Server nginx(side.nginx, "nginx");
  Server apache(side.apache, "apache2");
  bool litespeedRestart = false;

  if (hooks.ensureLiteSpeedRepo) {
    if (base::Error err = hooks.ensureLiteSpeedRepo(ctx, given, side.litespeed)) return err;
  }
  if (hooks.reconcileProtected) {
    if (base::Error err = hooks.reconcileProtected(ctx, given, servable, table)) return err;
  }
  // A firewall that cannot be installed stops no one's change: the sites are
  // served without it, and the step says so, until it can be.
  std::optional<state::NodeState> withoutWAF;
  waf::WAFReport wafReport = waf::reconcileWAF(ctx, given, servable);
  if (wafReport.unavailable) {
    ctx.Warnf("the web application firewall is not applied, so the websites are served without it: %v",
              wafReport.unavailable);
    withoutWAF = given;
    withoutWAF->WAF.Mode = "off";
    wafReport = waf::reconcileWAF(ctx, *withoutWAF, servable);
  }
  if (wafReport.err) return wafReport.err;
  const state::NodeState& node = withoutWAF ? *withoutWAF : given;

  std::string realmSig;
  if (side.litespeed) {
    if (hooks.protectedFilesSignature) realmSig = hooks.protectedFilesSignature(node, servable);
    litespeedRestart =
        wafReport.filesChanged || (hooks.realmsNeedRestart && hooks.realmsNeedRestart(realmSig));
  }

  // The lsphp plan of a LiteSpeed node with isolation; the services outside
  // it are removed once the whole step succeeded.
  std::shared_ptr<const lsphpPlan> plan;
  if (side.litespeed) {
    if (hooks.ensureLiteSpeedDirs) {
      if (base::Error err = hooks.ensureLiteSpeedDirs()) return err;
    }
    if (node.IsolationEnabled() && hooks.reconcileLSPHPServices) {
      auto planned = hooks.reconcileLSPHPServices(ctx, node, servable, table);
      if (!planned) return base::Errorf("PHP services: %w", planned.error());
      plan = *planned;
    }
    if (hooks.reconcileLiteSpeed) {
      sys::ChangeResult r = hooks.reconcileLiteSpeed(ctx, node, domains, servable, table, plan.get());
      if (r.err) return r.err;
      litespeedRestart |= r.changed;
    }
  } else if (hooks.pruneLiteSpeedRenderDir) {
    if (base::Error err = hooks.pruneLiteSpeedRenderDir({})) return err;
  }

  if (base::Error err = apache.Note(wafReport.modsec2Switched || wafReport.filesChanged)) return err;
  if (base::Error err =
          nginx.Note(wafReport.modsec3Switched || (node.Webserver == "nginx" && wafReport.filesChanged)))
    return err;

  const Bindings bindings(node, table, servable);
  std::string signature;
  bool listenChanged = false;
  if (side.nginx) {
    signature = nginxListenSignature(node, domains, servable, table, bindings);
    auto recorded = base::ReadFile(at(kSignature));
    listenChanged = !recorded || *recorded != signature;
  }

  std::set<std::string> nginxKeep, apacheKeep;
  std::vector<std::string> nginxChangedSites;  // in site order
  HTTP2Form http2;
  if (hooks.renderSiteVhosts && (side.nginx || side.apache)) {
    const bool http2Directive = side.nginx && anyTLS(servable) && http2.directive();
    sys::WriteBatch files(at(kVhostRecord));
    for (const state::Domain& site : servable) {
      if (!table.count(site.Account)) continue;
      VhostChanges c =
          hooks.renderSiteVhosts(ctx, node, site, servable, table, side, bindings, http2Directive, files);
      if (c.err) return c.err;
      if (side.nginx) nginxKeep.insert(site.Name + ".conf");
      if (side.apache) apacheKeep.insert(site.Name + ".conf");
      if (c.nginx) nginxChangedSites.push_back(site.Name);
      if (base::Error err = nginx.Note(c.nginx)) return err;
      if (base::Error err = apache.Note(c.apache)) return err;
    }
    if (base::Error err = files.Finish()) return err;
  }

  if (side.apache) {
    sys::ChangeResult r = renderPHPGuard(node, servable, table);
    if (r.err) return r.err;
    if (base::Error err = apache.Note(r.changed)) return err;
  }

  webappsHosts hosts = renderWebappsHosts(ctx, node, domains, table, [&] { return http2.directive(); });
  if (hosts.err) return hosts.err;
  if (hosts.nginx) nginxKeep.insert(std::string(kWebappsFile));
  if (hosts.apache) apacheKeep.insert(std::string(kWebappsFile));
  if (base::Error err = nginx.Note(hosts.nginxChanged)) return err;
  if (base::Error err = apache.Note(hosts.apacheChanged)) return err;

  if (node.HasRole("mail")) {
    // Every mail domain's policy, whether its website is served or not.
    if (base::Error err = mailsec::reconcileMTASTS(ctx, node, domains)) return err;
    if (side.nginx || side.apache) {
      mtaStsValues v{mailsec::mtaStsSites(node, domains, table), std::string(kLogDir), std::string(kACMEWebroot)};
      if (!v.Sites.empty() && side.nginx) {
        v.HTTP2Directive = anyTLS(v.Sites) && http2.directive();
        sys::ChangeResult r = sys::RenderToFile("mtasts/nginx.conf.tmpl",
                                                at(kNginxDir) + "/" + std::string(kMTASTSFile), v, 0644);
        if (r.err) return r.err;
        nginxKeep.insert(std::string(kMTASTSFile));
        if (base::Error err = nginx.Note(r.changed)) return err;
      }
      if (!v.Sites.empty() && node.Webserver == "apache") {
        sys::ChangeResult r = sys::RenderToFile("mtasts/apache.conf.tmpl",
                                                at(kApacheDir) + "/" + std::string(kMTASTSFile), v, 0644);
        if (r.err) return r.err;
        apacheKeep.insert(std::string(kMTASTSFile));
        if (base::Error err = apache.Note(r.changed)) return err;
      }
    }
  }

  for (auto [dir, keep, server] : {std::tuple{kNginxDir, &nginxKeep, &nginx}, {kApacheDir, &apacheKeep, &apache}}) {
    sys::ChangeResult r = sys::RemoveStale(at(dir), *keep);
    if (base::Error err = server->Note(r.changed)) return err;
    if (r.err) return r.err;
  }

  if (side.nginx) {
    nginxGlobalValues v{std::string(kACMEWebroot), std::string(kRendered), sharedListen(node, 80),
                        waf::modsec3GlobalRules(node),
                        static_cast<int64_t>(serverNamesBucketSize(longestServerName(node, servable)))};
    sys::ChangeResult r = sys::RenderToFile("nginx/global.conf.tmpl", at(kNginxGlobal), v, 0644);
    if (r.err) return r.err;
    if (base::Error err = nginx.Note(r.changed)) return err;
  }

  if (side.apache) {
    if (!exists(at(kApacheEnabled)) || !exists(at(kApacheLua))) {
      if (base::Error err = configureApache()) return err;
      if (base::Error err = apache.Note(true)) return err;
    }
    apacheGlobalValues v{side.hybrid, std::string(kRendered), waf::modsec2GlobalInclude(node)};
    if (side.hybrid) {
      v.TrustProxy = sm.BackendTrusted(&ctx, node);
      if (!v.TrustProxy)
        ctx.Warnf("Apache takes no client address from nginx: the firewall's door on %s, which keeps every other "
                  "local process from Apache, is not in force (the firewall provider is not nftables, or its "
                  "rules are not applied), so the sites see nginx's address",
                  std::string(kApacheBackendIP));
      if (std::string warning = unprivilegedPortsWarning(); !warning.empty()) ctx.Warnf("%s", warning);
    }
    sys::ChangeResult g = sys::RenderToFile("apache/global.conf.tmpl", at(kApacheGlobal), v, 0644);
    if (g.err) return g.err;
    sys::ChangeResult p = sys::WriteFileIfChanged(at(kPortsConf), portsConf(side.hybrid), 0644);
    if (p.err) return p.err;
    if (base::Error err = apache.Note(g.changed || p.changed)) return err;
  }

  for (Server* s : {&nginx, &apache}) {
    if (!s->used()) continue;
    if (base::Error err = s->TakeOverMarker()) return err;
  }

  // Nothing is touched until every configuration in use passed its test.
  const bool modsec2 = !waf::modsec2GlobalInclude(node).empty();
  if (side.apache) {
    if (base::Error err = sm.Tool("apachectl", {"configtest"})) return base::Errorf("apache configtest failed: %w", err);
    if (modsec2) {
      if (base::Error err = waf::modsec2Check()) return err;
    }
  }
  if (side.nginx) {
    base::Error err = sm.Tool("nginx", {"-t"});
    if (err && !nginxChangedSites.empty()) err = keepOutFailingSites(ctx, sm, nginxChangedSites);
    if (err) return base::Errorf("nginx -t failed: %w", err);
  }
  if (side.litespeed && hooks.litespeedConfigTest) {
    if (base::Error err = hooks.litespeedConfigTest()) return base::Errorf("litespeed config test failed: %w", err);
  }

  for (auto [unit, used] : {std::pair{"apache2.service", side.apache}, {"nginx.service", side.nginx},
                            {"lshttpd.service", side.litespeed}}) {
    if (!used && sm.UnitExists(unit)) (void)sm.DisableNow({unit});
  }

  // A server this pass started reads the configuration just written: it
  // needs neither the reload nor the restart a running one would, and a
  // reload right after its start would only cut its first connections.
  auto startNow = [&sm](const std::string& unit) -> base::Result<bool> {
    sys::Args started;
    if (base::Error err = sm.EnableNow({unit}, &started)) return base::Fail(err);
    return !started.empty();
  };

  if (side.apache) {
    // Apache that cannot bind its port says who holds it; behind nginx, the
    // step is done only once Apache's own process holds the port nginx
    // hands the visitors to.
    const int port = side.hybrid ? kApacheBackendPort : 80;
    auto held = [port](base::Error err) { return sys::withPortHolder(std::move(err), port, {}); };
    auto started = startNow("apache2");
    if (!started) return held(started.error());
    if (*started) {
      // Nothing to apply.
    } else if (modsec2 && !waf::modsec2Running()) {
      if (base::Error err = sm.Systemctl({"restart", "apache2"})) return held(err);
      ctx.Logf("apache restarted: the website firewall's engine was loaded");
    } else if (apache.changed()) {
      if (base::Error err = sm.Systemctl({"reload-or-restart", "apache2"})) return held(err);
    }
    if (side.hybrid)
      if (base::Error err = sm.ApacheHoldsBackend()) return err;
    apache.ClearMarker();
  }

  if (side.nginx) {
    auto started = startNow("nginx");
    if (!started) return started.error();
    if (*started) {
      // Nothing to apply.
    } else if (listenChanged) {
      if (base::Error err = sm.Systemctl({"restart", "nginx"})) return err;
      ctx.Logf("nginx restarted: the set of listen addresses changed");
    } else if (!waf::modsec3GlobalRules(node).empty() && waf::modsec3Stale()) {
      if (base::Error err = sm.Systemctl({"restart", "nginx"})) return err;
      ctx.Logf("nginx restarted: the website firewall's engine was replaced");
    } else if (nginx.changed()) {
      if (base::Error err = sm.Systemctl({"reload-or-restart", "nginx"})) return err;
    }
    nginx.ClearMarker();
    // Recorded only now that the restart it asked for took place.
    if (listenChanged) {
      sys::ChangeResult r = sys::WriteFileIfChanged(at(kSignature), signature, 0644);
      if (r.err) return r.err;
    }
  }

  if (side.litespeed) {
    auto started = startNow(std::string(litespeed::kUnit));
    if (!started) return started.error();
    if (litespeedRestart) {
      if (!*started) {
        if (base::Error err = sm.Tool(litespeed::kCtrl, {"restart"}))
          return base::Errorf("litespeed restart: %w", err);
        ctx.Logf("litespeed reloaded");
      }
      if (hooks.recordRealmSig) {
        if (base::Error err = hooks.recordRealmSig(realmSig))
          ctx.Warnf("[kelvra] warning: recording the password files LiteSpeed reads: %v", err);
      }
    }
    if (plan && hooks.endStrayLSPHP) hooks.endStrayLSPHP(ctx, accountsOf(table));
  }

  if (hooks.pruneLSPHPServices) {
    if (base::Error err = hooks.pruneLSPHPServices(ctx, plan.get()))
      ctx.Warnf("[kelvra] warning: removing PHP services nothing uses any more: %v", err);
  }
  return nullptr;
}

}  // namespace kelvra::web
