/*
 * Turns the node's saved settings into a running web application firewall. wafEngineFor picks an
 * engine name from the web server, and nearly every later choice, from file owners to rule syntax,
 * follows from that string. The render functions only build text; reconcileWAF compares it with
 * the disk, writes what differs and reports what changed. Its order matters: the other engine's
 * module goes off, packages are checked, directories get their owners, rule files are written, and
 * only then is the module switched on. Paths are kept as the node sees them and pass through
 * paths::At when touched.
 */
#include "waf/waf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "opreg/failure.hpp"
#include "sys/files.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"

namespace kelvra::waf {

namespace {

// A dangling link counts as present. A failed lstat reads as absent whatever the reason.
bool exists(const std::string& path) {
  struct stat st{};
  return ::lstat(paths::At(path).c_str(), &st) == 0;
}

// The "rwx" positions cleared: Go's FileMode.String of the type bits alone.
std::string typeString(mode_t mode) {
  // A link gives "L---------", a sticky directory "dt---------" and a regular file "----------".
  std::string t;
  if (S_ISDIR(mode)) t += 'd';
  if (S_ISLNK(mode)) t += 'L';
  if (S_ISBLK(mode)) t += 'D';
  if (S_ISCHR(mode)) t += "Dc";
  if (S_ISFIFO(mode)) t += 'p';
  if (S_ISSOCK(mode)) t += 'S';
  if (mode & S_ISUID) t += 'u';
  if (mode & S_ISGID) t += 'g';
  if (mode & S_ISVTX) t += 't';
  if (t.empty()) t = "-";
  return t + "---------";
}

// A descriptor of the path opened without following a link; -1 with errno.
int openNoFollow(const std::string& path, bool dir) {
  // O_DIRECTORY makes the open fail on anything but a directory. For files, O_NONBLOCK keeps the
  // open from waiting for a writer should a FIFO stand in the path.
  int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (dir ? O_DIRECTORY : O_NONBLOCK);
  return ::open(paths::At(path).c_str(), flags);
}

// The op argument only names the call in the error text; the call made is fchown.
base::Error fchownRetry(int fd, uid_t uid, gid_t gid, const char* op, const std::string& path) {
  while (::fchown(fd, uid, gid) != 0) {
    if (errno == EINTR) continue;
    return base::PathError(op, path, errno);
  }
  return nullptr;
}

// Mode and owner of a path through a descriptor opened without following a
// link: a link in its place fails the open instead of being followed.
base::Error setOnDescriptor(const std::string& path, bool dir, mode_t mode, uid_t uid, gid_t gid, bool own,
                            const char* chownOp) {
  int fd = openNoFollow(path, dir);
  if (fd < 0) {
    // errno is saved first because the lstat inside wafRequirePlainDir can overwrite it.
    int e = errno;
    // A link or a file where a directory belongs gives one of these two codes. wafRequirePlainDir
    // then words the error; if it finds a plain directory after all, the open error is returned.
    if (dir && (e == ELOOP || e == ENOTDIR))
      if (base::Error err = wafRequirePlainDir(path)) return err;
    return base::PathError("open", path, e);
  }
  base::Error err;
  // The owner is changed only once the mode is set, and the descriptor is closed on both outcomes.
  if (::fchmod(fd, mode) != 0) err = base::PathError("chmod", path, errno);
  if (!err && own) err = fchownRetry(fd, uid, gid, chownOp, path);
  ::close(fd);
  return err;
}

// With own false the two zero ids and the empty operation name are not used.
base::Error chmodOnly(const std::string& path, bool dir, mode_t mode) {
  return setOnDescriptor(path, dir, mode, 0, 0, false, "");
}

// Joins without a separator, so the pieces must bring their own commas.
std::string actionsOf(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (std::string_view p : parts) out += p;
  return out;
}

// Puts the actions between double quotes and escapes nothing, so the text passed in must hold no
// double quote.
std::string secAction(std::string_view actions) { return base::Sprintf("SecAction \"%s\"\n", actions); }

// One statement and its newline. A chained pair is two calls, the second of which belongs directly
// below the first.
std::string secRule(std::string_view var, std::string_view op, std::string_view actions) {
  return base::Sprintf("SecRule %s \"%s\" \"%s\"\n", var, op, actions);
}

// The five rules a WordPress editor trips by writing an ordinary post.
constexpr int64_t kEditorRules[] = {932235, 941100, 941110, 941160, 942100};

// Ends in a comma on purpose: "ctl:ruleRemoveById=932235," and so on up to 942100. The LiteSpeed
// form appends "chain" right after it, and the ModSecurity 2 form cuts it off.
std::string editorRemoveActions() {
  std::string out;
  for (int64_t id : kEditorRules) out += base::Sprintf("ctl:ruleRemoveById=%d,", id);
  return out;
}

// Gives "932235 941100 941110 941160 942100", for people to read rather than for an engine.
std::string editorRuleList() {
  std::vector<std::string> ids;
  for (int64_t id : kEditorRules) ids.push_back(std::to_string(id));
  return textfmt::Join(ids, " ");
}

// Open on the left and closed on the right: /blog/wp-admin/post.php matches, while
// /wp-admin/post.php/x and /wp-admin/admin-ajax.php do not.
constexpr const char* kEditorPathRule =
    "@rx /wp-admin/(?:post|post-new|customize|theme-editor|plugin-editor|term|options)\\.php$";
// Matches the start of the cookie's name, since WordPress appends a hash that differs between
// sites.
constexpr const char* kEditorCookieRule = "@rx ^wordpress_logged_in_";

// Shared by both forms of the exclusions file, so it says nothing that holds for one engine only.
std::string exclusionsHeader() {
  return std::string(kGeneratedHeader) +
         "\n"
         "# What the platform switches off, and where. Every statement below drops named\n"
         "# rules for one kind of request; none of them is a rule against an attack.\n"
         "\n"
         "# WordPress: a signed-in editor saving a post, a page or a customiser setting.\n";
}

}  // namespace

// ---- engines ----

std::string wafEngineFor(const state::NodeState& node) {
  // nginx_apache counts as Apache because its rules run there. An empty result means that this
  // node has no engine for the rules, and callers treat it like a firewall that is off.
  const std::string& ws = node.Webserver;
  if (ws == "apache" || ws == "nginx_apache") return "modsecurity2";
  if (ws == "nginx") return "modsecurity3";
  if (ws == "litespeed" && node.LiteSpeed.Ed() == "lsws") return "litespeed";
  return "";
}

// Decides who owns what. For these two engines the scratch directories go to www-data and the
// audit log to root; for LiteSpeed the scratch directories stay with root and the log goes to
// nobody. An empty name gives false.
bool wafWorkerEngine(std::string_view engine) { return engine == "modsecurity2" || engine == "modsecurity3"; }

base::Error wafSupportedHere(const state::NodeState& node) {
  if (!wafEngineFor(node).empty()) return nullptr;
  // LiteSpeed Enterprise has already returned above, so litespeed here means another edition.
  if (node.Webserver == "litespeed")
    return opreg::Fail("waf_unsupported_edition", "edition",
                       "the web application firewall needs LiteSpeed Enterprise: its ModSecurity engine is what "
                       "reads the OWASP rule set.\nOpenLiteSpeed's module speaks ModSecurity 3 and does not read "
                       "these rules.\nSwitch the edition: kelvctl webserver set litespeed --edition lsws");
  return opreg::Fail("waf_unsupported_provider", "provider",
                     base::Sprintf("the web application firewall runs on the apache, nginx_apache and nginx "
                                   "providers and on LiteSpeed Enterprise, and this node serves with %s.\nSwitch "
                                   "the provider first: kelvctl webserver set nginx_apache",
                                   node.Webserver));
}

// ---- the rule set ----

std::string wafCRSVersion(const state::NodeState& node) {
  // A version of blanks counts as unset, and " 4.25.1 " becomes "4.25.1"; the result goes into
  // paths and a package name.
  std::string v(base::ascii::TrimSpace(node.WAF.CRSVersion));
  return v.empty() ? kDefaultCRSVersion : v;
}

std::string crsDir(std::string_view release) { return base::Sprintf("/opt/kelvra/crs/%s", release); }

// One rules file stands for the whole release. stat follows links, so a link counts only if its
// target exists.
bool crsInstalled(std::string_view release) {
  struct stat st{};
  return ::stat(paths::At(crsDir(release) + "/rules/REQUEST-901-INITIALIZATION.conf").c_str(), &st) == 0;
}

base::Error ensureCRSInstalled(opreg::Ctx& ctx, std::string_view release) {
  if (crsInstalled(release)) return nullptr;
  // Release 4.25.1 is asked for as kelvra-crs=4.25.1-kelvra2, which pins the package to the
  // directory that crsDir names.
  std::string pinned = base::Sprintf("kelvra-crs=%s-kelvra2", release);
  ctx.Logf("installing the OWASP Core Rule Set %s ...", release);
  if (base::Error err = sys::AptInstall({pinned})) return base::Errorf("installing %s: %w", pinned, err);
  // Success from apt is not enough: main.conf will include files from this directory, so they are
  // looked for again.
  if (!crsInstalled(release))
    return opreg::Fail("crs_missing", "crs_version",
                       base::Sprintf("%s installed but %s holds no rules \u2014 the package in this node's channel "
                                     "is not the rule set",
                                     pinned, crsDir(release)));
  return nullptr;
}

// ---- layout ----

std::string wafMainFile() { return std::string(kRenderedDir) + "/main.conf"; }
std::string wafExclusionsFile() { return std::string(kRenderedDir) + "/exclusions.conf"; }
std::string wafDomainDir() { return std::string(kRenderedDir) + "/domains"; }
// reconcileWAF builds the same file name, the site's name plus ".conf", for its list of files to
// keep. Change the two together, or the sweep deletes what was just written.
std::string wafDomainFile(std::string_view domain) { return base::Sprintf("%s/%s.conf", wafDomainDir(), domain); }
// Callers rely on the positions: 0 is the scratch directory, 1 the data directory.
std::vector<std::string> wafStateSubdirs() {
  return {std::string(kStateDir) + "/tmp", std::string(kStateDir) + "/data"};
}

// ---- accounts ----

namespace {

// The fields of the first line of an /etc/passwd-style file whose first
// field is the name; empty when there is none.
base::Result<std::vector<std::string>> dbLine(const std::string& file, std::string_view name) {
  auto text = base::ReadFile(paths::At(file));
  if (!text) {
    // A missing file is treated like a missing name; other read errors are passed on.
    if (base::Is(text.error(), base::ErrNotExist())) return std::vector<std::string>{};
    return base::Fail(text.error());
  }
  std::string_view rest = *text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack its newline; rest then becomes empty and ends the loop after this
    // line.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    size_t colon = line.find(':');
    // Compares the whole first field, so "www" does not find "www-data". Lines without a colon are
    // skipped.
    if (colon == std::string_view::npos || line.substr(0, colon) != name) continue;
    std::vector<std::string> fields;
    size_t pos = 0;
    while (true) {
      size_t c = line.find(':', pos);
      // Empty fields are kept so that positions hold: "a::5" gives "a", "" and "5", with the id
      // still at index 2.
      fields.emplace_back(line.substr(pos, c == std::string_view::npos ? std::string_view::npos : c - pos));
      if (c == std::string_view::npos) break;
      pos = c + 1;
    }
    return fields;
  }
  return std::vector<std::string>{};
}

base::Result<uint32_t> parseID(const std::string& text) {
  auto n = base::ParseInt(text);
  if (!n) return base::Fail(n.error());
  // Checked in 64 bits before the cast, which would otherwise wrap 4294967296 to 0, the id of
  // root.
  if (*n < 0 || *n > 0xFFFFFFFFLL) return base::Fail(base::Errorf("id %q is out of range", text));
  return static_cast<uint32_t>(*n);
}

}  // namespace

