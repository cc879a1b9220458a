// The node's own PHP-FPM drop-in: where each program-built FPM series reads
// it from, and the directory with its placeholder that every pool's include
// pattern matches.
#pragma once

#include <string>

#include "state/php.hpp"
#include "sys/files.hpp"

namespace kelvra::profile {

// The file extension of the FPM drop-in target.
inline constexpr const char* kFPMDropinExt = ".conf";

// For every program-built FPM series: <prefix>/etc/fpm.d (0755) with its
// placeholder 00-kelvra-empty.conf (0644).
sys::ChangeResult ensureFPMDropinDirs();

// <prefix>/etc/fpm.d/*.conf for a program-built FPM build; "" for others.
std::string FPMDropinInclude(const state::PHPVersion& build);

}  // namespace kelvra::profile
