/*
 * Ties the firewall's nginx connector to the exact nginx release on the server, then loads it,
 * checks it and renders its rules. ensureModSec3Installed asks nginx for its release, looks up the
 * matching package in modsec3Connectors, installs it and puts it on hold. modsec3CheckNginx
 * compares the installed connector with nginx, and modsec3ProbeLoad tries the module before
 * modsec3Enable writes the load file. modsec3GlobalRules gates both per-website functions, and
 * modsec3Stale tells whether the live nginx still maps replaced files. The version query and the
 * load probe are replaceable globals, as are the paths and the connector table.
 */
#include "waf/modsec3.hpp"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "opreg/failure.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "update/packages.hpp"
#include "waf/waf.hpp"

namespace kelvra::waf {

// By position: the module, the file naming the nginx release it was built for, and the load file
// that kelvctl writes and removes.
std::vector<std::string> modsec3Paths = {
    "/usr/lib/kelvra/nginx-modsecurity/ngx_http_modsecurity_module.so",
    "/usr/share/kelvra/nginx-modsecurity/nginx-version",
    "/etc/nginx/modules-enabled/50-kelvra-modsecurity.conf",
};

// nginx release to package version. modsec3NeedsInstall reads the release back out of the value,
// so key and value have to name the same one; a value without the +nginx...+ part would make each
// run install again.
std::map<std::string, std::string> modsec3Connectors = {
    {"1.28.3", "3.0.16+nginx1.28.3+kelvra2"},
};

// nginx prints its version on standard error, so that stream is merged into the captured output;
// without it the text to parse would be empty.
std::function<base::Result<std::string>()> modsec3VersionQuery = []() -> base::Result<std::string> {
  sys::Command c{.program = "nginx", .args = {"-v"}};
  c.out = sys::Stream::Capture;
  c.err = sys::Stream::Merge;
  sys::Completed done = sys::Execute(c);
  if (done.err) return base::Fail(done.err);
  return done.out;
};

// -g adds the directive to the configuration nginx reads, and -t makes it load and test everything
// without touching the running server.
std::function<base::Error(const std::string&)> modsec3LoadProbe = [](const std::string& directive) {
  return sys::RunQ("nginx", {"-t", "-q", "-g", directive});
};

namespace {

// The line anchor passes over other lines in the merged output, such as warnings. "nginx version:
// nginx/1.28.3 (Ubuntu)" gives 1.28.3; a release followed directly by other characters does not
// match.
const RE2& nginxVersionRE() {
  static const RE2 re(R"((?m)^nginx version: nginx/([0-9]+\.[0-9]+\.[0-9]+)(?:\s|$))");
  return re;
}

// Takes 1.28.3 out of 3.0.16+nginx1.28.3+kelvra2. The plus sign after the release is required.
const RE2& nginxOfRE() {
  static const RE2 re(R"(\+nginx([0-9]+\.[0-9]+\.[0-9]+)\+)");
  return re;
}

std::string knownReleases() {
  std::vector<std::string> names;
  for (const auto& [release, _] : modsec3Connectors) names.push_back(release);
  return textfmt::Join(names, ", ");
}

}  // namespace

std::string modsec3ParseNginxVersion(std::string_view output) {
  std::string release;
  if (!RE2::PartialMatch(output, nginxVersionRE(), &release)) return "";
  return release;
}

std::string modsec3NginxOf(std::string_view version) {
  std::string release;
  if (!RE2::PartialMatch(version, nginxOfRE(), &release)) return "";
  return release;
}

// An answer that cannot be parsed becomes an error that quotes it, so callers that get a value can
// rely on a non-empty release.
base::Result<std::string> modsec3NginxVersion() {
  auto out = modsec3VersionQuery();
  if (!out) return base::Fail(base::Errorf("nginx -v: %v", out.error()));
  std::string release = modsec3ParseNginxVersion(*out);
  if (release.empty())
    return base::Fail(base::Errorf("nginx -v answered %q, which names no release", textfmt::TrimSpace(*out)));
  return release;
}

// The lookup is exact. 1.28.2 finds nothing although 1.28.3 has an entry, because a connector for
// a neighbouring release would not load.
base::Result<std::string> modsec3PackageFor(std::string_view release) {
  auto it = modsec3Connectors.find(std::string(release));
  if (it != modsec3Connectors.end()) return it->second;
  return base::Fail(opreg::Fail(
      "waf_connector_missing", "engine",
      base::Sprintf("this server runs nginx %s, and the website firewall's connector is built for nginx %s.\nAn "
                    "nginx module only loads into the release it was compiled for, so there is none to install "
                    "here.\nKeep nginx at a release with a connector, or install a kelvctl that pins one for %s.",
                    release, knownReleases(), release)));
}

std::string modsec3InstalledVersion() {
  sys::Captured out = sys::Output("dpkg-query", {"-W", "-f", "${db:Status-Abbrev} ${Version}\n", kModSec3Package});
  if (out.err) return "";
  return modsec2ParseInstalled(out.text);
}

// A missing, unreadable or blank file all give "", which modsec3Installed takes as not installed
// and modsec3CompareBuilt as an incomplete package.
std::string modsec3BuiltFor() {
  auto text = base::ReadFile(paths::At(modsec3Paths[1]));
  if (!text) return "";
  return std::string(textfmt::TrimSpace(*text));
}

bool modsec3Installed() {
  struct stat st{};
  return ::stat(paths::At(modsec3Paths[0]).c_str(), &st) == 0 && !modsec3BuiltFor().empty();
}

// The nginx release is compared before the package version, because version order says nothing
// about whether the module loads. An installed 3.0.16+nginx1.30.0+kelvra1 sorts above a wanted
// 3.0.16+nginx1.28.3+kelvra2, yet the answer is true.
bool modsec3NeedsInstall(std::string_view installed, std::string_view wanted, bool present) {
  if (installed.empty() || !present) return true;
  const std::string have = modsec3NginxOf(installed);
  if (have.empty() || have != modsec3NginxOf(wanted)) return true;
  // Reached with both built for the same nginx: an older build is replaced, an equal or newer one
  // is kept.
  return !sys::RunQ("dpkg", {"--compare-versions", std::string(installed), "lt", std::string(wanted)});
}

// The nginx release has to be known first, since it decides which package version is wanted;
// without it nothing is installed.
base::Error ensureModSec3Installed(opreg::Ctx& ctx) {
  auto running = modsec3NginxVersion();
  if (!running)
    return opreg::Fail("waf_connector_missing", "engine",
                       base::Sprintf("the website firewall needs to know which nginx this server runs: %v",
                                     running.error()));
  auto wanted = modsec3PackageFor(*running);
  if (!wanted) return wanted.error();
  const std::string installed = modsec3InstalledVersion();
  if (!modsec3NeedsInstall(installed, *wanted, modsec3Installed())) return nullptr;
  ctx.Logf("installing ModSecurity %s for nginx %s ...", kModSec3Release, *running);
  const std::string pinned = base::Sprintf("%s=%s", kModSec3Package, *wanted);
  sys::Args args = {"install", "-y", "-qq"};
  // The hold set at the end of an earlier run would otherwise make apt-get refuse to replace the
  // package.
  if (!installed.empty()) args.push_back("--allow-change-held-packages");
  args.push_back(pinned);
  if (base::Error err = sys::RunV("apt-get", args))
    return opreg::Fail("waf_engine_missing", "engine",
                       base::Sprintf("installing %s failed: %v\nThe package has to be in the channel this server "
                                     "follows (kelvctl update --channel).",
                                     pinned, err));
  if (!modsec3Installed())
    return opreg::Fail("waf_engine_missing", "engine",
                       base::Sprintf("%s installed but %s is not there \u2014 the package in this server's channel "
                                     "is not the engine",
                                     pinned, modsec3Paths[0]));
  // The hold keeps a routine apt upgrade from moving the connector to a build for another nginx
  // release.
  if (base::Error err = update::aptMarkHold({kModSec3Package}))
    return base::Errorf("holding %s: %w", kModSec3Package, err);
  return nullptr;
}

base::Error modsec3CheckNginx() {
  auto running = modsec3NginxVersion();
  if (!running)
    return opreg::Fail("waf_connector_mismatch", "engine",
                       base::Sprintf("the website firewall cannot tell which nginx this server runs (%v), so it "
                                     "does not load a module into it",
                                     running.error()));
  return modsec3CompareBuilt(modsec3BuiltFor(), *running);
}

// The empty case comes first so that a package without its release file gets advice to reinstall,
// not a mismatch with a blank release. Otherwise the two strings must be identical.
base::Error modsec3CompareBuilt(std::string_view builtFor, std::string_view running) {
  if (builtFor.empty())
    return opreg::Fail("waf_connector_mismatch", "engine",
                       base::Sprintf("%s does not say which nginx the connector was built for \u2014 the package is "
                                     "incomplete.\nReinstall it: apt-get install --reinstall %s",
                                     modsec3Paths[1], kModSec3Package));
  if (builtFor == running) return nullptr;
  return opreg::Fail("waf_connector_mismatch", "engine",
                     base::Sprintf("the installed firewall connector was built for nginx %s and this server runs "
                                   "nginx %s.\nnginx refuses a module built for another release, so it is not "
                                   "loaded. Bring nginx back to %s, or install the connector for %s.",
                                   builtFor, running, builtFor, running));
}

// Used by both the probe and the load file, so the line that was tested is the line that gets
// written. The path is not passed through paths::At, because nginx itself resolves it.
std::string modsec3LoadLine() { return base::Sprintf("load_module %s;", modsec3Paths[0]); }

std::string modsec3LoadConf() {
  return "# Kelvra \u2014 written by kelvctl while the website firewall is on for this server.\n"
         "# Removed by `kelvctl waf set --mode off`; the package kelvra-nginx-modsecurity\n"
         "# refuses to be removed while this file exists.\n" +
         modsec3LoadLine() + "\n";
}

// Belongs before modsec3Enable: once the load file is part of nginx's configuration, the same
// module would be named twice, and nginx rejects a module that is already loaded.
base::Error modsec3ProbeLoad() {
  if (base::Error err = modsec3LoadProbe(modsec3LoadLine()))
    return opreg::Fail("waf_connector_load", "engine",
                       base::Sprintf("nginx does not load the website firewall's connector, so it was not switched "
                                     "on and nginx keeps the configuration it runs:\n%v",
                                     err));
  return nullptr;
}

// False means the file already had this content, so a caller can tell whether nginx has anything
// new to read.
base::Result<bool> modsec3Enable() {
  sys::ChangeResult r = sys::WriteFileIfChanged(paths::At(modsec3Paths[2]), modsec3LoadConf(), 0644);
  if (r.err) return base::Fail(r.err);
  return r.changed;
}

// Removes first and looks at the error afterwards: a file that is not there means the module was
// already off, and other errors are passed on.
base::Result<bool> modsec3Disable() {
  if (::unlink(paths::At(modsec3Paths[2]).c_str()) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(base::PathError("remove", modsec3Paths[2], errno));
}

// Native keeps the audit log in ModSecurity's sectioned text format instead of JSON.
std::string modsec3EngineConf() {
  return base::Sprintf("# ModSecurity 3 (%s, libmodsecurity %s).\n", kModSec3Package, kModSec3Release) +
         "SecAuditLogType Serial\n"
         "SecAuditLogFormat Native\n"
         "SecUnicodeMapFile /usr/share/kelvra/nginx-modsecurity/unicode.mapping 20127\n" +
         wafEngineTail();
}

// An "off" website gets no file, as modsec3VhostEngine carries that answer. Otherwise a file is
// needed for removed rules or for detection on a node whose own mode is not detect. For a website
// in detect on such a node with rule 942100 removed, the block holds SecRuleEngine DetectionOnly
// and then SecRuleRemoveById 942100.
std::pair<std::string, bool> modsec3DomainConf(const state::NodeState& node, const state::Domain& site) {
  const std::string mode = node.WAFModeFor(&site);
  if (mode == "off") return {"", false};
  const std::vector<int64_t> ids = sortedRuleIDs(site.WAF.RemovedRules);
  const bool deviates = mode == "detect" && node.WAF.WAFMode() != "detect";
  if (!deviates && ids.empty()) return {"", false};
  std::string out = wafDomainHeader(site);
  if (deviates) out += "# Detection only: every rule runs, every hit is logged, nothing is refused.\n";
  // The rules sit inside a single-quoted nginx string that the last line closes. The ids are
  // integers, so none can contain a quote that would end it early; free text added here could.
  out += "modsecurity_rules '\n";
  if (deviates) out += "    SecRuleEngine DetectionOnly\n";
  for (int64_t id : ids) out += base::Sprintf("    SecRuleRemoveById %d\n", id);
  return {out + "';\n", true};
}

std::string modsec3GlobalRules(const state::NodeState& node) {
  if (!node.WAFEnabled() || wafEngineFor(node) != "modsecurity3") return "";
  return wafMainFile();
}

// Three answers: "" when this engine is not in force, so the website says nothing about it, and
// otherwise an explicit "off" or "on".
std::string modsec3VhostEngine(const state::NodeState& node, const state::Domain& site) {
  if (modsec3GlobalRules(node).empty()) return "";
  return node.WAFModeFor(&site) == "off" ? "off" : "on";
}

std::string modsec3VhostInclude(const state::NodeState& node, const state::Domain& site) {
  if (modsec3GlobalRules(node).empty() || !modsec3DomainConf(node, site).second) return "";
  return wafDomainFile(site.Name);
}

namespace {

// Shared by the notes of both engines. The limit stands in the English text and again in the size
// parameter, so the two change together.
opreg::Message bodyPartialNote() {
  return opreg::New("waf.note.bodyPartial",
                    "a request body larger than 128 MiB \u2014 an upload, usually \u2014 is scanned up to 128 MiB "
                    "and the rest is passed on unscanned")
      .With({{"size", "128"}});
}

}  // namespace

std::vector<opreg::Message> modsec3EngineNotes() {
  return {bodyPartialNote(),
          opreg::New("waf.note.nginxUnscanned",
                     "nginx answers some requests without the rules: the redirect of an alias name to its website, "
                     "requests for a name no website on this server carries, and webmail and phpMyAdmin"),
          opreg::New("waf.note.modsec3Gaps",
                     "ModSecurity 3 flags a few ordinary XML messages that ModSecurity 2 lets through \u2014 false "
                     "alarms, not missed attacks; the measured list is in the firewall documentation")};
}

// ModSecurity 3 has one list, while ModSecurity 2 depends on whether nginx stands in front of
// Apache, since requests nginx answers itself never get to the rules. With neither engine in force
// the list is empty.
std::vector<opreg::Message> wafEngineNotes(const state::NodeState& node) {
  const std::string engine = wafEngineFor(node);
  if (engine == "modsecurity3") return modsec3EngineNotes();
  if (engine != "modsecurity2") return {};
  if (node.Webserver == "nginx_apache")
    return {bodyPartialNote(),
            opreg::New("waf.note.nginxOwnAnswers",
                       "nginx answers some requests itself and those never reach the rules on Apache: certificate "
                       "challenges, the redirect of an alias name to its website, the page of a suspended website, "
                       "and webmail and phpMyAdmin")};
  return {bodyPartialNote(),
          opreg::New("waf.note.webappsUnscanned",
                     "webmail and phpMyAdmin are not scanned: they post whole messages and SQL by design, and are "
                     "reachable only after signing in")};
}

// When a package upgrade replaces a mapped file, the process keeps the old copy and the kernel
// appends " (deleted)" to its path in the map. Such a line for the module or for kModSec3LibDir
// means nginx still runs the old code until it is restarted. With no readable map there is no
// process to call stale, so the answer is false.
bool modsec3MapsStale(std::string_view pid, const FileReader& read) {
  auto maps = processMaps(pid, read);
  if (!maps) return false;
  std::string_view rest = *maps;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline; the rest then becomes empty, which ends the loop.
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.ends_with(" (deleted)")) continue;
    if (line.find(modsec3Paths[0]) != std::string_view::npos || line.find(kModSec3LibDir) != std::string_view::npos)
      return true;
  }
  return false;
}

// The main process is enough to look at, since nginx's workers are forked from it and inherit its
// mappings.
bool modsec3Stale() {
  return modsec3MapsStale(mainPIDOf("nginx"), readSystemFile);
}

}  // namespace kelvra::waf
