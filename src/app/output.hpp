#pragma once

#include <string_view>

#include "opreg/ctx.hpp"

namespace kelvra::app {

// The built-in commands' output and diagnostics, each text written whole to
// standard output or standard error.
inline void out(std::string_view text) { opreg::FdWriter(1)(text); }
inline void errOut(std::string_view text) { opreg::FdWriter(2)(text); }

}  // namespace kelvra::app
