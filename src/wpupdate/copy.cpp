/*
 * Building blocks for making one WordPress installation a copy of another, working on their
 * arguments or, in two cases, reading the filesystem. wpRewriteConfigBody uses wpConfigDefineRe to
 * find constants and wpPHPQuote to write their values. wpURLReplacements normalises addresses with
 * wpWithoutSlash and derives further pairs through wpSwapScheme and wpHostOf, and wpReplaceSummary
 * condenses the output of a search-replace. Nothing here writes to disk, and the fixed exclusion
 * list is the only state kept between calls.
 */
#include "wpupdate/copy.hpp"

#include <sys/statfs.h>

#include <filesystem>

#include <re2/re2.h>

#include "appengine/checks.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "opreg/failure.hpp"

namespace kelvra::wpupdate {

std::string wpWithoutSlash(std::string_view s) {
  std::string out(base::ascii::TrimSpace(s));
  while (out.ends_with('/')) out.pop_back();
  return out;
}

const std::vector<std::string>& wpCloneExclusions() {
  static const std::vector<std::string> paths = {
      "wp-content/cache",        "wp-content/upgrade",          "wp-content/upgrade-temp-backup",
      "wp-content/backups",      "wp-content/object-cache.php", "wp-content/advanced-cache.php",
      "wp-content/debug.log",    ".maintenance"};
  return paths;
}

bool wpReflinkCapable(const std::string& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return false;
  // Where f_type is a signed 32-bit field, the second constant would read as a negative number;
  // the cast makes both comparisons unsigned.
  const auto type = static_cast<unsigned long>(st.f_type);
  return type == 0x58465342UL || type == 0x9123683eUL;
}

int64_t wpCountFiles(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  int64_t n = 0;
  // The error_code overloads keep the walk from throwing. An error ends it and the count so far is
  // returned, which makes a missing directory 0.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    // is_directory follows links, so a link to a directory needs the second test to be counted.
    // The separate error code keeps one unreadable entry from ending the loop.
    if (!it->is_directory(sec) || it->is_symlink(sec)) n++;
  }
  return n;
}

std::string wpConfigDefineRe(std::string_view name) {
  // The pattern knows nothing of PHP comments, so a define() behind "//" matches as well.
  return R"((?i)(define\s*\(\s*['"])" + RE2::QuoteMeta(std::string(name)) + R"(['"]\s*,\s*)([^)]*?)(\s*\)\s*;))";
}

std::string wpPHPQuote(std::string_view text) { return appengine::phpStringLiteral(text); }

base::Result<std::string> wpRewriteConfigBody(std::string_view text, const std::vector<wpDefine>& values) {
  std::string out(text);
  // Each constant is a full pass over the result of the previous one. The matches point into out,
  // so out must stay unchanged until the pass is over and next takes its place.
  for (const wpDefine& d : values) {
    const RE2 re(wpConfigDefineRe(d.name));
    std::string next;
    re2::StringPiece input(out), m[4];
    size_t at = 0;
    bool found = false;
    // The new text is built from the match offsets, so the value is taken
    // literally whatever it holds.
    while (at <= out.size() && re.Match(input, at, out.size(), RE2::UNANCHORED, m, 4)) {
      found = true;
      const size_t start = static_cast<size_t>(m[0].data() - out.data());
      next.append(out, at, start - at);
      // Only group 2 is dropped. For "define( 'DB_NAME', 'shop_wp' );" group 1 ends just before
      // the old value and group 3 is " );", so the spacing around the value survives.
      next.append(m[1].data(), m[1].size());
      next += wpPHPQuote(d.value);
      next.append(m[3].data(), m[3].size());
      at = start + m[0].size();
      if (m[0].empty()) break;
    }
    // One missing constant fails the whole call, so a half-rewritten config is never returned.
    if (!found)
      return base::Fail(opreg::Fail(
          "invalid_parameter", "site",
          base::Sprintf("the copied wp-config.php has no plain define() for %s, so the copy cannot be pointed at its "
                        "own database. This has to be done by hand — until it is, the copy would write to the "
                        "original's database.",
                        d.name)));
    next.append(out, at, std::string::npos);
    out = std::move(next);
  }
  return out;
}

std::string wpSwapScheme(std::string_view url) {
  if (url.starts_with("https://")) return "http://" + std::string(url.substr(8));
  if (url.starts_with("http://")) return "https://" + std::string(url.substr(7));
  return "";
}

std::string wpHostOf(std::string_view url) {
  if (url.starts_with("https://")) url.remove_prefix(8);
  if (url.starts_with("http://")) url.remove_prefix(7);
  return std::string(url.substr(0, url.find('/')));
}

std::vector<wpReplacement> wpURLReplacements(std::string_view newURL, const wpSiteURLs& facts) {
  const std::string target = wpWithoutSlash(newURL);
  std::vector<wpReplacement> out;
  std::vector<std::string> taken;
  auto add = [&](const std::string& from, const std::string& to) {
    // The empty string wpSwapScheme gives for an address without a scheme is dropped here, along
    // with repeats and the target itself.
    if (from.empty() || from == target || std::find(taken.begin(), taken.end(), from) != taken.end()) return;
    out.push_back({from, to});
    taken.push_back(from);
  };
  for (const std::string& url : {wpWithoutSlash(facts.SiteURL), wpWithoutSlash(facts.Home)}) {
    if (url.empty()) continue;
    add(url, target);
    add(wpSwapScheme(url), target);
  }
  const std::string host = wpHostOf(wpWithoutSlash(facts.SiteURL)), newHost = wpHostOf(target);
  // Comes last because "//host" is also part of the full URLs: applied first, it would change
  // their host, keep the old scheme and leave the earlier pairs nothing to match.
  if (!host.empty() && host != newHost) add("//" + host, "//" + newHost);
  return out;
}

std::string wpReplaceSummary(std::string_view output) {
  std::string_view rest = base::ascii::TrimSpace(output);
  // Reads from the last line upwards, cutting one line off rest each time, and stops at the first
  // that is neither blank nor part of the table.
  while (!rest.empty()) {
    const size_t nl = rest.rfind('\n');
    const std::string_view line = base::ascii::TrimSpace(nl == std::string_view::npos ? rest : rest.substr(nl + 1));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (line.empty() || line.starts_with('+') || line.starts_with('|')) continue;
    if (line.starts_with("Success: ")) return std::string(line.substr(9));
    return std::string(line);
  }
  return "no replacements";
}

}  // namespace kelvra::wpupdate
