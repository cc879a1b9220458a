/*
 * Every named command here hands its fixed arguments to cpgcli, the one function that runs the
 * tool, and returns its Captured result untouched, so callers must look at err themselves before
 * using the text.
 */
#include "addons/cpgcli.hpp"

#include "base/paths.hpp"
#include "sys/vendor.hpp"

namespace kelvra::addons {

bool cpgcliPresent() { return firewall::cpgPresent(); }

sys::Captured cpgcli(const sys::Args& args) { return sys::vendorOutput(paths::At(kCPGCLI), args); }

sys::Captured cpgcliVersion() { return cpgcli({"--version"}); }
sys::Captured cpgcliScannerStatus() { return cpgcli({"scanner", "--status"}); }
sys::Captured cpgcliWatchAll() { return cpgcli({"watch", "--all"}); }
sys::Captured cpgcliWatchAdd(const std::string& dir) { return cpgcli({"watch", "--add", dir}); }
sys::Captured cpgcliStandaloneUpdate() { return cpgcli({"standalone-conf", "--update"}); }

}  // namespace kelvra::addons
