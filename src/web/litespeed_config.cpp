/*
 * Renders LiteSpeed's configuration: a virtual host file for each website, MTA-STS host and webapp
 * host and for the fallback, then the main file that lists them. reconcileLiteSpeed drives it and
 * hands one litespeedPass from step to step, which gathers the host list, the file names written,
 * the ini directories to keep and whether anything changed. Pruning deletes what the pass did not
 * record, so it has to follow all rendering. With an lsphpPlan the hosts point at the caged
 * sockets; without one each site gets its own ini directory. litespeedConfigTest is separate and
 * asks the installed server to check its configuration.
 */
#include "web/litespeed_config.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <re2/re2.h>

#include "account/pages.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "mailsec/mtasts.hpp"
#include "state/php_extensions.hpp"
#include "sys/process.hpp"
#include "sys/render.hpp"
#include "textfmt/text.hpp"
#include "waf/waf.hpp"
#include "web/litespeed.hpp"
#include "web/litespeed_cage.hpp"
#include "web/weblogs.hpp"

namespace kelvra::web {

namespace {

constexpr std::chrono::seconds kTestLimit{120};

// The rooted forms, for access to the disk. Text that LiteSpeed reads gets the plain constants
// instead.
std::string renderDir() { return paths::At(litespeed::kRenderedDir); }
std::string iniDir() { return paths::At(litespeed::kPHPIniDir); }

// Carries the URI twice, once as written and once in the form a LiteSpeed context takes. The
// fields are filled by position.
litespeedRealm realmOf(const protectedBlock& b) {
  return {b.URI, litespeedContextURI(b.URI), b.Realm, b.File, b.Context};
}

std::vector<litespeedRealm> realmsOf(const std::vector<protectedBlock>& blocks) {
  std::vector<litespeedRealm> out;
  out.reserve(blocks.size());
  for (const protectedBlock& b : blocks) out.push_back(realmOf(b));
  return out;
}

// Renders one virtual host of the pass and enters it in the server's list.
base::Error renderVhost(litespeedPass& pass, std::string_view tmpl, const std::string& name, base::Ref data,
                        std::string root, int64_t suid) {
  // The file name is the key of the pass: pruning keeps the names in `rendered`, and the webapps
  // look there for a host that is already taken.
  const std::string file = name + pass.ext;
  const std::string path = std::string(litespeed::kRenderedDir) + "/" + file;
  sys::ChangeResult r = sys::RenderToFile(tmpl, paths::At(path), data, 0644);
  if (r.err) return r.err;
  // Accumulates, since one changed host among many has to be enough to mark the whole pass as
  // changed. An unchanged host is still recorded below, or pruning would delete its file.
  pass.changed |= r.changed;
  pass.rendered.insert(file);
  pass.vhosts.push_back({name, std::move(root), path, suid});
  return nullptr;
}

// Removes, with everything below it, each entry of `dir` that `stale` picks;
// the first failure ends it, with the flag as far as it got.
template <class Stale>
sys::ChangeResult removeEntries(const std::string& dir, const std::vector<base::DirEntry>& entries, Stale stale) {
  sys::ChangeResult out;
  // The listing was read in full beforehand, so removing entries does not disturb the loop.
  for (const base::DirEntry& e : entries) {
    if (!stale(e)) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir + "/" + e.name, ec);
    if (ec) {
      out.err = base::Errorf("removing %s: %s", dir + "/" + e.name, ec.message());
      return out;
    }
    out.changed = true;
  }
  return out;
}

// Removes the ini directory's sub-directories outside the keep set; plain
// files stay. A listing that fails skips the pruning.
sys::ChangeResult pruneIniDir(const std::set<std::string>& keep) {
  auto entries = base::ReadDir(iniDir());
  if (!entries) return {};
  return removeEntries(iniDir(), *entries, [&](const base::DirEntry& e) { return e.dir && !keep.count(e.name); });
}

}  // namespace

// Extension and template both follow from the edition, XML for Enterprise and the plain format
// otherwise, so file names and contents stay in step for the whole pass.
litespeedPass litespeedPassFor(const state::NodeState& node) {
  litespeedPass pass;
  pass.ext = node.LiteSpeed.VhostExt();
  pass.vhostTemplate = node.LiteSpeed.Enterprise() ? kLiteSpeedVhostXML : kLiteSpeedVhostConf;
  return pass;
}

