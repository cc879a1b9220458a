/*
 * Turns the web server kind in the node record into a unit name and a PHP interface, and builds
 * one row from them as a chain of messages. LiteSpeed takes an extra step first: a missing
 * installation ends the row before systemctl is asked. The unit's state then decides whether the
 * chain closes with a failure or with the PHP interface.
 */
#include "health/webserver.hpp"

#include "base/fmt.hpp"
#include "state/services.hpp"
#include "sys/run.hpp"

namespace kelvra::health {

namespace {

constexpr const char* kWebserverRow = "webserver";
constexpr const char* kLiteSpeedRoot = "/usr/local/lsws";

}  // namespace

advisor::check checkWebserver(const state::NodeState& node) {
  const std::string& kind = node.Webserver;
  // These defaults serve a kind that is neither "apache" nor "litespeed": "nginx_apache" and an
  // empty kind also get nginx.service and fpm.
  std::string unit = "nginx.service", sapi = "fpm";
  if (kind == "apache") unit = "apache2.service";
  if (kind == "litespeed") {
    unit = "lshttpd.service";
    sapi = "lsphp";
  }

  std::vector<opreg::Message> msgs = {opreg::New("doctor.detail.webProvider", kind).With({{"provider", kind}})};
  if (kind == "litespeed") {
    if (!state::LiteSpeedInstalled())
      return advisor::failingCheck(
          kWebserverRow, opreg::New("doctor.detail.litespeedNotInstalled",
                           base::Sprintf("litespeed is the active provider but nothing is installed in %s", kLiteSpeedRoot))
                    .With({{"root", kLiteSpeedRoot}}));
    std::string build = node.LiteSpeed.EditionLabel();
    if (std::string version = state::LiteSpeedVersion(); !version.empty()) build += " " + version;
    // Replaces the provider message instead of adding to it, since the build text already starts
    // with "litespeed".
    msgs = {opreg::New("doctor.detail.litespeedBuild", "litespeed (" + build + ")").With({{"build", build}}),
            node.LiteSpeed.LSCache ? opreg::New("doctor.detail.lscacheOn", ", LSCache on")
                                   : opreg::New("doctor.detail.lscacheOff", ", LSCache off")};
  }
  if (sys::RunQ("systemctl", {"is-active", "--quiet", unit})) {
    msgs.push_back(opreg::New("doctor.detail.webUnitInactive", " \u2014 " + unit + " is not active").With({{"unit", unit}}));
    return advisor::check::of(kWebserverRow, false, std::move(msgs));
  }
  msgs.push_back(
      opreg::New("doctor.detail.webSAPI", base::Sprintf(", PHP over the %s SAPI", sapi)).With({{"sapi", sapi}}));
  return advisor::check::of(kWebserverRow, true, std::move(msgs));
}

}  // namespace kelvra::health
