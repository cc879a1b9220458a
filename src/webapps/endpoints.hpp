// The sign-on endpoints the browser posts tickets to: the shared library
// outside the served tree, sso.php while a webmail is chosen and
// pma-signon.php while phpMyAdmin is on, under /kelvra/ of every
// web-application host.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::webapps {

inline constexpr std::string_view kSignonLib = "/var/lib/kelvra/webapps/signon-lib.php";
inline constexpr std::string_view kEndpointsDir = "/srv/kelvra/webapps/apps/kelvra";
inline constexpr std::string_view kSignonRateDir = "/var/lib/kelvra/webapps/signon-rate";
inline constexpr std::string_view kPMASessions = "/var/lib/kelvra/webapps/sessions/phpmyadmin";
inline constexpr std::string_view kPMASessionName = "KelvraSignon";

// Renders the library, then renders or removes each endpoint; the first
// render, mkdir or chown error ends it.
base::Error renderSignonEndpoints(opreg::Ctx& ctx, const state::NodeState& node);

}  // namespace kelvra::webapps
