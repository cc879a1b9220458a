// The OS mirror: with updates.os_mirror on, the node takes its distribution
// packages from the product's package source under the release's own suite
// names, and the distribution's sources file is parked until the mirror is
// turned off again.
#pragma once

#include <functional>
#include <string>

#include "base/error.hpp"
#include "state/node.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::update {

// The release's codename, from VERSION_CODENAME= of /etc/os-release.
base::Result<std::string> osCodename();
// /etc/apt/sources.list.d/kelvra-os.sources for the codename.
std::string osMirrorSource(const std::string& codename, const state::UpdatesConfig& cfg);
// Each of <codename>, -updates and -security answers 200 for its Release
// file (HEAD, 15 s, redirects followed); failures are invalid_state on
// "os-mirror".
base::Error checkOSMirrorReachable(const state::UpdatesConfig& cfg);
// The mirror's source written and the distribution's file parked, or the
// source removed and the file put back; apt's lists refreshed after a change.
base::Error applyOSMirror(const opreg::Ctx* ctx, const state::NodeState& node);

// The HEAD of checkOSMirrorReachable: the final status, or the failure.
extern std::function<base::Result<int>(const std::string& url)> mirrorProbe;

}  // namespace kelvra::update