base::Result<std::optional<unixAccount>> lookupUser(std::string_view name) {
  auto fields = dbLine("/etc/passwd", name);
  if (!fields) return base::Fail(fields.error());
  // A name that is absent and a line too short to hold both ids give the same empty optional; only
  // unreadable files and bad numbers are errors.
  if (fields->size() < 4) return std::optional<unixAccount>{};
  auto uid = parseID((*fields)[2]);
  if (!uid) return base::Fail(uid.error());
  auto gid = parseID((*fields)[3]);
  if (!gid) return base::Fail(gid.error());
  return std::optional<unixAccount>(unixAccount{*uid, *gid});
}

// Works like lookupUser, but a group line carries its id in the third field, so three fields are
// enough.
base::Result<std::optional<gid_t>> lookupGroup(std::string_view name) {
  auto fields = dbLine("/etc/group", name);
  if (!fields) return base::Fail(fields.error());
  if (fields->size() < 3) return std::optional<gid_t>{};
  auto gid = parseID((*fields)[2]);
  if (!gid) return base::Fail(gid.error());
  return std::optional<gid_t>(*gid);
}

// Reads the saved node state itself instead of taking it from the caller. Unlike lookupGroup, it
// turns an unknown group into an error.
base::Result<gid_t> protectWebServerGID() {
  auto node = state::LoadNode();
  if (!node) return base::Fail(node.error());
  std::string group = node->Webserver == "litespeed" ? "nogroup" : "www-data";
  auto gid = lookupGroup(group);
  if (!gid) return base::Fail(gid.error());
  if (!*gid) return base::Fail(base::Errorf("group: unknown group %s", group));
  return **gid;
}

