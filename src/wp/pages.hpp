// WordPress's own failure pages, as the lower-case texts they show: a page
// that newly shows one after a change is broken.
#pragma once

#include <string>
#include <vector>

namespace kelvra::wp {

inline const std::vector<std::string>& wpFailurePageMarkers() {
  static const std::vector<std::string> markers = {"there has been a critical error",
                                                   "error establishing a database connection"};
  return markers;
}

}  // namespace kelvra::wp
