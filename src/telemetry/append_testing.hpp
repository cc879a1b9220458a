#pragma once
// Test-only: a log growing under the follower, a write at a time.
#include <fstream>
#include <string>

namespace kelvra::telemetry {

inline void append(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::app) << text; }

}  // namespace kelvra::telemetry
