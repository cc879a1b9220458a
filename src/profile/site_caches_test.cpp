/*
 * Checks the text rewrite of siteCacheOnSocket for the account ali, without touching files. The
 * cases are put together from four pieces of a configuration: head, login line, tail and the
 * expected socket lines. Two cases must change and the others must give nothing.
 */
#include "profile/site_caches.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kelvra::profile {
namespace {

// The lines an install set before each account had a server of her own.
const std::string kHead = "<?php\ndefine( 'DB_NAME', 'ali_wp' );\ndefine( 'WP_REDIS_PREFIX', 'ali:ali.test:' );\n";
// One line of configuration although it is written as two literals; the function needs the define,
// the name and the login file on the same line.
const std::string kLogin =
    "define( 'WP_REDIS_PASSWORD', [ 'ali', ( @parse_ini_file( '/home/ali/.config/kelvra/object-cache.ini' ) ?: "
    "array() )['password'] ?? '' ] );\n";
const std::string kTail = "/* That's all, stop editing! Happy publishing. */\nrequire_once ABSPATH . 'wp-settings.php';\n";
// Must match the function's output to the byte, spaces included, and the path must be what
// resp::accountCacheSocket gives for ali.
const std::string kSocket =
    "define( 'WP_REDIS_SCHEME', 'unix' );\ndefine( 'WP_REDIS_PATH', '/run/kelvra-cache/ali/cache.sock' );\n";

TEST(SiteCacheOnSocket, MovesOnlyTheNodesOwnSetUpAndOnlyOnce) {
  struct Case {
    const char* name;
    std::string config;
    std::optional<std::string> want;
  };
  // The second case cuts the final newline off kLogin and expects it back, followed by the socket
  // lines. The third feeds in the first one's result and expects nothing.
  const Case cases[] = {
      {"the node's set-up gets her socket after the login", kHead + kLogin + kTail, kHead + kLogin + kSocket + kTail},
      {"a login as the last line without a newline", kHead + kLogin.substr(0, kLogin.size() - 1),
       kHead + kLogin + kSocket},
      {"moved already", kHead + kLogin + kSocket + kTail, std::nullopt},
      {"a scheme of the site's own", kHead + kLogin + "define( 'WP_REDIS_SCHEME', 'tls' );\n" + kTail, std::nullopt},
      {"a path of the site's own", kHead + kLogin + "define('WP_REDIS_PATH', '/tmp/r.sock');\n" + kTail, std::nullopt},
      {"another account's login file", kHead + "define( 'WP_REDIS_PASSWORD', [ 'bob', ( @parse_ini_file( "
                                               "'/home/bob/.config/kelvra/object-cache.ini' ) ?: array() )['password'] "
                                               "?? '' ] );\n" + kTail,
       std::nullopt},
      {"a password of the site's own", kHead + "define( 'WP_REDIS_PASSWORD', 'secret' );\n" + kTail, std::nullopt},
      {"no object cache", kHead + kTail, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(siteCacheOnSocket(c.config, "ali"), c.want);
  }
}

}  // namespace
}  // namespace kelvra::profile
