/*
 * Works out what would change if a website's document root moved to a given directory, and puts
 * the answer into words. docrootImpact fills one record block by block: names and web server, a
 * possible symbolic link, sibling websites, registered installations, protected folders, standing
 * remarks and last the search for an index file. Overlaps between websites are judged on path text
 * alone, while folders and installations are looked up on disk. Notes are appended and not sorted
 * afterwards, so the order of the blocks is the order Text prints.
 */
#include "web/docroot_impact.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "apps/records.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "files/home.hpp"
#include "textfmt/text.hpp"
#include "wp/registry.hpp"

namespace kelvra::web {

namespace {

// stat follows symbolic links, so a link to a directory counts as one; any stat failure gives
// false.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(paths::At(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Accepts both spellings of a relative path: below /r, "wp" and "/wp" both give /r/wp, and an
// empty one gives /r itself. A lone "/" would give "/r/", so the protected-folder loop handles
// that case before calling.
std::string joinUnder(const std::string& root, const std::string& rel) {
  if (rel.empty()) return root;
  return root + (rel.front() == '/' ? "" : "/") + rel;
}

// Where a symbolic link at `path` leads, "" when it is none or does not resolve.
std::string linkTarget(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and the link test could not succeed. Only
  // the last element is judged, so a real directory below a linked parent gives "".
  if (::lstat(paths::At(path).c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
  return files::resolvedPath(path);
}

// `dir` is `root` or lies below it.
bool within(const std::string& dir, const std::string& root) {
  // The slash keeps neighbours apart: /home/bob/website starts with /home/bob/web but does not lie
  // below it.
  return dir == root || dir.starts_with(root.ends_with('/') ? root : root + "/");
}

}  // namespace

// Reads until an index file turns up, the directory ends or 5001 names have been counted, which
// bounds the work in a huge directory. The first value means something only when the second is
// true.
std::pair<bool, bool> docrootLooksEmpty(const std::string& dir) {
  DIR* d = ::opendir(paths::At(dir).c_str());
  if (!d) return {false, false};
  int names = 0;
  bool index = false;
  while (names < 5001) {
    // readdir returns null both at the end and on an error; clearing errno before each call is
    // what lets the two be told apart.
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) {
      if (errno != 0 && names == 0) {
        ::closedir(d);
        return {false, false};
      }
      break;
    }
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    names++;
    // Only the name is compared, ignoring case, so INDEX.PHP counts; the entry's type and content
    // are not looked at.
    for (std::string_view want : {"index.html", "index.htm", "index.php"})
      if (base::ascii::EqualFold(name, want)) index = true;
    if (index) break;
  }
  ::closedir(d);
  // Tested before the limit, because an index file found as the 5001st name is still a definite
  // answer.
  if (index) return {false, true};
  // Exactly 5000 names means the end was reached and the answer holds; at 5001 the reading stopped
  // early and more names may follow.
  if (names > 5000) return {false, false};
  return {true, true};
}

DocrootNote docrootRegistrationNote(const std::string& kind, const std::string& label, const std::string& rel,
                                    const std::string& from, const std::function<bool(const std::string&)>& present,
                                    const std::string& to) {
  const std::string oldPlace = joinUnder(from, rel), newPlace = joinUnder(to, rel);
  // Text leaves an empty subject out, so an installation in the root itself is given the subject
  // "/".
  DocrootNote n{.Kind = kind, .Subject = rel.empty() ? "/" : rel};
  if (present(newPlace)) {
    n.Level = "info";
    n.Message = base::Sprintf("%s is registered here and is found at %s as well", label, newPlace);
  } else {
    n.Level = "warn";
    n.Message = base::Sprintf("%s at %s is registered under this website; nothing of the kind is at %s, so the panel "
                              "will look at an empty place until it is detached or moved",
                              label, oldPlace, newPlace);
  }
  return n;
}

DocrootImpact docrootImpact(const state::NodeState& node, const state::Domain& site, const std::string& to,
                            bool toDefault) {
  DocrootImpact im{.Domain = site.Name, .Account = site.Account, .From = site.Docroot(), .To = to};
  // A comparison of path text: a link that leads to the present root still counts as a move.
  im.Same = im.From == im.To;
  im.ToDefault = toDefault;
  im.Webserver = node.Webserver;
  im.ServerNames.push_back(site.Name);
  // Redirect aliases stay out of the served names, but the alias note further down lists them too.
  for (const state::DomainAlias& a : site.Aliases)
    if (!a.Redirect) im.ServerNames.push_back(a.Name);
  if (site.Wildcard) im.ServerNames.push_back("*." + site.Name);

  if (std::string target = linkTarget(to); !target.empty()) {
    im.Symlink = target;
    im.Notes.push_back({"deploy", "info", to,
                        base::Sprintf("this is a symbolic link to %s; whatever it points at is what the website serves, "
                                      "so a deploy that moves the link moves the site — and so does anybody with "
                                      "access to this account, without asking the panel",
                                      target)});
  }
  im.Notes.push_back({"vhost", "info", "",
                      base::Sprintf("the %s configuration for %s is written again and the web server reloads",
                                    im.Webserver, textfmt::Join(im.ServerNames, ", "))});
  if (!site.Aliases.empty()) {
    std::vector<std::string> names;
    for (const state::DomainAlias& a : site.Aliases) names.push_back(a.Name);
    std::sort(names.begin(), names.end());
    im.Notes.push_back({"alias", "info", textfmt::Join(names, ", "),
                        "an extra name is served by the same website, so it follows this change"});
  }
  if (auto all = state::ListDomains()) {
    for (const state::Domain& other : *all) {
      // Without skipping the site's own record, a new root below the present one would be reported
      // as overlapping with itself.
      if (other.Name == site.Name || other.Account != site.Account) continue;
      if (other.Parent == site.Name && other.DocrootStyle == "da") {
        im.Notes.push_back({"subdomain", "warn", other.Name,
                            base::Sprintf("this subdomain keeps serving %s and does not move with the parent; point "
                                          "it separately if it should follow",
                                          other.Docroot())});
        // One warning per sibling: a new root inside this subdomain's directory would otherwise
        // get the content note below as well.
        continue;
      }
      if (within(to, other.Docroot()))
        im.Notes.push_back({"content", "warn", other.Name,
                            base::Sprintf("the new root is inside the document root of %s (%s); the two websites then "
                                          "serve the same files",
                                          other.Name, other.Docroot())});
    }
  }
  if (auto reg = wp::LoadWPRegistry()) {
    for (const auto& [id, rec] : reg->Sites) {
      // Registry entries may spell the domain in another case than the site record, so an exact
      // comparison would miss installations.
      if (!base::ascii::EqualFold(rec.Domain, site.Name)) continue;
      im.Notes.push_back(docrootRegistrationNote(
          "wordpress", "the WordPress installation", rec.Path, im.From,
          [](const std::string& dir) { return wp::wpVersionAt(dir).second; }, to));
    }
  }
  if (auto reg = apps::LoadAppRegistry()) {
    for (const auto& [id, rec] : reg->Apps) {
      if (!base::ascii::EqualFold(rec.Domain, site.Name)) continue;
      // An app counts as present as soon as a directory exists at its place, whereas WordPress
      // above needs a version to be found there.
      im.Notes.push_back(docrootRegistrationNote("app", "the " + rec.App + " installation", rec.Path, im.From, isDir, to));
    }
  }
  for (const state::ProtectedFolder& f : site.ProtectedFolders) {
    const std::string dir = f.Path == "/" ? to : joinUnder(to, f.Path);
    if (isDir(dir))
      im.Notes.push_back(
          {"protected", "info", f.Path, base::Sprintf("the password stays on this folder, which is now %s", dir)});
    else
      im.Notes.push_back({"protected", "warn", f.Path,
                          base::Sprintf("the password stays on this folder, but %s does not exist under the new root",
                                        f.Path)});
  }
  im.Notes.push_back({"ssl", "info", "",
                      "the certificate is untouched: it is stored per website and renewal is answered from the "
                      "shared validation directory, not from the document root"});
  im.Notes.push_back({"backup", "info", "",
                      "the account backup copies the whole home directory, so both the old and the new directory "
                      "keep being backed up"});
  im.Notes.push_back({"content", "info", im.From, "no files are moved or deleted; the old directory stays exactly as it is"});
  // An unchanged root gets no index warning. For a new one, a directory that cannot be opened or
  // is too large to judge also stays silent, since `told` is then false.
  if (!im.Same) {
    auto [empty, told] = docrootLooksEmpty(to);
    if (told && empty)
      im.Notes.push_back({"content", "warn", to,
                          "there is no index file in the new root, so visitors will see a directory listing or an "
                          "error until something is put there"});
  }
  return im;
}

std::string DocrootImpact::Text() const {
  std::string out = Same ? base::Sprintf("%s already serves %s\n", Domain, To)
                         : base::Sprintf("%s: %s -> %s\n", Domain, From, To);
  if (!Symlink.empty()) out += base::Sprintf("  the new root is a symbolic link to %s\n", Symlink);
  if (!ServerNames.empty())
    out += base::Sprintf("  vhost re-rendered for: %s (%s)\n", textfmt::Join(ServerNames, ", "), Webserver);
  for (const DocrootNote& n : Notes) {
    // Warnings carry "!", and a blank takes its place otherwise, so the text of both levels starts
    // in the same column.
    const char* marker = n.Level == "warn" ? "!" : " ";
    if (n.Subject.empty())
      out += base::Sprintf("  %s %s\n", marker, n.Message);
    else
      out += base::Sprintf("  %s %s: %s\n", marker, n.Subject, n.Message);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace kelvra::web
