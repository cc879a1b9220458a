// `kelvctl fleet-update`: the product packages of a managed panel machine
// brought to verified versions, or pinned to one, outside the operation
// registry. No node write lock: dpkg's locks keep concurrent package work
// apart, and the update-trust lock is held from loading the trust state to
// its last save.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace kelvra::opreg {
struct Ctx;
}

namespace kelvra::update {

// The built-in command: the words after "fleet-update".
base::Error RunFleetUpdate(const std::vector<std::string>& args);
// The usage text printed for -h and flag errors.
std::string fleetUsage();

// Split at commas and spaces, empty words dropped, order and repeats kept.
std::vector<std::string> fleetPackageList(std::string_view value);
// "<package> <version>" pairs joined by spaces, from dpkg-query.
std::string packageVersions(const std::vector<std::string>& packages);
// The package --version pins and its version; both empty for no pin.
base::Result<std::pair<std::string, std::string>> pinnedTarget(std::string_view value,
                                                               const std::vector<std::string>& installed);
// The summary of a run, or its error.
base::Result<std::string> fleetUpdate(const opreg::Ctx* ctx, const std::vector<std::string>& packages,
                                      const std::string& version, const std::string& channel, bool allowDowngrade,
                                      const std::string& reason, const std::string& actor);

}  // namespace kelvra::update
