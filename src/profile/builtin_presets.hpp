// The built-in node profiles: the files of presets/, embedded into the
// program at build time and named by their file name ("shared.yaml").
#pragma once

#include <span>

#include "sys/builtin_templates.hpp"

namespace kelvra::profile {

// The embedded presets, sorted by name.
std::span<const sys::BuiltinFile> BuiltinPresets();

}  // namespace kelvra::profile
