#include "opreg/text.hpp"

#include <deque>
#include <mutex>

namespace kelvra::opreg {

// Records built from run-time text are few (tests, generated families); their
// copies live as long as the process, like the records, and never move.
std::string_view Text::intern(std::string_view text) {
  static std::mutex mu;
  static auto* pool = new std::deque<std::string>;
  std::lock_guard lock(mu);
  return pool->emplace_back(text);
}

}  // namespace kelvra::opreg
