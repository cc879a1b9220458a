// What the node relies on of the cPGuard product: its command-line tool
// /usr/bin/cpgcli (a zero exit status is success; any output may carry
// terminal colour sequences, which callers remove), its files and its
// databases. Nothing of cPGuard itself belongs to this system. The node
// firewall's cPGuard provider keeps its own runner (firewall::cpgRun).
#pragma once

#include <string>
#include <string_view>

#include "firewall/cpguard.hpp"
#include "sys/run.hpp"

namespace kelvra::addons {

inline constexpr std::string_view kCPGCLI = firewall::kCPGuardCLI;
inline constexpr std::string_view kCPGuardTree = "/opt/cpguard";
// The copy of the rendered ini the product reads.
inline constexpr std::string_view kCPGuardIni = "/opt/cpguard/cpguard.ini";
inline constexpr std::string_view kCPGuardUninstaller = "/opt/cpguard/app/setup/uninstall.php";
inline constexpr std::string_view kCPGuardPHP = "/opt/cpguard/cpg-php-fpm/bin/php";
inline constexpr std::string_view kCPGuardEtc = "/etc/cpguard";
// The cron entry that supervises the agent process.
inline constexpr std::string_view kCPGuardCron = "/etc/cron.d/cpguard";
inline constexpr std::string_view kCPGuardUser = "cpguard";
inline constexpr std::string_view kCPGuardScannerDB = "/opt/cpguard/app/data/scanner.db";
inline constexpr std::string_view kCPGuardBruteforceDB = "/opt/cpguard/app/data/bruteforce.db";
inline constexpr std::string_view kCPGuardLFDLog = "/opt/cpguard/logs/cpglfd.log";

// The tool is on the node: the product counts as installed.
bool cpgcliPresent();
// One run of the tool: 5 minutes, the output trimmed, colour sequences kept.
sys::Captured cpgcli(const sys::Args& args);

// "--version": a text whose version field is the product's version.
sys::Captured cpgcliVersion();
// "scanner --status": says "service is running" while the agent runs.
sys::Captured cpgcliScannerStatus();
// "watch --all": the watched directories, one a line beginning with "/".
sys::Captured cpgcliWatchAll();
// "watch --add <dir>".
sys::Captured cpgcliWatchAdd(const std::string& dir);
// "standalone-conf --update": re-reads /opt/cpguard/cpguard.ini and the two
// lists it names.
sys::Captured cpgcliStandaloneUpdate();

}  // namespace kelvra::addons
