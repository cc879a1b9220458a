/*
 * Runs Installatron on one of the node's own PHP runtimes, chosen by a digits-only series such as
 * 83. Install settles the series, points the product's run link at that runtime, downloads the
 * vendor's php.ini and repair script, and runs the script, in that order. Series and runtime path
 * then go into the addon record, which later calls go by: a reinstall that names no PHP keeps the
 * series, and the reconcile puts a lost link back. The version is read from the product's own
 * settings file, and an empty one counts as not running.
 */
#include "addons/installatron.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "addons/preflight.hpp"
#include "addons/vendors.hpp"
#include "base/ascii.hpp"
#include "base/files.hpp"
#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/joined.hpp"
#include "base/paths.hpp"
#include "opreg/failure.hpp"
#include "sys/vendor.hpp"
#include "textfmt/text.hpp"

namespace kelvra::addons {

namespace {

using base::Sprintf;

std::string notInstalled(std::string_view series, const std::string& php) {
  return Sprintf("kelvra-php%s is not installed (%s) \xE2\x80\x94 kelvctl php add %s", series, php, series);
}

// readlink adds no terminating zero, so its count sets the string's length. A missing link or a
// plain file gives "", which matches no runtime path, so the caller goes on to replace it.
std::string linkTarget(const std::string& link) {
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

}  // namespace

// Only digits become part of the path: "83" gives /opt/kelvra/php/83/bin/php, while "8.3", "../x"
// and "" give "". Callers strip the dot first.
std::string installatronRuntimePath(std::string_view series) {
  if (series.empty() || !std::all_of(series.begin(), series.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return "";
  return paths::At(Sprintf("/opt/kelvra/php/%s/bin/php", series));
}

// The request wins over the record, and the record over the default. Only dots are dropped, so
// "8.3" becomes "83"; other stray characters stay and installatronRuntimePath turns them down.
std::string installatronPHPSeries(const state::NodeState& node, const AddonInstallParams& params) {
  if (!params.PHP.empty()) {
    std::string series = params.PHP;
    std::erase(series, '.');
    return series;
  }
  if (const Addon* rec = node.FindAddon("installatron"); rec && !rec->Setting("php").empty()) return rec->Setting("php");
  return std::string(kInstallatronDefaultSeries);
}

std::vector<AddonCheck> installatronAddon::Preflight(const state::NodeState& node,
                                                     const AddonInstallParams& params) const {
  std::vector<AddonCheck> rows = {addonCheckMemory(1024), addonCheckDisk(2048)};
  const std::string series = installatronPHPSeries(node, params);
  const std::string php = installatronRuntimePath(series);
  if (!pathExists(php)) {
    rows.push_back({.Name = "php runtime", .OK = false, .Detail = notInstalled(series, php)});
    // The extension check has to run this binary, so it is left out when there is none.
    return rows;
  }
  rows.push_back({.Name = "php runtime", .OK = true, .Detail = Sprintf("kelvra-php%s at %s", series, php)});
  if (installatronHasExtension(php, "sqlite3"))
    rows.push_back({.Name = "php sqlite", .OK = true, .Detail = "sqlite3 and pdo_sqlite present"});
  else
    rows.push_back({.Name = "php sqlite",
                    .OK = false,
                    .Detail = php + " has no sqlite3 extension; Installatron stores its state in SQLite"});
  return rows;
}

// php -m prints one module to a line. Whole lines are compared, ignoring case, so "pdo_sqlite"
// does not pass for "sqlite3". A runtime that fails to run counts as lacking the extension.
bool installatronHasExtension(const std::string& php, std::string_view extension) {
  sys::Captured modules = sys::vendorOutput(php, {"-m"});
  if (modules.err) return false;
  for (std::string_view line : splitLines(modules.text))
    if (base::ascii::EqualFold(textfmt::TrimSpace(line), extension)) return true;
  return false;
}

base::Error installatronPinRuntime(opreg::Ctx& ctx, std::string_view series) {
  const std::string php = installatronRuntimePath(series);
  if (!pathExists(php)) return opreg::Fail("addon_preflight_failed", "php", notInstalled(series, php));
  const std::string link = paths::At(kInstallatronRun);
  if (base::Error err = base::MkdirAll(base::DirOf(link), 0755)) return err;
  // A correct link ends here without a log line, which keeps repeated reconciles quiet.
  if (linkTarget(link) == php) return nullptr;
  // symlink does not replace an existing name, so the old link goes first; on a first install
  // there is none, hence ENOENT is accepted.
  if (::unlink(link.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", link, errno);
  if (::symlink(php.c_str(), link.c_str()) != 0)
    return base::New(Sprintf("symlink %s %s: %s", php, link, base::ErrnoText(errno)));
  ctx.Logf("Installatron's runtime is kelvra-php%s (%s)", series, php);
  return nullptr;
}

base::Error installatronFetchBootstrap(opreg::Ctx&) {
  const std::string ini = paths::At(kInstallatronPHPIni);
  if (base::Error err = base::MkdirAll(base::DirOf(ini), 0755)) return err;
  // A php.ini already in place is kept, while the repair script is downloaded on each install.
  if (!pathExists(ini))
    if (base::Error err = downloadVendorFile("installatron-php-ini", ini)) return err;
  return downloadVendorFile("installatron-repair", paths::At(kInstallatronRepair));
}

base::Error installatronAddon::Install(opreg::Ctx& ctx, state::NodeState& node, const AddonInstallParams& params,
                                       Addon& record) {
  const std::string series = installatronPHPSeries(node, params);
  if (base::Error err = installatronPinRuntime(ctx, series)) return err;
  if (base::Error err = installatronFetchBootstrap(ctx)) return err;
  ctx.Logf("running Installatron's own bootstrap on kelvra-php%s", series);
  const std::string php = installatronRuntimePath(series);
  // What follows "--" goes to the repair script; before it, php would take -f as its own option.
  sys::Captured run = runWithEnv({}, php,
                                 {"-n", "-c", paths::At(kInstallatronPHPIni), "-q", paths::At(kInstallatronRepair),
                                  "--", "-f"});
  // The output is searched too, because a script can print "Aborting." and still exit with 0.
  if (run.err || run.text.find("Aborting.") != std::string::npos) {
    (void)removeTree(paths::At(kInstallatronData));
    return opreg::Fail("addon_unavailable", "addon",
                       Sprintf("Installatron's bootstrap refused this node:\n%s\n\nNothing was installed. See "
                               "docs/addons.md for the two routes around it.",
                               textfmt::lastLines(run.text, 20)));
  }
  // The record is filled only once the bootstrap has passed, so a refusal leaves it as it came.
  record.Version = installatronVersion();
  record.SetSetting("php", series);
  record.SetSetting("runtime", php);
  if (!params.Hostname.empty()) record.SetSetting("hostname", params.Hostname);
  return nullptr;
}

base::Error installatronAddon::Remove(opreg::Ctx&, state::NodeState&, const Addon&) {
  // Each place goes whatever became of the other, and every failure is said.
  return base::Join({removeTree(paths::At(kInstallatronTree)), removeTree(paths::At(kInstallatronData))});
}

AddonRuntime installatronAddon::Runtime(const state::NodeState&, const Addon& record) const {
  std::string php = record.Setting("runtime");
  if (php.empty()) php = installatronRuntimePath(kInstallatronDefaultSeries);
  AddonRuntime rt{.Version = installatronVersion()};
  // No process is looked at: running means that the runtime exists and the settings file names a
  // version.
  rt.Running = pathExists(php) && !rt.Version.empty();
  rt.Detail = "runtime " + php;
  return rt;
}

std::string installatronVersion() {
  auto text = base::ReadFile(paths::At(kInstallatronSettings));
  if (!text) return "";
  // The first such line wins, whatever its section: "version=9.1.2" gives "9.1.2", 8 being the
  // length of "version=".
  for (std::string_view line : splitLines(*text))
    if (line = textfmt::TrimSpace(line); line.starts_with("version="))
      return std::string(textfmt::TrimSpace(line.substr(8)));
  return "";
}

base::Error reconcileInstallatron(opreg::Ctx& ctx, const state::NodeState& node) {
  const Addon* rec = node.FindAddon("installatron");
  if (!rec) return nullptr;
  std::string series = rec->Setting("php");
  if (series.empty()) series = kInstallatronDefaultSeries;
  // Checked before pinning, which would return an error for a lost runtime; here it only warns and
  // the reconcile carries on.
  if (!pathExists(installatronRuntimePath(series))) {
    ctx.Warnf("warning: Installatron's runtime kelvra-php%s is not installed; its pages will not run", series);
    return nullptr;
  }
  return installatronPinRuntime(ctx, series);
}

}  // namespace kelvra::addons
