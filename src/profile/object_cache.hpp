// The node's object cache (Valkey on 127.0.0.1:6379, Redis on older nodes):
// which server answers on an address, keeping Redis's configuration file
// readable after the move, and the doctor's object-cache row.
#pragma once

#include <string>

#include "advisor/check.hpp"
#include "base/error.hpp"
#include "state/node.hpp"

namespace kelvra::profile {

// "valkey", "redis" or "" from the server's INFO server reply (30 s).
std::string cacheServerName(const std::string& address);
// root:<group> 0640 through the opened file, never following a link; a
// missing group or file leaves everything as it is.
base::Error keepLegacyCacheConfReadable(const std::string& path, const std::string& group);
// The node doctor's "object-cache" row.
advisor::NodeCheck checkCacheMigration(const state::NodeState& node);

}  // namespace kelvra::profile