// ---- directories ----

base::Error wafRequirePlainDir(const std::string& path) {
  // lstat looks at the path itself, so a link to a directory is refused as well, and the message
  // shows its type as "L---------".
  struct stat st{};
  if (::lstat(paths::At(path).c_str(), &st) != 0) return base::PathError("lstat", path, errno);
  if (S_ISDIR(st.st_mode)) return nullptr;
  return base::Errorf(
      "%s is not a plain directory (%s); refusing to change its owner \u2014 remove it and reconcile again", path,
      typeString(st.st_mode));
}

// The check comes first for its clearer message. The open that follows refuses links again, so a
// path swapped in between is not followed.
base::Error wafSetDir(const std::string& path, mode_t mode, uid_t uid, gid_t gid) {
  if (base::Error err = wafRequirePlainDir(path)) return err;
  return setOnDescriptor(path, true, mode, uid, gid, true, "lchown");
}

base::Error ensureWAFStateDir(std::string_view engine) {
  const bool worker = wafWorkerEngine(engine);
  const std::vector<std::string> sub = wafStateSubdirs();
  // LiteSpeed gets no data directory of its own, because wafMainConf points its SecDataDir at the
  // state directory itself.
  std::vector<std::string> dirs = {kStateDir, sub[0]};
  if (worker) dirs.push_back(sub[1]);
  for (const std::string& d : dirs) {
    // Created closed, with 0700, and parent first; the final modes and owners follow once every
    // directory is known to be a plain one.
    if (base::Error err = base::MkdirAll(paths::At(d), 0700)) return err;
    if (base::Error err = wafRequirePlainDir(d)) return err;
  }
  std::optional<unixAccount> www;
  if (worker) {
    auto found = lookupUser("www-data");
    if (!found) return found.error();
    www = *found;
  }
  if (worker && www) {
    // Mode 0710 with www-data's group lets the workers pass through to their subdirectories
    // without listing the parent, which stays root's.
    if (base::Error err = wafSetDir(kStateDir, 0710, 0, www->gid)) return err;
    for (const std::string& d : sub)
      if (base::Error err = wafSetDir(d, 0700, www->uid, www->gid)) return err;
    return nullptr;
  }
  // Reached for LiteSpeed, and for a worker engine on a node that has no www-data account.
  for (const std::string& d : {std::string(kStateDir), sub[0]})
    if (base::Error err = wafSetDir(d, 0700, 0, 0)) return err;
  return nullptr;
}

