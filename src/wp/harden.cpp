/*
 * Builds the list of hardening measures for a WordPress site and carries them out. wpHardenSpecs
 * joins each measure's text to functions that apply it, detect it and, where possible, revert it.
 * Most measures are .htaccess blocks whose text comes from wpHardenBlockOf by id; the rest set
 * constants through WP-CLI, correct file modes or change the database. An apply function returns
 * true when it changed something and false when there was nothing to do. A detect function returns
 * two flags: whether the measure is in place, and whether that could be determined at all.
 */
#include "wp/harden.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "appengine/poolcode.hpp"
#include "base/ascii.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "textfmt/text.hpp"

namespace kelvra::wp {

namespace {

// Matches the end of a file name in any case: "shell.PhP" and "a.php5" are caught, "a.php.txt" is
// not.
constexpr const char* kPHPPattern = R"((?i)\.(php|phtml|php3|php4|php5|php7|php8|phps|pht)$)";
// Deeper than any WordPress tree; a planted deeper one is not walked further.
constexpr int kMaxDepth = 256;

// Takes a literal file name, while filesMatch below takes a regular expression. Neither escapes
// its arguments, so a double quote in one would end the Apache string early.
std::string files(std::string_view name, std::string_view directive) {
  return base::Sprintf("<Files \"%s\">\n    %s\n</Files>\n", name, directive);
}
std::string filesMatch(std::string_view pattern, std::string_view directive) {
  return base::Sprintf("<FilesMatch \"%s\">\n    %s\n</FilesMatch>\n", pattern, directive);
}
// The IfModule wrapper lets Apache pass over the rules when mod_rewrite is not loaded. Bare
// Rewrite directives would then be unknown, and every request under that .htaccess would fail with
// a server error.
std::string ifRewrite(const std::vector<std::string_view>& lines) {
  std::string out = "<IfModule mod_rewrite.c>\n";
  for (std::string_view l : lines) out += "    " + std::string(l) + "\n";
  return out + "</IfModule>\n";
}



// Sets the modes below the directory descriptor; true when one changed.
bool fixBelow(int dirfd, int uid, bool top, int depth) {
  // The caller starts at depth 0, so directories down to depth 256 are handled and anything deeper
  // keeps its modes.
  if (depth > kMaxDepth) return false;
  // fdopendir takes over the descriptor it is given and closedir closes it. The duplicate is spent
  // on that, leaving dirfd open for the calls relative to it below.
  int listFd = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return false;
  DIR* d = ::fdopendir(listFd);
  if (!d) {
    ::close(listFd);
    return false;
  }
  // All names are read before any mode is changed, so the listing is closed before the recursion
  // and no level holds a directory stream open while deeper ones run.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  bool changed = false;
  for (const std::string& n : names) {
    struct stat st {};
    if (::fstatat(dirfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links are left alone, and so are entries of another owner. A directory of another owner is
    // not entered either, so what lies below it keeps its modes.
    if (S_ISLNK(st.st_mode) || static_cast<int>(st.st_uid) != uid) continue;
    mode_t want;
    if (S_ISDIR(st.st_mode)) want = 0755;
    else if (S_ISREG(st.st_mode)) want = top && n == "wp-config.php" ? 0600 : 0644;
    else continue;
    if ((st.st_mode & 0777) != want && ::fchmodat(dirfd, n.c_str(), want, AT_SYMLINK_NOFOLLOW) == 0) changed = true;
    if (!S_ISDIR(st.st_mode)) continue;
    // Opened relative to dirfd and with O_NOFOLLOW, so a name that has become a link since the
    // check above fails to open instead of leading the walk out of the tree.
    wpFd sub(::openat(dirfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.get() < 0) continue;
    if (fixBelow(sub.get(), uid, false, depth + 1)) changed = true;
  }
  return changed;
}

// The .htaccess measures: apply sets the block, revert removes it.
wpHardenSpec blockMeasure(wpHardenSpec s) {
  const std::string id = s.ID;
  s.Reversible = true;
  s.apply = [id](wpSite& site) { return site.ht(wpHardenBlockOf(id).dir).set(id, wpHardenBlockOf(id).body); };
  s.revert = [id](wpSite& site) { return site.ht(wpHardenBlockOf(id).dir).remove(id); };
  s.detect = [id](wpSite& site) { return std::pair{site.ht(wpHardenBlockOf(id).dir).has(id), true}; };
  return s;
}

// The wp-config.php constant measures.
wpHardenSpec constantMeasure(wpHardenSpec s, std::string name, std::string value) {
  s.Reversible = true;
  s.apply = [name, value](wpSite& site) -> base::Result<bool> {
    // A constant that is already defined keeps its value, and the measure reports no change. If
    // wp-config.php could not be looked at, the code goes on and the command below reports the
    // error.
    if (wpConfigHas(site, name).first) return false;
    // With --raw the value is written as PHP code, so false becomes the boolean. As a quoted
    // string, "false" would count as true in PHP.
    auto out = site.wp({"config", "set", name, value, "--raw", "--type=constant"});
    if (!out) return base::Fail(out.error());
    return true;
  };
  s.revert = [name](wpSite& site) -> base::Result<bool> {
    // Covers both a constant that is not there and a config that could not be read: each reverts
    // to no change without an error.
    if (!wpConfigHas(site, name).first) return false;
    auto out = site.wp({"config", "delete", name, "--type=constant"});
    if (!out) return base::Fail(out.error());
    return true;
  };
  s.detect = [name](wpSite& site) { return wpConfigHas(site, name); };
  return s;
}

}  // namespace

// The directory is relative to the site's own, with "." for the site's directory itself. An
// unknown id gives an empty block, not an error.
wpHardenBlock wpHardenBlockOf(std::string_view id) {
  const std::string denied = "Require all denied";
  if (id == "dir-browsing") return {".", "Options -Indexes\n"};
  if (id == "wp-config") return {".", files("wp-config.php", denied) + files("wp-config-sample.php", denied)};
  if (id == "cache-php") return {"wp-content/cache", filesMatch(kPHPPattern, denied)};
  // The first pattern is tied to both ends of the name, so it catches "readme.html" and
  // "LICENSE.txt" but not "my-readme.html". The second looks only at the ending: "dump.sql" is
  // denied, "dump.sql.gz" is not.
  if (id == "sensitive-files")
    return {".", filesMatch(R"((?i)^(readme|license|licence)\.(html?|txt)$)", denied) +
                     filesMatch(R"((?i)\.(bak|old|orig|save|swp|swo|sql|log|inc)$)", denied)};
  if (id == "xmlrpc") return {".", files("xmlrpc.php", denied)};
  // The order counts: Apache merges these sections as they appear, so the two grants must follow
  // the general denial to override it for their files.
  if (id == "php-in-includes")
    return {"wp-includes", filesMatch(kPHPPattern, denied) + files("wp-tinymce.php", "Require all granted") +
                               files("ms-files.php", "Require all granted")};
  if (id == "php-in-uploads") return {"wp-content/uploads", filesMatch(kPHPPattern, denied)};
  // NC ignores case in the user agent. The rule's ^ matches any path, the dash leaves the URL as
  // it is, and F answers 403.
  if (id == "bot-protection")
    return {".", ifRewrite({"RewriteEngine On",
                            "RewriteCond %{HTTP_USER_AGENT} "
                            "(zgrab|masscan|nikto|sqlmap|nmap|wpscan|dirbuster|jorgee|xenu|semrushbot|ahrefsbot|mj12bot|"
                            "dotbot|petalbot|blexbot) [NC]",
                            "RewriteRule ^ - [F,L]"})};
  if (id == "htaccess-files") return {".", filesMatch(R"((?i)^\.(ht[a-z]*|user\.ini)$)", denied)};
  // The group before "author" ties it to the start of a parameter: "author=1" and "p=2&author=1"
  // match, "coauthor=1" does not. Both conditions must hold before the rule fires.
  if (id == "author-enumeration")
    return {".", ifRewrite({"RewriteEngine On", "RewriteCond %{QUERY_STRING} (^|&)author=[0-9]",
                            "RewriteCond %{REQUEST_URI} !wp-admin", "RewriteRule ^ - [F,L]"})};
  return {};
}

// Builds the list afresh on each call. Its order carries over to wpCriticalIDs, and an entry
// without a revert function leaves Reversible unset here.
std::vector<wpHardenSpec> wpHardenSpecs() {
  std::vector<wpHardenSpec> out;
  auto spec = [](std::string id, std::string title, std::string cls, std::string why) {
    return wpHardenSpec{.ID = std::move(id), .Title = std::move(title), .Class = std::move(cls), .Why = std::move(why)};
  };
  wpHardenSpec perms = spec("permissions", "File and directory permissions", "critical",
                            "Directories 755, files 644 and wp-config.php 600 — the modes WordPress itself documents. "
                            "Reverting is not offered because the previous modes are not recorded; nothing about these "
                            "breaks a working site.");
  perms.apply = [](wpSite& site) -> base::Result<bool> {
    return wpFixPermissions(site.home(), site.dir(), site.r->uid());
  };
  perms.detect = [](wpSite& site) { return wpDetectPermissions(site.home(), site.dir()); };
  out.push_back(std::move(perms));
  out.push_back(blockMeasure(spec("dir-browsing", "Block directory browsing", "critical",
                                  "Without it, a directory with no index file lists its contents — which is how a "
                                  "backup somebody left in wp-content gets found.")));
  out.push_back(blockMeasure(spec("wp-config", "Block access to wp-config.php", "critical",
                                  "wp-config.php holds the database credentials and the salts. It is never fetched "
                                  "over HTTP by anything legitimate, and a misconfigured PHP handler serves it as "
                                  "text.")));
  out.push_back(blockMeasure(spec("cache-php", "No PHP execution in the cache directories", "critical",
                                  "Caching plugins write files into wp-content/cache from user input. Executing PHP "
                                  "there turns a cache-poisoning bug into remote code execution. The directory is "
                                  "created if it does not exist yet, so the rule is in place before the plugin is.")));
  out.push_back(blockMeasure(spec("sensitive-files", "Block readme, licence and leftover files", "critical",
                                  "readme.html names the exact WordPress version to anyone who asks, and "
                                  ".bak/.old/.sql/.log leftovers are what a scanner is actually looking for.")));
  wpHardenSpec admin = spec("admin-user", "No administrator called \"admin\"", "critical",
                            "Half of all WordPress brute-force traffic tries the login `admin`. Renaming it costs an "
                            "attacker the half of the guess they were being given for free. IRREVERSIBLE: the old login "
                            "is not kept, and putting it back would only restore the weakness. A restore point is "
                            "taken first.");
  admin.Snapshot = true;
  admin.apply = wpRenameAdmin;
  admin.detect = wpDetectAdminUser;
  out.push_back(std::move(admin));
  out.push_back(blockMeasure(spec("xmlrpc", "Block xmlrpc.php", "recommended",
                                  "XML-RPC is the pingback amplifier and the password-guessing endpoint that answers a "
                                  "thousand attempts in one request. It also carries the WordPress mobile app and "
                                  "parts of Jetpack — turn this on only if nothing here uses them.")));
  out.push_back(blockMeasure(spec("php-in-includes", "No PHP execution in wp-includes", "recommended",
                                  "Nothing in wp-includes is meant to be requested directly. The two files that are "
                                  "(wp-tinymce.php and ms-files.php) are let through by name.")));
  out.push_back(blockMeasure(spec("php-in-uploads", "No PHP execution in wp-content/uploads", "recommended",
                                  "An upload directory that executes PHP turns every file-upload bug into a shell. A "
                                  "small number of badly-built plugins genuinely execute PHP from uploads and will "
                                  "break.")));
  out.push_back(constantMeasure(
      spec("script-concat", "Disable admin script concatenation", "recommended",
           "CONCATENATE_SCRIPTS makes wp-admin bundle its JavaScript through load-scripts.php, which has repeatedly been "
           "used as a cheap denial-of-service amplifier. Turning it off costs a few extra requests in the admin "
           "screens."),
      "CONCATENATE_SCRIPTS", "false"));
  out.push_back(constantMeasure(
      spec("file-edit", "Disable the built-in theme and plugin editor", "recommended",
           "DISALLOW_FILE_EDIT removes the wp-admin screen that lets anyone with an administrator session edit PHP "
           "straight into the site — the first thing a stolen session is used for. Files are still editable over SFTP "
           "and the file manager."),
      "DISALLOW_FILE_EDIT", "true"));
  out.push_back(blockMeasure(spec("bot-protection", "Turn away scanners and aggressive crawlers", "recommended",
                                  "Denies a named list of vulnerability scanners and SEO crawlers that ignore "
                                  "robots.txt. It is a traffic measure, not a security boundary: it costs them a "
                                  "header. If this site is being monitored by one of these crawlers on purpose, leave "
                                  "it off.")));
  out.push_back(blockMeasure(spec("htaccess-files", "Block access to .htaccess and .htpasswd", "recommended",
                                  "Apache's own configuration usually denies these already; the rule makes it true of "
                                  "this site whatever the server configuration says, and adds .user.ini.")));
  out.push_back(blockMeasure(spec("author-enumeration", "Block ?author=N user enumeration", "recommended",
                                  "/?author=1 redirects to the author archive and hands over the login name of user 1. "
                                  "Requests inside wp-admin are left alone so the admin screens keep working.")));
  wpHardenSpec salts = spec("salts", "Regenerate the authentication salts", "recommended",
                            "The eight salts in wp-config.php key every login cookie. Regenerating them logs every user "
                            "out, including anyone using a stolen session — which is the point. IRREVERSIBLE: the old "
                            "salts are not kept. A restore point is taken first.");
  salts.Snapshot = true;
  salts.apply = wpShuffleSalts;
  // Nothing in a salt shows whether it was regenerated, so the state is always reported as
  // unknown.
  salts.detect = [](wpSite&) { return std::pair{false, false}; };
  out.push_back(std::move(salts));
  wpHardenSpec prefix = spec("table-prefix", "Randomise the database table prefix", "recommended",
                             "A blind SQL-injection payload has to name a table. The default `wp_` means it can be "
                             "written once and fired at every WordPress on the internet. IRREVERSIBLE, and the heaviest "
                             "measure on this list: it renames every table, rewrites wp-config.php and patches two "
                             "option rows. A restore point is taken first, and a plugin that hard-codes `wp_` will "
                             "break.");
  prefix.Snapshot = true;
  prefix.apply = wpRandomiseTablePrefix;
  prefix.detect = wpDetectTablePrefix;
  out.push_back(std::move(prefix));
  return out;
}

std::vector<std::string> wpCriticalIDs() {
  std::vector<std::string> out;
  for (const wpHardenSpec& s : wpHardenSpecs())
    if (s.Class == "critical") out.push_back(s.ID);
  return out;
}

// The first flag says whether the constant is defined, the second whether wp-config.php was found.
// Without the file check, a missing config would look like a constant that is not set. Once the
// file is found, a failing command counts as "not defined".
std::pair<bool, bool> wpConfigHas(wpSite& site, std::string_view name) {
  auto opened = wpOpenDirBelow(site.home(), site.dir(), false);
  if (!opened) return {false, false};
  wpFd d(*opened);
  struct stat st {};
  if (::fstatat(d.get(), "wp-config.php", &st, AT_SYMLINK_NOFOLLOW) != 0) return {false, false};
  return {bool(site.wp({"config", "has", std::string(name), "--type=constant"})), true};
}

bool wpBoots(wpSite& site) { return bool(site.wp({"core", "is-installed"})); }

// Callers paste the result into SQL, so only 1 to 32 letters, digits and underscores pass. The
// output's line break is trimmed first; "my-site_" or an empty answer ends in a conflict error.
base::Result<std::string> wpTablePrefix(wpSite& site) {
  auto out = site.wp({"db", "prefix"});
  if (!out) return base::Fail(out.error());
  const std::string prefix(base::ascii::TrimSpace(*out));
  static const RE2 ok("[A-Za-z0-9_]{1,32}");
  if (!RE2::FullMatch(prefix, ok))
    return base::Fail(opreg::Fail(
        "conflict", "site",
        base::Sprintf("%s reports a table prefix (%q) this operation will not work with", site.rec->ID, prefix)));
  return prefix;
}

bool wpFixPermissions(const std::string& home, const std::string& dir, int uid) {
  auto opened = wpOpenDirBelow(home, dir, true);
  if (!opened) return false;
  wpFd d(*opened);
  bool changed = false;
  struct stat st {};
  // fixBelow handles only what lies inside the descriptor it is given, so the site's own directory
  // is corrected here, under the same rule about its owner.
  if (::fstat(d.get(), &st) == 0 && static_cast<int>(st.st_uid) == uid && (st.st_mode & 0777) != 0755 &&
      ::fchmod(d.get(), 0755) == 0)
    changed = true;
  // The walk stands on the left of || on purpose: with changed first, a corrected top directory
  // would short-circuit the expression and nothing below it would be visited.
  return fixBelow(d.get(), uid, true, 0) || changed;
}

// Checks two modes, the site directory's and wp-config.php's, and does not walk the tree. With no
// wp-config.php the directory alone decides.
std::pair<bool, bool> wpDetectPermissions(const std::string& home, const std::string& dir) {
  auto opened = wpOpenDirBelow(home, dir, true);
  if (!opened) return {false, false};
  wpFd d(*opened);
  struct stat st {};
  if (::fstat(d.get(), &st) != 0) return {false, false};
  const bool dirOK = (st.st_mode & 0777) == 0755;
  struct stat cfg {};
  if (::fstatat(d.get(), "wp-config.php", &cfg, AT_SYMLINK_NOFOLLOW) != 0) return {dirOK, true};
  return {dirOK && (cfg.st_mode & 0777) == 0600, true};
}

std::pair<bool, bool> wpDetectAdminUser(wpSite& site) {
  if (site.wp({"user", "get", "admin", "--field=ID"})) return {false, true};
  // The failed lookup above can mean that there is no such user or that WordPress does not run.
  // Only if WordPress answers is the missing user taken as the measure being in place.
  if (wpBoots(site)) return {true, true};
  return {false, false};
}

base::Result<bool> wpRenameAdmin(wpSite& site) {
  if (!site.wp({"user", "get", "admin", "--field=ID"})) return false;
  auto prefix = wpTablePrefix(site);
  if (!prefix) return base::Fail(prefix.error());
  auto token = wpRandomToken(8);
  if (!token) return base::Fail(token.error());
  const std::string login = "adm-" + *token;
  // Written as SQL because WP-CLI's user update does not change a login. The prefix has passed
  // wpTablePrefix's pattern, which is what lets it stand inside the backticks unescaped.
  auto done = site.wp({"db", "query",
                       base::Sprintf("UPDATE `%susers` SET user_login = '%s', user_nicename = '%s' WHERE user_login = "
                                     "'admin'",
                                     *prefix, login, login)});
  if (!done) return base::Fail(done.error());
  (void)site.wp({"cache", "flush"});
  // The login is random and the function returns only a bool, so this line is where the new name
  // is told.
  site.ctx->Logf("renamed the WordPress administrator `admin` to `%s` on %s", login, site.rec->ID);
  return true;
}

base::Result<bool> wpShuffleSalts(wpSite& site) {
  auto out = site.wp({"config", "shuffle-salts"});
  if (!out) return base::Fail(out.error());
  return true;
}

std::pair<bool, bool> wpDetectTablePrefix(wpSite& site) {
  auto prefix = wpTablePrefix(site);
  if (!prefix) return {false, false};
  // Any prefix other than exactly "wp_" counts as in place, whether this program chose it or the
  // installer did.
  return {*prefix != "wp_", true};
}

// Doubles a backtick inside the name, as MySQL requires: a`b becomes `a``b`.
std::string wpQuoteIdent(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

// Puts every pair into one statement, so the tables move together. For the lines wp_posts, log and
// wp_users with "wp_" and "wpx_", it gives RENAME TABLE `wp_posts` TO `wpx_posts`, `wp_users` TO
// `wpx_users` and the count 2. Blank lines and other tables are passed over; if none match, the
// statement is empty and the count 0.
std::pair<std::string, size_t> wpRenameStatement(const std::string& tables, std::string_view oldPrefix,
                                                 std::string_view newPrefix) {
  std::string pairs;
  size_t n = 0;
  for (size_t start = 0; start < tables.size();) {
    size_t end = tables.find('\n', start);
    if (end == std::string::npos) end = tables.size();
    const std::string_view t = base::ascii::TrimSpace(std::string_view(tables).substr(start, end - start));
    start = end + 1;
    if (t.empty() || !t.starts_with(oldPrefix)) continue;
    if (n++ > 0) pairs += ", ";
    pairs += wpQuoteIdent(t) + " TO " + wpQuoteIdent(std::string(newPrefix) + std::string(t.substr(oldPrefix.size())));
  }
  if (n == 0) return {"", 0};
  return {"RENAME TABLE " + pairs, n};
}

base::Result<bool> wpRandomiseTablePrefix(wpSite& site) {
  auto old = wpTablePrefix(site);
  if (!old) return base::Fail(old.error());
  // Only the default prefix is replaced, so a second run finds the new one and reports no change.
  if (*old != "wp_") return false;
  auto token = wpRandomToken(6);
  if (!token) return base::Fail(token.error());
  const std::string neu = "wp" + *token + "_";
  // The two flags drop the heading and the drawn table, leaving one name per line, which is the
  // form wpRenameStatement splits.
  auto tables = site.wp({"db", "query", "SHOW TABLES", "--skip-column-names", "--batch"});
  if (!tables) return base::Fail(tables.error());
  auto [rename, count] = wpRenameStatement(*tables, *old, neu);
  if (count == 0)
    return base::Fail(opreg::Fail(
        "conflict", "site", base::Sprintf("%s has no tables with the prefix %q; nothing was changed", site.rec->ID, *old)));
  // The order is fixed. The tables are renamed first, then wp-config.php is pointed at them, and
  // both updates address the options and usermeta tables by their new names. With "wp_" the length
  // is 3, so SUBSTRING starts at 4 and wp_capabilities keeps "capabilities" behind the new prefix.
  // LEFT compares the prefix literally, where LIKE would read its underscore as a wildcard.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"db", "query", rename},
           {"config", "set", "table_prefix", neu, "--type=variable"},
           {"db", "query",
            base::Sprintf("UPDATE %s SET option_name = '%suser_roles' WHERE option_name = '%suser_roles'",
                          wpQuoteIdent(neu + "options"), neu, *old)},
           {"db", "query",
            base::Sprintf("UPDATE %s SET meta_key = CONCAT('%s', SUBSTRING(meta_key, %d)) WHERE BINARY "
                          "LEFT(meta_key, %d) = '%s'",
                          wpQuoteIdent(neu + "usermeta"), neu, old->size() + 1, old->size(), *old)},
       }) {
    // The first command to fail ends the work with its error, and the ones before it are not
    // undone here.
    if (auto out = site.wp(args); !out) return base::Fail(out.error());
  }
  // Until the site's pool compiles the new wp-config.php, it asks for the
  // old prefix's tables and offers WordPress's installer to every visitor.
  if (base::Error err = appengine::appServeCurrentCode(*site.ctx, site.dom))
    site.ctx->Warnf("warning: %v; %s may offer the installer until the pool looks at wp-config.php again", err,
                    site.rec->ID);
  (void)site.wp({"cache", "flush"});
  site.ctx->Logf("moved %d tables on %s from %s to %s", count, site.rec->ID, *old, neu);
  return true;
}

}  // namespace kelvra::wp
