// Where LiteSpeed (OpenLiteSpeed or LiteSpeed Enterprise) lives and how it is
// driven: its server root, programs, server files, console and upgrade
// paths. Everything that talks to LiteSpeed names these, so the layout is
// written down once.
#pragma once

#include <string_view>

namespace kelvra::web::litespeed {

// The server root.
inline constexpr std::string_view kRoot = "/usr/local/lsws";

// Present when LiteSpeed is installed; also its control program
// ("lswsctrl restart"; a non-zero exit is a failure).
inline constexpr std::string_view kCtrl = "/usr/local/lsws/bin/lswsctrl";
// The server itself; "lshttpd -t" tests the configuration: standard output
// and error together, and only lines holding "[ERROR]" count as failures.
inline constexpr std::string_view kServer = "/usr/local/lsws/bin/lshttpd";
// The one line of the installed release.
inline constexpr std::string_view kVersionFile = "/usr/local/lsws/VERSION";
// The systemd unit of the server.
inline constexpr std::string_view kUnit = "lshttpd.service";

// The server file: plain form (OpenLiteSpeed) or XML (Enterprise).
inline constexpr std::string_view kServerConfig = "/usr/local/lsws/conf/httpd_config.conf";
inline constexpr std::string_view kServerConfigXML = "/usr/local/lsws/conf/httpd_config.xml";
// The virtual hosts the server file names are rendered here.
inline constexpr std::string_view kRenderedDir = "/etc/kelvra/rendered/litespeed";
inline constexpr std::string_view kPHPIniDir = "/etc/kelvra/rendered/litespeed-phpini";

// LiteSpeed's own lsphp builds: <root>/lsphp<key>/bin/lsphp; the program's
// builds: /opt/kelvra/lsphp/<key>/bin/lsphp.
inline constexpr std::string_view kLSPHPPrefix = "/usr/local/lsws/lsphp";
inline constexpr std::string_view kLSPHPBin = "/bin/lsphp";
inline constexpr std::string_view kOwnLSPHPDir = "/opt/kelvra/lsphp";

// The WebAdmin console: HTTPS on its own port, login page, the password list
// of the user "admin" ("admin:" and an MD5-crypt hash), and the PHP that
// computes the hash.
inline constexpr int kConsolePort = 7080;
inline constexpr std::string_view kConsoleLogin = "login.php";
inline constexpr std::string_view kConsoleUser = "admin";
inline constexpr std::string_view kConsolePasswords = "/usr/local/lsws/admin/conf/htpasswd";
inline constexpr std::string_view kConsolePHP = "/usr/local/lsws/admin/fcgi-bin/admin_php";

// LSCache purge: a request to 127.0.0.1 with the site's Host and this header.
inline constexpr std::string_view kPurgeHeader = "X-LiteSpeed-Purge";
inline constexpr std::string_view kPurgeAll = "*";

// Enterprise upgrade: the tarball goes to autoupdate/, the vendor's script
// installs it ("update.sh <version> ent x86_64-linux") and logs to
// autoupdate/update.log; uninstall.sh removes the edition.
inline constexpr std::string_view kAutoUpdateDir = "/usr/local/lsws/autoupdate";
inline constexpr std::string_view kUpdateLog = "/usr/local/lsws/autoupdate/update.log";
inline constexpr std::string_view kUpdateScript = "/usr/local/lsws/admin/misc/update.sh";
inline constexpr std::string_view kUninstallScript = "/usr/local/lsws/admin/misc/uninstall.sh";
inline constexpr std::string_view kUpdatePlatform = "x86_64-linux";

}  // namespace kelvra::web::litespeed