// Root owns the log for the two worker engines. For LiteSpeed it is nobody, and a node without
// that account gets an error.
base::Result<uid_t> wafAuditLogOwner(std::string_view engine) {
  if (wafWorkerEngine(engine)) return static_cast<uid_t>(0);
  auto nobody = lookupUser("nobody");
  if (!nobody) return base::Fail(nobody.error());
  if (!*nobody) return base::Fail(base::New("user: unknown user nobody"));
  return (*nobody)->uid;
}

base::Error migrateLegacyWAFLog(const std::string& oldPath, const std::string& newPath) {
  struct stat st{};
  if (::lstat(paths::At(oldPath).c_str(), &st) != 0) {
    if (errno == ENOENT) return nullptr;
    return base::PathError("lstat", oldPath, errno);
  }
  // Only a regular file is moved; a link or a directory of that name is left as it is.
  if (!S_ISREG(st.st_mode)) return nullptr;
  // The old log is closed to others before the next check, so it ends up root's with 0600 even
  // when it is not moved.
  if (base::Error err = setOnDescriptor(oldPath, false, 0600, 0, 0, true, "chown")) return err;
  // rename would replace an existing target, so an earlier migrated log is kept and the old file
  // stays where it is.
  if (exists(newPath)) return nullptr;
  if (::rename(paths::At(oldPath).c_str(), paths::At(newPath).c_str()) != 0)
    return base::Errorf("rename %s %s: %w", oldPath, newPath, base::Errno(errno));
  return nullptr;
}

base::Error ensureWAFLogDir(std::string_view engine) {
  const bool worker = wafWorkerEngine(engine);
  const mode_t dirMode = worker ? 0700 : 0750;
  const mode_t fileMode = worker ? 0600 : 0640;
  const std::string dir = kAuditLogDir, log = kAuditLog;
  if (base::Error err = base::MkdirAll(paths::At(dir), dirMode)) return err;
  if (base::Error err = chmodOnly(dir, true, dirMode)) return err;
  // Needs the new directory to exist, since the old log is moved next to the current one.
  if (base::Error err = migrateLegacyWAFLog("/var/log/kelvra/modsec_audit.log", log + ".before-0.19.35")) return err;
  struct stat st{};
  if (::lstat(paths::At(log).c_str(), &st) != 0) {
    if (errno != ENOENT) return base::PathError("lstat", log, errno);
    // The umask can take bits from the mode given here, so chmodOnly sets it exactly below; that
    // also corrects a log that was already there.
    int fd = ::open(paths::At(log).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fileMode);
    if (fd < 0) return base::PathError("open", log, errno);
    ::close(fd);
  }
  if (base::Error err = chmodOnly(log, false, fileMode)) return err;
  uid_t uid = 0;
  gid_t gid = 0;
  // The worker engines keep 0:0, so the account lookups are needed for LiteSpeed only.
  if (!worker) {
    auto g = protectWebServerGID();
    auto u = wafAuditLogOwner(engine);
    if (!g || !u) return nullptr;
    gid = *g;
    uid = *u;
  }
  // The directory stays root's with the web server's group, while the log itself goes to the
  // account from wafAuditLogOwner.
  if (base::Error err = setOnDescriptor(dir, true, dirMode, 0, gid, true, "lchown")) return err;
  return setOnDescriptor(log, false, fileMode, uid, gid, true, "lchown");
}

