#include "profile/tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <set>

#include "base/fmt.hpp"
#include "base/oserror.hpp"
#include "base/paths.hpp"
#include "lifecycle/reconcile.hpp"
#include "opreg/failure.hpp"
#include "profile/object_cache.hpp"
#include "profile/tools_ledger.hpp"
#include "state/php.hpp"
#include "sys/files.hpp"
#include "sys/run.hpp"
#include "sys/systemd.hpp"
#include "textfmt/text.hpp"
#include "wp/runner.hpp"

namespace kelvra::profile {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Removes a file; a missing one is fine.
base::Error removeFile(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::PathError("remove", path, errno);
}

base::Error toolFailure(std::string message) { return opreg::Fail("invalid_state", "tool", std::move(message)); }

// Valkey on a distribution without a valkey-server package (Debian 12): the
// object cache keeps to redis-server until one can be had, so the tool is
// neither installed nor recorded, and a later reconcile installs it once the
// node's sources offer it.
bool waitsForValkeyPackage(const toolEntry& e) {
  return e.Spec.Name == "valkey" && !e.present() && !valkeyPackageAvailable();
}

}  // namespace

std::string toolKey(const ToolSpec& spec, const std::string& series) {
  return !spec.Runtime.empty() && !series.empty() ? spec.Name + "@" + series : spec.Name;
}

std::string toolRuntimeDir(const toolEntry& e) { return "/opt/kelvra/" + e.Spec.Runtime + "/" + e.Series; }

std::vector<std::string> toolEntry::packages() const {
  if (!Spec.Runtime.empty()) return {"kelvra-" + Spec.Runtime + Series};
  return Spec.Packages;
}

bool toolEntry::present() const {
  const std::vector<std::string> bins = ToolBinaries(Spec, Series);
  if (bins.empty()) return false;
  return std::all_of(bins.begin(), bins.end(), [](const std::string& b) { return exists(paths::At(b)); });
}

base::Result<toolEntry> toolEntryFor(std::string_view entry) {
  auto parsed = ParseToolName(entry);
  if (!parsed) return base::Fail(parsed.error());
  auto& [spec, series] = *parsed;
  std::string key = toolKey(spec, series);
  return toolEntry{std::move(key), std::move(spec), std::move(series)};
}

std::vector<toolEntry> resolveTools(const opreg::Ctx* ctx, const state::NodeState& node) {
  std::vector<toolEntry> out;
  for (const std::string& t : node.Tools) {
    auto e = toolEntryFor(t);
    if (!e) {
      opreg::Warnf(ctx, "[kelvra] warning: node.yaml lists tool %q, which this kelvctl does not know (%v). It is left alone.",
                   t, e.error());
      continue;
    }
    out.push_back(std::move(*e));
  }
  std::stable_sort(out.begin(), out.end(), [](const toolEntry& a, const toolEntry& b) { return a.Key < b.Key; });
  return out;
}

base::Error reconcileTools(const opreg::Ctx* ctx, const state::NodeState& node) {
  const std::vector<toolEntry> desired = resolveTools(ctx, node);
  std::set<std::string> wanted;
  for (const toolEntry& e : desired) wanted.insert(e.Key);

  std::vector<std::string> kept;
  for (const std::string& key : loadToolLedger()) {
    if (wanted.contains(key)) {
      kept.push_back(key);
      continue;
    }
    // A key the catalogue no longer knows is forgotten, and the machine left
    // as it is.
    auto parsed = ParseToolName(key);
    if (!parsed) continue;
    toolEntry gone{key, parsed->first, parsed->second};
    if (base::Error err = uninstallTool(ctx, gone)) return base::Errorf("removing tool %s: %w", key, err);
    opreg::Logf(ctx, "tool %s removed", key);
  }

  for (const toolEntry& e : desired) {
    const bool recorded = std::find(kept.begin(), kept.end(), e.Key) != kept.end();
    if (recorded && e.present()) continue;
    if (waitsForValkeyPackage(e)) {
      opreg::Logf(ctx, "tool %s waits for a %s package: this distribution offers none, and the object cache "
                       "serves from redis-server meanwhile", e.Key, textfmt::Join(e.packages(), " "));
      continue;
    }
    if (base::Error err = installTool(ctx, node, e)) return base::Errorf("installing tool %s: %w", e.Key, err);
    if (!recorded) kept.push_back(e.Key);
  }

  if (base::Error err = saveToolLedger(std::move(kept))) return err;
  return renderToolProfile(desired);
}

base::Error installTool(const opreg::Ctx* ctx, const state::NodeState& node, const toolEntry& e) {
  if (e.Spec.SingleTenant && !node.Docker)
    return toolFailure(base::Sprintf(
        "%s may only be installed on a node marked single-tenant. Mark it with `kelvctl tool single-tenant on` "
        "first — and only if this machine really carries one customer: the docker socket is a root shell for "
        "anyone who can open it",
        e.Spec.Name));
  if (e.Spec.Phar) return installWPCLI(ctx);
  if (const std::vector<std::string> pkgs = e.packages(); !pkgs.empty()) {
    opreg::Logf(ctx, "installing %s (%s)", e.Key, textfmt::Join(pkgs, " "));
    sys::Args args = {"install", "-y", "-qq"};
    args.insert(args.end(), pkgs.begin(), pkgs.end());
    if (base::Error err = sys::RunV("apt-get", args)) return toolPackageError(err, e);
  }
  if (!e.Spec.Service.empty())
    if (base::Error err = sys::EnableNow({e.Spec.Service})) return err;
  const std::vector<std::string> bins = ToolBinaries(e.Spec, e.Series);
  if (e.present()) {
    opreg::Logf(ctx, "tool %s is available (%s)", e.Key, textfmt::Join(bins, " "));
    return {};
  }
  return toolFailure(base::Sprintf("%s installed but %s is not on the node", e.Key, textfmt::Join(bins, " and ")));
}

