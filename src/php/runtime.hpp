// What the node passes to PHP itself. PHP (the FPM server, LiteSpeed's
// lsphp and the command-line interpreter) is outside the program: the
// distribution's builds and the product's own packages, each a
// state::PHPVersion of state::PHPRegistryFor. The node drives them only
// through the files, arguments and environment named here.
//
// - FPM: one master per pool, `<php-fpm> --nodaemonize --fpm-config <pool
//   file>`, the pool file holding one global and one pool section; reloaded
//   with SIGUSR2. It listens on state::PHPSocketFor(pool, key) and speaks
//   FastCGI 1.0 there, for the web servers and the opcache probe.
// - Extra ini files: PHP reads every directory of PHP_INI_SCAN_DIR
//   (separated by ":"; an empty element is the build's compiled-in
//   directory) before any ini file, the only moment early enough to load an
//   extension. Each pool's value is state::PHPScanDirFor.
// - Extensions: `extension=<name>.so`, or `zend_extension=<name>.so` for the
//   Zend ones (state::PHPExtensionIsZend), in those ini files.
// - lsphp: socket-activated with its listening socket on standard input,
//   steered by PHP_INI_SCAN_DIR, PHP_LSAPI_CHILDREN, LSAPI_AVOID_FORK,
//   PHP_LSAPI_MAX_REQUESTS, LSAPI_MAX_IDLE and LSAPI_PGRP_MAX_IDLE.
// - Command line: `-m` lists the modules a configuration loads (with the
//   site's PHP_INI_SCAN_DIR), `-n -m` those of the bare build, `-r` runs one
//   line; each run is limited to 20 seconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kelvra::php {

inline constexpr std::string_view kScanDirEnv = "PHP_INI_SCAN_DIR";
// The unit's reload command: SIGUSR2 makes the FPM master reload gracefully.
inline constexpr std::string_view kFPMReload = "/bin/kill -USR2 $MAINPID";
// The time limit of one command-line run.
inline constexpr std::chrono::seconds kCLILimit{20};

// The arguments of an FPM master for one pool file.
inline std::vector<std::string> fpmArgs(const std::string& poolFile) {
  return {"--nodaemonize", "--fpm-config", poolFile};
}

// The lsphp environment variables the per-account services set.
inline constexpr std::string_view kLSPHPEnv[] = {"PHP_INI_SCAN_DIR",       "PHP_LSAPI_CHILDREN", "LSAPI_AVOID_FORK",
                                                 "PHP_LSAPI_MAX_REQUESTS", "LSAPI_MAX_IDLE",     "LSAPI_PGRP_MAX_IDLE"};

}  // namespace kelvra::php
