// The PHP builds installed on the machine. Nothing is cached: each call
// reads the file system.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::state {

// What an account's PHP runs for mail(): the mail door's client
// (mail/send_door.hpp), since under NoNewPrivileges Postfix's set-group-id
// postdrop queues nothing.
inline constexpr const char* kAccountSendmailPath = "/usr/bin/kelvctl sendmail -t -i";

// One installed PHP build (never stored).
struct PHPVersion {
  std::string Dot;          // "8.3"
  std::string SAPI;         // "fpm" or "lsphp"
  std::string Binary;       // absolute path of the FPM or lsphp binary
  std::string Package;      // the Debian package providing it
  std::string ServiceType;  // "simple" (node builds), "notify" (distribution), "" for lsphp
};

// The PHP registry: version key ("83") to build. "lsphp" lists LiteSpeed's
// builds; any other provider lists FPM builds.
std::map<std::string, PHPVersion> PHPRegistryFor(std::string_view provider);

// A series as typed ("php8.4", "8.4", "84") as its key: a leading "php" and
// every dot dropped.
std::string normalizePHPVer(std::string_view version);

// The listening socket of PHP pool `pool` on series key `ver`:
// /run/kelvra/php/<pool>-<ver>.sock. The pools and the web servers both
// name it through this one function.
std::string PHPSocketFor(std::string_view pool, std::string_view ver);
// The systemd unit of that pool: kelvra-php<ver>-fpm-<pool>.service.
std::string PHPUnitFor(std::string_view pool, std::string_view ver);

// The files of PHP pool `pool` on series key `ver`: its FPM configuration
// /etc/kelvra/php/<ver>/<pool>.conf and its own ini directory <pool>.d.
std::string PHPPoolConfig(std::string_view ver, std::string_view pool);
std::string PHPPoolIniDir(std::string_view ver, std::string_view pool);

// The command-line PHP of series key `ver` ("82"): the node's own build
// /opt/kelvra/php/<ver>/bin/php where it made one, else the distribution's
// /usr/bin/php<dotted>; "" when the series has neither (or the key is not a
// series). The path is the system's, outside any test root.
std::string PHPCLIFor(std::string_view ver);

// The installation prefix of a build the node made, else "".
std::string phpPrefixOf(const PHPVersion& v);
// The build's first extension directory, "" when none.
std::string PHPExtensionDir(const PHPVersion& v);
// The build's extension names (*.so less ".so"), sorted.
std::vector<std::string> PHPBuildExtensions(const PHPVersion& v);

}  // namespace kelvra::state
