// Moving the WordPress sites set up for the shared store onto their
// account's own cache server.
//
// A site the node gave the object cache before each account had a server of
// her own logs in as the account on the node's store (127.0.0.1:6379), which
// no account reaches any more. Once her server runs, each such site's
// wp-config.php is given her socket, once: the file is read and written
// through the home door, and a site whose configuration names a scheme or a
// path of its own is left as it is.
//
// Runs inside the object cache step under the node write lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "opreg/ctx.hpp"

namespace kelvra::profile {

// wp-config.php's text with the account's socket (WP_REDIS_SCHEME unix,
// WP_REDIS_PATH) defined after the line that gives the cache her login from
// her login file; nothing when the text has no such line or already names a
// scheme or a path.
std::optional<std::string> siteCacheOnSocket(std::string_view config, std::string_view account);

// Every registered WordPress site of the account, moved as above and said
// in the log; a site that cannot be read or written is a warning.
void moveSiteCaches(opreg::Ctx& ctx, const std::string& account);

}  // namespace kelvra::profile
