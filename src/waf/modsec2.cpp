/*
 * Installs the pinned package, switches the Apache module on and off, checks that it is in force,
 * and renders the engine's directives. ensureModSec2Installed compares dpkg's answer and the files
 * on disk with the pinned version before it runs apt-get; modsec2Enable and modsec2Disable then
 * report whether they changed anything. Two checks look at different things: modsec2Check asks
 * Apache's configuration, modsec2Running the memory map of the live process. modsec2GlobalInclude
 * decides whether this engine applies at all, and modsec2VhostInclude asks it first. modsec2Paths
 * is shared and read by index.
 */
#include "waf/modsec2.hpp"

#include <sys/stat.h>

#include <set>

#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/paths.hpp"
#include "base/strconv.hpp"
#include "opreg/failure.hpp"
#include "sys/run.hpp"
#include "textfmt/text.hpp"
#include "waf/waf.hpp"

namespace kelvra::waf {

// Code picks entries by position, so a new path belongs at the end. present() looks them up under
// paths::At, while the memory map search and the messages use them as written here.
std::vector<std::string> modsec2Paths = {
    "/usr/lib/kelvra/modsecurity2/mod_security2.so",
    "/etc/apache2/mods-available/kelvra_security2.load",
    "/etc/apache2/mods-enabled/kelvra_security2.load",
    "/etc/apache2/mods-enabled/unique_id.load",
};

namespace {

// With follow set, the target has to exist; without it the link itself is enough, so a dangling
// link in mods-enabled still counts as enabled.
bool present(const std::string& path, bool follow) {
  struct stat st{};
  const std::string p = paths::At(path);
  return (follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st)) == 0;
}

// The name=version form apt-get takes for an exact version: kelvra-modsecurity2=2.9.14+kelvra1.
std::string pinned() { return base::Sprintf("%s=%s", kModSec2Package, kModSec2Version); }

}  // namespace

// The path is built from the parsed number, not from the caller's text.
std::optional<std::string> processMaps(std::string_view pid, const FileReader& read) {
  auto n = base::ParseInt(pid);
  if (!n || *n <= 1) return std::nullopt;
  auto maps = read(base::Sprintf("/proc/%d/maps", *n));
  if (!maps) return std::nullopt;
  return *maps;
}

std::string mainPIDOf(std::string_view unit) {
  sys::Captured out = sys::Output("systemctl", {"show", "-p", "MainPID", "--value", std::string(unit)});
  if (out.err) return "";
  return std::string(textfmt::TrimSpace(out.text));
}

base::Result<std::string> readSystemFile(const std::string& path) { return base::ReadFile(path); }

bool modsec2Installed() { return present(modsec2Paths[0], true) && present(modsec2Paths[1], true); }

// The second status letter is the current state: "ii 2.9.14+kelvra1" yields the version, and so
// does a held "hi", while "rc" (removed, configuration left behind) yields "".
std::string modsec2ParseInstalled(std::string_view output) {
  std::vector<std::string> f = textfmt::fields(output);
  if (f.size() != 2 || f[0].size() < 2 || f[0][1] != 'i') return "";
  return f[1];
}

std::string modsec2InstalledVersion() {
  sys::Captured out = sys::Output("dpkg-query", {"-W", "-f", "${db:Status-Abbrev} ${Version}\n", kModSec2Package});
  if (out.err) return "";
  return modsec2ParseInstalled(out.text);
}

// dpkg exits 0 when the relation holds, so no error from RunQ means the installed version is older
// than the pinned one. An equal or newer version is left alone.
bool modsec2NeedsInstall(std::string_view installed, bool present) {
  if (installed.empty() || !present) return true;
  return !sys::RunQ("dpkg", {"--compare-versions", std::string(installed), "lt", kModSec2Version});
}

base::Error ensureModSec2Installed(opreg::Ctx& ctx) {
  const std::string installed = modsec2InstalledVersion();
  if (!modsec2NeedsInstall(installed, modsec2Installed())) return nullptr;
  ctx.Logf("installing ModSecurity %s for Apache ...", kModSec2Release);
  sys::Args args = {"install", "-y", "-qq"};
  // Under -y apt-get refuses to change a package on hold unless told it may; a first install has
  // nothing held to change.
  if (!installed.empty()) args.push_back("--allow-change-held-packages");
  args.push_back(pinned());
  if (base::Error err = sys::RunV("apt-get", args))
    return opreg::Fail("waf_engine_missing", "engine",
                       base::Sprintf("installing %s failed: %v\nThe package has to be in the channel this node "
                                     "follows (kelvctl update --channel).",
                                     pinned(), err));
  // A successful apt-get proves that a package of that name and version went in, not that it
  // brought the module, so the files are looked for again.
  if (!modsec2Installed())
    return opreg::Fail("waf_engine_missing", "engine",
                       base::Sprintf("%s installed but %s is not there \u2014 the package in this node's channel is "
                                     "not the engine",
                                     pinned(), modsec2Paths[0]));
  return nullptr;
}

