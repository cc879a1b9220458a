// Test-only: an operation context that keeps what it was told.
#pragma once

#include <string>
#include <vector>

#include "opreg/ctx.hpp"

namespace kelvra::dbserver {

struct Sinks {
  std::vector<std::string> logs, warnings;
  opreg::Ctx ctx{.Log = [this](const std::string& l) { logs.push_back(l); },
                 .Warn = [this](const std::string& l) { warnings.push_back(l); }};
  // Every line, information first, one per line.
  std::string all() const {
    std::string out;
    for (const auto& l : logs) out += l + "\n";
    for (const auto& w : warnings) out += w + "\n";
    return out;
  }
};

}  // namespace kelvra::dbserver
