// The preflight's checks of the machine itself: operating system,
// virtualisation, systemd, memory, disk and host name. Each reads the machine
// afresh and returns one row; none fails or changes anything.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lifecycle/preflight_report.hpp"

namespace kelvra::lifecycle {

// KEY=value lines of os-release, quotes stripped; a later key wins.
std::map<std::string, std::string> parseOSRelease(std::string_view text);
PreflightCheck ubuntuCheck(const std::string& id, const std::string& version, const std::string& display);

PreflightCheck preflightOS();
PreflightCheck preflightVirt();
PreflightCheck preflightSystemd();
PreflightCheck preflightMemory(const std::vector<std::string>& roles);
PreflightCheck preflightHostname();
PreflightCheck preflightDisk(const std::vector<std::string>& roles);

// The pure halves of the memory and disk rows, for a given total and free space.
PreflightCheck memoryCheck(const std::vector<std::string>& roles, int64_t totalMB);
PreflightCheck diskCheck(const std::vector<std::string>& roles, double freeGB);
int64_t memNeedMB(const std::vector<std::string>& roles);
int64_t diskNeedGB(const std::vector<std::string>& roles);

// The processor architecture this program is built for, in Debian's names.
std::string_view buildArchitecture();

}  // namespace kelvra::lifecycle
