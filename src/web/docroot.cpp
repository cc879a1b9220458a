/*
 * Moves a website's document root inside the account's home, and back again. Set and revert load
 * the site and node, settle the target, ask for confirmation and work out the impact; docrootApply
 * then saves the record, reconciles the web server and puts the old values back if that fails. An
 * empty DocrootPath stands for the default directory. DocrootPrevious and DocrootChangedAt hold a
 * single step of undo, and a filled DocrootChangedAt is what marks it as available, because an
 * empty DocrootPrevious is a valid way back to the default.
 */
#include "web/docroot.hpp"
#include "web/register.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "account/site_work.hpp"
#include "base/ascii.hpp"
#include "base/cleanpath.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "files/home.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "opreg/registry.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "web/webserver.hpp"

namespace kelvra::web {

namespace {

// reason completes the sentence "<path> cannot be a document root: ...".
struct Reserved {
  const char* name;
  const char* reason;
};
// These names are refused only as the directory itself, directly under the home. Directories below
// them pass, as websites live under domains.
constexpr Reserved kReservedDocrootDirs[] = {
    {"domains", "it holds every website of this account, configuration files and all"},
    {"logs", "it holds the web server's logs for every website of this account"},
    {"tmp", "it holds PHP sessions and half-finished uploads"},
};

base::Error invalidPath(std::string message) { return opreg::Fail("invalid_path", "path", std::move(message)); }

// The added slash keeps /home/bob2 from counting as inside /home/bob. The home itself is not
// inside either.
bool inside(const std::string& path, const std::string& home) { return path.starts_with(home + "/"); }

}  // namespace

base::Error refuseReserved(const std::string& home, const std::string& path) {
  // substr throws when it starts beyond the end, hence the min for a path no longer than the home.
  // With home /home/bob, /home/bob/logs/x gives first "logs" but differs from /home/bob/logs, so
  // it passes.
  const std::string below = path.substr(std::min(path.size(), home.size() + 1));
  const std::string first = below.substr(0, below.find('/'));
  for (const Reserved& r : kReservedDocrootDirs)
    if (first == r.name && path == home + "/" + first)
      return opreg::Fail("reserved_path", "path", base::Sprintf("%s cannot be a document root: %s", path, r.reason));
  // Unlike the names in the table, .ssh is refused with everything below it.
  const std::string ssh = home + "/.ssh";
  if (path == ssh || path.starts_with(ssh + "/"))
    return opreg::Fail("reserved_path", "path",
                       base::Sprintf("%s cannot be a document root: it holds the SSH keys that give access to this "
                                     "account",
                                     ssh));
  return nullptr;
}

// Checks the text of the path first and the disk afterwards. The result holds the path as it will
// be configured and, if that is a symbolic link, the directory it leads to.
base::Result<ResolvedDocroot> ResolveDocroot(const std::string& home, const std::string& path) {
  const std::string trimmed(base::ascii::TrimSpace(path));
  if (trimmed.empty())
    return base::Fail(invalidPath("name the directory the website should serve, or ask for the default"));
  // The length 3 is needed because the set begins with a NUL; without it the string would end
  // there and nothing would be searched for.
  if (trimmed.find_first_of(std::string("\0\n\r", 3)) != std::string::npos)
    return base::Fail(invalidPath("a document root is a single path"));
  // Becomes the path relative to the home: with home /home/bob, both /home/bob/site/public and
  // site/public give site/public.
  std::string rel;
  if (trimmed == home)
    rel = "";
  else if (trimmed.starts_with(home + "/"))
    rel = trimmed.substr(home.size() + 1);
  else if (trimmed.starts_with("/"))
    return base::Fail(invalidPath(
        base::Sprintf("a document root lives inside %s; %q is somewhere else on this machine", home, path)));
  else
    rel = trimmed;
  while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
  while (!rel.empty() && rel.back() == '/') rel.pop_back();
  // Also catches the home written with extra slashes: /home/bob// leaves "/" and then nothing.
  if (rel.empty() || rel == ".")
    return base::Fail(invalidPath(base::Sprintf(
        "%s is the home directory itself — it holds mail, keys and every other website, and a document root here "
        "publishes all of it",
        home)));
  const std::string joined = base::CleanPath(home + "/" + base::CleanPath(rel));
  // A path such as ../x cleans to a place beside the home and stops here.
  if (!inside(joined, home)) return base::Fail(invalidPath(base::Sprintf("%q leaves %s", path, home)));
  if (base::Error err = refuseReserved(home, joined)) return base::Fail(err);
  // Because a name must start with a letter or digit, "..", hidden directories and the empty name
  // in a//b are refused as well. What passes therefore has nothing left for CleanPath to shorten.
  static const RE2 element("[A-Za-z0-9][A-Za-z0-9._~@+-]*");
  size_t start = 0;
  // After the last name start is one past the end, which ends the loop: for a/b it runs 0, 2, 4
  // with a size of 3.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    const std::string el = rel.substr(start, end - start);
    if (!RE2::FullMatch(el, element))
      return base::Fail(invalidPath(base::Sprintf(
          "%q is not a name a document root may have: a directory in the path may hold letters, digits and . _ ~ @ "
          "+ - and must start with a letter or a digit, because the path is written into the web server's "
          "configuration as it stands",
          el)));
    start = end + 1;
  }
  auto inHome = files::resolveInHome(home, rel, false);
  if (!inHome) return base::Fail(inHome.error());
  struct stat st {};
  // lstat does not follow a link in the last place, so links can be told apart and get their own
  // checks below.
  if (::lstat(paths::At(*inHome).c_str(), &st) != 0)
    return base::Fail(opreg::Fail("not_found", "path", base::Sprintf("%s does not exist", path)));
  if (S_ISLNK(st.st_mode)) {
    const std::string finalDir = files::resolvedPath(*inHome);
    if (finalDir.empty())
      return base::Fail(opreg::Fail("not_found", "path", base::Sprintf("%s is a symbolic link that leads nowhere", path)));
    // A link to the home itself is refused here too, since inside() wants something below it.
    if (!inside(finalDir, home))
      return base::Fail(
          invalidPath(base::Sprintf("%s is a symbolic link to %s, which is outside %s", path, finalDir, home)));
    // The same check again, now on the target: a link with a harmless name could still lead to
    // logs or .ssh.
    if (base::Error err = refuseReserved(home, finalDir)) return base::Fail(err);
    struct stat target {};
    if (::stat(paths::At(finalDir).c_str(), &target) != 0 || !S_ISDIR(target.st_mode))
      return base::Fail(invalidPath(base::Sprintf("%s leads to %s, which is not a directory", path, finalDir)));
    // The link's own path is kept as the document root, with its target reported next to it.
    return ResolvedDocroot{joined, finalDir};
  }
  if (!S_ISDIR(st.st_mode)) return base::Fail(invalidPath(base::Sprintf("%s is not a directory", path)));
  return ResolvedDocroot{joined, ""};
}