// Two names a.example and b.example give a\.example|b\.example. There is no group and no anchor
// around it, and an empty list gives an empty string.
std::string hostAlternation(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += "|";
    out += RE2::QuoteMeta(n);
  }
  return out;
}

std::string litespeedContextURI(std::string_view uri) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("._~@+/-").find(c) != std::string_view::npos;
  };
  // An empty URI passes this test too and comes back unchanged.
  if (std::all_of(uri.begin(), uri.end(), plain)) return std::string(uri);
  // "/my files/" becomes exp:^\/my\x20files\/, a regular expression with no end anchor, so it
  // still covers everything below that path.
  std::string out = "exp:^";
  for (char c : uri) {
    // char may be signed, and bytes from 0x80 up would then be negative and count as control
    // characters. As unsigned they go to QuoteMeta, which leaves them as they are.
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) out += base::Sprintf("\\x%02x", b);
    else out += RE2::QuoteMeta(std::string_view(&c, 1));
  }
  return out;
}

litespeedVhostValues litespeedSiteData(const state::NodeState& node, const state::Domain& site,
                                       const state::Account& account, const siteVhost& v,
                                       const state::PHPVersion& build, bool caged, const std::string& socket) {
  litespeedVhostValues d;
  d.Domain = site.Name;
  d.Docroot = site.Docroot();
  d.Redirects = v.redirects;
  d.RedirectTarget = v.redirectTarget;
  d.RedirectHostRe = hostAlternation(v.redirects);
  d.Protected = realmsOf(v.protect.Others);
  if (v.protect.Root) d.ProtectedRoot = realmOf(*v.protect.Root);
  d.ProtectedAll = realmsOf(v.protect.All);
  // Empty when the site's PHP series is not in the registry, as the caller then passes a default
  // PHPVersion.
  d.PHPBinary = build.Binary;
  d.MaxChildren = account.Limits.PHPWorkers;
  d.TasksMax = account.Limits.TasksMax;
  // A caged pool reads its ini from its own pool directory, so the site's directory is named only
  // for uncaged PHP.
  if (!caged) d.PHPIniDir = std::string(litespeed::kPHPIniDir) + "/" + site.Name;
  d.Caged = caged;
  if (caged && !socket.empty()) d.SocketAddr = "uds:/" + socket;
  const waf::wafVhostRender w = waf::wafVhostRenderFor(node, site);
  d.WAF = {w.On, w.Disable, w.Include, w.Mode};
  d.WAFNoCache = waf::wafNoCacheRules(node, site);
  d.SSL = site.SSL;
  d.CertDir = "/etc/kelvra/ssl/" + site.Name;
  d.Suspended = v.suspended;
  d.ACMEWebroot = kACMEWebroot;
  d.PagesDir = v.pages.Dir;
  d.LogDir = kLogDir;
  d.LSCache = node.LiteSpeed.LSCache;
  d.IndexFile = d.SuspendedPage = v.pages.SuspendedPage;
  d.Serve503 = true;
  return d;
}

// Leaves the PHP, cage and firewall fields at their defaults, as does litespeedDefaultData.
litespeedVhostValues litespeedMTASTSData(const mailsec::mtaStsSite& host) {
  litespeedVhostValues d;
  d.Domain = host.Host;
  d.Docroot = d.PagesDir = host.Root;
  d.SSL = host.SSL;
  d.CertDir = host.CertDir;
  d.ACMEWebroot = kACMEWebroot;
  d.LogDir = kLogDir;
  d.IndexFile = d.SuspendedPage = "kelvra-no-index";
  return d;
}

litespeedVhostValues litespeedDefaultData() {
  litespeedVhostValues d;
  d.Domain = "_default";
  d.Docroot = d.PagesDir = std::string(account::kBrandPagesRoot) + "/default";
  d.ACMEWebroot = kACMEWebroot;
  d.LogDir = kLogDir;
  d.IndexFile = d.SuspendedPage = "parking.html";
  return d;
}