std::string wafLogrotate(std::string_view engine) {
  const bool worker = wafWorkerEngine(engine);
  std::string out = std::string(kAuditLog) + " {\n";
  // copytruncate empties the file in place, so the server can go on writing through the descriptor
  // it holds open.
  for (const char* d : {"daily", "rotate 14", "compress", "delaycompress", "missingok", "notifempty", "copytruncate"})
    out += base::Sprintf("\t%s\n", d);
  out += worker ? "\tcreate 0600 root root\n\tsu root root\n" : "\tcreate 0640 nobody nogroup\n\tsu root nogroup\n";
  return out + "}\n";
}

// ---- rule ids and shared blocks ----

std::vector<int64_t> sortedRuleIDs(const std::vector<int64_t>& ids) {
  // The set sorts and drops repeats: {942100, -1, 920100, 942100} becomes {920100, 942100}. A
  // fixed order keeps the rendered text the same when only the order of the stored ids differs, so
  // no change is reported.
  std::set<int64_t> kept;
  for (int64_t id : ids)
    if (id > 0) kept.insert(id);
  return {kept.begin(), kept.end()};
}

// The processor is chosen in phase 1, before the body is parsed, and the parse error is checked in
// phase 2. The content type is lowercased first, so the patterns are written in lower case.
std::string wafBodyProcessing() {
  return "# How a request body is read (ModSecurity's recommended configuration, and the\n"
         "# two CRS switches its regression suite runs with).\n" +
         secRule("REQUEST_HEADERS:Content-Type", "^(?:application(?:/soap\\+|/)|text/)xml",
                 "id:200000,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=XML") +
         secRule("REQUEST_HEADERS:Content-Type", "^application/json",
                 "id:200001,phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON") +
         secRule("REQBODY_ERROR", "!@eq 0",
                 "id:200002,phase:2,t:none,log,deny,status:400,msg:'Failed to parse request body.',logdata:'%{"
                 "reqbody_error_msg}',severity:2") +
         secAction("id:900010,phase:1,nolog,pass,t:none,setvar:tx.enforce_bodyproc_urlencoded=1") +
         secAction("id:900511,phase:1,nolog,pass,t:none,setvar:tx.crs_xml_attr_inspect=1") + "\n";
}

// The limits are 128 MiB for a body and 16 MiB without its files. ProcessPartial inspects a longer
// body up to the limit instead of refusing the request.
std::string wafEngineTail() {
  return "SecRequestBodyLimit 134217728\n"
         "SecRequestBodyNoFilesLimit 16777216\n"
         "SecRequestBodyLimitAction ProcessPartial\n"
         "SecResponseBodyLimitAction ProcessPartial\n"
         "SecRequestBodyJsonDepthLimit 512\n"
         "\n" +
         wafBodyProcessing();
}

// ---- rendered rule files ----

