// Installing, probing and removing the web servers a provider is made of
// (nginx, Apache, LiteSpeed). Switching the node's provider runs, in this
// order: ensureWebserverPackages for the new provider, saving the node
// record, the node-wide reconcile, webserverServing, and only when that
// passes cleanupWebserverProvider; a failed probe leaves the old provider's
// packages and configuration in place. The web role's set-up installs the
// provider's packages the same way.
//
// Called from mutating operations under the node write lock. The probe
// blocks for at most about 10 seconds per address.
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

// Archives of removed servers' configuration:
// <dir>/<component>-etc-<20260102T150405Z>.tar.gz.
inline constexpr std::string_view kWebserverArchiveDir = "/var/lib/kelvra/webserver-archive";

// The component table: nginx, apache, litespeed.
const std::vector<webComponent>& webComponents();
// The components a provider uses, in table order ("nginx_apache": nginx,
// then apache); none for an unknown provider.
std::vector<const webComponent*> providerComponents(std::string_view provider);

// Installs the missing packages of each of the provider's components; a
// component that had to be installed is prepared (nginx's default site
// removed, Apache configured). "litespeed" is ensureLiteSpeedInstalled.
base::Error ensureWebserverPackages(opreg::Ctx& ctx, const state::NodeState& node, std::string_view provider);

// Whether the node's provider serves: its main unit is active and the local
// HTTP port answers with a status line (for nginx_apache also Apache, once
// its own process holds its backend port: web/backend.hpp).
base::Error webserverServing(const state::NodeState& node);
// Whether "host:port" answers a HEAD with an HTTP status line, within 5 s to
// connect and 5 s for the exchange. Only the first line is read: no
// redirect is followed and no body is read.
base::Error httpAnswers(const std::string& address);

// Removes every component the node's provider does not use (see
// removeWebComponent); the first error ends it.
base::Error cleanupWebserverProvider(opreg::Ctx& ctx, const state::NodeState& node, bool keepPackages);
// One component no longer in use: its unit disabled and stopped, this
// program's files in it deleted, and unless `keepPackages` its configuration
// archived and its installed packages purged, when apt's simulation of the
// purge removes nothing that must stay (otherwise a warning, no error).
base::Error removeWebComponent(opreg::Ctx& ctx, bool keepPackages, const std::vector<const webComponent*>& inUse,
                               const webComponent& component);
// Of what apt would remove, the packages that must stay, in the given order:
// this program's, kernels, a component still in use, PHP, MariaDB and MySQL.
std::vector<std::string> unsafeRemovals(const std::vector<std::string>& removed,
                                        const std::vector<const webComponent*>& inUse);
// tar -czf of `dir` into the archive directory (mode 0700) under the
// component's name; nothing when `dir` does not exist.
base::Error archiveDir(opreg::Ctx& ctx, const std::string& dir, const std::string& name);

}  // namespace kelvra::web