base::Error renderLiteSpeedSiteIni(const state::Domain& domain, bool suspended, const state::PHPPolicy& policy,
                                   std::set<std::string>& keep, bool& changed, const state::PHPVersion& version) {
  const std::string dir = iniDir() + "/" + domain.Name;
  if (base::Error err = base::MkdirAll(dir, 0755)) return err;
  // "8.4" becomes "84", so the log has the same name as the one lsphpPoolIni gives a caged pool.
  std::string series = version.Dot;
  series.erase(std::remove(series.begin(), series.end(), '.'), series.end());
  std::string text = "; Kelvra — generated by kelvctl.\n";
  text += base::Sprintf("error_log=/home/%s/logs/php-%s.error.log\n", domain.Account, series);
  text += "log_errors=On\nmail.add_x_header=On\n";
  // A suspended site gets the fixed lines only; its overrides and extensions return with the next
  // render after it is active again.
  if (!suspended) {
    // The policy is applied at each render, so an override stored earlier that is no longer
    // allowed drops out of the file without an error.
    for (const auto& [name, value] : domain.PHPOverrides)
      if (!policy.Check(name, value).err) text += name + "=" + value + "\n";
    std::vector<std::string> extensions;
    for (const std::string& ext : domain.PHPExtensions)
      if (policy.AllowsExtension(ext)) extensions.push_back(base::ascii::ToLower(ext));
    // unique removes only neighbours, so the list is sorted first; "Redis" and "redis" are already
    // equal by now and give one line. The fixed order also keeps the file from changing when the
    // stored order does.
    std::sort(extensions.begin(), extensions.end());
    extensions.erase(std::unique(extensions.begin(), extensions.end()), extensions.end());
    for (const std::string& ext : extensions)
      text += base::Sprintf("%s=%s.so\n", state::PHPExtensionIsZend(ext) ? "zend_extension" : "extension", ext);
  }
  sys::ChangeResult r = sys::WriteFileIfChanged(dir + "/kelvra.ini", text, 0644);
  if (r.err) return r.err;
  changed |= r.changed;
  // Without this entry pruneIniDir would delete the directory just written.
  keep.insert(domain.Name);
  return nullptr;
}

sys::ChangeResult pruneLiteSpeedRenderDir(const std::set<std::string>& keep) {
  sys::ChangeResult out;
  auto entries = base::ReadDir(renderDir());
  if (!entries) {
    // A directory that does not exist has nothing to prune; other listing errors are passed on.
    if (!base::Is(entries.error(), base::ErrNotExist())) out.err = entries.error();
    return out;
  }
  return removeEntries(renderDir(), *entries, [&](const base::DirEntry& e) {
    std::string_view name = e.name;
    // A .txt file lives as long as the file it is named after: with the ending cut off, its name
    // is looked up in `keep`, so x.conf.txt stays while x.conf does.
    if (name.size() > 3 && name.ends_with(".txt")) name.remove_suffix(4);
    return !keep.count(std::string(name));
  });
}

std::vector<std::string> litespeedErrors(std::string_view output) {
  std::vector<std::string> out;
  while (!output.empty()) {
    // Without a newline find returns npos, and min turns that into the length, so a last
    // unfinished line is read as well. The second min below keeps remove_prefix within the text.
    const size_t end = std::min(output.find('\n'), output.size());
    const std::string_view line = output.substr(0, end);
    if (line.find("[ERROR]") != std::string_view::npos) out.emplace_back(base::ascii::TrimSpace(line));
    output.remove_prefix(std::min(end + 1, output.size()));
  }
  return out;
}

base::Error litespeedConfigTest() {
  const std::string server = paths::At(litespeed::kServer);
  if (::access(server.c_str(), F_OK) != 0) return base::New("litespeed is not installed at /usr/local/lsws");
  sys::Command cmd{.program = server, .args = {"-t"}, .out = sys::Stream::Capture, .err = sys::Stream::Merge,
                   .new_group = true, .deadline = std::chrono::steady_clock::now() + kTestLimit};
  sys::Completed run = sys::Execute(cmd);
  // Checked before run.err, so that a test that ran out of time is reported as such and its
  // partial output is not taken for a verdict.
  if (run.timed_out)
    return base::Errorf("%s -t did not finish within %v", litespeed::kServer, base::Duration(kTestLimit));
  if (run.err) {
    // A non-zero exit is LiteSpeed's own verdict, read from its output;
    // anything else means the test never ran to its end.
    const auto* exit = base::As<sys::ExitError>(run.err);
    if (!exit || exit->ExitCode() < 0) return base::Errorf("%s -t: %w", litespeed::kServer, run.err);
  }
  const std::vector<std::string> errors = litespeedErrors(run.out);
  // Only [ERROR] lines decide: one of them fails the test even when the exit code is zero, and a
  // non-zero exit without any passes.
  if (errors.empty()) return nullptr;
  return base::New(textfmt::Join(errors, "\n"));
}

