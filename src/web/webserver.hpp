// The web server step: the servable websites become the configuration of
// the node's provider (nginx, apache, nginx_apache or litespeed), which is
// tested, and exactly the servers whose inputs changed are reloaded or
// restarted.
//
// Rendered files live in /etc/kelvra/rendered/{nginx,apache}/, which after a
// run hold exactly what the run produced. A server whose files changed has a
// marker /etc/kelvra/rendered/<service>.reload-pending from the moment its
// first file changed until the reload that took them in, so a run that fails
// on the way is reloaded by the next one. The nginx listen signature is
// recorded once the restart it asked for succeeded.
//
// One site's configuration never holds back the others: when nginx's test
// fails, the sites whose files the run changed are tried one at a time, a
// site that fails stays out (its file removed, the reason in a warning) and
// the rest are applied. nginx's server-name buckets are sized for the
// longest name the node serves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "web/listen.hpp"

namespace kelvra::web {

// `domains` is every domain record (the shared web applications' hosts come
// from them), `servable` the websites the web servers serve.
base::Error reconcileWebserver(opreg::Ctx& ctx, const state::NodeState& node, const std::vector<state::Domain>& domains,
                               const std::vector<state::Domain>& servable, const AccountTable& table);

// Why the latest web server step left `site` out of nginx (nginx's test with
// the site's file), or nothing when it did not. An operation that changes
// one site asks it after its reconcile, under the same node write lock, to
// undo a change that left its own site out. (A mutex guards the record.)
std::optional<std::string> leftOutOfNginx(std::string_view site);

// The node-wide reconcile of an operation on one website: its error, or
// "nginx -t failed: <reason>" when the web server step left that website out
// (the other sites' changes are applied either way).
base::Error reconcileForSite(opreg::Ctx& ctx, state::NodeState& node, std::string_view site);

// Prepares Apache: modules, no default sites, the global file enabled (a
// placeholder is written when it does not exist yet).
base::Error configureApache();

// The fixed ports.conf of a provider that runs Apache.
std::string portsConf(bool hybrid);

}  // namespace kelvra::web
