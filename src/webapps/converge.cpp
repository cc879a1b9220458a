/*
 * Brings the node's shared web applications to the state its settings ask for, and can be run
 * again at no cost when nothing has changed. reconcileWebapps drives it in a fixed order: system
 * user, directory tree, webmail releases, phpMyAdmin and its link, sign-on endpoints, then the
 * node file if a recorded version changed. The first error that is not passed over ends the run,
 * so later steps can rely on earlier ones. Configuration and endpoints are reached through the
 * shared ConfigureHooks, which registerWebappsReconcile fills; an unset hook is skipped.
 */
#include "webapps/converge.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>
#include <vector>

#include "appengine/copy.hpp"
#include "appengine/stage.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "state/domain.hpp"
#include "sys/run.hpp"
#include "webapps/configure.hpp"
#include "webapps/endpoints.hpp"
#include "webapps/settings.hpp"
#include "webapps/tree.hpp"

namespace kelvra::webapps {

namespace {

// One directory of the tree. The path is written as it is on the node and goes through paths::At
// only when it is used.
struct TreeDir {
  std::string_view path;
  mode_t mode;
  bool exact;  // an existing one is set to the mode too
  bool owned;  // by the applications' user
};

// In the order they are made; the tickets' parent is made with its first
// directory and only handed over.
constexpr TreeDir kTree[] = {
    {"/srv/kelvra/webapps", 0755, true, false},
    {"/srv/kelvra/webapps/apps", 0755, true, false},
    {"/srv/kelvra/webapps/docroot", 0555, true, true},
    {"/var/lib/kelvra/webapps", 0750, true, true},
    {"/var/lib/kelvra/webapps/tickets", 0700, false, true},
    {"/var/lib/kelvra/webapps/tickets/webmail", 0700, true, true},
    {"/var/lib/kelvra/webapps/tickets/phpmyadmin", 0700, true, true},
    {"/var/lib/kelvra/webapps/tickets/roundcube", 0700, true, true},
    {"/var/lib/kelvra/webapps/signon-rate", 0700, true, true},
    {"/var/lib/kelvra/webapps/sessions", 0700, true, true},
    {"/var/lib/kelvra/webapps/tmp", 0700, true, true},
    {"/var/log/kelvra/webapps", 0750, true, true},
    {"/etc/kelvra/secrets/webapps", 0700, true, false},
    {"/srv/kelvra/webapps/apps/kelvra", 0755, true, false},
};

constexpr std::string_view kApps = "/srv/kelvra/webapps/apps";

base::Error ok() { return nullptr; }

// A function-local static is built on first use, so the hooks can be filled from any translation
// unit without depending on the order of static initialisation.
ConfigureHooks& hooks() {
  static ConfigureHooks h;
  return h;
}

// lstat looks at the name itself, so a dangling link counts as existing. Any failure, not just a
// missing name, counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Removes a tree by descriptor, never following a link and holding a
// bounded number of directories open however deep it goes (a release's
// tree, or one its PHP wrote into); failures are ignored.
void removeAll(const std::string& path) { (void)appengine::appRemovePath(path); }

// Any name other than "roundcube" and "phpmyadmin" gets SnappyMail's version, so callers must pass
// a known application.
std::string versionFor(std::string_view app) {
  if (app == "roundcube") return std::string(kRoundcubeVersion);
  if (app == "phpmyadmin") return std::string(kPHPMyAdminVersion);
  return std::string(kSnappyMailVersion);
}

// Records the version of an installed application; answers whether it changed.
bool recordVersion(state::NodeState& node, const std::string& app) {
  // try_emplace leaves an existing entry alone. With nothing recorded for roundcube, 1.7.2 is
  // added and the answer is true; on the next run the entry equals 1.7.2 and the answer is false.
  std::string v = versionFor(app);
  auto [it, added] = node.Webapps.Versions.try_emplace(app, v);
  if (added) return true;
  if (it->second == v) return false;
  it->second = v;
  return true;
}

}  // namespace

ConfigureHooks& configureHooks() { return hooks(); }

// The version is part of the directory name, so raising a version constant leads to a path with no
// index.php yet, and that is what triggers the new install.
std::string webmailDir(std::string_view webmail) {
  if (webmail == "roundcube") return paths::At("/srv/kelvra/webapps/roundcube-" + std::string(kRoundcubeVersion));
  return paths::At("/srv/kelvra/webapps/snappymail-" + std::string(kSnappyMailVersion));
}

// Roundcube is served from its public_html subdirectory, SnappyMail from the top of its release.
std::string webmailDocroot(std::string_view webmail) {
  return webmail == "roundcube" ? webmailDir(webmail) + "/public_html" : webmailDir(webmail);
}

std::string pmaDir() { return paths::At("/srv/kelvra/webapps/phpmyadmin-" + std::string(kPHPMyAdminVersion)); }

// id succeeds only for a known user, so useradd runs just when the account is missing. An existing
// account keeps its home and shell.
base::Error ensureWebappsUser() {
  if (!sys::Output("id", {"-u", std::string(kWebappsUser)}).err) return nullptr;
  return sys::RunQ("useradd", {"--system", "--home-dir", "/var/lib/kelvra/webapps", "--no-create-home", "--shell",
                               "/usr/sbin/nologin", std::string(kWebappsUser)});
}

// The link text is compared as written, without resolving it. readlink also fails on a plain file
// or directory, and whatever is there is then removed, a whole tree included.
base::Error symlink(const std::string& target, const std::string& link) {
  std::vector<char> buf(4097);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  if (n >= 0 && std::string_view(buf.data(), static_cast<size_t>(n)) == target) return nullptr;
  removeAll(link);
  while (::symlink(target.c_str(), link.c_str()) != 0) {
    if (errno == EINTR) continue;
    return base::Errorf("symlink %s %s: %s", target, link, base::ErrnoText(errno));
  }
  return nullptr;
}

base::Error installWebappRelease(opreg::Ctx& ctx, std::string_view name, std::string_view version,
                                 const std::string& dest) {
  auto rel = appengine::appSelectRelease(name, version);
  if (!rel) {
    // The selection's error is kept because it names the missing release; if the catalogue cannot
    // be synced either, that one is returned. After a sync the selection is tried just once more.
    base::Error first = rel.error();
    if (!appengine::appSyncCatalog(ctx, false)) return first;
    rel = appengine::appSelectRelease(name, version);
    if (!rel) return rel.error();
  }
  auto staged = appengine::appStageRelease(ctx, "", nullptr, *rel, "");
  if (!staged) return staged.error();
  // Closes the staging area on every return below, whether the tree was moved, copied or left
  // where it was.
  struct CloseStaging {
    appengine::appStagedRelease& staged;
    ~CloseStaging() { staged.close(); }
  } cleanup{*staged};

  if (base::Error e = base::MkdirAll(base::DirOf(dest), 0755)) return e;
  const std::string old = dest + ".old";
  // A directory cannot be renamed onto one that is not empty, so a leftover .old has to go before
  // the current tree takes that name.
  removeAll(old);
  bool had = exists(dest);
  if (had && ::rename(dest.c_str(), old.c_str()) != 0) return base::PathError("rename", dest, errno);
  auto restore = [&] {
    if (had) ::rename(old.c_str(), dest.c_str());
  };
  if (::rename(staged->Dir.c_str(), dest.c_str()) != 0) {
    // restore() makes a rename of its own that may overwrite errno, so the value is saved first.
    int e = errno;
    if (e != EXDEV) {
      restore();
      return base::PathError("rename", staged->Dir, e);
    }
    ctx.Logf("%s is on another filesystem than the staging directory; copying instead", dest);
    appengine::CopyResult c = appengine::appCopyTree(staged->Dir, dest, {}, staged->Dir, false);
    if (c.err) {
      // The partial copy must go first, or the old tree could not be renamed back onto its name.
      removeAll(dest);
      restore();
      return c.err;
    }
  }
  if (::chmod(dest.c_str(), 0755) != 0) return base::PathError("chmod", dest, errno);
  ctx.Logf("%s %s installed from the application mirror", name, rel->Version);
  return appengine::appRemovePath(old);
}

base::Error installWebmail(opreg::Ctx& ctx, std::string_view webmail) {
  std::string dir = webmailDir(webmail);
  // index.php marks a release as installed. A directory without it is installed again.
  if (exists(dir + "/index.php")) return nullptr;
  std::string app = webmail == "roundcube" ? "roundcube" : "snappymail";
  return installWebappRelease(ctx, app, versionFor(app), dir);
}

base::Error installPMA(opreg::Ctx& ctx) {
  if (exists(pmaDir() + "/index.php")) return nullptr;
  return installWebappRelease(ctx, "phpmyadmin", kPHPMyAdminVersion, pmaDir());
}

// Tries the lsphp interpreter when that is the SAPI, then the series' command-line PHP, then
// /usr/bin/php, then PATH. Without a PHP series nothing is searched.
std::string webappsPHPBinary(const state::NodeState& node) {
  std::string series = webappsSeries(node);
  if (series.empty()) return "";
  if (webappsSAPI(node) == "lsphp") {
    std::string bin = webappsInterpreter(node).Binary;
    if (!bin.empty()) return bin;
  }
  if (std::string cli = state::PHPCLIFor(series); !cli.empty()) return cli;
  if (::access(paths::At("/usr/bin/php").c_str(), F_OK) == 0) return "/usr/bin/php";
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string dir(rest.substr(0, colon));
      // Empty PATH entries are skipped, so the current directory is not searched for them:
      // "/a::/b" tries /a/php and /b/php.
      if (!dir.empty() && ::access((dir + "/php").c_str(), X_OK) == 0) return dir + "/php";
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "";
}

base::Error reconcileWebapps(opreg::Ctx& ctx, state::NodeState& node) {
  if (!node.WebappsEnabled()) return nullptr;
  // Checked before anything is created: an unserved node gets one warning with its reasons joined
  // by "; " and counts as a success.
  if (!webappsServed(node)) {
    std::string reasons;
    for (const std::string& r : webappsUnservedReasons(node)) reasons += (reasons.empty() ? "" : "; ") + r;
    ctx.Warnf("[kelvra] warning: webmail/phpMyAdmin are configured but nothing is served: %s.", reasons);
    return nullptr;
  }
  // The user has to exist before its ids are looked up, and the owned directories below need those
  // ids.
  if (base::Error e = ensureWebappsUser()) return e;
  auto ids = webappsIDs();
  if (!ids) return ids.error();
  // Each directory by descriptor, made, set and handed over in one go: one
  // the user put a link or a file in place of is named and passed over.
  for (const TreeDir& d : kTree) {
    auto fd = webappsDir(paths::At(d.path), d.mode, d.exact, d.owned ? &*ids : nullptr);
    if (base::Error e = passRefused(&ctx, fd ? base::Error() : fd.error())) return e;
  }

  auto domains = state::ListDomains();
  if (!domains) return domains.error();
  bool changed = false;

  std::set<std::string> chosen;
  // A domain's own choice counts only while the node has a webmail. With snappymail on the node
  // and roundcube on one domain, both are installed.
  if (!node.Webapps.Webmail.empty()) {
    chosen.insert(node.Webapps.Webmail);
    for (const state::Domain& d : *domains)
      if (d.Webmail.Provider == "snappymail" || d.Webmail.Provider == "roundcube") chosen.insert(d.Webmail.Provider);
  }
  const ConfigureHooks& h = hooks();
  for (const char* webmail : {"snappymail", "roundcube"}) {
    if (!chosen.contains(webmail)) continue;
    if (base::Error e = installWebmail(ctx, webmail)) return e;
    if (h.configureWebmail)
      if (base::Error e = h.configureWebmail(ctx, node, webmail)) return e;
    // Recorded only after install and configuration succeeded. The |= form still calls
    // recordVersion when changed is already true, which || would not.
    changed |= recordVersion(node, webmail);
  }
  for (const char* stale : {"webmail", "webmail-snappymail", "webmail-roundcube"})
    removeAll(paths::At(std::string(kApps) + "/" + stale));

  const std::string pmaLink = paths::At(std::string(kApps) + "/phpmyadmin");
  if (node.Webapps.PHPMyAdmin) {
    if (base::Error e = installPMA(ctx)) return e;
    if (h.configurePMA)
      if (base::Error e = h.configurePMA(ctx, node)) return e;
    // Linked last, so a new link does not appear before its tree is installed and configured.
    if (base::Error e = symlink(pmaDir(), pmaLink)) return e;
    changed |= recordVersion(node, "phpmyadmin");
  } else {
    // Only the link goes; the release tree and its recorded version stay, so turning phpMyAdmin on
    // again needs no download.
    removeAll(pmaLink);
  }
  if (h.renderSignonEndpoints)
    if (base::Error e = h.renderSignonEndpoints(ctx, node)) return e;
  // Saving only on a change leaves the node file untouched by a run that found everything in
  // place.
  if (changed)
    if (auto saved = node.Save(); !saved) return saved.error();
  return ok();
}

void registerWebappsReconcile() {
  ConfigureHooks& h = hooks();
  h.configureWebmail = configureWebmail;
  h.configurePMA = configurePMA;
  h.renderSignonEndpoints = renderSignonEndpoints;
  lifecycle::SetStep(lifecycle::Step::Webapps,
                     [](lifecycle::ReconcileInput& in) { return reconcileWebapps(in.ctx, in.node); });
}

}  // namespace kelvra::webapps