std::string wafMainConf(const state::NodeState& node, std::string_view release) {
  const std::string engine = wafEngineFor(node);
  // One level feeds both the blocking and the detection variable, so no extra rules run for
  // logging alone.
  const int64_t p = node.WAF.ParanoiaOrDefault();
  const int64_t t = node.WAF.AnomalyThresholdOrDefault();
  std::string out = std::string(kGeneratedHeader) + "\n";
  out += base::Sprintf("# OWASP Core Rule Set %s, paranoia level %d.\n\n", release, p);
  // Everything but "detect" renders as On, so an off node must be sorted out by the caller, as
  // reconcileWAF does.
  out += node.WAF.WAFMode() == "detect" ? "SecRuleEngine DetectionOnly\n" : "SecRuleEngine On\n";
  out += "SecRequestBodyAccess On\n"
         "SecResponseBodyAccess Off\n"
         "SecAuditEngine RelevantOnly\n"
         "SecAuditLogParts ABFHZ\n"
         "SecAuditLog /var/log/kelvra/waf/modsec_audit.log\n"
         "SecTmpDir /var/lib/kelvra/waf/tmp\n";
  // Must name a directory that ensureWAFStateDir prepares for the same engine.
  out += wafWorkerEngine(engine) ? "SecDataDir /var/lib/kelvra/waf/data\n" : "SecDataDir /var/lib/kelvra/waf\n";
  out += "\n";
  if (engine == "modsecurity2") out += modsec2EngineConf();
  if (engine == "modsecurity3") out += modsec3EngineConf();
  out += "# The paranoia level and the score a request is refused at.\n";
  // These settings stand above the includes because the rule set's initialization fills in
  // defaults only for variables not yet set.
  out += secAction(base::Sprintf("id:900000,phase:1,nolog,pass,t:none,setvar:tx.blocking_paranoia_level=%d", p));
  out += secAction(base::Sprintf("id:900001,phase:1,nolog,pass,t:none,setvar:tx.detection_paranoia_level=%d", p));
  out += secAction(base::Sprintf(
      "id:900110,phase:1,nolog,pass,t:none,setvar:tx.inbound_anomaly_score_threshold=%d,setvar:tx.outbound_anomaly_"
      "score_threshold=%d",
      t, t));
  out += "\n";
  out += base::Sprintf("Include %s/crs-setup.conf\n", crsDir(release));
  out += base::Sprintf("Include %s/rules/*.conf\n", crsDir(release));
  // Written out here but built from kRenderedDir in wafExclusionsFile; both have to name the same
  // file. The Include and the file depend on the same switch, so the one does not appear without
  // the other.
  if (node.WAF.AppExclusionsEnabled()) out += "Include /etc/kelvra/rendered/waf/exclusions.conf\n";
  if (engine == "modsecurity2") out += "\n# The audit log keeps header names and never these values.\n" + modsec2SanitiseConf();
  // SecRuleRemoveById acts on rules already loaded, so these lines have to follow the includes.
  std::vector<int64_t> removed = sortedRuleIDs(node.WAF.RemovedRules);
  if (!removed.empty()) {
    out += "\n# Switched off for every website on this node.\n";
    for (int64_t id : removed) out += base::Sprintf("SecRuleRemoveById %d\n", id);
  }
  return out;
}

std::string wafExclusionsConfModSec2(std::string_view removeActions) {
  std::string actions(removeActions);
  // The actions close the list here, so the comma left by editorRemoveActions has to go.
  if (!actions.empty() && actions.back() == ',') actions.pop_back();
  return exclusionsHeader() +
         "# ModSecurity 2 runs a rule's ctl actions when that rule matches, so they sit on\n"
         "# the last link of the chain: the path and the cookie, never the path alone. The\n"
         "# cookie is a hint, not a proof, and admin-ajax.php is not covered.\n" +
         secRule("REQUEST_FILENAME", kEditorPathRule, "id:1000100,phase:1,pass,nolog,t:none,chain") + "    " +
         secRule("REQUEST_COOKIES_NAMES", kEditorCookieRule, "t:none," + actions);
}

// The second value tells whether the file is wanted at all; with false, reconcileWAF removes an
// existing one.
std::pair<std::string, bool> wafExclusionsConf(const state::NodeState& node) {
  if (!node.WAF.AppExclusionsEnabled()) return {"", false};
  const std::string removeActions = editorRemoveActions();
  // ModSecurity 3 gets the same form as ModSecurity 2, with the removals on the cookie link.
  // LiteSpeed gets them on the first link, ahead of "chain".
  if (wafWorkerEngine(wafEngineFor(node))) return {wafExclusionsConfModSec2(removeActions), true};
  std::string out = exclusionsHeader() +
                    "# Without this exception an ordinary post with a link, an apostrophe and a code\n"
                    "# sample scores past the threshold on paranoia level 1, and the editor stops\n"
                    "# saving. A rule engine cannot verify a WordPress sign-in, so a forged cookie\n"
                    "# gains only these five rules on these paths; admin-ajax.php is not covered,\n"
                    "# because it answers unauthenticated requests.\n" +
                    secRule("REQUEST_FILENAME", kEditorPathRule,
                            actionsOf({"id:1000100,phase:1,pass,nolog,t:none,", removeActions, "chain"})) +
                    "    " + secRule("REQUEST_COOKIES_NAMES", kEditorCookieRule, "t:none");
  return {out, true};
}

// The ids come from the table that the rendered rules use, but the word "five" is typed into the
// text and must follow a change to that table.
std::vector<opreg::Message> wafExclusionGroups() {
  const std::string rules = editorRuleList();
  opreg::Message m = opreg::New("waf.exclusion.wordpressEditor",
                                "five rules that a WordPress editor trips by writing an ordinary post (" + rules +
                                    ") do not run on WordPress' own editor and settings endpoints for a request that "
                                    "carries a WordPress sign-in cookie");
  return {m.With({{"rules", rules}})};
}

