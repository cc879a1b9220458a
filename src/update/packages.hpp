// What dpkg says is installed.
#pragma once

#include <string>
#include <string_view>

namespace kelvra::update {

// The installed version of a package ("" when it is not installed or dpkg
// cannot tell).
std::string installedPackageVersion(std::string_view package);
// Whether dpkg reports the package installed.
bool packageInstalled(std::string_view package);

}  // namespace kelvra::update
