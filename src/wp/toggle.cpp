/*
 * Reads and changes the everyday switches of one WordPress site: maintenance mode, debug
 * constants, search-engine indexing and an HTTP password. An operation opens the site through
 * openSite, which demands root, then works with wp commands, files below the account's home, or a
 * named .htaccess block. Nothing is cached between calls, so the site itself is the state, and
 * Changed is worked out from what it held before. Two orders matter: the maintenance page is
 * written before the mode goes on, and the password file exists for as long as the .htaccess block
 * points to it.
 */
#include "wp/toggle.hpp"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ctime>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "db/client.hpp"
#include "opreg/failure.hpp"
#include "sys/account.hpp"
#include "sys/bcrypt.hpp"
#include "sys/host.hpp"
#include "textfmt/text.hpp"
#include "wp/harden.hpp"
#include "wp/sites.hpp"

namespace kelvra::wp {

namespace {

// wpOurMaintenancePage looks for these words to recognise the node's own page. The template in
// wpMaintenancePage spells them out again in its PHP comment, so both must change together;
// otherwise a page just written counts as foreign, is not removed on "off", and makes the next
// "on" end in a conflict.
constexpr const char* kPageMark = "Kelvra maintenance page";
constexpr const char* kPagePath = "wp-content/maintenance.php";
// Name of the .htaccess block. wpReadToggles, and both directions of wpProtectOp, must use the
// same name to find the same block.
constexpr const char* kProtectBlock = "password-protect";

// Last component of a path: "wp-content/maintenance.php" gives "maintenance.php". Without a slash
// rfind returns npos, npos + 1 wraps to 0, and the whole string comes back.
std::string nameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

base::Error openSite(opreg::Ctx& ctx, std::string_view account, const std::string& id, WPOpened& out) {
  if (base::Error err = sys::RequireRoot()) return err;
  return wpOpenOne(ctx, account, id, out);
}

// Whether the entry (relative to the site's directory) exists; a link
// counts, and no link on the way leads out of the home.
}  // namespace

// The parent directory is opened first and the last name is looked up in that descriptor. False
// also covers a parent that cannot be opened, so it does not prove that the entry is absent. A
// dangling link counts as present because the lookup does not follow it.
bool wpInSite(wpSite& site, const std::string& rel) {
  const std::string path = site.dir() + "/" + rel;
  auto opened = wpOpenDirBelow(site.home(), base::DirOf(path), false);
  if (!opened) return false;
  wpFd d(*opened);
  struct stat st {};
  return ::fstatat(d.get(), nameOf(path).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Removes the entry of the site's directory (relative path); a missing one
// is no error.
base::Error wpRemoveInSite(wpSite& site, const std::string& rel) {
  const std::string path = site.dir() + "/" + rel;
  const std::string parent = base::DirOf(path);
  auto opened = wpOpenDirBelow(site.home(), parent, false);
  // A missing parent means the entry is missing too, which is already the wanted result; other
  // failures to open it are passed on.
  if (!opened) return base::ErrnoOf(opened.error()) == ENOENT ? base::Error() : opened.error();
  wpFd d(*opened);
  // With flags 0 unlinkat removes files and links, the link itself and not its target, and fails
  // on a directory.
  if (::unlinkat(d.get(), nameOf(path).c_str(), 0) != 0 && errno != ENOENT)
    return base::PathError("remove", path, errno);
  return {};
}

namespace {


}  // namespace

// The "protected" line carries no newline and each error brings its own in front, so the text
// never ends in one. The log and display states are shown only while debug is on.
std::string WPToggles::Text() const {
  auto onoff = [](bool b) { return b ? "on" : "off"; };
  std::string out = base::Sprintf("TOGGLES %s\n", Site);
  out += base::Sprintf("  maintenance   %s%s\n", onoff(Maintenance), MaintenancePage ? " (custom page)" : "");
  out += base::Sprintf("  debug         %s%s\n", onoff(Debug),
                       Debug ? base::Sprintf(" (log %s, display %s)", onoff(DebugLog), onoff(DebugDisplay)) : "");
  out += base::Sprintf("  indexing      %s\n", onoff(Indexing));
  out += base::Sprintf("  protected     %s%s", onoff(Protected), ProtectAs.empty() ? "" : " (user " + ProtectAs + ")");
  for (const std::string& e : Errors) out += base::Sprintf("\n  ! %s", e);
  return out;
}

// Reads for instance "[kelvra] debug logging on example.com is now off", or "was already off" when
// Changed is false.
std::string WPToggleResult::Text() const {
  std::string out =
      base::Sprintf("[kelvra] %s on %s %s %s", Toggle, Site, Changed ? "is now" : "was already", State);
  if (!Detail.empty()) out += "\n  " + Detail;
  if (!Password.empty())
    out += base::Sprintf("\n  user/password: %s\n  (store it — it is not saved anywhere in readable form)", Password);
  return out;
}

// Entities go to a separate output that is not scanned again, so the ampersand of a fresh entity
// is not escaped twice: a<b&c becomes a&lt;b&amp;c. With both quote characters covered, the result
// also fits inside an attribute value.
std::string wpEscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Title and message land in a file that PHP executes, so escaping has a second purpose here: "<"
// turns into an entity and the text cannot open a PHP tag. The title is used twice, in the head
// and as the heading. The status and headers are sent only if output has not begun, and the
// closing die() ends the request after the page.
std::string wpMaintenancePage(std::string_view title, std::string_view message) {
  const std::string t = wpEscapeHTML(title), m = wpEscapeHTML(message);
  return "<?php\n"
         "/*\n"
         " * Kelvra maintenance page — written by kelvctl (`kelvctl wp maintenance`).\n"
         " * Edits here are overwritten the next time maintenance mode is switched on.\n"
         " * Switching maintenance mode off removes this file.\n"
         " */\n"
         "if (!headers_sent()) {\n"
         "    $protocol = $_SERVER['SERVER_PROTOCOL'] ?? 'HTTP/1.1';\n"
         "    header($protocol . ' 503 Service Unavailable', true, 503);\n"
         "    header('Retry-After: 3600');\n"
         "    header('Content-Type: text/html; charset=utf-8');\n"
         "}\n"
         "?><!DOCTYPE html>\n"
         "<html lang=\"en\">\n"
         "<head>\n"
         "<meta charset=\"utf-8\">\n"
         "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
         "<meta name=\"robots\" content=\"noindex\">\n"
         "<title>" + t + "</title>\n"
         "<style>\n"
         ":root { color-scheme: light dark; }\n"
         "html, body { height: 100%; margin: 0; }\n"
         "body { display: flex; align-items: center; justify-content: center; background: #f6f7f9; color: #1c1f23;\n"
         "  font: 16px/1.6 system-ui, -apple-system, \"Segoe UI\", Roboto, \"Helvetica Neue\", Arial, sans-serif; }\n"
         "main { max-width: 34rem; padding: 2.5rem; text-align: center; }\n"
         "h1 { font-size: 1.6rem; font-weight: 600; margin: 0 0 0.75rem; }\n"
         "p { color: #52585f; margin: 0; }\n"
         "@media (prefers-color-scheme: dark) {\n"
         "  body { background: #14171a; color: #e8eaed; }\n"
         "  p { color: #a4abb3; }\n"
         "}\n"
         "</style>\n"
         "</head>\n"
         "<body>\n"
         "<main>\n"
         "<h1>" + t + "</h1>\n"
         "<p>" + m + "</p>\n"
         "</main>\n"
         "</body>\n"
         "</html>\n"
         "<?php die();\n";
}

base::Error wpWriteAsAccount(wpSite& site, std::string_view path, std::string_view content, mode_t mode) {
  // A relative path is taken from the site's directory, one with a leading slash as it stands.
  const std::string full = path.starts_with('/') ? std::string(path) : site.dir() + "/" + std::string(path);
  const std::string parent = base::DirOf(full);
  const wpHTAccess dir{.dir = parent, .home = site.home(), .uid = site.r->uid(), .gid = site.r->gid()};
  auto opened = wpOpenDirBelow(dir.home, parent, false);
  // Only a missing directory is created, after which the open is tried again. Another failure,
  // such as a refused permission, is returned without creating anything.
  if (!opened && base::ErrnoOf(opened.error()) == ENOENT) {
    if (base::Error err = dir.ensureDir()) return err;
    opened = wpOpenDirBelow(dir.home, parent, false);
  }
  if (!opened) return opened.error();
  wpFd d(*opened);
  return wpReplaceAt(d.get(), parent, nameOf(full), content, mode, dir.uid, dir.gid);
}

// A failed command reads as false, the same as an unset constant. Whatever is not empty, 0, off or
// false after trimming and lowercasing counts as true, so WP_DEBUG_LOG holding a file path is on,
// while "FALSE\n" is off.
bool wpConfigTrue(wpSite& site, std::string_view name) {
  auto out = site.wp({"config", "get", std::string(name), "--type=constant"});
  if (!out) return false;
  const std::string v = base::ascii::ToLower(base::ascii::TrimSpace(*out));
  return !(v.empty() || v == "0" || v == "off" || v == "false");
}

bool wpOurMaintenancePage(wpSite& site) {
  auto opened = wpOpenDirBelow(site.home(), site.dir() + "/wp-content", false);
  if (!opened) return false;
  wpFd d(*opened);
  // The file belongs to the account, which may put anything there. O_NOFOLLOW refuses a link as
  // the last component, and O_NONBLOCK keeps the open from hanging on a FIFO.
  wpFd fd(::openat(d.get(), "maintenance.php", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat st {};
  // Checked on the open descriptor, so the type and size are those of the file about to be read.
  // Files above 1 MiB (1 << 20 bytes) are taken as not ours without reading them.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) return false;
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = ::read(fd.get(), buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  return text.find(kPageMark) != std::string::npos;
}

base::Error wpWriteMaintenancePage(wpSite& site, std::string_view title, std::string_view message) {
  // This must come before the write, which replaces whatever is there. A page carrying the mark is
  // overwritten freely; one without it is kept and the caller gets a conflict.
  if (wpInSite(site, kPagePath) && !wpOurMaintenancePage(site))
    return opreg::Fail("conflict", "page",
                       base::Sprintf("%s already has a wp-content/maintenance.php that Kelvra did not write; it is left "
                                     "alone — switch maintenance mode on with --page off to use it",
                                     site.rec->ID));
  // Defaults apply to empty text only; a title of blanks is used as given.
  const std::string t = title.empty() ? "We will be back shortly" : std::string(title);
  const std::string m =
      message.empty() ? "This website is briefly unavailable while maintenance is carried out." : std::string(message);
  return wpWriteAsAccount(site, kPagePath, wpMaintenancePage(t, m), 0644);
}

std::string wpProtectFile(std::string_view site) {
  return paths::VarLib() + "/wp/auth/" + WPSiteSlug(site) + ".htpasswd";
}

// Takes the part before the first colon of the first line: "alice:$2y$..." gives "alice". An
// unreadable file, a line without a colon or one starting with a colon gives an empty string.
std::string wpProtectUser(std::string_view site) {
  auto text = base::ReadFile(wpProtectFile(site));
  if (!text) return "";
  const std::string_view t = base::ascii::TrimSpace(*text);
  const std::string_view line = t.substr(0, t.find('\n'));
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return "";
  return std::string(line.substr(0, colon));
}

base::Result<int> wpWebServerGID() { return sys::groupID("www-data"); }

base::Error wpWriteHtpasswd(std::string_view site, std::string_view login, std::string_view password) {
  // In an htpasswd file the colon ends the login and a newline ends the entry, so either character
  // in a login would shift the fields or add a second entry.
  if (login.find_first_of(":\n\r") != std::string_view::npos)
    return opreg::Fail("invalid_parameter", "user", "a login may not contain a colon or a newline");
  auto hash = sys::bcryptHash(password, "$2y$");
  if (!hash) return hash.error();
  const std::string file = wpProtectFile(site);
  const std::string dir = base::DirOf(file);
  const std::string top = base::DirOf(dir);  // /var/lib/kelvra/wp
  if (base::Error err = base::MkdirAll(dir, 0750)) return err;
  // A failed group lookup does not stop the write; the steps that hand access to the web server's
  // group are then skipped.
  auto gid = wpWebServerGID();
  // The web server reads the file: it must pass /var/lib/kelvra and
  // /var/lib/kelvra/wp (whose own files keep their modes).
  if (gid) {
    (void)::chown(top.c_str(), 0, *gid);
    (void)::chmod(top.c_str(), 0750);
    // Adds the search bit for others only when the web server cannot pass already, through that
    // bit or through its own group. A directory root:root 0700 becomes 0701, which allows passing
    // but not listing; root:www-data 0750 stays as it is.
    struct stat st {};
    const std::string lib = base::DirOf(top);
    if (::stat(lib.c_str(), &st) == 0 && !(st.st_mode & S_IXOTH) &&
        !(static_cast<int>(st.st_gid) == *gid && (st.st_mode & S_IXGRP)))
      (void)::chmod(lib.c_str(), (st.st_mode & 07777) | S_IXOTH);
  }
  // A temporary of its own beside the file (wp protect runs beside the node
  // write lock), given the web server's group before a byte is in it,
  // flushed and renamed over the file.
  std::string tmp = file + ".XXXXXX";
  // mkostemp writes the chosen name into tmp, so tmp is the real path from here on. Being in the
  // same directory keeps the later rename within one file system, where it replaces the file in
  // one step.
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return base::PathError("open", file + ".XXXXXX", errno);
  wpFd fd(raw);
  // The error number arrives as an argument, read before unlink can overwrite errno.
  auto failed = [&](const char* op, int err) {
    ::unlink(tmp.c_str());
    return base::PathError(op, tmp, err);
  };
  // Group first, then mode: 0640 opens the file to a group, so that group has to be the right one
  // by then.
  if (gid && ::fchown(fd.get(), 0, *gid) != 0) return failed("chown", errno);
  if (::fchmod(fd.get(), 0640) != 0) return failed("chmod", errno);
  const std::string line = std::string(login) + ":" + *hash + "\n";
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return failed("write", errno);
  // Flushed before the rename, so that a crash cannot leave the final name on a file whose
  // contents never reached the disk.
  if (::fsync(fd.get()) != 0) return failed("sync", errno);
  if (::rename(tmp.c_str(), file.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename %s %s: %w", tmp, file, base::Errno(err));
  }
  // The directory needs the group as well: with 0750 the web server can reach the password file
  // only as a member of it.
  if (gid) {
    (void)::chown(dir.c_str(), 0, *gid);
    (void)::chmod(dir.c_str(), 0750);
  }
  return {};
}

WPToggles wpReadToggles(wpSite& site) {
  WPToggles t{.Site = site.rec->ID};
  t.Maintenance = wpInSite(site, ".maintenance");
  t.MaintenancePage = wpOurMaintenancePage(site);
  t.Debug = wpConfigTrue(site, "WP_DEBUG");
  t.DebugLog = wpConfigTrue(site, "WP_DEBUG_LOG");
  t.DebugDisplay = wpConfigTrue(site, "WP_DEBUG_DISPLAY");
  auto pub = site.wp({"option", "get", "blog_public"});
  // Of the settings read here, only this one reports a failed read as an error line. The constants
  // fall back to off silently through wpConfigTrue.
  if (!pub) {
    t.Indexing = true;
    t.Errors.push_back("the search-engine setting could not be read: " + textfmt::shortErr(pub.error()));
  } else {
    // Only "0" means off; the output is trimmed first because it may end in a newline.
    t.Indexing = base::ascii::TrimSpace(*pub) != "0";
  }
  t.Protected = site.ht(".").has(kProtectBlock);
  // Looked up only while the block is in place, so a password file without a block shows no user.
  if (t.Protected) t.ProtectAs = wpProtectUser(site.rec->ID);
  return t;
}

base::Result<WPToggles> wpTogglesOp(opreg::Ctx& ctx, const WPTogglesParams& p) {
  WPOpened o;
  if (base::Error err = openSite(ctx, p.Account, wpSiteKey(p.Site), o)) return base::Fail(err);
  return wpReadToggles(*o.site);
}

base::Result<WPToggleResult> wpMaintenanceOp(opreg::Ctx& ctx, const WPMaintenanceParams& p) {
  WPToggleResult out{.Site = wpSiteKey(p.Site), .Toggle = "maintenance mode", .State = p.State};
  WPOpened o;
  if (base::Error err = openSite(ctx, p.Account, out.Site, o)) return base::Fail(err);
  wpSite& site = *o.site;
  if (p.State == "off") {
    // The .maintenance file is the switch. Changed follows it alone; removing or rewriting the
    // page does not count as a change.
    if (wpInSite(site, ".maintenance")) {
      // If the wp command fails, for instance because the site cannot load, the marker is removed
      // directly.
      if (!site.wp({"maintenance-mode", "deactivate"}))
        if (base::Error err = wpRemoveInSite(site, ".maintenance")) return base::Fail(err);
      out.Changed = true;
    }
    // A page that Kelvra did not write stays. Failing to remove ours is ignored, since the mode is
    // already off.
    if (wpOurMaintenancePage(site)) (void)wpRemoveInSite(site, kPagePath);
    ctx.Logf("maintenance mode off for %s", site.rec->ID);
    return out;
  }
  // The page goes in before the switch, so visitors do not meet maintenance mode without it, and a
  // conflict over the page leaves the mode untouched. With the mode already on, the page is still
  // rewritten and Changed stays false.
  if (p.Page != "off") {
    if (base::Error err = wpWriteMaintenancePage(site, p.Title, p.Message)) return base::Fail(err);
    out.Detail = "custom page installed at wp-content/maintenance.php";
  }
  if (!wpInSite(site, ".maintenance")) {
    // The fallback writes the marker itself, a line of PHP that sets $upgrading to the current
    // Unix time.
    if (!site.wp({"maintenance-mode", "activate"}))
      if (base::Error err = wpWriteAsAccount(site, ".maintenance",
                                             base::Sprintf("<?php $upgrading = %d; ?>", int64_t(::time(nullptr))), 0644))
        return base::Fail(err);
    out.Changed = true;
  }
  ctx.Logf("maintenance mode on for %s", site.rec->ID);
  return out;
}

base::Result<WPToggleResult> wpDebugOp(opreg::Ctx& ctx, const WPDebugParams& p) {
  WPToggleResult out{.Site = wpSiteKey(p.Site), .Toggle = "debug logging", .State = p.State};
  WPOpened o;
  if (base::Error err = openSite(ctx, "", out.Site, o)) return base::Fail(err);
  wpSite& site = *o.site;
  const char* names[] = {"WP_DEBUG", "WP_DEBUG_LOG", "WP_DEBUG_DISPLAY", "SCRIPT_DEBUG"};
  if (p.State == "off") {
    for (const char* n : names) {
      // Absent constants are skipped, so switching off twice reports no change. A failure halfway
      // keeps the deletions made so far, and a repeated call carries on with the rest.
      if (!wpConfigHas(site, n).first) continue;
      if (auto r = site.wp({"config", "delete", n, "--type=constant"}); !r) return base::Fail(r.error());
      out.Changed = true;
    }
    ctx.Logf("debug flags cleared on %s", site.rec->ID);
    return out;
  }
  const bool display = p.Display == "on";
  // Only these two of the site's toggles tell whether the flags change.
  const bool wasDebug = wpConfigTrue(site, "WP_DEBUG");
  // Both values are read before the loop below sets them; afterwards they would show the new
  // state.
  const bool wasDisplay = wpConfigTrue(site, "WP_DEBUG_DISPLAY");
  // Matched to names by index, so the two arrays must keep the same order. The display constant is
  // written as false rather than left out, because WordPress shows errors when WP_DEBUG is on and
  // this one is undefined.
  const bool values[] = {true, true, display, p.Script == "on"};
  // --raw stores the value as a PHP literal. Without it the file would hold the string 'false',
  // which PHP treats as true.
  for (size_t i = 0; i < 4; i++)
    if (auto r = site.wp({"config", "set", names[i], values[i] ? "true" : "false", "--raw", "--type=constant"}); !r)
      return base::Fail(r.error());
  // With debug on and display off before, asking for display off gives false, and asking for
  // display on gives true.
  out.Changed = !(wasDebug && wasDisplay == display);
  out.Detail = base::Sprintf("the log is wp-content/debug.log; PHP's own log is /home/%s/logs/php-%s.error.log",
                             site.dom.Account, site.dom.PHP);
  if (display) out.Detail += ". WP_DEBUG_DISPLAY is on: errors are shown to visitors, including file paths";
  ctx.Logf("debug flags set on %s (display %s)", site.rec->ID, p.Display);
  return out;
}

base::Result<WPToggleResult> wpIndexingOp(opreg::Ctx& ctx, const WPIndexingParams& p) {
  WPToggleResult out{.Site = wpSiteKey(p.Site), .Toggle = "search-engine indexing", .State = p.State};
  WPOpened o;
  if (base::Error err = openSite(ctx, p.Account, out.Site, o)) return base::Fail(err);
  wpSite& site = *o.site;
  const std::string want = p.State == "off" ? "0" : "1";
  auto now = site.wp({"option", "get", "blog_public"});
  // Unlike wpReadToggles, a failed read ends the call here: without the old value it cannot be
  // told whether there is anything to change.
  if (!now) return base::Fail(now.error());
  // The wanted value is already set, so the call returns before any write, with Changed still
  // false and nothing logged.
  if (base::ascii::TrimSpace(*now) == want) return out;
  if (auto r = site.wp({"option", "update", "blog_public", want}); !r) return base::Fail(r.error());
  out.Changed = true;
  if (want == "0")
    out.Detail = "WordPress asks search engines not to index the site. Since 5.3 that is a <meta name=\"robots\" "
                 "content=\"noindex, nofollow\"> on every page and not a line in robots.txt — a request either way, "
                 "never a block. Use password protection if it must be private";
  ctx.Logf("blog_public set to %s on %s", want, site.rec->ID);
  return out;
}

// The lock is a file of its own because the password file is replaced by rename and deleted on
// "off"; a lock on it would stay with the old file while the next caller locked a new one. The
// directory is made first, since the lock may be taken before any password was written.
base::Result<base::FileLock> wpProtectLock(std::string_view site) {
  const std::string file = wpProtectFile(site);
  if (base::Error err = base::MkdirAll(base::DirOf(file), 0750)) return base::Fail(err);
  return base::FileLock::Acquire(file + ".lock");
}

base::Result<WPToggleResult> wpProtectOp(opreg::Ctx& ctx, const WPProtectParams& p) {
  WPToggleResult out{.Site = wpSiteKey(p.Site), .Toggle = "password protection", .State = p.State};
  WPOpened o;
  if (base::Error err = openSite(ctx, "", out.Site, o)) return base::Fail(err);
  wpSite& site = *o.site;
  // It runs beside the node write lock: one change of the site's password
  // file and its .htaccess block at a time.
  auto held = wpProtectLock(site.rec->ID);
  // held stays in scope until the function returns, so the lock spans both the password file and
  // the .htaccess change.
  if (!held) return base::Fail(held.error());
  if (p.State == "off") {
    // Block first, file second. In the other order the web server would for a moment be told to
    // use a password file that is gone, and a failure in between would leave it that way.
    auto changed = site.ht(".").remove(kProtectBlock);
    if (!changed) return base::Fail(changed.error());
    out.Changed = *changed;
    const std::string file = wpProtectFile(site.rec->ID);
    // A file that is already missing is fine, which lets "off" be repeated.
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return base::Fail(base::PathError("remove", file, errno));
    ctx.Logf("password protection off for %s", site.rec->ID);
    return out;
  }
  std::string login(base::ascii::TrimSpace(p.User));
  if (login.empty()) login = site.rec->Account;
  // One letter or digit, then up to 62 more characters, 63 in total: "bob.smith" passes, ".bob"
  // does not. Neither colon nor newline can match, so wpWriteHtpasswd will not refuse the login.
  // The default taken from the account is checked as well.
  static const RE2 usable("[A-Za-z0-9][A-Za-z0-9._-]{0,62}");
  if (!RE2::FullMatch(login, usable))
    return base::Fail(opreg::Fail(
        "invalid_parameter", "user",
        base::Sprintf("%q is not a usable login for HTTP authentication (letters, digits, dot, dash, underscore)",
                      p.User)));
  std::string password = p.Password;
  bool generated = false;
  // A password of blanks counts as omitted, but one with other characters is used untrimmed. Only
  // a generated password is put in the result, since the caller already knows their own.
  if (base::ascii::TrimSpace(password).empty()) {
    auto made = db::randPassword();
    if (!made) return base::Fail(made.error());
    password = *made;
    generated = true;
    out.Password = login + " / " + password;
  }
  // The password file is written before the block that names it, the reverse of the order used for
  // "off". If this fails, the .htaccess is not touched.
  if (base::Error err = wpWriteHtpasswd(site.rec->ID, login, password)) return base::Fail(err);
  std::string realm(base::ascii::TrimSpace(p.Realm));
  if (realm.empty()) realm = "Restricted area";
  // Quoting keeps a realm with spaces, such as "Restricted area", together as one argument of
  // AuthName.
  auto changed = site.ht(".").set(kProtectBlock, "AuthType Basic\nAuthName " + base::Quote(realm) + "\nAuthUserFile " +
                                                     wpProtectFile(site.rec->ID) + "\nRequire valid-user");
  if (!changed) return base::Fail(changed.error());
  // The block names the file and not the password, so its text can stay the same while a newly
  // generated password replaces the old one; that still counts as a change.
  out.Changed = *changed || generated;
  out.Detail = "the whole site, including wp-admin, now asks for a password before WordPress runs";
  ctx.Logf("password protection on for %s (user %s)", site.rec->ID, login);
  return out;
}

}  // namespace kelvra::wp
