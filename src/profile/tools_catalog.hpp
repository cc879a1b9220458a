// The catalogue of optional tools a node can carry beside its roles (git,
// Composer, WP-CLI, imapsync, Valkey, Node.js, Python, Docker), the grammar
// of a tool entry ("name", or "name@series" for a runtime), the binaries a
// tool provides and the tools each role brings. The catalogue is a constant
// table: any thread may read it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelvra::profile {

struct ToolSpec {
  std::string Name;
  std::string Summary;
  std::vector<std::string> Packages;
  std::vector<std::string> Binaries;
  std::vector<std::string> Roles;
  std::string Runtime;              // "node" or "python" for a language runtime
  std::vector<std::string> Series;  // a runtime's active series, oldest first
  std::string Service;
  bool Phar = false;
  bool SingleTenant = false;
  std::string Note;
};

const std::map<std::string, ToolSpec>& ToolCatalog();

// The record and the chosen series of an entry; the series is empty for a
// tool without series.
base::Result<std::pair<ToolSpec, std::string>> ParseToolName(std::string_view entry);
// "v22" and "22.x" → "22", "3.13" → "313".
std::string NormalizeToolSeries(std::string_view version);
std::vector<std::string> ToolBinaries(const ToolSpec& tool, const std::string& series);
// The catalogue's names, in byte order, whose Roles hold the role.
std::vector<std::string> DefaultToolsForRole(std::string_view role);

}  // namespace kelvra::profile
