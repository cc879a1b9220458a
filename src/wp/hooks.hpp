// Calls from the WordPress sites up into the subsystems built on them (the
// WordPress updates and the application recipes). The slots are filled at
// start-up from those subsystems' register.cpp; an empty slot means the
// subsystem is not part of this build.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "wp/ops.hpp"
#include "wp/registry.hpp"
#include "wp/runner.hpp"

namespace kelvra::wp {

// The newer WordPress release on offer for a version, and its kind
// ("minor" or "major"); empty when there is none.
struct WPCoreTarget {
  std::string Version, Type;
};

struct Hooks {
  // Installs WordPress on a domain through the application installer.
  std::function<base::Result<WPInstallResult>(opreg::Ctx&, const WPInstallParams&)> InstallVia;
  // Takes a restore point of an opened site (reason, scope, paths, with the
  // database or not, note); gives its id.
  std::function<base::Result<std::string>(const opreg::Ctx&, wpSite&, std::string_view reason, std::string_view scope,
                                          const std::vector<std::string>& paths, bool database, std::string_view note)>
      TakeSnapshot;
  // The core update target for an installed version.
  std::function<base::Result<WPCoreTarget>(const opreg::Ctx&, std::string_view version)> CoreUpdateTarget;
};

// The one set of slots; written only during start-up registration.
Hooks& kHooks();

}  // namespace kelvra::wp
