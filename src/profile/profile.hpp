// Node profiles: what shape a machine has (roles, web server, tools,
// drop-ins, PHP ceilings, WordPress and application-update defaults, database
// limits, notes). Six are built in (presets/); /etc/kelvra/profiles/<name>.yaml
// adds or overrides one. A profile's drop-in texts are templates rendered for
// the machine's memory by Resolve. Values only; nothing here writes a file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/record.hpp"
#include "state/node.hpp"
#include "state/node_sections.hpp"
#include "state/php_policy.hpp"

namespace kelvra::profile {

// WordPress defaults for new sites: the node record's own type.
using WordPressDefaults = state::WordPressDefaults;
// The same object cache and the same plugins in the same order.
bool Equal(const WordPressDefaults& a, const WordPressDefaults& b);
// No object cache and no plugins.
bool Empty(const WordPressDefaults& w);

struct NodeProfile {
  std::string Name;
  std::string Summary;
  std::vector<std::string> Roles;
  std::map<std::string, state::RolePlacement> Placement;
  std::string Webserver;
  std::optional<bool> LSCache;  // absent: no position, which is not off
  std::vector<std::string> Tools;
  std::map<std::string, std::string> Dropins;  // target -> template text
  std::map<std::string, state::PHPDirective> PHPPolicy;
  std::optional<WordPressDefaults> WordPress;
  std::optional<state::AppUpdatesConfig> AppUpdates;
  std::optional<state::DBLimits> DBLimits;
  std::vector<std::string> Notes;
};
KV_RECORD(NodeProfile, KV_FIELD(Name, R"(yaml:"name" json:"name")"),
          KV_FIELD(Summary, R"(yaml:"summary,omitempty" json:"summary")"),
          KV_FIELD(Roles, R"(yaml:"roles" json:"roles")"),
          KV_FIELD(Placement, R"(yaml:"placement,omitempty" json:"placement,omitempty")"),
          KV_FIELD(Webserver, R"(yaml:"webserver,omitempty" json:"webserver,omitempty")"),
          KV_FIELD(LSCache, R"(yaml:"lscache,omitempty" json:"lscache,omitempty")"),
          KV_FIELD(Tools, R"(yaml:"tools" json:"tools")"),
          KV_FIELD(Dropins, R"(yaml:"dropins,omitempty" json:"dropins,omitempty")"),
          KV_FIELD(PHPPolicy, R"(yaml:"php_policy,omitempty" json:"php_policy,omitempty")"),
          KV_FIELD(WordPress, R"(yaml:"wordpress,omitempty" json:"wordpress,omitempty")"),
          KV_FIELD(AppUpdates, R"(yaml:"app_updates,omitempty" json:"app_updates,omitempty")"),
          KV_FIELD(DBLimits, R"(yaml:"db_limits,omitempty" json:"db_limits,omitempty")"),
          KV_FIELD(Notes, R"(yaml:"notes,omitempty" json:"notes,omitempty")"));

// What a drop-in template sees of the machine.
struct ProfileFacts {
  int64_t MemoryMB = 0;  // 0: not known
};
KV_RECORD(ProfileFacts, KV_FIELD(MemoryMB, ""));

inline constexpr const char* kPresetSource = "built into kelvctl";

// Every profile this node can apply (presets and local files), sorted, once each.
std::vector<std::string> ProfileNames();

struct ProfileText {
  std::string text;
  std::string source;  // the local file's path, or kPresetSource
};
// The local file first, then the preset. Refuses names with a separator or a dot.
base::Result<ProfileText> ProfileSource(const std::string& name);
// Parsed, named and with its tools sorted.
base::Result<NodeProfile> LoadNodeProfile(const std::string& name);
// A copy whose drop-in texts are rendered for `memoryMB`.
base::Result<NodeProfile> Resolve(const NodeProfile& p, int64_t memoryMB);
// One drop-in text, rendered with memPct, memClamp and memSlots bound to
// `memoryMB`; errors read "profile template <name>: ...".
base::Result<std::string> renderProfileText(const std::string& name, const std::string& text, int64_t memoryMB);

// The memory functions of the drop-in templates, over `memoryMB`.
base::Result<int64_t> memPct(int64_t memoryMB, int64_t p);
base::Result<int64_t> memClamp(int64_t memoryMB, int64_t p, int64_t min, int64_t max);
base::Result<int64_t> memSlots(int64_t memoryMB, int64_t p, int64_t slotMB);

}  // namespace kelvra::profile