base::Error toolPackageError(const base::Error& runErr, const toolEntry& e) {
  const std::string hint =
      !e.Spec.Runtime.empty()
          ? "build and publish it first: " + base::Sprintf(kToolBuildScript, e.Spec.Runtime, e.Series)
          : "check that " + textfmt::Join(e.packages(), ", ") + " is on this node's mirror (" +
                std::string(kToolMirrorList) + " names the tool packages; " + std::string(kToolMirrorSync) +
                " syncs the mirror)";
  return opreg::Fail("install_failed", "tool",
                     base::Sprintf("%s could not be installed: %v — %s", e.Key, runErr, hint));
}

base::Error uninstallTool(const opreg::Ctx*, const toolEntry& e) {
  if (!e.Spec.Service.empty() && sys::UnitExists(e.Spec.Service))
    (void)sys::RunQ("systemctl", {"disable", "--now", e.Spec.Service});
  if (e.Spec.Phar)
    if (base::Error err = removeFile(paths::At(kWPCLIWrapper))) return err;
  if (const std::vector<std::string> pkgs = e.packages(); !pkgs.empty()) {
    sys::Args args = {"remove", "-y", "-qq", "--allow-change-held-packages"};
    args.insert(args.end(), pkgs.begin(), pkgs.end());
    if (base::Error err = sys::RunQ("apt-get", args)) return err;
  }
  if (!e.Spec.Runtime.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(paths::At(toolRuntimeDir(e)), ec);
  }
  return {};
}

base::Error installWPCLI(const opreg::Ctx* ctx) {
  const opreg::Ctx quiet;
  auto phar = wp::ensureWPCLI(ctx ? *ctx : quiet);
  if (!phar) return phar.error();
  auto php = wpCLIInterpreter();
  if (!php) return php.error();
  return sys::WriteFileIfChanged(paths::At(kWPCLIWrapper), wpCLIWrapperText(*php, *phar), 0755).err;
}

base::Result<std::string> wpCLIInterpreter() {
  std::vector<std::string> series;
  for (const auto& [xy, version] : state::PHPRegistryFor("fpm")) series.push_back(xy);
  std::sort(series.begin(), series.end());
  for (auto it = series.rbegin(); it != series.rend(); ++it)
    if (std::string php = paths::At("/opt/kelvra/php/" + *it + "/bin/php"); exists(php)) return php;
  if (std::string php = paths::At("/usr/bin/php"); exists(php)) return php;
  return base::Fail(toolFailure("wp-cli needs a PHP interpreter and this node has none — install one with `kelvctl php add 84`"));
}

std::string wpCLIWrapperText(const std::string& php, const std::string& phar) {
  return "#!/bin/sh\n"
         "# Kelvra — generated by kelvctl (tool wp-cli). Do not edit.\n"
         "#\n"
         "# The phar is pinned by SHA-512 and shared with the WordPress toolkit; this\n"
         "# wrapper is what puts it on an account's PATH.\n" +
         base::Sprintf("exec %s %s \"$@\"\n", php, phar);
}

std::string toolProfileText(std::vector<std::string> binDirs) {
  std::sort(binDirs.begin(), binDirs.end());
  std::string out =
      "# Kelvra — generated by kelvctl. Do not edit.\n"
      "#\n"
      "# The runtimes this node carries (node.yaml `tools:`), and the per-account\n"
      "# prefixes their package managers install into. Read by every login shell,\n"
      "# including the ones inside the cage.\n";
  for (const std::string& dir : binDirs) out += base::Sprintf("PATH=\"$PATH:%s\"\n", dir);
  out +=
      "PATH=\"$HOME/.npm-global/bin:$HOME/.local/bin:$PATH\"\n"
      "export PATH\n"
      "# npm installs globally into the account's own home, never into /usr.\n"
      "npm_config_prefix=\"$HOME/.npm-global\"\n"
      "export npm_config_prefix\n"
      "# pip --user and python -m venv land in the account's home for the same reason.\n"
      "PYTHONUSERBASE=\"$HOME/.local\"\n"
      "export PYTHONUSERBASE\n";
  return out;
}

base::Error renderToolProfile(const std::vector<toolEntry>& entries) {
  std::vector<std::string> dirs;
  for (const toolEntry& e : entries)
    if (!e.Spec.Runtime.empty()) dirs.push_back(toolRuntimeDir(e) + "/bin");
  const std::string path = paths::At(kToolProfileScript);
  if (dirs.empty()) return removeFile(path);
  return sys::WriteFileIfChanged(path, toolProfileText(std::move(dirs)), 0644).err;
}

void registerToolSteps() {
  lifecycle::SetStep(lifecycle::Step::Tools,
                     [](lifecycle::ReconcileInput& in) { return reconcileTools(&in.ctx, in.node); });
}

}  // namespace kelvra::profile
