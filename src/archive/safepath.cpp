#include "archive/safepath.hpp"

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

base::Error linkStaysInHome(std::string_view home, std::string_view name, std::string_view target) {
  const std::string top = base::CleanPath(home);
  const std::string entry = base::CleanPath("/" + std::string(name)).substr(1);
  std::string live;
  if (entry == "home" || entry.starts_with("home/")) {
    live = top + entry.substr(4);
  } else if (entry == "mail" || entry.starts_with("mail/")) {
    live = top + "/imap" + entry.substr(4);
  } else {
    return base::Errorf("archive entry %q is a link outside the home and mail trees", name);
  }
  if (target.empty()) return base::Errorf("archive entry %q is a symlink with no target", name);
  const std::string lands =
      target.starts_with('/') ? base::CleanPath(target) : base::CleanPath(dirOf(live) + "/" + std::string(target));
  if (lands == top || lands.starts_with(top + "/")) return nullptr;
  return base::Errorf("archive entry %q is a link to %s, outside %s", name, target, top);
}

}  // namespace kelvra::archive