base::Error ensureLiteSpeedDirs() {
  for (const char* dir : {"/etc/kelvra/rendered/litespeed", "/var/lib/kelvra/lscache", "/tmp/lshttpd"}) {
    if (base::Error err = base::MkdirAll(paths::At(dir), 0755)) return err;
  }
  // The sites' logs: no account lists the directory (web/weblogs.hpp).
  if (base::Error err = base::MkdirAll(paths::At(kSiteLogDir), 0711)) return err;
  return nullptr;
}

base::Result<std::vector<webapps::webappSite>> renderLiteSpeedWebapps(opreg::Ctx& ctx, const state::NodeState& node,
                                                                      const std::vector<state::Domain>& domains,
                                                                      const AccountTable& accounts,
                                                                      litespeedPass& pass) {
  std::vector<webapps::webappSite> served;
  // Returns before the ini directory enters iniKeep, so once the webapps are turned off
  // pruneIniDir removes it.
  if (!webapps::webappsServed(node)) return served;
  const std::string ini = std::string(litespeed::kPHPIniDir) + "/" + std::string(kWebappsIniName);
  if (base::Error err = base::MkdirAll(paths::At(ini), 0755)) return base::Fail(err);
  sys::ChangeResult r = sys::WriteFileIfChanged(paths::At(ini + "/kelvra.ini"), webapps::webappsLiteSpeedIni(node), 0644);
  if (r.err) return base::Fail(r.err);
  pass.changed |= r.changed;
  pass.iniKeep.insert(std::string(kWebappsIniName));

  const auto hosts = webapps::webappsSites(node, domains, accounts);
  if (hosts.empty())
    ctx.Warnf("[kelvra] warning: webmail/phpMyAdmin are on but no host serves them yet.\n"
              "         A host appears once a domain delivers mail locally, or once this\n"
              "         node's own name has a certificate.\n");
  const std::string_view tmpl = node.LiteSpeed.Enterprise() ? kLiteSpeedWebappsXML : kLiteSpeedWebappsConf;
  for (const webapps::webappSite& host : hosts) {
    // The sites and MTA-STS hosts are rendered before this runs, so a name already in `rendered`
    // belongs to one of them. Rendering it again would overwrite that host's file and list it
    // twice.
    if (pass.rendered.count(host.Host + pass.ext)) {
      ctx.Warnf("[kelvra] warning: %s is a website on this node, so the webapps are not served on it.\n", host.Host);
      continue;
    }
    const webapps::webappsLiteSpeedValues data = webapps::webappsLiteSpeedData(node, ini, host);
    if (base::Error err = renderVhost(pass, tmpl, host.Host, base::RefOf(data), "/srv/kelvra/webapps/", 2))
      return base::Fail(err);
    // Only hosts that were really rendered are returned, because the listeners are built from this
    // list.
    served.push_back(host);
  }
  return served;
}