base::Result<bool> modsec2Enable() {
  if (!present(modsec2Paths[2], false)) {
    if (base::Error err = sys::RunQ("a2enmod", {"-q", kModSec2Module}))
      return base::Fail(base::Errorf("a2enmod %s: %w", kModSec2Module, err));
    return true;
  }
  if (!present(modsec2Paths[3], false)) {
    if (base::Error err = sys::RunQ("a2enmod", {"-q", "unique_id"}))
      return base::Fail(base::Errorf("a2enmod unique_id: %w", err));
    return true;
  }
  return false;
}

// unique_id stays enabled. With the link already gone, the answer is false and a2dismod is not
// run.
base::Result<bool> modsec2Disable() {
  if (!present(modsec2Paths[2], false)) return false;
  if (base::Error err = sys::RunQ("a2dismod", {"-q", kModSec2Module}))
    return base::Fail(base::Errorf("a2dismod %s: %w", kModSec2Module, err));
  return true;
}

bool modsec2MapsHaveModule(std::string_view pid, const FileReader& read) {
  auto maps = processMaps(pid, read);
  return maps && maps->find(modsec2Paths[0]) != std::string::npos;
}

bool modsec2Running() {
  return modsec2MapsHaveModule(mainPIDOf("apache2"), readSystemFile);
}

// The first word of each line goes into the set: " security2_module (shared)" adds
// security2_module. The heading line adds a word too, which matches neither name looked for.
base::Error modsec2CheckModules(std::string_view dump) {
  std::set<std::string> loaded;
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t nl = dump.find('\n', pos);
    if (nl == std::string_view::npos) nl = dump.size();
    std::vector<std::string> f = textfmt::fields(dump.substr(pos, nl - pos));
    if (!f.empty()) loaded.insert(f[0]);
    pos = nl + 1;
  }
  std::vector<std::string> missing;
  for (const char* m : {"security2_module", "unique_id_module"})
    if (!loaded.contains(m)) missing.push_back(m);
  if (missing.empty()) return nullptr;
  return opreg::Fail("waf_engine_missing", "engine",
                     base::Sprintf("the website firewall is on, and Apache's configuration does not load %s.\n"
                                   "Without them ModSecurity scans nothing. Check with: apachectl -M",
                                   textfmt::Join(missing, " and ")));
}

base::Error modsec2Check() {
  sys::Captured out = sys::Output("apachectl", {"-t", "-D", "DUMP_MODULES"});
  if (out.err) return base::Errorf("apache module list: %w", out.err);
  return modsec2CheckModules(out.text);
}

std::string modsec2EngineConf() {
  return base::Sprintf("# ModSecurity 2 (%s %s).\n", kModSec2Package, kModSec2Version) +
         "SecAuditLogType Serial\n"
         "SecStatusEngine Off\n"
         "SecUnicodeMapFile /usr/share/kelvra/modsecurity2/unicode.mapping 20127\n" +
         wafEngineTail();
}

// Phase 5 is the logging phase, so the three headers are masked in the audit log while the website
// still receives their real values.
std::string modsec2SanitiseConf() {
  return "SecAction \"id:1000199,phase:5,pass,nolog,t:none,sanitiseRequestHeader:Cookie,sanitiseRequestHeader:"
         "Authorization,sanitiseRequestHeader:Proxy-Authorization\"\n";
}

// A website that follows the node's mode and removes no rules needs no file; one removed rule is
// enough to need one, even in the same mode.
std::pair<std::string, bool> modsec2DomainConf(const state::NodeState& node, const state::Domain& site) {
  const std::string mode = node.WAFModeFor(&site);
  const std::string nodeMode = node.WAF.WAFMode();
  const std::vector<int64_t> ids = sortedRuleIDs(site.WAF.RemovedRules);
  if (mode == nodeMode && ids.empty()) return {"", false};
  // Removed rules are left out here, since with the engine off there is nothing to remove them
  // from.
  if (mode == "off")
    return {wafDomainHeader(site) + "# Off for this website: no rule runs and nothing is logged.\nSecRuleEngine Off\n",
            true};
  return {wafDomainHeader(site) + wafDomainRuleLines(mode, nodeMode, ids), true};
}

std::string modsec2GlobalInclude(const state::NodeState& node) {
  if (!node.WAFEnabled() || wafEngineFor(node) != "modsecurity2") return "";
  return wafMainFile();
}

// Asks modsec2DomainConf the same question that decides whether a file is needed, so no include
// names a file the website does not need.
std::string modsec2VhostInclude(const state::NodeState& node, const state::Domain& site) {
  if (modsec2GlobalInclude(node).empty() || !modsec2DomainConf(node, site).second) return "";
  return wafDomainFile(site.Name);
}

}  // namespace kelvra::waf
