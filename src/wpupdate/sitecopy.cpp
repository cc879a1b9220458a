/*
 * Copies a WordPress site within one account's home: its files, its database, its credentials and
 * its addresses. Directories are checked to lie below the home and opened with a strict walk, and
 * much of the later work goes through the resulting descriptors; cp and rsync run as the account's
 * user. wpReadSiteFacts supplies the addresses wpRewriteURLs replaces. The copy's credentials must
 * be rewritten and verified before wpRewriteURLs runs, because WP-CLI changes whichever database
 * wp-config.php names. A tree can also be prepared under the name wpSiblingFor gives and swapped
 * into place by wpExchangeDirs.
 */
#include "wpupdate/sitecopy.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "account/homefs.hpp"
#include "appengine/copy.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/json.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/process.hpp"
#include "sys/runas.hpp"
#include "textfmt/text.hpp"
#include "wp/toggle.hpp"
#include "wpupdate/points.hpp"
#include "wpupdate/tables.hpp"

namespace kelvra::wpupdate {

namespace {

std::string trimmedOutput(std::string_view s) { return std::string(base::ascii::TrimSpace(s)); }

// The directory relative to the owner's home; an error when it does not lie
// below it.
base::Result<std::string> belowHome(const wpTreeOwner& owner, const std::string& dir) {
  // With the home /home/bob, /home/bob itself gives "." and /home/ann gives "../ann"; both are
  // refused. A name such as "..old" passes, because only ".." alone or followed by a slash leads
  // upwards.
  const std::string rel = account::mustRel(owner.home, dir);
  if (rel == "." || rel == ".." || rel.starts_with("../"))
    return base::Fail(base::Errorf("%s does not lie in the account's home %s", dir, owner.home));
  return rel;
}

// The directory below the home, every component a real directory.
base::Result<appengine::AppFd> openBelowHome(const wpTreeOwner& owner, const std::string& dir) {
  // The comparison of path texts comes first but cannot notice a symlink; the strict open after it
  // does.
  auto rel = belowHome(owner, dir);
  if (!rel) return base::Fail(rel.error());
  auto fd = account::openDirStrict(owner.home, *rel, false, 0);
  if (!fd) return base::Fail(fd.error());
  return appengine::AppFd(*fd);
}

// Returns the whole file. Errors go up as they are, and wpRewriteDBCredentials puts them into
// words for the user.
base::Result<std::string> readOwned(wp::wpSite& site, const std::string& path) {
  auto f = account::openOwnedFile(site.home(), site.r->uid(), path);
  if (!f) return base::Fail(f.error());
  appengine::AppFd fd(f->fd);
  std::string out;
  char buf[65536];
  for (;;) {
    // One read may return less than the buffer holds, so only a result of 0 ends the loop, and
    // just the n bytes received are appended.
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) return base::Fail(base::PathError("read", path, errno));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace

// Returns the program's standard output untrimmed. On failure the trimmed error output is appended
// to the wrapped error, so callers such as wpCopyDocroot can show what the program itself said.
base::Result<std::string> wpRunAsOwner(const wpTreeOwner& owner, const std::string& program,
                                       std::vector<std::string> args) {
  sys::Command cmd;
  cmd.program = program;
  cmd.args = std::move(args);
  cmd.uid = owner.uid;
  cmd.gid = owner.gid;
  cmd.dir = owner.home;
  // The command gets this short environment, with HOME set to the owner's. LC_ALL=C keeps messages
  // in one language whatever the server's locale is.
  cmd.env = std::vector<std::string>{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + owner.home, "LC_ALL=C"};
  cmd.out = sys::Stream::Capture;
  cmd.err = sys::Stream::Capture;
  sys::Completed done = sys::runAsAccountUser(owner.user, cmd);
  if (!done.err) return std::move(done.out);
  const std::string said = trimmedOutput(done.errout);
  if (said.empty()) return base::Fail(done.err);
  return base::Fail(base::Errorf("%w: %s", done.err, said));
}

// Opens each directory only to prove that it can be reached and closes it again at once. The first
// failure is returned; an empty list passes.
base::Error wpCheckBelowHome(const wpTreeOwner& owner, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs)
    if (auto fd = openBelowHome(owner, dir); !fd) return fd.error();
  return {};
}

// Fills f only after all five values have been accepted, so an answer that is refused leaves f
// untouched.
bool wpFactsFromAnswer(std::string_view answer, wpSiteFacts& f) {
  auto doc = base::ParseJSON(answer);
  if (!doc || doc->kind != base::Node::Kind::Map) return false;
  // A string, or nullopt where the command would fail; false when the value
  // is neither (or a required one is missing).
  auto text = [&](std::string_view key, bool required, std::optional<std::string>& v) {
    const base::Node* n = doc->Find(key);
    if (n && n->kind == base::Node::Kind::String) {
      v = n->text;
      return true;
    }
    // For an optional key, false is accepted and leaves v empty. A null, a true, a number or an
    // absent key refuses the whole answer, and for a required key false does so too.
    return !required && n && n->kind == base::Node::Kind::Bool && n->text == "false";
  };
  std::optional<std::string> path, name, prefix, url, home;
  if (!text("path", true, path) || !text("db_name", true, name) || !text("table_prefix", false, prefix) ||
      !text("siteurl", false, url) || !text("home", false, home))
    return false;
  f.ConfigPath = trimmedOutput(*path);
  f.DBName = trimmedOutput(*name);
  // An optional fact without a value keeps what f already held, so defaults are not overwritten
  // with empty text.
  if (prefix) f.Prefix = trimmedOutput(*prefix);
  if (url) f.SiteURL = wpWithoutSlash(*url);
  if (home) f.Home = wpWithoutSlash(*home);
  return true;
}

namespace {

// The facts as single WP-CLI commands read them, one process each.
base::Error readFactsOneByOne(wp::wpSite& site, wpSiteFacts& f) {
  // Without the config path or DB_NAME there is nothing to work with, so a failure of either ends
  // the reading.
  auto path = site.wp({"config", "path"});
  if (!path) return path.error();
  f.ConfigPath = trimmedOutput(*path);
  auto name = site.wp({"config", "get", "DB_NAME", "--type=constant"});
  if (!name)
    return opreg::Fail("wp_cli_failed", "site",
                       base::Sprintf("%s: DB_NAME could not be read out of wp-config.php (%s)", site.rec->ID,
                                     textfmt::shortErr(name.error())));
  f.DBName = trimmedOutput(*name);
  // From here on a failing command is no error: the field keeps its default. wpReadSiteFacts later
  // fills an empty SiteURL from the site's record, while Home may stay empty.
  if (auto prefix = site.wp({"config", "get", "table_prefix", "--type=variable"})) f.Prefix = trimmedOutput(*prefix);
  if (auto url = site.wp({"option", "get", "siteurl"})) f.SiteURL = wpWithoutSlash(*url);
  if (auto home = site.wp({"option", "get", "home"})) f.Home = wpWithoutSlash(*home);
  return {};
}

// The same facts out of one WordPress load: what `config path`, `config get`
// and `option get` would print, as one JSON object. An option get_option()
// has no value for is false, as `option get` fails on it. False when the
// answer is not whole (WordPress did not load, a value is of another type, a
// plugin wrote into the output): the commands one by one then give each
// fact, or its failure, exactly.
constexpr std::string_view kFactsCode =
    "$o = function ($n) { $v = get_option($n); return $v === false ? false : (is_scalar($v) ? (string) $v : null); };"
    "echo json_encode(['path' => \\WP_CLI\\Utils\\locate_wp_config(),"
    " 'db_name' => defined('DB_NAME') ? DB_NAME : null,"
    " 'table_prefix' => array_key_exists('table_prefix', $GLOBALS) ? $GLOBALS['table_prefix'] : false,"
    " 'siteurl' => $o('siteurl'), 'home' => $o('home')]);";

bool readFactsAtOnce(wp::wpSite& site, wpSiteFacts& f) {
  // A failed command and an unusable answer both give false, and the reason is dropped, because
  // the separate commands then report their own.
  auto out = site.wp({"eval", std::string(kFactsCode)});
  return out && wpFactsFromAnswer(*out, f);
}

}  // namespace

// Tries the single WordPress load first and falls back to one process per fact. The table list
// comes last, since it needs the database name found before.
base::Result<wpSiteFacts> wpReadSiteFacts(wp::wpSite& site) {
  wpSiteFacts f;
  f.Dir = site.dir();
  if (!readFactsAtOnce(site, f)) {
    // Starts again from blank facts, so nothing of the first attempt can mix with what the single
    // commands read.
    f = wpSiteFacts{.Dir = site.dir()};
    if (base::Error err = readFactsOneByOne(site, f)) return base::Fail(err);
  }
  if (f.DBName.empty())
    return base::Fail(
        opreg::Fail("wp_cli_failed", "site", base::Sprintf("%s: DB_NAME in wp-config.php is empty", site.rec->ID)));
  if (f.SiteURL.empty()) f.SiteURL = wpWithoutSlash(site.rec->URL);
  auto tables = wpDatabaseTables(f.DBName);
  if (!tables) return base::Fail(tables.error());
  f.Tables = std::move(*tables);
  return f;
}

// Creates the directory if needed, then deletes its entries. It stops at the first entry that
// cannot be removed, so after an error the directory may be half emptied.
base::Error wpEmptyInstallDir(const wpTreeOwner& owner, const std::string& dir) {
  auto rel = belowHome(owner, dir);
  if (!rel) return rel.error();
  if (base::Error err =
          account::ensureDirBeneath(owner.home, *rel, owner.uid, owner.gid, 0, account::ownNewOnly))
    return err;
  auto fd = openBelowHome(owner, dir);
  if (!fd) return fd.error();
  auto names = appengine::appListDir(fd->get());
  if (!names) return names.error();
  for (const std::string& name : *names) {
    // Spared at the top level only; the same name deeper down goes with the directory that holds
    // it.
    if (name == ".well-known") continue;
    if (base::Error err = appengine::appRemoveAt(fd->get(), name)) return err;
  }
  return {};
}

// Removes the excluded paths after a copy that could not leave them out, as cp does in
// wpCopyDocroot. The paths are relative to dir. This is best effort: failed removals are not
// reported.
void wpPruneExcluded(const wpTreeOwner& owner, const std::string& dir, const std::vector<std::string>& excluded) {
  for (const std::string& path : excluded) {
    const std::string clean = appengine::appCleanPath(path);
    const size_t slash = clean.rfind('/');
    // "wp-content/cache" is split into the parent dir/wp-content and the name "cache"; a path
    // without a slash has dir itself as its parent.
    const std::string parent = slash == std::string::npos ? dir : dir + "/" + clean.substr(0, slash);
    auto fd = openBelowHome(owner, parent);
    // The site may never have had this directory, so a parent that does not open is passed over
    // and the remaining paths are still handled.
    if (!fd) continue;
    (void)appengine::appRemoveAt(fd->get(), slash == std::string::npos ? clean : clean.substr(slash + 1));
  }
}

// Only makes up a name and creates nothing. For /home/bob/sites/shop it is
// /home/bob/sites/.kelvra-refresh- plus a random token: the same parent, which wpExchangeDirs
// demands. The root and anything directly below it are refused.
base::Result<std::string> wpSiblingFor(const std::string& dir) {
  const std::string clean = appengine::appCleanPath(dir);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return base::Fail(base::Errorf("%s has no parent directory to prepare its copy in", dir));
  auto token = wp::wpRandomToken(6);
  if (!token) return base::Fail(token.error());
  return clean.substr(0, slash) + "/.kelvra-refresh-" + *token;
}

namespace {

// The parent's descriptor and the last name of each path; both must share
// the parent.
struct wpParentAndNames {
  appengine::AppFd parent;
  std::string first, second;
};
base::Result<wpParentAndNames> parentOf(const wpTreeOwner& owner, const std::string& a, const std::string& b) {
  const std::string ca = appengine::appCleanPath(a), cb = appengine::appCleanPath(b);
  const size_t sa = ca.rfind('/'), sb = cb.rfind('/');
  // The paths are cleaned first, so that a different spelling of the same parent does not count as
  // a different one.
  if (sa == std::string::npos || sb == std::string::npos || ca.substr(0, sa) != cb.substr(0, sb))
    return base::Fail(base::Errorf("%s and %s do not share a parent directory", a, b));
  auto fd = openBelowHome(owner, ca.substr(0, sa));
  if (!fd) return base::Fail(fd.error());
  return wpParentAndNames{std::move(*fd), ca.substr(sa + 1), cb.substr(sb + 1)};
}

}  // namespace

// Both directories must exist. The kernel swaps the two names in one step, so at no moment is dir
// missing, and a failure leaves both where they were. Afterwards the former content of dir lies
// under the sibling's name and still has to be removed by someone.
base::Error wpExchangeDirs(const wpTreeOwner& owner, const std::string& dir, const std::string& sibling) {
  auto p = parentOf(owner, dir, sibling);
  if (!p) return p.error();
  if (::renameat2(p->parent.get(), p->first.c_str(), p->parent.get(), p->second.c_str(), RENAME_EXCHANGE) != 0)
    return base::Errorf("swapping %s and %s: %w", dir, sibling, base::Errno(errno));
  return nullptr;
}

base::Error wpRemoveTree(const wpTreeOwner& owner, const std::string& dir) {
  // Passing dir twice uses parentOf just to split the path; the tree is then removed by its name
  // in the opened parent.
  auto p = parentOf(owner, dir, dir);
  if (!p) return p.error();
  return appengine::appRemoveAt(p->parent.get(), p->first);
}

base::Error wpHandOverInstall(const wpTreeOwner& owner, const std::string& dir) {
  // The ownership change starts from this descriptor, so a symlink on the way to dir ends in an
  // error and not in a chown somewhere else.
  auto fd = openBelowHome(owner, dir);
  if (!fd) return fd.error();
  return appengine::appChownTreeAt(fd->get(), static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid));
}

// Compares cleaned path texts without touching the disk. Outer /srv/www and dir /srv/www/dev give
// "dev"; equal paths give nullopt.
std::optional<std::string> wpPathBelow(const std::string& outer, const std::string& dir) {
  const std::string o = appengine::appCleanPath(outer), d = appengine::appCleanPath(dir);
  const std::string prefix = o == "/" ? o : o + "/";
  if (d.size() <= prefix.size() || !d.starts_with(prefix)) return std::nullopt;
  return d.substr(prefix.size());
}

base::Error wpRefuseCopyOverSource(const std::string& src, const std::string& dst, const std::string& shownDst) {
  // Refuses a target that is the source or one of its parents, where rsync's --delete would remove
  // files of the source. The reverse, a target inside the source, is let through and handled by
  // wpCopyDocroot.
  if (!wpPathBelow(dst, src) && appengine::appCleanPath(dst) != appengine::appCleanPath(src)) return nullptr;
  return opreg::Fail("invalid_parameter", "to",
                     base::Sprintf("%s lies inside %s, so a copy there would overwrite the site it is copied from; "
                                   "make the copy in another directory or on another subdomain",
                                   src, shownDst));
}

base::Result<wpCopyOutcome> wpCopyDocroot(const opreg::Ctx& ctx, const wpTreeOwner& owner, const std::string& src,
                                          const std::string& dst, const std::vector<std::string>& excluded) {
  // Has to come before anything is created or copied.
  if (base::Error err = wpRefuseCopyOverSource(src, dst, dst)) return base::Fail(err);
  const std::optional<std::string> inner = wpPathBelow(src, dst);
  auto srcRel = belowHome(owner, src);
  if (!srcRel) return base::Fail(srcRel.error());
  auto dstRel = belowHome(owner, dst);
  if (!dstRel) return base::Fail(dstRel.error());
  if (base::Error err = account::ensureDirBeneath(owner.home, *dstRel, owner.uid, owner.gid, 0, account::ownNewOnly))
    return base::Fail(err);
  // Runs after the target was created, because a missing directory would fail the check.
  if (base::Error err = wpCheckBelowHome(owner, {src, dst})) return base::Fail(err);
  // Blocks can be shared only within one filesystem. If the comparison itself fails, that counts
  // as a no and rsync does the work.
  auto same = appengine::appSameFilesystem(src, dst);
  // cp cannot copy a directory into itself: a copy inside its source goes
  // through rsync, which leaves the copy's own directory out.
  if (!inner && wpReflinkCapable(src) && same && *same) {
    // "/." copies the content, dotfiles included, instead of putting the source directory inside
    // the target. With --reflink=always cp fails rather than quietly copying the bytes, and that
    // failure leads to rsync.
    if (wpRunAsOwner(owner, "cp", {"-a", "--reflink=always", src + "/.", dst + "/"})) {
      wpPruneExcluded(owner, dst, excluded);
      const int64_t n = wpCountFiles(dst);
      ctx.Logf("copied by reflink (%d files)", n);
      return wpCopyOutcome{"reflink", n};
    }
    ctx.Logf("the filesystem refused a reflink copy; falling back to rsync");
  }
  // --sparse: a file with holes is copied with its holes, not as its size.
  std::vector<std::string> args = {"-a", "--sparse", "--delete"};
  // The leading slash ties the pattern to the top of the copy: "/cache" leaves out src/cache but
  // not src/wp-content/cache.
  for (const std::string& path : excluded) args.push_back("--exclude=/" + path);
  if (inner) {
    ctx.Logf("leaving the copy's own directory %s out of the copy", *inner);
    // With src /srv/www and dst /srv/www/dev this adds --exclude=/dev; otherwise the copy would
    // take in itself.
    args.push_back("--exclude=/" + *inner);
  }
  // The trailing slash makes rsync copy what is in src, not src as a directory below dst.
  args.push_back(src + "/");
  args.push_back(dst + "/");
  if (auto done = wpRunAsOwner(owner, "rsync", args); !done)
    return base::Fail(
        opreg::Fail("internal", "", base::Sprintf("copying %s to %s failed: %v", src, dst, done.error())));
  const int64_t n = wpCountFiles(dst);
  ctx.Logf("copied by rsync (%d files)", n);
  return wpCopyOutcome{"copy", n};
}

// The site passed must be the copy, since the path comes from its directory. The new text is made
// in memory and written only if the rewrite succeeded.
base::Error wpRewriteDBCredentials(wp::wpSite& site, const db::DBCredentials& creds) {
  const std::string path = site.dir() + "/wp-config.php";
  auto text = readOwned(site, path);
  if (!text)
    return opreg::Fail("not_found", "site",
                       base::Sprintf("the copy has no wp-config.php at %s: %v", path, text.error()));
  auto body = wpRewriteConfigBody(*text, {{"DB_NAME", creds.Database},
                                          {"DB_USER", creds.User},
                                          {"DB_PASSWORD", creds.Password},
                                          {"DB_HOST", "localhost:" + site.r->socket()}});
  if (!body) return body.error();
  // Mode 0600 because the file holds the database password.
  return wp::wpWriteAsAccount(site, "wp-config.php", *body, 0600);
}

// Asks WP-CLI for the values instead of searching the text, so it sees what the configuration
// really yields, for example when an earlier define wins. Only the name and the user are compared,
// not the password or the host.
base::Error wpVerifyDBCredentials(wp::wpSite& site, const db::DBCredentials& creds) {
  for (const auto& [name, want] : {std::pair<std::string, std::string>{"DB_NAME", creds.Database},
                                   std::pair<std::string, std::string>{"DB_USER", creds.User}}) {
    auto got = site.wp({"config", "get", name, "--type=constant"});
    if (!got)
      return opreg::Fail("wp_cli_failed", "site",
                         base::Sprintf("the copy's wp-config.php could not be read back after it was rewritten: %s",
                                       textfmt::shortErr(got.error())));
    const std::string value = trimmedOutput(*got);
    if (value != want)
      return opreg::Fail("conflict", "site",
                         base::Sprintf("after rewriting it, the copy still reports %s = %q instead of %q. It is not "
                                       "pointed at its own database, so the clone was abandoned rather than left "
                                       "writing to the original's.",
                                       name, value, want));
  }
  return {};
}

// Passes a database from dump to load through a temporary file that is gone afterwards, whether
// either step fails or not. The size reported in between is for information: if stat fails, the
// report is skipped and the load still runs.
base::Error wpThroughDump(std::string_view kind, const std::function<base::Error(const std::string&)>& dump,
                          const std::function<void(int64_t)>& dumped,
                          const std::function<base::Error(const std::string&)>& load) {
  // The file holds a whole database, so the directory is created with access for its owner only.
  const std::string dir = paths::VarLib() + "/wp/tmp";
  if (base::Error err = base::MkdirAll(dir, 0700)) return err;
  auto token = wp::wpRandomToken(6);
  if (!token) return token.error();
  // The random token keeps two runs of the same kind from writing to one file.
  const std::string file = dir + "/" + std::string(kind) + "-" + *token + ".sql.gz";
  if (base::Error err = dump(file)) {
    ::unlink(file.c_str());
    return err;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) dumped(static_cast<int64_t>(st.st_size));
  // The result is held back so that the file can be deleted before it is returned.
  base::Error err = load(file);
  ::unlink(file.c_str());
  return err;
}

// The source is only read; the import goes to the copy.
base::Error wpCopyDatabase(const opreg::Ctx& ctx, wp::wpSite& source, wp::wpSite& copy) {
  return wpThroughDump(
      "clone", [&](const std::string& file) { return wpDumpTo(ctx, source, file, {}); },
      [&](int64_t size) { ctx.Logf("dumped %s of %s", textfmt::humanBytes(size), source.rec->ID); },
      [&](const std::string& file) { return wpImportDatabase(ctx, copy, file); });
}

// Each replacement runs twice, first dry for the log and then for real, and the returned lines
// tell of the real runs. An error ends the loop, and replacements already made stay in the
// database.
base::Result<std::vector<std::string>> wpRewriteURLs(const opreg::Ctx& ctx, wp::wpSite& site,
                                                     const std::string& newURL, const wpSiteFacts& facts) {
  std::vector<std::string> lines;
  for (const wpReplacement& r : wpURLReplacements(newURL, {facts.SiteURL, facts.Home})) {
    // --dry-run must stay last, as pop_back below removes it for the real run. The guid column is
    // skipped because it identifies a post and is not meant to follow the address.
    std::vector<std::string> args = {"search-replace", r.From,      r.To,      "--all-tables", "--skip-columns=guid",
                                     "--report-changed-only", "--precise", "--dry-run"};
    auto dry = site.wp(args);
    if (!dry) return base::Fail(dry.error());
    ctx.Logf("search-replace %s → %s (dry run): %s", r.From, r.To, wpReplaceSummary(*dry));
    args.pop_back();
    auto real = site.wp(args);
    if (!real) return base::Fail(real.error());
    lines.push_back(base::Sprintf("%s → %s: %s", r.From, r.To, wpReplaceSummary(*real)));
  }
  return lines;
}

}  // namespace kelvra::wpupdate
