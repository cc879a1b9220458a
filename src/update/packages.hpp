// What the package manager reports about installed packages.
#pragma once

#include <string_view>

namespace kelvra::update {

// Whether dpkg-query reports the package as installed ("install ok
// installed"); false when it cannot tell.
bool packageInstalled(std::string_view name);

}  // namespace kelvra::update
