#include "waf/waf.hpp"

namespace kelvra::waf {

WAFReport reconcileWAF(opreg::Ctx&, const state::NodeState&, const std::vector<state::Domain>&) { return {}; }

std::string modsec2GlobalInclude(const state::NodeState&) { return ""; }
std::string modsec2VhostInclude(const state::NodeState&, const state::Domain&) { return ""; }
base::Error modsec2Check() { return nullptr; }
bool modsec2Running() { return false; }

std::string modsec3GlobalRules(const state::NodeState&) { return ""; }
std::string modsec3VhostEngine(const state::NodeState&, const state::Domain&) { return ""; }
std::string modsec3VhostInclude(const state::NodeState&, const state::Domain&) { return ""; }
bool modsec3Stale() { return false; }

}  // namespace kelvra::waf