// LiteSpeed takes the last branch, and so does an unknown or empty engine name.
std::pair<std::string, bool> wafDomainConfFor(std::string_view engine, const state::NodeState& node,
                                              const state::Domain& site) {
  if (engine == "modsecurity2") return modsec2DomainConf(node, site);
  if (engine == "modsecurity3") return modsec3DomainConf(node, site);
  return wafDomainConf(node, site);
}

std::string wafDomainHeader(const state::Domain& site) {
  return base::Sprintf("# Kelvra \u2014 generated by kelvctl. %s.\n", site.Name);
}

// Expects ids that are already sorted and free of repeats. The engine line is written only when
// the site is on detect and the node is not, since main.conf already says it otherwise.
std::string wafDomainRuleLines(std::string_view mode, std::string_view nodeMode, const std::vector<int64_t>& ids) {
  std::string out;
  if (mode == "detect" && nodeMode != "detect")
    out += "# Detection only: every rule runs, every hit is logged, nothing is refused.\nSecRuleEngine DetectionOnly\n";
  for (int64_t id : ids) out += base::Sprintf("SecRuleRemoveById %d\n", id);
  return out;
}

std::pair<std::string, bool> wafDomainConf(const state::NodeState& node, const state::Domain& site) {
  const std::string mode = node.WAFModeFor(&site);
  const std::string nodeMode = node.WAF.WAFMode();
  const std::vector<int64_t> ids = sortedRuleIDs(site.WAF.RemovedRules);
  // An off site gets no file here; for LiteSpeed, wafVhostRenderFor carries that as Disable.
  if (mode == "off") return {"", false};
  // A site that equals its node needs no file. With both on block and rule 942100 removed, the
  // file holds the header and one SecRuleRemoveById line.
  if (mode == nodeMode && ids.empty()) return {"", false};
  return {wafDomainHeader(site) + wafDomainRuleLines(mode, nodeMode, ids), true};
}

namespace {
bool liteSpeedOn(const state::NodeState& node) {
  return node.WAF.WAFMode() != "off" && node.LiteSpeed.Ed() == "lsws";
}
}  // namespace

wafServerRender wafServerRenderFor(const state::NodeState& node) {
  // When LiteSpeed's firewall is off, the caller gets a default-constructed render.
  if (!liteSpeedOn(node)) return {};
  return {true, wafMainFile(), kAuditLog, "deny,log,auditlog,status:403"};
}

wafVhostRender wafVhostRenderFor(const state::NodeState& node, const state::Domain& site) {
  if (!liteSpeedOn(node)) return {};
  wafVhostRender r;
  r.On = true;
  r.Mode = node.WAFModeFor(&site);
  r.Disable = r.Mode == "off";
  // Asks the same function that decides whether reconcileWAF writes the file, so the virtual host
  // includes it only when it is wanted.
  if (wafDomainConf(node, site).second) r.Include = wafDomainFile(site.Name);
  return r;
}

std::vector<std::string> wafNoCacheRules(const state::NodeState& node, const state::Domain& site) {
  if (!liteSpeedOn(node) || !node.LiteSpeed.LSCache || node.WAFModeFor(&site) == "off") return {};
  // The optional slash lets a pattern match with or without the leading one, as in "/wp-admin/"
  // and "wp-admin/".
  return {"^/?wp-admin/", "^/?wp-login\\.php", "^/?wp-json/", "^/?xmlrpc\\.php"};
}

// ---- reconcile ----

base::Result<bool> removeWAFRender() {
  bool removed = false;
  // The audit log is not in this list, so it outlives switching the firewall off.
  for (const char* p : {kRenderedDir, kStateDir, kLogrotateFile}) {
    // Skipping absent paths keeps the result false on a second run, so an off node reports no
    // change.
    if (!exists(p)) continue;
    std::error_code ec;
    std::filesystem::remove_all(paths::At(p), ec);
    if (ec) return base::Fail(base::PathError("unlinkat", p, ec.value()));
    removed = true;
  }
  return removed;
}

namespace {

// The flag can only go from false to true, so an unchanged file written later does not hide an
// earlier change.
void note(bool& flag, const sys::ChangeResult& r) { flag = flag || r.changed; }

// Starts from a fresh report, so err is the only field set on this path.
WAFReport failed(base::Error err) {
  WAFReport r;
  r.err = std::move(err);
  return r;
}

}  // namespace

