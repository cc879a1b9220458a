/*
 * Keeps the table of optional tools and answers lookups in it. ParseToolName splits an entry,
 * finds its name in ToolCatalog and checks the series, which NormalizeToolSeries has first brought
 * to the table's dotless form. The record and series it returns suit ToolBinaries, which checks
 * neither. DefaultToolsForRole searches the same table by role.
 */
#include "profile/tools_catalog.hpp"

#include <algorithm>

#include "base/fmt.hpp"
#include "textfmt/text.hpp"

namespace kelvra::profile {

const std::map<std::string, ToolSpec>& ToolCatalog() {
  // The lambda runs once, on the first call, and concurrent first callers wait for it. The map is
  // never deleted, so references to it stay valid even during static destruction at exit.
  static const auto* catalog = [] {
    // A Name must be lower case and free of @ and :, because ParseToolName lowercases what it
    // looks up and cuts at those signs. A row with a Runtime needs at least one Series, written
    // without dots.
    const std::vector<ToolSpec> rows = {
        {.Name = "git", .Summary = "Git — clone and deploy from a repository", .Packages = {"git"},
         .Binaries = {"/usr/bin/git"}, .Roles = {"web"}},
        {.Name = "composer", .Summary = "Composer — PHP dependency manager", .Packages = {"composer"},
         .Binaries = {"/usr/bin/composer"}, .Roles = {"web"},
         .Note = "Runs on the distribution's PHP command-line interpreter, not on one of the node's kelvra-php "
                 "builds: a dependency resolver does not need the site's own interpreter, and tying it to one "
                 "series would break it when that series is removed."},
        {.Name = "wp-cli", .Summary = "WP-CLI — manage a WordPress installation from the shell",
         .Binaries = {"/usr/local/bin/wp"}, .Roles = {"web"}, .Phar = true,
         .Note = "The archive is pinned by its SHA-512 digest and shared with the node's WordPress toolkit; the "
                 "tool adds the wrapper that puts it on an account's path, and removing the tool removes only that "
                 "wrapper, not the toolkit's own copy."},
        {.Name = "imapsync", .Summary = "imapsync — the universal IMAP fallback for migrations",
         .Packages = {"kelvra-imapsync"}, .Binaries = {"/usr/bin/imapsync"}, .Roles = {"mail"},
         .Note = "Built by Kelvra as kelvra-imapsync, since imapsync is not in Ubuntu."},
        {.Name = "valkey", .Summary = "Valkey — one shared instance for sessions and object caching",
         .Packages = {"valkey-server"}, .Binaries = {"/usr/bin/valkey-server"}, .Roles = {"web"},
         .Service = "valkey-server",
         .Note = "One instance per node, not one per account. An account reaches it through the PHP policy "
                 "(session.save_handler and session.save_path are in the customer set), so there is no second "
                 "socket to hand out and no per-account daemon to supervise. It speaks the Redis protocol on the "
                 "same port, so existing Redis clients keep working."},
        {.Name = "node", .Summary = "Node.js — the two active LTS series", .Runtime = "node", .Series = {"22", "24"},
         .Note = "Installs under /opt/kelvra/node/<XY> like the node's PHP builds; npm's global prefix is the "
                 "account's own home (~/.npm-global), since a shared prefix would let one account replace an "
                 "executable every other account runs."},
        {.Name = "python", .Summary = "Python — extra series beside the distribution's", .Runtime = "python",
         .Series = {"312", "313"},
         .Note = "Installs under /opt/kelvra/python/<XY>; virtual environments belong in the account's home, and "
                 "nothing installs Python packages system-wide."},
        {.Name = "docker", .Summary = "Docker — containers, single-tenant nodes only",
         .Packages = {"docker.io", "docker-compose-v2"}, .Binaries = {"/usr/bin/docker"}, .Service = "docker",
         .SingleTenant = true,
         .Note = "Never on a node with shared accounts and never inside the account cage: the daemon runs as root "
                 "and its socket is a root shell for whoever can open it, so membership of the docker group is an "
                 "administrator's decision made outside Kelvra."},
    };
    auto* m = new std::map<std::string, ToolSpec>();
    // The first row of a given name wins; emplace would drop a second one without an error.
    for (const auto& r : rows) m->emplace(r.Name, r);
    return m;
  }();
  return *catalog;
}

// Reshapes the text without validating it: " V3.12.X " becomes "v3.12.x", then "3.12.x", "3.12"
// and finally "312".
std::string NormalizeToolSeries(std::string_view version) {
  std::string s(version);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  s = std::string(textfmt::TrimSpace(s));
  if (s.starts_with('v')) s.erase(0, 1);
  // Has to come before the dots are erased; otherwise "22.x" would end up as "22x" and match no
  // series.
  if (s.ends_with(".x")) s.erase(s.size() - 2);
  std::erase(s, '.');
  return s;
}

base::Result<std::pair<ToolSpec, std::string>> ParseToolName(std::string_view entry) {
  const std::string_view trimmed = textfmt::TrimSpace(entry);
  // The first separator of either kind cuts the entry, so "node@24:x" asks for the series "24:x",
  // which is refused.
  const size_t cut = trimmed.find_first_of("@:");
  std::string name(trimmed.substr(0, cut));
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string series =
      cut == std::string_view::npos ? "" : NormalizeToolSeries(trimmed.substr(cut + 1));
  auto it = ToolCatalog().find(name);
  if (it == ToolCatalog().end())
    return base::Fail(base::Errorf("unknown tool %q — `kelvctl tool list` names the catalogue", entry));
  const ToolSpec& tool = it->second;
  if (!tool.Runtime.empty()) {
    // "node", "node@" and "node@v" all arrive here without a series and get the newest one, the
    // last in the list: 24 for node.
    if (series.empty()) return std::make_pair(tool, tool.Series.back());
    if (std::find(tool.Series.begin(), tool.Series.end(), series) != tool.Series.end())
      return std::make_pair(tool, series);
    return base::Fail(base::Errorf("%s %s is not an active series — this node offers %s (two LTS lines stay active "
                                   "at a time; older ones leave with their upstream support)",
                                   tool.Name, series, textfmt::Join(tool.Series, ", ")));
  }
  // "git@" passes, since nothing follows the separator; "git:2.40" is refused, and the message
  // shows the normalized 240.
  if (!series.empty()) return base::Fail(base::Errorf("tool %s has no versions; drop the @%s", tool.Name, series));
  return std::make_pair(tool, std::string());
}

// The series goes into a runtime's paths as given, so it must already be dotless; for other tools
// it is ignored.
std::vector<std::string> ToolBinaries(const ToolSpec& tool, const std::string& series) {
  if (tool.Runtime.empty()) return tool.Binaries;
  const std::string root = "/opt/kelvra/" + tool.Runtime + "/" + series;
  if (tool.Runtime == "node") return {root + "/bin/node", root + "/bin/npm"};
  // Any runtime other than node gets this path, so a third one in the table needs a branch of its
  // own.
  return {root + "/bin/python3"};
}

// Names come back without a series, which is enough because no runtime row has Roles. A role that
// no row lists gives an empty list.
std::vector<std::string> DefaultToolsForRole(std::string_view role) {
  std::vector<std::string> out;
  for (const auto& [name, tool] : ToolCatalog())
    if (std::find(tool.Roles.begin(), tool.Roles.end(), role) != tool.Roles.end()) out.push_back(name);
  return out;
}

}  // namespace kelvra::profile
