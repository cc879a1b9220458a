/*
 * Walks the output line by line and cuts it at the first line that looks like the start of JSON.
 */
#include "recipes/jsontail.hpp"

#include "base/ascii.hpp"

namespace kelvra::recipes {

std::string appJSONTail(std::string_view output) {
  for (size_t start = 0; start <= output.size();) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = base::ascii::TrimSpace(output.substr(start, end - start));
    if (line.starts_with('{') || line.starts_with('[')) return std::string(output.substr(start));
    // Past the last line this is size() + 1, which ends the loop.
    start = end + 1;
  }
  return std::string(base::ascii::TrimSpace(output));
}

}  // namespace kelvra::recipes
