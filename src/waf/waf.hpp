// The web application firewall as the web servers see it: its reconcile, and
// the includes and switches the server configuration takes from it.
//
// The engine follows the provider: nginx uses ModSecurity 3, apache and
// nginx_apache ModSecurity 2. This version has no engine yet: the firewall
// counts as not in force, so every include is empty, nothing is running or
// stale, and the reconcile changes nothing.
#pragma once

#include <string>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"

namespace kelvra::waf {

// What a firewall reconcile changed.
struct WAFReport {
  bool filesChanged = false;   // its rendered files
  bool modsec2Switched = false;  // the ModSecurity 2 module was switched on or off
  bool modsec3Switched = false;  // the ModSecurity 3 module was switched on or off
  base::Error err;
};

WAFReport reconcileWAF(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Domain>& servable);

// /etc/kelvra/rendered/waf/main.conf when ModSecurity 2 is in force, else "".
std::string modsec2GlobalInclude(const state::NodeState& node);
// The site's own firewall file under ModSecurity 2, else "".
std::string modsec2VhostInclude(const state::NodeState& node, const state::Domain& site);
// Whether the ModSecurity 2 and unique_id modules load into Apache.
base::Error modsec2Check();
// Whether the running Apache has the ModSecurity 2 module mapped.
bool modsec2Running();

// /etc/kelvra/rendered/waf/main.conf when ModSecurity 3 is in force, else "".
std::string modsec3GlobalRules(const state::NodeState& node);
// "" when ModSecurity 3 is not in force, "off" for a site whose mode is off, else "on".
std::string modsec3VhostEngine(const state::NodeState& node, const state::Domain& site);
// The site's own firewall file under ModSecurity 3, else "".
std::string modsec3VhostInclude(const state::NodeState& node, const state::Domain& site);
// Whether the running nginx still maps a ModSecurity 3 connector that was replaced.
bool modsec3Stale();

}  // namespace kelvra::waf
