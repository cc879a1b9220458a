// What this build is: its version string and documentation address (build
// settings), and the revision of the /v1 contract it serves.
#pragma once

#include <string_view>

namespace kelvra::opreg {

// The build's version, three dot-separated numbers ("1.0.0").
std::string_view Version();
// The product's documentation address, printed at the end of the usage text.
std::string_view DocsURL();
// The revision of the frozen /v1 contract.
inline constexpr std::string_view Protocol = "1.7.0";

}  // namespace kelvra::opreg
