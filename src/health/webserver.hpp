// The doctor's row of the web server: the kind the node record names (for
// LiteSpeed, whether and which build is installed), whether its unit is
// active, and over which interface PHP is served.
#pragma once

#include "advisor/check.hpp"
#include "state/node.hpp"

namespace kelvra::health {

// "webserver".
advisor::check checkWebserver(const state::NodeState& node);

}  // namespace kelvra::health