// The default skips ResolveDocroot and with it the disk checks, so a site can go back to its
// default even when that directory is missing.
base::Result<ResolvedDocroot> docrootTarget(const state::Domain& site, const std::string& path, bool toDefault) {
  if (!toDefault) return ResolveDocroot(site.Home(), path);
  if (!base::ascii::TrimSpace(path).empty())
    return base::Fail(opreg::Fail("invalid_parameter", "path", "ask for a path or for the default, not both"));
  return ResolvedDocroot{site.DefaultDocroot(), ""};
}

DocrootView docrootViewOf(const state::Domain& site) {
  DocrootView v{.Domain = site.Name, .Account = site.Account, .Home = site.Home(), .Path = site.Docroot(),
                .Default = site.DefaultDocroot()};
  v.Custom = v.Path != v.Default;
  struct stat st {};
  // Because of lstat a link that leads nowhere still counts as existing; Symlink is then what
  // resolvedPath gives for it, an empty string.
  v.Exists = ::lstat(paths::At(v.Path).c_str(), &st) == 0;
  if (v.Exists && S_ISLNK(st.st_mode)) v.Symlink = files::resolvedPath(v.Path);
  v.Previous = site.DocrootPrevious;
  v.ChangedAt = site.DocrootChangedAt;
  // Looks at the time and not at DocrootPrevious, which is empty when the site came from its
  // default.
  v.Revertible = !site.DocrootChangedAt.empty();
  return v;
}

