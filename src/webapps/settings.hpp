// The node-wide switch of the shared web applications: the effective values
// of the node record's `webapps` section, whether anything is served and why
// not, and the PHP series the applications run on.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "state/node.hpp"
#include "state/php.hpp"

namespace kelvra::webapps {

// The web servers that render the applications' hosts.
bool webappsWebserverRenders(std::string_view webserver);

// `webapps.php`, else the node's `default_php`.
std::string webappsSeries(const state::NodeState& node);
// "lsphp" under LiteSpeed, else "fpm".
std::string webappsSAPI(const state::NodeState& node);
// The installed series of that SAPI, keyed by the series without a dot.
std::map<std::string, state::PHPVersion> webappsRegistry(const state::NodeState& node);
// "kelvra-lsphp<series>" under lsphp, "kelvra-php<series>" under fpm.
std::string webappsPackage(const state::NodeState& node, std::string_view series);
// `session_hours` when above 0, else 12.
int64_t webappsSessionHours(const state::NodeState& node);
// `sso_ip_check` when "strict", "loose" or "off", else "loose".
std::string webappsIPCheck(const state::NodeState& node);

// Empty when neither application is on; else at most one reason why nothing is served.
std::vector<std::string> webappsUnservedReasons(const state::NodeState& node);
// Webmail or phpMyAdmin is on and nothing keeps them from being served.
bool webappsServed(const state::NodeState& node);
// The registry entry of the effective series; every field empty when none.
state::PHPVersion webappsInterpreter(const state::NodeState& node);
// The first of 8.3, 8.2, 8.1, 8.4, 8.5 that is installed with its binary on disk, else "".
std::string webappsDefaultPHP(const state::NodeState& node);

}  // namespace kelvra::webapps
