// The node's tools at work: node.yaml's `tools` list resolved against the
// catalogue, and the convergence step that installs what the list names and
// removes only what this program installed itself (the tool ledger). It also
// keeps the login-shell script that puts the runtimes on every account's
// PATH, and the WP-CLI wrapper.
//
// Everything here runs inside a mutation or the node-wide reconcile, under
// the node write lock; the ledger, the script and the wrapper have no lock
// of their own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "profile/tools_catalog.hpp"
#include "state/node.hpp"

namespace kelvra::profile {

// Where a package failure sends the administrator: the script that builds
// and publishes a runtime series ("%s %s": runtime, series), the mirror's
// list of tool packages and the command that syncs the mirror.
inline constexpr std::string_view kToolBuildScript = "packaging/runtimes/build.sh %s %s --publish";
inline constexpr std::string_view kToolMirrorList = "packaging/mirror/tools.list";
inline constexpr std::string_view kToolMirrorSync = "packaging/mirror/sync.sh";

// The login-shell script and the WP-CLI wrapper.
inline constexpr std::string_view kToolProfileScript = "/etc/profile.d/kelvra-tools.sh";
inline constexpr std::string_view kWPCLIWrapper = "/usr/local/bin/wp";

// One resolved tool: its key (the name, or name@series for a runtime), its
// catalogue row and its series (empty without a runtime).
struct toolEntry {
  std::string Key;
  ToolSpec Spec;
  std::string Series;

  // "kelvra-<runtime><series>" for a runtime, else the row's packages.
  std::vector<std::string> packages() const;
  // Every binary the tool provides exists (an empty list is not present).
  bool present() const;
};

// The entry of a key or node.yaml entry, or the parse error of ParseToolName.
base::Result<toolEntry> toolEntryFor(std::string_view entry);
// "name@series" for a runtime with a series, else the name.
std::string toolKey(const ToolSpec& spec, const std::string& series);
// /opt/kelvra/<runtime>/<series> (a system path).
std::string toolRuntimeDir(const toolEntry& e);

// node.yaml's tools sorted by key; an entry that does not resolve is warned
// about through `ctx` (when given) and skipped.
std::vector<toolEntry> resolveTools(const opreg::Ctx* ctx, const state::NodeState& node);
// The convergence step: removes the ledger's tools that are no longer
// listed, installs the listed ones that are missing or not recorded yet,
// saves the ledger and writes the login-shell script.
base::Error reconcileTools(const opreg::Ctx* ctx, const state::NodeState& node);
// Installs one tool and checks that it is present.
base::Error installTool(const opreg::Ctx* ctx, const state::NodeState& node, const toolEntry& e);
// install_failed on field "tool" for a failed package installation.
base::Error toolPackageError(const base::Error& runErr, const toolEntry& e);
// Removes one tool: its service, wrapper, packages and runtime directory.
base::Error uninstallTool(const opreg::Ctx* ctx, const toolEntry& e);
// The pinned phar in place and the wrapper written.
base::Error installWPCLI(const opreg::Ctx* ctx);
// The newest /opt/kelvra/php/<series>/bin/php, else /usr/bin/php.
base::Result<std::string> wpCLIInterpreter();
// The wrapper's text.
std::string wpCLIWrapperText(const std::string& php, const std::string& phar);
// Writes the login-shell script, or removes it when no runtime is listed.
base::Error renderToolProfile(const std::vector<toolEntry>& entries);
// The script's text for these runtime bin directories (sorted here).
std::string toolProfileText(std::vector<std::string> binDirs);

// Fills the node reconcile's tool step.
void registerToolSteps();

}  // namespace kelvra::profile
