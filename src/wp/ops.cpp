/*
 * Finds WordPress installations by looking at the websites' directories, and passes install
 * requests to the function held in a shared hook slot. wpList goes from the stored domains through
 * each document root to a sorted list, while wpInstall only checks that the slot is filled and
 * forwards its arguments. The Text methods turn both results into terminal output.
 */
#include "wp/ops.hpp"

#include <algorithm>
#include <tuple>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "state/domain.hpp"
#include "textfmt/text.hpp"
#include "wp/hooks.hpp"
#include "wp/registry.hpp"
#include "wp/sites.hpp"

namespace kelvra::wp {

// The local static is built on the first call, so the slots can be filled from another file's
// start-up code without depending on initialisation order.
Hooks& kHooks() {
  static Hooks hooks;
  return hooks;
}

std::string WPList::Text() const {
  std::string out = "WORDPRESS\n";
  if (empty()) return out + "  (none)";
  for (const WPSite& s : *this)
    out += base::Sprintf("  %-40s %-10s %s\n", s.Path.empty() ? s.Domain : s.Domain + "/" + s.Path, s.Version,
                         s.Account);
  return textfmt::trimTrailingNewlines(out);
}

std::string WPInstallResult::Text() const {
  std::string out = base::Sprintf("[kelvra] WordPress %s installed on %s\n", Version, URL);
  out += base::Sprintf("  admin:    %s\n", AdminURL);
  out += base::Sprintf("  login:    %s\n", AdminUser);
  out += base::Sprintf("  password: %s\n", Password);
  out += base::Sprintf("  database: %s (user %s, password in wp-config.php)\n", Database, DBUser);
  out += base::Sprintf("  php:      %s\n", PHP);
  if (!Theme.empty()) out += base::Sprintf("  theme:    %s\n", Theme);
  if (!Plugins.empty()) out += base::Sprintf("  plugins:  %s\n", textfmt::Join(Plugins, ", "));
  // This line ends without a newline; each warning brings its own in front, so the text never ends
  // in a blank line.
  out += "  (store this password — it is not saved anywhere)";
  for (const std::string& w : Warnings) out += "\n  warning: " + w;
  return out;
}

base::Result<WPList> wpList(opreg::Ctx&, const WPListParams& p) {
  auto domains = state::ListDomains();
  if (!domains) return base::Fail(domains.error());
  const std::string account(base::ascii::TrimSpace(p.Account));
  WPList out;
  auto test = [&](const state::Domain& d, const std::string& dir, const std::string& path) {
    auto [version, found] = wpVersionAt(dir);
    // Being found decides, not the version: an installation whose version cannot be read is still
    // listed, with an empty one.
    if (found) out.push_back({d.Name, d.Account, path, wpSiteURL(d.Name, path), version});
  };
  for (const state::Domain& d : *domains) {
    if (!account.empty() && d.Account != account) continue;
    wpEachInstallDir(d.Docroot(), [&](const std::string& dir, const std::string& path) { test(d, dir, path); });
  }
  // An empty path sorts first, so shop.example comes before shop.example/blog.
  std::stable_sort(out.begin(), out.end(), [](const WPSite& a, const WPSite& b) {
    return std::tie(a.Domain, a.Path) < std::tie(b.Domain, b.Path);
  });
  return out;
}

base::Result<WPInstallResult> wpInstall(opreg::Ctx& ctx, const WPInstallParams& p) {
  const auto& install = kHooks().InstallVia;
  if (!install)
    return base::Fail(opreg::Fail("unavailable", "", "the WordPress installer is not part of this build"));
  return install(ctx, p);
}

}  // namespace kelvra::wp
