/*
 * Loads and saves the list of installed tools as YAML, and adds a role's default tools to a node's
 * own list, which is separate from that ledger.
 */
#include "profile/tools_ledger.hpp"

#include <algorithm>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "profile/tools_catalog.hpp"
#include "sys/files.hpp"
#include "yaml/yaml.hpp"

namespace kelvra::profile {

namespace {
std::string ledgerPath() { return paths::At("/etc/kelvra/rendered/tools.yaml"); }
}  // namespace

std::vector<std::string> loadToolLedger() {
  auto text = base::ReadFile(ledgerPath());
  if (!text) return {};
  ToolLedger ledger;
  if (!yaml::Unmarshal(*text, ledger)) return {};
  return ledger.Installed;
}

base::Error saveToolLedger(std::vector<std::string> names) {
  // Sorting makes the same names in another order give the same text, so the file is left alone.
  std::sort(names.begin(), names.end());
  auto text = yaml::ToYAML(ToolLedger{.Installed = std::move(names)});
  if (!text) return text.error();
  return sys::WriteFileIfChanged(ledgerPath(), *text, 0644).err;
}

void applyRoleTools(opreg::Ctx& ctx, state::NodeState& node, std::string_view role) {
  for (const std::string& tool : DefaultToolsForRole(role)) {
    // Tools already listed are not logged, so a repeated run stays silent.
    if (node.AddTool(tool)) ctx.Logf("tool %s comes with the %s role", tool, role);
  }
}

}  // namespace kelvra::profile
