// The handler guard of Apache's site virtual hosts. One Apache process serves
// every site and may connect to every pool socket, and an account's .htaccess
// may name any handler (SetHandler, AddHandler, RewriteRule [H=...] or [P]),
// so what keeps a site's requests out of another account's pool is a check at
// the last moment: mod_lua's map handler, which runs first in the handler
// stage, after every .htaccess had its say. It lets a request through only to
// the handler its own site names (or to none), answers 403 to anything else,
// and removes the PHP_VALUE and PHP_ADMIN_VALUE an .htaccess set, which PHP-FPM
// would otherwise apply over the pool's own settings.
#pragma once

#include <string>
#include <string_view>

#include "sys/files.hpp"
#include "web/seams.hpp"

namespace kelvra::web {

// The guard's script. mod_lua reads it per request as the web server's user,
// which cannot enter /etc/kelvra, so it lives beside Apache's configuration,
// root's and readable by the web server's group alone (it names every site's
// document root and pool).
inline constexpr std::string_view kPHPGuardPath = "/etc/apache2/kelvra-php-guard.lua";

// The handler a site's vhost gives its PHP files: its pool's socket.
std::string phpHandlerOf(const state::Domain& site);

// A Lua string literal of any bytes: everything outside [A-Za-z0-9/._:|@+~,=-] as
// a decimal escape, so no name or path can end the literal.
std::string luaQuoted(std::string_view s);

// The guard's script for the sites that get a vhost: each document root with
// the handlers of the sites served from it.
base::Result<std::string> phpGuardText(const Sites& servable, const AccountTable& table);
// Writes it to kPHPGuardPath when it differs, root:<web server group> 0640.
sys::ChangeResult renderPHPGuard(const state::NodeState& node, const Sites& servable, const AccountTable& table);

}  // namespace kelvra::web
