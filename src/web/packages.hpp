// The parts a web server provider is made of (nginx, Apache, LiteSpeed) and
// installing the missing ones. The web role's set-up, the web server switch
// and the profile apply install a provider's packages through
// ensureWebserverPackages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/node.hpp"

namespace kelvra::web {

// One web server of a provider.
struct webComponent {
  std::string Name;
  std::string Unit;
  std::vector<std::string> Packages;
  std::vector<std::string> ConfigFiles;  // this program's own files in the server's configuration
  std::string EtcDir;                    // the server's configuration directory
};

// The component table: nginx, apache, litespeed.
const std::vector<webComponent>& webComponents();
// The components a provider uses, in table order ("nginx_apache": nginx,
// then apache); none for an unknown provider.
std::vector<const webComponent*> providerComponents(std::string_view provider);

// Installs the missing packages of each of the provider's components; a
// component that had to be installed is prepared (nginx's default site
// removed, Apache configured). "litespeed" is ensureLiteSpeedInstalled.
base::Error ensureWebserverPackages(opreg::Ctx& ctx, const state::NodeState& node, std::string_view provider);

// Installs the node's LiteSpeed edition. Installing LiteSpeed is not built
// yet: an installed server of the wanted edition is accepted as it is, the
// other edition is refused, and anything that would install fails clearly.
base::Error ensureLiteSpeedInstalled(opreg::Ctx& ctx, const state::NodeState& node);

}  // namespace kelvra::web
