/*
 * Derives the effective web application settings from a node record. The web server picks the
 * SAPI, the SAPI picks the PHP registry, and the effective series picks the entry in it; the
 * serving decision and the interpreter lookup both follow that path. The functions keep no state
 * of their own between calls.
 */
#include "webapps/settings.hpp"

#include <unistd.h>

#include "base/fmt.hpp"
#include "base/paths.hpp"

namespace kelvra::webapps {

bool webappsWebserverRenders(std::string_view w) {
  return w == "nginx" || w == "apache" || w == "litespeed" || w == "nginx_apache";
}

std::string webappsSeries(const state::NodeState& node) {
  return !node.Webapps.PHP.empty() ? node.Webapps.PHP : node.DefaultPHP;
}

std::string webappsSAPI(const state::NodeState& node) { return node.Webserver == "litespeed" ? "lsphp" : "fpm"; }

std::map<std::string, state::PHPVersion> webappsRegistry(const state::NodeState& node) {
  return state::PHPRegistryFor(webappsSAPI(node));
}

std::string webappsPackage(const state::NodeState& node, std::string_view series) {
  return (webappsSAPI(node) == "lsphp" ? "kelvra-lsphp" : "kelvra-php") + std::string(series);
}

int64_t webappsSessionHours(const state::NodeState& node) {
  return node.Webapps.SessionHours > 0 ? node.Webapps.SessionHours : 12;
}

std::string webappsIPCheck(const state::NodeState& node) {
  const std::string& c = node.Webapps.SSOIPCheck;
  // The match is exact, so "Strict" or "tight" counts as "loose" too.
  return c == "strict" || c == "loose" || c == "off" ? c : "loose";
}

std::vector<std::string> webappsUnservedReasons(const state::NodeState& node) {
  if (!node.WebappsEnabled()) return {};
  if (!webappsWebserverRenders(node.Webserver))
    return {base::Sprintf("the %s provider does not render the webapps vhost; nothing is served", node.Webserver)};
  // Only lsphp needs an installed build to be served. An FPM node can be served while
  // webappsInterpreter returns an empty Binary for it.
  if (webappsSAPI(node) == "lsphp") {
    std::string series = webappsSeries(node);
    auto reg = webappsRegistry(node);
    auto it = reg.find(series);
    if (it == reg.end() || it->second.Binary.empty())
      return {base::Sprintf("PHP %s is not installed for the SAPI the %s provider drives; install %s", series,
                            node.Webserver, webappsPackage(node, series))};
  }
  return {};
}

bool webappsServed(const state::NodeState& node) {
  // An empty reason list also means that the applications are off, so the switch is tested here as
  // well.
  return node.WebappsEnabled() && webappsUnservedReasons(node).empty();
}

state::PHPVersion webappsInterpreter(const state::NodeState& node) {
  auto reg = webappsRegistry(node);
  auto it = reg.find(webappsSeries(node));
  return it == reg.end() ? state::PHPVersion{} : it->second;
}

std::string webappsDefaultPHP(const state::NodeState& node) {
  auto reg = webappsRegistry(node);
  // Order of preference, not of version: with 83 and 84 both present, 83 is returned.
  for (const char* series : {"83", "82", "81", "84", "85"}) {
    auto it = reg.find(series);
    // Registry paths lack the root prefix, hence paths::At. F_OK tests existence, not whether the
    // file can be executed.
    if (it != reg.end() && !it->second.Binary.empty() && ::access(paths::At(it->second.Binary).c_str(), F_OK) == 0)
      return series;
  }
  return "";
}

}  // namespace kelvra::webapps
