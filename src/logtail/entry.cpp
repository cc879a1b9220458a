#include "logtail/entry.hpp"

#include <array>
#include <utility>

#include "base/ascii.hpp"

namespace kelvra::logtail {
namespace {

struct Spelling {
  std::string_view word, level;
};
constexpr std::array kSpellings = {
    Spelling{"0", "emerg"},      Spelling{"emerg", "emerg"},   Spelling{"emergency", "emerg"},
    Spelling{"panic", "emerg"},  Spelling{"1", "alert"},       Spelling{"alert", "alert"},
    Spelling{"2", "crit"},       Spelling{"crit", "crit"},     Spelling{"critical", "crit"},
    Spelling{"fatal", "crit"},   Spelling{"3", "error"},       Spelling{"err", "error"},
    Spelling{"error", "error"},  Spelling{"4", "warning"},     Spelling{"warn", "warning"},
    Spelling{"warning", "warning"}, Spelling{"5", "notice"},   Spelling{"notice", "notice"},
    Spelling{"6", "info"},       Spelling{"info", "info"},     Spelling{"informational", "info"},
    Spelling{"7", "debug"},      Spelling{"debug", "debug"},
};
constexpr std::array<std::string_view, 8> kOrder = {"emerg", "alert", "crit", "error",
                                                    "warning", "notice", "info", "debug"};

}  // namespace

ParsedLevel ParseLevel(std::string_view word) {
  const std::string w = base::ascii::ToLower(base::ascii::TrimSpace(word));
  for (const Spelling& s : kSpellings)
    if (s.word == w) return {std::string(s.level), true};
  return {};
}

int Priority(std::string_view level) {
  for (size_t i = 0; i < kOrder.size(); i++)
    if (kOrder[i] == level) return static_cast<int>(i);
  return 6;
}

}  // namespace kelvra::logtail