std::string DocrootView::Text() const {
  std::string out = base::Sprintf("%-12s %s\n%-12s %s\n", "domain", Domain, "docroot", Path);
  if (!Symlink.empty()) out += base::Sprintf("%-12s %s\n", "leads to", Symlink);
  out += base::Sprintf("%-12s %s\n", "default", Default);
  if (!Exists) out += base::Sprintf("%-12s %s\n", "on disk", "missing");
  if (Revertible) out += base::Sprintf("%-12s %s (%s)\n", "back to", Previous.empty() ? Default : Previous, ChangedAt);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string DocrootChanged::Text() const {
  std::string out = View.Text();
  if (Impact && !Impact->Notes.empty()) out += "\n\n" + Impact->Text();
  return out;
}

// value is what gets stored, so "" means the default. Both halves of the pair can be filled: after
// a failed move the result says RolledBack while the error tells why.
std::pair<DocrootChanged, base::Error> docrootApply(opreg::Ctx& ctx, state::NodeState& node, state::Domain& site,
                                                    const std::string& value, bool undo, const DocrootImpact& impact) {
  // Copies of the three fields that change, taken before anything is overwritten, so that restore
  // can put them back together.
  const std::string oldPath = site.DocrootPath, oldPrevious = site.DocrootPrevious, oldChanged = site.DocrootChangedAt;
  auto restore = [&] {
    site.DocrootPath = oldPath;
    site.DocrootPrevious = oldPrevious;
    site.DocrootChangedAt = oldChanged;
  };
  // Nothing is saved here, so repeating the current path does not overwrite the step kept for
  // revert.
  if (!undo && value == site.DocrootPath) {
    ctx.Logf("%s already serves %s", site.Name, site.Docroot());
    return {{docrootViewOf(site), impact}, nullptr};
  }
  site.DocrootPath = value;
  // A revert uses up the undo step. After default, a, b a revert leads to a, and a second one
  // finds nothing to revert.
  if (undo) {
    site.DocrootPrevious.clear();
    site.DocrootChangedAt.clear();
  } else {
    site.DocrootPrevious = oldPath;
    site.DocrootChangedAt = textfmt::nowRFC3339();
  }
  // Saved before the web server is reconciled, because reconcileForSite is handed the site's name
  // and not this object. If saving fails, only the object needs restoring.
  if (auto saved = site.Save(); !saved) {
    restore();
    return {{}, saved.error()};
  }
  // A move that leaves this site out of nginx is a failure, to be undone.
  base::Error first = reconcileForSite(ctx, node, site.Name);
  if (!first) {
    ctx.Logf("%s now serves %s", site.Name, site.Docroot());
    return {{docrootViewOf(site), impact}, nullptr};
  }
  restore();
  DocrootChanged rolled{.RolledBack = true};
  if (auto saved = site.Save(); !saved)
    return {rolled, base::Errorf("%w (and putting the old document root back failed: %v)", first, saved.error())};
  // The old record is on disk again, but the web server may still hold the failed state, so the
  // whole node is reconciled. Each message wraps the first error, which remains the cause.
  if (base::Error second = lifecycle::reconcile(ctx, node))
    return {rolled,
            base::Errorf("%w (the old document root was restored but the web server was not reloaded: %v)", first, second)};
  // The view is filled only once record and web server are both back; the two returns above leave
  // it empty.
  rolled.View = docrootViewOf(site);
  return {rolled, base::Errorf("%w — the document root was put back to %s and the website is still serving it", first,
                               site.Docroot())};
}

namespace {

struct SiteAndNode {
  state::Domain site;
  state::NodeState node;
};

base::Result<SiteAndNode> loadSiteAndNode(const std::string& name) {
  auto site = state::LoadDomain(name);
  if (!site) return base::Fail(site.error());
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  return SiteAndNode{std::move(*site), std::move(*node)};
}

}  // namespace

base::Result<DocrootView> docrootGet(opreg::Ctx&, const DocrootParams& p) {
  auto site = state::LoadDomain(p.Domain);
  if (!site) return base::Fail(site.error());
  return docrootViewOf(*site);
}

base::Result<DocrootImpact> docrootPreview(opreg::Ctx&, const DocrootPreviewParams& p) {
  auto loaded = loadSiteAndNode(p.Domain);
  if (!loaded) return base::Fail(loaded.error());
  // These names refer into loaded, which must live as long as they are used.
  auto& [site, node] = *loaded;
  auto target = docrootTarget(site, p.Path, p.Default);
  if (!target) return base::Fail(target.error());
  return docrootImpact(node, site, target->Path, p.Default);
}

namespace {

// The answer of a move: its result when it worked, else its error.
base::Result<DocrootChanged> answer(std::pair<DocrootChanged, base::Error> applied) {
  // The RolledBack result is dropped here; the caller learns of the rollback from the error's
  // text.
  if (applied.second) return base::Fail(applied.second);
  return std::move(applied.first);
}

}  // namespace

base::Result<DocrootChanged> docrootSet(opreg::Ctx& ctx, const DocrootSetParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = loadSiteAndNode(p.Domain);
  if (!loaded) return base::Fail(loaded.error());
  auto& [site, node] = *loaded;
  auto target = docrootTarget(site, p.Path, p.Default);
  // The target is checked before confirmation is asked for, so a bad path fails at once and the
  // question can name the resolved directory.
  if (!target) return base::Fail(target.error());
  if (!p.Confirm)
    return base::Fail(opreg::Fail(
        "confirmation_required", "confirm",
        base::Sprintf("changing the document root of %s to %s changes what the website serves — run `kelvctl domain "
                      "docroot preview %s --path %s` and repeat with --confirm",
                      site.Name, target->Path, site.Name, target->Path)));
  // The default directory is stored as "" even when its path was typed out. Asking for it on a
  // site already at its default then counts as no change in docrootApply.
  const std::string value = p.Default || target->Path == site.DefaultDocroot() ? "" : target->Path;
  // Worked out while the site still has its old root, as docrootApply changes the object.
  DocrootImpact impact = docrootImpact(node, site, target->Path, p.Default);
  if (base::Error err = account::refuseWhileSiteWork(site.Account, site.Name, "change the document root"))
    return base::Fail(err);
  return answer(docrootApply(ctx, node, site, value, false, impact));
}

base::Result<DocrootChanged> docrootRevert(opreg::Ctx& ctx, const DocrootRevertParams& p) {
  if (base::Error err = sys::RequireRoot()) return base::Fail(err);
  auto loaded = loadSiteAndNode(p.Domain);
  if (!loaded) return base::Fail(loaded.error());
  auto& [site, node] = *loaded;
  if (site.DocrootChangedAt.empty())
    return base::Fail(opreg::Fail(
        "nothing_to_revert", "domain",
        base::Sprintf("the document root of %s has not been changed, so there is nothing to go back to", site.Name)));
  // The real directory, for the question and the impact. What gets stored is the value below,
  // which stays empty for the default.
  const std::string target = site.DocrootPrevious.empty() ? site.DefaultDocroot() : site.DocrootPrevious;
  if (!p.Confirm)
    return base::Fail(opreg::Fail("confirmation_required", "confirm",
                                  base::Sprintf("this puts %s back on %s — repeat with --confirm", site.Name, target)));
  DocrootImpact impact = docrootImpact(node, site, target, site.DocrootPrevious.empty());
  const std::string value = site.DocrootPrevious;
  // The last check before the move, so missing confirmation is reported ahead of other work on the
  // site.
  if (base::Error err = account::refuseWhileSiteWork(site.Account, site.Name, "change the document root"))
    return base::Fail(err);
  return answer(docrootApply(ctx, node, site, value, true, impact));
}

// Reading and setting share one address and differ by method. The two operations that change the
// site are the ones marked Mutates.
void registerDocroot() {
  opreg::Register<DocrootParams, DocrootView>(
      {.Name = "domain.docroot", .Summary = "Where a website's files are served from", .Method = "GET",
       .Path = "/v1/domains/{domain}/docroot", .CLI = "domain docroot"},
      docrootGet);
  opreg::Register<DocrootPreviewParams, DocrootImpact>(
      {.Name = "domain.docroot.preview", .Summary = "What changing a website's document root would touch",
       .Method = "GET", .Path = "/v1/domains/{domain}/docroot/preview", .CLI = "domain docroot preview"},
      docrootPreview);
  opreg::Register<DocrootSetParams, DocrootChanged>(
      {.Name = "domain.docroot.set", .Summary = "Serve a website from a different directory", .Method = "POST",
       .Path = "/v1/domains/{domain}/docroot", .CLI = "domain docroot set", .Mutates = true, .AIHidden = true},
      docrootSet);
  opreg::Register<DocrootRevertParams, DocrootChanged>(
      {.Name = "domain.docroot.revert", .Summary = "Put a website's document root back where it was", .Method = "POST",
       .Path = "/v1/domains/{domain}/docroot/revert", .CLI = "domain docroot revert", .Mutates = true,
       .AIHidden = true},
      docrootRevert);
}

}  // namespace kelvra::web