base::Error wafEnsureInstalled(opreg::Ctx& ctx, const state::NodeState& node) {
  // Empty for a firewall that is off and for a node without an engine; both need nothing
  // installed.
  const std::string engine = node.WAFEnabled() ? wafEngineFor(node) : "";
  if (engine.empty()) return nullptr;
  if (base::Error err = ensureCRSInstalled(ctx, wafCRSVersion(node))) return err;
  if (engine == "modsecurity2")
    if (base::Error err = ensureModSec2Installed(ctx)) return err;
  // The connector is installed, then compared with nginx, then test-loaded. An existing load file
  // spares the probe on later passes.
  if (engine == "modsecurity3") {
    if (base::Error err = ensureModSec3Installed(ctx)) return err;
    if (base::Error err = modsec3CheckNginx()) return err;
    if (!exists(modsec3Paths[2]))
      if (base::Error err = modsec3ProbeLoad()) return err;
  }
  return nullptr;
}

WAFReport reconcileWAF(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Domain>& servable) {
  WAFReport r;
  const std::string engine = node.WAFEnabled() ? wafEngineFor(node) : "";
  // An engine that is not wanted is switched off first, before package checks, so a change of
  // provider or a switch to off takes the old module out.
  if (engine != "modsecurity2") {
    auto c = modsec2Disable();
    if (!c) return failed(c.error());
    r.modsec2Switched = *c;
  }
  if (engine != "modsecurity3") {
    auto c = modsec3Disable();
    if (!c) return failed(c.error());
    r.modsec3Switched = *c;
  }
  if (engine.empty()) {
    auto removed = removeWAFRender();
    if (!removed) return failed(removed.error());
    r.filesChanged = *removed;
    return r;
  }

  const std::string release = wafCRSVersion(node);
  // Reported as unavailable rather than err, and ahead of the first directory or file this
  // function creates.
  if (base::Error err = wafEnsureInstalled(ctx, node)) {
    r.unavailable = std::move(err);
    return r;
  }

  if (base::Error err = base::MkdirAll(paths::At(wafDomainDir()), 0755)) return failed(err);
  if (base::Error err = ensureWAFStateDir(engine)) return failed(err);
  if (base::Error err = ensureWAFLogDir(engine)) return failed(err);

  if (auto [text, wanted] = wafExclusionsConf(node); wanted) {
    sys::ChangeResult w = sys::WriteFileIfChanged(paths::At(wafExclusionsFile()), text, 0644);
    if (w.err) return failed(w.err);
    note(r.filesChanged, w);
  } else if (::unlink(paths::At(wafExclusionsFile()).c_str()) == 0) {
    r.filesChanged = true;
  } else if (errno != ENOENT) {
    return failed(base::PathError("remove", wafExclusionsFile(), errno));
  }

  sys::ChangeResult m = sys::WriteFileIfChanged(paths::At(wafMainFile()), wafMainConf(node, release), 0644);
  if (m.err) return failed(m.err);
  note(r.filesChanged, m);

  std::set<std::string> kept;
  for (const state::Domain& site : servable) {
    auto [text, wanted] = wafDomainConfFor(engine, node, site);
    // A site that needs no file stays out of kept, so the sweep below deletes the one it had
    // before.
    if (!wanted) continue;
    kept.insert(site.Name + ".conf");
    sys::ChangeResult w = sys::WriteFileIfChanged(paths::At(wafDomainFile(site.Name)), text, 0644);
    if (w.err) return failed(w.err);
    note(r.filesChanged, w);
  }
  auto entries = base::ReadDir(paths::At(wafDomainDir()));
  if (!entries) return failed(entries.error());
  for (const base::DirEntry& e : *entries) {
    // Subdirectories are left alone; files not written or confirmed in this pass are removed.
    if (e.dir || kept.contains(e.name)) continue;
    const std::string p = wafDomainDir() + "/" + e.name;
    if (::unlink(paths::At(p).c_str()) != 0 && errno != ENOENT) return failed(base::PathError("remove", p, errno));
    r.filesChanged = true;
  }

  sys::ChangeResult lr = sys::WriteFileIfChanged(paths::At(kLogrotateFile), wafLogrotate(engine), 0644);
  if (lr.err) return failed(lr.err);
  note(r.filesChanged, lr);

  // Comes last, so the module is enabled only after the files it reads are in place. LiteSpeed has
  // no module to switch here.
  if (engine == "modsecurity2") {
    auto c = modsec2Enable();
    if (!c) return failed(c.error());
    r.modsec2Switched = r.modsec2Switched || *c;
  } else if (engine == "modsecurity3") {
    auto c = modsec3Enable();
    if (!c) return failed(c.error());
    r.modsec3Switched = r.modsec3Switched || *c;
  }
  return r;
}

}  // namespace kelvra::waf