sys::ChangeResult reconcileLiteSpeed(opreg::Ctx& ctx, const state::NodeState& node,
                                     const std::vector<state::Domain>& records,
                                     const std::vector<state::Domain>& domains, const AccountTable& accounts,
                                     const lsphpPlan* plan) {
  sys::ChangeResult out;
  litespeedPass pass = litespeedPassFor(node);
  // Passes on the changes made so far along with the error, so the caller still learns that files
  // on disk are different.
  auto fail = [&](base::Error err) {
    out.changed = pass.changed;
    out.err = std::move(err);
    return out;
  };
  if (base::Error err = base::MkdirAll(renderDir(), 0755)) return fail(err);
  const auto registry = state::PHPRegistryFor("lsphp");
  auto policy = state::LoadPHPPolicy();
  if (!policy) return fail(policy.error());

  Bindings bindings(node, accounts, domains);
  // Holds only the sites whose account was found and whose virtual host was rendered; the
  // listeners get this map.
  std::map<std::string, state::Domain> websites;
  for (const state::Domain& site : domains) {
    auto account = accounts.find(site.Account);
    if (account == accounts.end()) continue;
    const bool suspended = account->second.State != "active";
    auto found = registry.find(site.PHP);
    const state::PHPVersion build = found == registry.end() ? state::PHPVersion{} : found->second;
    const siteVhost v = siteVhostOf(node, site, account->second, accounts, bindings);
    for (const std::string& ip : v.binding.foreign)
      ctx.Warnf("[kelvra] warning: %s is assigned to %s, which is not one of this node's addresses.\n"
                "         The site falls back to the shared pool. Fix with: kelvctl ip assign %s --ip <address>\n",
                site.Name, ip, site.Name);
    std::string socket;
    if (plan) {
      // No ini file is written for a caged site, but an existing directory is kept here; removing
      // it is left to pruneLSPHPServices.
      pass.iniKeep.insert(site.Name);
      if (!suspended) {
        auto planned = plan->socketFor.find(site.Name);
        if (planned != plan->socketFor.end()) {
          socket = planned->second;
        } else {
          // The address the pool will have once its service exists, so the site starts to answer
          // then without this file being rendered again.
          socket = lsphpSocketPath(site.PHP, site.PHPPoolName());
          ctx.Warnf("[kelvra] warning: %s has no PHP service yet; it answers 503 until it does\n", site.Name);
        }
      }
    } else if (base::Error err =
                   renderLiteSpeedSiteIni(site, suspended, *policy, pass.iniKeep, pass.changed, build)) {
      return fail(err);
    }
    const litespeedVhostValues data = litespeedSiteData(node, site, account->second, v, build, plan != nullptr, socket);
    if (base::Error err = renderVhost(pass, pass.vhostTemplate, site.Name, base::RefOf(data),
                                      "/home/" + site.Account + "/domains/" + site.Name + "/", 2))
      return fail(err);
    websites.emplace(site.Name, site);
  }

  std::map<std::string, mailsec::mtaStsSite> mtaSts;
  for (const mailsec::mtaStsSite& host : mailsec::mtaStsSites(node, domains, accounts)) {
    if (base::Error err = base::MkdirAll(paths::At(host.Root + "/.well-known"), 0755)) return fail(err);
    const litespeedVhostValues data = litespeedMTASTSData(host);
    if (base::Error err = renderVhost(pass, pass.vhostTemplate, host.Host, base::RefOf(data), host.Root + "/", 0))
      return fail(err);
    // Keyed by the mail domain, while the virtual host above goes by the host's own name.
    mtaSts.emplace(host.Domain, host);
  }

  auto served = renderLiteSpeedWebapps(ctx, node, records, accounts, pass);
  if (!served) return fail(served.error());

  // Rendered in every pass, so the server's list has at least this host even on a node without
  // sites.
  const litespeedVhostValues fallback = litespeedDefaultData();
  if (base::Error err =
          renderVhost(pass, pass.vhostTemplate, "_default", base::RefOf(fallback), fallback.PagesDir + "/", 0))
    return fail(err);

  // From here on files are deleted, which is right only now that iniKeep and `rendered` are
  // complete. An earlier failure returns before this and deletes nothing.
  sys::ChangeResult ini = pruneIniDir(pass.iniKeep);
  pass.changed |= ini.changed;
  if (ini.err) return fail(ini.err);
  sys::ChangeResult pruned = pruneLiteSpeedRenderDir(pass.rendered);
  pass.changed |= pruned.changed;
  if (pruned.err) return fail(pruned.err);

  // Moves the host list out of the pass, so pass.vhosts must not be read after this.
  const litespeedServerValues server =
      litespeedServerData(node, std::move(pass.vhosts),
                          litespeedListeners(node, accounts, websites, domains, mtaSts, *served));
  // The main file is written last, when the virtual host files it names are all in place.
  sys::ChangeResult r = sys::RenderToFile(litespeedServerTemplate(node), paths::At(node.LiteSpeed.MainConfigFile()),
                                          server, 0644);
  pass.changed |= r.changed;
  if (r.err) return fail(r.err);
  out.changed = pass.changed;
  return out;
}

}  // namespace kelvra::web
