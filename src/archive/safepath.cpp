#include "archive/safepath.hpp"

#include <algorithm>
#include <optional>

#include "base/cleanpath.hpp"
#include "base/fmt.hpp"

namespace kelvra::archive {

namespace {

bool climbs(std::string_view p) { return p == ".." || p.starts_with("../"); }

std::string dirOf(const std::string& p) {
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return base::CleanPath(p.substr(0, slash == 0 ? 1 : slash));
}

}  // namespace

base::Result<std::string> safeJoin(std::string_view root, std::string_view name) {
  const std::string cleanRoot = base::CleanPath(root);
  const std::string rel = base::CleanPath("/" + std::string(name));
  const std::string joined = base::CleanPath(cleanRoot + rel);
  // The root "/" takes no entry but itself: nothing is ever unpacked over
  // the machine's own tree.
  const bool inside = joined == cleanRoot || joined.starts_with(cleanRoot + "/");
  if (!inside) return base::Fail(base::Errorf("archive entry %q escapes the extraction directory", name));
  return joined;
}

base::Error checkLinkTarget(std::string_view root, std::string_view name, std::string_view target) {
  if (target.empty()) return base::Errorf("archive entry %q is a symlink with no target", name);
  if (target.starts_with('/')) return base::Errorf("archive entry %q points outside the archive (%s)", name, target);
  std::string_view n = name;
  if (n.starts_with('/')) n.remove_prefix(1);
  const std::string cleanName = base::CleanPath(n);
  if (climbs(cleanName)) return base::Errorf("archive entry %q points outside the archive", name);
  const std::string resolved = base::CleanPath(dirOf(cleanName) + "/" + std::string(target));
  if (climbs(resolved) || !safeJoin(root, resolved)) {
    return base::Errorf("archive entry %q points outside the archive (%s)", name, target);
  }
  return nullptr;
}

namespace {

// Where the entry `name` of an account archive stands once restored.
base::Result<std::string> placeOf(const std::string& top, std::string_view name) {
  const std::string entry = base::CleanPath("/" + std::string(name)).substr(1);
  if (entry == "home" || entry.starts_with("home/")) return top + entry.substr(4);
  if (entry == "mail" || entry.starts_with("mail/")) return top + "/imap" + entry.substr(4);
  return base::Fail(base::Errorf("archive entry %q is a link outside the home and mail trees", name));
}

bool within(const std::string& p, const std::string& top) { return p == top || p.starts_with(top + "/"); }
bool above(const std::string& p, const std::string& top) { return p == "/" || top.starts_with(p + "/"); }

std::vector<std::string> partsOf(std::string_view text) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= text.size();) {
    size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

// Whether the link at `place` with `text` resolves inside top, the links of
// `table` followed on the way (at most 40 of them); a way that steps out of
// top once inside it, or that leaves the path down to it, does not. The
// places walked go to `walked`.
bool resolvesInside(const std::string& top, const std::string& place, std::string_view text,
                    const linkTable& table, std::vector<std::string>* walked) {
  std::vector<std::string> todo = partsOf(text);
  std::reverse(todo.begin(), todo.end());  // taken from the back
  std::string cur = text.starts_with('/') ? "/" : dirOf(place);
  bool inside = within(cur, top);
  for (int hops = 0; !todo.empty();) {
    const std::string c = std::move(todo.back());
    todo.pop_back();
    if (c == ".") continue;
    std::string next = c == ".." ? dirOf(cur) : base::CleanPath(cur + "/" + c);
    if (next == place) return false;  // a link through itself
    if (c != "..") {
      if (auto it = table.links.find(next); it != table.links.end()) {
        if (++hops > 40) return false;
        if (walked) walked->push_back(next);
        std::vector<std::string> more = partsOf(it->second);
        for (auto m = more.rbegin(); m != more.rend(); ++m) todo.push_back(*m);
        if (it->second.starts_with('/')) {
          cur = "/";
          inside = within(cur, top);
        }
        continue;
      }
    }
    if (walked) walked->push_back(next);
    if (inside && !within(next, top)) return false;
    if (!inside && within(next, top)) inside = true;
    if (!inside && !above(next, top)) return false;
    cur = std::move(next);
  }
  return within(cur, top);
}

}  // namespace

base::Error linkResolvesInHome(std::string_view home, std::string_view name, std::string_view target,
                               linkTable& table) {
  const std::string top = base::CleanPath(home);
  auto place = placeOf(top, name);
  if (!place) return place.error();
  if (target.empty()) return base::Errorf("archive entry %q is a symlink with no target", name);
  const auto outside = [&] { return base::Errorf("archive entry %q is a link to %s, outside %s", name, target, top); };
  // A later entry of the same name replaces the link made there before; one
  // left out leaves that link standing, and the table says so again.
  std::optional<std::string> before;
  if (auto it = table.links.find(*place); it != table.links.end()) {
    before = std::move(it->second);
    table.links.erase(it);
  }
  const auto keepBefore = [&] {
    if (before) table.links[*place] = *before;
    else table.links.erase(*place);
  };
  std::vector<std::string> walked;
  if (!resolvesInside(top, *place, target, table, &walked)) {
    keepBefore();
    return outside();
  }
  table.links[*place] = std::string(target);
  // A link taken before, whose way passes where this one now stands.
  if (auto w = table.walkers.find(*place); w != table.walkers.end())
    for (const std::string& other : w->second)
      if (auto it = table.links.find(other);
          it != table.links.end() && !resolvesInside(top, other, it->second, table, nullptr)) {
        keepBefore();
        return base::Errorf("archive entry %q is a link to %s, through which the link %s would lead outside %s", name,
                            target, other, top);
      }
  for (const std::string& p : walked) table.walkers[p].push_back(*place);
  return nullptr;
}

base::Error linkStaysInHome(std::string_view home, std::string_view name, std::string_view target) {
  const std::string top = base::CleanPath(home);
  auto place = placeOf(top, name);
  if (!place) return place.error();
  const std::string& live = *place;
  if (target.empty()) return base::Errorf("archive entry %q is a symlink with no target", name);
  const std::string lands =
      target.starts_with('/') ? base::CleanPath(target) : base::CleanPath(dirOf(live) + "/" + std::string(target));
  if (lands == top || lands.starts_with(top + "/")) return nullptr;
  return base::Errorf("archive entry %q is a link to %s, outside %s", name, target, top);
}

}  // namespace kelvra::archive
