// The hosts of the shared web applications (webmail and phpMyAdmin) in the
// web server's configuration: one nginx file under nginx and nginx_apache
// (nginx alone serves them there), one Apache file under apache, written
// only while the applications are served. A pass that does not write a file
// leaves it to the rendered directory's pruning. The LiteSpeed hosts are the
// LiteSpeed configuration's.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "opreg/ctx.hpp"
#include "state/domain.hpp"
#include "state/node.hpp"
#include "web/listen.hpp"

namespace kelvra::web {

inline constexpr std::string_view kWebappsFile = "kelvra-webapps.conf";

// Which files a pass wrote and whether their content changed.
struct webappsHosts {
  bool nginx = false, apache = false;                // written by this pass
  bool nginxChanged = false, apacheChanged = false;  // and different from before
  base::Error err;
};

// Renders the hosts into /etc/kelvra/rendered/{nginx,apache}/kelvra-webapps.conf
// (0644); warns when the applications are on but no host serves them.
// `http2Directive` is asked only when a host has TLS.
webappsHosts renderWebappsHosts(opreg::Ctx& ctx, const state::NodeState& node,
                                const std::vector<state::Domain>& domains, const AccountTable& accounts,
                                const std::function<bool()>& http2Directive);

}  // namespace kelvra::web
