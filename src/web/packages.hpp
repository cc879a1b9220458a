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

// Whether the node's provider serves: its main unit is active and the local
// HTTP port answers with a status line (for nginx_apache also Apache on 8080).
base::Error webserverServing(const state::NodeState& node);
// Whether "host:port" answers a HEAD with an HTTP status line, within 5 s to
// connect and 5 s for the exchange.
base::Error httpAnswers(const std::string& address);

// Removes every component the node's provider does not use: its unit
// stopped, this program's files in it deleted, and unless `keepPackages` its
// configuration archived and its packages purged when apt's simulation
// removes nothing that must stay.
base::Error cleanupWebserverProvider(opreg::Ctx& ctx, const state::NodeState& node, bool keepPackages);
// Of what apt would remove, the packages that must stay: this program's,
// kernels, a component still in use, PHP, MariaDB and MySQL.
std::vector<std::string> unsafeRemovals(const std::vector<std::string>& removed,
                                        const std::vector<const webComponent*>& inUse);

}  // namespace kelvra::web
